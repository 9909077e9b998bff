#include "core/curve_extent.h"
#include "core/shape_format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace ravel;

// Curves far from 1 in size: every coordinate of a small curve multiplied by 2^p. Scaling by a
// power of two is exact, so the box must be the small curve's box times 2^p, to the last bit.
// Near 1e155 and beyond the squares inside the root and centre formulas overflow, near 1e-155
// they vanish; a box that then misses the curve's bulge is a plainly wrong extent.
constexpr int powers[] = {-1000, -600, -520, 520, 600, 1000};

struct box4_t {
    double xmin, xmax, ymin, ymax;
};

void expect_scaled(const bbox_t& box, const box4_t& unit, int p) {
    EXPECT_EQ(box.xmin, std::ldexp(unit.xmin, p));
    EXPECT_EQ(box.xmax, std::ldexp(unit.xmax, p));
    EXPECT_EQ(box.ymin, std::ldexp(unit.ymin, p));
    EXPECT_EQ(box.ymax, std::ldexp(unit.ymax, p));
}

TEST(CurveExtentAudit37, CircularArcsAtAnyScaleKeepTheirAxisCrossings) {
    struct case_t {
        const char* what;
        double x0, y0, x1, y1, px, py;
        int32_t bits;
        box4_t box;
    };
    const case_t cases[] = {
        // Centre (0,0), radius 1.
        {"upper half, counter-clockwise", 1, 0, -1, 0, 0, 1, arc_bit::counter_clockwise, {-1, 1, 0, 1}},
        {"lower half, clockwise", 1, 0, -1, 0, 0, -1, 0, {-1, 1, -1, 0}},
        // Centre (3,4), radius 5 (3-4-5 triangles): from (0,0) counter-clockwise to (6,0) through
        // (3,-1) crosses -y only.
        {"centre off the origin", 0, 0, 6, 0, 3, -1, arc_bit::counter_clockwise, {0, 0, -1, 0}},
        // Start equal to end: the circle whose diameter runs from (0,0) to (2,0).
        {"full circle", 0, 0, 0, 0, 2, 0, 0, {0, 2, -1, 1}},
    };
    for (const auto& c : cases) {
        for (const int p : powers) {
            SCOPED_TRACE(testing::Message() << c.what << " times 2^" << p);
            bbox_t box;
            ASSERT_TRUE(circular_arc_extent(std::ldexp(c.x0, p), std::ldexp(c.y0, p), std::ldexp(c.x1, p),
                                            std::ldexp(c.y1, p), std::ldexp(c.px, p), std::ldexp(c.py, p),
                                            c.bits, box));
            expect_scaled(box, c.box, p);
        }
    }
}

TEST(CurveExtentAudit37, BezierCurvesAtAnyScaleKeepTheirTurns) {
    struct case_t {
        const char* what;
        double x0, y0, x1, y1, c1x, c1y, c2x, c2y;
        box4_t box;  // sides without a turn hold the start point's coordinate
    };
    const case_t cases[] = {
        // y = 0, 1, 1, 0 turns at u = 1/2, at 3/4; x runs straight from 0 to 3.
        {"arch", 0, 0, 3, 0, 1, 1, 2, 1, {0, 0, 0.75, 0.75}},
        // x = 0, 4, -4, 0 is 12 u (1 - u) (1 - 2u): turns at u = 1/2 -+ sqrt(3)/6 to +-2 sqrt(3)/3;
        // y stays 0 and has none.
        {"s bend", 0, 0, 0, 0, 4, 0, -4, 0, {-2 * std::sqrt(3.0) / 3, 2 * std::sqrt(3.0) / 3, 0, 0}},
    };
    for (const auto& c : cases) {
        bbox_t unit;
        ASSERT_TRUE(bezier_extent(c.x0, c.y0, c.x1, c.y1, c.c1x, c.c1y, c.c2x, c.c2y, unit));
        EXPECT_NEAR(unit.xmin, c.box.xmin, 1e-15);
        EXPECT_NEAR(unit.xmax, c.box.xmax, 1e-15);
        EXPECT_NEAR(unit.ymin, c.box.ymin, 1e-15);
        EXPECT_NEAR(unit.ymax, c.box.ymax, 1e-15);
        for (const int p : powers) {
            SCOPED_TRACE(testing::Message() << c.what << " times 2^" << p);
            bbox_t box;
            ASSERT_TRUE(bezier_extent(std::ldexp(c.x0, p), std::ldexp(c.y0, p), std::ldexp(c.x1, p),
                                      std::ldexp(c.y1, p), std::ldexp(c.c1x, p), std::ldexp(c.c1y, p),
                                      std::ldexp(c.c2x, p), std::ldexp(c.c2y, p), box));
            expect_scaled(box, {unit.xmin, unit.xmax, unit.ymin, unit.ymax}, p);
        }
    }
}

}  // namespace
