// Small shapes built in tests: a type and parts of (x, y) points.
#pragma once

#include "core/shape.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace kvd::testing {

using test_part_t = std::vector<std::pair<double, double>>;

inline ravel::shp_t make_test_shape(std::int32_t type, const std::vector<test_part_t>& parts) {
    std::vector<double> xy;
    std::vector<std::int32_t> starts;
    for (const test_part_t& part : parts) {
        starts.push_back(static_cast<std::int32_t>(xy.size() / 2));
        for (const auto& [x, y] : part) {
            xy.push_back(x);
            xy.push_back(y);
        }
    }
    const auto n = static_cast<std::int32_t>(xy.size() / 2);
    const bool has_parts = type == 3 || type == 5 || type == 10 || type == 13 || type == 15 || type == 19 ||
                           type == 23 || type == 25;
    ravel::shp_t shape;
    shape.init(type, n, has_parts ? static_cast<std::int32_t>(starts.size()) : 0);
    if (type == 1 || type == 9 || type == 11 || type == 21) {
        ravel::unaligned_double_t* p = shape.points();
        p[0] = xy[0];
        p[1] = xy[1];
    } else {
        shape.set_points(xy.data(), n);
    }
    if (has_parts)
        for (std::size_t i = 0; i < starts.size(); ++i) shape.parts()[i] = starts[i];
    shape.update_extent();
    shape.update_info();
    return shape;
}

// A line of `n` points far from the origin (x near 5,400,000 on tenths, y near 480,000 on
// hundredths), each a random 1 to 3 grid steps beyond the last: a rebuilt point that drifts by
// float rounding from one delta to the next ends far from where it was.
inline test_part_t long_line_far_out(std::size_t n, unsigned seed) {
    std::uint32_t state = seed;
    auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 16 & 3u; };
    test_part_t line;
    std::int64_t kx = 0, ky = 0;
    for (std::size_t i = 0; i < n; ++i) {
        line.emplace_back(5400000 + 0.1 * static_cast<double>(kx), 480000 + 0.01 * static_cast<double>(ky));
        kx += 1 + next() % 3;
        ky += 1 + next() % 3;
    }
    return line;
}

// Point i, read through the unaligned type (points of a buffer need not be aligned).
inline std::pair<double, double> point_of(const ravel::shp_t& shape, std::int32_t i) {
    const ravel::unaligned_double_t* p = shape.point_at(i);
    const double x = p[0];
    const double y = p[1];
    return {x, y};
}

// The parts of a shape as (x, y) lists (a shape without parts gives one part of all points).
inline std::vector<test_part_t> parts_of(const ravel::shp_t& shape) {
    std::vector<test_part_t> out;
    const std::int32_t parts = shape.num_parts();
    const std::int32_t n = shape.num_points();
    if (parts == 0) {
        if (n > 0) out.emplace_back();
        for (std::int32_t i = 0; i < n; ++i) out.back().push_back(point_of(shape, i));
        return out;
    }
    for (std::int32_t p = 0; p < parts; ++p) {
        out.emplace_back();
        const std::int32_t start = shape.parts()[p];
        for (std::int32_t i = 0; i < shape.part_size(p); ++i) out.back().push_back(point_of(shape, start + i));
    }
    return out;
}

}  // namespace kvd::testing
