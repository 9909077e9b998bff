#include "db/engine/spatial_key.h"

#include "db/runtime/error.h"

#include <cmath>

namespace kvd {

namespace {

// Bit i of a nibble moved to bit 4i: one nibble spread so that three others fit between.
constexpr std::uint32_t spread_nibble[16] = {
    0x0000, 0x0001, 0x0010, 0x0011, 0x0100, 0x0101, 0x0110, 0x0111,
    0x1000, 0x1001, 0x1010, 0x1011, 0x1100, 0x1101, 0x1110, 0x1111,
};

// Width of a full extent below which it counts as a single line (2^-52).
constexpr double degenerate_width = 2.220446049250313e-16;

// A grid coordinate of v: n * (v - origin) / width, plus one half, cut toward zero.
double grid_position(double v, double origin, double width, std::int32_t n) {
    double g = width < degenerate_width ? n * (v - origin) : n * (v - origin) / width;
    return std::trunc(g + 0.5);
}

// Minimum of a box on the grid: -1 (half a cell outside) becomes 0, further out is refused.
std::int32_t grid_minimum(double g, const char* error) {
    if (!(g >= -1.0)) throw_engine_error(error);
    if (g > 2147483647.0) throw_engine_error(error);
    return g < 0 ? 0 : static_cast<std::int32_t>(g);
}

// Maximum: the cell after the one holding it, at most n; beyond n + 1 is refused.
std::int32_t grid_maximum(double g, std::int32_t n, const char* error) {
    if (!(g <= static_cast<double>(n) + 1.0)) throw_engine_error(error);
    if (g < -2147483647.0) throw_engine_error(error);
    std::int64_t v = static_cast<std::int64_t>(g);
    return v < n ? static_cast<std::int32_t>(v + 1) : n;
}

}  // namespace

void spatial_key_t::interleave() {
    const std::uint32_t c[4] = {static_cast<std::uint32_t>(x_min), ~static_cast<std::uint32_t>(x_max),
                                static_cast<std::uint32_t>(y_min), ~static_cast<std::uint32_t>(y_max)};
    for (int word = 0; word < 4; ++word) {
        std::uint32_t w = 0;
        for (int half = 0; half < 2; ++half) {
            const int nibble = 7 - (word * 2 + half);
            std::uint32_t merged = 0;
            for (int k = 0; k < 4; ++k)
                merged |= spread_nibble[(c[k] >> (nibble * 4)) & 0xF] << (3 - k);
            w = (w << 16) | merged;
        }
        interleaved[word] = w;
    }
}

void spatial_key_t::set_from_grid(std::int32_t x_minimum, std::int32_t x_maximum, std::int32_t y_minimum,
                                  std::int32_t y_maximum) {
    x_min = x_minimum;
    x_max = x_maximum;
    y_min = y_minimum;
    y_max = y_maximum;
    x_span = static_cast<std::int32_t>(static_cast<std::uint32_t>(x_maximum) - static_cast<std::uint32_t>(x_minimum));
    y_span = static_cast<std::int32_t>(static_cast<std::uint32_t>(y_maximum) - static_cast<std::uint32_t>(y_minimum));
    interleave();
}

void spatial_key_t::from_extent(const double box[4], const double full[4], std::int32_t n) {
    const double width = full[2] - full[0];
    const double height = full[3] - full[1];
    std::int32_t x0 = grid_minimum(grid_position(box[0], full[0], width, n), "Illegal extent (minX)");
    std::int32_t x1 = grid_maximum(grid_position(box[2], full[0], width, n), n, "Illegal extent (maxX)");
    std::int32_t y0 = grid_minimum(grid_position(box[1], full[1], height, n), "Illegal extent (minY)");
    std::int32_t y1 = grid_maximum(grid_position(box[3], full[1], height, n), n, "Illegal extent (maxY)");
    set_from_grid(x0, x1, y0, y1);
}

int spatial_key_t::compare(const spatial_key_t& a, const spatial_key_t& b) {
    for (int i = 0; i < 4; ++i) {
        if (a.interleaved[i] != b.interleaved[i]) return a.interleaved[i] < b.interleaved[i] ? -1 : 1;
    }
    return 0;
}

}  // namespace kvd
