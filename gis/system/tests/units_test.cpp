/*
 * Checks the geometry helpers with numbers worked out by hand: unit conversion, great-circle
 * distance, box overlap and the ordering of tile jobs. The functions are called directly with
 * plain values, so the tests share no state. Edge cases get the most room: unknown units, the
 * 180-degree meridian, identical points, boxes that are empty, unbounded or NaN, and ties in the
 * ordering.
 */
#include "gis/system/units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/bbox.h"

namespace Mirelon {
namespace {

TEST(MetersToUnits, ConvertsByTheUnitTable) {
    // A tolerance of 0 asks for an exact result. The codes 13 and -1 return the metres unchanged.
    // The inch row gives the others: 39370 * 72 = 2834640 points, 39370 / 12 = 3280.8333 feet and
    // 39370 / 36 = 1093.6111 yards. Degrees are 1000 / 111194.874.
    struct Case {
        int32_t unit;
        double expected;  // for 1000 m
        double tolerance;
    } cases[] = {
        {kUnitMeters, 1000, 0},          {kUnitMeters2, 1000, 0},
        {13, 1000, 0},                   {-1, 1000, 0},
        {kUnitInches, 39370, 1e-9},      {kUnitPoints, 2834640, 1e-6},
        {kUnitFeet, 3280.8333, 1e-4},    {kUnitYards, 1093.6111, 1e-4},
        {kUnitMiles, 0.6213699, 1e-7},   {kUnitNauticalMiles, 0.5395868, 1e-7},
        {kUnitMillimeters, 1e6, 0},      {kUnitCentimeters, 1e5, 0},
        {kUnitDecimeters, 1e4, 0},       {kUnitKilometers, 1, 0},
        {kUnitDegrees, 0.00899322, 1e-8},
    };
    for (const Case& c : cases) EXPECT_NEAR(MetersToUnits(c.unit, 1000), c.expected, c.tolerance) << c.unit;
}

TEST(GreatCircleDistance, OneDegreeOfArcOnMeridianAndEquator) {
    // Latitude comes first in each pair, so this is a step along a meridian. The expected length
    // of one degree belongs to a sphere with a radius of about 6370997 m.
    EXPECT_NEAR(GreatCircleDistanceDegrees(10, 20, 11, 20), 111194.874, 1e-3);
    EXPECT_NEAR(GreatCircleDistanceDegrees(0, 0, 0, 1), 111194.874, 1e-3);
    // The longitudes differ by 359 as numbers but lie one degree apart across the 180-degree
    // meridian.
    EXPECT_NEAR(GreatCircleDistanceDegrees(0, 179.5, 0, -179.5), 111194.874, 1e-3);
}

TEST(GreatCircleDistance, AntipodesAreHalfACircleApart) {
    EXPECT_NEAR(GreatCircleAngle(0, 0, 0, std::numbers::pi), std::numbers::pi, 1e-12);
    // The opposite point has the latitude negated and the longitude turned by 180: 40 - 180 =
    // -140. GreatCircleAngle above takes radians, this function degrees.
    EXPECT_NEAR(GreatCircleDistanceDegrees(30, 40, -30, -140), 180 * kMetersPerDegree, 1e-6);
}

TEST(GreatCircleDistance, EqualAndNearlyEqualPointsGiveNumbersNotNaN) {
    // Without clamping, rounding pushes the cosine past 1 for some of these and acos gives NaN.
    const double points[][2] = {{55.7558, 37.6173}, {-33.8688, 151.2093}, {89.9999, 0.1},
                                {0.1, 0.2}, {45, -120.123456789}};
    for (const auto& p : points) {
        EXPECT_EQ(GreatCircleDistanceDegrees(p[0], p[1], p[0], p[1]), 0) << p[0] << " " << p[1];
        // A billionth of a degree is about 0.0001 m at most, so the two cosines are almost equal
        // to 1 and rounding matters.
        const double close = GreatCircleDistanceDegrees(p[0], p[1], p[0], p[1] + 1e-9);
        EXPECT_FALSE(std::isnan(close));
        EXPECT_LT(close, 0.01);
    }
}

// The state is set along with the coordinates because OverlapBoxes takes the coordinates into
// account according to it.
ravel::bbox_t Box(double xmin, double ymin, double xmax, double ymax) {
    ravel::bbox_t box;
    box.state = ravel::bbox_t::finite;
    box.xmin = xmin;
    box.ymin = ymin;
    box.xmax = xmax;
    box.ymax = ymax;
    return box;
}

TEST(OverlapBoxes, TakesLargerMinimaAndSmallerMaxima) {
    // Both boxes contribute: xmin 5 and ymax 8 come from the second, ymin 0 and xmax 10 from the
    // first.
    const ravel::bbox_t overlap = OverlapBoxes(Box(0, 0, 10, 10), Box(5, -5, 20, 8));
    EXPECT_EQ(overlap.state, 0);
    EXPECT_EQ(overlap.xmin, 5);
    EXPECT_EQ(overlap.ymin, 0);
    EXPECT_EQ(overlap.xmax, 10);
    EXPECT_EQ(overlap.ymax, 8);
}

TEST(OverlapBoxes, DisjointBoxesGiveAnInvertedBox) {
    // The larger xmin is 2 and the smaller xmax is 1, so the result runs backwards in x. The state
    // is still 0, so a caller has to compare the coordinates to learn that the boxes are apart.
    const ravel::bbox_t apart = OverlapBoxes(Box(0, 0, 1, 1), Box(2, 0, 3, 1));
    EXPECT_LT(apart.xmax, apart.xmin);
    EXPECT_EQ(apart.state, 0);
}

// The comparisons are strict, so boxes that merely touch, with zero width or height in common, do
// not count. A comparison with NaN is false, which makes a NaN side count as no overlap.
bool Overlaps(const ravel::bbox_t& box) { return box.xmax > box.xmin && box.ymax > box.ymin; }

ravel::bbox_t WithState(ravel::bbox_t box, int32_t state) {
    box.state = state;
    return box;
}

TEST(OverlapBoxes, JudgesEdgesEmptyUnboundedAndNaNBoxesInEitherOrder) {
    const ravel::bbox_t square = Box(0, 0, 10, 10);
    struct Case {
        const char* what;
        ravel::bbox_t other;
        bool overlaps;
    } cases[] = {
        {"inside", Box(2, 2, 4, 4), true},
        {"touching at an edge", Box(10, 0, 20, 10), false},
        {"touching at a corner", Box(10, 10, 20, 20), false},
        // Coordinates left behind in a box that covers nothing count for nothing.
        {"empty with old coordinates", WithState(Box(2, 2, 4, 4), ravel::bbox_t::empty), false},
        {"undefined with old coordinates", WithState(Box(2, 2, 4, 4), ravel::bbox_t::undefined), false},
        // An unbounded box's coordinates mean nothing: it holds the square whatever they say.
        {"unbounded", WithState(Box(0, 0, 0, 0), ravel::bbox_t::unbounded), true},
        {"NaN minimum", Box(NAN, 2, 4, 4), false},
        {"NaN maximum", Box(2, 2, 4, NAN), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Overlaps(OverlapBoxes(square, c.other)), c.overlaps) << c.what;
        // Both orders are tried because a minimum or maximum taken by comparison can keep or drop
        // a NaN depending on which argument comes first.
        EXPECT_EQ(Overlaps(OverlapBoxes(c.other, square)), c.overlaps) << c.what << ", reversed";
    }
    const ravel::bbox_t unbounded = WithState(Box(0, 0, 0, 0), ravel::bbox_t::unbounded);
    // The unbounded box's zeros must not enter the minima and maxima: its xmax of 0 would shrink
    // the square to nothing.
    const ravel::bbox_t held = OverlapBoxes(unbounded, square);
    EXPECT_EQ(held.xmin, 0);
    EXPECT_EQ(held.ymin, 0);
    EXPECT_EQ(held.xmax, 10);
    EXPECT_EQ(held.ymax, 10);
    EXPECT_TRUE(Overlaps(OverlapBoxes(unbounded, unbounded)));
}

TEST(TileFartherFromPoint, FartherJobsOrderFirst) {
    const PointF point{0, 0};
    const TileJobPlace near{0, 0, 10, 10, 0, 0};      // centre (5, 5)
    const TileJobPlace far{0, 0, 10, 10, 100, 0};     // centre (105, 5)
    // A larger box, but its centre is also (5, 5), as (-5 + 15) / 2 = 5. Size must not affect the
    // order.
    const TileJobPlace sameCentre{-5, -5, 15, 15, 0, 0};
    EXPECT_TRUE(TileFartherFromPoint(far, near, point));
    EXPECT_FALSE(TileFartherFromPoint(near, far, point));
    // Equal distances give false both ways. A sort comparison needs this, since two elements that
    // each come before the other would break the sort.
    EXPECT_FALSE(TileFartherFromPoint(near, sameCentre, point));
    EXPECT_FALSE(TileFartherFromPoint(sameCentre, near, point));
}

}  // namespace
}  // namespace Mirelon
