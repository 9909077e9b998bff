// Coverage-guided fuzzing of the stored column decoders: a node read from a damaged or hostile
// file hands each column coder its stored bits and a row count. The input is
//   byte 0      the coder: an entry of the compressor factory (table `coders` below, modulo)
//   byte 1      bit 0: the node's first entry is a link (an interior node)
//               bits 1..7: the window the shapes are cut to, in steps around their first point
//   bytes 2, 3  the node's data rows, little-endian, modulo max_rows + 1
//   the rest    the stored column: the coder's index, then its data
// The column is decoded into fresh rows and every row's value is read (shapes are rebuilt, read
// point by point and cut to a few windows with tolerances; rasters are decoded and built at three
// pyramid levels, the full one coded again; every value goes through its field reader). Then
// what was read is written twice, by the coder that read it and by a fresh coder given the rows,
// and each copy must read back as the same values.
// The column is then decoded once more and edited by the script in its last 32 bytes (read from
// the end, one operation a byte; the first says whether the coder that read the column edits it
// or a fresh one fed its rows (taking the reader's coding tables or not), and how many rows of
// the coder's own sample values join them):
// appends, inserts, removals, an append taken back, rows moved away in a split, sizes asked (the
// Huffman shape coder's final size writes its page chain). The column written afterwards must
// read back as the rows then hold; for the Huffman shape coder, the pages the edits took and
// still use must be exactly pages the written column names.
// An engine error is a fine end for a decoding, the edits and the writing; a column a coder
// wrote that does not read back, reads back as other values or outgrows the size it reserved is
// a finding, as is a crash, a sanitizer report, a leak, a hang or an allocation above the run's
// limit. Shape values claiming close to the 2^31 bytes a value may have are not rebuilt.
//
// With COLUMN_FUZZ_SEEDS=<folder> set, the harness first writes its seed corpus (columns written
// by every coder from small sample rows) into that folder and exits; with COLUMN_FUZZ_VERBOSE
// set, it prints the engine errors that end each input.
#include "core/bbox.h"
#include "core/shape.h"
#include "db/compress/blob_chain.h"
#include "db/compress/blob_compressors.h"
#include "db/compress/compressor.h"
#include "db/compress/field_readers.h"
#include "db/compress/huff_shape_compressor.h"
#include "db/compress/raster_entry.h"
#include "db/compress/shape_clipper.h"
#include "db/compress/shape_grid_info.h"
#include "db/compress/shape_reader.h"
#include "db/compress/shape_value_checks.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/compressor_set.h"
#include "db/engine/raster_value.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/shape_slot.h"
#include "db/engine/slots.h"
#include "db/engine/spatial_key.h"
#include "db/engine/variant.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/storage/bit_string.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kvd;

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t max_rows = 1024;

[[noreturn]] void finding(const char* what, std::uint32_t row = 0) {
    std::fprintf(stderr, "FUZZ FINDING: %s (row %u)\n", what, row);
    std::abort();
}

struct coder_t {
    compressor_family_t family;
    std::int32_t index;
    std::int32_t type;     // the column's type
    bool address = false;  // codes the entries' child pages
};

// Every entry of the factory, on the column type it codes.
constexpr coder_t coders[] = {
    {family_int32, 1, column_int64},        {family_int32, 2, column_int64, true},
    {family_int32, 3, column_int64},        {family_int32, 4, column_int64, true},
    {family_int64, 1, column_int64},        {family_int64, 2, column_int64},
    {family_int64, 3, column_int64},        {family_double, 1, column_double},
    {family_double, 2, column_double},      {family_float, 1, column_float},
    {family_string, 1, column_string},      {family_string, 2, column_string},
    {family_string, 3, column_string},      {family_blob, 1, column_blob},
    {family_blob, 2, column_raster},        {family_blob, 3, column_raster},
    {family_rect, 1, column_rect},          {family_rect, 2, column_rect},
    {family_shape, 1, column_shape},        {family_shape, 2, column_shape},
    {family_shape, 3, column_shape},
};
constexpr std::size_t coder_count = sizeof coders / sizeof coders[0];

// A storage of this process, in a folder removed at exit: the page cache the blob, raster and
// shape coders place and find their large values through. What an input writes there goes into
// its own transaction (input_trx below), rolled back after the input.
struct shared_store_t {
    fs::path folder;
    std::u16string file;
    storage* store = nullptr;
    std::unique_ptr<page_cache_t> cache;

    shared_store_t() {
        install_compressor_factory();
        std::random_device source;
        folder = fs::temp_directory_path() /
                 ("ortelle_column_fuzz_" + std::to_string(source()) + "_" + std::to_string(source()));
        fs::create_directories(folder);
        const std::string narrow = (folder / "columns.strg").string();
        file.assign(narrow.begin(), narrow.end());
        database_open_params_t params;
        params.path = file.c_str();
        params.page_size = 8192;
        params.page_cache_size = 64;
        store = new storage(nullptr, params);
        cache = std::make_unique<page_cache_t>(*store, 64);
    }
    ~shared_store_t() {
        cache.reset();
        if (store != nullptr) store->release();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

shared_store_t& shared_store() {
    static shared_store_t made;
    return made;
}

// The transaction of the input being run: pages the coders write go into it and are rolled back
// after the input, so that every input meets the same storage.
server_trx_t*& input_trx() {
    static server_trx_t* trx = nullptr;
    return trx;
}

// A node of entries (a row, then its child page word) over a one-column layout.
class node_t {
public:
    node_t(const coder_t& coder, std::uint32_t data_rows, bool link)
        : type_(coder.type), layout_(1, &type_), count_(data_rows + (link ? 1 : 0)), entries_(new node_entry_t[count_]) {
        for (std::uint32_t i = 0; i < count_; ++i) {
            entries_[i].row.present = 1;
            layout_.init_row(entries_[i].row, nullptr);
            entries_[i].child = 0;
            pointers_.push_back(&entries_[i].row);
        }
        view_.row_count = count_;
        view_.rows = pointers_.data();
        view_.layout = &layout_;
        view_.leading_link = link ? 1 : 0;
        view_.cache = shared_store().cache.get();
        view_.trx = input_trx();
        view_.arena = &arena_;
    }
    ~node_t() { clear_rows(); }
    // Every row back to an empty one (coded rows lead back to their compressor, so they are
    // cleared before it goes).
    void clear_rows() {
        for (std::uint32_t i = 0; i < count_; ++i) {
            entries_[i].row.present = 1;
            layout_.clear_row(entries_[i].row);
            layout_.init_row(entries_[i].row, nullptr);
        }
    }
    node_t(const node_t&) = delete;
    node_t& operator=(const node_t&) = delete;

    node_view_t* view() { return &view_; }
    const row_layout_t& layout() const { return layout_; }
    std::uint32_t count() const { return count_; }
    row_t& row(std::uint32_t i) { return entries_[i].row; }
    node_entry_t& entry(std::uint32_t i) { return entries_[i]; }
    arena_t& arena() { return arena_; }

private:
    std::int32_t type_;
    row_layout_t layout_;
    std::uint32_t count_;
    std::unique_ptr<node_entry_t[]> entries_;
    std::vector<row_t*> pointers_;
    node_view_t view_{};
    arena_t arena_;
};

// A compressor of the factory in its full room, destroyed and freed as a node's set does.
struct owned_t {
    stdACompressor* object;
    node_t& node;
    owned_t(const coder_t& coder, node_t& rows) : object(create_compressor(coder.family, coder.index)), node(rows) {
        object->set_section(node.view());
        object->set_column(0);
    }
    ~owned_t() {
        node.clear_rows();
        object->~stdACompressor();
        kvd_free(object);
    }
    owned_t(const owned_t&) = delete;
    owned_t& operator=(const owned_t&) = delete;
    stdACompressor& operator*() const { return *object; }
    stdACompressor* operator->() const { return object; }
};

// ---- Reading the rows ------------------------------------------------------------------------

void put(std::string& out, const void* bytes, std::size_t n) { out.append(static_cast<const char*>(bytes), n); }
template <typename T>
void put(std::string& out, const T& value) {
    put(out, &value, sizeof value);
}

// A shape value as read: its type, parts and points (coordinates compared with a tolerance).
struct shape_read_t {
    std::int32_t type = -1;
    std::vector<std::int32_t> parts;
    std::vector<double> coordinates;
};

bool same_coordinate(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b || std::fabs(a - b) <= 1e-7 * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

bool same_shape(const shape_read_t& a, const shape_read_t& b) {
    if (a.type != b.type || a.parts != b.parts || a.coordinates.size() != b.coordinates.size()) return false;
    for (std::size_t i = 0; i < a.coordinates.size(); ++i)
        if (!same_coordinate(a.coordinates[i], b.coordinates[i])) return false;
    return true;
}

// The shape in a slot, rebuilt.
shape_read_t rebuild_shape(const shape_handle_t& slot, arena_t& arena) {
    shape_read_t out;
    ravel::shp_t shape;
    if (!slot.get_shape(shape, &arena)) return out;
    out.type = shape.type();
    const std::int32_t parts = shape.num_parts();
    const std::int32_t points = shape.num_points();
    for (std::int32_t p = 0; p < parts; ++p) out.parts.push_back(shape.parts()[p]);
    for (std::int32_t i = 0; i < points; ++i) {
        const ravel::unaligned_double_t* at = shape.point_at(i);
        const double x = at[0];
        const double y = at[1];
        out.coordinates.push_back(x);
        out.coordinates.push_back(y);
    }
    return out;
}

ravel::bbox_t box(double xmin, double xmax, double ymin, double ymax) {
    ravel::bbox_t b;
    b.xmin = xmin;
    b.xmax = xmax;
    b.ymin = ymin;
    b.ymax = ymax;
    return b;
}

// The slot read through the window clippers' point reader on the slot's own grid, then cut to
// a window `reach` x 16 steps around its first point.
void clip_shape(const shape_handle_t& slot, std::uint32_t reach) {
    const gridInfo* grid = gridInfo::of(slot);
    const bool on_grid = grid != nullptr && grid->hasGrid;
    const double step = on_grid ? grid->stepX : 1.0;
    std::unique_ptr<IShapeReader> reader = create_shape_reader();
    if (!reader->open(slot, step, on_grid ? grid->originX : 0.0, on_grid ? grid->originY : 0.0)) return;
    std::int64_t in_parts = 0;
    for (std::int32_t p = 0; p < reader->part_count(); ++p) in_parts += reader->part_size(p);
    std::int64_t read = 0;
    while (reader->next() != nullptr)
        if (++read > slot.point_count && read > in_parts) finding("the point reader delivers more points than the value has");
    // The same points on a coarser grid of another origin, as a reader of another node's grid
    // takes them.
    std::unique_ptr<IShapeReader> coarse = create_shape_reader();
    const double coarse_step = step * static_cast<double>(1 + reach % 7);
    if (std::isfinite(coarse_step) && coarse_step > 0 && std::isfinite(slot.first_x) && std::isfinite(slot.first_y) &&
        coarse->open(slot, coarse_step, slot.first_x - coarse_step / 3, slot.first_y + coarse_step / 3)) {
        std::int64_t again = 0;
        while (coarse->next() != nullptr)
            if (++again > read) finding("the point reader delivers more points on another grid");
    }
    // Windows: `reach` x 16 steps around the first point without tolerance, a step around it
    // with a tolerance of `reach` steps, the value's extent with a tolerance of a step, and a
    // window off the first point's corner that the value may cross or miss.
    ravel::bbox_t extent;
    const bool has_extent = slot.get_extent(extent);
    struct cut_t {
        double xmin, xmax, ymin, ymax, tolerance;
    };
    const double half = step * static_cast<double>(reach) * 16.0;
    const double x = slot.first_x, y = slot.first_y;
    const cut_t cuts[] = {
        {x - half, x + half, y - half, y + half, 0},
        {x - step, x + step, y - step, y + step, step * static_cast<double>(reach)},
        {extent.xmin, extent.xmax, extent.ymin, extent.ymax, step},
        {x + step / 2, x + half, y - half, y - step / 2, step / 4},
    };
    shape_window_clipper_t clipper;
    for (std::size_t i = 0; i < sizeof cuts / sizeof cuts[0]; ++i) {
        const cut_t& c = cuts[i];
        if (i == 2 && !has_extent) continue;
        if (!std::isfinite(c.xmin) || !std::isfinite(c.xmax) || !std::isfinite(c.ymin) || !std::isfinite(c.ymax) ||
            !(c.xmax >= c.xmin) || !(c.ymax >= c.ymin) || !std::isfinite(c.tolerance))
            continue;
        reader->rewind();
        ravel::shp_t cut;
        clipper.clip(*reader, box(c.xmin, c.xmax, c.ymin, c.ymax), c.tolerance, cut);
    }
}

// The value read through its column type's field reader, as a query reads it: shapes cut to a
// few windows with tolerances. The slot is lent to a row of the readers' two-column layout.
void read_field(const row_layout_t& layout, const row_t& row, const coder_t& coder, arena_t& arena, std::uint32_t reach,
                double first_x, double first_y) {
    const std::int32_t types[2] = {column_int, coder.type};
    row_layout_t field_layout(2, types);
    row_t field_row(field_layout, nullptr);
    field_layout.copy_function(1)(field_row.data + field_layout.offset(1), row.data + layout.offset(0), false);
    const double half = 16.0 * static_cast<double>(reach);
    const ravel::bbox_t windows[] = {
        box(first_x - half, first_x + half, first_y - half, first_y + half),
        box(-INFINITY, INFINITY, -INFINITY, INFINITY),
        box(first_x, first_x, first_y, first_y),
    };
    const double tolerances[] = {0, 0.5 * static_cast<double>(reach), 1e-9};
    for (std::size_t i = 0; i < (coder.type == column_shape ? 3u : 1u); ++i) {
        field_reader_context_t context;
        context.layout = &field_layout;
        context.row = &field_row;
        context.arena = &arena;
        context.store = shared_store().store;
        context.trx = input_trx();
        context.window = windows[i];
        context.tolerance = tolerances[i];
        kvd_variant_t out(std::int32_t{-1});
        try {
            field_readers[coder.type](context, out);
        } catch (const char*) {
        }
    }
    field_layout.clear_row(field_row);
}

// Plain pixels of a decoded raster at every level a query may ask for, and the full level coded
// again as a column codes a raster copied into it, then decoded again.
void build_levels(const raster_t& value) {
    raster_t full;
    for (std::int32_t k = 0; k < 3; ++k) {
        try {
            raster_t level;
            raster_build_pyramid_level(value, level, k);
            (void)level.pixels().size();
            if (k == 0) full = level;
        } catch (const char*) {
            if (k == 0) return;
        }
    }
    raster_handle_t source;
    source.init();
    source.assign(full);
    raster_handle_t coded;
    coded.init();
    try {
        coded.copy(source, nullptr, true);
        raster_t again;
        if (coded.decode(nullptr, nullptr, again)) {
            raster_t level;
            raster_build_pyramid_level(again, level, 1);
        }
    } catch (const char*) {
    }
    coded.clear();
}

// A damaged shape value may claim up to 2^31 bytes whose deltas cost no bits: that limit is a
// decision of its own, so values (or nodes) near it are left unrebuilt rather than reported.
constexpr std::uint64_t largest_rebuilt_shape = std::uint64_t{64} << 20;
constexpr std::uint64_t largest_rebuilt_node = std::uint64_t{256} << 20;

std::uint64_t shape_bytes(const shape_handle_t& slot) {
    try {
        return checked_shape_buffer_size(slot.shape_type, slot.point_count, slot.part_count);
    } catch (const char*) {
        return 0;
    }
}

bool too_large_to_rebuild(const node_view_t& view, const coder_t& coder) {
    if (coder.type != column_shape || coder.address) return false;
    std::uint64_t total = 0;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        shape_handle_t* slot = nullptr;
        if (!view.layout->get_shape(*view.rows[r], 0, &slot)) continue;
        const std::uint64_t bytes = shape_bytes(*slot);
        if (bytes > largest_rebuilt_shape) return true;
        total += bytes;
    }
    return total > largest_rebuilt_node;
}

// Every row's value as bytes (shapes apart), and the shapes as read.
struct rows_read_t {
    std::vector<std::string> values;
    std::vector<shape_read_t> shapes;
};

rows_read_t read_rows(const node_view_t& view, arena_t& arena, const coder_t& coder, std::uint32_t reach, bool deep) {
    rows_read_t out;
    const row_layout_t& layout = *view.layout;
    for (std::uint32_t r = 0; r < view.row_count; ++r) {
        std::string v;
        row_t& row = *view.rows[r];
        if (coder.address) {
            put(v, node_entry_t::of(row).child);
            out.values.push_back(v);
            continue;
        }
        if (r < view.first_data_row()) {
            out.values.push_back(v);
            continue;
        }
        switch (coder.type) {
            case column_int64: {
                std::int64_t* slot = nullptr;
                if (layout.get_int(row, 0, &slot)) put(v, *slot);
                break;
            }
            case column_double: {
                real_slot_t* slot = nullptr;
                if (layout.get_double(row, 0, &slot)) put(v, std::bit_cast<std::uint64_t>(slot->value));
                break;
            }
            case column_float: {
                // A float column holds doubles while its node keeps a grid and stores the raw
                // form as floats, so a value written again may come back as its float.
                real_slot_t* slot = nullptr;
                if (layout.get_double(row, 0, &slot)) put(v, std::bit_cast<std::uint32_t>(static_cast<float>(slot->value)));
                break;
            }
            case column_string: {
                str_value_t* slot = nullptr;
                if (layout.get_string(row, 0, &slot)) {
                    v = "T";
                    if (slot->data != nullptr) put(v, slot->data, slot->length);
                }
                break;
            }
            case column_rect: {
                spatial_key_t* key = nullptr;
                if (layout.get_rect(row, 0, &key)) {
                    put(v, key->x_min);
                    put(v, key->x_max);
                    put(v, key->y_min);
                    put(v, key->y_max);
                }
                break;
            }
            case column_blob: {
                blob_handle_t* slot = nullptr;
                if (!layout.get_blob(row, 0, &slot)) break;
                put(v, slot->size);
                put(v, slot->stored);
                if (slot->stored) {
                    put(v, slot->pages);
                    if (deep) {
                        std::uint8_t* bytes = nullptr;
                        std::uint32_t length = 0;
                        try {
                            slot->read_all(shared_store().store, input_trx(), &bytes, &length, &arena);
                        } catch (const char*) {
                        }
                    }
                } else if (slot->data != nullptr) {
                    put(v, slot->data, slot->size);
                }
                break;
            }
            case column_raster: {
                raster_handle_t* slot = nullptr;
                if (!layout.get_raster(row, 0, &slot)) break;
                put(v, slot->stored);
                put(v, slot->total_size);
                put(v, slot->pixel_size);
                // A coded opacity part of no bytes is no opacity, as a raw one of no bytes is;
                // the column writes both as raw.
                put(v, slot->coded_opacity_size >= 1 ? slot->coded_opacity_size : -1);
                put(v, slot->raw_opacity_size);
                put(v, slot->header);
                if (slot->stored)
                    put(v, slot->pages);
                else if (slot->data != nullptr)
                    put(v, slot->data, slot->total_size);
                if (deep) {
                    try {
                        raster_t value;
                        if (slot->decode(shared_store().store, input_trx(), value)) build_levels(value);
                    } catch (const char*) {
                    }
                }
                break;
            }
            case column_shape: {
                shape_handle_t* slot = nullptr;
                if (!layout.get_shape(row, 0, &slot)) break;
                v = "S";
                out.shapes.resize(r + 1);
                if (shape_bytes(*slot) > largest_rebuilt_shape) {
                    out.shapes[r].type = -3;  // not rebuilt
                    break;
                }
                try {
                    out.shapes[r] = rebuild_shape(*slot, arena);
                } catch (const char*) {
                    out.shapes[r].type = -2;  // unreadable
                }
                if (deep) {
                    try {
                        clip_shape(*slot, reach);
                    } catch (const char*) {
                    }
                    read_field(layout, row, coder, arena, reach, slot->first_x, slot->first_y);
                }
                break;
            }
            default: break;
        }
        if (deep && coder.type != column_shape && layout.is_present(row, 0)) read_field(layout, row, coder, arena, reach, 0, 0);
        out.values.push_back(v);
    }
    out.shapes.resize(view.row_count);
    return out;
}

rows_read_t read_rows(node_t& node, const coder_t& coder, std::uint32_t reach, bool deep) {
    return read_rows(*node.view(), node.arena(), coder, reach, deep);
}

// With COLUMN_FUZZ_VERBOSE set, the engine errors that end a run are printed.
bool verbose() {
    static const bool on = std::getenv("COLUMN_FUZZ_VERBOSE") != nullptr;
    return on;
}

// ---- Writing and reading back ----------------------------------------------------------------

std::vector<std::uint8_t> write_column(stdACompressor& coder) {
    const std::int32_t reserved = coder.final_size_bits();
    if (reserved < 0) finding("a negative column size");
    // Sizes no node holds stand for values a node refuses: the buffer stops at a size far above
    // what any input here codes, and running out of it is then no finding.
    constexpr std::size_t largest_buffer = std::size_t{1} << 20;
    const std::size_t wanted = static_cast<std::size_t>(reserved) / 8 + 64;
    std::vector<std::uint8_t> bytes(std::min(wanted, largest_buffer));
    bit_writer_t writer(bytes.data(), bytes.size());
    try {
        write_stored(coder, writer);
    } catch (const char* error) {
        // The buffer holds 64 bytes more than reserved: running out of it is a size too small.
        if (std::strcmp(error, "bit stream overflow") == 0 && wanted <= largest_buffer) {
            std::fprintf(stderr, "reserved %d bits, wrote more than %zu bytes\n", reserved, bytes.size());
            finding("a column larger than its reserved size");
        }
        throw;
    }
    if (writer.bit_position() > static_cast<std::uint64_t>(reserved)) {
        std::fprintf(stderr, "reserved %d bits, wrote %llu\n", reserved,
                     static_cast<unsigned long long>(writer.bit_position()));
        finding("a column larger than its reserved size");
    }
    bytes.resize(writer.finish());
    return bytes;
}

std::string hex(const std::string& bytes) {
    std::string out;
    char two[4];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// With COLUMN_FUZZ_VERBOSE set, every row of both readings is printed before a finding.
void dump_rows(const rows_read_t& a, const rows_read_t& b) {
    if (!verbose()) return;
    for (std::size_t r = 0; r < std::max(a.values.size(), b.values.size()); ++r)
        std::fprintf(stderr, "row %zu: %s | %s\n", r, r < a.values.size() ? hex(a.values[r]).c_str() : "-",
                     r < b.values.size() ? hex(b.values[r]).c_str() : "-");
}

void expect_same(const rows_read_t& a, const rows_read_t& b, const char* what) {
    if (a.values.size() != b.values.size()) {
        std::fprintf(stderr, "read %zu rows, read back %zu\n", a.values.size(), b.values.size());
        finding(what);
    }
    for (std::size_t r = 0; r < a.values.size(); ++r) {
        if (a.values[r] != b.values[r]) {
            dump_rows(a, b);
            std::fprintf(stderr, "read %s, read back %s\n", hex(a.values[r]).c_str(), hex(b.values[r]).c_str());
            finding(what, static_cast<std::uint32_t>(r));
        }
        if (!same_shape(a.shapes[r], b.shapes[r])) {
            const auto& x = a.shapes[r].coordinates;
            const auto& y = b.shapes[r].coordinates;
            for (std::size_t i = 0; verbose() && i < std::min(x.size(), y.size()); ++i)
                if (!same_coordinate(x[i], y[i])) {
                    std::fprintf(stderr, "coordinate %zu: read %.17g, read back %.17g\n", i, x[i], y[i]);
                    break;
                }
            std::fprintf(stderr, "read a shape of type %d, %zu parts, %zu points; read back type %d, %zu parts, %zu points\n",
                         a.shapes[r].type, a.shapes[r].parts.size(), a.shapes[r].coordinates.size() / 2, b.shapes[r].type,
                         b.shapes[r].parts.size(), b.shapes[r].coordinates.size() / 2);
            finding(what, static_cast<std::uint32_t>(r));
        }
    }
}

// Reads a column a coder wrote from rows that read as `expected`: it must read back as them.
void read_back(const coder_t& coder, std::uint32_t data_rows, bool link, std::uint32_t reach,
               const std::vector<std::uint8_t>& bytes, const rows_read_t& expected, const char* what) {
    node_t node(coder, data_rows, link);
    owned_t reader(coder, node);
    try {
        bit_reader_t in(bytes.data(), bytes.size());
        read_stored(*reader, in);
    } catch (const char* error) {
        std::fprintf(stderr, "engine error: %s\n", error);
        finding(what);
    }
    const rows_read_t got = read_rows(node, coder, reach, false);
    if (verbose() && (got.values != expected.values))
        std::fprintf(stderr, "written column: %s\n",
                     hex(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())).c_str());
    expect_same(expected, got, what);
}

void edit_run(const coder_t& coder, const std::uint8_t* column, std::size_t column_size, bool link, std::uint32_t data_rows,
              std::uint32_t reach);
std::vector<std::unique_ptr<ravel::shp_t>>& kept_shapes();

// The coder a stored column turned the table's into: its index names the class (an integer
// column's coder may become one of the classes that code the entries' child pages).
coder_t as_read(const coder_t& table, const stdACompressor& decoder) {
    coder_t out = table;
    out.index = decoder.index();
    out.address = table.family == family_int32 && (out.index == 2 || out.index == 4);
    return out;
}

// Decodes, reads and writes the column as the header comment says; returns when the column does
// not decode, or nothing more can be done with it. Answers false when its decoding took more
// memory than a node may be rebuilt from (shape values near their 2^31-byte limit, even when the
// column then failed), so that the column is not decoded again for the edits.
bool read_and_write(const coder_t& table, const std::uint8_t* column, std::size_t column_size, bool link,
                    std::uint32_t data_rows, std::uint32_t reach) {
    node_t node(table, data_rows, link);
    owned_t decoder(table, node);
    try {
        bit_reader_t in(column, column_size);
        read_stored(*decoder, in);
        (void)decoder->size_bits();
    } catch (const char* error) {
        if (verbose()) std::fprintf(stderr, "reading: %s\n", error);
        return node.arena().total() <= largest_rebuilt_node;
    }
    const coder_t coder = as_read(table, *decoder);
    if (too_large_to_rebuild(*node.view(), coder) || node.arena().total() > largest_rebuilt_node) return false;
    // Each value is read in full here (errors of damaged values end inside), then compared.
    const rows_read_t plain = read_rows(node, coder, reach, true);

    // The coder that read the column writes it again.
    std::vector<std::uint8_t> again;
    try {
        again = write_column(*decoder);
    } catch (const char* error) {
        if (verbose()) std::fprintf(stderr, "writing again: %s\n", error);
        again.clear();
    }
    if (!again.empty()) read_back(coder, data_rows, link, reach, again, plain, "a column written again reads back otherwise");

    // A fresh coder given the rows (blob-family values in pages would need a transaction).
    if (coder.family == family_blob) return true;
    owned_t fresh(coder, node);
    std::vector<std::uint8_t> written;
    try {
        const std::uint32_t first = coder.address ? 0 : node.view()->first_data_row();
        for (std::uint32_t r = first; r < node.count(); ++r) fresh->append(r);
        written = write_column(*fresh);
    } catch (const char* error) {
        if (verbose()) std::fprintf(stderr, "writing from the rows: %s\n", error);
        return true;
    }
    read_back(coder, data_rows, link, reach, written, plain, "a column a fresh coder wrote reads back otherwise");
    return true;
}

void run(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return;
    const coder_t& coder = coders[data[0] % coder_count];
    const bool link = (data[1] & 1) != 0;
    const std::uint32_t reach = 1u + (data[1] >> 1);
    const std::uint32_t data_rows = (data[2] | static_cast<std::uint32_t>(data[3]) << 8) % (max_rows + 1);
    {
        server_trx_t trx(*shared_store().cache);
        input_trx() = &trx;
        if (read_and_write(coder, data + 4, size - 4, link, data_rows, reach))
            edit_run(coder, data + 4, size - 4, link, data_rows, reach);
        input_trx() = nullptr;
        server_trx_t::rollback(&trx);
    }
    kept_shapes().clear();
}

// ---- The seed corpus ------------------------------------------------------------------------

// Fills row r of a node being written (rows of the link entry stay empty).
using fill_t = void (*)(node_t& node, std::uint32_t r, std::uint32_t k);

void fill_int(node_t& node, std::uint32_t r, std::uint32_t k) {
    static constexpr std::int64_t edges[] = {INT64_MIN, INT64_MAX, INT32_MIN, INT32_MAX, 0, -1};
    if (k % 7 == 3) {
        node.layout().set_present(node.row(r), 0, false);
        return;
    }
    node.layout().set_int(node.row(r), 0, k % 11 == 5 ? edges[k % 6] : 1000 + 25 * static_cast<std::int64_t>(k % 40));
    node.entry(r).child = 700 + k * 3;
}

void fill_real(node_t& node, std::uint32_t r, std::uint32_t k) {
    static const double edges[] = {-0.0, 1e300, -INFINITY, NAN, 5e-324, 0.1};
    if (k % 7 == 3) {
        node.layout().set_present(node.row(r), 0, false);
        return;
    }
    node.layout().set_double(node.row(r), 0, k % 9 == 4 ? edges[k % 6] : 12.5 + 0.25 * static_cast<double>(k % 30));
}

void fill_text(node_t& node, std::uint32_t r, std::uint32_t k) {
    static const char* const words[] = {"rue de la paix", "avenue", "", "rue", "q-x/y", "avenue de la rue"};
    if (k % 7 == 3) {
        node.layout().set_present(node.row(r), 0, false);
        return;
    }
    node.layout().set_string_utf8(node.row(r), 0, words[k % 6], &node.arena());
}

void fill_blob(node_t& node, std::uint32_t r, std::uint32_t k) {
    if (k % 5 == 2) {
        node.layout().set_present(node.row(r), 0, false);
        return;
    }
    std::string bytes(k % 23, static_cast<char>('a' + k % 26));
    blob_handle_t slot{};
    slot.assign(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node.arena(), true);
    node.layout().set_blob(node.row(r), 0, slot);
}

void fill_rect(node_t& node, std::uint32_t r, std::uint32_t k) {
    spatial_key_t key{};
    const std::int32_t x = 100 + static_cast<std::int32_t>(k % 17), y = -50 + static_cast<std::int32_t>(k % 5);
    key.set_from_grid(x, x + static_cast<std::int32_t>(k % 3), y, y + 4);
    node.layout().set_rect(node.row(r), 0, key);
}

// Shapes live as long as the process: a slot borrows its shape's buffer until a coder codes it.
std::vector<std::unique_ptr<ravel::shp_t>>& kept_shapes() {
    static std::vector<std::unique_ptr<ravel::shp_t>> kept;
    return kept;
}

void fill_shape(node_t& node, std::uint32_t r, std::uint32_t k) {
    using kvd::testing::make_test_shape;
    using kvd::testing::test_part_t;
    if (k % 6 == 4) {
        node.layout().set_present(node.row(r), 0, false);
        return;
    }
    const double x = 2500.25 + 0.5 * k, y = -31.75 + 0.25 * (k % 9);
    ravel::shp_t shape;
    switch (k % 4) {
        case 0: shape = make_test_shape(1, {{{x, y}}}); break;
        case 1: shape = make_test_shape(3, {{{x, y}, {x + 3, y + 1}, {x + 4, y - 2}}, {{x - 1, y}, {x, y + 7}}}); break;
        case 2:
            shape = make_test_shape(5, {{{x, y}, {x, y + 10}, {x + 10, y + 10}, {x + 10, y}, {x, y}},
                                        {{x + 2, y + 2}, {x + 4, y + 2}, {x + 4, y + 4}, {x + 2, y + 2}}});
            break;
        default: {
            test_part_t line = kvd::testing::long_line_far_out(30 + k % 40, k);
            shape = make_test_shape(3, {line});
            break;
        }
    }
    kept_shapes().push_back(std::make_unique<ravel::shp_t>(std::move(shape)));
    shape_handle_t slot{};
    slot.assign(*kept_shapes().back());
    node.layout().set_shape(node.row(r), 0, slot);
}

// Rasters: small pictures (coded when copied into their slots) and raw ones.
void fill_raster(node_t& node, std::uint32_t r, std::uint32_t k) {
    if (k % 4 == 3) {
        node.layout().set_present(node.row(r), 0, false);
        return;
    }
    const std::int32_t n = 2 + static_cast<std::int32_t>(k % 7);
    raster_t raster;
    raster.set_width(n);
    raster.set_height(n);
    raster.set_channels(k % 2 == 0 ? 3 : 1);
    raster.set_bits_per_pixel(k % 2 == 0 ? 24 : 8);
    raster.set_mode(1);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(n * n * (k % 2 == 0 ? 3 : 1)));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 7 + k) % 251);
    raster.pixels() = ravel::blob_t(pixels.data(), pixels.size());
    if (k % 3 == 1) {
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(n * n), 0xFF);
        mask[0] = 0;
        raster.alpha() = ravel::blob_t(mask.data(), mask.size());
    }
    raster_handle_t source;
    source.init();
    source.assign(raster);
    raster_handle_t coded;
    coded.init();
    coded.copy(source, nullptr, true);
    raster_handle_t* slot = nullptr;
    node.layout().set_present(node.row(r), 0, true);
    node.layout().set_raster(node.row(r), 0, coded);
    if (node.layout().get_raster(node.row(r), 0, &slot)) slot->copy(coded, &node.arena(), true);
    coded.clear();
}

fill_t fill_of(const coder_t& coder) {
    switch (coder.type) {
        case column_double:
        case column_float: return fill_real;
        case column_string: return fill_text;
        case column_blob: return fill_blob;
        case column_raster: return fill_raster;
        case column_rect: return fill_rect;
        case column_shape: return fill_shape;
        default: return fill_int;
    }
}

// ---- Edits after reading ----------------------------------------------------------------------

// The edit script: the input's last bytes, read from its end, one operation a byte (they are the
// column's last bytes too, which a decoder often leaves unread).
class script_t {
public:
    script_t(const std::uint8_t* data, std::size_t size) : end_(data + size), left_(std::min<std::size_t>(size, 32)) {}
    bool more() const { return left_ != 0; }
    std::uint8_t next() {
        if (left_ == 0) return 0;
        --left_;
        return *--end_;
    }

private:
    const std::uint8_t* end_;
    std::size_t left_;
};

// A node view over rows held by other nodes, in the order the edits leave them. It keeps the
// page cache, so values in pages still read; only values a coder places anew are written there.
class edit_view_t {
public:
    explicit edit_view_t(const node_view_t& like) {
        view_.leading_link = like.leading_link;
        view_.layout = like.layout;
        view_.cache = like.cache;
        view_.trx = like.trx;
        view_.arena = like.arena;
    }
    node_view_t* view() { return &view_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(rows_.size()); }
    void insert(std::uint32_t at, row_t* row) {
        rows_.insert(rows_.begin() + at, row);
        sync();
    }
    row_t* erase(std::uint32_t at) {
        row_t* row = rows_[at];
        rows_.erase(rows_.begin() + at);
        sync();
        return row;
    }
    row_t* row(std::uint32_t at) const { return rows_[at]; }

private:
    void sync() {
        view_.rows = rows_.data();
        view_.row_count = size();
    }
    std::vector<row_t*> rows_;
    node_view_t view_{};
};

// Classes that keep 32 bits of an integer column.
bool keeps_32_bits(const coder_t& coder) {
    return !coder.address && (coder.family == family_int32 || (coder.family == family_int64 && coder.index == 1));
}

// Rows a split moved to another node, as that node's coder first learns of them (values in pages
// get pages of their own). The coder goes before the rows come back to the edited view: they are
// still coded in the form of the coder they left.
void receive(const coder_t& coder, edit_view_t& moved) {
    struct gone_t {
        stdACompressor* object;
        ~gone_t() {
            object->~stdACompressor();
            kvd_free(object);
        }
    } receiver{create_compressor(coder.family, coder.index)};
    receiver.object->set_section(moved.view());
    receiver.object->set_column(0);
    receiver.object->rows_changed(0, true);
}

// Whether the coder is the Huffman shape coder, whose page chains are rewritten as rows move
// between nodes.
bool moves_chains(const coder_t& coder) { return coder.family == family_shape && coder.index == 2; }

// Pages the edits took, once the edited column is written: every one still in use is named by a
// value the coder placed in pages, and every page such a value names is in use. (Each rewrite of
// a chain gives back the old one; a split hands the moved values' pages back to the coder they
// left once the other node has copied them.)
void check_new_pages(const std::vector<std::uint32_t>& taken, const stdACompressor& coder, const node_view_t& view) {
    page_cache_t& cache = *view.cache;
    const auto* codec = dynamic_cast<const gridInfo*>(&coder);
    blob_pages_t pages{cache, view.trx,
                       huffShapeCompressor::payload_bytes(static_cast<std::uint32_t>(cache.store().page_size()))};
    std::vector<std::uint32_t> named;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        shape_handle_t* slot = nullptr;
        if (!view.layout->get_shape(*view.rows[r], 0, &slot) || !slot->stored || gridInfo::of(*slot) != codec) continue;
        const std::vector<std::uint32_t> chain = pages.pages_of(slot->pages, slot->size);
        if (chain.empty()) finding("a written value's page chain cannot be walked", r);
        named.insert(named.end(), chain.begin(), chain.end());
    }
    std::sort(named.begin(), named.end());
    if (verbose()) std::fprintf(stderr, "%zu pages taken, %zu named\n", taken.size(), named.size());
    const BitString& free_map = cache.store().free_map();
    auto in_use = [&](std::uint32_t page) { return page >= free_map.size() || !free_map.test(page); };
    for (std::uint32_t page : named)
        if (!in_use(page)) finding("a page a written value names was given back");
    for (std::uint32_t page : taken)
        if (in_use(page) && !std::binary_search(named.begin(), named.end(), page)) {
            std::fprintf(stderr, "page %u\n", page);
            finding("a page the edits took stays in use with nothing naming it");
        }
}

// The column decoded again, then edited by the script: either by the coder that read it (its
// sizes recounted first, as a writer editing a read node must) or by a fresh coder given its
// rows one by one. Rows are appended, inserted, removed, appended and taken back, and moved away
// in a split (they may come back later); the rows added are the column's own and a few made
// here. The column written afterwards must read back as the rows then hold. An engine error ends
// the edits quietly.
void edit_run(const coder_t& table, const std::uint8_t* column, std::size_t column_size, bool link,
              std::uint32_t data_rows, std::uint32_t reach) {
    script_t script(column, column_size);
    const std::uint8_t head = script.next();
    const bool by_fresh = (head & 1) != 0;
    node_t node(table, data_rows, link);
    owned_t decoder(table, node);
    try {
        bit_reader_t in(column, column_size);
        read_stored(*decoder, in);
    } catch (const char*) {
        return;
    }
    const coder_t coder = as_read(table, *decoder);
    if (too_large_to_rebuild(*node.view(), coder)) return;

    node_t extra(coder, 1 + (head >> 1) % 4, false);
    try {
        for (std::uint32_t r = 0; r < extra.count(); ++r) {
            fill_of(coder)(extra, r, script.next() + 7 * r);
            std::int64_t* value = nullptr;
            if (keeps_32_bits(coder) && extra.layout().get_int(extra.row(r), 0, &value))
                *value = static_cast<std::int32_t>(*value);
        }
    } catch (const char*) {
        return;
    }
    owned_t fresh(coder, node);
    stdACompressor& c = by_fresh ? *fresh : *decoder;

    // The editing coder works on the edited view until it goes back to its node.
    struct section_back_t {
        stdACompressor& coder;
        node_view_t* view;
        ~section_back_t() { coder.set_section(view); }
    } back{c, node.view()};

    edit_view_t edit(*node.view());
    const std::uint32_t lo = link ? 1 : 0;
    std::vector<row_t*> spare;  // rows outside the view that may be added (each at most once)
    for (std::uint32_t r = 0; r < node.count(); ++r) {
        if (by_fresh && r >= lo)
            spare.push_back(&node.row(r));
        else
            edit.insert(edit.size(), &node.row(r));
    }
    for (std::uint32_t r = 0; r < extra.count(); ++r) spare.push_back(&extra.row(r));
    auto take = [&](std::uint32_t pick) {
        const std::size_t i = pick % spare.size();
        row_t* row = spare[i];
        spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(i));
        return row;
    };
    c.set_section(edit.view());
    if (verbose())
        std::fprintf(stderr, "editing by the %s coder, %u rows of its own\n", by_fresh ? "fresh" : "reading", extra.count());

    // The pages the edits take, for a coder that moves chains.
    std::vector<std::uint32_t> taken;
    struct page_log_t {
        page_cache_t* cache;
        page_log_t(page_cache_t* c, server_trx_t* trx, std::vector<std::uint32_t>& log) : cache(c) {
            if (cache != nullptr) cache->log_new_pages(trx, &log);
        }
        ~page_log_t() {
            if (cache != nullptr) cache->log_new_pages(nullptr, nullptr);
        }
        page_log_t(const page_log_t&) = delete;
        page_log_t& operator=(const page_log_t&) = delete;
    } log(moves_chains(coder) ? edit.view()->cache : nullptr, edit.view()->trx, taken);

    rows_read_t expected;
    std::vector<std::uint8_t> written;
    try {
        if (!by_fresh) {
            (void)c.fullReCalc();
        } else {
            // A node made beside the one read may start from its coding tables.
            if ((head & 8) != 0) c.copy_statistics(*decoder);
            if (coder.address && link) (void)c.append(0);
        }
        while (script.more()) {
            const std::uint8_t op = script.next();
            const std::uint32_t pick = op >> 3;
            const std::uint32_t n = edit.size();
            if (verbose()) std::fprintf(stderr, "edit %u (pick %u) on %u rows\n", op & 7u, pick, n);
            switch (op & 7) {
                case 0:
                case 1:
                case 2: {
                    // Appends, and inserts before the last row (2).
                    if (spare.empty()) break;
                    const std::uint32_t at = (op & 7) == 2 && n > lo ? lo + pick % (n - lo) : n;
                    edit.insert(at, take(pick));
                    if (at == n)
                        (void)c.append(at);
                    else
                        (void)c.insert(at);
                    break;
                }
                case 3: {
                    // A row deleted: it is gone for good.
                    if (n == lo) break;
                    const std::uint32_t at = lo + pick % (n - lo);
                    (void)c.remove(at);
                    (void)edit.erase(at);
                    break;
                }
                case 4: {
                    if (spare.empty()) break;
                    edit.insert(n, take(pick));
                    (void)c.append_saved(n);
                    c.undo_append(n, (pick & 1) != 0);
                    spare.push_back(edit.erase(n));
                    break;
                }
                case 5: {
                    // Rows from `from` on moved to another node in a split. They may come back
                    // later, as rows moving between nodes do, and must still read as they hold.
                    if (n == lo) break;
                    const std::uint32_t from = lo + pick % (n - lo);
                    edit_view_t moved(*edit.view());
                    moved.view()->leading_link = 0;
                    while (edit.size() > from) moved.insert(0, edit.erase(edit.size() - 1));
                    receive(coder, moved);
                    c.rows_changed(from, true);
                    for (std::uint32_t r = 0; r < moved.size(); ++r) spare.push_back(moved.row(r));
                    break;
                }
                case 6:
                    // A coder that moves chains writes them at its final size (and again when
                    // rows are added or move).
                    if (moves_chains(coder) && (pick & 1) != 0)
                        (void)c.final_size_bits();
                    else
                        (void)c.size_bits();
                    break;
                default:
                    if (n > lo) (void)c.size_without(lo + pick % (n - lo));
                    break;
            }
        }
        expected = read_rows(*edit.view(), node.arena(), coder, reach, false);
        written = write_column(c);
        if (moves_chains(coder) && edit.view()->cache != nullptr) check_new_pages(taken, c, *edit.view());
    } catch (const char* error) {
        if (verbose()) std::fprintf(stderr, "editing: %s\n", error);
        return;
    }
    read_back(coder, edit.size() - lo, link, reach, written, expected,
              by_fresh ? "a column a fresh coder edited reads back otherwise" : "an edited column reads back otherwise");
}

// Columns written by every coder from a few row sets, each prefixed as the harness reads them.
void write_seeds(const fs::path& folder) {
    fs::create_directories(folder);
    static constexpr std::uint32_t sizes[] = {1, 5, 60};
    for (std::size_t c = 0; c < coder_count; ++c) {
        const coder_t& coder = coders[c];
        for (std::uint32_t data_rows : sizes) {
            for (int link = 0; link < 2; ++link) {
                if (link == 1 && data_rows != 5) continue;
                node_t node(coder, data_rows, link != 0);
                // Shapes without the storage: they stay in the column (page references written
                // here would point at pages no later run has). Blob values here are all inline.
                if (coder.type == column_shape) node.view()->cache = nullptr;
                owned_t writer(coder, node);
                const std::uint32_t first = coder.address ? 0 : node.view()->first_data_row();
                std::vector<std::uint8_t> bytes;
                try {
                    for (std::uint32_t r = first; r < node.count(); ++r) {
                        fill_of(coder)(node, r, r * 13 + data_rows);
                        writer->append(r);
                    }
                    bytes = write_column(*writer);
                } catch (const char* error) {
                    std::fprintf(stderr, "seed %zu/%u: %s\n", c, data_rows, error);
                    continue;
                }
                std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(link | 4),
                                                   static_cast<std::uint8_t>(data_rows & 0xFF),
                                                   static_cast<std::uint8_t>(data_rows >> 8)};
                input.insert(input.end(), bytes.begin(), bytes.end());
                const std::string name = "coder" + std::to_string(c) + "_rows" + std::to_string(data_rows) +
                                         (link != 0 ? "_link" : "");
                std::ofstream(folder / name, std::ios::binary)
                    .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
            }
        }
    }
}

}  // namespace

// Undefined behaviour the engine's code recovers from is a finding too (the engine is built
// with recoverable checks for the fuzzing run).
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)shared_store();
    if (const char* folder = std::getenv("COLUMN_FUZZ_SEEDS")) {
        write_seeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run(data, size);
    return 0;
}
