/*
 * Codes a node's column of two-dimensional shapes, with points kept as integer deltas on a grid
 * shared by the node, or as raw doubles while no grid is in force. A value enters through adopt,
 * and place may move its deltas to a page chain. count_rows then prices the rows and gathers run
 * statistics, which encode needs before it can write the block that decode reads back in the same
 * order. Readers come in through the callbacks and get their points from rebuild. release turns a
 * slot back into a plain shape buffer, independent of the grid.
 */
#include "db/compress/std_shape_compressor.h"

#include "core/bbox.h"
#include "core/shape.h"
#include "core/shape_format.h"
#include "db/compress/blob_chain.h"
#include "db/compress/int_compressors.h"
#include "db/compress/shape_value_checks.h"
#include "db/compress/value_stats.h"
#include "db/engine/row_layout.h"
#include "db/runtime/arena.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/storage/page_cache.h"
#include "db/storage/storage.h"
#include "db/storage/storage_format.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace kvd {

// The page-chain helpers of baseBlobCompressor see a shape slot through its leading blob fields.
static_assert(offsetof(shape_handle_t, pages) == offsetof(blob_handle_t, pages));
static_assert(offsetof(shape_handle_t, size) == offsetof(blob_handle_t, size));
static_assert(offsetof(shape_handle_t, data) == offsetof(blob_handle_t, data));
static_assert(offsetof(shape_handle_t, owned) == offsetof(blob_handle_t, owned));
static_assert(offsetof(shape_handle_t, stored) == offsetof(blob_handle_t, stored));
static_assert(offsetof(shape_handle_t, codec) == offsetof(blob_handle_t, codec));

namespace {

// Stands for "no paged value yet" while the rows are walked. decode refuses a value that asks to
// reuse the previous page while this is still in place.
constexpr std::uint32_t no_page = 0xFFFFFFFFu;
constexpr std::ptrdiff_t pair_bytes = 16;    // one point of a point array: x then y, 8 bytes each
constexpr std::int64_t raw_point_bits = 128;  // a raw point: two doubles

[[noreturn]] void damaged() { throw_engine_error("damaged shape value"); }
[[noreturn]] void unsupported() { throw_engine_error("shape value not supported by the standard shape column"); }

// The arrays inside a shape buffer need not be aligned for their element type, so these load and
// store helpers copy bytes instead of reading through a cast pointer.
std::int64_t load_i64(const std::uint8_t* at) {
    std::int64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
void store_i64(std::uint8_t* at, std::int64_t v) { std::memcpy(at, &v, sizeof v); }
double load_f64(const std::uint8_t* at) {
    double v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
void store_f64(std::uint8_t* at, double v) { std::memcpy(at, &v, sizeof v); }
std::int32_t load_i32(const std::uint8_t* at) {
    std::int32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
void store_i32(std::uint8_t* at, std::int32_t v) { std::memcpy(at, &v, sizeof v); }

// A zeroed heap buffer of size + 1 bytes (a zero byte after the value, as slots keep it), freed
// unless handed to a slot.
struct heap_buffer_t {
    // If the allocation fails, the exception leaves the constructor, so the destructor does not
    // run and there is nothing to free.
    explicit heap_buffer_t(std::uint32_t size) : bytes(static_cast<std::uint8_t*>(kvd_alloc(std::size_t{size} + 1))) {
        if (bytes == nullptr) throw_engine_error("out of memory");
        std::memset(bytes, 0, std::size_t{size} + 1);
    }
    ~heap_buffer_t() { kvd_free(bytes); }
    heap_buffer_t(const heap_buffer_t&) = delete;
    heap_buffer_t& operator=(const heap_buffer_t&) = delete;
    // Clearing the pointer passes ownership on: the caller must put the result in a slot marked as
    // owned, or the buffer leaks.
    std::uint8_t* release() {
        std::uint8_t* out = bytes;
        bytes = nullptr;
        return out;
    }

    std::uint8_t* bytes;
};

// The bit pattern is kept, not a converted number, so a coordinate comes back identical, including
// a negative zero.
void put_double(bit_writer_t& writer, double v) { writer.put_u64(std::bit_cast<std::uint64_t>(v)); }
double get_double(bit_reader_t& reader) { return std::bit_cast<double>(reader.get_u64()); }

bool has_part_array(std::int32_t type) {
    const std::int32_t general = ravel::general_shape_type(type);
    return general == ravel::shape_general_polyline || general == ravel::shape_general_polygon;
}

// The part and point arrays of a buffer of a standard type (null where the type has none).
struct arrays_t {
    std::uint8_t* parts = nullptr;
    std::uint8_t* points = nullptr;
};

// The points pointer is null when there are no points, but the parts pointer is set for a line or
// polygon even when k is 0, so callers test k before they read through it.
arrays_t arrays_of(std::uint8_t* buffer, std::int32_t type, std::int32_t n, std::int32_t k) {
    const ravel::shape_layout_t layout =
        ravel::shape_layout(type, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(k));
    arrays_t a;
    if (has_part_array(type)) a.parts = buffer + ravel::shape_offset::part_starts;
    if (layout.points != 0 && n > 0) a.points = buffer + layout.points;
    return a;
}

// Part starts from the stored lengths of parts 0..k-2 (the last part takes the rest); raises
// for a negative length or lengths that pass the points.
void starts_from_lengths(const std::uint8_t* lengths, std::int32_t k, std::int32_t n, std::vector<std::int32_t>& starts) {
    // With n = 10, k = 3 and stored lengths 3 and 4, the starts become 0, 3, 7 and the last part
    // keeps the remaining 3 points. With k = 0 the result is empty.
    starts.assign(static_cast<std::size_t>(k), 0);
    std::int64_t total = 0;
    for (std::int32_t i = 0; i + 1 < k; ++i) {
        const std::int32_t length = load_i32(lengths + 4 * static_cast<std::ptrdiff_t>(i));
        // The comparison is with the points still unassigned, so total stays within n and the
        // narrowing below loses nothing.
        if (length < 0 || length > n - total) damaged();
        total += length;
        starts[static_cast<std::size_t>(i) + 1] = static_cast<std::int32_t>(total);
    }
}

// Writes the lengths of parts 0..k-2 and keeps the last part's start in the last entry.
void store_lengths(std::uint8_t* parts, const std::vector<std::int32_t>& starts) {
    // The inverse of starts_from_lengths: starts 0, 3, 7 are written as 3, 4, 7. That function
    // reads only the first k - 1 entries, so the last one takes no part in rebuilding.
    const std::size_t k = starts.size();
    for (std::size_t i = 0; i + 1 < k; ++i) store_i32(parts + 4 * i, starts[i + 1] - starts[i]);
    if (k != 0) store_i32(parts + 4 * (k - 1), starts[k - 1]);
}

// A value from a plain shape buffer; raises for a type the standard form does not hold or for
// part starts that are not in order within the points.
shape_points_t points_of_shape(const ravel::shp_t& shape) {
    shape_points_t v;
    v.type = shape.type();
    if (!standard_shape_type(v.type)) unsupported();
    v.points = shape.num_points();
    v.parts = shape.num_parts();
    // Called for its checks alone: negative or oversized counts have to raise before they size the
    // vectors below.
    checked_shape_buffer_size(v.type, v.points, v.parts);
    v.xy.resize(2 * static_cast<std::size_t>(v.points));
    for (std::int32_t i = 0; i < v.points; ++i) {
        const ravel::unaligned_double_t* p = shape.point_at(i);
        if (p == nullptr) damaged();
        v.xy[2 * static_cast<std::size_t>(i)] = p[0];
        v.xy[2 * static_cast<std::size_t>(i) + 1] = p[1];
    }
    v.starts.resize(static_cast<std::size_t>(v.parts));
    const ravel::unaligned_int32_t* starts = v.parts > 0 ? shape.parts() : nullptr;
    for (std::int32_t i = 0; i < v.parts; ++i) {
        const std::int32_t s = starts[i];
        const std::int32_t previous = i == 0 ? 0 : v.starts[static_cast<std::size_t>(i) - 1];
        // Starts kept in order within the points are what lets store_lengths write differences
        // that are never negative. Equal neighbours are allowed and mean an empty part.
        if ((i == 0 && s != 0) || s < previous || s > v.points) damaged();
        v.starts[static_cast<std::size_t>(i)] = s;
    }
    return v;
}

// Fills a shape whose header is written (init or attach_init) with the value's points and parts.
void fill_shape(ravel::shp_t& shape, const shape_points_t& v) {
    if (v.points > 0) {
        ravel::unaligned_double_t* p = shape.points();
        for (std::size_t i = 0; i < v.xy.size(); ++i) p[i] = v.xy[i];
    }
    if (v.parts > 0) {
        ravel::unaligned_int32_t* s = shape.parts();
        for (std::int32_t i = 0; i < v.parts; ++i) s[i] = v.starts[static_cast<std::size_t>(i)];
    }
    // These updates come after both arrays are filled, since they are to reflect the points
    // written above and not the blank ones left by the header setup.
    shape.update_extent();
    shape.update_info();
}

// The points of a value on the grid from its first grid point and the deltas (one pair a point),
// and with `grid_xy` the points' grid coordinates too (summed modulo 2^64).
void rebuild_grid_points(const shape_grid_t& grid, std::int64_t gx, std::int64_t gy, const std::uint8_t* deltas,
                         std::int32_t n, std::vector<double>& xy, std::vector<std::int64_t>* grid_xy) {
    // xy must already hold 2n numbers, as only its elements are assigned here. Without points
    // neither output is touched, so rebuild clears grid_xy beforehand.
    if (n == 0) return;
    double px = static_cast<double>(gx) * grid.step_x + grid.origin_x;
    double py = static_cast<double>(gy) * grid.step_y + grid.origin_y;
    xy[0] = px;
    xy[1] = py;
    // The running grid numbers are unsigned because deltas read from storage may overflow a signed
    // sum, which is undefined in C++, while an unsigned one wraps.
    auto ux = static_cast<std::uint64_t>(gx);
    auto uy = static_cast<std::uint64_t>(gy);
    if (grid_xy != nullptr) {
        grid_xy->resize(2 * static_cast<std::size_t>(n));
        (*grid_xy)[0] = gx;
        (*grid_xy)[1] = gy;
    }
    for (std::int32_t i = 1; i < n; ++i) {
        // Pair i - 1 leads from point i - 1 to point i, so n points use n - 1 pairs. The array of
        // an in-memory value has one pair more, which holds the last point as doubles and must not
        // be read as a delta.
        const std::uint8_t* d = deltas + pair_bytes * (i - 1);
        const std::int64_t dx = load_i64(d);
        const std::int64_t dy = load_i64(d + 8);
        // Each point is built from the previous double, not from its grid number, so rounding
        // accumulates in a fixed order. With origin 10, step 0.5, first grid number 100 and deltas
        // 3 and -1, x runs 60, 61.5, 61. The loop in decode that computes the last point adds in
        // the same order; changing one without the other would make the stored last point differ
        // from the rebuilt one.
        px = static_cast<double>(dx) * grid.step_x + px;
        py = static_cast<double>(dy) * grid.step_y + py;
        xy[2 * static_cast<std::size_t>(i)] = px;
        xy[2 * static_cast<std::size_t>(i) + 1] = py;
        if (grid_xy != nullptr) {
            ux += static_cast<std::uint64_t>(dx);
            uy += static_cast<std::uint64_t>(dy);
            (*grid_xy)[2 * static_cast<std::size_t>(i)] = static_cast<std::int64_t>(ux);
            (*grid_xy)[2 * static_cast<std::size_t>(i) + 1] = static_cast<std::int64_t>(uy);
        }
    }
}

}  // namespace

// The column's value runs, counted from the rows before every write and filled while reading.
struct stdShapeCompressor::coders_t {
    // count_rows must add to a run exactly the numbers that encode later writes with it, and under
    // the same conditions. Otherwise the header would describe other data than the values that
    // follow it.
    value_stats32_t type;
    value_stats32_t points;
    value_stats32_t parts;
    value_stats64_t first_x;
    value_stats64_t first_y;
    value_stats64_t delta_x;
    value_stats64_t delta_y;
    // This run and the next three take numbers from paged values only. The deltas and part lengths
    // of such a value live in its own stream with its own headers, and stay out of the runs here.
    value_stats32_t sizes;
    value_stats32_t offsets;
    value_stats32_t first_pages;
    value_stats32_t last_pages;
    value_stats32_t lengths;
};

bool standard_shape_type(std::int32_t type) {
    if (type == 0) return true;
    // The code is checked first so that the layout function is asked only about codes the buffer
    // layout knows.
    if (!is_shape_type_code(type)) return false;
    // The layout is asked for with zero counts because only its general type and flags matter
    // here.
    const ravel::shape_layout_t layout = ravel::shape_layout(type, 0, 0);
    const bool xy_type = layout.general == ravel::shape_general_polyline || layout.general == ravel::shape_general_polygon ||
                         layout.general == ravel::shape_general_point || layout.general == ravel::shape_general_multipoint;
    return xy_type && !layout.has_z && !layout.has_m && !layout.has_curves && !layout.has_ids;
}

namespace {

// The cast gives null when the slot's grid owner is absent or is not this kind of compressor. The
// callbacks below turn that into false or 0, so the slot's coded fields are not read under another
// coder's rules.
stdShapeCompressor* owner_of(const shape_handle_t& slot) {
    return dynamic_cast<stdShapeCompressor*>(gridInfo::of(slot));
}

bool get_shape_callback(const shape_handle_t& slot, ravel::shp_t& shape, arena_t* arena) {
    const stdShapeCompressor* owner = owner_of(slot);
    return owner != nullptr && owner->shape_value(slot, shape, arena);
}

bool get_extent_callback(const shape_handle_t& slot, ravel::bbox_t& box) {
    const stdShapeCompressor* owner = owner_of(slot);
    return owner != nullptr && owner->extent_value(slot, box);
}

bool open_point_cursor_callback(const shape_handle_t& slot, shape_point_cursor_t& cursor) {
    const stdShapeCompressor* owner = owner_of(slot);
    return owner != nullptr && owner->open_cursor(slot, cursor);
}

std::int32_t read_points_callback(const shape_handle_t& slot, shape_point_cursor_t& cursor, void* out,
                                  std::int32_t count) {
    // The cursor already carries the rebuilt points, so the read is static and the owner is only
    // tested for being there.
    return owner_of(slot) != nullptr ? stdShapeCompressor::read_cursor(cursor, out, count) : 0;
}

}  // namespace

// old_format selects the block form with an extra run header after the grid bit. While it is set,
// count_rows prices that header and encode writes it; append and decode turn it off.
stdShapeCompressor::stdShapeCompressor(bool old_format) : baseBlobCompressor(family_shape), presence_(1) {
    getShape = &get_shape_callback;
    getExtent = &get_extent_callback;
    openPointCursor = &open_point_cursor_callback;
    readPoints = &read_points_callback;
    stdShapeCompressor::reset_statistics();
    old_format_ = old_format;
}

// The presence bitmap is a coder of its own over the same rows, so the column here and the section
// below have to reach it as well, or it would work on another column than the values do.
void stdShapeCompressor::set_column(std::uint32_t column) {
    column_ = column;
    presence_->column = column;
}

void stdShapeCompressor::set_section(node_view_t* section) {
    section_ = section;
    presence_->set_section(section);
}

void stdShapeCompressor::clear() {
    // The grid stays while the node's rows are coded on it (a recount of the same rows); an
    // emptied node starts without one, so a value that did not fit the last node's grid fits
    // the next node.
    if (!lent_ && (section_ == nullptr || section_->data_row_count() == 0)) set_grid(shape_grid_t{});
    presence_->reset();
    size_bits_ = empty_column_bits;
    exact_ = 1;
}

// Goes further than clear: the grid is dropped even when the section still has rows. Slots still
// coded on that grid would afterwards read their deltas as raw doubles, so this suits only a node
// whose values are not in use.
void stdShapeCompressor::reset_statistics() {
    lent_ = false;
    set_grid(shape_grid_t{});
    clear();
}

void stdShapeCompressor::copy_statistics(const stdACompressor& other) {
    // Only the grid carries over. Two nodes on one grid let rebase take a paged value across with
    // a shift of zero steps, and a source of another kind changes nothing.
    if (const auto* o = dynamic_cast<const stdShapeCompressor*>(&other)) set_grid(o->grid());
}

void stdShapeCompressor::rows_changed(std::uint32_t row, bool split) {
    baseBlobCompressor::rows_changed(row, split);
    // A change at or past the row count concerns rows that no longer belong to this node but may
    // still read through its grid. From then on clear and count_rows keep the grid, and
    // choose_grid does not pick a new one.
    if (section_ != nullptr && row >= section_->row_count) lent_ = true;
}

shape_handle_t* stdShapeCompressor::shape_of(std::uint32_t row) const {
    // Null covers a missing section or layout, a row past the end and a row whose column holds no
    // value. count_rows records null as an absent value.
    if (section_ == nullptr || section_->layout == nullptr || row >= section_->row_count) return nullptr;
    shape_handle_t* slot = nullptr;
    return section_->layout->get_shape(*section_->rows[row], column_, &slot) ? slot : nullptr;
}

blob_handle_t* stdShapeCompressor::slot_of(std::uint32_t row) const {
    // The cast relies on the offset checks at the top, which hold the leading fields of the two
    // handle types to the same places. A null slot stays null.
    return reinterpret_cast<blob_handle_t*>(shape_of(row));
}

std::uint32_t stdShapeCompressor::page_size_or_default() const {
    // A node without a storage (a value's own coding, tests) is priced for the default page size.
    if (section_ == nullptr || section_->cache == nullptr) return storage_format::default_page_size;
    return page_size();
}

// --- values ---

shape_points_t stdShapeCompressor::foreign_points(const shape_handle_t& slot) const {
    // A slot with another codec is unpacked by that codec into a plain shape on the heap, so its
    // coding need not be known here.
    if (slot.codec != nullptr) {
        ravel::shp_t shape;
        if (!slot.get_shape(shape, nullptr)) throw_engine_error("shape reading failed");
        return points_of_shape(shape);
    }
    if (slot.data == nullptr || slot.size == 0) return shape_points_t{};  // an empty slot: the null shape
    // The size computed from the buffer's own header is held against the slot's size before the
    // points are walked; a header that promises more than the slot holds raises.
    const std::uint32_t needed = shape_buffer_byte_size(slot.data, slot.size);
    if (needed == 0 || needed > slot.size) damaged();
    ravel::shp_t shape;
    shape.attach(slot.data, slot.size);
    return points_of_shape(shape);
}

// The new coding is finished in a separate buffer before the slot changes, so a failure on the way
// leaves the slot as it was. v must hold its own copy of the points, because the slot's old data
// is freed here.
void stdShapeCompressor::code_value(shape_handle_t& slot, const shape_points_t& v) {
    const std::uint32_t size = checked_shape_buffer_size(v.type, v.points, v.parts);
    heap_buffer_t buffer(size);
    ravel::init_shape_buffer(buffer.bytes, size, v.type, v.points, v.parts, 0);
    const arrays_t a = arrays_of(buffer.bytes, v.type, v.points, v.parts);
    if (a.parts != nullptr) store_lengths(a.parts, v.starts);
    double first_x = 0, first_y = 0;
    std::int64_t grid_x = 0, grid_y = 0;
    if (v.points > 0) {
        const auto n = static_cast<std::size_t>(v.points);
        if (hasGrid) {
            const grid_points_t g = snap_points(grid(), v.xy.data(), n);
            // On a grid, n points take n - 1 delta pairs and one last pair with the final point as
            // doubles. For x values 10, 11.5, 11 with origin 10 and step 0.5 the grid numbers are
            // 0, 3, 2, so the array holds 3, -1 and then 11.0, while the first grid number goes to
            // the slot.
            for (std::size_t i = 0; i + 1 < n; ++i) {
                store_i64(a.points + pair_bytes * static_cast<std::ptrdiff_t>(i), g.deltas[2 * i]);
                store_i64(a.points + pair_bytes * static_cast<std::ptrdiff_t>(i) + 8, g.deltas[2 * i + 1]);
            }
            // The first and last points are taken from the rebuilt values, not from the input. A
            // coordinate that was rounded to the grid then reads the same from the slot as from
            // the full points.
            const std::vector<double> rebuilt = rebuild_points(grid(), g, n);
            store_f64(a.points + pair_bytes * static_cast<std::ptrdiff_t>(n - 1), rebuilt[2 * n - 2]);
            store_f64(a.points + pair_bytes * static_cast<std::ptrdiff_t>(n - 1) + 8, rebuilt[2 * n - 1]);
            first_x = rebuilt[0];
            first_y = rebuilt[1];
            grid_x = g.first_x;
            grid_y = g.first_y;
        } else {
            std::memcpy(a.points, v.xy.data(), v.xy.size() * sizeof(double));
            first_x = v.xy[0];
            first_y = v.xy[1];
        }
    }
    slot.free_data();
    slot.data = buffer.release();
    slot.size = size;
    slot.owned = 1;
    slot.stored = 0;
    slot.pages = page_ref_t{};
    // From here on the buffer is read by the rules of this codec: as deltas if it has a grid, as
    // doubles if not. The grid must therefore not be set or dropped while slots coded the other
    // way remain.
    slot.codec = this;
    slot.first_x = first_x;
    slot.first_y = first_y;
    slot.grid_x = grid_x;
    slot.grid_y = grid_y;
    slot.shape_type = v.type;
    slot.point_count = v.points;
    slot.part_count = v.parts;
}

// Takes the cheapest way that applies: nothing for a slot already its own, a shift for a paged
// value on a matching grid, and full recoding otherwise. False means that the value does not fit
// the grid, which count_rows and append report as shape_unfit_bits.
bool stdShapeCompressor::adopt(std::uint32_t, shape_handle_t& slot) {
    if (slot.codec == this) return true;
    if (rebase(slot)) return true;
    const shape_points_t v = foreign_points(slot);
    // Judged before anything of the value changes, so that it can go to another node as it is.
    if (hasGrid && v.points > 0 && !points_fit_grid(grid(), v.xy.data(), static_cast<std::size_t>(v.points)))
        return false;
    code_value(slot, v);
    return true;
}

bool stdShapeCompressor::rebase(shape_handle_t& slot) {
    // A paged value of another node of the column (moved by a split) keeps its pages when its
    // grid is this one's shifted by whole steps: only its first grid point changes.
    const auto* other = dynamic_cast<const stdShapeCompressor*>(gridInfo::of(slot));
    // Both steps must be equal, since the deltas in the pages count steps. An in-memory value is
    // not worth shifting and goes through recoding.
    if (other == nullptr || !slot.stored || !other->hasGrid || !hasGrid || other->stepX != stepX || other->stepY != stepY)
        return false;
    // The shift is the distance of the origins in steps. From origin 110 to origin 100 with step
    // 0.5 it is 20, so grid number 7 becomes 27 and both give the coordinate 113.5.
    const double sx = (other->originX - originX) / stepX;
    const double sy = (other->originY - originY) / stepY;
    constexpr double limit = 9007199254740992.0;  // 2^53: whole numbers of steps stay exact
    // Written as "not less than", the test also refuses a shift that is not a number. A fractional
    // shift fails because the points would fall between the lines of this grid.
    if (!(std::fabs(sx) < limit) || !(std::fabs(sy) < limit) || std::nearbyint(sx) != sx || std::nearbyint(sy) != sy)
        return false;
    // The addition is unsigned so that an extreme grid number wraps instead of overflowing.
    slot.grid_x = static_cast<std::int64_t>(static_cast<std::uint64_t>(slot.grid_x) + static_cast<std::uint64_t>(static_cast<std::int64_t>(sx)));
    slot.grid_y = static_cast<std::int64_t>(static_cast<std::uint64_t>(slot.grid_y) + static_cast<std::uint64_t>(static_cast<std::int64_t>(sy)));
    slot.first_x = static_cast<double>(slot.grid_x) * stepX + originX;
    slot.first_y = static_cast<double>(slot.grid_y) * stepY + originY;
    slot.codec = this;
    return true;
}

bool stdShapeCompressor::rebuild(const shape_handle_t& slot, shape_points_t& out,
                                 std::vector<std::int64_t>* grid_xy) const {
    // A false result means only that the slot belongs to another codec. Damaged content raises
    // instead, so callers can tell the two apart.
    if (slot.codec != static_cast<const shape_codec_t*>(this)) return false;
    out.type = slot.shape_type;
    out.points = slot.point_count;
    out.parts = slot.part_count;
    if (!standard_shape_type(out.type)) damaged();
    // The counts come from slot fields and are about to size vectors, so they pass the same check
    // here as when the value was coded.
    const std::uint32_t size = checked_shape_buffer_size(out.type, out.points, out.parts);
    const auto n = out.points;
    const auto k = out.parts;
    out.xy.assign(2 * static_cast<std::size_t>(n), 0.0);
    out.starts.assign(static_cast<std::size_t>(k), 0);
    // The list stays empty for a value without points or without a grid, and read_cursor takes
    // that as "no grid integers to give".
    if (grid_xy != nullptr) grid_xy->clear();
    if (slot.stored) {
        // The value's own stream, read from its page chain: the deltas land in a pair array.
        if (!hasGrid) damaged();
        if (section_ == nullptr || section_->cache == nullptr) throw_engine_error("shape column without a storage");
        // For a paged value the slot's size is the byte length of its stream, not the size of a
        // shape buffer.
        std::vector<std::uint8_t> bytes(slot.size);
        if (!blob_pages_t{*section_->cache, section_->trx}.read(slot.pages, slot.size, bytes.data()))
            throw_engine_error("shape reading failed");
        bit_reader_t reader(bytes.data(), bytes.size());
        value_stats64_t x, y;
        x.read_header(reader);
        y.read_header(reader);
        // Part lengths and their header exist only from two parts on, the condition value_stream
        // writes under. With a single part the start is 0, already set above.
        if (k > 1) {
            value_stats32_t lengths;
            lengths.read_header(reader);
            std::vector<std::uint8_t> raw(4 * static_cast<std::size_t>(k - 1));
            lengths.read_values(reader, raw.data(), k - 1, 4);
            starts_from_lengths(raw.data(), k, n, out.starts);
        }
        if (n == 0) return true;
        std::vector<std::uint8_t> deltas(static_cast<std::size_t>(pair_bytes) * static_cast<std::size_t>(n - 1));
        // Each pass reads one x and one y because value_stream interleaves them. The columns
        // inside the block are laid out differently, with all x deltas before all y deltas, so the
        // two readers cannot be swapped.
        for (std::int32_t i = 0; i + 1 < n; ++i) {
            x.read_values(reader, deltas.data() + pair_bytes * i, 1, pair_bytes);
            y.read_values(reader, deltas.data() + pair_bytes * i + 8, 1, pair_bytes);
        }
        rebuild_grid_points(grid(), slot.grid_x, slot.grid_y, deltas.data(), n, out.xy, grid_xy);
        return true;
    }
    // A value with neither points nor parts, such as the null shape, needs no buffer and is
    // complete here even when the slot has no data.
    if (n == 0 && k == 0) return true;
    if (slot.data == nullptr || slot.size < size) throw_engine_error("shape value not in memory");
    const arrays_t a = arrays_of(slot.data, out.type, n, k);
    // The part array holds lengths, not starts, in coded slots both with and without a grid, so it
    // cannot be copied out as it stands.
    if (a.parts != nullptr && k > 0) starts_from_lengths(a.parts, k, n, out.starts);
    if (n == 0) return true;
    if (hasGrid)
        rebuild_grid_points(grid(), slot.grid_x, slot.grid_y, a.points, n, out.xy, grid_xy);
    else
        std::memcpy(out.xy.data(), a.points, out.xy.size() * sizeof(double));
    return true;
}

bool stdShapeCompressor::shape_value(const shape_handle_t& slot, ravel::shp_t& shape, arena_t* arena) const {
    shape_points_t v;
    if (!rebuild(slot, v)) return false;
    const std::uint32_t size = checked_shape_buffer_size(v.type, v.points, v.parts);
    // The counts are checked above, so a buffer that cannot be had is memory running out, never
    // a damaged value.
    if (arena != nullptr) {
        // The shape is attached to arena memory here and lives only as long as the arena. Without
        // an arena it allocates its own buffer.
        void* buffer = arena->alloc(size);
        if (buffer == nullptr) throw_engine_error("out of memory");
        if (!shape.attach_init(buffer, size, v.type, v.points, v.parts)) return false;
    } else if (!shape.init(v.type, v.points, v.parts)) {
        throw_engine_error("out of memory");
    }
    fill_shape(shape, v);
    return true;
}

bool stdShapeCompressor::extent_value(const shape_handle_t& slot, ravel::bbox_t& box) const {
    shape_points_t v;
    // A value without points has no extent, and the answer is false rather than an empty box.
    if (!rebuild(slot, v) || v.points == 0) return false;
    box = ravel::bbox_t{};
    box.state = ravel::bbox_t::finite;
    box.xmin = box.xmax = v.xy[0];
    box.ymin = box.ymax = v.xy[1];
    // Minimum and maximum both start at the first point, so a coordinate above the maximum cannot
    // also be below the minimum, and one comparison may skip the other.
    for (std::size_t i = 1; i < static_cast<std::size_t>(v.points); ++i) {
        const double x = v.xy[2 * i];
        const double y = v.xy[2 * i + 1];
        if (x > box.xmax) box.xmax = x;
        else if (x < box.xmin) box.xmin = x;
        if (y > box.ymax) box.ymax = y;
        else if (y < box.ymin) box.ymin = y;
    }
    return true;
}

bool stdShapeCompressor::open_cursor(const shape_handle_t& slot, shape_point_cursor_t& cursor) const {
    shape_points_t v;
    // The whole value is rebuilt when the cursor opens, paged or not, so later reads only copy
    // from the cursor and touch neither the slot nor the pages.
    if (!rebuild(slot, v, hasGrid ? &cursor.numbers : nullptr)) return false;
    // The cursor keeps the rebuilt points (x, y doubles) in its bytes and the grid points, on a
    // grid, in its numbers: getShape's points, read in runs.
    cursor.buffer.resize(v.xy.size() * sizeof(double));
    // An empty vector may give a null pointer, which must not be passed to memcpy even for zero
    // bytes.
    if (!v.xy.empty()) std::memcpy(cursor.buffer.data(), v.xy.data(), cursor.buffer.size());
    cursor.data = cursor.buffer.data();
    cursor.stream_size = 0;
    cursor.delivered = 0;
    cursor.total_points = v.points;
    cursor.part_count = v.parts;
    cursor.starts = std::move(v.starts);
    // The pointer is taken after the move, so it refers to the cursor's own vector and not to the
    // local value that is about to go away.
    cursor.part_starts = cursor.starts.data();
    return true;
}

std::int32_t stdShapeCompressor::read_cursor(shape_point_cursor_t& cursor, void* out, std::int32_t count) {
    const std::int32_t left = cursor.remaining();
    // Returning 0 leaves the cursor where it stands, so a caller can ask again.
    if (count == 0 || left == 0 || out == nullptr) return 0;
    const auto at = static_cast<std::size_t>(cursor.delivered);
    // A negative count is a mode, not an amount: its size is ignored and a single point is
    // delivered as two 64-bit grid integers.
    if (count < 0) {
        // One point as grid integers (values on a grid only).
        if (cursor.numbers.size() < 2 * (at + 1)) return 0;
        std::memcpy(out, cursor.numbers.data() + 2 * at, 2 * sizeof(std::int64_t));
        cursor.last_grid_x = cursor.numbers[2 * at];
        cursor.last_grid_y = cursor.numbers[2 * at + 1];
        cursor.delivered += 1;
        return 1;
    }
    // A request may come back short at the end of the value: with 2 points left and a count of 10,
    // 2 are copied and returned.
    const std::int32_t n = std::min(count, left);
    if (cursor.buffer.size() < 16 * (at + static_cast<std::size_t>(n))) return 0;
    std::memcpy(out, cursor.buffer.data() + 16 * at, 16 * static_cast<std::size_t>(n));
    // The byte offset of the last point just delivered. With 5 points read before and 3 now, that
    // is point 7, at byte 112.
    const std::size_t last = 16 * (at + static_cast<std::size_t>(n) - 1);
    cursor.last_x = load_f64(cursor.buffer.data() + last);
    cursor.last_y = load_f64(cursor.buffer.data() + last + 8);
    cursor.delivered += n;
    return n;
}

// --- page chain ---

std::vector<std::uint8_t> stdShapeCompressor::value_stream(const shape_handle_t& slot, std::int64_t* bits) const {
    // Works in two modes over the same statistics: with bits given it only reports the length of
    // the stream and returns nothing, otherwise it builds the stream. The slot must hold coded
    // points in memory on a grid, which place checks before calling.
    const std::int32_t n = slot.point_count;
    const std::int32_t k = slot.part_count;
    const arrays_t a = arrays_of(slot.data, slot.shape_type, n, k);
    value_stats64_t x, y;
    value_stats32_t lengths;
    if (k > 1) lengths.add_run(a.parts, k - 1, 4);
    if (n > 1) {
        x.add_run(a.points, n - 1, pair_bytes);
        y.add_run(a.points + 8, n - 1, pair_bytes);
    }
    const std::int64_t total = std::int64_t{x.size()} + y.size() + (k > 1 ? lengths.size() : 0);
    if (bits != nullptr) {
        *bits = total;
        return {};
    }
    // Bits are rounded up to whole bytes and 8 spare ones are added: 1001 bits give 126 + 8 = 134
    // bytes. The vector is cut to the length that finish reports.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>((total + 7) / 8) + 8);
    bit_writer_t writer(bytes.data(), bytes.size());
    // Headers first, then part lengths, then x and y deltas in turn; rebuild reads a paged value
    // in exactly this order, so a change here needs the same change there.
    x.write_header(writer);
    y.write_header(writer);
    if (k > 1) {
        lengths.write_header(writer);
        lengths.write_values(writer, a.parts, k - 1, 4);
    }
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        x.write_values(writer, a.points + pair_bytes * i, 1, pair_bytes);
        y.write_values(writer, a.points + pair_bytes * i + 8, 1, pair_bytes);
    }
    bytes.resize(writer.finish());
    return bytes;
}

// The slot passed in must be the one found for this row, since the page write below looks it up
// again by row. Values without a grid stay in the block: the stream is made of deltas, and decode
// refuses paged values in a raw column.
void stdShapeCompressor::place(std::uint32_t row, shape_handle_t& slot) {
    if (!hasGrid || slot.stored || slot.codec != this || slot.data == nullptr) return;
    std::int64_t bits = 0;
    value_stream(slot, &bits);
    // The limit is three bits per byte of page, or three eighths of a page: an 8192-byte page
    // gives 1024 * 24 = 24576 bits, which is 3072 bytes. A value of exactly that length stays in
    // the block.
    if (bits <= std::int64_t{page_size_or_default() / 8} * 24) return;
    const std::vector<std::uint8_t> bytes = value_stream(slot, nullptr);
    heap_buffer_t copy(static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(copy.bytes, bytes.data(), bytes.size());
    // The stream stands in the slot only while its pages are written: should the write fail,
    // the value keeps its coded points, readable and ready to be written again.
    std::uint8_t* const coded = slot.data;
    // Size and ownership are kept with the pointer, because all three describe the coded buffer
    // and have to be put back together if the write throws.
    const std::uint32_t coded_size = slot.size;
    const std::uint8_t coded_owned = slot.owned;
    slot.data = copy.release();
    slot.owned = 1;
    slot.size = static_cast<std::uint32_t>(bytes.size());
    try {
        store_value(*slot_of(row), row);
    } catch (...) {
        slot.free_data();
        slot.data = coded;
        slot.size = coded_size;
        slot.owned = coded_owned;
        throw;
    }
    // Freed only after the pages are written, and only if the slot owned it; arena memory is left
    // to the arena.
    if (coded_owned) kvd_free(coded);
}

// --- statistics ---

void stdShapeCompressor::choose_grid() {
    const node_view_t* view = section_;
    if (view == nullptr || lent_) return;  // rows moved away are coded raw and stay so
    std::vector<double> all;
    std::vector<std::size_t> runs;  // points of each value
    std::vector<std::pair<std::uint32_t, shape_points_t>> values;
    for (std::uint32_t r = view->first_data_row(); r < view->row_count; ++r) {
        shape_handle_t* slot = shape_of(r);
        if (slot == nullptr) continue;
        // The slot is brought to this codec's raw form first, so rebuild below can read it
        // whatever form it arrived in.
        adopt(r, *slot);  // no grid in force: every value fits
        shape_points_t v;
        rebuild(*slot, v);
        // The points of all rows are pooled, since one grid has to serve the whole node. The runs
        // tell the chooser where one value ends and the next begins, so a jump between two shapes
        // need not pass for a delta.
        all.insert(all.end(), v.xy.begin(), v.xy.end());
        runs.push_back(static_cast<std::size_t>(v.points));
        values.emplace_back(r, std::move(v));
    }
    const shape_grid_t grid =
        choose_shape_grid(all.data(), all.size() / 2, shape_grid_sample, shape_grid_min_sample, runs);
    if (!grid.has_grid) return;
    // Every value is coded on the grid aside before any slot takes its new coding: a value left
    // raw while the grid is in force would read as deltas. Should memory run out, the node keeps
    // no grid and every value its raw coding.
    std::vector<shape_handle_t> coded(values.size(), shape_handle_t{});
    // The grid has to be in force before the loop, because code_value decides between deltas and
    // raw doubles by it.
    set_grid(grid);
    try {
        for (std::size_t i = 0; i < values.size(); ++i) code_value(coded[i], values[i].second);
    } catch (...) {
        for (shape_handle_t& c : coded) c.free_data();
        set_grid(shape_grid_t{});
        throw;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        shape_handle_t& slot = *shape_of(values[i].first);
        slot.free_data();
        // The handle is copied with its ownership, so the slot now holds the buffer and the entry
        // in coded must not free it.
        slot = coded[i];
    }
    // Paging comes last because it can throw. By then every slot matches the grid, so a failed
    // page write leaves a readable node with that value still in memory.
    for (auto& [row, v] : values) place(row, *shape_of(row));
}

// Adopts rows as it goes, so slots may change form while being counted. The runs must be passed in
// empty, since rows are added on top of what they hold. The section must be set.
std::int32_t stdShapeCompressor::count_rows(coders_t& c) {
    presence_->reset();
    const node_view_t& view = *section_;
    const bool grid = hasGrid;
    std::int64_t extra = 0;
    std::int32_t values = 0;
    std::uint32_t prev = no_page;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        shape_handle_t* slot = shape_of(r);
        presence_->add_bit(slot != nullptr);
        if (slot == nullptr) continue;
        // The runs are incomplete when this returns, so they must not be used for writing; encode
        // raises on this result.
        if (!adopt(r, *slot)) return shape_unfit_bits;
        ++values;
        const std::int32_t n = slot->point_count;
        const std::int32_t k = slot->part_count;
        c.type.add(&slot->shape_type);
        c.points.add(&slot->point_count);
        c.parts.add(&slot->part_count);
        // Mirrors the condition in encode: a value without points writes no first point, and
        // counting one would distort the run.
        if (grid && n > 0) {
            c.first_x.add(&slot->grid_x);
            c.first_y.add(&slot->grid_y);
        }
        if (slot->stored) {
            c.sizes.add(&slot->size);
            c.offsets.add(&slot->pages.start_offset);
            // Neighbouring values often share a page, so a first page equal to the previous
            // value's last page costs only a flag, as does a last page equal to the first. After a
            // value on pages 5 to 7, one lying wholly on page 7 adds no page number.
            if (slot->pages.first_page != prev) c.first_pages.add(&slot->pages.first_page);
            if (slot->pages.last_page != slot->pages.first_page) c.last_pages.add(&slot->pages.last_page);
            prev = slot->pages.last_page;
            // The two flag bits of a paged value, one for each page number, written whether or not
            // the number follows.
            extra += 2;
            continue;
        }
        if (slot->data == nullptr) throw_engine_error("shape value not in memory");
        const arrays_t a = arrays_of(slot->data, slot->shape_type, n, k);
        if (n > 1) {
            if (grid) {
                c.delta_x.add_run(a.points, n - 1, pair_bytes);
                c.delta_y.add_run(a.points + 8, n - 1, pair_bytes);
            } else {
                // Raw points are priced without statistics: 128 bits for each point after the
                // first here and 128 for the first one below, so three points take 256 + 128 = 384
                // bits.
                extra += raw_point_bits * (n - 1);
            }
        }
        if (!grid && n > 0) extra += raw_point_bits;
        if (k > 1) c.lengths.add_run(a.parts, k - 1, 4);
    }
    const std::int32_t presence_bits = written_presence_bits(*presence_.get());
    // Rows exist but none has a value. A node without rows does not take this branch and is priced
    // with its headers.
    if (presence_->no_present() && presence_->count() != 0) {
        // Nothing of the node is coded on the grid; rows moved away may be, and keep it. The
        // block is the bitmap alone either way.
        if (!lent_) set_grid(shape_grid_t{});
        return index_bits() + presence_bits;
    }
    // Besides the index and the bitmap, the block has one grid bit and, for each value, one bit
    // telling paged from in-block. The sum is 64-bit and is only narrowed after the clamp at the
    // end.
    std::int64_t size = std::int64_t{index_bits()} + presence_bits + 1 + values + extra;
    if (old_format_) size += value_stats32_t().recompute();  // the extra header written for index 1
    // These runs are priced even when nothing was added to them, because encode writes their
    // headers regardless.
    size += c.type.recompute() + c.points.recompute() + c.parts.recompute() + c.lengths.recompute();
    if (grid) {
        size += 4 * 64;  // origin and step of both axes
        size += c.first_x.recompute() + c.first_y.recompute() + c.delta_x.recompute() + c.delta_y.recompute();
        size += c.sizes.recompute() + c.offsets.recompute() + c.first_pages.recompute() + c.last_pages.recompute();
    }
    return size >= shape_unfit_bits ? shape_unfit_bits : static_cast<std::int32_t>(size);
}

// Without a grid the cached size is not used, since the full count may find a grid for the rows
// and change their coding.
std::int32_t stdShapeCompressor::size_bits() { return hasGrid && exact_ ? size_bits_ : fullReCalc(); }

std::int32_t stdShapeCompressor::fullReCalc() {
    // An existing grid is kept, because the slots are coded on it. Only a node without one gets a
    // choice.
    if (!hasGrid) choose_grid();
    coders_t c;
    size_bits_ = count_rows(c);
    exact_ = 1;
    return size_bits_;
}

std::int32_t stdShapeCompressor::append(std::uint32_t row) {
    old_format_ = false;
    if (shape_handle_t* slot = shape_of(row); slot != nullptr) {
        // adopt refuses before it changes anything, so the caller can take the untouched value to
        // another node.
        if (!adopt(row, *slot)) {
            mark_inexact();
            return shape_unfit_bits;
        }
        // Placed before the count below, so that the size already reflects a value moved out to
        // pages.
        place(row, *slot);
    }
    // While the node has no grid, a choice is made here only once its points exceed the sample
    // size. Smaller nodes are counted raw for now, and size_bits or encode will still try for a
    // grid.
    if (!hasGrid) {
        std::int64_t total = 0;
        for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r)
            if (const shape_handle_t* s = shape_of(r)) total += s->point_count;
        if (total > shape_grid_sample) return fullReCalc();
    }
    coders_t c;
    size_bits_ = count_rows(c);
    exact_ = 1;
    return size_bits_;
}

void stdShapeCompressor::release(std::uint32_t row) {
    shape_handle_t* slot = shape_of(row);
    // A slot without this codec is left alone, so releasing the same row twice does nothing the
    // second time.
    if (slot == nullptr || slot->codec != this) return;
    shape_points_t v;
    // The points are copied out while the grid and any pages are still there to read from.
    rebuild(*slot, v);
    const std::uint32_t size = checked_shape_buffer_size(v.type, v.points, v.parts);
    heap_buffer_t buffer(size);
    ravel::shp_t shape;
    if (!shape.attach_init(buffer.bytes, size, v.type, v.points, v.parts)) throw_engine_error("out of memory");
    fill_shape(shape, v);
    // The pages go only after the plain buffer is complete. Freed earlier, a failed allocation
    // above would leave the slot pointing at pages that no longer hold its value.
    if (slot->stored) free_value_pages(*slot_of(row), row);
    slot->free_data();
    slot->data = buffer.release();
    slot->size = size;
    slot->owned = 1;
    slot->stored = 0;
    slot->pages = page_ref_t{};
    // Without a codec the slot is read as a plain shape buffer, the form foreign_points accepts
    // when the row enters another node.
    slot->codec = nullptr;
    if (v.points > 0) {
        slot->first_x = v.xy[0];
        slot->first_y = v.xy[1];
    }
}

std::int32_t stdShapeCompressor::remove(std::uint32_t row) {
    release(row);
    mark_inexact();
    // The number returned is from the last count and still includes the row; the inexact mark says
    // so.
    return size_bits_;
}

void stdShapeCompressor::undo_append(std::uint32_t row, bool) {
    release(row);
    mark_inexact();
}

// --- stored column ---

void stdShapeCompressor::encode(bit_writer_t& writer) {
    // The last chance for a grid: nodes too small for append to try one get theirs before they are
    // written.
    if (!hasGrid) choose_grid();
    coders_t c;
    // Headers precede the values in the block, so all rows have to be counted before the first bit
    // is written. The count also adopts rows that still have a foreign form.
    size_bits_ = count_rows(c);
    exact_ = 1;
    if (size_bits_ == shape_unfit_bits) throw_engine_error("shape value does not fit the column's grid");
    // A false result means that the bitmap is the whole block, and decode stops at the same point.
    if (!presence_.write_with_index(writer)) return;
    const bool grid = hasGrid;
    writer.put_bits(grid ? 1 : 0, 1);
    if (old_format_) {
        // A block that never held a row still answers index 1, which is read with the old
        // form's extra header: an empty one is written, or the block would not read back.
        value_stats32_t empty;
        empty.write_header(writer);
    }
    c.type.write_header(writer);
    c.points.write_header(writer);
    c.parts.write_header(writer);
    if (grid) {
        c.first_x.write_header(writer);
        c.first_y.write_header(writer);
        c.delta_x.write_header(writer);
        c.delta_y.write_header(writer);
        put_double(writer, originX);
        put_double(writer, originY);
        put_double(writer, stepX);
        put_double(writer, stepY);
        // The four page runs exist only in a grid block, since place does not page a value without
        // a grid.
        c.sizes.write_header(writer);
        c.offsets.write_header(writer);
        c.first_pages.write_header(writer);
        c.last_pages.write_header(writer);
    }
    c.lengths.write_header(writer);
    const node_view_t& view = *section_;
    std::uint32_t prev = no_page;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        const shape_handle_t* slot = shape_of(r);
        if (slot == nullptr) continue;
        const std::int32_t n = slot->point_count;
        const std::int32_t k = slot->part_count;
        c.type.write_values(writer, &slot->shape_type, 1, 4);
        c.points.write_values(writer, &slot->point_count, 1, 4);
        c.parts.write_values(writer, &slot->part_count, 1, 4);
        if (n > 0) {
            if (grid) {
                c.first_x.write_values(writer, &slot->grid_x, 1, 8);
                c.first_y.write_values(writer, &slot->grid_y, 1, 8);
            } else {
                put_double(writer, slot->first_x);
                // Raw values write the first point here and start at point 1 further down, so no
                // coordinate is written twice.
                put_double(writer, slot->first_y);
            }
        }
        writer.put_bits(slot->stored ? 1 : 0, 1);
        if (slot->stored) {
            c.sizes.write_values(writer, &slot->size, 1, 4);
            c.offsets.write_values(writer, &slot->pages.start_offset, 1, 4);
            // The flag reads as "same as before": one means no number follows. count_rows compares
            // the same pages, which keeps the run's statistics in line with what is written.
            if (slot->pages.first_page == prev) {
                writer.put_one();
            } else {
                writer.put_zero();
                c.first_pages.write_values(writer, &slot->pages.first_page, 1, 4);
            }
            if (slot->pages.last_page == slot->pages.first_page) {
                writer.put_one();
            } else {
                writer.put_zero();
                c.last_pages.write_values(writer, &slot->pages.last_page, 1, 4);
            }
            prev = slot->pages.last_page;
            continue;
        }
        const arrays_t a = arrays_of(slot->data, slot->shape_type, n, k);
        if (n > 1) {
            if (grid) {
                // The pair stride lets a run pick every second number of the array, so all x
                // deltas go out before the y deltas. Only n - 1 pairs are taken, as the last one
                // holds doubles.
                c.delta_x.write_values(writer, a.points, n - 1, pair_bytes);
                c.delta_y.write_values(writer, a.points + 8, n - 1, pair_bytes);
            } else {
                for (std::int32_t i = 1; i < n; ++i) put_double(writer, load_f64(a.points + pair_bytes * i));
                for (std::int32_t i = 1; i < n; ++i) put_double(writer, load_f64(a.points + pair_bytes * i + 8));
            }
        }
        // The last part's length is left out; it follows from the point count.
        if (k > 1) c.lengths.write_values(writer, a.parts, k - 1, 4);
    }
}

void stdShapeCompressor::decode(bit_reader_t& reader) {
    lent_ = false;
    clear();
    // clear keeps the grid of a section that has rows, so it is dropped here explicitly. A raw
    // block must not be read with a grid left over from earlier content.
    set_grid(shape_grid_t{});
    if (!presence_.read_with_index(reader)) {
        old_format_ = false;
        mark_inexact();
        return;
    }
    const bool grid = reader.get_bits(1) != 0;
    if (old_format_) {
        // The old form's extra header: read and ignored.
        value_stats32_t ignored;
        ignored.read_header(reader);
        old_format_ = false;
    }
    coders_t c;
    c.type.read_header(reader);
    c.points.read_header(reader);
    c.parts.read_header(reader);
    if (grid) {
        c.first_x.read_header(reader);
        c.first_y.read_header(reader);
        c.delta_x.read_header(reader);
        c.delta_y.read_header(reader);
        shape_grid_t g;
        g.has_grid = true;
        g.origin_x = get_double(reader);
        g.origin_y = get_double(reader);
        g.step_x = get_double(reader);
        g.step_y = get_double(reader);
        // Coordinates are computed as number times step plus origin, and rebase divides by the
        // step. The negated comparisons demand a step above zero.
        if (!std::isfinite(g.origin_x) || !std::isfinite(g.origin_y) || !std::isfinite(g.step_x) ||
            !std::isfinite(g.step_y) || !(g.step_x > 0) || !(g.step_y > 0))
            throw_engine_error("damaged shape column: bad grid");
        // In force before the rows are read, because the first points below are computed from its
        // step and origin.
        set_grid(g);
        c.sizes.read_header(reader);
        c.offsets.read_header(reader);
        c.first_pages.read_header(reader);
        c.last_pages.read_header(reader);
    }
    c.lengths.read_header(reader);
    const node_view_t& view = *section_;
    std::uint32_t prev = no_page;
    // The runs keep a reference to the last number read: every number lands in these, which
    // live as long as the runs.
    std::int32_t counts[3] = {0, 0, 0};
    std::int64_t gx = 0, gy = 0;
    page_ref_t ref{};
    std::uint32_t bytes = 0;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        shape_handle_t* slot = shape_of(r);
        if (slot == nullptr) continue;
        // The row may still hold a value from before, so its data goes before the slot is
        // refilled.
        slot->free_data();
        slot->pages = page_ref_t{};
        slot->stored = 0;
        slot->codec = this;
        slot->first_x = slot->first_y = 0;
        slot->grid_x = slot->grid_y = 0;
        // Until the counts are checked the slot holds the null shape, so a failed read leaves
        // nothing that a later rebuild could take for a value.
        slot->shape_type = slot->point_count = slot->part_count = 0;
        c.type.read_values(reader, &counts[0], 1, 4);
        c.points.read_values(reader, &counts[1], 1, 4);
        c.parts.read_values(reader, &counts[2], 1, 4);
        const std::int32_t type = counts[0], n = counts[1], k = counts[2];
        if (!standard_shape_type(type)) damaged();
        // The type and counts have to pass before they size a buffer, and the result is also the
        // exact size of that buffer.
        const std::uint32_t size = checked_shape_buffer_size(type, n, k);
        gx = gy = 0;
        double fx = 0, fy = 0;
        if (n > 0) {
            if (grid) {
                c.first_x.read_values(reader, &gx, 1, 8);
                c.first_y.read_values(reader, &gy, 1, 8);
                fx = static_cast<double>(gx) * stepX + originX;
                fy = static_cast<double>(gy) * stepY + originY;
            } else {
                fx = get_double(reader);
                fy = get_double(reader);
            }
        }
        const bool paged = reader.get_bits(1) != 0;
        if (paged) {
            // The stream in the pages holds deltas, which mean nothing without a grid.
            if (!grid) damaged();
            ref = page_ref_t{};
            c.sizes.read_values(reader, &bytes, 1, 4);
            c.offsets.read_values(reader, &ref.start_offset, 1, 4);
            if (reader.get_bits(1) != 0) {
                // A first value cannot share a page with a predecessor, so the flag is refused
                // there.
                if (prev == no_page) damaged();
                ref.first_page = prev;
            } else {
                c.first_pages.read_values(reader, &ref.first_page, 1, 4);
            }
            if (reader.get_bits(1) != 0)
                ref.last_page = ref.first_page;
            else
                c.last_pages.read_values(reader, &ref.last_page, 1, 4);
            const blob_pages_t source = pages();
            const std::uint32_t data_bytes = source.data_bytes();
            // Passing this test also means that data_bytes is not zero, so the remainder below is
            // defined.
            if (ref.start_offset >= data_bytes) damaged();
            // The end offset is derived, not stored: with 8000 data bytes a page, a start of 7000
            // and 3000 bytes, it is 10000 % 8000 = 2000. The sum is 64-bit so that a large length
            // cannot wrap.
            ref.end_offset = static_cast<std::uint32_t>((std::uint64_t{ref.start_offset} + bytes) % data_bytes);
            if (!blob_ref_plausible(ref, bytes, data_bytes, source.page_count()))
                throw_engine_error("shape column: pages outside the storage");
            slot->pages = ref;
            slot->size = bytes;
            slot->stored = 1;
            prev = ref.last_page;
        } else {
            // Raw points take a fixed 128 bits each, so a count larger than the block can hold is
            // caught before the buffer is allocated. The first point has been read already, hence
            // n - 1.
            if (n > 1 && !grid) reader.require(static_cast<std::uint64_t>(raw_point_bits) * static_cast<std::uint64_t>(n - 1));
            auto* buffer = static_cast<std::uint8_t*>(view.arena != nullptr ? view.arena->alloc(std::size_t{size} + 1)
                                                                            : kvd_alloc(std::size_t{size} + 1));
            if (buffer == nullptr) throw_engine_error("out of memory");
            std::memset(buffer, 0, std::size_t{size} + 1);
            ravel::init_shape_buffer(buffer, size, type, n, k, 0);
            slot->data = buffer;
            slot->size = size;
            // Arena memory is not the slot's to free, while heap memory is.
            slot->owned = view.arena == nullptr ? 1 : 0;
            const arrays_t a = arrays_of(buffer, type, n, k);
            if (n > 0 && !grid) {
                store_f64(a.points, fx);
                store_f64(a.points + 8, fy);
            }
            if (n > 1) {
                if (grid) {
                    // The deltas fill pairs 0 to n - 2 and leave the last pair free for the point
                    // stored below.
                    c.delta_x.read_values(reader, a.points, n - 1, pair_bytes);
                    c.delta_y.read_values(reader, a.points + 8, n - 1, pair_bytes);
                } else {
                    for (std::int32_t i = 1; i < n; ++i) store_f64(a.points + pair_bytes * i, get_double(reader));
                    for (std::int32_t i = 1; i < n; ++i) store_f64(a.points + pair_bytes * i + 8, get_double(reader));
                }
            }
            if (n > 0 && grid) {
                // The last entry keeps the last point as rebuilt.
                double lx = fx, ly = fy;
                // For a single point the loop does not run, and the last entry is the first point
                // itself.
                for (std::int32_t i = 0; i + 1 < n; ++i) {
                    lx = static_cast<double>(load_i64(a.points + pair_bytes * i)) * stepX + lx;
                    ly = static_cast<double>(load_i64(a.points + pair_bytes * i + 8)) * stepY + ly;
                }
                store_f64(a.points + pair_bytes * (n - 1), lx);
                store_f64(a.points + pair_bytes * (n - 1) + 8, ly);
            }
            if (k > 1) {
                c.lengths.read_values(reader, a.parts, k - 1, 4);
                std::vector<std::int32_t> starts;
                // The lengths are checked here at load, and the last start, which the block does
                // not carry, is computed for the last entry. For lengths 3 and 4 that entry
                // becomes 7.
                starts_from_lengths(a.parts, k, n, starts);
                store_i32(a.parts + 4 * (k - 1), starts.back());
            }
        }
        // The slot takes its type and counts only after everything of the value was read and
        // checked, which ends the null-shape state set at the top of the loop.
        slot->first_x = fx;
        slot->first_y = fy;
        slot->grid_x = gx;
        slot->grid_y = gy;
        slot->shape_type = type;
        slot->point_count = n;
        slot->part_count = k;
    }
    // Whatever form was read, the block will be written back in the form without the extra header.
    // The size was not counted while reading, so it is marked inexact.
    old_format_ = false;
    mark_inexact();
}

void register_std_shape_compressors() {
    // Both classes share one family, so the index alone tells them apart. Swapping or changing the
    // numbers would hand stored blocks to the wrong class.
    register_compressor<stdShapeCompressor>(family_shape, 1);
    register_compressor<stdShapeCompressor1>(family_shape, 3);
}

}  // namespace kvd
