// kvd::spatial_key_t: the key of a rect column slot and of the spatial index.
//
// Layout in the row (40 bytes, copied byte for byte):
//     +0  x minimum, x maximum, y minimum, y maximum   (signed 32-bit grid coordinates)
//     +16 interleaved form, four 32-bit words, most significant word first
//     +32 x span = x maximum - x minimum, y span = y maximum - y minimum  (signed 32-bit)
//
// The interleaved form orders the spatial B-tree. Coordinates enter as their 32-bit patterns,
// the two maxima complemented (so that a larger box on the same minima sorts first). Nibble
// position 7 (the most significant) of all four coordinates comes first; within a nibble
// position, bit 3 of each coordinate comes before bit 2 and so on, and for one bit the order is
// x minimum, x maximum, y minimum, y maximum (most significant first). So word 0 holds nibble
// positions 7 and 6, word 3 positions 1 and 0.
#pragma once

#include <cstdint>

namespace kvd {

struct spatial_key_t {
    std::int32_t x_min;
    std::int32_t x_max;
    std::int32_t y_min;
    std::int32_t y_max;
    std::uint32_t interleaved[4];
    std::int32_t x_span;
    std::int32_t y_span;

    // Recomputes the interleaved form from the four coordinates.
    void interleave();
    // Stores the coordinates and spans and computes the interleaved form.
    void set_from_grid(std::int32_t x_minimum, std::int32_t x_maximum, std::int32_t y_minimum,
                       std::int32_t y_maximum);
    // The key of a box in a grid of n x n cells over the full extent. Boxes are given as
    // x minimum, y minimum, x maximum, y maximum. A box more than one cell outside the full
    // extent raises "Illegal extent (minX)" / "(maxX)" / "(minY)" / "(maxY)".
    void from_extent(const double box[4], const double full[4], std::int32_t n);

    // Negative, 0 or positive: the order of the interleaved forms (word 0 first, unsigned).
    static int compare(const spatial_key_t& a, const spatial_key_t& b);
};

static_assert(sizeof(spatial_key_t) == 40, "the rect slot is 40 bytes");

}  // namespace kvd
