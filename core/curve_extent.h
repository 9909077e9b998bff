// Bounding boxes of single curve segments (the records of a shape buffer's curve block, see
// core/shape_format.h). A segment runs from S = (x0, y0) to E = (x1, y1).
//
// Each function writes xmin, xmax, ymin, ymax of `out` (never its state) and returns true, or
// returns false when the segment reaches nothing beyond the box of its end points. Sides the
// curve does not reach take the start point's coordinate; callers merge the result with the end
// points themselves.
#pragma once

#include "core/bbox.h"

#include <cstdint>

namespace ravel {

// Direction of (dx, dy) as 0 to 7, counter-clockwise from +x: even codes are the axis directions
// +x (0), +y (2), -x (4), -y (6); odd codes the open quadrants between them.
int direction_code(double dx, double dy);

// A circular arc through P = (px, py), with the bits of arc_bit (counter-clockwise, minor...).
// A start equal to the end makes a full circle whose diameter is S to P.
bool circular_arc_extent(double x0, double y0, double x1, double y1, double px, double py,
                         int32_t bits, bbox_t& out);

// A cubic Bezier curve with control points C1 and C2: the interior extremes of each axis.
bool bezier_extent(double x0, double y0, double x1, double y1, double c1x, double c1y,
                   double c2x, double c2y, bbox_t& out);

// An elliptic arc around (cx, cy) whose major axis, of half-length semi_major, is turned by
// `rotation` radians; ratio = minor / major axis (only the magnitudes of the axis and the ratio
// count); bits of ellipse_bit. With the complete bit, the box of the whole ellipse.
bool elliptic_arc_extent(double x0, double y0, double x1, double y1, double cx, double cy,
                         double rotation, double semi_major, double ratio, int32_t bits,
                         bbox_t& out);

bool is_nan(double value);

}  // namespace ravel
