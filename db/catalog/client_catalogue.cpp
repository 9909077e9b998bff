#include "db/catalog/client_catalogue.h"

#include "db/catalog/client_queries.h"
#include "db/engine/request.h"
#include "db/runtime/error.h"

#include <cstdio>
#include <new>
#include <string>

namespace kvd {
namespace {

// Reads the values of one catalogue description; any value missing raises.
class reply_reader_t {
public:
    explicit reply_reader_t(cli_request_t& reply) : reply_(reply) {}

    std::int32_t integer()
    {
        std::int32_t value = 0;
        if (!reply_.read_int(value))
            damaged();
        return value;
    }
    // A count in front of descriptions: negative counts are damage.
    std::int32_t count()
    {
        const std::int32_t value = integer();
        if (value < 0)
            damaged();
        return value;
    }
    double real()
    {
        double value = 0;
        if (!reply_.read_double(value))
            damaged();
        return value;
    }
    ravel::str_t text()
    {
        ravel::str_t value;
        if (!reply_.read_string(value))
            damaged();
        return value;
    }
    // A text kept to `limit` units, cut after its last whole character: a surrogate pair the
    // limit falls inside is left out whole, not kept as a lone half. One unit more than the limit
    // is read, so that a text which was not cut keeps every unit it has.
    ravel::str_t text(std::int32_t limit)
    {
        std::u16string buffer(static_cast<std::size_t>(limit) + 2, u'\0');
        if (!reply_.read_string(buffer.data(), limit + 2))
            damaged();
        buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
        if (buffer.size() > static_cast<std::size_t>(limit)) {
            buffer.resize(static_cast<std::size_t>(limit));
            if (!buffer.empty() && buffer.back() >= 0xD800 && buffer.back() <= 0xDBFF)
                buffer.pop_back();
        }
        return whole_text(buffer);
    }
    std::uint32_t word()
    {
        std::uint32_t value = 0;
        if (!reply_.read_word(value))
            damaged();
        return value;
    }
    // `count` x {name, type}, names kept to `limit` units (0: whole).
    std::vector<column_info_t> name_type_pairs(std::int32_t count, std::int32_t limit = 0)
    {
        std::vector<column_info_t> out;
        for (std::int32_t i = 0; i < count; ++i) {
            column_info_t info;
            info.name = limit > 0 ? text(limit) : text();
            info.type = integer();
            out.push_back(std::move(info));
        }
        return out;
    }

    [[noreturn]] static void damaged() { throw_engine_error("Catalogue reply could not be read"); }

private:
    cli_request_t& reply_;
};

// Copies element `index`; false past either end.
template <class T>
bool copy_at(const std::vector<T>& items, std::int32_t index, T& out)
{
    if (index < 0 || static_cast<std::size_t>(index) >= items.size())
        return false;
    out = items[static_cast<std::size_t>(index)];
    return true;
}

// Copies the first element whose name (the member) equals `name` exactly; false when none.
template <class T>
bool copy_named(const std::vector<T>& items, ravel::str_t T::*member, const char16_t* name, T& out)
{
    const std::u16string_view wanted(name != nullptr ? name : u"");
    for (const T& item : items) {
        if (std::u16string_view((item.*member).c_str()) == wanted) {
            out = item;
            return true;
        }
    }
    return false;
}

[[noreturn]] void statement_record_sets_missing()
{
    throw_engine_error("Statement record sets are not available");
}

// The server's compile error, raised as the engine error in UTF-8 (a text longer than the
// engine error keeps is cut after its last whole character). A failure without a text says
// nothing a caller could act on, and no server sends one: the reply is taken as damaged.
[[noreturn]] void raise_text(const ravel::str_t& text)
{
    const char* narrow = text.mb_str();
    if (*narrow == '\0' && !text.empty())
        throw std::bad_alloc();  // no room for the narrow copy: not a reply without a text
    throw_engine_error(*narrow != '\0' ? narrow : "Catalogue reply could not be read");
}

class client_factory_t final : public catalogue_client_factory_t {
public:
    IEnum* new_enum() override { return new TablesEnum(); }
    ITable* read_table(cli_request_t& reply) override { return new ExtTableDef(reply); }
    ILocator* read_locator(cli_request_t& reply) override { return new LocatorDef(reply); }
    IView* read_view(cli_request_t& reply) override { return new ExtViewDef(reply); }
    IHQuery* read_prepared(Connection& connection, cli_request_t& reply) override
    {
        return new ExtTTMQuery(connection, reply);
    }
};

}  // namespace

// ---- tables ----

std::int32_t ExtTableDef::Release()
{
    // The owner is held across the drop and let go after it (nothing of the table is touched
    // then): the cache's reference may be all that is left of the table, and the owner's own
    // release then looks whether only its cache holds it. Without that reference the owner
    // could be closed and gone meanwhile, its other tables let go on other threads.
    const ref_ptr_t<Connection> owner(connection_.add_ref());
    return counted_object_t<ITable>::Release();
}

ExtTableDef::ExtTableDef(cli_request_t& reply)
{
    reply_reader_t read(reply);
    name_ = read.text();
    text_ = read.text();
    const std::int32_t n = read.count();
    for (std::int32_t i = 0; i < n; ++i) {
        column_info_t column;
        column.name = read.text();
        column.type = read.integer();
        column.text = read.text();
        columns_.push_back(std::move(column));  // nullability is not sent
    }
    if (n > 0) {
        extent_.xmin = read.real();
        extent_.ymin = read.real();
        extent_.xmax = read.real();
        extent_.ymax = read.real();
        // A table whose shapes have no extent reports all four as 0: that is no box.
        const bool all_zero = extent_.xmin == 0 && extent_.ymin == 0 && extent_.xmax == 0 && extent_.ymax == 0;
        extent_.state = all_zero ? ravel::bbox_t::empty : ravel::bbox_t::finite;
    }
    const std::int32_t m = read.count();
    for (std::int32_t i = 0; i < m; ++i) {
        index_info_t index;
        index.kind = read.integer();
        index.column_type = read.integer();
        index.index_name = read.text();
        index.table_name = read.text();
        index.column_name = read.text();
        index.param_text = read.text();
        indexes_.push_back(std::move(index));
    }
}

bool ExtTableDef::extent(ravel::bbox_t& out) const
{
    out = extent_;
    return true;
}

bool ExtTableDef::column_info(std::int32_t index, column_info_t& out) const
{
    return copy_at(columns_, index, out);
}

bool ExtTableDef::column_info_by_name(const char16_t* name, column_info_t& out) const
{
    return copy_named(columns_, &column_info_t::name, name, out);
}

bool ExtTableDef::index_info(std::int32_t index, index_info_t& out) const
{
    return copy_at(indexes_, index, out);
}

bool ExtTableDef::index_info_by_name(const char16_t* name, index_info_t& out) const
{
    return copy_named(indexes_, &index_info_t::index_name, name, out);
}

IQuery* ExtTableDef::new_insert_query()
{
    connection_.require_current();
    return new ExtTableQuery(*this, query_insert);
}

IQuery* ExtTableDef::new_update_query()
{
    connection_.require_current();
    return new ExtTableQuery(*this, query_update);
}

IQuery* ExtTableDef::new_delete_query()
{
    connection_.require_current();
    return new ExtTableQuery(*this, query_delete);
}

IQuery* ExtTableDef::new_select_by_ids(const std::int64_t* ids, std::int32_t count)
{
    connection_.require_current();
    std::vector<std::int64_t> copied;
    if (ids != nullptr && count > 0)
        copied.assign(ids, ids + count);
    return new ExtTableQuery(*this, std::move(copied));
}

IQuery* ExtTableDef::new_spatial_select(const ravel::bbox_t& extent)
{
    connection_.require_current();
    return new ExtTableQuery(*this, extent);
}

IQuery* ExtTableDef::new_select()
{
    connection_.require_current();
    return new ExtTableQuery(*this, query_select);
}

// ---- locators ----

LocatorDef::LocatorDef(cli_request_t& reply)
{
    reply_reader_t read(reply);
    kind_ = read.integer();
    name_ = read.text();
    param_text_ = read.text();
    const std::int32_t keys = read.count();
    for (std::int32_t i = 0; i < keys; ++i)
        key_types_.push_back(read.integer());
    const std::int32_t groups = read.count();
    for (std::int32_t g = 0; g < groups; ++g) {
        index_group_t group;
        group.table = read.text().c_str();
        group.alias = read.text().c_str();
        const std::int32_t columns = read.count();
        for (std::int32_t c = 0; c < columns; ++c)
            group.columns.emplace_back(read.text().c_str());
        groups_.push_back(std::move(group));
    }
}

bool LocatorDef::key_info(std::int32_t index, column_info_t& out) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= key_types_.size())
        return false;
    char name[24];
    std::snprintf(name, sizeof name, "COL_N%d", static_cast<int>(index));
    out.name = ravel::str_t(name);
    out.type = key_types_[static_cast<std::size_t>(index)];
    out.nullable = false;
    out.text = ravel::str_t();
    return true;
}

const index_group_t* LocatorDef::group(std::int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= groups_.size())
        return nullptr;
    return &groups_[static_cast<std::size_t>(index)];
}

ravel::str_t LocatorDef::group_table(std::int32_t index) const
{
    const index_group_t* g = group(index);
    return ravel::str_t(g != nullptr ? g->table.c_str() : u"");
}

ravel::str_t LocatorDef::group_alias(std::int32_t index) const
{
    const index_group_t* g = group(index);
    return ravel::str_t(g != nullptr ? g->alias.c_str() : u"");
}

std::int32_t LocatorDef::group_column_count(std::int32_t index) const
{
    const index_group_t* g = group(index);
    return g != nullptr ? static_cast<std::int32_t>(g->columns.size()) : 0;
}

ravel::str_t LocatorDef::group_column(std::int32_t index, std::int32_t column) const
{
    const index_group_t* g = group(index);
    if (g == nullptr || column < 0 || static_cast<std::size_t>(column) >= g->columns.size())
        return ravel::str_t(u"");
    return ravel::str_t(g->columns[static_cast<std::size_t>(column)].c_str());
}

// ---- views and prepared statements ----

bool statement_shape_t::column_info(std::int32_t index, column_info_t& out) const
{
    return copy_at(columns, index, out);
}

ExtViewDef::ExtViewDef(cli_request_t& reply)
{
    reply_reader_t read(reply);
    name_ = read.text();
    query_ = read.text();
    meta_ = read.text();
    shape_.columns = read.name_type_pairs(read.count());
    shape_.params = read.name_type_pairs(read.count());
    shape_.handle = read.word();
}

bool ExtViewDef::column_info(std::int32_t index, column_info_t& out) const
{
    return shape_.column_info(index, out);
}

bool ExtViewDef::column_info_by_name(const char16_t* name, column_info_t& out) const
{
    return copy_named(shape_.columns, &column_info_t::name, name, out);
}

std::int32_t ExtViewDef::param_type(std::int32_t index) const
{
    column_info_t info;
    return copy_at(shape_.params, index, info) ? info.type : 0;
}

ravel::str_t ExtViewDef::param_name(std::int32_t index) const
{
    column_info_t info;
    return copy_at(shape_.params, index, info) ? info.name : ravel::str_t();
}

IRecordSet* ExtViewDef::execute(Trx*)
{
    connection_.require_current();
    statement_record_sets_missing();
}

Connection* ExtViewDef::connection() const
{
    return connection_.add_ref();
}

ExtTTMQuery::ExtTTMQuery(Connection& connection, cli_request_t& reply)
{
    reply_reader_t read(reply);
    if (read.integer() != 0)
        raise_text(read.text(max_error_length));
    shape_.handle = read.word();
    shape_.params = read.name_type_pairs(read.count(), max_name_length);
    shape_.columns = read.name_type_pairs(read.count(), max_name_length);
    connection_.set(&connection);
}

bool ExtTTMQuery::column_info(std::int32_t index, column_info_t& out) const
{
    return shape_.column_info(index, out);
}

const column_info_t& ExtTTMQuery::param(std::int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= shape_.params.size())
        throw_engine_error("Unknown parameter");
    return shape_.params[static_cast<std::size_t>(index)];
}

std::int32_t ExtTTMQuery::param_type(std::int32_t index) const
{
    return param(index).type;
}

ravel::str_t ExtTTMQuery::param_name(std::int32_t index) const
{
    return param(index).name;
}

IRecordSet* ExtTTMQuery::execute(Trx*)
{
    connection_.require_current();
    statement_record_sets_missing();
}

Connection* ExtTTMQuery::connection() const
{
    return connection_.add_ref();
}

// ---- enumerations ----

bool TablesEnum::next(IRefCnt*& item)
{
    if (cursor_ >= items_.size())
        return false;
    if (item != nullptr)
        item->Release();
    item = items_[cursor_++];
    item->AddRef();
    if (cursor_ == items_.size())
        cursor_ = no_item;
    return true;
}

void TablesEnum::append(IRefCnt* item)
{
    if (item == nullptr)
        return;
    try {
        items_.push_back(item);
    } catch (const std::bad_alloc&) {
        // The caller's reference was handed over: it goes with the failed append.
        item->Release();
        throw_engine_error("out of memory");
    }
}

TablesEnum::~TablesEnum()
{
    for (IRefCnt* item : items_)
        item->Release();
}

catalogue_client_factory_t& catalogue_client()
{
    static client_factory_t factory;
    return factory;
}

void install_catalogue_client()
{
    set_catalogue_client_factory(&catalogue_client());
}

}  // namespace kvd
