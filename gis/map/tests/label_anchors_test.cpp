// Label anchors: the visible part of a shape in the frame, in integer device pixels.
#include "gis/map/label_anchors.h"
#include "gis/map/tests/symbol_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace Mirelon::Mapping {
namespace {

using test::Line;
using test::MakeShape;
using test::Point;
using test::UnitTransformation;

// Map (x, y) lands on device (x, 100 - y) of a 100 x 100 frame.
const auto& Frame()
{
    static const auto t = UnitTransformation(100, 100);
    return *t;
}

std::vector<AnchorPoint> LinePoints(const std::shared_ptr<LabelAnchor>& a)
{
    EXPECT_TRUE(a);
    if (!a || a->Kind() != AnchorKind::Line)
        return {};
    return static_cast<const LineAnchor&>(*a).points;
}

std::vector<AnchorRing> Rings(const std::shared_ptr<LabelAnchor>& a)
{
    EXPECT_TRUE(a);
    if (!a || a->Kind() != AnchorKind::Polygon)
        return {};
    return static_cast<const PolygonAnchor&>(*a).rings;
}

int64_t DoubleArea(const AnchorRing& ring)
{
    int64_t sum = 0;
    for (size_t i = 0; i + 1 < ring.size(); ++i)
        sum += int64_t(ring[i].x) * ring[i + 1].y - int64_t(ring[i + 1].x) * ring[i].y;
    return sum;
}

std::set<std::pair<int32_t, int32_t>> PointSet(const AnchorRing& ring)
{
    std::set<std::pair<int32_t, int32_t>> out;
    for (const AnchorPoint& p : ring)
        out.insert({p.x, p.y});
    return out;
}

TEST(MakeAnchor, PointInsideTheFrameOnly)
{
    const auto inside = MakeAnchor(Frame(), Point(30.7, 40.2));
    ASSERT_TRUE(inside);
    ASSERT_EQ(inside->Kind(), AnchorKind::Point);
    EXPECT_EQ(inside->FirstPoint(), (AnchorPoint{30, 59}));
    for (const auto& outside : {Point(-1, 50), Point(50, 101), Point(100, 50), Point(50, 1e9)})
        EXPECT_FALSE(MakeAnchor(Frame(), outside));
    EXPECT_FALSE(MakeAnchor(Frame(), ravel::shp_t()));
}

TEST(MakeAnchor, LineKeepsItsLongestVisibleRun)
{
    struct Case {
        const char* name;
        std::vector<double> xy;  // map coordinates
        std::vector<AnchorPoint> expected;
    } cases[] = {
        // Crosses the top twice: (0, 50)-(30, 50)-(30, 0) is 80 long, the run coming back in,
        // (40, 0)-(40, 50)-(100, 50), is 110 long and wins.
        {"TwoCrossingsLaterLonger",
         {-10, 50, 30, 50, 30, 150, 40, 150, 40, 50, 110, 50},
         {{40, 0}, {40, 50}, {100, 50}}},
        // The same with the longer run first: ties and shorter later runs keep the first.
        {"TwoCrossingsFirstLonger",
         {-10, 50, 70, 50, 70, 150, 80, 150, 80, 50, 90, 50},
         {{0, 50}, {70, 50}, {70, 0}}},
        // The first segment starts outside: the run begins where it enters.
        {"EntersFromOutside", {-50, 50, 50, 50, 50, 80}, {{0, 50}, {50, 50}, {50, 20}}},
        // Wholly inside.
        {"Inside", {10, 10, 20, 20}, {{10, 90}, {20, 80}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LinePoints(MakeAnchor(Frame(), Line(c.xy))), c.expected);
    }
    EXPECT_FALSE(MakeAnchor(Frame(), Line({-10, -10, 150, -10})));
}

TEST(MakeAnchor, LineRunLengthsHoldLargeDeviceCoordinates)
{
    // Device coordinates reach +-500000: squared lengths need 64 bits.
    EXPECT_EQ(SegmentLength({-500000, -500000}, {500000, 500000}), 1414213);
    EXPECT_EQ(SegmentLength({0, 0}, {3, 4}), 5);
    EXPECT_EQ(SegmentLength({0, 0}, {1, 1}), 1);
}

TEST(MakeAnchor, MultiPartLineUsesThePartWithMostVertices)
{
    // A long two-point part and a short four-point one: the short one is anchored.
    const auto shape = MakeShape(ravel::shape_general_polyline,
                                 {{0, 10, 99, 10}, {10, 50, 12, 50, 14, 50, 16, 50}});
    EXPECT_EQ(LinePoints(MakeAnchor(Frame(), shape)),
              (std::vector<AnchorPoint>{{10, 50}, {12, 50}, {14, 50}, {16, 50}}));
}

TEST(MakeAnchor, PolygonLargerThanTheFrameGivesTheFrame)
{
    const std::vector<double> forward{-50, -50, -50, 150, 150, 150, 150, -50, -50, -50};
    const std::vector<double> backward{-50, -50, 150, -50, 150, 150, -50, 150, -50, -50};
    for (const auto& ring : {forward, backward}) {
        const auto rings = Rings(MakeAnchor(Frame(), MakeShape(ravel::shape_general_polygon, {ring})));
        ASSERT_EQ(rings.size(), 1u);
        EXPECT_EQ(rings[0].size(), 5u);
        EXPECT_EQ(rings[0].front(), rings[0].back());
        EXPECT_EQ(PointSet(rings[0]),
                  (std::set<std::pair<int32_t, int32_t>>{{0, 0}, {100, 0}, {100, 100}, {0, 100}}));
        EXPECT_EQ(std::abs(DoubleArea(rings[0])), 2 * 100 * 100);
    }
}

TEST(MakeAnchor, PolygonInsertsTheCornersPassedOutside)
{
    // A triangle round the frame's top-right corner, (100, 0) on the device: the clipped ring is
    // the square (50, 0)-(100, 50), the corner inserted, in both ring orientations.
    const std::vector<double> forward{50, 50, 200, 50, 50, 200, 50, 50};
    const std::vector<double> backward{50, 50, 50, 200, 200, 50, 50, 50};
    int64_t areas[2] = {0, 0};
    int k = 0;
    for (const auto& ring : {forward, backward}) {
        const auto rings = Rings(MakeAnchor(Frame(), MakeShape(ravel::shape_general_polygon, {ring})));
        ASSERT_EQ(rings.size(), 1u);
        EXPECT_EQ(PointSet(rings[0]),
                  (std::set<std::pair<int32_t, int32_t>>{{50, 0}, {100, 0}, {100, 50}, {50, 50}}));
        areas[k++] = DoubleArea(rings[0]);
    }
    EXPECT_EQ(std::abs(areas[0]), 2 * 50 * 50);
    EXPECT_EQ(areas[0], -areas[1]);  // the orientation is kept
}

TEST(MakeAnchor, PolygonDropsRingsOutsideAndPutsTheLargestPartFirst)
{
    const auto shape = MakeShape(
        ravel::shape_general_polygon,
        {{10, 10, 20, 10, 20, 20, 10, 10},                          // small triangle
         {200, 200, 300, 200, 300, 300, 200, 200},                  // outside, not enclosing
         {40, 40, 60, 40, 60, 50, 60, 60, 50, 60, 40, 60, 40, 40}}  // most vertices
    );
    const auto rings = Rings(MakeAnchor(Frame(), shape));
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings[0].size(), 7u);
    EXPECT_EQ(rings[0][0], (AnchorPoint{40, 60}));
    EXPECT_EQ(rings[1].size(), 4u);
    EXPECT_FALSE(MakeAnchor(Frame(), MakeShape(ravel::shape_general_polygon,
                                               {{200, 200, 300, 200, 300, 300, 200, 200}})));
}

TEST(MakeAnchor, PolygonLeadsWithItsLargestOuterRingNotAHole)
{
    // Labels are sought on the first ring: a detailed hole (a pond in a field) has more vertices
    // than the field's outline but is no place for the field's label.
    const std::vector<double> field{10, 10, 10, 90, 90, 90, 90, 10, 10, 10};
    const std::vector<double> pond{40, 40, 50, 38, 60, 40, 62, 50, 60, 60, 50, 62, 40, 60, 38, 50, 40, 40};
    const std::vector<double> island{45, 45, 55, 45, 50, 55, 45, 45};
    const std::vector<double> bigIsland{45, 45, 50, 44, 55, 45, 56, 50, 55, 55, 45, 55, 45, 45};
    // Seven small ponds, each with more vertices than the field's outline.
    std::vector<std::vector<double>> ponds;
    for (double x = 12; x < 80; x += 10)
        ponds.push_back({x, 70, x + 3, 69, x + 6, 70, x + 6, 76, x, 76, x, 70});
    ponds.push_back(field);
    // The outline again, starting halfway up a side: its own ring must not make it a hole.
    const std::vector<double> fieldFromSide{90, 50, 90, 10, 10, 10, 10, 90, 90, 90, 90, 50};
    std::vector<double> damagedPond = pond;
    damagedPond[0] = damagedPond[1] = std::nan("");
    // Two rings crossing, each starting inside the other: both count as holes.
    const std::vector<double> crossing{10, 10, 10, 50, 50, 50, 50, 10, 10, 10};
    const std::vector<double> crossed{30, 30, 5, 30, 5, 5, 30, 5, 32, 18, 30, 30};
    struct Case {
        const char* name;
        std::vector<std::vector<double>> parts;
        size_t firstSize;  // points of the expected first ring
    };
    const Case cases[] = {
        {"hole after its outline", {field, pond}, 5},
        {"hole before its outline", {pond, field}, 5},
        // An island in the pond lies inside two rings: land again, but with fewer vertices than
        // the outline.
        {"island in a hole", {field, pond, island}, 5},
        // An island with more vertices than the outline is land, inside two rings, and leads.
        {"large island in a hole", {field, pond, bigIsland}, 7},
        {"outline after seven larger holes", ponds, 5},
        {"outline starting on a side", {fieldFromSide, pond}, 6},
        // The first point that can be read decides.
        {"hole with a damaged first point", {field, damagedPond}, 5},
        // A pond reaching the field's outline: a point on the outline tells nothing, the next
        // one does.
        {"hole starting on the right side", {field, {90, 50, 80, 40, 70, 42, 65, 50, 70, 58, 80, 60, 90, 50}}, 5},
        {"hole starting on the left side", {field, {10, 50, 20, 60, 30, 58, 35, 50, 30, 42, 20, 40, 10, 50}}, 5},
        {"hole starting on the top side", {{50, 90, 45, 80, 50, 70, 55, 75, 58, 82, 50, 90}, field}, 5},
        {"hole starting on the bottom side", {{50, 10, 58, 18, 55, 25, 50, 30, 45, 20, 50, 10}, field}, 5},
        {"hole starting at a corner", {field, {90, 90, 80, 89, 70, 80, 75, 75, 89, 80, 90, 90}}, 5},
        // Every vertex on the outline: the middle of an edge across the field decides.
        {"hole touching the outline at every vertex", {{10, 50, 10, 60, 50, 90, 90, 50, 50, 10, 10, 50}, field}, 5},
        {"outline touching another at every vertex", {{90, 50, 90, 90, 50, 90, 90, 50}, {10, 10, 10, 90, 50, 90, 90, 50, 90, 10, 10, 10}}, 6},
        // When every part tested is a hole the largest leads, and an empty part never does.
        {"only holes", {crossing, crossed, {}}, 6},
        // Without the outline the pond's ring is the polygon's only ring.
        {"lone ring", {pond}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rings = Rings(MakeAnchor(Frame(), MakeShape(ravel::shape_general_polygon, c.parts)));
        ASSERT_EQ(rings.size(), size_t(std::count_if(c.parts.begin(), c.parts.end(),
                                                     [](const auto& part) { return !part.empty(); })));
        EXPECT_EQ(rings[0].size(), c.firstSize);
    }
    // Two outlines side by side: the one with more vertices leads, whatever its place.
    const std::vector<double> east{60, 10, 60, 50, 80, 50, 90, 30, 80, 10, 60, 10};
    const auto two = Rings(MakeAnchor(
        Frame(), MakeShape(ravel::shape_general_polygon, {{10, 10, 10, 50, 40, 50, 40, 10, 10, 10}, east})));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].size(), 6u);
    // Of two outlines with as many vertices, the first leads.
    const std::vector<double> west{10, 10, 10, 50, 40, 50, 40, 10, 10, 10};
    const std::vector<double> square{60, 10, 60, 50, 90, 50, 90, 10, 60, 10};
    for (const auto& pair : {std::vector{west, square}, std::vector{square, west}}) {
        const auto tied = Rings(MakeAnchor(Frame(), MakeShape(ravel::shape_general_polygon, pair)));
        ASSERT_EQ(tied.size(), 2u);
        EXPECT_EQ(PointSet(tied[0]).count({int32_t(pair[0][0]), 100 - int32_t(pair[0][1])}), 1u);
    }
}

TEST(MakeAnchor, DamagedShapesGiveNoAnchorOrAVisibleOne)
{
    const double nan = std::nan("");
    // Points that are not numbers are passed over.
    EXPECT_FALSE(MakeAnchor(Frame(), Point(nan, 50)));
    EXPECT_EQ(LinePoints(MakeAnchor(Frame(), Line({10, 10, nan, 20, 30, 10}))),
              (std::vector<AnchorPoint>{{10, 90}, {30, 90}}));
    // Far-away points are clamped by the transformation and clipped here.
    EXPECT_EQ(LinePoints(MakeAnchor(Frame(), Line({-1e300, 50, 1e300, 50}))),
              (std::vector<AnchorPoint>{{0, 50}, {100, 50}}));
    const auto huge = MakeAnchor(
        Frame(), MakeShape(ravel::shape_general_polygon, {{-1e300, -1e300, -1e300, 1e300, 1e300, 1e300,
                                                           1e300, -1e300, -1e300, -1e300}}));
    ASSERT_EQ(Rings(huge).size(), 1u);
    EXPECT_EQ(std::abs(DoubleArea(Rings(huge)[0])), 2 * 100 * 100);
    // Rings too short to enclose anything, and a line of one point.
    EXPECT_FALSE(MakeAnchor(Frame(), MakeShape(ravel::shape_general_polygon, {{10, 10, 20, 20}})));
    EXPECT_EQ(LinePoints(MakeAnchor(Frame(), Line({10, 10}))), (std::vector<AnchorPoint>{{10, 90}}));
}

TEST(MakeAnchor, PointsWithoutADevicePositionArePassedOver)
{
    // Ten map units across 100 pixels, turned by 45 degrees: a far corner of the map overflows
    // both terms of the turn, and its device x is not a number.
    Display::DisplayTransformation turned(Display::RectF(0, 0, 100, 100), kUnitMeters2, 96, 1);
    ravel::bbox_t b;
    b.state = ravel::bbox_t::finite;
    b.xmin = b.ymin = 0;
    b.xmax = b.ymax = 10;
    turned.FitExtent(b);
    turned.SetRotation(45);
    const double far = 1e308;
    EXPECT_EQ(LinePoints(MakeAnchor(turned, Line({5, 5, far, -far}))),
              (std::vector<AnchorPoint>{{50, 50}}));
    const auto ring = MakeAnchor(turned, MakeShape(ravel::shape_general_polygon,
                                                   {{4, 4, 4, 6, far, -far, 6, 4, 4, 4}}));
    for (const AnchorRing& r : Rings(ring))
        for (const AnchorPoint& p : r) {
            EXPECT_GE(std::min(p.x, p.y), 0);
            EXPECT_LE(std::max(p.x, p.y), 100);
        }
}

TEST(IsLineTooShort, ComparesTheLargerSideWithTheText)
{
    struct Case {
        std::vector<AnchorPoint> points;
        int32_t textWidth;
        bool tooShort;
    } cases[] = {
        {{{0, 0}, {70, 0}}, 100, true},      // 70 < 100 x 10 / 14 = 71
        {{{0, 0}, {71, 0}}, 100, false},
        {{{0, 0}, {10, 71}}, 100, false},    // the larger side counts
        {{{5, 5}, {5, 5}}, 0, true},         // a single point always is
        {{{5, 5}}, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsLineTooShort(LineAnchor(c.points), c.textWidth), c.tooShort);
    EXPECT_FALSE(IsLineTooShort(PointAnchor({1, 1}), 1000));
}

}  // namespace
}  // namespace Mirelon::Mapping
