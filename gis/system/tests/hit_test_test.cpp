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
