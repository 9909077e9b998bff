/*
 * Tests a shape against a closed rectangle, cheapest answer first. Point types need one point
 * inside; other types have each part's consecutive points tried as segments, and the first hit
 * ends the search. Only when no segment hits do polygons and multipatches go on to a second pass,
 * which counts ring crossings for the rectangle's centre. Both passes take their point ranges from
 * the same checked part table and keep no state between calls.
 */
#include "db/catalog/shape_box.h"

#include <algorithm>
#include <cstdint>

namespace kvd {

namespace {

// General shape types.
constexpr std::int32_t general_polygon = 51;
constexpr std::int32_t general_point = 52;
constexpr std::int32_t general_multipoint = 53;
constexpr std::int32_t general_multipatch = 54;

struct point_t {
    double x, y;
};

point_t point_of(const ravel::shp_t& shape, std::int32_t i)
{
    const ravel::unaligned_double_t* p = shape.point_at(i);
    return {static_cast<double>(p[0]), static_cast<double>(p[1])};
}

bool inside(const point_t& p, const ravel::bbox_t& b)
{
    return b.xmin <= p.x && p.x <= b.xmax && b.ymin <= p.y && p.y <= b.ymax;
}

bool segment_meets(const point_t& a, const point_t& b, const ravel::bbox_t& r)
{
    // A segment wholly inside crosses no edge, so the edge tests below would miss it.
    if (inside(a, r) || inside(b, r))
        return true;
    // Wholly on one outer side.
    if ((a.x < r.xmin && b.x < r.xmin) || (a.x > r.xmax && b.x > r.xmax) || (a.y < r.ymin && b.y < r.ymin) ||
        (a.y > r.ymax && b.y > r.ymax))
        return false;
    // Crossings with the horizontal edges, then the vertical ones.
    for (const double y : {r.ymin, r.ymax}) {
        if (a.y == b.y) {
            if (a.y == y && std::max(a.x, b.x) >= r.xmin && std::min(a.x, b.x) <= r.xmax)
                return true;
        } else if ((a.y - y) * (b.y - y) <= 0) {
            const double x = a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y);
            if (r.xmin <= x && x <= r.xmax)
                return true;
        }
    }
    for (const double x : {r.xmin, r.xmax}) {
        if (a.x == b.x) {
            if (a.x == x && std::max(a.y, b.y) >= r.ymin && std::min(a.y, b.y) <= r.ymax)
                return true;
        } else if ((a.x - x) * (b.x - x) <= 0) {
            const double y = a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x);
            if (r.ymin <= y && y <= r.ymax)
                return true;
        }
    }
    return false;
}

// The part's point range, checked against the point count (shape buffers come from files).
bool part_range(const ravel::shp_t& shape, std::int32_t part, std::int32_t& first, std::int32_t& end)
{
    const std::int32_t n = shape.num_points();
    first = static_cast<std::int32_t>(shape.parts()[part]);
    end = part + 1 < shape.num_parts() ? static_cast<std::int32_t>(shape.parts()[part + 1]) : n;
    return first >= 0 && first <= end && end <= n;
}

}  // namespace

int shape_intersects_box(const ravel::shp_t& shape, const ravel::bbox_t& box)
{
    const std::int32_t general = shape.general_type();
    if (general == 0)
        return 0;
    const std::int32_t n = shape.num_points();
    if (general == general_point || general == general_multipoint) {
        for (std::int32_t i = 0; i < n; ++i) {
            if (inside(point_of(shape, i), box))
                return 1;
        }
        return 0;
    }
    const std::int32_t parts = shape.num_parts();
    for (std::int32_t part = 0; part < parts; ++part) {
        std::int32_t first, end;
        if (!part_range(shape, part, first, end))
            return 0;
        // A part of fewer than two points yields no segment.
        for (std::int32_t i = first; i + 1 < end; ++i) {
            if (segment_meets(point_of(shape, i), point_of(shape, i + 1), box))
                return 1;
        }
    }
    if (general != general_polygon && general != general_multipatch)
        return 0;
    // With no segment touching the rectangle, it lies wholly on one side of the rings, so its
    // centre answers for all of it.
    const double cx = (box.xmin + box.xmax) / 2;
    const double cy = (box.ymin + box.ymax) / 2;
    // Kept across parts, so a centre within a hole flips twice and counts as outside.
    bool odd = false;
    for (std::int32_t part = 0; part < parts; ++part) {
        std::int32_t first, end;
        if (!part_range(shape, part, first, end))
            return 0;
        for (std::int32_t i = first; i + 1 < end; ++i) {
            const point_t a = point_of(shape, i);
            const point_t b = point_of(shape, i + 1);
            // An end exactly at cy counts as above, so a vertex shared by two segments is not
            // counted twice, and horizontal segments drop out.
            if ((cy > a.y) == (cy > b.y))
                continue;
            // Compares cx with the crossing at cy without dividing; a falling segment reverses the
            // sign. Crossings left of the centre flip the parity: (0,0) to (0,4) with centre (1,1)
            // gives t = 4, v = 0, a flip.
            const double t = (b.y - a.y) * (cx - a.x);
            const double v = (b.x - a.x) * (cy - a.y);
            if (t == v)
                return 1;
            const bool first_below = a.y < cy;
            if ((!first_below && t < v) || (first_below && t > v))
                odd = !odd;
        }
    }
    return odd ? 1 : 0;
}

}  // namespace kvd
