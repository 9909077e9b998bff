// The standard shape column compressors: kvd::stdShapeCompressor (shape family entry 1) and
// kvd::stdShapeCompressor1 (entry 3). They code the shape values of one node: per value its
// type, point count and part count, its first point, the point-to-point deltas and the part
// lengths. When the block's coordinates admit a grid (shape_grid.h) the points are grid
// integers; otherwise raw doubles. Only x and y are held: a value with Z, M, IDs, curves or
// patches is refused ("shape value not supported by the standard shape column").
//
// Stored column, after the compressor index (bit_stream.h order; "header" is a value run's
// stored header and "value" one of its entries, value_stats.h; all runs 32-bit unless named
// 64-bit, width field 6 bits):
//     presence bitmap with its index      (presence_bits.h; every row absent: the column ends)
//     G                1 bit              1: points on a grid
//     [old form only]  one 32-bit header, read and ignored (entry 1 before its first value;
//                      never written: every block is written in the entry 3 form)
//     headers          type, point count, part count
//     G = 1:           headers of first x, first y, point x, point y (64-bit runs);
//                      origin x, origin y, step x, step y (raw doubles, put_u64 of their bits);
//                      headers of sizes, first-page offsets, first pages, last pages
//     header           part lengths
//     per present row in row order (the link entry excluded), n points and k parts:
//         type, n, k                       one value each
//         n > 0:   G: first grid x, first grid y (first x / first y runs)
//                  else: first x, first y as raw doubles
//         P        1 bit, 1 when the value lies in the page chain (always 0 without G)
//         P = 1:   size in bytes (sizes), offset in the first page (offsets); 1 when the first
//                  page is the previous paged value's last page, else 0 and the first page;
//                  1 when the last page is the first page, else 0 and the last page
//         P = 0:   n > 1: G: the x deltas of points 1..n-1 (point x run), then the y deltas
//                         (point y run); else the x coordinates of points 1..n-1 as raw
//                         doubles, then their y coordinates
//                  k > 1: the lengths of parts 0..k-2 (part lengths run)
//
// Value in the page chain (blob_chain.h geometry, data area C = page size - 32): its own stream
//     header of its x run, header of its y run (64-bit)
//     k > 1: header of its part run (32-bit), then the lengths of parts 0..k-2
//     for each point i = 1..n-1: its x delta, then its y delta
// closed at a byte boundary; its byte length is the value's size. A value goes to pages when
// its stream takes more than (page size / 8) x 24 bits; the P bit records the choice.
//
// In-memory coded form of a value (what a slot holds after this compressor coded or decoded
// it): the slot's codec is this compressor; its first point and first grid point are in the
// slot; its data is a shape buffer with a valid header whose part array holds the lengths of
// parts 0..k-2 (the last entry keeps its start) and whose point array holds, on a grid, the
// deltas of points 1..n-1 as pairs of signed 64-bit integers (the last entry the last point as
// rebuilt), and without a grid the points themselves. A paged value has no data in memory.
//
// A grid is chosen when the points of the node first pass shape_grid_sample while appending, or
// at a full recalculation of a node with at least shape_grid_min_sample points; it stays until
// reset_statistics. A value appended to a node with a grid that the grid cannot hold within
// shape_grid_tolerance is priced at shape_unfit_bits before anything of it changes, so the
// node writer ends the node first; encode raises "shape value does not fit the column's grid"
// if it is still there.
#pragma once

#include "db/compress/blob_compressors.h"
#include "db/compress/presence_bits.h"
#include "db/compress/shape_grid.h"
#include "db/compress/shape_grid_info.h"
#include "db/engine/shape_slot.h"

#include <cstdint>
#include <vector>

namespace ravel {
class shp_t;
struct bbox_t;
}  // namespace ravel

namespace kvd {

// A size no node holds: the price of a value the node's grid cannot take.
inline constexpr std::int32_t shape_unfit_bits = 0x40000000;
// Points sampled for the grid, and the fewest that give one.
inline constexpr std::int32_t shape_grid_sample = 100;
inline constexpr std::int32_t shape_grid_min_sample = 50;

// A value's type, counts, points (x, y pairs) and part starts, rebuilt from any form.
struct shape_points_t {
    std::int32_t type = 0;
    std::int32_t points = 0;
    std::int32_t parts = 0;
    std::vector<double> xy;
    std::vector<std::int32_t> starts;
};

// True for the types the standard form holds: the null shape, points, multipoints, polylines
// and polygons, without Z, M, IDs or curves.
bool standard_shape_type(std::int32_t type);

class stdShapeCompressor : public baseBlobCompressor, public gridInfo {
public:
    // Entry 1: reads the old form's extra header until it holds or reads its first value.
    stdShapeCompressor() : stdShapeCompressor(true) {}
    ~stdShapeCompressor() override = default;

    std::int32_t index() const override { return old_format_ ? 1 : 3; }
    void set_column(std::uint32_t column) override;
    void set_section(node_view_t* section) override;
    std::int32_t append(std::uint32_t row) override;
    std::int32_t append_saved(std::uint32_t row) override { return append(row); }
    std::int32_t insert(std::uint32_t row) override { return append(row); }
    // Releases the value's pages; the row leaves the node afterwards.
    std::int32_t remove(std::uint32_t row) override;
    // The row goes to another node: its value returns to a plain shape buffer (its pages freed).
    void undo_append(std::uint32_t row, bool restore) override;
    // Keeps the grid while the node holds rows (they are coded on it); drops it for an empty node,
    // unless rows coded on it were moved away (below).
    void clear() override;
    void encode(bit_writer_t& writer) override;
    void decode(bit_reader_t& reader) override;
    // Drops the grid too, and forgets rows moved away: nothing may read them through this
    // compressor afterwards.
    void reset_statistics() override;
    void copy_statistics(const stdACompressor& other) override;
    // Rows from `row` on left the node (the view ends there) or came to it. Rows that left are
    // still coded in this compressor's form, and read through it until another node's compressor
    // takes them over: from then on the form stays as it is (the grid, or none) until
    // reset_statistics or decode, even when the rows left are all absent or the node is emptied.
    void rows_changed(std::uint32_t row, bool split) override;
    std::int32_t size_bits() override;
    std::int32_t final_size_bits() override { return fullReCalc(); }
    // Chooses a grid when none is in force, then the exact size of the column.
    std::int32_t fullReCalc() override;
    blob_handle_t* slot_of(std::uint32_t row) const override;

    // The operations behind the gridInfo callbacks, for a slot coded by this compressor (false
    // for another slot). A damaged value raises the engine error.
    //     the value rebuilt; the shape's buffer from the arena when one is given
    bool shape_value(const shape_handle_t& slot, ravel::shp_t& shape, arena_t* arena) const;
    //     false for a value without points
    bool extent_value(const shape_handle_t& slot, ravel::bbox_t& box) const;
    //     the cursor holds the points getShape builds, their part starts and, on a grid, the
    //     points' grid coordinates
    bool open_cursor(const shape_handle_t& slot, shape_point_cursor_t& cursor) const;
    //     count > 0: up to count next points as doubles; count < 0: the next point as grid
    //     integers (on a grid only)
    static std::int32_t read_cursor(shape_point_cursor_t& cursor, void* out, std::int32_t count);

    // Points and part starts of a slot coded by this compressor (false for another slot), and
    // on a grid with `grid_xy` the points' grid coordinates.
    bool rebuild(const shape_handle_t& slot, shape_points_t& out, std::vector<std::int64_t>* grid_xy = nullptr) const;

    const bitCompressor& presence() const { return *presence_.get(); }

protected:
    explicit stdShapeCompressor(bool old_format);

private:
    struct coders_t;

    shape_handle_t* shape_of(std::uint32_t row) const;
    // The value of a slot not coded here (a plain buffer or another codec's value).
    shape_points_t foreign_points(const shape_handle_t& slot) const;
    // Writes the value into the slot in this compressor's in-memory form for the current grid.
    void code_value(shape_handle_t& slot, const shape_points_t& value);
    // Codes a row's value here unless it already is; false when the grid cannot hold it.
    bool adopt(std::uint32_t row, shape_handle_t& slot);
    // Takes over a paged value of another compressor of this class whose grid matches; false
    // when it cannot.
    bool rebase(shape_handle_t& slot);
    // Moves a gridded value in memory whose own stream is large into the page chain.
    void place(std::uint32_t row, shape_handle_t& slot);
    // The value's own stream (the paged form) from its in-memory coded form.
    std::vector<std::uint8_t> value_stream(const shape_handle_t& slot, std::int64_t* bits) const;
    // The grid of the node's points (none below shape_grid_min_sample), every value recoded.
    void choose_grid();
    // The node's statistics counted into the coders; the size in bits (index included).
    std::int32_t count_rows(coders_t& coders);
    // A row's value back to a plain shape buffer (heap, owned), its pages freed.
    void release(std::uint32_t row);
    std::uint32_t page_size_or_default() const;

    presence_bits_t presence_;
    bool old_format_ = false;
    bool lent_ = false;  // rows coded in this form were moved to another node
};

// Entry 3: the current form.
class stdShapeCompressor1 : public stdShapeCompressor {
public:
    stdShapeCompressor1() : stdShapeCompressor(false) {}
};

// Registers both classes in the factory.
void register_std_shape_compressors();

}  // namespace kvd
