// Turning point arrays about a centre.
#pragma once

#include "gis/draw/drawing_records.h"

#include <cstdint>

namespace Mirelon::Display {

// Turns count points in place by angle degrees about center: x' = x cos a - y sin a,
// y' = x sin a + y cos a relative to the centre (clockwise on the y-down device for positive
// angles).
void RotatePoints(double angle, int32_t count, PointF* points, const PointF& center);

}  // namespace Mirelon::Display
