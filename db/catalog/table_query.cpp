/*
 * Answers column and parameter questions from the column descriptions handed to the constructor. A
 * select numbers its columns by its list or, without one, with the id column at 0 and the table's
 * columns shifted up by one; other kinds use the table's own positions. column_count and
 * column_info carry that numbering, and result_columns and then result_names are built on them.
 * Listed names are stored unchecked, so an unknown one shows up only when it is looked up.
 */
#include "db/catalog/table_query.h"

#include "db/catalog/catalog_defs.h"

#include "db/runtime/column_types.h"
#include "db/runtime/error.h"

namespace kvd {

column_info_t objectid_column_info()
{
    column_info_t info;
    info.name = whole_text(objectid_column_name());
    info.type = column_int64_alt;
    info.nullable = false;
    return info;
}

table_query_t::table_query_t(query_kind_t kind, std::vector<column_info_t> table_columns)
    : kind_(kind), table_(std::move(table_columns))
{
}

// The pointer leads into table_, which no method changes after construction; null when no column
// matches.
const column_info_t* table_query_t::table_column(const char16_t* name) const
{
    for (const column_info_t& column : table_) {
        if (column.name == name)
            return &column;
    }
    return nullptr;
}

std::int32_t table_query_t::column_count() const
{
    if (!is_select())
        return static_cast<std::int32_t>(table_.size());
    // With four table columns, a select without a list counts 5, and one listing two names counts
    // 2.
    return has_list_ ? static_cast<std::int32_t>(list_.size()) : static_cast<std::int32_t>(table_.size()) + 1;
}

bool table_query_t::column_info(std::int32_t index, column_info_t& out) const
{
    if (index < 0 || index >= column_count())
        return false;
    const auto i = static_cast<std::size_t>(index);
    if (!is_select()) {
        out = table_[i];
        return true;
    }
    if (!has_list_) {
        // Index 1 is table_[0]; index 0 must not reach the subtraction, which would wrap.
        out = index == 0 ? objectid_column_info() : table_[i - 1];
        return true;
    }
    // Tested before the table lookup, so the id column can be listed though the table's own
    // columns need not hold it.
    if (list_[i] == objectid_column_name()) {
        out = objectid_column_info();
        return true;
    }
    const column_info_t* column = table_column(list_[i].c_str());
    if (column == nullptr)
        return false;
    out = *column;
    return true;
}

bool table_query_t::column_info_by_name(const char16_t* name, column_info_t& out) const
{
    if (is_select() && has_list_) {
        // Going through the position makes a name fail when it is listed but unknown to the table,
        // as well as when it is not listed.
        for (std::size_t i = 0; i < list_.size(); ++i) {
            if (list_[i] == name)
                return column_info(static_cast<std::int32_t>(i), out);
        }
        return false;
    }
    if (is_select() && std::u16string_view(name) == objectid_column_name()) {
        out = objectid_column_info();
        return true;
    }
    const column_info_t* column = table_column(name);
    if (column == nullptr)
        return false;
    out = *column;
    return true;
}

bool table_query_t::set_columns(const std::vector<std::u16string>& names)
{
    // A list of no names is no list: the select is of every column (a select of none would
    // answer rows without values).
    if (is_select()) {
        list_ = names;
        // An empty list also undoes one set earlier.
        has_list_ = !names.empty();
    }
    return true;
}

std::int32_t table_query_t::param_type(std::int32_t index) const
{
    if (index < 0 || index >= param_count())
        throw_engine_error("Unknown parameter");
    return table_[static_cast<std::size_t>(index)].type;
}

void table_query_t::check_param_type(std::int32_t index, std::int32_t type) const
{
    if (param_type(index) != type)
        throw_engine_error("Illegal parameter type");
}

std::u16string table_query_t::param_name(std::int32_t index) const
{
    // Called only for its range check.
    param_type(index);
    return {};
}

std::vector<column_info_t> table_query_t::result_columns() const
{
    std::vector<column_info_t> out(static_cast<std::size_t>(column_count()));
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The index is in range here, so only an unknown listed name can fail.
        if (!column_info(static_cast<std::int32_t>(i), out[i]))
            throw_engine_error("incorrect field name in select");
    }
    return out;
}

std::vector<std::u16string> table_query_t::result_names() const
{
    std::vector<std::u16string> names;
    for (const column_info_t& column : result_columns())
        names.emplace_back(column.name.c_str());
    return names;
}

kvd_variant_t& table_query_t::param_value(std::vector<kvd_variant_t>& params, std::int32_t index) const
{
    // The bound is the caller's vector, which may differ in length from param_count().
    if (index < 0 || static_cast<std::size_t>(index) >= params.size())
        throw_engine_error("Unknown parameter");
    return params[static_cast<std::size_t>(index)];
}

}  // namespace kvd
