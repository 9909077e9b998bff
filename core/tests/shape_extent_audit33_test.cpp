#include "core/curve_extent.h"
#include "core/shape.h"
#include "core/shape_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using namespace ravel;

// B(u) of one axis of a cubic Bezier curve.
double bezier_at(double p0, double p1, double p2, double p3, double u) {
    const double v = 1 - u;
    return p0 * v * v * v + 3 * p1 * v * v * u + 3 * p2 * v * u * u + p3 * u * u * u;
}

// An arch whose end points share y0 and whose control points share y1 turns at u = 1/2, where
// it is y0 + 3/4 (y1 - y0). Its cubic coefficient y0 - 3 y1 + 3 y1 - y0 is 0 in exact
// arithmetic, but with decimal coordinates it often comes out as a rounding residue near 1e-16:
// the derivative is then solved as a quadratic with a vanishing leading term, and the usual
// root formula cancels the root that matters away (to 1.33, 1.0 or 0.67 instead of 0.5).
TEST(CurveExtentAudit33, ArchWithARoundingResidueKeepsItsTop) {
    struct case_t {
        double y0, y1;
    };
    const case_t cases[] = {{0.1, 0.7}, {0.2, 0.6}, {0.3, 0.9}, {45.1, 45.7}, {7.3, 9.1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y0 << ", " << c.y1);
        const double top = bezier_at(c.y0, c.y1, c.y1, c.y0, 0.5);
        bbox_t box;
        EXPECT_TRUE(bezier_extent(0, c.y0, 3, c.y0, 1, c.y1, 2, c.y1, box));
        EXPECT_EQ(box.xmin, 0);  // x = 3u has no interior extreme: the start's x
        EXPECT_EQ(box.xmax, 0);
        EXPECT_NEAR(box.ymin, top, 1e-12);
        EXPECT_NEAR(box.ymax, top, 1e-12);
        // The same with the axes swapped.
        EXPECT_TRUE(bezier_extent(c.y0, 0, c.y0, 3, c.y1, 1, c.y1, 2, box));
        EXPECT_NEAR(box.xmin, top, 1e-12);
        EXPECT_NEAR(box.xmax, top, 1e-12);
        EXPECT_EQ(box.ymin, 0);
        EXPECT_EQ(box.ymax, 0);
    }
}

// Through a shape: the stored extent of a polyline whose one segment is such an arch covers the
// arch's top, not only the end points.
TEST(CurveExtentAudit33, ShapeExtentCoversTheArchOfARoundedBezier) {
    shp_t s;
    ASSERT_TRUE(s.init(make_shape_type(shape_polyline, false, false, true, false), 2, 1, 1));
    s.parts()[0] = 0;
    const double xy[] = {0, 0.1, 3, 0.1};
    s.set_points(xy, 2);
    uint8_t* record = s.curves(0);
    ASSERT_NE(record, nullptr);
    const int32_t head[2] = {0, curve_bezier};
    const double controls[4] = {1, 0.7, 2, 0.7};
    std::memcpy(record, head, sizeof head);
    std::memcpy(record + 8, controls, sizeof controls);
    s.update_info();

    const bbox_t box = s.extent();
    EXPECT_EQ(box.state, bbox_t::finite);
    EXPECT_EQ(box.xmin, 0);
    EXPECT_EQ(box.xmax, 3);
    EXPECT_EQ(box.ymin, 0.1);
    EXPECT_NEAR(box.ymax, 0.55, 1e-12);
}

}  // namespace
