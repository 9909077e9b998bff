// The coordinate grid of a block of shape values, and the snap-and-delta form of one value.
//
// A grid is an origin and a step per axis. A value on the grid keeps its first point as grid
// integers and every later point as the integer difference from its predecessor, both counted
// in steps. Points are snapped one after the other, each relative to its predecessor as the
// reader rebuilds it, so the decoder's points equal the encoder's bit for bit.
//
// A grid never moves a point by more than shape_grid_tolerance: the grid of an axis is checked
// against every coordinate of the block (not only the sample it was found from), each shape's
// points as they are rebuilt one from the other (float rounding carries from point to point),
// and an axis where some coordinate would move further takes the fine step
// shape_grid_tolerance. Non-finite
// coordinates, or coordinates whose grid index would pass +-2^53, give no grid at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvd {

inline constexpr double shape_grid_tolerance = 1e-7;

struct shape_grid_t {
    bool has_grid = false;
    double origin_x = 0;
    double step_x = shape_grid_tolerance;
    double origin_y = 0;
    double step_y = shape_grid_tolerance;
};

// The grid of one axis from the first `sample` of `values` (n of them, stride in doubles):
// the found step divided by 10 while above 1, or shape_grid_tolerance with the origin at the
// smallest sampled value when none is found or the found one would move some value by more
// than the tolerance. `runs` gives the values of each shape in order (none: all one shape).
// False when a value is not finite or lies beyond 2^53 steps.
bool choose_axis_grid(const double* values, std::size_t n, std::size_t stride, std::size_t sample,
                      double& origin, double& step, const std::vector<std::size_t>& runs = {});

// The grid of a block of points (x, y pairs, n of them; `runs` the points of each shape, none:
// all one shape): none with fewer than `min_sample` points; otherwise both axes from the first
// min(n, max_sample) points.
shape_grid_t choose_shape_grid(const double* xy, std::size_t n, std::size_t max_sample, std::size_t min_sample,
                               const std::vector<std::size_t>& runs = {});

// v converted to a 64-bit integer by truncation toward zero, clamped to the 64-bit range; raises
// the engine error for a NaN.
std::int64_t truncate_to_int64(double v);

// Grid index of v: floor((v - origin) / step + 0.5), clamped to the 64-bit range; raises the
// engine error for a NaN.
std::int64_t to_grid(double v, double origin, double step);

// True when every coordinate of the points (one shape) lies within the tolerance of the grid
// (and is finite and within 2^53 steps), also as snap_points rebuilds them, so that converting
// them keeps the promise above.
bool points_fit_grid(const shape_grid_t& grid, const double* xy, std::size_t n);

// A value on the grid: its first grid point and the n - 1 deltas (x, y pairs).
struct grid_points_t {
    std::int64_t first_x = 0;
    std::int64_t first_y = 0;
    std::vector<std::int64_t> deltas;  // 2 (n - 1) entries
};

// Snaps n points (x, y pairs) onto the grid.
grid_points_t snap_points(const shape_grid_t& grid, const double* xy, std::size_t n);
// The points as the reader rebuilds them: 2 n doubles.
std::vector<double> rebuild_points(const shape_grid_t& grid, const grid_points_t& coded, std::size_t n);

}  // namespace kvd
