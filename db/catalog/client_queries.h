// kvd::ExtTableQuery: the queries a client table makes (ITable's factory operations): select,
// select within an extent, select of given object ids, insert, update and delete. They live on
// the client: they describe their columns and parameters from the table's description
// (table_query_t) and make the record sets that talk to the server.
//
// A query belongs to the opening of the database its table was described by (the table's
// connection as it was when the query was made): once that database was closed, execute raises
// "Object belongs to a database that was closed", and so do the record sets it made.
//
// Executing a write needs a server transaction ("Illegal (null) transaction handle" otherwise);
// a select runs with or without one and opens its server cursor at once.
#pragma once

#include "db/catalog/client_catalogue.h"
#include "db/catalog/table_query.h"

#include <cstdint>
#include <vector>

namespace kvd {

class ExtTableQuery final : public counted_object_t<IQuery> {
public:
    // How a select finds its rows.
    enum select_form_t { all_rows, within_extent, of_ids };

    // A select of all rows (kind 1) or a write (kinds 2 to 4) on the table.
    ExtTableQuery(ITable& table, query_kind_t kind);
    // A select of the rows within the extent.
    ExtTableQuery(ITable& table, const ravel::bbox_t& extent);
    // A select of the rows of the ids (copied).
    ExtTableQuery(ITable& table, std::vector<std::int64_t> ids);

    std::int32_t column_count() const override { return description_.column_count(); }
    bool column_info(std::int32_t index, column_info_t& out) const override;
    bool column_info_by_name(const char16_t* name, column_info_t& out) const override;
    bool set_columns(std::int32_t count, const char16_t* const* names) override;
    std::int32_t param_count() const override { return description_.param_count(); }
    void check_param_type(std::int32_t index, std::int32_t type) const override;
    std::int32_t param_type(std::int32_t index) const override { return description_.param_type(index); }
    ravel::str_t param_name(std::int32_t index) const override;
    std::int32_t kind() const override { return description_.kind(); }
    IRecordSet* execute(Trx* trx) override;
    Connection* connection() const override;

    ITable& table() const { return *table_; }
    const connection_binding_t& binding() const { return connection_; }
    const table_query_t& description() const { return description_; }
    select_form_t form() const { return form_; }
    const ravel::bbox_t& extent() const { return extent_; }
    const std::vector<std::int64_t>& ids() const { return ids_; }

private:
    ~ExtTableQuery() override = default;

    ref_ptr_t<ITable> table_;
    // The table's connection in the opening the query was made in (the table's own opening:
    // a table of an earlier one makes no queries).
    connection_binding_t connection_;
    table_query_t description_;
    select_form_t form_ = all_rows;
    ravel::bbox_t extent_;
    std::vector<std::int64_t> ids_;
};

}  // namespace kvd
