#include "db/compress/shape_grid.h"

#include "db/compress/real_compressors.h"
#include "db/runtime/error.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvd {
namespace {

constexpr double max_grid_index = 9007199254740992.0;  // 2^53

// True when every value lies within half the tolerance of a point of the axis grid, so that the
// point-by-point snap (which adds float rounding only) stays within the tolerance.
bool axis_fits(const double* values, std::size_t n, std::size_t stride, double origin, double step,
               double allowed) {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i * stride];
        if (!std::isfinite(v)) return false;
        const double k = std::floor((v - origin) / step + 0.5);
        if (!(std::fabs(k) <= max_grid_index)) return false;
        if (!(std::fabs(k * step + origin - v) <= allowed)) return false;
    }
    return true;
}

// True when every value of each run (runs: values per shape, together n; none: one run of n),
// snapped one after the other as snap_points does, is rebuilt within the tolerance. A rebuilt
// point is its predecessor plus whole steps, so the rounding of each addition stays in every
// point after it; on a coarse step no later snap takes it back, and far from the origin a long
// run drifts off its points.
bool runs_fit(const double* values, std::size_t n, std::size_t stride, double origin, double step,
              const std::vector<std::size_t>& runs) {
    std::size_t at = 0;
    for (std::size_t r = 0; at < n && (runs.empty() || r < runs.size()); ++r) {
        const std::size_t end = runs.empty() ? n : std::min(n, at + runs[r]);
        double p = origin;  // the first point counts from the origin, each later one from its predecessor
        for (std::size_t i = at; i < end; ++i) {
            const double v = values[i * stride];
            const double k = std::floor((v - p) / step + 0.5);
            if (!(std::fabs(k) <= 2 * max_grid_index)) return false;
            p = k * step + p;
            if (!(std::fabs(p - v) <= shape_grid_tolerance)) return false;
        }
        at = end;
    }
    return true;
}

}  // namespace

std::int64_t truncate_to_int64(double v) {
    if (std::isnan(v)) throw_engine_error("shape grid: coordinate is not a number");
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::int64_t to_grid(double v, double origin, double step) {
    return truncate_to_int64(std::floor((v - origin) / step + 0.5));
}

bool choose_axis_grid(const double* values, std::size_t n, std::size_t stride, std::size_t sample,
                      double& origin, double& step, const std::vector<std::size_t>& runs) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(values[i * stride])) return false;
    sample = std::min(sample, n);
    std::vector<double> sampled(sample);
    for (std::size_t i = 0; i < sample; ++i) sampled[i] = values[i * stride];
    gridData found;
    const bool ok = findGrid(sampled.data(), sampled.size(), found, shape_grid_tolerance);
    if (ok && found.step > 0 && std::isfinite(found.step)) {
        double s = found.step;
        while (s > 1) s /= 10;
        if (axis_fits(values, n, stride, found.origin, s, shape_grid_tolerance / 2) &&
            runs_fit(values, n, stride, found.origin, s, runs)) {
            origin = found.origin;
            step = s;
            return true;
        }
    }
    // The fine step: origin at the smallest sampled value (or the first value without sample).
    double smallest = sample != 0 ? sampled[0] : (n != 0 ? values[0] : 0.0);
    for (std::size_t i = 0; i < sample; ++i) smallest = std::min(smallest, sampled[i]);
    origin = smallest;
    step = shape_grid_tolerance;
    return axis_fits(values, n, stride, origin, step, shape_grid_tolerance) &&
           runs_fit(values, n, stride, origin, step, runs);
}

shape_grid_t choose_shape_grid(const double* xy, std::size_t n, std::size_t max_sample, std::size_t min_sample,
                               const std::vector<std::size_t>& runs) {
    shape_grid_t grid;
    const std::size_t sample = std::min(n, max_sample);
    if (sample < min_sample || sample == 0) return grid;
    if (!choose_axis_grid(xy, n, 2, sample, grid.origin_x, grid.step_x, runs)) return shape_grid_t{};
    if (!choose_axis_grid(xy + 1, n, 2, sample, grid.origin_y, grid.step_y, runs)) return shape_grid_t{};
    grid.has_grid = true;
    return grid;
}

bool points_fit_grid(const shape_grid_t& grid, const double* xy, std::size_t n) {
    if (!grid.has_grid) return false;
    return axis_fits(xy, n, 2, grid.origin_x, grid.step_x, shape_grid_tolerance) &&
           axis_fits(xy + 1, n, 2, grid.origin_y, grid.step_y, shape_grid_tolerance) &&
           runs_fit(xy, n, 2, grid.origin_x, grid.step_x, {}) && runs_fit(xy + 1, n, 2, grid.origin_y, grid.step_y, {});
}

grid_points_t snap_points(const shape_grid_t& grid, const double* xy, std::size_t n) {
    grid_points_t out;
    if (n == 0) return out;
    out.first_x = to_grid(xy[0], grid.origin_x, grid.step_x);
    out.first_y = to_grid(xy[1], grid.origin_y, grid.step_y);
    // Each point relative to its predecessor as rebuilt, starting from the rebuilt first point.
    double px = static_cast<double>(out.first_x) * grid.step_x + grid.origin_x;
    double py = static_cast<double>(out.first_y) * grid.step_y + grid.origin_y;
    out.deltas.resize(2 * (n - 1));
    for (std::size_t i = 1; i < n; ++i) {
        const std::int64_t dx = to_grid(xy[2 * i], px, grid.step_x);
        const std::int64_t dy = to_grid(xy[2 * i + 1], py, grid.step_y);
        out.deltas[2 * (i - 1)] = dx;
        out.deltas[2 * (i - 1) + 1] = dy;
        px = static_cast<double>(dx) * grid.step_x + px;
        py = static_cast<double>(dy) * grid.step_y + py;
    }
    return out;
}

std::vector<double> rebuild_points(const shape_grid_t& grid, const grid_points_t& coded, std::size_t n) {
    std::vector<double> out(2 * n);
    if (n == 0) return out;
    double px = static_cast<double>(coded.first_x) * grid.step_x + grid.origin_x;
    double py = static_cast<double>(coded.first_y) * grid.step_y + grid.origin_y;
    out[0] = px;
    out[1] = py;
    for (std::size_t i = 1; i < n && 2 * i <= coded.deltas.size(); ++i) {
        px = static_cast<double>(coded.deltas[2 * (i - 1)]) * grid.step_x + px;
        py = static_cast<double>(coded.deltas[2 * (i - 1) + 1]) * grid.step_y + py;
        out[2 * i] = px;
        out[2 * i + 1] = py;
    }
    return out;
}

}  // namespace kvd
