// kvd::shape_window_clipper_t: cuts one shape value, read point by point through an
// IShapeReader, to a rectangular window.
//
// All geometry runs on the reader's integer grid; only output points become doubles again
// (grid * step + origin). Point types keep the points strictly inside the window (a multipoint);
// lines are cut into the pieces inside (a polyline); polygons are cut into closed rings made of
// the pieces inside and stretches of the window boundary (a polygon). Points closer to the last
// kept point than the tolerance ((|dx| + |dy|) / 2 in map units, counted in x steps) are
// dropped on the way.
//
// Region code of a grid point: bit 0 x < xmin, else bit 1 x > xmax; bit 2 y < ymin, else bit 3
// y > ymax. A point on an edge is inside. The crossing of a segment with an edge x = X is
// (X, y1 + trunc((y2 - y1)(X - x1) / (x2 - x1))), with y = Y alike; products in 128 bits.
//
// Polygon rings are assembled by walking from each exit point clockwise (y up) along the window
// boundary to the nearest entry point, so outer rings must run clockwise and holes the other way
// (the shape buffer's convention). A piece leaving where it entered is a ring of its own when it
// turns clockwise; counter-clockwise, the walk from it goes once around the window; enclosing no
// area, it is dropped. When no ring crosses the window and an odd number of rings
// enclose it, the window itself is a ring, in the first enclosing ring's orientation.
//
// The clipper keeps all state in the object: one object per thread.
#pragma once

#include "core/bbox.h"
#include "core/shape.h"
#include "db/compress/shape_reader.h"

#include <cstdint>
#include <vector>

namespace kvd {

struct grid_window_t {
    std::int64_t xmin = 0, xmax = 0, ymin = 0, ymax = 0;
};

struct grid_point_t {
    std::int64_t x = 0, y = 0;
    bool operator==(const grid_point_t&) const = default;
};

// The region code above.
std::int32_t region_code(const grid_window_t& w, grid_point_t p);

class shape_window_clipper_t {
public:
    // The value cut to the window (minimum and maximum x and y in map units). False, leaving
    // `out` alone, for a shape type the clipper does not cut (null, multipatch, ...); an empty
    // result is a shape of type 0.
    bool clip(IShapeReader& reader, const ravel::bbox_t& window, double tolerance, ravel::shp_t& out);

private:
    struct chain_t {
        std::vector<grid_point_t> points;  // entry point first, exit point last
        __int128 entry_pos = 0;
        __int128 exit_pos = 0;
    };

    void filter_points(IShapeReader& reader);
    void clip_lines(IShapeReader& reader);
    void clip_polygon(IShapeReader& reader);
    void clip_ring(const std::vector<grid_point_t>& ring);
    void assemble_rings();
    void add_window_ring();

    // Whether b is within the tolerance of a: (|dx| + |dy|) / 2 in x steps.
    bool within_tolerance(grid_point_t a, grid_point_t b) const;
    // Emits the part of the segment that lies in the window (see the .cpp).
    void emit(grid_point_t p);
    void end_part();
    __int128 perimeter_position(grid_point_t p) const;
    void build_shape(std::int32_t type, ravel::shp_t& out) const;

    grid_window_t window_;
    std::int64_t tolerance_ = 0;
    double origin_x_ = 0, step_x_ = 1, origin_y_ = 0, step_y_ = 1;
    std::vector<grid_point_t> out_points_;
    std::vector<std::int32_t> part_sizes_;
    std::size_t part_start_ = 0;
    std::vector<chain_t> chains_;
    std::int32_t enclosing_ = 0;  // rings around the window that never cross it
    bool first_enclosing_ccw_ = false;
};

}  // namespace kvd
