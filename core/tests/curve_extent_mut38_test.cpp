#include "core/curve_extent.h"
#include "core/shape_format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace ravel;

constexpr int powers[] = {-1000, -600, 0, 600, 1000};

// Curves lying wholly at negative coordinates: the scale that keeps the formulas in range comes
// from the largest magnitude, so a curve with no positive coordinate is scaled like its mirror
// image, and its box is the small curve's box times 2^p to the last bit.
TEST(CurveExtentMut38, CurvesAtNegativeCoordinatesOnlyKeepTheirTurnsAtAnyScale) {
    for (const int p : powers) {
        SCOPED_TRACE(testing::Message() << "times 2^" << p);
        const auto s = [p](double v) { return std::ldexp(v, p); };
        // y = 0, -1, -1, 0 turns at u = 1/2 to -3/4; x runs straight from 0 to -3.
        bbox_t bezier;
        ASSERT_TRUE(bezier_extent(s(0), s(0), s(-3), s(0), s(-1), s(-1), s(-2), s(-1), bezier));
        EXPECT_EQ(bezier.xmin, 0);
        EXPECT_EQ(bezier.xmax, 0);
        EXPECT_EQ(bezier.ymin, s(-0.75));
        EXPECT_EQ(bezier.ymax, s(-0.75));
        // Centre (-3,-4), radius 5: clockwise from (0,-8) through (-3,-9) to (-6,-8) crosses -y
        // only.
        bbox_t arc;
        ASSERT_TRUE(circular_arc_extent(s(0), s(-8), s(-6), s(-8), s(-3), s(-9), 0, arc));
        EXPECT_EQ(arc.xmin, 0);
        EXPECT_EQ(arc.xmax, 0);
        EXPECT_EQ(arc.ymin, s(-9));
        EXPECT_EQ(arc.ymax, s(-8));
    }
}

// The point on the arc counts in the scale as much as the ends: ends near the origin with a
// point 2^600 away make a circle of radius near 2^599 over them, whose box reaches that point.
TEST(CurveExtentMut38, ArcPointFarBeyondItsEndsSetsTheScale) {
    const double top = std::ldexp(1.0, 600);
    bbox_t box;
    // Clockwise from (-1,0) over the top to (1,0): -x, +y and +x are crossed.
    ASSERT_TRUE(circular_arc_extent(-1, 0, 1, 0, 0, top, 0, box));
    EXPECT_DOUBLE_EQ(box.xmin, -top / 2);
    EXPECT_DOUBLE_EQ(box.xmax, top / 2);
    EXPECT_EQ(box.ymin, 0);  // not reached: the start's coordinate
    EXPECT_DOUBLE_EQ(box.ymax, top);
}

// A circle of finite points whose radius is beyond what a double holds gives no box rather than
// one with infinite sides.
TEST(CurveExtentMut38, CircleWhoseRadiusOverflowsGivesNoBox) {
    const double a = 1.5e308;
    bbox_t box;
    // Centre (0,0), radius a sqrt(2).
    EXPECT_FALSE(circular_arc_extent(a, a, -a, -a, a, -a, 0, box));
    EXPECT_FALSE(circular_arc_extent(a, a, -a, -a, a, -a, arc_bit::counter_clockwise, box));
}

}  // namespace
