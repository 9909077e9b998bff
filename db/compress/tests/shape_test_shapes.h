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
