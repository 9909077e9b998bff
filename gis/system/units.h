// Small numeric services: lengths in the map's display units, great-circle distances on a sphere,
// the overlap of two boxes and the order of the render loader's tile jobs.
#pragma once

#include "gis/system/point.h"

#include <cstdint>

namespace ravel {
struct bbox_t;
}

namespace Mirelon {

// Map unit codes. Codes 0 and 9 are both metres; an unknown code is taken as metres too.
enum MapUnit : int32_t {
    kUnitMeters = 0,
    kUnitInches = 1,
    kUnitPoints = 2,
    kUnitFeet = 3,
    kUnitYards = 4,
    kUnitMiles = 5,
    kUnitNauticalMiles = 6,
    kUnitMillimeters = 7,
    kUnitCentimeters = 8,
    kUnitMeters2 = 9,
    kUnitKilometers = 10,
    kUnitDegrees = 11,
    kUnitDecimeters = 12,
};

// Metres of great-circle arc per degree: a sphere of radius 6370997 m.
constexpr double kMetersPerDegree = 111194.8742964;
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kRadiansToDegrees = 57.29577951308232;

// The length in the given unit of a length in metres. Imperial units go through 39.37 inches per
// metre (the survey inch); the nautical mile is 72963.24 of those inches.
double MetersToUnits(int32_t unit, double meters);

// Central angle in radians between two points given in radians (spherical law of cosines).
// Equal or nearly equal points give 0.
double GreatCircleAngle(double lat1, double lon1, double lat2, double lon2);

// Distance in metres between two points given in degrees, on the sphere of kMetersPerDegree.
double GreatCircleDistanceDegrees(double lat1, double lon1, double lat2, double lon2);

// The overlap of two boxes: larger minima, smaller maxima on every axis (x, y, z, m). The state of
// the result is 0 whatever the inputs; callers judge the overlap by xmax > xmin and ymax > ymin.
// Touching boxes thus do not overlap. An empty or undefined box overlaps nothing (the result's
// bounds are all 0); an unbounded one covers everything, so the overlap is the other box (from
// -infinity to infinity when both are unbounded). A NaN bound in either box gives a NaN bound,
// which is judged as no overlap whichever box held it.
ravel::bbox_t OverlapBoxes(const ravel::bbox_t& a, const ravel::bbox_t& b);

// Where a render job's tile lies: a rectangle relative to an integer origin, in device pixels.
struct TileJobPlace {
    float left, top, right, bottom;
    int32_t x, y;
};

// Ordering of the render loader's job set: true when a's centre is farther from the point than
// b's, so that far jobs come first. Equal distances give false both ways. Single precision
// throughout, as the loader computes it.
bool TileFartherFromPoint(const TileJobPlace& a, const TileJobPlace& b, const PointF& point);

}  // namespace Mirelon
