// Extents of shapes: computed from the points, the Z and M values and the curve segments, and
// read from the shape buffer's header into a bbox_t.
#include "core/curve_extent.h"
#include "core/shape.h"

#include <limits>
#include <utility>

namespace ravel {

namespace {

using shape_bytes::read_f64;
using shape_bytes::read_i32;
using shape_bytes::write_f64;

constexpr double largest = std::numeric_limits<double>::max();  // 0x7FEFFFFFFFFFFFFF

// Lowers lo and raises hi to a value that goes further; a NaN never does.
void fold(double& lo, double& hi, double value) {
    if (value < lo) {
        lo = value;
    }
    if (value > hi) {
        hi = value;
    }
}

// The box of one curve segment from S to E; false when it adds nothing to its end points.
bool segment_extent(const curve_segment_t& s, double x0, double y0, double x1, double y1,
                    bbox_t& out) {
    const double* p = s.params;
    switch (s.type) {
    case curve_circular_arc:
        return circular_arc_extent(x0, y0, x1, y1, p[0], p[1], s.bits, out);
    case curve_bezier:
        return bezier_extent(x0, y0, x1, y1, p[0], p[1], p[2], p[3], out);
    case curve_elliptic_arc:
        return elliptic_arc_extent(x0, y0, x1, y1, p[0], p[1], p[2], p[3], p[4], s.bits, out);
    default:
        return false;  // other segment types carry no parameters to measure
    }
}

}  // namespace

shp_t::extent_values_t shp_t::compute_extent(const header_t& h) {
    extent_values_t v{largest, largest, -largest, -largest, largest, -largest, largest, -largest};
    const shape_layout_t& l = h.layout;
    const size_t n = static_cast<size_t>(h.num_points);
    const uint8_t* points = h.base + l.points;
    for (size_t i = 0; i < n; ++i) {
        fold(v.xmin, v.xmax, read_f64(points + 16 * i));
        fold(v.ymin, v.ymax, read_f64(points + 16 * i + 8));
    }
    if (l.z_block != 0) {
        for (size_t i = 0; i < n; ++i) {
            fold(v.zmin, v.zmax, read_f64(h.base + l.z_block + 16 + 8 * i));
        }
    }
    if (l.m_block != 0) {
        for (size_t i = 0; i < n; ++i) {
            fold(v.mmin, v.mmax, read_f64(h.base + l.m_block + 16 + 8 * i));
        }
    }
    if (!l.has_curves || l.curve_block + 4 > h.size) {
        return v;
    }
    // Every record is at least 8 bytes and must fit in the buffer, so a damaged count ends the
    // walk at the buffer's end.
    const int32_t count = read_i32(h.base + l.curve_block);
    size_t at = l.curve_block + 4;
    for (int32_t k = 0; k < count; ++k) {
        curve_segment_t segment;
        const size_t record = read_curve_segment(h.base + at, h.size - at, segment);
        if (record == 0) {
            break;
        }
        at += record;
        if (segment.start < 0 || static_cast<size_t>(segment.start) + 1 >= n) {
            continue;  // no end points to run between
        }
        const uint8_t* s = points + 16 * static_cast<size_t>(segment.start);
        bbox_t box;
        if (segment_extent(segment, read_f64(s), read_f64(s + 8), read_f64(s + 16),
                           read_f64(s + 24), box)) {
            fold(v.xmin, v.xmax, box.xmin);
            fold(v.xmin, v.xmax, box.xmax);
            fold(v.ymin, v.ymax, box.ymin);
            fold(v.ymin, v.ymax, box.ymax);
        }
    }
    return v;
}

void shp_t::update_extent() {
    const header_t h = header();
    if (h.layout.general == 0 || h.general == shape_general_point || h.num_points == 0) {
        return;
    }
    uint8_t* base = writable();
    if (base == nullptr || cache_.layout.general == 0 || cache_.num_points == 0) {
        return;
    }
    const shape_layout_t& l = cache_.layout;
    const extent_values_t v = compute_extent(cache_);
    write_f64(base + shape_offset::extent, v.xmin);
    write_f64(base + shape_offset::extent + 8, v.ymin);
    write_f64(base + shape_offset::extent + 16, v.xmax);
    write_f64(base + shape_offset::extent + 24, v.ymax);
    if (l.z_block != 0) {
        write_f64(base + l.z_block, v.zmin);
        write_f64(base + l.z_block + 8, v.zmax);
    }
    if (l.m_block != 0) {
        write_f64(base + l.m_block, v.mmin);
        write_f64(base + l.m_block + 8, v.mmax);
    }
}

bool shp_t::read_extent(const header_t& h, bbox_t& box) {
    const shape_layout_t& l = h.layout;
    const uint8_t* b = h.base;
    const bool point = h.general == shape_general_point;
    bool complete = true;
    box.state = bbox_t::finite;
    if (point) {
        box.xmin = box.xmax = read_f64(b + shape_offset::point_xy);
        box.ymin = box.ymax = read_f64(b + shape_offset::point_xy + 8);
    } else {
        box.xmin = read_f64(b + shape_offset::extent);
        box.ymin = read_f64(b + shape_offset::extent + 8);
        box.xmax = read_f64(b + shape_offset::extent + 16);
        box.ymax = read_f64(b + shape_offset::extent + 24);
        complete = !is_nan(box.xmin) && !is_nan(box.ymin) && !is_nan(box.xmax) && !is_nan(box.ymax);
    }
    // A range of a point is its single value; other shapes store minimum and maximum.
    const auto range = [&](size_t block, int32_t bit, double& lo, double& hi) {
        box.state |= bit;
        lo = read_f64(b + block);
        hi = point ? lo : read_f64(b + block + 8);
        complete = complete && (point || (!is_nan(lo) && !is_nan(hi)));
    };
    if (l.z_block != 0) {
        range(l.z_block, bbox_t::z_bit, box.zmin, box.zmax);
    }
    if (l.m_block != 0) {
        range(l.m_block, bbox_t::m_bit, box.mmin, box.mmax);
    }
    return complete;
}

void shp_t::get_extent(bbox_t& box) {
    // A missing extent is stored first in an owned buffer. Reading a borrowed shape never writes
    // to the caller's bytes (they may be a page of the database or read-only memory).
    if (borrowed_ == nullptr) {
        const header_t h = header();
        bbox_t stored;
        if (h.layout.general != 0 && h.num_points != 0 && !read_extent(h, stored)) {
            update_extent();
        }
    }
    // Read back; still missing when there was no memory for a private copy of a shared buffer to
    // store it in, and then computed without storing rather than handed out as a box of NaN.
    std::as_const(*this).get_extent(box);
}

void shp_t::get_extent(bbox_t& box) const {
    const header_t h = header();
    if (h.layout.general == 0) {
        return;
    }
    if (h.num_points == 0) {
        box.state = bbox_t::empty;
        return;
    }
    if (read_extent(h, box)) {
        return;
    }
    // Not stored yet: compute it without writing this shape's buffer.
    const extent_values_t v = compute_extent(h);
    box.xmin = v.xmin;
    box.xmax = v.xmax;
    box.ymin = v.ymin;
    box.ymax = v.ymax;
    if (h.layout.z_block != 0) {
        box.zmin = v.zmin;
        box.zmax = v.zmax;
    }
    if (h.layout.m_block != 0) {
        box.mmin = v.mmin;
        box.mmax = v.mmax;
    }
}

bbox_t shp_t::extent() {
    bbox_t box;
    get_extent(box);
    return box;
}

bbox_t shp_t::extent() const {
    bbox_t box;
    get_extent(box);
    return box;
}

}  // namespace ravel
