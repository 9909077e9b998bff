// kvd::BTree2dRectSpatial and kvd::spatial_search_t: the spatial index of a table, a B-tree of
// rows (rect key, 64-bit object id) in the order of the keys' interleaved form (spatial_key.h),
// which is a Z-order curve over the four coordinates (x minimum, x maximum, y minimum,
// y maximum) of the rectangles on the index's grid.
//
// A rectangle query is a box in that four-dimensional space. The search seeks the tree to the
// box's low corner and scans while the keys stay below its high corner; a box reaching past the
// current leaf is split in two along its highest differing key bit, so that each box is scanned
// within one leaf and far parts of the curve are reached by seeks.
//
// Grid mapping of a world coordinate v on an axis with origin o (the full extent's minimum) and
// cell size c: (v - o) / c + 0.5, clamped to 0 .. 4294967295, integer part; 0 when c is 0. When c
// is the axis's width w over the cell count n, it is worked as n * (v - o) / w + 0.5, the form the
// keys of stored rows are made in, so that both round alike. A grid coordinate g converts back as
// o + g * c (on an axis without width, where keys are made from n * (v - o), as o + g / n).
#pragma once

#include "core/bbox.h"
#include "core/shape.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "db/catalog/tree_scan.h"

namespace kvd {

class TableDef;
class page_cache_t;
class server_trx_t;
class tree_handle_t;
struct row_t;
struct spatial_key_t;

// Search modes.
enum spatial_mode_t : std::int32_t {
    spatial_intersects = 0,  // the rectangle meets the query rectangle
    spatial_contains = 1,    // the rectangle contains the query rectangle
    spatial_within = 2,      // the rectangle lies within the query rectangle
    spatial_shape = 3,       // the rectangle meets the query shape
};

class spatial_search_t;

class BTree2dRectSpatial {
public:
    // The index over `tree` (rows rect, 64-bit id; both must outlive the index). The full extent
    // is {xmin, ymin, xmax, ymax}. Raises:
    //   "given fullExtent is invalid (X)": a NaN bound or cell size; with a cell size of at least
    //       2.220446e-16, xmin + cell size not below xmax; with a smaller one, an extent wider
    //       than 2.220446e-16 (a narrower one becomes exactly degenerate, cell size 1);
    //   "given fullExtent is invalid (Y)": the same on y;
    //   "gridSizeX is too small" / "gridSizeY is too small": the extent spans more than
    //       4294967295 cells.
    BTree2dRectSpatial(page_cache_t& cache, tree_handle_t& tree, double cell_x, double cell_y,
                       const double full_extent[4], std::int32_t cell_count);

    // The spatial index of the table's first spatial index for the transaction, from its grid
    // parameters ("xmin", "xmax", "ymin", "ymax", "ncells"); a table without one gets the grid
    // defaults (an extent from 1e60 to -1e60, which becomes degenerate) over the tree that
    // TableDef::open_index gives for index `number` and kind 3. Null when there is no such tree.
    static std::unique_ptr<BTree2dRectSpatial> open(TableDef& table, std::int32_t number, server_trx_t* trx);
    // Raises what the constructor raises for the grid open() makes from an index's parameters:
    // the full extent {xmin, ymin, xmax, ymax} in `cell_count` cells per axis.
    static void check_grid(const double full_extent[4], std::int32_t cell_count);

    // Restarts the cursor; true with the first match's id in the cursor, false when none (also
    // for a query wholly beside the full extent, further than stored keys reach). Raises
    // "moveFirst: invalid extent (X)" / "(Y)" for an inverted or NaN query.
    bool search_first(spatial_search_t& cursor);
    // The next match; false at the end, with the cursor's path released.
    // Both raise "damaged spatial index: entries out of order" for a tree a damaged file holds
    // out of order (and "damaged spatial index: entry without a key"); the search has then
    // ended, with nothing pinned.
    bool search_next(spatial_search_t& cursor);

    // The world rectangle of a key.
    ravel::bbox_t grid_to_extent(const spatial_key_t& key) const;
    // Grid coordinates of world coordinates.
    std::uint32_t grid_x(double v) const;
    std::uint32_t grid_y(double v) const;
    // The 64-bit id in column 1 of a row of the tree (0 when absent).
    std::int64_t entry_id(const row_t& row) const;

    // {xmin, ymin, xmax, ymax}, after validation.
    const double* full_extent() const { return full_; }
    double cell_x() const { return cell_x_; }
    double cell_y() const { return cell_y_; }
    std::int32_t cell_count() const { return cells_; }
    tree_handle_t& tree() const { return tree_; }
    page_cache_t& cache() const { return cache_; }

private:
    page_cache_t& cache_;
    tree_handle_t& tree_;
    double full_[4];
    double cell_x_;
    double cell_y_;
    std::int32_t cells_;
    // The axis's cell size is its width over the cell count: coordinates map as the stored keys'.
    bool by_count_x_ = false;
    bool by_count_y_ = false;
};

// One query over a spatial index; made by the caller, run with search_first / search_next.
class spatial_search_t {
public:
    // A rectangle query {xmin, ymin, xmax, ymax} in mode 0, 1 or 2.
    spatial_search_t(BTree2dRectSpatial& index, const double extent[4], std::int32_t mode, server_trx_t* trx);
    // A shape query (mode 3): the shape (not copied; it must outlive the search) and its extent.
    spatial_search_t(BTree2dRectSpatial& index, const ravel::shp_t& shape, server_trx_t* trx);
    ~spatial_search_t();
    spatial_search_t(const spatial_search_t&) = delete;
    spatial_search_t& operator=(const spatial_search_t&) = delete;

    // The id of the last match.
    std::int64_t id() const { return id_; }
    // Whether the search holds nodes pinned.
    bool pinned() const { return scan_.pinned(); }

private:
    friend class BTree2dRectSpatial;

    // Interleaved key, most significant word first.
    using key_t = std::uint32_t[4];
    struct box_t {
        std::uint32_t low[4];
        std::uint32_t high[4];
        std::int32_t bit;  // highest key bit that may still differ
    };

    void start();
    // Runs the walk; resume continues the scan after the last match inside the top box.
    bool walk(bool resume);
    void end();
    // Ends the search, so that nothing stays pinned, and raises the damage.
    [[noreturn]] void damaged(const char* what);
    bool matches(const spatial_key_t& key) const;
    // Splits the top box along its highest differing bit; false when low and high are equal.
    bool split_top();

    BTree2dRectSpatial& index_;
    server_trx_t* trx_;
    tree_scan_t scan_;
    std::int32_t mode_;
    double extent_[4];
    const ravel::shp_t* shape_ = nullptr;
    // Coordinates (x min, x max, y min, y max) of the query box's corners.
    std::uint32_t low_corner_[4] = {};
    std::uint32_t high_corner_[4] = {};
    std::vector<box_t> boxes_;  // the stack, top last; its storage is reused by every search
    bool popped_ = false;
    std::int64_t id_ = 0;
    std::unique_ptr<row_t> seek_row_;
};

}  // namespace kvd
