#include "gis/system/hit_test.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace Mirelon {

namespace {

PointD PointAt(const ShapeGeometry& shape, int32_t i) { return {shape.xy[2 * i], shape.xy[2 * i + 1]}; }

double SquaredDistance(const PointD& a, const PointD& b) {
    const double dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

// The points [begin, end) of part i, kept inside the point array whatever the part table says.
void PartRange(const ShapeGeometry& shape, int32_t i, int32_t& begin, int32_t& end) {
    const int32_t n = shape.pointCount;
    // Copied first: std::clamp takes references, which must not bind to the unaligned array.
    const int32_t start = shape.partStarts[i];
    begin = std::clamp(start, 0, n);
    if (i + 1 < shape.partCount) {
        const int32_t next = shape.partStarts[i + 1];
        end = std::clamp(next, 0, n);
    } else {
        end = n;
    }
}

// Calls edge(a, b) for every pair of consecutive points of every part. A shape without a part
// table is one part.
template <class Edge>
void ForEachEdge(const ShapeGeometry& shape, Edge edge) {
    const int32_t parts = shape.partStarts != nullptr ? shape.partCount : 1;
    for (int32_t part = 0; part < parts; ++part) {
        int32_t begin = 0, end = shape.pointCount;
        if (shape.partStarts != nullptr) PartRange(shape, part, begin, end);
        for (int32_t i = begin; i + 1 < end; ++i) edge(PointAt(shape, i), PointAt(shape, i + 1));
    }
}

bool SamePoint(const PointD& a, const PointD& b) { return NearlyEqual(a.x, b.x) && NearlyEqual(a.y, b.y); }

// Squared distance from p to the segment a-b and its nearest point. The segment has length.
double NearestPointOnSegment(const PointD& a, const PointD& p, const PointD& b, PointD& nearest) {
    PointD d{b.y - a.y, a.x - b.x};  // normal of the segment
    double t = (d.x * p.x + d.y * p.y - (d.x * a.x + d.y * a.y)) / (d.x * d.x + d.y * d.y);
    if (!std::isfinite(t) || !std::isfinite(d.x * d.x + d.y * d.y)) {
        // Coordinates so large that the products overflow (a squared length past the largest
        // double gives a wrong t of 0, or none): only the normal's direction matters, so it is
        // scaled to unit size and the foot measured from a.
        const double size = std::max(std::fabs(d.x), std::fabs(d.y));
        d = {d.x / size, d.y / size};
        t = (d.x * (p.x - a.x) + d.y * (p.y - a.y)) / (d.x * d.x + d.y * d.y);
    }
    const PointD foot{p.x - d.x * t, p.y - d.y * t};
    const double minX = std::min(a.x, b.x), maxX = std::max(a.x, b.x);
    const double minY = std::min(a.y, b.y), maxY = std::max(a.y, b.y);
    const bool off = (foot.x <= minX && !NearlyEqual(foot.x, minX)) ||
                     (foot.x >= maxX && !NearlyEqual(foot.x, maxX)) ||
                     (foot.y <= minY && !NearlyEqual(foot.y, minY)) ||
                     (foot.y >= maxY && !NearlyEqual(foot.y, maxY));
    if (!off) {
        nearest = foot;
        return SquaredDistance(p, foot);
    }
    const double toA = SquaredDistance(p, a), toB = SquaredDistance(p, b);
    nearest = toA < toB ? a : b;
    return std::min(toA, toB);
}

double DistanceToMultipoint(const PointD& point, const ShapeGeometry& shape, PointD& nearest) {
    double best = SquaredDistance(point, PointAt(shape, 0));
    int32_t bestIndex = 0;
    for (int32_t i = 1; i < shape.pointCount; ++i) {
        const double d = SquaredDistance(point, PointAt(shape, i));
        if (d < best) {
            best = d;
            bestIndex = i;
        }
    }
    nearest = PointAt(shape, bestIndex);
    return std::sqrt(best);
}

}  // namespace

bool NearlyEqual(double a, double b) {
    const double magnitude = std::fabs(a);
    const double tolerance = magnitude > 1000000 ? 1e-6 : magnitude > 1000 ? 1e-9 : 2.220446049250313e-14;
    return std::fabs(a - b) < tolerance;
}

double DistanceToPolyline(const PointD& point, const ShapeGeometry& shape, PointD& nearest) {
    double best = DBL_MAX;
    ForEachEdge(shape, [&](const PointD& a, const PointD& b) {
        if (SamePoint(a, b)) return;
        PointD candidate;
        const double d = NearestPointOnSegment(a, point, b, candidate);
        if (d < best) {
            best = d;
            nearest = candidate;
        }
    });
    return std::sqrt(best);
}

bool PointInPolygon(const PointD& point, const ShapeGeometry& shape) {
    int crossings = 0;
    // An end level with the point (within tolerance) is taken as lying just above it, before the
    // edge is judged, so that a ray through a vertex counts only one of the vertex's two edges.
    const auto above = [&](double y) { return y > point.y || NearlyEqual(point.y, y); };
    ForEachEdge(shape, [&](const PointD& a, const PointD& b) {
        if (SamePoint(a, b)) return;
        if (a.x < point.x && b.x < point.x) return;
        const bool aAbove = above(a.y), bAbove = above(b.y);
        if (aAbove == bAbove) return;
        // One end is strictly below and not level, so the edge is not horizontal.
        double crossX = a.x + (a.y - point.y) * (a.x - b.x) / (b.y - a.y);
        // Coordinates so large that the product overflows: the share of the rise first.
        if (!std::isfinite(crossX)) crossX = a.x + (a.y - point.y) / (b.y - a.y) * (a.x - b.x);
        if (point.x <= crossX) ++crossings;
    });
    return crossings % 2 == 1;
}

double DistanceToShape(const PointD& point, const ShapeGeometry& shape, PointD& nearest) {
    if (shape.pointCount <= 0 || shape.xy == nullptr) return NAN;
    switch (shape.generalType) {
    case 50: return DistanceToPolyline(point, shape, nearest);
    case 51:
        if (PointInPolygon(point, shape)) {
            nearest = point;
            return 0;
        }
        return DistanceToPolyline(point, shape, nearest);
    case 52:
        nearest = PointAt(shape, 0);
        return std::sqrt(SquaredDistance(point, nearest));
    case 53: return DistanceToMultipoint(point, shape, nearest);
    default: return NAN;
    }
}

ShapeGeometry GeometryOf(const ravel::shp_t& shape) {
    ShapeGeometry geometry;
    geometry.generalType = shape.general_type();
    geometry.xy = shape.points();
    geometry.pointCount = geometry.xy != nullptr ? shape.num_points() : 0;
    geometry.partStarts = shape.parts();
    geometry.partCount = geometry.partStarts != nullptr ? shape.num_parts() : 0;
    return geometry;
}

double DistanceToShape(const PointD& point, const ravel::shp_t& shape, PointD& nearest) {
    return DistanceToShape(point, GeometryOf(shape), nearest);
}

double DistanceToPolyline(const PointD& point, const ravel::shp_t& shape, PointD& nearest) {
    return DistanceToPolyline(point, GeometryOf(shape), nearest);
}

PointD NearestPointToExtentCentre(const ravel::shp_t& shape) {
    const ravel::bbox_t box = shape.extent();
    const PointD centre{(box.xmin + box.xmax) / 2, (box.ymin + box.ymax) / 2};
    PointD nearest = centre;
    DistanceToShape(centre, shape, nearest);
    return nearest;
}

}  // namespace Mirelon
