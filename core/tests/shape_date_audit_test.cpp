#include "core/curve_extent.h"
#include "core/shape_format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace ravel;

// The box of an ellipse depends only on the lengths of its axes: a semi-major axis or a
// minor-to-major ratio stored with a minus sign describes the same ellipse, and its arc still
// widens the shape's extent.
TEST(CurveExtentAudit, NegativeAxesDescribeTheSameEllipse) {
    struct case_t {
        const char* what;
        double x0, y0, x1, y1, a, k;
        int32_t bits;
        double xmin, xmax, ymin, ymax;
    };
    const case_t cases[] = {
        {"complete, negative semi-major axis", 2, 0, 2, 0, -2, 0.5, ellipse_bit::complete,
         -2, 2, -1, 1},
        {"complete, negative ratio", 2, 0, 2, 0, 2, -0.5, ellipse_bit::complete, -2, 2, -1, 1},
        {"complete, both negative", 2, 0, 2, 0, -2, -0.5, ellipse_bit::complete, -2, 2, -1, 1},
        // Partial arcs keep their direction: counter-clockwise from +x to -x passes the top.
        {"upper half, negative semi-major axis", 2, 0, -2, 0, -2, 0.5,
         ellipse_bit::counter_clockwise, -2, 2, 0, 1},
        {"upper half, negative ratio", 2, 0, -2, 0, 2, -0.5, ellipse_bit::counter_clockwise,
         -2, 2, 0, 1},
        {"lower half, negative ratio", 2, 0, -2, 0, 2, -0.5, 0, -2, 2, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bbox_t box;
        ASSERT_TRUE(elliptic_arc_extent(c.x0, c.y0, c.x1, c.y1, 0, 0, 0, c.a, c.k, c.bits, box));
        EXPECT_NEAR(box.xmin, c.xmin, 1e-12);
        EXPECT_NEAR(box.xmax, c.xmax, 1e-12);
        EXPECT_NEAR(box.ymin, c.ymin, 1e-12);
        EXPECT_NEAR(box.ymax, c.ymax, 1e-12);
    }
}

}  // namespace
