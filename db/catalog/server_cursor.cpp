#include "db/catalog/server_cursor.h"

#include "db/catalog/catalog_defs.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/schema.h"
#include "db/catalog/spatial_index.h"
#include "db/catalog/tree_scan.h"
#include "db/catalog/value_conversion.h"
#include "db/engine/blob_server_stream.h"
#include "db/engine/blob_stream.h"
#include "db/engine/request.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/shape_slot.h"
#include "db/engine/slots.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/runtime/error.h"
#include "db/runtime/request_items.h"
#include "db/runtime/utf8_coding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <string>

namespace kvd {

namespace {

// Bytes of decoded shapes and inline blobs a select keeps in its arena before it frees it.
constexpr std::uint64_t arena_reset_bytes = 1000000;

// The arena a value is decoded into, emptied first once it holds more than arena_reset_bytes.
// A reply owns copies of what it carries, so nothing sent before still needs the arena.
arena_t* scratch_arena(arena_t& arena)
{
    if (arena.total() > arena_reset_bytes)
        arena.free_all();
    return &arena;
}

[[noreturn]] void out_of_step() { throw_engine_error("damaged table: column trees out of step"); }

// The name in UTF-8, cut where the engine error's 127 bytes end anyway.
std::string narrow(const std::u16string& text)
{
    std::uint8_t bytes[128];
    const char16_t* source = text.c_str();
    const std::size_t length = utf16_to_utf8(bytes, &source, text.size(), sizeof bytes);
    return std::string(reinterpret_cast<const char*>(bytes), length);
}


// Where a row's values go. Through the request's calls:
class request_sink_t {
public:
    explicit request_sink_t(cli_request_t& request) : request_(request) {}
    void put_int(std::int32_t value) { request_.write_int(value); }
    void put_int64(std::int64_t value) { request_.write_int64(value); }
    void put_double(double value) { request_.write_double(value); }
    void put_null() { request_.write_null(); }
    void put_text(const str_value_t& text) { write_text_value(request_, text); }
    // Before and after a value written through the request itself (objects).
    void pause() {}
    void resume() {}

private:
    cli_request_t& request_;
};

// Straight into a reply kept in memory: room for every plain value of the row is made once
// (again after a value written through the request), and the values are stored one after the
// other without a check each.
class memory_sink_t {
public:
    // Most bytes a plain value takes: the tag and 8 bytes.
    static constexpr std::size_t most_bytes = 9;

    memory_sink_t(cli_request_t& request, reply_stream_t& reply, std::size_t values)
        : request_(request), reply_(reply), room_(values * most_bytes)
    {
        resume();
    }
    void put_int(std::int32_t value) { put(reply_int, static_cast<std::uint32_t>(value), 4); }
    void put_int64(std::int64_t value) { put(reply_int64, static_cast<std::uint64_t>(value), 8); }
    void put_double(double value) { put(reply_double, std::bit_cast<std::uint64_t>(value), 8); }
    void put_null() { *at_++ = reply_null; }
    void put_text(const str_value_t& text)
    {
        pause();
        write_text_value(request_, &reply_, text);
        resume();
    }
    void pause() { reply_.wrote(static_cast<std::size_t>(at_ - start_)); }
    void resume() { start_ = at_ = reply_.room(room_); }

private:
    void put(std::uint8_t tag, std::uint64_t value, std::size_t bytes)
    {
        reply_stream_t::store_tagged_le(at_, tag, value, bytes);
        at_ += 1 + bytes;
    }

    cli_request_t& request_;
    reply_stream_t& reply_;
    std::size_t room_;
    std::uint8_t* start_ = nullptr;
    std::uint8_t* at_ = nullptr;
};

// The reply form of a column of `type` that has a tree.
RSetSelect::wire_t wire_of(std::int32_t type)
{
    switch (type) {
    case column_int64_alt: return RSetSelect::wire_t::object_id;
    case column_rect: return RSetSelect::wire_t::nothing;  // rectangles do not travel
    case column_short:
    case column_int: return RSetSelect::wire_t::int32;
    case column_int64: return RSetSelect::wire_t::int64;
    case column_float:
    case column_double: return RSetSelect::wire_t::real;
    case column_string: return RSetSelect::wire_t::text;
    default: return RSetSelect::wire_t::object;
    }
}

}  // namespace

tree_handle_t* open_column_tree(Schema& schema, TableDef& table, server_trx_t* trx, std::int32_t position)
{
    const std::int32_t type = table.column(position).type;
    const std::int32_t types[2] = {column_int64, type};
    tree_handle_t* tree = schema.page_cache().get_tree(trx, table.getroot(position), 2, types);
    // The page cache keeps one tree per root page, with the layout it was first opened with. A
    // damaged catalogue that names one root for columns of two types hands the later column a
    // tree whose slots hold another kind of value, which must not be read (or written) as its
    // own. (Layouts keep their slot kinds: every integer type one, both real types another.)
    const row_layout_t* layout = tree->layout();
    if (layout == nullptr || layout->count() != 2 || layout->column_type(0) != column_int64 ||
        layout->column_type(1) != normalise_column_type(type))
        throw_engine_error("damaged table: column tree of another type");
    return tree;
}

// ---- RSetSelect ----

// Column 0 of a column tree's entry, read from its slot as the layout's get_int would find it
// (present, within the layout, with data); read for every column of every row.
std::int64_t RSetSelect::id_of(const column_t& column)
{
    const row_t* row = column.scan->current();
    if (row == nullptr || row->present == 0 || !column.has_id || row->data == nullptr)
        throw_engine_error("damaged table: column entry without an object id");
    std::int64_t id;
    std::memcpy(&id, row->data + column.id_offset, sizeof id);
    return id;
}

void RSetSelect::column_t::start_scan(tree_handle_t& walked, server_trx_t* trx)
{
    tree = &walked;
    scan = std::make_unique<tree_scan_t>(walked, trx);
    const row_layout_t& layout = scan->layout();
    has_id = layout.count() > 0;
    has_value = layout.count() > 1;
    id_offset = layout.offset(0);
    value_offset = layout.offset(1);
}

RSetSelect::RSetSelect(Schema& schema, server_trx_t* trx, const char16_t* table_name,
                       const std::vector<std::u16string>& names)
    : cursor_t(nullptr, trx), schema_(schema), table_(schema.find_table(table_name)),
      arena_(std::make_unique<arena_t>())
{
    if (table_ == nullptr)
        throw_engine_error("select from unknown table");
    columns_.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        column_t& column = columns_[i];
        if (names[i] == objectid_column_name()) {
            column.type = column_int64_alt;
            continue;
        }
        column_info_t info;
        std::int32_t position = 0;
        if (!table_->column_info_by_name(names[i].c_str(), info, position))
            throw_engine_error("incorrect field name in select");
        column.type = info.type;
        column.wire = wire_of(info.type);
        column.start_scan(*open_column_tree(schema, *table_, trx, position), trx);
        walked_.push_back(&column);
    }
    if (walked_.empty() && table_->column_count() > 0) {
        const std::int32_t type = table_->column(0).type;
        id_column_.type = type;
        id_column_.start_scan(*open_column_tree(schema, *table_, trx, 0), trx);
        walked_.push_back(&id_column_);
    }
    // Registered only once whole, so a refused select leaves nothing in the schema.
    schema.register_cursor(this);
}

RSetSelect::~RSetSelect()
{
    release_paths();
    close_streams();
}

void RSetSelect::close_streams()
{
    // A stream already closed (by the client, or by the schema's shutdown, which closes every
    // cursor itself) is no longer found under its handle.
    for (const auto& [handle, stream] : streams_) {
        cursor_t* found = schema_.cursor_of(handle);
        if (found != nullptr && found == stream)
            cursor_t::close(found, schema_);
    }
    streams_.clear();
}

void RSetSelect::release_paths()
{
    for (column_t* column : walked_)
        column->scan->release();
}

std::int64_t RSetSelect::agreed_id() const
{
    const std::int64_t id = id_of(*walked_.front());
    for (std::size_t i = 1; i < walked_.size(); ++i) {
        if (id_of(*walked_[i]) != id)
            out_of_step();
    }
    return id;
}

bool RSetSelect::step_all()
{
    std::size_t ended = 0;
    for (column_t* column : walked_) {
        tree_scan_t& scan = *column->scan;
        if ((scan.current() != nullptr ? scan.next() : scan.first()) == nullptr)
            ++ended;
    }
    if (ended == walked_.size())
        return false;
    if (ended != 0)
        out_of_step();
    current_id_ = agreed_id();
    return true;
}

bool RSetSelect::seek_all(std::int64_t id)
{
    std::size_t holding = 0;
    for (column_t* column : walked_) {
        tree_scan_t& scan = *column->scan;
        const row_layout_t& layout = scan.layout();
        row_t key(layout, nullptr);
        layout.set_count(key, 1);
        layout.set_int(key, 0, id);
        const row_t* row = scan.seek(key);
        layout.clear_row(key);
        if (row != nullptr && id_of(*column) == id)
            ++holding;
    }
    if (holding == 0)
        return false;
    if (holding != walked_.size())
        out_of_step();
    current_id_ = id;
    return true;
}

bool RSetSelect::advance()
{
    if (walked_.empty() || !step_all()) {
        ended_ = true;
        release_paths();
        return false;
    }
    return true;
}

int RSetSelect::execute(cli_request_t& request)
{
    release_paths();
    ended_ = false;
    return fetch(request);
}

int RSetSelect::fetch(cli_request_t& request)
{
    current_id_ = 0;
    request.reset_reply();
    try {
        if (ended_ || !advance()) {
            request.write_int(0);
            return 0;
        }
        if (reply_stream_t* reply = request.memory_reply(); reply != nullptr) {
            memory_sink_t sink(request, *reply, 1 + columns_.size());
            write_row(request, sink);
            sink.pause();
        } else {
            request_sink_t sink(request);
            write_row(request, sink);
        }
    } catch (...) {
        // A select that fails (out-of-step trees, a damaged node, row or index) lets every
        // column's pages go at once, not when it is closed, and answers the end from then on
        // until it is executed again, rather than walking its trees from the start.
        ended_ = true;
        release_paths();
        throw;
    }
    return 0;
}

template <class Sink> void RSetSelect::write_row(cli_request_t& request, Sink& sink)
{
    sink.put_int(1);
    for (const column_t& column : columns_) {
        switch (column.wire) {
        case wire_t::object_id:
            if (column.scan == nullptr) {  // "$OBJECTID$"
                sink.put_int64(current_id_);
                continue;
            }
            break;
        case wire_t::nothing: continue;
        default: break;
        }
        const row_t& row = *column.scan->current();
        // The value's slot as the layout's getters find it (present, within the layout, with
        // data); read here for the plain types, which every row of a scan asks for.
        if (row.present < 2 || !column.has_value || row.data == nullptr) {
            sink.put_null();
            continue;
        }
        const std::uint8_t* slot = row.data + column.value_offset;
        std::int64_t v;
        switch (column.wire) {
        case wire_t::object_id:
            // A column of the object-id type answers the row's id, not what it stores.
            sink.put_int64(current_id_);
            break;
        case wire_t::int32:
            std::memcpy(&v, slot, sizeof v);
            sink.put_int(static_cast<std::int32_t>(v));
            break;
        case wire_t::int64:
            std::memcpy(&v, slot, sizeof v);
            sink.put_int64(v);
            break;
        case wire_t::real: sink.put_double(reinterpret_cast<const real_slot_t*>(slot)->value); break;
        case wire_t::text: sink.put_text(*reinterpret_cast<const str_value_t*>(slot)); break;
        default:
            sink.pause();
            write_object(request, column.type, column.scan->layout(), row);
            sink.resume();
            break;
        }
    }
}

void RSetSelect::write_object(cli_request_t& request, std::int32_t type, const row_layout_t& layout, const row_t& row)
{
    switch (type) {
    case column_shape: {
        shape_handle_t* v = nullptr;
        layout.get_shape(row, 1, &v);
        ravel::shp_t shape;
        if (v->get_shape(shape, scratch_arena(*arena_)))
            request.write_shape(shape);
        else
            request.write_null();
        return;
    }
    case column_blob:
    case column_serialized_object: {
        blob_handle_t* v = nullptr;
        layout.get_blob(row, 1, &v);
        if (v->stored || v->data == nullptr) {
            // Kept in pages: the client reads it through a stream of its own. Outside a
            // transaction the select keeps it to close it: room is made first, so that a stream
            // registered with the schema is never one nothing closes before the session ends.
            if (trx() == nullptr)
                streams_.reserve(streams_.size() + 1);
            blobio_t* stream = v->open_stream(schema_, schema_.page_cache(), trx());
            if (trx() == nullptr)
                streams_.emplace_back(schema_.cursor_handle(stream), stream);
            blob_io_t reference;
            reference.bind(nullptr, request.transaction(), handles_ ? handles_(stream) : 0, v->size);
            request.write_blob_stream(reference);
            return;
        }
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        v->read_all(schema_.get_storage(), trx(), &bytes, &length, scratch_arena(*arena_));
        request.write_blob(ravel::blob_t(bytes, length));
        return;
    }
    case column_raster: {
        raster_handle_t* v = nullptr;
        layout.get_raster(row, 1, &v);
        raster_t raster;
        v->decode(schema_.get_storage(), trx(), raster);
        request.write_raster(raster);
        return;
    }
    default:
        request.write_null();
        return;
    }
}

// ---- RSetSelectExtent ----

RSetSelectExtent::RSetSelectExtent(Schema& schema, server_trx_t* trx, const char16_t* table_name,
                                   const std::vector<std::u16string>& names, const ravel::bbox_t& extent)
    : RSetSelect(schema, trx, table_name, names), extent_{extent.xmin, extent.ymin, extent.xmax, extent.ymax}
{
    // The base registered this cursor; a refusal from here on takes it out again, or the
    // schema would keep (and at its end delete) a cursor that no longer exists.
    try {
        for (std::int32_t i = 0; i < table_->index_count(); ++i) {
            if (table_->index(i)->index_kind() == index_spatial) {
                index_ = BTree2dRectSpatial::open(*table_, i, trx);
                break;
            }
        }
        if (index_ == nullptr)
            throw_engine_error("select by extent needs a spatial index");
        batch_.reserve(batch_capacity);
    } catch (...) {
        schema.remove_cursor(this);
        throw;
    }
}

RSetSelectExtent::~RSetSelectExtent() = default;

bool RSetSelectExtent::refill()
{
    batch_.clear();
    position_ = 0;
    try {
        while (searching_ && batch_.size() < batch_capacity) {
            const bool found = started_ ? index_->search_next(*search_) : index_->search_first(*search_);
            started_ = true;
            if (!found) {
                searching_ = false;
                break;
            }
            batch_.push_back(search_->id());
        }
    } catch (...) {
        // A batch cut short by a damaged index holds ids not yet served, unsorted, and the
        // search cannot go on from where it failed: the next execute searches again from the
        // start, as a fresh select would, rather than skip what this batch held.
        batch_.clear();
        search_.reset();
        started_ = false;
        searching_ = true;
        throw;
    }
    // Ascending object ids, so that consecutive ids cost one step per column tree.
    std::sort(batch_.begin(), batch_.end());
    return !batch_.empty();
}

bool RSetSelectExtent::advance()
{
    bool reseek = true;
    if (search_ == nullptr) {
        search_ = std::make_unique<spatial_search_t>(*index_, extent_, spatial_intersects, trx());
        refill();
    } else if (++position_ < batch_.size()) {
        // Worked in unsigned 64 bits: the largest id named twice wraps instead of overflowing.
        reseek = static_cast<std::uint64_t>(batch_[position_]) != static_cast<std::uint64_t>(batch_[position_ - 1]) + 1;
    } else {
        refill();
    }
    if (position_ >= batch_.size()) {
        release_paths();
        return false;
    }
    const std::int64_t id = batch_[position_];
    if (walked_.empty())
        return false;  // a table without columns has no rows
    for (column_t* column : walked_)
        reseek = reseek || !column->scan->pinned();
    // A row the index names but the column trees lack: the select cannot go on.
    if (reseek ? seek_all(id) : step_all() && current_id_ == id)
        return true;
    throw_engine_error("damaged table: spatial index names a missing row");
}

// ---- RSetSelectIDs ----

RSetSelectIDs::RSetSelectIDs(Schema& schema, server_trx_t* trx, const char16_t* table_name,
                             const std::vector<std::u16string>& names, std::vector<std::int64_t> ids)
    : RSetSelect(schema, trx, table_name, names), ids_(std::move(ids))
{
}

bool RSetSelectIDs::advance()
{
    while (position_ < ids_.size() && !walked_.empty()) {
        // An id the table does not hold gives no row.
        if (seek_all(ids_[position_++]))
            return true;
    }
    release_paths();
    return false;
}

// ---- RSetWrite ----

namespace {

// A write through the tree's entry operations: the catalogue's trees answer -1 and change nothing
// (they are written whole by the node builder).
int write_tree_row(tree_handle_t& tree, server_trx_t* trx, const row_t& row, RSetWrite::kind_t kind)
{
    auto* handle = dynamic_cast<catalog_tree_t*>(&tree);
    if (handle == nullptr)
        return -1;
    switch (kind) {
    case RSetWrite::insert: return handle->insert(trx, row, nullptr);
    case RSetWrite::update: return handle->insert_key(trx, row, 1, nullptr);
    default: return handle->remove(trx, row, nullptr);
    }
}

// An update's variant as an insert cell; a variant that does not fit the column gives null.
param_cell_t cell_of(std::int32_t type, const kvd_variant_t& value)
{
    param_cell_t cell;
    const kvd_value_type held = value.type();
    switch (type) {
    case column_short:
    case column_int:
        if (held == kvd_int)
            cell.integer = value.Get<std::int32_t>();
        cell.null = held != kvd_int;
        break;
    case column_int64:
    case column_int64_alt:
        if (held == kvd_int64)
            cell.integer = value.Get<std::int64_t>();
        cell.null = held != kvd_int64;
        break;
    case column_float:
    case column_double:
        if (held == kvd_double)
            cell.real = value.Get<double>();
        else if (held == kvd_float && type == column_float)
            cell.real = value.Get<float>();
        cell.null = held != kvd_double && !(held == kvd_float && type == column_float);
        break;
    default:
        if (held == column_variant_type(type) && held != kvd_empty) {
            cell.object = value;
            cell.null = false;
        }
        break;
    }
    return cell;
}

// Column 1 of a column tree row from a cell: absent for a null cell and for a rect column.
void fill_value(const row_layout_t& layout, row_t& row, std::int32_t type, const param_cell_t& cell)
{
    if (cell.null || type == column_rect) {
        layout.set_present(row, 1, false);
        return;
    }
    switch (type) {
    case column_short:
    case column_int:
    case column_int64:
    case column_int64_alt: layout.set_int(row, 1, cell.integer); return;
    case column_float:
    case column_double: layout.set_double(row, 1, cell.real); return;
    case column_string: layout.set_string(row, 1, cell.object.Get<ravel::str_t>().c_str()); return;
    case column_shape: {
        shape_handle_t slot{};
        slot.assign(cell.object.Get<ravel::shp_t>());
        layout.set_shape(row, 1, slot);
        return;
    }
    case column_blob:
    case column_serialized_object: {
        const ravel::blob_t& blob = cell.object.Get<ravel::blob_t>();
        blob_handle_t slot{};
        slot.assign(blob.data(), static_cast<std::uint32_t>(blob.size()), nullptr, false);
        layout.set_blob(row, 1, slot);
        return;
    }
    case column_raster: {
        raster_handle_t slot;
        slot.init();
        slot.assign(cell.object.Get<raster_t>());
        layout.set_raster(row, 1, slot);
        return;
    }
    default: layout.set_present(row, 1, false); return;
    }
}

}  // namespace

RSetWrite::RSetWrite(Schema& schema, server_trx_t* trx, const char16_t* table_name, kind_t kind)
    : cursor_t(nullptr, trx), schema_(schema), table_(schema.find_table(table_name)), kind_(kind)
{
    if (table_ == nullptr)
        throw_engine_error("insert into unknown table");
    schema.register_cursor(this);
}

void RSetWrite::failed() const
{
    static const char* const formats[] = {"insert into ", "update of ", "delete from "};
    const std::string text = formats[kind_] + narrow(table_->object_name()) + " failed";
    throw_engine_error(text.c_str());
}

int RSetWrite::execute(cli_request_t& request)
{
    const std::int32_t announced = request_item_int(request.list(), param_count_item);
    const std::int32_t columns = table_->column_count();
    if (kind_ == remove) {
        if (announced != 1)
            throw_engine_error("incorrect parameters number in insert");
        kvd_variant_t id;
        read_variant_value(request, column_int64, id);
        const std::int64_t object_id = id.Get<std::int64_t>();
        if (columns == 0)
            failed();
        tree_handle_t* tree = open_column_tree(schema_, *table_, trx(), 0);
        row_t key(*tree->layout(), nullptr);
        tree->layout()->set_count(key, 1);
        tree->layout()->set_int(key, 0, object_id);
        if (write_tree_row(*tree, trx(), key, kind_) != 0)
            failed();
        last_id_ = object_id;
        request.write_int64(object_id);
        return 0;
    }
    if (announced != columns)
        throw_engine_error(kind_ == insert ? "incorrect parameters number in insert"
                                           : "incorrect parameters number in update");
    // Every value is read before anything is written, so a value the request cannot give fails
    // before any tree changes.
    std::vector<param_cell_t> cells(static_cast<std::size_t>(columns));
    for (std::int32_t i = 0; i < columns; ++i) {
        const std::int32_t type = table_->column(i).type;
        param_cell_t& cell = cells[static_cast<std::size_t>(i)];
        if (kind_ == insert) {
            read_param_cell(request, type, cell);
        } else if (type == column_rect) {
            // A rectangle does not travel: the client holds its place with a null, read past
            // here so that the values after it stay with their columns. Its column is left unset.
            std::int32_t place;
            request.read_int(place);
        } else {
            kvd_variant_t value;
            read_variant_value(request, type, value);
            cell = cell_of(type, value);
        }
    }
    // The id is only taken when every write succeeded.
    const auto candidate = static_cast<std::int64_t>(table_->object_id_counter());
    for (std::int32_t i = 0; i < columns; ++i) {
        const std::int32_t type = table_->column(i).type;
        tree_handle_t* tree = open_column_tree(schema_, *table_, trx(), i);
        const row_layout_t& layout = *tree->layout();
        row_t row(layout, nullptr);
        layout.set_int(row, 0, candidate);
        fill_value(layout, row, type, cells[static_cast<std::size_t>(i)]);
        const int result = write_tree_row(*tree, trx(), row, kind_);
        layout.clear_row(row);
        if (result != 0)
            failed();
    }
    last_id_ = static_cast<std::int64_t>(table_->next_object_id());
    request.reset_reply();
    request.write_int64(last_id_);
    return 0;
}

}  // namespace kvd
