#include "gis/system/hit_test.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

namespace Mirelon {
namespace {

// A geometry over vectors owned by the test.
struct Shape {
    int32_t type;
    std::vector<double> xy;
    std::vector<int32_t> parts;

    ShapeGeometry View() const {
        return {type, xy.data(), int32_t(xy.size() / 2), parts.empty() ? nullptr : parts.data(),
                int32_t(parts.size())};
    }
};

constexpr int32_t kPolyline = 50, kPolygon = 51, kPoint = 52, kMultipoint = 53, kMultipatch = 54;

// A 10 x 10 square with a 4 x 4 hole in the middle (3..7), both rings closed.
const Shape kSquareWithHole{kPolygon,
                            {0, 0, 0, 10, 10, 10, 10, 0, 0, 0, 3, 3, 7, 3, 7, 7, 3, 7, 3, 3},
                            {0, 5}};

struct DistanceCase {
    const char* what;
    Shape shape;
    PointD query;
    double distance;
    PointD nearest;
};

TEST(DistanceToShape, MeasuresToPointsLinesAndPolygonEdges) {
    const DistanceCase cases[] = {
        {"point shape: its first point", {kPoint, {3, 4}, {}}, {0, 0}, 5, {3, 4}},
        {"multipoint: the nearest vertex", {kMultipoint, {10, 10, 1, 1, 5, 5}, {}}, {0, 0},
         std::sqrt(2.0), {1, 1}},
        {"multipoint: the first of equal vertices", {kMultipoint, {1, 0, 0, 1}, {}}, {0, 0}, 1, {1, 0}},
        {"polyline: foot inside a segment", {kPolyline, {0, 0, 10, 0}, {0}}, {4, 3}, 3, {4, 0}},
        {"polyline: beyond the end", {kPolyline, {0, 0, 10, 0}, {0}}, {13, 4}, 5, {10, 0}},
        {"polyline: second part nearer", {kPolyline, {0, 0, 10, 0, 0, 5, 10, 5}, {0, 2}}, {2, 4}, 1,
         {2, 5}},
        {"polyline: repeated points change nothing",
         {kPolyline, {0, 0, 0, 0, 10, 0, 10, 0}, {0}}, {4, 3}, 3, {4, 0}},
        {"polyline: equally near segments, the earlier wins",
         {kPolyline, {0, 1, 10, 1, 10, -1, 0, -1}, {0}}, {5, 0}, 1, {5, 1}},
        {"polygon: inside is 0 at the query point", kSquareWithHole, {1, 5}, 0, {1, 5}},
        {"polygon: inside the hole is outside", kSquareWithHole, {4, 5}, 1, {3, 5}},
        {"polygon: outside measures to the outer ring", kSquareWithHole, {13, 5}, 3, {10, 5}},
        // Level with the diamond's side vertices: one crossing, inside.
        {"polygon: level with a vertex", {kPolygon, {0, 5, 5, 0, 10, 5, 5, 10, 0, 5}, {0}}, {3, 5},
         0, {3, 5}},
        {"polygon: level with a vertex, projected metres",
         {kPolygon, {500000, 5000000, 500050, 4999950, 500100, 5000000, 500050, 5000050, 500000, 5000000},
          {0}},
         {500030, 5000000}, 0, {500030, 5000000}},
    };
    for (const DistanceCase& c : cases) {
        PointD nearest{-99, -99};
        EXPECT_NEAR(DistanceToShape(c.query, c.shape.View(), nearest), c.distance, 1e-12) << c.what;
        EXPECT_NEAR(nearest.x, c.nearest.x, 1e-9) << c.what;
        EXPECT_NEAR(nearest.y, c.nearest.y, 1e-9) << c.what;
    }
}

TEST(DistanceToShape, EmptyShapesAndMultipatchesGiveNaN) {
    PointD nearest{7, 8};
    EXPECT_TRUE(std::isnan(DistanceToShape({0, 0}, Shape{kPolyline, {}, {}}.View(), nearest)));
    EXPECT_TRUE(std::isnan(DistanceToShape({0, 0}, Shape{kMultipatch, {0, 0, 1, 1}, {0}}.View(), nearest)));
    EXPECT_TRUE(std::isnan(DistanceToShape({0, 0}, Shape{0, {0, 0}, {}}.View(), nearest)));
    EXPECT_EQ(nearest.x, 7);
    EXPECT_EQ(nearest.y, 8);
}

TEST(DistanceToPolyline, LineWithoutUsableSegmentGivesLargestDistance) {
    PointD nearest{7, 8};
    EXPECT_EQ(DistanceToPolyline({0, 0}, Shape{kPolyline, {1, 1, 1, 1}, {0}}.View(), nearest),
              std::sqrt(DBL_MAX));
    EXPECT_EQ(nearest.x, 7);
}

// Coordinates of a damaged map can be so large that the squared length of a segment overflows;
// the measure must still be that of the segment, not 0 for a point beside it nor none at all.
TEST(DistanceToPolyline, MeasuresSegmentsWhoseSquaredLengthOverflows) {
    const struct {
        Shape line;
        PointD query;
        double distance;
        PointD nearest;
    } cases[] = {
        // A long diagonal from the origin: the point (1, 0) lies 1 / sqrt 2 from it.
        {{kPolyline, {0, 0, 1e200, 1e200}, {0}}, {1, 0}, 1 / std::sqrt(2.0), {0.5, 0.5}},
        // A long horizontal segment: its foot is straight below the point.
        {{kPolyline, {-1e300, 0, 1e300, 0}, {0}}, {12, 5}, 5, {12, 0}},
        // A vertical segment far out: its squared length (2^1002) is a double, but the normal
        // times the point (2^1049) is not. The point lies 2^500 to its right.
        {{kPolyline, {std::ldexp(1, 548), 0, std::ldexp(1, 548), std::ldexp(1, 501)}, {0}},
         {std::ldexp(1, 548) + std::ldexp(1, 500), std::ldexp(1, 500)},
         std::ldexp(1, 500),
         {std::ldexp(1, 548), std::ldexp(1, 500)}},
    };
    for (const auto& c : cases) {
        PointD nearest{-1, -1};
        EXPECT_NEAR(DistanceToPolyline(c.query, c.line.View(), nearest), c.distance, c.distance * 1e-12);
        EXPECT_NEAR(nearest.x, c.nearest.x, std::fabs(c.nearest.x) * 1e-12 + 1e-12);
        EXPECT_NEAR(nearest.y, c.nearest.y, std::fabs(c.nearest.y) * 1e-12 + 1e-12);
    }
}

TEST(DistanceToPolyline, PartTableOutsideThePointsIsKeptInside) {
    PointD nearest{};
    const Shape damaged{kPolyline, {0, 0, 10, 0}, {0, 1000}};
    EXPECT_NEAR(DistanceToPolyline({4, 3}, damaged.View(), nearest), 3, 1e-12);
}

TEST(PointInPolygon, CountsOuterRingAndHoles) {
    const ShapeGeometry square = kSquareWithHole.View();
    EXPECT_TRUE(PointInPolygon({1, 1}, square));
    EXPECT_TRUE(PointInPolygon({8, 5}, square));
    EXPECT_FALSE(PointInPolygon({5, 5}, square));   // in the hole
    EXPECT_FALSE(PointInPolygon({-1, 5}, square));
    EXPECT_FALSE(PointInPolygon({5, 11}, square));
    // Level with the hole's corners, between outer ring and hole.
    EXPECT_TRUE(PointInPolygon({1, 3}, square));
    EXPECT_TRUE(PointInPolygon({1, 7}, square));
}

// A ring of a damaged map so large that an edge's rise times its run overflows still counts
// its crossings: the origin lies inside this triangle, and a point past its right edge outside.
TEST(PointInPolygon, CountsEdgesWhoseProductsOverflow) {
    const Shape triangle{kPolygon, {-1e200, -1e200, 0, 1e200, 1e200, -1e200, -1e200, -1e200}, {0}};
    EXPECT_TRUE(PointInPolygon({0, 0}, triangle.View()));
    EXPECT_FALSE(PointInPolygon({6e199, 0}, triangle.View()));
}

ravel::shp_t MakeShape(int32_t type, const std::vector<double>& xy, const std::vector<int32_t>& parts) {
    ravel::shp_t shape;
    const int32_t n = int32_t(xy.size() / 2);
    EXPECT_TRUE(shape.init(type, n, int32_t(parts.size())));
    shape.set_points(xy.data(), n);
    for (size_t i = 0; i < parts.size(); ++i) *shape.part_start(int32_t(i)) = parts[i];
    shape.update_extent();
    shape.update_info();
    return shape;
}

TEST(DistanceToShape, ReadsShapeValues) {
    PointD nearest{};
    // A point shape keeps its x at offset 4 of the buffer: read without assuming alignment.
    EXPECT_NEAR(DistanceToShape({0, 0}, MakeShape(ravel::shape_point, {3, 4}, {}), nearest), 5, 1e-12);
    EXPECT_EQ(nearest.x, 3);
    const ravel::shp_t square = MakeShape(ravel::shape_polygon, kSquareWithHole.xy, kSquareWithHole.parts);
    EXPECT_EQ(DistanceToShape({4, 5}, square, nearest), 1);
    EXPECT_EQ(nearest.x, 3);
    EXPECT_EQ(DistanceToShape({1, 5}, square, nearest), 0);
    EXPECT_NEAR(DistanceToPolyline({4, 5}, square, nearest), 1, 1e-12);
    EXPECT_TRUE(std::isnan(DistanceToShape({0, 0}, ravel::shp_t(), nearest)));
}

TEST(NearestPointToExtentCentre, AnchorsToTheShapeNearTheCentre) {
    // An L-shaped line: the centre of its extent (5, 5) is off the line; the nearest point is
    // on the vertical leg.
    const PointD onLine = NearestPointToExtentCentre(MakeShape(ravel::shape_polyline, {0, 10, 0, 0, 10, 0}, {0}));
    EXPECT_NEAR(onLine.x, 0, 1e-12);
    EXPECT_NEAR(onLine.y, 5, 1e-12);
    // A filled polygon contains its centre: the centre itself.
    const PointD inside = NearestPointToExtentCentre(MakeShape(ravel::shape_polygon, {0, 0, 0, 4, 8, 4, 8, 0, 0, 0}, {0}));
    EXPECT_EQ(inside.x, 4);
    EXPECT_EQ(inside.y, 2);
    // The hole holds the centre: the nearest hole edge.
    const PointD byHole = NearestPointToExtentCentre(MakeShape(ravel::shape_polygon, kSquareWithHole.xy, kSquareWithHole.parts));
    EXPECT_NEAR(byHole.x, 5, 1e-12);
    EXPECT_NEAR(byHole.y, 3, 1e-12);
}

TEST(NearlyEqual, ToleranceGrowsWithMagnitude) {
    struct Case {
        double a, b;
        bool equal;
    } cases[] = {
        {1, 1 + 1e-14, true},        {1, 1 + 1e-13, false},
        {2000, 2000 + 5e-10, true},  {2000, 2000 + 2e-9, false},
        {2e6, 2e6 + 5e-7, true},     {2e6, 2e6 + 2e-6, false},
    };
    for (const Case& c : cases) EXPECT_EQ(NearlyEqual(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace Mirelon
