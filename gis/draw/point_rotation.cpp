/*
 * Turns points in place: subtracts the centre, applies one sine and cosine to the offsets and adds
 * the centre back.
 */
#include "gis/draw/point_rotation.h"

#include "gis/system/units.h"

#include <cmath>

namespace Mirelon::Display {

void RotatePoints(double angle, int32_t count, PointF* points, const PointF& center)
{
    if (points == nullptr || count <= 0)
        return;
    const double radians = angle * kDegreesToRadians;
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    for (int32_t i = 0; i < count; ++i) {
        // Both offsets are taken before either coordinate is overwritten, since the new y needs
        // the old x.
        const double x = double(points[i].x) - center.x;
        const double y = double(points[i].y) - center.y;
        points[i].x = float(x * c - y * s + center.x);
        points[i].y = float(x * s + y * c + center.y);
    }
}

}  // namespace Mirelon::Display
