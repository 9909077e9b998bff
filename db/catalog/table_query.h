// kvd::table_query_t: what the client's table queries (select, select by extent, select by ids,
// insert, update, delete) know of their columns and parameters, from the table's description
// alone: the result columns a select reports (with or without a select list), the parameters a
// write takes, and the checks made before anything is sent.
//
// A select reports "$OBJECTID$" (type 4, not nullable) first and then the table's columns, or
// exactly its select list; every query's parameters are the table's columns, with empty names.
#pragma once

#include "db/engine/client_interfaces.h"
#include "db/engine/column_info.h"
#include "db/engine/variant.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvd {

class table_query_t {
public:
    // A query of the kind over a table of the given columns.
    table_query_t(query_kind_t kind, std::vector<column_info_t> table_columns);

    query_kind_t kind() const { return kind_; }

    // Select kinds: the list's length when a list is set, else the table's column count + 1.
    // The others: the table's column count.
    std::int32_t column_count() const;
    // False past the end, and for a listed name the table does not have.
    bool column_info(std::int32_t index, column_info_t& out) const;
    // The first listed name equal to `name` (select kinds with a list); else "$OBJECTID$" or the
    // table's column of that name.
    bool column_info_by_name(const char16_t* name, column_info_t& out) const;
    // Select kinds keep a copy of the names; the others keep nothing. True.
    bool set_columns(const std::vector<std::u16string>& names);

    std::int32_t param_count() const { return static_cast<std::int32_t>(table_.size()); }
    // Raises "Unknown parameter" past the end and "Illegal parameter type" for another type.
    void check_param_type(std::int32_t index, std::int32_t type) const;
    // Raises "Unknown parameter" past the end.
    std::int32_t param_type(std::int32_t index) const;
    // The empty string; raises "Unknown parameter" past the end.
    std::u16string param_name(std::int32_t index) const;

    // The result columns of a select record set: one per listed name, or the query's columns.
    // Raises "incorrect field name in select" for a listed name the table does not have.
    std::vector<column_info_t> result_columns() const;
    // The names sent with a select's open request, in result order.
    std::vector<std::u16string> result_names() const;

    // The address of parameter `index` of a write record set: raises "Unknown parameter" past
    // the end instead of handing out memory that is not a parameter.
    kvd_variant_t& param_value(std::vector<kvd_variant_t>& params, std::int32_t index) const;

private:
    bool is_select() const { return kind_ == query_select; }
    const column_info_t* table_column(const char16_t* name) const;

    query_kind_t kind_;
    std::vector<column_info_t> table_;
    bool has_list_ = false;
    std::vector<std::u16string> list_;
};

// {"$OBJECTID$", type 4, not nullable}.
column_info_t objectid_column_info();

}  // namespace kvd
