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

namespace {

// The larger (or smaller) of two bounds, NaN when either is: a bound that is not a number makes
// the overlap unknown whichever box holds it, and a NaN bound is judged as no overlap.
double LargerBound(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : std::max(a, b); }
double SmallerBound(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : std::min(a, b); }

// The coordinates a box stands for in an overlap: an unbounded box's own mean nothing, it covers
// every axis from end to end.
ravel::bbox_t Bounds(const ravel::bbox_t& box) {
    if (box.state != ravel::bbox_t::unbounded) return box;
    ravel::bbox_t all;
    all.xmin = all.ymin = all.zmin = all.mmin = -INFINITY;
    all.xmax = all.ymax = all.zmax = all.mmax = INFINITY;
    return all;
}

}  // namespace

ravel::bbox_t OverlapBoxes(const ravel::bbox_t& a, const ravel::bbox_t& b) {
    ravel::bbox_t r;  // state 0 and every bound 0: judged as no overlap
    r.state = 0;
    // An empty or undefined box covers nothing, whatever its coordinates still say.
    const auto nothing = [](const ravel::bbox_t& box) {
        return box.state == ravel::bbox_t::empty || box.state == ravel::bbox_t::undefined;
    };
    if (nothing(a) || nothing(b)) return r;
    const ravel::bbox_t p = Bounds(a), q = Bounds(b);
    r.xmin = LargerBound(p.xmin, q.xmin);
    r.ymin = LargerBound(p.ymin, q.ymin);
    r.zmin = LargerBound(p.zmin, q.zmin);
    r.mmin = LargerBound(p.mmin, q.mmin);
    r.xmax = SmallerBound(p.xmax, q.xmax);
    r.ymax = SmallerBound(p.ymax, q.ymax);
    r.zmax = SmallerBound(p.zmax, q.zmax);
    r.mmax = SmallerBound(p.mmax, q.mmax);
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
