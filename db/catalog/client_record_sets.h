// The client record sets of table queries (IRecordSet): the rows of a select, one request per
// row, and the outcome of an insert, update or delete. Each names its server cursor by the
// handle the open request answered and closes it when the last reference goes.
//
// Requests (items after the code; session and transaction handle come first in every one):
//     open select       12  table name, column count, list of column names, 0, 0, 0, 0
//     open by extent    13  as 12, item 6 the spatial index's name, item 7 a list of four
//                           64-bit cells holding xmin, ymin, xmax, ymax as double bit patterns
//     open by ids       14  as 12, item 8 the id count n, item 9 a list of n (low, high) pairs
//     open write        9 insert, 10 update, 11 delete: table name
//       reply: the cursor handle (raw word)
//     first row         15  cursor handle, parameter count, 0; the parameters follow in the
//                           request (writes only)
//     next row          16  cursor handle, 0, 0
//       select reply: int 0 at the end, else int 1 and one value per column
//       write reply: the row's object id (64-bit)
//     close             17  cursor handle
//
// A cursor handle names a cursor of one opening of the database only: once the connection was
// opened again (on this database or another), a record set of an earlier opening raises "Object
// belongs to a database that was closed" for every request, and its release closes nothing.
#pragma once

#include "db/catalog/client_queries.h"
#include "db/runtime/arena.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvd {

class ExtSelectRecordSet final : public counted_object_t<IRecordSet> {
public:
    // Builds the result columns (the select list, or the query's columns) and the open request.
    // Raises "incorrect field name in select" for a listed name the table does not have.
    ExtSelectRecordSet(Trx* trx, ExtTableQuery& query);

    std::int32_t column_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    bool column_info(std::int32_t index, column_info_t& out) const override;
    bool column_info_by_name(const char16_t* name, column_info_t& out) const override;
    std::int32_t param_count() const override { return 0; }
    std::int32_t param_type(std::int32_t index) const override { return query_->param_type(index); }
    // A select has no parameter slots: raises "Unknown parameter".
    kvd_variant_t& param_value(std::int32_t index) override;
    // The first row (a plain select starts again; by extent or by ids goes on); false when none.
    bool execute(bool flag) override;
    bool next() override;
    const kvd_variant_t* value(std::int32_t index) const override;
    bool get_value(std::int32_t index, kvd_variant_t& out) const override;
    std::int32_t open() override;

    std::uint32_t cursor_handle() const { return cursor_; }

private:
    ~ExtSelectRecordSet() override;
    // Sends a row request (first or next) and reads the row; false at the end.
    bool read_reply(const item_t* list);

    ref_ptr_t<Trx> trx_;
    ref_ptr_t<ExtTableQuery> query_;
    connection_binding_t connection_;  // the query's
    std::uint32_t cursor_ = 0;
    std::vector<column_info_t> columns_;
    std::vector<std::int32_t> types_;  // the columns' types, side by side for the row loop
    std::vector<kvd_variant_t> row_;
    std::size_t values_ = 0;  // row_.size(), kept for the bound check of every value read
    // The request lists: the open request until open has sent it, then the two row requests,
    // made once (a scan adds nothing to the arena per row).
    arena_t arena_;
    const item_t* open_list_ = nullptr;
    const item_t* row_lists_[2] = {nullptr, nullptr};  // first row (15), next row (16)
    fixed_request_t close_{request_close_cursor, 0, 0, 0};
};

// Insert, update and delete. Parameters: the table's columns (insert, update) or the object id
// to delete (a 64-bit integer). Execute checks every parameter against its column before
// anything is sent ("Illegal parameter type"); a write the server refuses makes execute answer
// false and leaves no object id (get_value (0) gives an empty variant).
class ExtWriteRecordSet final : public counted_object_t<IRecordSet> {
public:
    // Opens the server cursor (raises the server's error, e.g. "insert into unknown table").
    ExtWriteRecordSet(Trx* trx, ExtTableQuery& query);

    std::int32_t column_count() const override { return 1; }
    bool column_info(std::int32_t index, column_info_t& out) const override;
    bool column_info_by_name(const char16_t* name, column_info_t& out) const override;
    std::int32_t param_count() const override { return static_cast<std::int32_t>(params_.size()); }
    std::int32_t param_type(std::int32_t index) const override;
    // Raises "Unknown parameter" past the end.
    kvd_variant_t& param_value(std::int32_t index) override;
    // Sends the parameters and reads the object id; false when the server refused the write.
    bool execute(bool flag) override;
    bool next() override { return false; }
    const kvd_variant_t* value(std::int32_t) const override { return nullptr; }
    bool get_value(std::int32_t index, kvd_variant_t& out) const override;

    std::uint32_t cursor_handle() const { return cursor_; }
    // The server's error text of the last failed execute ("" after a success).
    const std::string& error_text() const { return error_; }

private:
    ~ExtWriteRecordSet() override;

    ref_ptr_t<Trx> trx_;
    ref_ptr_t<ExtTableQuery> query_;
    connection_binding_t connection_;  // the query's
    std::uint32_t cursor_ = 0;
    std::vector<std::int32_t> types_;
    std::vector<kvd_variant_t> params_;
    bool has_id_ = false;
    std::int64_t id_ = 0;
    std::string error_;
    fixed_request_t close_{request_close_cursor, 0, 0, 0};
};

}  // namespace kvd
