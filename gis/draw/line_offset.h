// Lines drawn parallel to their path at a distance: the offset of a pen.
#pragma once

#include "gis/draw/drawing_records.h"

#include <cstdint>

namespace Mirelon::Display {

// Scratch-buffer tag of the calling thread's output of OffsetPolyline.
inline constexpr uint32_t kOffsetScratchTag = 1000;

// Replaces points by the offset lines of all parts and each count by the number of points that
// part produced (at most twice its input). Positive offsets lie to the left of the direction of
// travel as seen on the y-down device: the offset of segment P->Q is the unit vector
// (Q.y - P.y, P.x - Q.x) times the offset.
//
// Inner vertices join at the intersection of the neighbouring offset lines; a join farther from
// its vertex than |offset| plus the incoming segment's length is cut to a bevel (two points), as
// is a segment that turns straight back. Points closer than 0.001 to their predecessor are
// dropped; a part of fewer than two distinct points is passed on unmoved.
//
// The output lives in the calling thread's scratch buffer kOffsetScratchTag until the next call
// on that thread; the input must not lie in that buffer.
void OffsetPolyline(float offset, const PointF*& points, int32_t* counts, int32_t partCount);

}  // namespace Mirelon::Display
