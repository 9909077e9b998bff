#include "db/catalog/dispatcher.h"

#include "db/catalog/bulk_build.h"
#include "db/catalog/schema.h"
#include "db/catalog/server_cursor.h"
#include "db/catalog/spatial_index.h"
#include "db/catalog/tree_scan.h"
#include "db/catalog/value_conversion.h"
#include "db/engine/blob_server_stream.h"
#include "db/engine/request.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/shape_slot.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/runtime/error.h"
#include "db/runtime/number_text.h"
#include "db/runtime/param_list.h"
#include "db/runtime/url_coding.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvd {
namespace {

[[noreturn]] void malformed() { throw_engine_error("Malformed request"); }
[[noreturn]] void invalid_cursor() { throw_engine_error("Invalid cursor handle"); }

// The items of a request list, or of a list inside one, read by position with their kind
// checked: anything missing or of another kind raises "Malformed request".
class items_t {
public:
    explicit items_t(const item_t* list) : list_(list), count_(list != nullptr ? tagged_list_count(list) : 0) {}

    std::size_t count() const { return count_; }

    // An immediate or boxed 32-bit integer.
    std::int32_t integer(std::size_t i) const
    {
        const item_t item = at(i);
        if (immediate(item))
            return static_cast<std::int32_t>(item);
        if (tagged_tag(payload(item)) != tag_int)
            malformed();
        return *static_cast<const std::int32_t*>(payload(item));
    }
    // A count of things that follow in a list of `available` items.
    std::size_t count_within(std::size_t i, std::size_t available) const
    {
        const std::int32_t n = integer(i);
        if (n < 0 || static_cast<std::size_t>(n) > available)
            malformed();
        return static_cast<std::size_t>(n);
    }
    std::uint32_t handle(std::size_t i) const { return i < count_ ? static_cast<std::uint32_t>(integer(i)) : 0; }
    // A wide text; the immediate 0 stands for a null text.
    const char16_t* text(std::size_t i) const
    {
        const item_t item = at(i);
        if (item == 0)
            return nullptr;
        if (immediate(item) || tagged_tag(payload(item)) != tag_wide_string)
            malformed();
        return static_cast<const char16_t*>(payload(item));
    }
    items_t list(std::size_t i) const
    {
        const item_t item = at(i);
        if (immediate(item) || tagged_tag(payload(item)) != tag_list)
            malformed();
        return items_t(static_cast<const item_t*>(payload(item)));
    }
    // A double carried as its bit pattern in a 64-bit cell.
    double real(std::size_t i) const
    {
        const item_t item = at(i);
        if (immediate(item) || tagged_tag(payload(item)) != tag_int64)
            malformed();
        return std::bit_cast<double>(*static_cast<const std::int64_t*>(payload(item)));
    }
    // A 64-bit object id: a pair cell (low word, high word) or a 64-bit cell.
    std::int64_t object_id(std::size_t i) const
    {
        const item_t item = at(i);
        if (immediate(item))
            malformed();
        switch (tagged_tag(payload(item))) {
        case tag_pair: {
            const auto* pair = static_cast<const word_pair_t*>(payload(item));
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(pair->second) << 32 | pair->first);
        }
        case tag_int64: return *static_cast<const std::int64_t*>(payload(item));
        default: malformed();
        }
    }
    // The item as the client sent it, never dereferenced (0 when the list is shorter).
    std::uintptr_t opaque(std::size_t i) const { return i < count_ ? static_cast<std::uintptr_t>(list_[i]) : 0; }

private:
    static bool immediate(item_t item) { return item >= immediate_int_min && item <= immediate_int_max; }
    static const void* payload(item_t item) { return reinterpret_cast<const void*>(item); }
    item_t at(std::size_t i) const
    {
        if (i >= count_)
            malformed();
        return list_[i];
    }

    const item_t* list_;
    std::size_t count_;
};

// Runs step; when it raises, undo ends what the caller just made (a session, transaction or
// cursor no client could ever name) before the error goes on.
template <class Step, class Undo>
void or_undo(Step&& step, Undo&& undo)
{
    try {
        step();
    } catch (...) {
        undo();
        throw;
    }
}

// Item positions of the requests.
constexpr std::size_t item_code = 0;
constexpr std::size_t item_session = 1;
constexpr std::size_t item_trx = 2;
constexpr std::size_t item_first = 3;

// Everything one handler needs: the schema, the request and its items.
struct call_t {
    Schema& schema;
    cli_request_t& request;
    items_t items;
    // The hold on the schema's lock of the requests that take it (is_locked), else null.
    const std::unique_lock<ravel::lock_t>* held = nullptr;

    // The transaction of item 2: null for 0, and for a handle the schema does not hold (a
    // transaction that ended meanwhile: the request then runs outside any transaction).
    server_trx_t* trx() const { return schema.trx_of(items.handle(item_trx)); }
    server_session_t* session() const { return schema.session_of(items.handle(item_session)); }
    // The cursor of item 3; raises "Invalid cursor handle" when the schema does not hold it.
    cursor_t* cursor() const
    {
        const std::uint32_t handle = items.handle(item_first);
        cursor_t* found = held != nullptr ? schema.cursor_of(handle, *held) : schema.cursor_of(handle);
        if (found == nullptr)
            invalid_cursor();
        return found;
    }
    // Writes the handle of a cursor just made; a cursor whose handle cannot reach the client
    // (the reply could not grow) is closed again rather than left to the schema's end.
    void reply_cursor(cursor_t* cursor)
    {
        or_undo([&] { request.write_word(schema.cursor_handle(cursor)); }, [&] { cursor_t::close(cursor, schema); });
    }
};

// The names of a select: item 4 their count, item 5 their list.
std::vector<std::u16string> select_names(const items_t& items)
{
    const items_t list = items.list(5);
    const std::size_t n = items.count_within(4, list.count());
    std::vector<std::u16string> names;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t* name = list.text(i);
        names.emplace_back(name != nullptr ? name : u"");
    }
    return names;
}

// Blob streams a select opens are named by their cursor handles.
cursor_t* opened_select(Schema& schema, std::unique_ptr<RSetSelect> made)
{
    // The schema's cursor table owns it from its construction (closed by request 17, its
    // transaction or the schema's shutdown); closing it also takes it out of the table.
    RSetSelect* cursor = made.release();
    or_undo([&] { cursor->set_handle_source([&schema](cursor_t* stream) { return schema.cursor_handle(stream); }); },
            [&] { cursor_t::close(cursor, schema); });
    return cursor;
}

void open_write_cursor(call_t& call, RSetWrite::kind_t kind)
{
    const char16_t* table = call.items.text(item_first);
    server_trx_t* trx = call.trx();
    if (trx == nullptr)
        throw_engine_error("A transaction is required");
    auto* cursor = new RSetWrite(call.schema, trx, table, kind);
    trx->add_cursor(cursor);
    call.reply_cursor(cursor);
}

void open_select(call_t& call, std::int32_t code)
{
    const items_t& items = call.items;
    const char16_t* table = items.text(item_first);
    std::vector<std::u16string> names = select_names(items);
    server_trx_t* trx = call.trx();
    std::unique_ptr<RSetSelect> made;
    if (code == request_select) {
        made = std::make_unique<RSetSelect>(call.schema, trx, table, names);
    } else if (code == request_select_extent) {
        const items_t box = items.list(7);
        if (box.count() < 4)
            malformed();
        ravel::bbox_t extent;
        extent.xmin = box.real(0);
        extent.ymin = box.real(1);
        extent.xmax = box.real(2);
        extent.ymax = box.real(3);
        made = std::make_unique<RSetSelectExtent>(call.schema, trx, table, names, extent);
    } else {
        const items_t list = items.list(9);
        const std::size_t n = items.count_within(8, list.count());
        std::vector<std::int64_t> ids(n);
        for (std::size_t i = 0; i < n; ++i)
            ids[i] = list.object_id(i);
        made = std::make_unique<RSetSelectIDs>(call.schema, trx, table, names, std::move(ids));
    }
    cursor_t* cursor = opened_select(call.schema, std::move(made));
    or_undo(
        [&] {
            if (trx != nullptr)
                trx->add_cursor(cursor);
            else
                call.schema.keep_with_session(call.session(), cursor);
        },
        [&] { cursor_t::close(cursor, call.schema); });
    call.reply_cursor(cursor);
}

// Request 17: false for a handle the schema does not hold. A cursor closed through a session
// whose transaction list lacks the cursor's transaction still leaves that list: its destructor
// unlinks it.
bool close_cursor(call_t& call)
{
    cursor_t* cursor = call.schema.cursor_of(call.items.handle(item_first));
    if (cursor == nullptr)
        return false;
    server_trx_t* trx = call.trx();
    server_session_t* session = call.session();
    if (trx != nullptr && session != nullptr && session->has_transaction(trx))
        trx->remove_cursor(cursor);
    cursor_t::close(cursor, call.schema);
    return true;
}

void read_blob(call_t& call)
{
    // The stream reads its length and first-read flag itself, unchecked: they are checked here.
    call.items.integer(blobio_t::length_item);
    call.items.integer(blobio_t::first_read_item);
    auto* stream = dynamic_cast<blobio_t*>(call.cursor());
    if (stream == nullptr || !serve_blob_read(call.schema, stream, call.request))
        invalid_cursor();
}

void create_table(call_t& call)
{
    const items_t& items = call.items;
    const char16_t* name = items.text(item_first);
    const char16_t* text = items.text(4);
    const items_t cells = items.list(6);
    const std::size_t n = items.count_within(5, cells.count());
    std::vector<column_info_t> columns(n);
    for (std::size_t i = 0; i < n; ++i) {
        const items_t cell = cells.list(i);
        const char16_t* column_name = cell.text(0);
        const char16_t* column_text = cell.text(2);
        columns[i].name = whole_text(column_name != nullptr ? column_name : u"");
        columns[i].type = cell.integer(1);
        columns[i].text = whole_text(column_text != nullptr ? column_text : u"");
        columns[i].nullable = true;
    }
    call.schema.create_table(call.trx(), name, static_cast<std::int32_t>(n), columns.data(), text);
}

// Request 1. A session whose handle cannot be written into the reply (it could not grow) is
// closed again: no client could ever close it.
void open_session(call_t& call)
{
    server_session_t* session = call.schema.open_session(0);
    or_undo([&] { call.request.write_word(call.schema.session_handle(session)); },
            [&] { call.schema.close_session(session); });
}

// Requests 2 to 5 look their handle up and act on the object under the schema lock: released in
// between, another session could end the object and a new one take its address, and the
// request would act on an object its handle never named.
void close_session(call_t& call)
{
    ravel::scoped_lock_t guard(call.schema.lock());
    server_session_t* session = call.session();
    if (session != nullptr)
        call.schema.close_session(session);
}

void begin_trx(call_t& call)
{
    ravel::scoped_lock_t guard(call.schema.lock());
    const std::uint32_t handle = call.items.handle(item_session);
    server_session_t* session = call.session();
    if (handle != 0 && session == nullptr)
        throw_engine_error("Unknown session");
    server_trx_t* trx = call.schema.begin_trx(session);
    // As for a session: a transaction no client can name is rolled back at once.
    or_undo([&] { call.request.write_word(call.schema.trx_handle(trx)); }, [&] { call.schema.rollback_trx(trx); });
}

// Commit and rollback name their transaction in item 3 (the client's current transaction, item
// 2, may be another one); a list without item 3 ends the transaction of item 2.
void end_trx(call_t& call, bool commit)
{
    ravel::scoped_lock_t guard(call.schema.lock());
    const items_t& items = call.items;
    server_trx_t* trx = call.schema.trx_of(items.handle(items.count() > item_first ? item_first : item_trx));
    if (trx == nullptr)
        return;
    if (commit)
        call.schema.commit_trx(trx);
    else
        call.schema.rollback_trx(trx);
}

// ---- request 19: create and fill an index ----

// Cells per axis of a spatial index grid unless its parameters say otherwise.
constexpr std::int32_t default_grid_cells = 1000000;
// Bytes the scratch arena of an index fill holds before it is emptied.
constexpr std::uint64_t fill_arena_reset_bytes = 1000000;

// The spatial grid of a new index: {xmin, ymin, xmax, ymax} and the cells per axis.
struct grid_t {
    double box[4] = {0, 0, 0, 0};
    std::int32_t cells = default_grid_cells;
};

// Digits of a grid number with '.' as the decimal point whatever the locale: "%.17g" (every
// digit a double has) when precision is given, else the shortest form that names the number.
std::string grid_digits(double value, int precision)
{
    char digits[32] = {};
    const auto [end, failed] =
        precision > 0 ? std::to_chars(digits, digits + sizeof digits - 1, value, std::chars_format::general, precision)
                      : std::to_chars(digits, digits + sizeof digits - 1, value);
    if (failed != std::errc())
        throw_engine_error("Can't format a grid number");
    return std::string(digits, end);
}

// A grid number as the parameter text keeps it (URL-encoded) and the number searches will read
// back from it, the one the fill must key rows on and the grid check must check. The engine's
// reader does not take every number back from its own digits: "%.17g" is kept when it does,
// else the shortest form when that one does; failing both, the grid is what "%.17g" reads back
// as (a step or two away). A number that is not finite is kept as it is, for the grid check.
struct grid_number_t {
    std::u16string text;
    double value = 0;
};
grid_number_t grid_number(double value)
{
    grid_number_t out;
    std::string digits = grid_digits(value, 17);
    out.value = value;
    if (std::isfinite(value)) {
        out.value = parse_double(digits.c_str());  // as searches will read it back
        if (out.value != value) {
            std::string shortest = grid_digits(value, 0);
            if (parse_double(shortest.c_str()) == value) {
                digits = std::move(shortest);
                out.value = value;
            }
        }
    }
    char encoded[64];
    if (!url_encode(digits.c_str(), encoded, sizeof encoded))
        throw_engine_error("Can't format a grid number");
    out.text.assign(encoded, encoded + std::char_traits<char>::length(encoded));
    return out;
}

// The grid of a spatial index: from the parameter text when there is one ("xmin", "ymin",
// "xmax", "ymax", 0 when missing; "ncells"); else the united extents of the named shape
// columns, written back into the parameter text.
grid_t spatial_grid(TableDef& table, const std::vector<std::int32_t>& positions, std::u16string& param_text)
{
    grid_t grid;
    if (!param_text.empty()) {
        const param_list_t list(param_text.c_str());
        const auto number = [&list](const char16_t* key) {
            const char16_t* value = list.value_of(key);
            return value != nullptr ? parse_double_wide(value) : 0.0;
        };
        grid.box[0] = number(u"xmin");
        grid.box[1] = number(u"ymin");
        grid.box[2] = number(u"xmax");
        grid.box[3] = number(u"ymax");
        if (const char16_t* cells = list.value_of(u"ncells")) {
            const double n = parse_double_wide(cells);
            if (!(n >= 1 && n <= INT32_MAX))
                throw_engine_error("Illegal ncells in index parameters");
            grid.cells = static_cast<std::int32_t>(n);
        }
        return grid;
    }
    bool first = true;
    for (const std::int32_t position : positions) {
        ravel::bbox_t extent;
        if (position < 0 || !table.get_extent(position, extent))
            continue;
        if (first) {
            grid.box[0] = extent.xmin;
            grid.box[1] = extent.ymin;
            grid.box[2] = extent.xmax;
            grid.box[3] = extent.ymax;
            first = false;
            continue;
        }
        grid.box[0] = std::min(grid.box[0], extent.xmin);
        grid.box[1] = std::min(grid.box[1], extent.ymin);
        grid.box[2] = std::max(grid.box[2], extent.xmax);
        grid.box[3] = std::max(grid.box[3], extent.ymax);
    }
    // The grid is the one the stored text gives: the fill keys rows where searches look for them.
    const grid_number_t xmin = grid_number(grid.box[0]);
    const grid_number_t ymin = grid_number(grid.box[1]);
    const grid_number_t xmax = grid_number(grid.box[2]);
    const grid_number_t ymax = grid_number(grid.box[3]);
    param_text = u"xmin=" + xmin.text + u";ymin=" + ymin.text + u";xmax=" + xmax.text + u";ymax=" + ymax.text + u";";
    grid.box[0] = xmin.value;
    grid.box[1] = ymin.value;
    grid.box[2] = xmax.value;
    grid.box[3] = ymax.value;
    return grid;
}

// The named columns' trees walked in step from their first entries; the walk ends when any of
// them ends.
class column_walk_t {
public:
    column_walk_t(Schema& schema, TableDef& table, server_trx_t* trx, const std::vector<std::int32_t>& positions)
    {
        for (const std::int32_t position : positions)
            scans_.push_back(std::make_unique<tree_scan_t>(*open_column_tree(schema, table, trx, position), trx));
    }
    ~column_walk_t()
    {
        for (auto& scan : scans_)
            scan->release();
    }
    column_walk_t(const column_walk_t&) = delete;
    column_walk_t& operator=(const column_walk_t&) = delete;

    // Every column holds one entry per row, in object-id order: trees that end apart or whose
    // entries name different rows are damaged, and pairing their values would index rows with
    // values of other rows.
    bool step()
    {
        std::size_t ended = 0;
        for (auto& scan : scans_)
            ended += (started_ ? scan->next() : scan->first()) == nullptr ? 1 : 0;
        started_ = true;
        if (ended == scans_.size())
            return false;
        if (ended != 0)
            throw_engine_error("damaged table: column trees out of step");
        if (scans_.size() > 1) {
            const std::int64_t first = id_of(0);
            for (std::size_t i = 1; i < scans_.size(); ++i) {
                if (id_of(i) != first)
                    throw_engine_error("damaged table: column trees out of step");
            }
        }
        return true;
    }
    // The current entry of column i: (object id, value).
    const row_t& entry(std::size_t i) const { return *scans_[i]->current(); }
    const row_layout_t& layout(std::size_t i) const { return scans_[i]->layout(); }
    // The object id of the first column's entry.
    std::int64_t id() const { return id_of(0); }

private:
    std::int64_t id_of(std::size_t i) const
    {
        std::int64_t* id = nullptr;
        if (!layout(i).get_int(entry(i), 0, &id))
            throw_engine_error("damaged table: column entry without an object id");
        return *id;
    }

    std::vector<std::unique_ptr<tree_scan_t>> scans_;
    bool started_ = false;
};

// Spatial rows {key of the united shape extents on the grid, object id}; a row none of whose
// shapes has an extent is left out.
void fill_spatial(column_walk_t& walk, std::size_t n, const grid_t& grid, index_maker_t& maker)
{
    const row_layout_t& layout = maker.source_layout();
    while (walk.step()) {
        ravel::bbox_t united;
        bool found = false;
        for (std::size_t i = 0; i < n; ++i) {
            shape_handle_t* shape = nullptr;
            ravel::bbox_t extent;
            if (walk.layout(i).column_type(1) != column_shape || !walk.layout(i).get_shape(walk.entry(i), 1, &shape) ||
                !shape->get_extent(extent))
                continue;
            united.merge(extent);
            found = true;
        }
        if (!found)
            continue;
        const double box[4] = {united.xmin, united.ymin, united.xmax, united.ymax};
        spatial_key_t key{};
        key.from_extent(box, grid.box, grid.cells);
        row_t row(layout, nullptr);
        layout.set_rect(row, 0, key);
        layout.set_int(row, 1, walk.id());
        maker.add(row);
        layout.clear_row(row);
    }
}

// Key rows {the named columns' values, object id}. A shape raises "Shapes may not be
// subindexed"; blobs and rects contribute nothing; a raster fails a row that holds a value.
void fill_keys(column_walk_t& walk, std::size_t n, index_maker_t& maker)
{
    const row_layout_t& layout = maker.source_layout();
    static constexpr std::uint8_t no_bytes = 0;  // what a blob key column holds
    arena_t scratch;
    while (walk.step()) {
        if (scratch.total() > fill_arena_reset_bytes)
            scratch.free_all();
        row_t row(layout, nullptr);
        bool stored = false;
        bool raster = false;
        for (std::size_t i = 0; i < n; ++i) {
            const row_layout_t& from = walk.layout(i);
            const row_t& entry = walk.entry(i);
            switch (from.column_type(1)) {
            case column_shape: layout.clear_row(row); throw_engine_error("Shapes may not be subindexed");
            case column_short:
            case column_int:
            case column_int64:
            case column_int64_alt:
            case column_float:
            case column_double:
            case column_string:
                if (!from.is_present(entry, 1))
                    continue;
                layout.copy_to_arena_function(static_cast<std::uint32_t>(i))(
                    row.data + layout.offset(static_cast<std::uint32_t>(i)), entry.data + from.offset(1), &scratch);
                stored = true;
                break;
            case column_blob:
            case column_serialized_object:
                // Contributes nothing, but the row holds every key column: an empty value with
                // bytes in memory, which the builder can copy (an empty slot it would refuse).
                reinterpret_cast<blob_handle_t*>(row.data + layout.offset(static_cast<std::uint32_t>(i)))
                    ->assign(&no_bytes, 0, nullptr, false);
                break;
            case column_raster: raster = true; break;
            default: break;
            }
        }
        // The builder cannot copy the empty raster slot such a row holds; the failure names the
        // raster it is about rather than the blob slot a raster slot begins with.
        if (stored && raster) {
            layout.clear_row(row);
            throw_engine_error("can not copy raster handle");
        }
        if (stored) {
            layout.set_int(row, static_cast<std::uint32_t>(n), walk.id());
            maker.add(row);
        }
        layout.clear_row(row);
    }
}

// Takes the definition of a failed fill out of the catalogue. What fails on the way is dropped,
// the definition then staying with its empty index: the fill's own failure is the one to report.
void drop_failed_index(Schema& schema, MultiIndexDef* index, server_trx_t* trx) noexcept
{
    try {
        schema.drop_unfilled_index(index, trx);
    } catch (...) {
    }
}

// A transaction of the request's own when the client gave none: committed when the request
// succeeds, rolled back when it raises.
class own_trx_t {
public:
    own_trx_t(Schema& schema, server_trx_t* given) : schema_(schema), trx_(given)
    {
        if (trx_ == nullptr)
            trx_ = own_ = schema.begin_trx(nullptr);
    }
    ~own_trx_t()
    {
        if (own_ != nullptr)
            schema_.rollback_trx(own_);
    }
    own_trx_t(const own_trx_t&) = delete;
    own_trx_t& operator=(const own_trx_t&) = delete;
    server_trx_t* get() const { return trx_; }
    void done()
    {
        if (own_ != nullptr)
            schema_.commit_trx(own_);
    }

private:
    Schema& schema_;
    server_trx_t* trx_;
    server_trx_t* own_ = nullptr;
};

bool create_index(call_t& call)
{
    const items_t& items = call.items;
    TableDef* table = call.schema.find_table(items.text(item_first));
    const items_t names = items.list(5);
    const std::size_t n = items.count_within(4, names.count());
    const char16_t* given_text = items.text(6);
    if (table == nullptr)
        return false;
    // A definition without a key would be read back as one with a key of no type.
    if (n == 0)
        throw_engine_error("An index needs at least one column");
    // Unknown names keep their name alone; the definition then refuses them.
    std::vector<column_info_t> columns(n);
    std::vector<std::int32_t> positions(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t* name = names.text(i);
        if (name == nullptr || !table->column_info_by_name(name, columns[i], positions[i])) {
            columns[i].name = ravel::str_t(name != nullptr ? name : u"");
            positions[i] = -1;
        }
        // A text copy that cannot get memory comes out empty; the definition would then refuse
        // a real column as unknown.
        if (name != nullptr && *name != u'\0' && columns[i].name.empty())
            throw_engine_error("out of memory");
    }
    std::u16string param_text = given_text != nullptr ? given_text : u"";
    const bool spatial = n > 0 && positions[0] >= 0 && columns[0].type == column_shape;
    grid_t grid;
    if (spatial) {
        grid = spatial_grid(*table, positions, param_text);
        // A grid the index could never be opened over is refused before anything is made.
        BTree2dRectSpatial::check_grid(grid.box, grid.cells);
    }
    own_trx_t trx(call.schema, call.trx());
    MultiIndexDef* index = call.schema.create_index(trx.get(), table->object_name().c_str(),
                                                    static_cast<std::int32_t>(n), columns.data(), param_text.c_str());
    // Full-text and routing indexes ("type" in the parameters) keep their content in sections
    // of their own, which their own builders fill; key rows do not belong in them.
    if (index->index_kind() == index_fulltext || index->index_kind() == index_routing) {
        trx.done();
        return true;
    }
    // Filling from the rows: the bulk builder writes the index's tree in one pass.
    std::vector<std::int32_t> types;
    if (spatial) {
        types = {column_rect, column_int64_alt};
    } else {
        for (const column_info_t& column : columns)
            types.push_back(column.type);
        types.push_back(column_int64_alt);
    }
    const std::u16string name = index->object_name();
    // A fill that fails takes the new definition out again, as a failed index creation does
    // anywhere: left in place, empty, it would stand before a later good index of the table,
    // and searches by extent, which use the table's first spatial index, would answer nothing.
    // The builder gives up without writing the index's tree (a row it cannot store fails the
    // whole build), so the tree never gets a root, in this transaction or any, and no page is
    // the definition's; the columns' trees are let go first.
    // Why the fill failed (empty: it did not), kept in place: taking the definition out calls
    // into the engine, which may raise again over an engine error's text.
    char why[engine_error_max_text + 1] = {};
    const auto keep = [&why](const char* text) {
        std::memcpy(why, text, utf8_whole_prefix(text));
        if (why[0] == '\0')
            std::memcpy(why, "Index fill failed", sizeof "Index fill failed");
    };
    {
        index_maker_t maker(call.schema, trx.get(), table, name, static_cast<std::uint32_t>(types.size()), types.data(), name);
        maker.set_key_grid(grid.box, grid.cells);
        maker.set_whole_or_nothing();
        try {
            {
                column_walk_t walk(call.schema, *table, trx.get(), positions);
                if (spatial)
                    fill_spatial(walk, n, grid, maker);
                else
                    fill_keys(walk, n, maker);
            }
            if (!maker.finish())
                keep(("Index fill failed: " + maker.error()).c_str());
        } catch (const char* text) {
            maker.abandon();
            keep(text != nullptr ? text : "");
        } catch (...) {
            maker.abandon();
            drop_failed_index(call.schema, index, trx.get());
            throw;
        }
        if (why[0] != '\0')
            maker.abandon();
    }
    if (why[0] != '\0') {
        drop_failed_index(call.schema, index, trx.get());
        throw_engine_error(why);
    }
    trx.done();
    return true;
}

// Requests 20 and 21: false for an unknown table.
bool alter_column_text(call_t& call)
{
    const items_t& items = call.items;
    TableDef* table = call.schema.find_table(items.text(item_first));
    items.text(4);  // the column's name is not read, but must be a text
    const std::int32_t position = items.integer(5);
    const char16_t* text = items.text(6);
    if (table == nullptr)
        return false;
    // The changed definition reaches the file with the registry at the next checkpoint. A map
    // that cannot be written refuses the change before it is made: made first, it would stand in
    // memory and reach the file with the next change that can be written.
    call.schema.get_storage()->make_writable();
    table->alterFieldMeta(position, text);
    return true;
}

bool set_table_text(call_t& call)
{
    TableDef* table = call.schema.find_table(call.items.text(item_first));
    const char16_t* text = call.items.text(4);
    if (table == nullptr)
        return false;
    call.schema.get_storage()->make_writable();
    table->set_params(text);
    return true;
}

// ---- statements and views ----

std::atomic<statement_preparer_t> installed_preparer{nullptr};

// Request 22: the reply of the installed preparer, or a compile failure when none is installed.
void prepare_statement(call_t& call)
{
    const char16_t* text = call.items.text(item_first);
    const bool page = call.items.integer(4) != 0;
    const statement_preparer_t preparer = installed_preparer.load();
    if (preparer == nullptr) {
        call.request.write_int(1);
        call.request.write_string(u"statement compiler not available");
        return;
    }
    preparer(call.schema, call.trx(), text, page, call.request);
}

// Whether the views relation holds a view of the name (its "NAME" column read from the tree).
bool view_exists(Schema& schema, const char16_t* name)
{
    ravel::scoped_lock_t guard(schema.lock());
    TableDef* views = schema.find_table(u"$SYS_VIEWS$");
    column_info_t info;
    std::int32_t position = -1;
    if (name == nullptr || views == nullptr || !views->column_info_by_name(u"NAME", info, position) ||
        info.type != column_string)
        return false;
    const std::u16string wanted(name);
    column_walk_t walk(schema, *views, nullptr, {position});
    std::u16string stored;
    while (walk.step()) {
        str_value_t* value = nullptr;
        if (!walk.layout(0).get_string(walk.entry(0), 1, &value) || value->data == nullptr)
            continue;
        stored.assign(static_cast<std::size_t>(value->length) + 1, u'\0');
        stored.resize(to_wide(*value, stored.data(), stored.size()));
        if (stored == wanted)
            return true;
    }
    return false;
}

[[noreturn]] void views_unavailable() { throw_engine_error("View statements need the statement compiler"); }

// Request 26: int 0 for a view the database does not hold. A view's description carries its
// prepared statement, which only the statement compiler makes.
void describe_view(call_t& call)
{
    if (view_exists(call.schema, call.items.text(item_first)))
        views_unavailable();
    call.request.write_int(0);
}

// Request 27: a view is stored only once its statement has compiled.
void create_view(call_t& call)
{
    const char16_t* name = call.items.text(item_first);
    call.items.text(4);
    call.items.text(5);
    if (view_exists(call.schema, name))
        throw_engine_error("Such a View already exists");
    views_unavailable();
}

bool is_locked(std::int32_t code)
{
    return (code >= request_insert && code <= request_close_cursor) ||
           (code >= request_create_index && code <= request_set_table_text) || code == request_read_blob;
}

bool handle(call_t& call, std::int32_t code)
{
    Schema& schema = call.schema;
    const items_t& items = call.items;
    switch (code) {
    case request_connect: open_session(call); return true;
    case request_disconnect: close_session(call); return true;
    case request_begin_trx: begin_trx(call); return true;
    case request_commit: end_trx(call, true); return true;
    case request_rollback: end_trx(call, false); return true;
    case request_enum_tables: schema.describe_tables(call.request); return true;
    case request_table_by_name: schema.describe_table(items.text(item_first), call.request); return true;
    case request_create_table: create_table(call); return true;
    case request_insert: open_write_cursor(call, RSetWrite::insert); return true;
    case request_update: open_write_cursor(call, RSetWrite::update); return true;
    case request_delete: open_write_cursor(call, RSetWrite::remove); return true;
    case request_select:
    case request_select_extent:
    case request_select_ids: open_select(call, code); return true;
    case request_first_rows: {
        cursor_t* cursor = call.cursor();
        cursor->client_arena = items.opaque(5);
        if (dynamic_cast<RSetWrite*>(cursor) != nullptr)
            items.integer(RSetWrite::param_count_item);  // read unchecked by the cursor: checked here
        cursor->execute(call.request);
        return true;
    }
    case request_next_rows: call.cursor()->fetch(call.request); return true;
    case request_close_cursor: return close_cursor(call);
    case request_create_index: return create_index(call);
    case request_alter_column_meta: return alter_column_text(call);
    case request_set_table_text: return set_table_text(call);
    case request_prepare: prepare_statement(call); return true;
    case request_view_by_name: describe_view(call); return true;
    case request_create_view: create_view(call); return true;
    case request_enum_locators: schema.describe_indexes(call.request); return true;
    case request_locator_by_name: schema.describe_index(items.text(item_first), call.request); return true;
    case request_read_blob: read_blob(call); return true;
    default: return false;
    }
}

// Rewinds the reply for reading when the handler ends, also when it raised.
class rewind_guard_t {
public:
    explicit rewind_guard_t(cli_request_t& request) : request_(request) {}
    rewind_guard_t(const rewind_guard_t&) = delete;
    rewind_guard_t& operator=(const rewind_guard_t&) = delete;
    ~rewind_guard_t() { request_.rewind(); }

private:
    cli_request_t& request_;
};

}  // namespace

bool dispatch_request(Schema& schema, cli_request_t& request)
{
    rewind_guard_t rewind(request);
    call_t call{schema, request, items_t(request.list())};
    const std::int32_t code = call.items.integer(item_code);
    if (!is_locked(code))
        return handle(call, code);
    const std::unique_lock<ravel::lock_t> guard(schema.lock());
    call.held = &guard;
    return handle(call, code);
}

void set_statement_preparer(statement_preparer_t preparer)
{
    installed_preparer.store(preparer);
}

bool Schema::dispatch(cli_request_t& request)
{
    return dispatch_request(*this, request);
}

}  // namespace kvd
