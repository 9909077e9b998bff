// The server cursors of table record sets: select (all rows, rows within an extent, rows of
// given object ids) and insert, update and delete. Each is a kvd::cursor_t registered with the
// schema; the dispatcher makes one for an open request and drives it with execute and fetch.
//
// A table is stored by column: one B-tree per column with rows (64-bit object id, value) in
// object-id order. A select walks the trees of its requested columns in lockstep; every entry of
// a row must carry the row's object id, else the cursor raises "damaged table: column trees out
// of step" instead of answering a row that mixes two objects.
//
// Row reply of a select (execute restarts, fetch goes on):
//     32-bit 0                         no more rows
//     32-bit 1, then one value per requested column, by its type:
//         1, 2 32-bit integer; 3 64-bit integer; 4 and "$OBJECTID$" the row's object id (64-bit);
//         5, 6 double; 7 wide string; 8 shape; 9, 12 a blob stream for a value kept in pages,
//         else the bytes; 10 raster; 11 nothing; an absent value null.
#pragma once

#include "core/bbox.h"
#include "db/storage/cursor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvd {

class BTree2dRectSpatial;
class Schema;
class TableDef;
class arena_t;
class reply_stream_t;
class row_layout_t;
struct row_t;
class spatial_search_t;
class tree_handle_t;
class tree_scan_t;

// Hands out the 32-bit handle under which a new server cursor (a blob stream a row opens) is
// named on the wire; the dispatcher's handle table.
using cursor_handle_source_t = std::function<std::uint32_t(cursor_t*)>;

class RSetSelect : public cursor_t {
public:
    // How a column's value travels in a row reply, worked out once from its type.
    enum class wire_t : std::uint8_t { object_id, nothing, int32, int64, real, text, object };

    // The select of `names` (column names or "$OBJECTID$") from the table. Raises "select from
    // unknown table" and "incorrect field name in select".
    RSetSelect(Schema& schema, server_trx_t* trx, const char16_t* table_name, const std::vector<std::u16string>& names);
    ~RSetSelect() override;

    // Releases every column path, then fetch.
    int execute(cli_request_t& request) override;
    // Writes the next row reply.
    int fetch(cli_request_t& request) override;

    void set_handle_source(cursor_handle_source_t source) { handles_ = std::move(source); }
    std::int64_t current_id() const { return current_id_; }

protected:
    struct column_t {
        std::int32_t type = 0;
        wire_t wire = wire_t::object_id;
        tree_handle_t* tree = nullptr;  // null for "$OBJECTID$"
        std::unique_ptr<tree_scan_t> scan;
        // Where the scan's layout keeps the entry's object id (column 0) and value (column 1),
        // taken once from the layout, which never changes for the scan; has_id and has_value
        // are false when the layout has no such column.
        bool has_id = false;
        bool has_value = false;
        std::uint32_t id_offset = 0;
        std::uint32_t value_offset = 0;

        // Walks `tree` and notes where its layout keeps the id and the value.
        void start_scan(tree_handle_t& tree, server_trx_t* trx);
    };

    // Moves every walked column to the next row; false at the end.
    virtual bool advance();
    // Positions every walked column on `id` (first entry not below it); false when the table
    // does not hold it. Raises when the columns disagree.
    bool seek_all(std::int64_t id);
    // Steps every walked column once; false when they all ended together.
    bool step_all();
    // The walked columns: the requested trees, or the table's first column tree when no
    // requested column has one (a select of "$OBJECTID$" alone); empty for a table without
    // columns.
    std::vector<column_t*>& walked() { return walked_; }
    void release_paths();
    // The object id of the walked columns' current entries; raises when they disagree.
    std::int64_t agreed_id() const;
    // The object id of the column's current entry; raises for an entry without one.
    static std::int64_t id_of(const column_t& column);

    Schema& schema_;
    TableDef* table_;
    std::vector<column_t> columns_;
    column_t id_column_;  // the first column's tree, walked for a select of "$OBJECTID$" alone
    std::vector<column_t*> walked_;
    std::int64_t current_id_ = 0;
    bool ended_ = false;

private:
    // The reply of a row (int 1, then every value) through a sink (server_cursor.cpp) that
    // stores plain values straight into a reply kept in memory or writes them through the
    // request.
    template <class Sink> void write_row(cli_request_t& request, Sink& sink);
    // The value of a row present in its column of another type than numbers and texts (shape,
    // blob, raster). Kept apart: write_row, which every value of a row goes through, then
    // needs no room for these on the stack.
    [[gnu::noinline]] void write_object(cli_request_t& request, std::int32_t type, const row_layout_t& layout,
                                        const row_t& row);
    // Closes the blob streams its rows opened outside a transaction that are still open.
    void close_streams();

    std::unique_ptr<arena_t> arena_;  // inline blob values of a fetch
    cursor_handle_source_t handles_;
    // Blob streams opened outside a transaction (no transaction's end closes them): the
    // schema's handle and the stream, whose address is only compared with what the handle
    // finds, never followed (the client may have closed the stream first).
    std::vector<std::pair<std::uint32_t, const cursor_t*>> streams_;
};

class RSetSelectExtent final : public RSetSelect {
public:
    // Most ids taken from the spatial index at once.
    static constexpr std::size_t batch_capacity = 32768;

    // The rows whose shapes' rectangles meet the extent, through the table's first spatial
    // index; raises "select by extent needs a spatial index" when the table has none.
    RSetSelectExtent(Schema& schema, server_trx_t* trx, const char16_t* table_name,
                     const std::vector<std::u16string>& names, const ravel::bbox_t& extent);
    ~RSetSelectExtent() override;

private:
    bool advance() override;
    bool refill();

    double extent_[4];  // xmin, ymin, xmax, ymax
    std::unique_ptr<BTree2dRectSpatial> index_;
    std::unique_ptr<spatial_search_t> search_;
    bool started_ = false;    // search_first has run
    bool searching_ = true;   // the search has more matches
    std::vector<std::int64_t> batch_;
    std::size_t position_ = 0;
};

class RSetSelectIDs final : public RSetSelect {
public:
    RSetSelectIDs(Schema& schema, server_trx_t* trx, const char16_t* table_name, const std::vector<std::u16string>& names,
                  std::vector<std::int64_t> ids);

private:
    bool advance() override;

    std::vector<std::int64_t> ids_;
    std::size_t position_ = 0;
};

// The tree of the table's column at `position` as `trx` sees it, rows (64-bit object id, value).
// Raises "damaged table: column tree of another type" when the page cache holds that tree with
// rows of another kind (a damaged catalogue naming one root page for columns of two types).
tree_handle_t* open_column_tree(Schema& schema, TableDef& table, server_trx_t* trx, std::int32_t position);

// Insert, update and delete. The announced parameter count is item 4 of the request list. Every
// tree write is checked: the first that fails raises ("insert into <table> failed", "update of
// <table> failed", "delete from <table> failed") and the table's object-id counter is advanced
// only when every write succeeded. The reply is the row's object id (64-bit).
class RSetWrite : public cursor_t {
public:
    enum kind_t { insert, update, remove };
    // Item of the execute request that announces the parameter count; read unchecked here (the
    // dispatcher checks it).
    static constexpr std::size_t param_count_item = 4;

    // Raises "insert into unknown table" (for all three kinds).
    RSetWrite(Schema& schema, server_trx_t* trx, const char16_t* table_name, kind_t kind);

    int execute(cli_request_t& request) override;
    int fetch(cli_request_t&) override { return 0; }

    std::int64_t last_id() const { return last_id_; }

private:
    [[noreturn]] void failed() const;

    Schema& schema_;
    TableDef* table_;
    kind_t kind_;
    std::int64_t last_id_ = 0;
};

}  // namespace kvd
