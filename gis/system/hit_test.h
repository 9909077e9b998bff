// Planar distance from a point to a shape, in the shape's own coordinates, with the point of the
// shape that realises it. The identify tool picks the nearest feature with it; callouts and pins
// anchor to a shape through it. Polygons count as filled: a point inside is at distance 0.
//
// Equality tests use a tolerance that grows with the magnitude of the coordinate, so the same
// code serves degrees and projected metres.
#pragma once

#include <cstdint>

#include "core/shape.h"

namespace Mirelon {

struct PointD {
    double x, y;
};

// What the hit test reads of a shape: its general type (50 polyline, 51 polygon, 52 point,
// 53 multipoint, 54 multipatch, 0 null), its points as x, y pairs and its part start indexes.
struct ShapeGeometry {
    int32_t generalType = 0;
    // Shape buffers place doubles at any multiple of 4, hence the unaligned element types.
    const ravel::unaligned_double_t* xy = nullptr;  // pointCount pairs
    int32_t pointCount = 0;
    const ravel::unaligned_int32_t* partStarts = nullptr;  // partCount indexes into the points
    int32_t partCount = 0;
};

// |a - b| below 1e-6 when |a| > 1e6, below 1e-9 when |a| > 1000, else below 2^-52 * 100.
bool NearlyEqual(double a, double b);

// Distance from point to the geometry and, in nearest, the point realising it. An empty shape
// (no points) and a multipatch give NaN and leave nearest unchanged. A point shape measures to its
// first point; a multipoint to its nearest vertex; a polyline to its nearest segment; a polygon
// gives 0 (nearest = point) inside, else the distance to its nearest ring edge.
double DistanceToShape(const PointD& point, const ShapeGeometry& shape, PointD& nearest);

// Distance to the nearest segment of the parts, zero-length segments skipped; the first of equal
// minima wins. Without any usable segment: sqrt of the largest double, nearest unchanged.
double DistanceToPolyline(const PointD& point, const ShapeGeometry& shape, PointD& nearest);

// True when the point lies inside the rings by an even-odd crossing count: inside an outer ring
// and a hole is outside. Rings are closed by their own last point.
bool PointInPolygon(const PointD& point, const ShapeGeometry& shape);

// The same over a shape value.
ShapeGeometry GeometryOf(const ravel::shp_t& shape);
double DistanceToShape(const PointD& point, const ravel::shp_t& shape, PointD& nearest);
double DistanceToPolyline(const PointD& point, const ravel::shp_t& shape, PointD& nearest);

// The point of the shape nearest to the centre of its extent ((xmin + xmax) / 2, (ymin + ymax)
// / 2); the centre itself when the shape contains it or has nothing to measure.
PointD NearestPointToExtentCentre(const ravel::shp_t& shape);

}  // namespace Mirelon
