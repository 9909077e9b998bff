#include "db/catalog/spatial_index.h"

#include "db/catalog/catalog_defs.h"
#include "db/catalog/schema.h"
#include "db/catalog/shape_box.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"
#include "db/runtime/error.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kvd {

namespace {

// Below this a cell size or an extent width counts as zero (2^-52).
constexpr double smallest_cell = 2.220446e-16;
// Grid coordinates are unsigned 32-bit.
constexpr double largest_grid = 4294967295.0;

// Validates one axis of the full extent; see the constructor's comment.
void check_axis(double& minimum, double& maximum, double& cell, const char* invalid, const char* too_small)
{
    if (std::isnan(minimum) || std::isnan(maximum) || std::isnan(cell))
        throw_engine_error(invalid);
    if (cell >= smallest_cell) {
        if (!(minimum + cell < maximum))
            throw_engine_error(invalid);
    } else {
        if (maximum - minimum > smallest_cell)
            throw_engine_error(invalid);
        maximum = minimum;
        cell = 1;
    }
    if (maximum - minimum > cell * largest_grid)
        throw_engine_error(too_small);
}

// Whether an axis's grid is the cell count's own: keys of stored rows are made from the count
// (spatial_key_t::from_extent: n * (v - origin) / width), and a coordinate on half a cell must
// round the same way when searched, or a point is missed by a window that only touches it.
bool grid_by_count(double minimum, double maximum, double cell, std::int32_t count)
{
    return count > 0 && maximum > minimum && cell == (maximum - minimum) / count;
}

std::uint32_t grid_of(double v, double origin, double cell, double width, std::int32_t count, bool by_count)
{
    if (cell == 0)
        return 0;
    double g = (by_count ? count * (v - origin) / width : (v - origin) / cell) + 0.5;
    if (!(g >= 0))
        return 0;  // negative, or NaN from an infinite cell size
    if (g > largest_grid)
        g = largest_grid;
    return static_cast<std::uint32_t>(g);
}

double clamp(double v, double low, double high) { return v < low ? low : (v > high ? high : v); }

// The grid coordinate a query's bound reaches on an axis: the clamped one, or, for a bound past
// the full extent's maximum, its own up to the count's cell after the last. Stored keys are made
// without clamping: a box starting between half a cell and a cell and a half past the maximum
// gets that cell as its minimum (its maximum is held on the last cell), and a query pulled back
// onto the border would never reach it, in any mode.
std::uint32_t reach_past_maximum(std::uint32_t clamped, std::uint32_t unclamped, std::int32_t count)
{
    const std::uint64_t beyond = count > 0 ? static_cast<std::uint64_t>(count) + 1 : 0;
    const std::uint64_t reach = std::min<std::uint64_t>(unclamped, beyond);
    return reach > clamped ? static_cast<std::uint32_t>(reach) : clamped;
}

// Whether a query lies wholly beside the full extent, further than any stored key reaches.
// Pulled inside, it would meet the rows on the border however far away it lies. Keys of stored
// rows reach less than three cells past the full extent (spatial_key_t::from_extent refuses
// more), cells of the count's grid: the width over the count, or one over the count on an axis
// without width, where keys are made from n * (v - origin).
bool beside_grid(const double q[4], const double full[4], double cell_x, double cell_y, std::int32_t count)
{
    for (int axis = 0; axis < 2; ++axis) {
        const double minimum = full[axis], maximum = full[axis + 2];
        double cell = axis == 0 ? cell_x : cell_y;
        if (minimum == maximum && count > 0)
            cell = 1.0 / count;
        const double reach = 3 * cell;
        if (q[axis + 2] < minimum - reach || q[axis] > maximum + reach)
            return true;
    }
    return false;
}

// Lexicographic order of interleaved keys (most significant word first).
int compare_keys(const std::uint32_t* a, const std::uint32_t* b)
{
    for (int i = 0; i < 4; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

void interleave(const std::uint32_t corner[4], std::uint32_t out[4])
{
    spatial_key_t key{};
    key.set_from_grid(static_cast<std::int32_t>(corner[0]), static_cast<std::int32_t>(corner[1]),
                      static_cast<std::int32_t>(corner[2]), static_cast<std::int32_t>(corner[3]));
    std::memcpy(out, key.interleaved, sizeof key.interleaved);
}

// Bit m of a key (0 the least significant of all 128).
bool key_bit(const std::uint32_t* key, int m) { return ((key[3 - m / 32] >> (m % 32)) & 1u) != 0; }
void set_key_bit(std::uint32_t* key, int m, bool on)
{
    const std::uint32_t mask = 1u << (m % 32);
    if (on)
        key[3 - m / 32] |= mask;
    else
        key[3 - m / 32] &= ~mask;
}

const spatial_key_t* key_of(const row_layout_t& layout, const row_t& row)
{
    spatial_key_t* key = nullptr;
    if (!layout.get_rect(row, 0, &key))
        return nullptr;
    return key;
}

}  // namespace

// ---- BTree2dRectSpatial ----

BTree2dRectSpatial::BTree2dRectSpatial(page_cache_t& cache, tree_handle_t& tree, double cell_x, double cell_y,
                                       const double full_extent[4], std::int32_t cell_count)
    : cache_(cache), tree_(tree), cell_x_(cell_x), cell_y_(cell_y), cells_(cell_count)
{
    std::memcpy(full_, full_extent, sizeof full_);
    check_axis(full_[0], full_[2], cell_x_, "given fullExtent is invalid (X)", "gridSizeX is too small");
    check_axis(full_[1], full_[3], cell_y_, "given fullExtent is invalid (Y)", "gridSizeY is too small");
    by_count_x_ = grid_by_count(full_[0], full_[2], cell_x_, cells_);
    by_count_y_ = grid_by_count(full_[1], full_[3], cell_y_, cells_);
}

std::unique_ptr<BTree2dRectSpatial> BTree2dRectSpatial::open(TableDef& table, std::int32_t number, server_trx_t* trx)
{
    double xmin, xmax, ymin, ymax;
    std::int64_t cells;
    table.spatial_grid(xmin, xmax, ymin, ymax, cells);
    tree_handle_t* tree = table.open_index(number, trx, index_spatial);
    if (tree == nullptr)
        return nullptr;
    const double extent[4] = {xmin, ymin, xmax, ymax};
    return std::make_unique<BTree2dRectSpatial>(table.schema()->page_cache(), *tree, (xmax - xmin) / cells,
                                                (ymax - ymin) / cells, extent, static_cast<std::int32_t>(cells));
}

void BTree2dRectSpatial::check_grid(const double full_extent[4], std::int32_t cell_count)
{
    double full[4];
    std::memcpy(full, full_extent, sizeof full);
    double cell_x = (full[2] - full[0]) / cell_count;
    double cell_y = (full[3] - full[1]) / cell_count;
    check_axis(full[0], full[2], cell_x, "given fullExtent is invalid (X)", "gridSizeX is too small");
    check_axis(full[1], full[3], cell_y, "given fullExtent is invalid (Y)", "gridSizeY is too small");
}

std::uint32_t BTree2dRectSpatial::grid_x(double v) const
{
    return grid_of(v, full_[0], cell_x_, full_[2] - full_[0], cells_, by_count_x_);
}
std::uint32_t BTree2dRectSpatial::grid_y(double v) const
{
    return grid_of(v, full_[1], cell_y_, full_[3] - full_[1], cells_, by_count_y_);
}

ravel::bbox_t BTree2dRectSpatial::grid_to_extent(const spatial_key_t& key) const
{
    ravel::bbox_t box;
    box.state = ravel::bbox_t::finite;
    // On an axis without width keys are made from n * (v - origin), a cell being 1 / n there;
    // the cell size 1 the grid keeps for its mapping would widen each key to a whole unit.
    const double step_x = full_[0] == full_[2] && cells_ > 0 ? 1.0 / cells_ : cell_x_;
    const double step_y = full_[1] == full_[3] && cells_ > 0 ? 1.0 / cells_ : cell_y_;
    box.xmin = static_cast<std::uint32_t>(key.x_min) * step_x + full_[0];
    box.xmax = static_cast<std::uint32_t>(key.x_max) * step_x + full_[0];
    box.ymin = static_cast<std::uint32_t>(key.y_min) * step_y + full_[1];
    box.ymax = static_cast<std::uint32_t>(key.y_max) * step_y + full_[1];
    return box;
}

std::int64_t BTree2dRectSpatial::entry_id(const row_t& row) const
{
    std::int64_t* id = nullptr;
    const row_layout_t* layout = tree_.layout();
    return layout != nullptr && layout->get_int(row, 1, &id) ? *id : 0;
}

bool BTree2dRectSpatial::search_first(spatial_search_t& cursor)
{
    cursor.start();
    return cursor.walk(false);
}

bool BTree2dRectSpatial::search_next(spatial_search_t& cursor)
{
    if (cursor.boxes_.empty() || cursor.scan_.current() == nullptr) {
        cursor.end();
        return false;
    }
    return cursor.walk(true);
}

// ---- spatial_search_t ----

spatial_search_t::spatial_search_t(BTree2dRectSpatial& index, const double extent[4], std::int32_t mode,
                                   server_trx_t* trx)
    : index_(index), trx_(trx), scan_(index.tree(), trx), mode_(mode)
{
    std::memcpy(extent_, extent, sizeof extent_);
}

spatial_search_t::spatial_search_t(BTree2dRectSpatial& index, const ravel::shp_t& shape, server_trx_t* trx)
    : index_(index), trx_(trx), scan_(index.tree(), trx), mode_(spatial_shape), shape_(&shape)
{
    const ravel::bbox_t box = shape.extent();
    if (box.state == ravel::bbox_t::finite) {
        extent_[0] = box.xmin;
        extent_[1] = box.ymin;
        extent_[2] = box.xmax;
        extent_[3] = box.ymax;
    } else {
        // A shape without points meets nothing: an inverted extent would raise, so search an
        // extent that no stored key can match through the shape test.
        extent_[0] = extent_[2] = index.full_extent()[0];
        extent_[1] = extent_[3] = index.full_extent()[1];
    }
}

spatial_search_t::~spatial_search_t() = default;

void spatial_search_t::end()
{
    scan_.release();
    boxes_.clear();
}

void spatial_search_t::damaged(const char* what)
{
    end();
    throw_engine_error(what);
}

void spatial_search_t::start()
{
    end();
    const row_layout_t& layout = scan_.layout();
    if (layout.count() < 2 || layout.column_type(0) != column_rect || layout.column_type(1) != column_int64)
        throw_engine_error("spatial search over a tree that is not a spatial index");
    if (mode_ < spatial_intersects || mode_ > spatial_shape)
        throw_engine_error("spatial search: unknown mode");
    // Comparisons with NaN are false: a NaN bound is refused with the inverted ones.
    if (!(extent_[2] >= extent_[0]))
        throw_engine_error("moveFirst: invalid extent (X)");
    if (!(extent_[3] >= extent_[1]))
        throw_engine_error("moveFirst: invalid extent (Y)");
    const double* full = index_.full_extent();
    if (beside_grid(extent_, full, index_.cell_x(), index_.cell_y(), index_.cell_count()))
        return;  // no box: the walk ends at once
    const double q[4] = {clamp(extent_[0], full[0], full[2]), clamp(extent_[1], full[1], full[3]),
                         clamp(extent_[2], full[0], full[2]), clamp(extent_[3], full[1], full[3])};
    const std::uint32_t gx0 = index_.grid_x(q[0]), gx1 = index_.grid_x(q[2]);
    const std::uint32_t gy0 = index_.grid_y(q[1]), gy1 = index_.grid_y(q[3]);
    const std::uint32_t fx = index_.grid_x(full[2]), fy = index_.grid_y(full[3]);
    const std::int32_t n = index_.cell_count();
    // The largest key minimum each bound of the query reaches: its clamped grid coordinate, or
    // past the full extent's maximum the cell after the last, where stored keys may start.
    const auto reach = [&](std::uint32_t clamped, int bound) {
        const int axis = bound % 2;
        if (!(extent_[bound] > full[axis + 2]))
            return clamped;
        const std::uint32_t unclamped = axis == 0 ? index_.grid_x(extent_[bound]) : index_.grid_y(extent_[bound]);
        return reach_past_maximum(clamped, unclamped, n);
    };
    const std::uint32_t reach_x = reach(gx1, 2), reach_y = reach(gy1, 3);
    // Corners as (x min, x max, y min, y max). Maxima are interleaved complemented, so each
    // low corner has the smallest key of its box and each high corner the largest.
    switch (mode_) {
    case spatial_contains: {
        const std::uint32_t low[4] = {0, fx, 0, fy}, high[4] = {reach(gx0, 0), gx1, reach(gy0, 1), gy1};
        std::memcpy(low_corner_, low, sizeof low);
        std::memcpy(high_corner_, high, sizeof high);
        break;
    }
    case spatial_within: {
        const std::uint32_t low[4] = {gx0, gx1, gy0, gy1};
        const std::uint32_t high[4] = {std::max(fx, reach_x), 0, std::max(fy, reach_y), 0};
        std::memcpy(low_corner_, low, sizeof low);
        std::memcpy(high_corner_, high, sizeof high);
        break;
    }
    default: {
        const std::uint32_t low[4] = {0, fx, 0, fy}, high[4] = {reach_x, gx0, reach_y, gy0};
        std::memcpy(low_corner_, low, sizeof low);
        std::memcpy(high_corner_, high, sizeof high);
        break;
    }
    }
    // An axis without width holds every key on its one line, made on the count's grid as
    // (0, 1) or close by, which no mapping with cell size 1 reaches; the query, pulled onto the
    // line, meets, holds and lies within each of them there, so the box spans the whole axis.
    for (int axis = 0; axis < 2; ++axis) {
        if (full[axis] != full[axis + 2])
            continue;
        low_corner_[2 * axis] = 0;
        low_corner_[2 * axis + 1] = 0xFFFFFFFFu;
        high_corner_[2 * axis] = 0xFFFFFFFFu;
        high_corner_[2 * axis + 1] = 0;
    }
    box_t box{};
    interleave(low_corner_, box.low);
    interleave(high_corner_, box.high);
    box.bit = 127;
    boxes_.push_back(box);
    popped_ = false;
    if (!seek_row_) {
        seek_row_ = std::make_unique<row_t>(layout, nullptr);
        layout.set_count(*seek_row_, 1);
    }
}

bool spatial_search_t::matches(const spatial_key_t& key) const
{
    const auto x0 = static_cast<std::uint32_t>(key.x_min), x1 = static_cast<std::uint32_t>(key.x_max);
    const auto y0 = static_cast<std::uint32_t>(key.y_min), y1 = static_cast<std::uint32_t>(key.y_max);
    if (!(low_corner_[0] <= x0 && x0 <= high_corner_[0] && high_corner_[1] <= x1 && x1 <= low_corner_[1] &&
          low_corner_[2] <= y0 && y0 <= high_corner_[2] && high_corner_[3] <= y1 && y1 <= low_corner_[3]))
        return false;
    if (mode_ != spatial_shape)
        return true;
    return shape_intersects_box(*shape_, index_.grid_to_extent(key)) != 0;
}

bool spatial_search_t::split_top()
{
    box_t& top = boxes_.back();
    int m = top.bit;
    while (m >= 0 && key_bit(top.low, m) == key_bit(top.high, m))
        --m;
    if (m < 0)
        return false;
    box_t lower = top;
    box_t upper = top;
    set_key_bit(lower.high, m, false);
    set_key_bit(upper.low, m, true);
    for (int b = m - 4; b >= 0; b -= 4) {
        set_key_bit(lower.high, b, true);
        set_key_bit(upper.low, b, false);
    }
    lower.bit = upper.bit = m - 1;
    top = upper;
    boxes_.push_back(lower);
    return true;
}

bool spatial_search_t::walk(bool resume)
{
    const row_layout_t& layout = scan_.layout();
    // Scans the top box from the current entry: 1 a match (its id kept), 0 the box is done,
    // -1 the tree has no more entries. step_first moves past the current entry first.
    const auto scan_box = [&](bool step_first) -> int {
        const row_t* row = scan_.current();
        for (;;) {
            if (step_first) {
                const box_t& top = boxes_.back();
                if (scan_.last_in_leaf()) {
                    const row_t* following = scan_.next_leaf_first();
                    const spatial_key_t* first = following != nullptr ? key_of(layout, *following) : nullptr;
                    if (following == nullptr || (first != nullptr && compare_keys(first->interleaved, top.high) > 0))
                        return 0;
                }
                row = scan_.next();
                if (row == nullptr)
                    return -1;
            }
            step_first = true;
            const spatial_key_t* key = key_of(layout, *row);
            if (key == nullptr)
                damaged("damaged spatial index: entry without a key");
            if (compare_keys(key->interleaved, boxes_.back().high) > 0)
                return 0;
            if (matches(*key)) {
                id_ = index_.entry_id(*row);
                return 1;
            }
        }
    };

    if (resume) {
        const int found = scan_box(true);
        if (found > 0)
            return true;
        if (found < 0) {
            end();
            return false;
        }
        boxes_.pop_back();
        popped_ = true;
    }
    spatial_key_t seek_key{};
    while (!boxes_.empty()) {
        // Seek to the top box's low corner.
        std::memcpy(seek_key.interleaved, boxes_.back().low, sizeof seek_key.interleaved);
        layout.set_rect(*seek_row_, 0, seek_key);
        const row_t* row = scan_.seek(*seek_row_);
        if (row == nullptr)
            break;
        const spatial_key_t* key = key_of(layout, *row);
        if (key == nullptr)
            damaged("damaged spatial index: entry without a key");
        // A sound tree answers a seek with an entry at or past the key sought. One before it
        // comes from nodes out of order (a separator above its subtree's entries): taken as an
        // answer, the box would be split down to single keys, each sought again and each
        // answered by the same entries, practically without end.
        if (compare_keys(key->interleaved, boxes_.back().low) < 0)
            damaged("damaged spatial index: entries out of order");
        // Drop the boxes the found key has passed; a box starting beyond it needs a new seek.
        bool reseek = false;
        while (compare_keys(key->interleaved, boxes_.back().high) > 0) {
            boxes_.pop_back();
            popped_ = true;
            if (boxes_.empty())
                break;
            if (compare_keys(boxes_.back().low, key->interleaved) > 0) {
                reseek = true;
                break;
            }
        }
        if (boxes_.empty())
            break;
        if (reseek)
            continue;
        // Split while the box reaches past the current leaf.
        const spatial_key_t* last = key_of(layout, *scan_.leaf_last());
        while (last != nullptr && compare_keys(boxes_.back().high, last->interleaved) > 0 && split_top()) {
        }
        const int found = scan_box(false);
        if (found > 0) {
            popped_ = false;
            return true;
        }
        if (found < 0)
            break;
        boxes_.pop_back();
        popped_ = true;
    }
    end();
    return false;
}

}  // namespace kvd
