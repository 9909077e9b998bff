#include "gis/system/units.h"

#include <algorithm>
#include <cmath>

#include "core/bbox.h"

namespace Mirelon {

namespace {
constexpr double kInchesPerMeter = 39.37;
constexpr double kDegreesPerMeter = 8.993220293e-6;
}  // namespace

double MetersToUnits(int32_t unit, double meters) {
    switch (unit) {
    case kUnitInches: return meters * kInchesPerMeter;
    case kUnitPoints: return meters * kInchesPerMeter * 72;
    case kUnitFeet: return meters * kInchesPerMeter / 12;
    case kUnitYards: return meters * kInchesPerMeter / 36;
    case kUnitMiles: return meters * kInchesPerMeter / 63360;
    case kUnitNauticalMiles: return meters * kInchesPerMeter / 72963.24;
    case kUnitMillimeters: return meters * 1000;
    case kUnitCentimeters: return meters * 100;
    case kUnitKilometers: return meters / 1000;
    case kUnitDegrees: return meters * kDegreesPerMeter;
    case kUnitDecimeters: return meters * 10;
    default: return meters;  // 0 and 9 are metres; unknown codes are read as metres
    }
}

double GreatCircleAngle(double lat1, double lon1, double lat2, double lon2) {
    const double e = std::cos(lat1 + lat2);
    const double f = std::cos(lat1 - lat2);
    const double g = std::cos(lon2 - lon1);
    // Equals sin lat1 sin lat2 + cos lat1 cos lat2 cos dlon. Rounding can carry it just past 1
    // for (nearly) equal points, or past -1 for antipodes, where acos would give NaN.
    const double cosine = (g * (f + e) + (f - e)) * 0.5;
    return std::acos(std::clamp(cosine, -1.0, 1.0));
}

double GreatCircleDistanceDegrees(double lat1, double lon1, double lat2, double lon2) {
    const double angle = GreatCircleAngle(lat1 * kDegreesToRadians, lon1 * kDegreesToRadians,
                                          lat2 * kDegreesToRadians, lon2 * kDegreesToRadians);
    return angle * kRadiansToDegrees * kMetersPerDegree;
}

ravel::bbox_t OverlapBoxes(const ravel::bbox_t& a, const ravel::bbox_t& b) {
    ravel::bbox_t r;
    r.state = 0;
    r.xmin = std::max(a.xmin, b.xmin);
    r.ymin = std::max(a.ymin, b.ymin);
    r.zmin = std::max(a.zmin, b.zmin);
    r.mmin = std::max(a.mmin, b.mmin);
    r.xmax = std::min(a.xmax, b.xmax);
    r.ymax = std::min(a.ymax, b.ymax);
    r.zmax = std::min(a.zmax, b.zmax);
    r.mmax = std::min(a.mmax, b.mmax);
    return r;
}

bool TileFartherFromPoint(const TileJobPlace& a, const TileJobPlace& b, const PointF& point) {
    const float ax = float(a.x) + (a.left + a.right) * 0.5f - point.x;
    const float ay = float(a.y) + (a.top + a.bottom) * 0.5f - point.y;
    const float bx = float(b.x) + (b.left + b.right) * 0.5f - point.x;
    const float by = float(b.y) + (b.top + b.bottom) * 0.5f - point.y;
    return ax * ax + ay * ay > bx * bx + by * by;
}

}  // namespace Mirelon
