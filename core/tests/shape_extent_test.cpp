#include "core/curve_extent.h"
#include "core/shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ravel;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double pi = std::numbers::pi;

struct box4_t {
    double xmin, xmax, ymin, ymax;
};

void expect_box(const bbox_t& b, const box4_t& e, double tolerance = 0) {
    EXPECT_NEAR(b.xmin, e.xmin, tolerance);
    EXPECT_NEAR(b.xmax, e.xmax, tolerance);
    EXPECT_NEAR(b.ymin, e.ymin, tolerance);
    EXPECT_NEAR(b.ymax, e.ymax, tolerance);
}

TEST(CurveExtent, DirectionCodes) {
    struct case_t {
        double dx, dy;
        int code;
    };
    const case_t cases[] = {
        {1, 0, 0}, {0, 0, 4}, {-1, 0, 4}, {0, 1, 2}, {0, -1, 6},
        {1, 1, 1}, {-1, 1, 3}, {-1, -1, 5}, {1, -1, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(direction_code(c.dx, c.dy), c.code) << c.dx << "," << c.dy;
    }
}

TEST(CurveExtent, CircularArcs) {
    struct case_t {
        const char* what;
        double x0, y0, x1, y1, px, py;
        int32_t bits;
        bool reaches;
        box4_t box;
    };
    const case_t cases[] = {
        // Centre (0,0), radius 1. Counter-clockwise from +x to -x passes +y: xmax 1, ymax 1,
        // xmin -1; ymin is the start's y.
        {"upper half, counter-clockwise", 1, 0, -1, 0, 0, 1, arc_bit::counter_clockwise, true,
         {-1, 1, 0, 1}},
        // Clockwise it passes -y instead; ymax is the start's y.
        {"lower half, clockwise", 1, 0, -1, 0, 0, 1, 0, true, {-1, 1, -1, 0}},
        // Start equal to end: the circle whose diameter runs from (0,0) to (2,0).
        {"upper half around (5,0)", 6, 0, 4, 0, 5, 1, arc_bit::counter_clockwise, true,
         {4, 6, 0, 1}},
        {"full circle", 0, 0, 0, 0, 2, 0, 0, true, {0, 2, -1, 1}},
        {"full circle above the x axis", 0, 3, 0, 3, 2, 3, 0, true, {0, 2, 2, 4}},
        // From 45 to 135 degrees on the circle of radius 2 around (0,0), counter-clockwise: only
        // the top (0,2) is crossed.
        {"over the top", std::sqrt(2.0), std::sqrt(2.0), -std::sqrt(2.0), std::sqrt(2.0), 0, 2,
         arc_bit::counter_clockwise | arc_bit::minor, true,
         {std::sqrt(2.0), std::sqrt(2.0), std::sqrt(2.0), 2}},
        // The same ends clockwise go the long way: +x, -y and -x are crossed.
        {"the long way round", std::sqrt(2.0), std::sqrt(2.0), -std::sqrt(2.0), std::sqrt(2.0), 0,
         -2, 0, true, {-2, 2, -2, std::sqrt(2.0)}},
        // Both ends in the first quadrant: a minor arc crosses no axis.
        {"minor arc inside a quadrant", 2, 1, 1, 2, std::sqrt(2.5), std::sqrt(2.5),
         arc_bit::counter_clockwise | arc_bit::minor, false, {}},
        // ... while a major arc between them goes round: the whole circle's box.
        {"major arc inside a quadrant", 2, 1, 1, 2, -std::sqrt(5.0), 0, 0, true,
         {-std::sqrt(5.0), std::sqrt(5.0), -std::sqrt(5.0), std::sqrt(5.0)}},
        {"empty", 1, 0, -1, 0, 0, 1, arc_bit::empty, false, {}},
        {"straight line", 1, 0, -1, 0, 0, 1, arc_bit::line, false, {}},
        {"single point", 1, 0, -1, 0, 0, 1, arc_bit::point, false, {}},
        {"three points on a line", 0, 0, 2, 0, 1, 0, 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bbox_t box;
        box.state = 77;
        EXPECT_EQ(circular_arc_extent(c.x0, c.y0, c.x1, c.y1, c.px, c.py, c.bits, box), c.reaches);
        EXPECT_EQ(box.state, 77);  // the state is never written
        if (c.reaches) {
            expect_box(box, c.box, 1e-12);
        }
    }
}

TEST(CurveExtent, BezierCurves) {
    struct case_t {
        const char* what;
        double x0, y0, x1, y1, c1x, c1y, c2x, c2y;
        bool reaches;
        box4_t box;
    };
    const case_t cases[] = {
        // y(u) = 3u(1-u): highest 0.75 at u = 1/2; x(u) = 3u has no interior extreme.
        {"arch", 0, 0, 3, 0, 1, 1, 2, 1, true, {0, 0, 0.75, 0.75}},
        {"arch away from the origin", 10, 5, 13, 5, 11, 6, 12, 6, true, {10, 10, 5.75, 5.75}},
        // x: 0, 2, -1, 1 turns twice (values below); y as in the arch.
        {"s-curve", 0, 0, 1, 0, 2, 1, -1, 1, true, {0, 0, 0.75, 0.75}},
        {"straight", 0, 0, 3, 3, 1, 1, 2, 2, false, {}},
        // Control points beyond the end in y only: y 0, 0, 0, 0 ... x turns back.
        {"turning back in x", 0, 0, 1, 0, 2, 0, 2, 0, true, {0, 0, 0, 0}},
    };
    // s-curve in x: P = 0, 2, -1, 1. a = 1 - 3(-1) + 3(2) - 0 = 10, b = 2(0 - 4 - 1) = -10,
    // c = 2: u = (10 +- sqrt(100 - 80)) / 20 = 0.5 +- sqrt(20)/20.
    const double s = std::sqrt(20.0) / 20;
    const auto bx = [](double u) {
        const double v = 1 - u;
        return 3 * 2 * v * v * u + 3 * -1 * v * u * u + u * u * u;
    };
    const double s_lo = std::min(bx(0.5 - s), bx(0.5 + s));
    const double s_hi = std::max(bx(0.5 - s), bx(0.5 + s));
    // Turning back: x = 0, 2, 2, 1: a = 1 - 6 + 6 - 0 = 1, b = 2(0 - 4 + 2) = -4, c = 2:
    // u = 2 - sqrt(2) (the other root is above 1). x there:
    const double u = 2 - std::sqrt(2.0);
    const double v = 1 - u;
    const double turn = 3 * 2 * v * v * u + 3 * 2 * v * u * u + u * u * u;
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "s-curve") {
            c.box.xmin = s_lo;
            c.box.xmax = s_hi;
        } else if (std::string(c.what) == "turning back in x") {
            c.box = {turn, turn, 0, 0};  // y has no extreme: the start's y
        }
        bbox_t box;
        EXPECT_EQ(bezier_extent(c.x0, c.y0, c.x1, c.y1, c.c1x, c.c1y, c.c2x, c.c2y, box),
                  c.reaches);
        if (c.reaches) {
            expect_box(box, c.box, 1e-12);
        }
    }
    EXPECT_NEAR(turn, 4 * std::sqrt(2.0) - 4, 1e-12);  // the hand value of the turn: 1.6568...
}

TEST(CurveExtent, EllipticArcs) {
    // a = 2, b = 1 turned by 45 degrees: half extent sqrt(a^2 cos^2 t + b^2 sin^2 t) on both axes.
    const double r = std::sqrt(2.5);
    // Its points at parameter -pi/2 and pi/2: (b sin t, -b cos t) and the opposite one.
    const double q = std::sqrt(0.5);
    struct case_t {
        const char* what;
        double x0, y0, x1, y1, cx, cy, rotation, a, k;
        int32_t bits;
        bool reaches;
        box4_t box;
    };
    const case_t cases[] = {
        {"complete, axis-aligned", 2, 0, 2, 0, 0, 0, 0, 2, 0.5, ellipse_bit::complete, true,
         {-2, 2, -1, 1}},
        {"complete, off centre", 5, 3, 5, 3, 3, 3, 0, 2, 0.5, ellipse_bit::complete, true,
         {1, 5, 2, 4}},
        {"complete, turned a quarter", 0, 2, 0, 2, 0, 0, pi / 2, 2, 0.5, ellipse_bit::complete,
         true, {-1, 1, -2, 2}},
        {"complete, turned 45 degrees", 0, 0, 0, 0, 0, 0, pi / 4, 2, 0.5, ellipse_bit::complete,
         true, {-r, r, -r, r}},
        {"upper half, counter-clockwise", 2, 0, -2, 0, 0, 0, 0, 2, 0.5,
         ellipse_bit::counter_clockwise, true, {-2, 2, 0, 1}},
        {"lower half, clockwise", 2, 0, -2, 0, 0, 0, 0, 2, 0.5, 0, true, {-2, 2, -1, 0}},
        {"turned, counter-clockwise", q, -q, -q, q, 0, 0, pi / 4, 2, 0.5,
         ellipse_bit::counter_clockwise, true, {q, r, -q, r}},
        {"turned, clockwise", q, -q, -q, q, 0, 0, pi / 4, 2, 0.5, 0, true, {-r, q, -r, -q}},
        {"start equal to end, not complete", 2, 0, 2, 0, 0, 0, 0, 2, 0.5, 0, false, {}},
        {"empty", 2, 0, -2, 0, 0, 0, 0, 2, 0.5, ellipse_bit::empty, false, {}},
        {"line", 2, 0, -2, 0, 0, 0, 0, 2, 0.5, ellipse_bit::line, false, {}},
        {"point", 2, 0, -2, 0, 0, 0, 0, 2, 0.5, ellipse_bit::point, false, {}},
        {"other form", 2, 0, -2, 0, 0, 0, 0, 2, 0.5, ellipse_bit::alternative_form_1, false, {}},
        {"other form 2", 2, 0, -2, 0, 0, 0, 0, 2, 0.5, ellipse_bit::alternative_form_2, false, {}},
        {"no axis", 2, 0, -2, 0, 0, 0, 0, 0, 0.5, ellipse_bit::complete, false, {}},
        // Damaged parameters: no box rather than an infinite or NaN one.
        {"no minor axis", 2, 0, 2, 0, 0, 0, 0, 2, 0, ellipse_bit::complete, false, {}},
        {"centre x infinite", 2, 0, 2, 0, inf, 0, 0, 2, 0.5, ellipse_bit::complete, false, {}},
        {"centre y NaN", 2, 0, 2, 0, 0, nan, 0, 2, 0.5, ellipse_bit::complete, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bbox_t box;
        EXPECT_EQ(elliptic_arc_extent(c.x0, c.y0, c.x1, c.y1, c.cx, c.cy, c.rotation, c.a, c.k,
                                      c.bits, box),
                  c.reaches);
        if (c.reaches) {
            expect_box(box, c.box, 1e-12);
        }
    }
}

// A thin ellipse (minor axis a billionth of the major) and a large one (semi-major axis 1e7 map
// units, e.g. 100 km in centimetres) still get the box sqrt(a^2 cos^2 t + b^2 sin^2 t) by
// sqrt(a^2 sin^2 t + b^2 cos^2 t) around the centre: neither infinite nor too small to hold it.
TEST(CurveExtent, CompleteEllipsesThinOrLargeKeepTheirBox) {
    struct case_t {
        const char* what;
        double rotation, a, k;
        double half_x, half_y;
    };
    const case_t cases[] = {
        {"thin, axis-aligned", 0, 1, 1e-9, 1, 1e-9},
        // (1 + 1e-18) / 2 is 0.5 in doubles.
        {"thin, turned 45 degrees", pi / 4, 1, 1e-9, std::sqrt(0.5), std::sqrt(0.5)},
        // (1e14 + 0.25e14) / 2 = 6.25e13.
        {"large, turned 45 degrees", pi / 4, 1e7, 0.5, std::sqrt(6.25e13), std::sqrt(6.25e13)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bbox_t box;
        ASSERT_TRUE(elliptic_arc_extent(0, 0, 0, 0, 3, -2, c.rotation, c.a, c.k,
                                        ellipse_bit::complete, box));
        expect_box(box, {3 - c.half_x, 3 + c.half_x, -2 - c.half_y, -2 + c.half_y},
                   1e-12 * c.a);
    }
}

TEST(CurveExtent, IsNan) {
    EXPECT_TRUE(is_nan(nan));
    EXPECT_FALSE(is_nan(0));
    EXPECT_FALSE(is_nan(std::numeric_limits<double>::infinity()));
}

// ---------------------------------------------------------------------------------------------
// Shape extents

// A one-part general polyline with curves from points and raw curve records.
struct record_t {
    int32_t start, type;
    double params[5];
    int32_t bits;
};

shp_t curved_polyline(const std::vector<double>& xy, const std::vector<record_t>& records) {
    const int32_t n = static_cast<int32_t>(xy.size() / 2);
    shp_t s;
    EXPECT_TRUE(s.init(make_shape_type(shape_polyline, false, false, true, false), n, 1,
                       static_cast<int32_t>(records.size())));
    s.parts()[0] = 0;
    s.set_points(xy.data(), n);
    for (size_t k = 0; k < records.size(); ++k) {
        const record_t& r = records[k];
        uint8_t* at = s.curves(static_cast<int32_t>(k));
        EXPECT_NE(at, nullptr);
        std::memcpy(at, &r.start, 4);
        std::memcpy(at + 4, &r.type, 4);
        switch (r.type) {
        case curve_circular_arc:
            std::memcpy(at + 8, r.params, 16);
            std::memcpy(at + 24, &r.bits, 4);
            break;
        case curve_bezier:
            std::memcpy(at + 8, r.params, 32);
            break;
        case curve_elliptic_arc:
            std::memcpy(at + 8, r.params, 40);
            std::memcpy(at + 48, &r.bits, 4);
            break;
        }
    }
    s.update_info();
    return s;
}

TEST(ShapeExtent, CurvesWidenTheExtentOfThePoints) {
    struct case_t {
        const char* what;
        std::vector<double> xy;
        std::vector<record_t> records;
        box4_t box;
    };
    const case_t cases[] = {
        {"circular arc bulging up", {1, 0, -1, 0, -1, -2},
         {{0, curve_circular_arc, {0, 1}, arc_bit::counter_clockwise}}, {-1, 1, -2, 1}},
        {"circular arc bulging down", {1, 0, -1, 0},
         {{0, curve_circular_arc, {0, -1}, 0}}, {-1, 1, -1, 0}},
        {"Bezier arch", {0, 0, 3, 0}, {{0, curve_bezier, {1, 1, 2, 1}, 0}}, {0, 3, 0, 0.75}},
        {"elliptic half arc", {2, 0, -2, 0},
         {{0, curve_elliptic_arc, {0, 0, 0, 2, 0.5}, ellipse_bit::counter_clockwise}},
         {-2, 2, 0, 1}},
        {"elliptic half arc off the origin", {3, 2, -1, 2},
         {{0, curve_elliptic_arc, {1, 2, 0, 2, 0.5}, ellipse_bit::counter_clockwise}},
         {-1, 3, 2, 3}},
        {"complete ellipse", {2, 0, 2, 0},
         {{0, curve_elliptic_arc, {0, 0, 0, 2, 0.5}, ellipse_bit::complete}}, {-2, 2, -1, 1}},
        // A record of type 3 has no parameters (8 bytes); the Bezier record after it is read.
        {"unknown segment type skipped", {0, 0, 3, 0, 6, 0},
         {{0, 3, {}, 0}, {1, curve_bezier, {4, 1, 5, 1}, 0}}, {0, 6, 0, 0.75}},
        // y = 12u(1 - u) + 3u^3 turns at u = 2/3, where it is 32/9: the end point's y counts.
        {"Bezier rising past its end", {0, 0, 3, 3},
         {{0, curve_bezier, {1, 4, 2, 4}, 0}}, {0, 3, 0, 32.0 / 9}},
        {"segment that adds nothing", {0, 0, 3, 3},
         {{0, curve_bezier, {1, 1, 2, 2}, 0}}, {0, 3, 0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shp_t s = curved_polyline(c.xy, c.records);
        const bbox_t box = s.extent();
        EXPECT_EQ(box.state, bbox_t::finite);
        expect_box(box, c.box, 1e-12);
        // The computed extent was stored in the header (xmin, ymin, xmax, ymax at offset 4).
        double stored[4];
        std::memcpy(stored, s.buffer() + 4, 32);
        EXPECT_NEAR(stored[0], c.box.xmin, 1e-12);
        EXPECT_NEAR(stored[1], c.box.ymin, 1e-12);
        EXPECT_NEAR(stored[2], c.box.xmax, 1e-12);
        EXPECT_NEAR(stored[3], c.box.ymax, 1e-12);
    }
}

TEST(ShapeExtent, OnlyTheCountedCurveRecordsWidenIt) {
    // Two records written, then the count lowered to 1: the second record's arch lies in bytes
    // the shape no longer counts.
    shp_t s = curved_polyline({0, 0, 3, 0, 6, 0}, {{0, curve_bezier, {1, 1, 2, 1}, 0},
                                                   {1, curve_bezier, {4, 3, 5, 3}, 0}});
    const int32_t one = 1;
    std::memcpy(s.get_buffer() + 44 + 4 + 48, &one, 4);
    s.update_info();
    ASSERT_EQ(s.num_curves(), 1);
    expect_box(s.extent(), {0, 6, 0, 0.75}, 1e-12);
}

TEST(ShapeExtent, MissingExtentIsRecomputedWithZAndMBits) {
    shp_t s;
    ASSERT_TRUE(s.init(shape_polygon_zm, 4, 1));
    s.parts()[0] = 0;
    const double xy[] = {1, 5, 3, 2, -4, 7, 1, 5};
    const double z[] = {10, -3, 4, 10};
    s.set_points(xy, 4);
    s.set_z(z, 4);
    for (int i = 0; i < 4; ++i) {
        s.m_values()[i] = i * 0.5;
    }
    s.update_info();

    const shp_t& read_only = s;
    const bbox_t computed = read_only.extent();  // computed, not stored
    double stored_xmin;
    std::memcpy(&stored_xmin, s.buffer() + 4, 8);
    EXPECT_TRUE(std::isnan(stored_xmin));

    const bbox_t box = s.extent();
    EXPECT_EQ(static_cast<uint32_t>(box.state), 0xC0000002u);
    expect_box(box, {-4, 3, 2, 7});
    EXPECT_EQ(box.zmin, -3);
    EXPECT_EQ(box.zmax, 10);
    EXPECT_EQ(box.mmin, 0);
    EXPECT_EQ(box.mmax, 1.5);
    std::memcpy(&stored_xmin, s.buffer() + 4, 8);
    EXPECT_EQ(stored_xmin, -4);
    for (const bbox_t* b : {&computed}) {
        EXPECT_EQ(b->state, box.state);
        expect_box(*b, {-4, 3, 2, 7});
        EXPECT_EQ(b->zmin, -3);
        EXPECT_EQ(b->mmax, 1.5);
    }
}

TEST(ShapeExtent, AnyMissingStoredValueIsRecomputed) {
    // Everything stored and right but one value, which is NaN: the whole extent is computed again.
    // Stored as xmin, ymin, xmax, ymax at 4, the Z range at 96 and the M range at 136.
    const double stored[] = {0, 0, 2, 1, -1, 4, 1, 3};
    const size_t offsets[] = {4, 12, 20, 28, 96, 104, 136, 144};
    for (int missing = 0; missing < 8; ++missing) {
        SCOPED_TRACE(missing);
        shp_t s;
        ASSERT_TRUE(s.init(shape_polygon_zm, 3, 1));
        s.parts()[0] = 0;
        const double xy[] = {0, 0, 2, 1, 0, 0};
        const double z[] = {4, -1, 4};
        s.set_points(xy, 3);
        s.set_z(z, 3);
        for (int i = 0; i < 3; ++i) {
            s.m_values()[i] = i + 1;
        }
        uint8_t* b = s.get_buffer();
        for (int i = 0; i < 8; ++i) {
            const double value = i == missing ? nan : stored[i];
            std::memcpy(b + offsets[i], &value, 8);
        }
        s.update_info();
        const bbox_t box = s.extent();
        expect_box(box, {0, 2, 0, 1});
        EXPECT_EQ(box.zmin, -1);
        EXPECT_EQ(box.zmax, 4);
        EXPECT_EQ(box.mmin, 1);
        EXPECT_EQ(box.mmax, 3);
    }
}

TEST(ShapeExtent, NaNCoordinatesAreLeftOut) {
    shp_t s;
    ASSERT_TRUE(s.init(shape_multipoint, 4, 0));
    const double xy[] = {1, 1, nan, nan, 3, 2, -2, 4};
    s.set_points(xy, 4);
    s.update_info();
    const bbox_t box = s.extent();
    expect_box(box, {-2, 3, 1, 4});
}

TEST(ShapeExtent, PointsAndEmptyShapes) {
    shp_t point;
    ASSERT_TRUE(point.init(make_shape_type(shape_point, false, true, false, false), 1, 0));
    const double xy[] = {3, 4};
    point.set_points(xy, 1);
    point.m_values()[0] = 9;
    point.update_info();
    bbox_t box = point.extent();
    EXPECT_EQ(static_cast<uint32_t>(box.state), 0x40000002u);
    expect_box(box, {3, 3, 4, 4});
    EXPECT_EQ(box.mmin, 9);
    EXPECT_EQ(box.mmax, 9);
    // A point has no stored extent: updating it writes nothing over its coordinates.
    const std::vector<uint8_t> before(point.buffer(), point.buffer() + point.size());
    point.update_extent();
    EXPECT_EQ(std::vector<uint8_t>(point.buffer(), point.buffer() + point.size()), before);

    shp_t no_points;
    ASSERT_TRUE(no_points.init(shape_polyline, 0, 1));
    box.state = bbox_t::finite;
    no_points.get_extent(box);
    EXPECT_EQ(box.state, bbox_t::empty);
    box.state = bbox_t::finite;
    std::as_const(no_points).get_extent(box);
    EXPECT_EQ(box.state, bbox_t::empty);

    shp_t null_shape;
    ASSERT_TRUE(null_shape.init(shape_null, 0, 0));
    box.state = bbox_t::unbounded;
    null_shape.get_extent(box);
    EXPECT_EQ(box.state, bbox_t::unbounded);
}

TEST(ShapeExtent, ReadingABorrowedShapeLeavesItsBytes) {
    shp_t owned;
    ASSERT_TRUE(owned.init(shape_polyline, 2, 1));
    owned.parts()[0] = 0;
    const double xy[] = {0, 0, 1, 1};
    owned.set_points(xy, 2);
    owned.update_info();
    const std::vector<uint8_t> before(owned.buffer(), owned.buffer() + owned.size());
    std::vector<uint8_t> bytes = before;
    shp_t borrowed(bytes.data(), bytes.size());
    expect_box(borrowed.extent(), {0, 1, 0, 1});
    EXPECT_EQ(bytes, before);  // the NaN extent is still there
    borrowed.update_extent();  // asked for explicitly, it is written
    EXPECT_NE(bytes, before);
}

TEST(ShapeExtent, StoredExtentIsTakenAsItIs) {
    // A stored extent that is not NaN is trusted, even when it does not fit the points.
    shp_t s;
    ASSERT_TRUE(s.init(shape_polyline, 2, 1));
    s.parts()[0] = 0;
    const double xy[] = {0, 0, 1, 1};
    s.set_points(xy, 2);
    uint8_t* b = s.get_buffer();
    const double extent[] = {-10, -20, 10, 20};
    std::memcpy(b + 4, extent, 32);
    s.update_info();
    expect_box(s.extent(), {-10, 10, -20, 20});

    // The same for the Z range (stored after the points at 44 + 4 + 32).
    shp_t z;
    ASSERT_TRUE(z.init(shape_polyline_z, 2, 1));
    z.parts()[0] = 0;
    z.set_points(xy, 2);
    const double zs[] = {1, 2};
    z.set_z(zs, 2);
    uint8_t* zb = z.get_buffer();
    const double z_range[] = {-5, 5};
    std::memcpy(zb + 4, extent, 32);
    std::memcpy(zb + 44 + 4 + 32, z_range, 16);
    z.update_info();
    const bbox_t box = z.extent();
    expect_box(box, {-10, 10, -20, 20});
    EXPECT_EQ(box.zmin, -5);
    EXPECT_EQ(box.zmax, 5);
}

}  // namespace
