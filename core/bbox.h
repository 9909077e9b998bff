// Axis-aligned extent: of shapes, layers, datasets, spatial queries and drawing.
//
// `state` tells what the box is. Its low values: 0 empty, -1 undefined, 1 unbounded (contains
// everything), 2 finite. On a finite box bit 31 says the Z range is valid and bit 30 the M range
// (a finite box with both is 0xC0000002). The coordinates mean something only for a finite box,
// Z and M only with their bits. Note the order min, max per axis; shape buffer headers store
// xmin, ymin, xmax, ymax instead.
#pragma once

#include <cstdint>

namespace ravel {

struct bbox_t {
    static constexpr int32_t empty = 0;
    static constexpr int32_t undefined = -1;
    static constexpr int32_t unbounded = 1;
    static constexpr int32_t finite = 2;
    static constexpr int32_t z_bit = INT32_MIN;        // 0x80000000
    static constexpr int32_t m_bit = 0x40000000;

    // Grows this box to cover `other`. An empty or undefined other changes nothing; an unbounded
    // box stays unbounded and an unbounded other makes this one unbounded; an empty or undefined
    // box takes a copy of the other. Otherwise every axis (x, y, z, m, whatever the bits say) is
    // widened where the other goes further; a NaN in the other never replaces a value, and this
    // box keeps its state word.
    void merge(const bbox_t& other);

    // True when (x, y) lies strictly inside: a point on the border, or with a NaN coordinate, is
    // outside. Always false for an empty or undefined box, always true for an unbounded one.
    bool contains(double x, double y) const;

    // A new box is empty. (Its coordinates mean nothing; they start at 0 so that no
    // indeterminate bytes are ever copied or written out.)
    int32_t state = empty;
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0, zmin = 0, zmax = 0, mmin = 0, mmax = 0;
};

}  // namespace ravel
