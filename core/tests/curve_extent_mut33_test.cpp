#include "core/curve_extent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace ravel;

// B(u) of one axis of a cubic Bezier curve.
double bezier_at(double p0, double p1, double p2, double p3, double u) {
    const double v = 1 - u;
    return p0 * v * v * v + 3 * p1 * v * v * u + 3 * p2 * v * u * u + p3 * u * u * u;
}

// The range one axis of the curve covers, found by walking it in small steps: a reference that
// shares nothing with the root solving under test.
void sampled_range(double p0, double p1, double p2, double p3, double& lo, double& hi) {
    constexpr int steps = 200000;
    lo = hi = p0;
    for (int i = 1; i <= steps; ++i) {
        const double value = bezier_at(p0, p1, p2, p3, static_cast<double>(i) / steps);
        lo = std::min(lo, value);
        hi = std::max(hi, value);
    }
}

// Whether the curve reaches a side is decided by the turning points strictly inside it; merged
// with its end points, its box is the range the curve really covers on both axes, at any scale.
TEST(CurveExtentMut33, BezierBoxMergedWithItsEndsIsTheCoveredRange) {
    struct case_t {
        const char* what;
        double x0, y0, x1, y1, c1x, c1y, c2x, c2y;
        bool reaches;
    };
    const case_t cases[] = {
        // y = 0, 3, 0, 1: turns at u = (12 +- sqrt(24)) / 20; the first, near 0.355, is its top.
        // Swapping the control points gives another curve (its top 1.6875 at u = 0.75).
        {"lopsided hump", 0, 0, 3, 1, 1, 3, 2, 0, true},
        {"lopsided hump, axes swapped", 0, 0, 1, 3, 3, 1, 0, 2, true},
        // The same at the scale of a hair's breadth and of a continent: the cubic term of
        // 1e-11 is a real one, and the two turns stay two.
        {"lopsided hump, tiny", 0, 0, 3e-12, 1e-12, 1e-12, 3e-12, 2e-12, 0, true},
        {"lopsided hump, huge", 0, 0, 3e12, 1e12, 1e12, 3e12, 2e12, 0, true},
        // y = 0, 1, 1.5, 4: 2.5 u^2 - u + 1 has no real root, the curve rises all the way:
        // nothing to reach (-b / 2a = 0.2 lies inside, but is no turn).
        {"rising without a turn", 0, 0, 3, 4, 1, 1, 2, 1.5, false},
        // y = 0, 1, 0, 1: the derivative 4 u^2 - 4 u + 1 = (2u - 1)^2 is 0 at u = 1/2 alone,
        // where y = 1/2: a level point inside the curve counts as a turn.
        {"level midway", 0, 0, 3, 1, 1, 1, 2, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bbox_t box;
        ASSERT_EQ(bezier_extent(c.x0, c.y0, c.x1, c.y1, c.c1x, c.c1y, c.c2x, c.c2y, box), c.reaches);
        if (!c.reaches) continue;
        double x_lo, x_hi, y_lo, y_hi;
        sampled_range(c.x0, c.c1x, c.c2x, c.x1, x_lo, x_hi);
        sampled_range(c.y0, c.c1y, c.c2y, c.y1, y_lo, y_hi);
        const double tolerance = 1e-9 * std::max({x_hi - x_lo, y_hi - y_lo});
        EXPECT_NEAR(std::min({box.xmin, c.x0, c.x1}), x_lo, tolerance);
        EXPECT_NEAR(std::max({box.xmax, c.x0, c.x1}), x_hi, tolerance);
        EXPECT_NEAR(std::min({box.ymin, c.y0, c.y1}), y_lo, tolerance);
        EXPECT_NEAR(std::max({box.ymax, c.y0, c.y1}), y_hi, tolerance);
    }
}

// The level point of y = 0, 1, 0, 1 by hand: x = 3u has no turn and takes the start's x.
TEST(CurveExtentMut33, LevelPointInsideTheCurveIsItsOnlyTurn) {
    bbox_t box;
    ASSERT_TRUE(bezier_extent(5, 0, 8, 1, 6, 1, 7, 0, box));
    EXPECT_EQ(box.xmin, 5);
    EXPECT_EQ(box.xmax, 5);
    EXPECT_DOUBLE_EQ(box.ymin, 0.5);
    EXPECT_DOUBLE_EQ(box.ymax, 0.5);
}

}  // namespace
