/*
 * Builds table queries from a snapshot of the table's columns and turns them into record sets. The
 * constructors fix the kind and, for selects, the row form; column and parameter calls then go to
 * the stored description. Execution checks the opening first, then branches on the kind, and the
 * record set reads the form, extent or ids back from the query.
 */
#include "db/catalog/client_queries.h"

#include "db/catalog/client_record_sets.h"
#include "db/runtime/error.h"

#include <string>

namespace kvd {
namespace {

std::vector<column_info_t> columns_of(const ITable& table)
{
    std::vector<column_info_t> columns;
    const std::int32_t n = table.column_count();
    for (std::int32_t i = 0; i < n; ++i) {
        column_info_t info;
        table.column_info(i, info);
        columns.push_back(std::move(info));
    }
    return columns;
}

// Takes the extra reference that the query's ref_ptr_t member adopts and later releases.
ITable* add_ref(ITable& table)
{
    table.AddRef();
    return &table;
}

}  // namespace

ExtTableQuery::ExtTableQuery(ITable& table, query_kind_t kind)
    : table_(add_ref(table)), connection_(table.connection()), description_(kind, columns_of(table))
{
}

ExtTableQuery::ExtTableQuery(ITable& table, const ravel::bbox_t& extent)
    : table_(add_ref(table)), connection_(table.connection()), description_(query_select, columns_of(table)),
      form_(within_extent), extent_(extent)
{
}

ExtTableQuery::ExtTableQuery(ITable& table, std::vector<std::int64_t> ids)
    : table_(add_ref(table)), connection_(table.connection()), description_(query_select, columns_of(table)),
      form_(of_ids), ids_(std::move(ids))
{
}

bool ExtTableQuery::column_info(std::int32_t index, column_info_t& out) const
{
    return description_.column_info(index, out);
}

bool ExtTableQuery::column_info_by_name(const char16_t* name, column_info_t& out) const
{
    return description_.column_info_by_name(name != nullptr ? name : u"", out);
}

bool ExtTableQuery::set_columns(std::int32_t count, const char16_t* const* names)
{
    // A null array or a count of zero or less leaves the list empty; a null entry becomes an empty
    // name, so later positions don't shift.
    std::vector<std::u16string> list;
    for (std::int32_t i = 0; names != nullptr && i < count; ++i)
        list.emplace_back(names[i] != nullptr ? names[i] : u"");
    return description_.set_columns(list);
}

void ExtTableQuery::check_param_type(std::int32_t index, std::int32_t type) const
{
    description_.check_param_type(index, type);
}

ravel::str_t ExtTableQuery::param_name(std::int32_t index) const
{
    return ravel::str_t(description_.param_name(index).c_str());
}

IRecordSet* ExtTableQuery::execute(Trx* trx)
{
    connection_.require_current();
    // A transaction's handle names nothing in a later opening of its database.
    if (trx != nullptr && !trx->current())
        throw_closed_database();
    // The select's constructor only prepares its request; open() sends it. The smart pointer frees
    // the record set if that raises, and detach passes its reference to the caller.
    if (kind() == query_select) {
        ref_ptr_t<IRecordSet> rows(new ExtSelectRecordSet(trx, *this));
        rows->open();
        return rows.detach();
    }
    if (trx == nullptr || trx->handle() == 0)
        throw_engine_error("Illegal (null) transaction handle");
    // No open() here: the constructor itself requests the server cursor.
    return new ExtWriteRecordSet(trx, *this);
}

Connection* ExtTableQuery::connection() const
{
    return connection_.add_ref();
}

}  // namespace kvd
