#include "core/curve_extent.h"
#include "core/shape.h"
#include "core/shape_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace {

using namespace ravel;

// A copy of a number read in place from a shape buffer (gtest binds references, which must not
// point at a misaligned double).
double v(double value) { return value; }

double f64_at(const uint8_t* at) {
    double value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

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

// Start and end on one vertical line are two different points: only both coordinates equal
// make a full circle (circular arc) or an arc without extent (elliptic arc without the complete
// bit).
TEST(CurveExtentAudit, EndsOnAVerticalLineAreNotTheSamePoint) {
    // Counter-clockwise from the bottom to the top of the unit circle through (1, 0): -y, +x
    // and +y are crossed; xmin is the start's x.
    bbox_t arc;
    ASSERT_TRUE(circular_arc_extent(0, -1, 0, 1, 1, 0, arc_bit::counter_clockwise, arc));
    EXPECT_NEAR(arc.xmin, 0, 1e-12);
    EXPECT_NEAR(arc.xmax, 1, 1e-12);
    EXPECT_NEAR(arc.ymin, -1, 1e-12);
    EXPECT_NEAR(arc.ymax, 1, 1e-12);

    // The right half of the ellipse a = 2, b = 1 around (0, 0), counter-clockwise from (0, -1).
    bbox_t half;
    ASSERT_TRUE(elliptic_arc_extent(0, -1, 0, 1, 0, 0, 0, 2, 0.5, ellipse_bit::counter_clockwise,
                                    half));
    EXPECT_NEAR(half.xmin, 0, 1e-12);
    EXPECT_NEAR(half.xmax, 2, 1e-12);
    EXPECT_NEAR(half.ymin, -1, 1e-12);
    EXPECT_NEAR(half.ymax, 1, 1e-12);
}

// A clockwise elliptic arc covers the turn from its start back to its end: a quarter or three
// quarters of the ellipse, not the other part.
TEST(CurveExtentAudit, ClockwiseEllipticArcsShorterOrLongerThanAHalf) {
    struct case_t {
        const char* what;
        double x0, y0, x1, y1;
        double xmin, xmax, ymin, ymax;
    };
    // a = 2, b = 1 around (0, 0), axis-aligned.
    const case_t cases[] = {
        // From the top to the right end: no extreme between them; the unreached sides take the
        // start's coordinates.
        {"first quadrant", 0, 1, 2, 0, 0, 2, 1, 1},
        // From the right end down and round to the top: -y and -x are crossed.
        {"three quadrants", 2, 0, 0, 1, -2, 2, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bbox_t box;
        ASSERT_TRUE(elliptic_arc_extent(c.x0, c.y0, c.x1, c.y1, 0, 0, 0, 2, 0.5, 0, box));
        EXPECT_NEAR(box.xmin, c.xmin, 1e-12);
        EXPECT_NEAR(box.xmax, c.xmax, 1e-12);
        EXPECT_NEAR(box.ymin, c.ymin, 1e-12);
        EXPECT_NEAR(box.ymax, c.ymax, 1e-12);
    }
}

// An ellipse turned a quarter (major axis along y, a = 2, b = 1 around (0, 0)): its points at the
// parameter th are (-sin th, 2 cos th); the extremes of a quarter arc are those on it only.
TEST(CurveExtentAudit, QuarterArcsOfATurnedEllipse) {
    struct case_t {
        const char* what;
        double x0, y0, x1, y1;
        double xmin, xmax, ymin, ymax;
    };
    const case_t cases[] = {
        // From the right end (1, 0) up to the top (0, 2): xmax at the start, ymax at the end.
        {"right to top", 1, 0, 0, 2, 1, 1, 0, 2},
        // From the top over to the left end (-1, 0): ymax at the start, xmin at the end.
        {"top to left", 0, 2, -1, 0, -1, 0, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bbox_t box;
        ASSERT_TRUE(elliptic_arc_extent(c.x0, c.y0, c.x1, c.y1, 0, 0, std::numbers::pi / 2, 2,
                                        0.5, ellipse_bit::counter_clockwise, box));
        EXPECT_NEAR(box.xmin, c.xmin, 1e-12);
        EXPECT_NEAR(box.xmax, c.xmax, 1e-12);
        EXPECT_NEAR(box.ymin, c.ymin, 1e-12);
        EXPECT_NEAR(box.ymax, c.ymax, 1e-12);
    }
}

// A point's header is its type word and an x of the unset NaN (0x7FFF000000000000); y, z and m
// are the caller's to write. Its ID takes 4 bytes whatever point count is asked for (an empty
// point shape is made with 0 points).
TEST(ShapeAudit, PointHeaderAndSize) {
    std::vector<uint8_t> buffer(36, 0xEE);
    ASSERT_TRUE(init_shape_buffer(buffer.data(), buffer.size(), shape_point_zm, 1, 0, 0));
    std::vector<uint8_t> expected = {0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x7F};
    expected.resize(36, 0xEE);
    EXPECT_EQ(buffer, expected);

    const int32_t point_with_ids = static_cast<int32_t>(0x10000034u);
    EXPECT_EQ(shape_buffer_size(point_with_ids, 0, 0, 0), 24u);
    EXPECT_EQ(shape_buffer_size(point_with_ids, 1, 0, 0), 24u);
    shp_t s;
    ASSERT_TRUE(s.init(shape_point, 1, 0));
    s.reset(point_with_ids);
    EXPECT_EQ(s.size(), 24u);
}

// Segments that reach nothing beyond their end points answer false and hand back no box.
TEST(CurveExtentAudit, SegmentsWithoutAnInteriorExtremeOrCentreGiveNoBox) {
    bbox_t box;
    // Control points on the ends: the x derivative vanishes only at u = 0 and u = 1, which are
    // the end points themselves, and y never turns.
    EXPECT_FALSE(bezier_extent(0, 0, 3, 0, 0, 0, 3, 0, box));
    // No finite centre: the point on the arc is not a number, or so far away that the
    // circumcentre overflows.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(circular_arc_extent(0, 0, 1, 0, nan, nan, arc_bit::counter_clockwise, box));
    EXPECT_FALSE(circular_arc_extent(0, 0, 1, 0, 1e200, 1e200, arc_bit::counter_clockwise, box));
}

// More points than the shape holds: the extra ones are dropped, and the Z range that follows the
// points keeps its unset value.
TEST(ShapeAudit, SetPointsLeavesTheBlockAfterThePoints) {
    shp_t s;
    ASSERT_TRUE(s.init(shape_multipoint_z, 2, 0));
    const double xy[] = {1, 2, 3, 4, 5, 6};
    s.set_points(xy, 3);
    s.update_info();
    const uint8_t* b = s.buffer();
    const uint8_t unset_bytes[8] = {0, 0, 0, 0, 0, 0, 0xFF, 0x7F};
    EXPECT_EQ(std::memcmp(b + 72, unset_bytes, 8), 0);  // zmin, after 40 + 2 * 16 bytes
    EXPECT_EQ(std::memcmp(b + 80, unset_bytes, 8), 0);  // zmax
    EXPECT_EQ(f64_at(b + 56), 3);
    EXPECT_EQ(f64_at(b + 64), 4);
}

// attach and attach_init let go of an owned buffer first: attaching nothing, or a buffer too
// small for the header asked for, leaves an empty shape, not the shape held before.
TEST(ShapeAudit, AttachingDropsTheOwnedShape) {
    shp_t s;
    ASSERT_TRUE(s.init(shape_polygon, 4, 1));
    s.attach(nullptr, 0);
    EXPECT_EQ(s.type(), 0);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.num_points(), 0);

    ASSERT_TRUE(s.init(shape_polygon, 4, 1));
    std::vector<uint8_t> small(20, 0xEE);
    EXPECT_FALSE(s.attach_init(small.data(), small.size(), shape_polygon, 4, 1));
    EXPECT_EQ(s.type(), 0);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(small[0], 0xEE);
}

// assign on a borrowing shape copies into a buffer of its own and lets the caller's bytes go.
TEST(ShapeAudit, AssignOnABorrowedShapeOwnsTheCopy) {
    const std::vector<uint8_t> borrowed = {0, 0, 0, 0};
    std::vector<uint8_t> point(20, 0);
    point[0] = 1;
    shp_t s(borrowed.data(), borrowed.size());
    s.assign(point.data(), point.size());
    EXPECT_NE(s.buffer(), borrowed.data());
    EXPECT_NE(s.buffer(), point.data());
    EXPECT_EQ(s.size(), 20u);
    EXPECT_EQ(s.type(), 1);
    point[0] = 3;
    EXPECT_EQ(s.type(), 1);
}

// A value decoder fills a shape in its own memory: it writes the header with attach_init, the
// points and part starts through get_buffer, and has update_extent store the extent before the
// header is read again with update_info.
TEST(ShapeAudit, UpdateExtentAfterGetBufferOfABorrowedShape) {
    std::vector<uint8_t> memory(shape_buffer_size(shape_polyline, 3, 1, 0));
    shp_t s;
    ASSERT_TRUE(s.attach_init(memory.data(), memory.size(), shape_polyline, 3, 1));
    uint8_t* b = s.get_buffer();
    ASSERT_EQ(b, memory.data());
    const int32_t start = 0;
    const double xy[] = {1, 5, 4, -2, 3, 6};
    std::memcpy(b + 44, &start, 4);
    std::memcpy(b + 48, xy, sizeof xy);
    // The array accessors still find the points in the caller's bytes.
    unaligned_double_t* points = s.points();
    ASSERT_EQ(reinterpret_cast<uint8_t*>(points), memory.data() + 48);
    s.update_extent();
    EXPECT_EQ(f64_at(memory.data() + 4), 1);   // xmin
    EXPECT_EQ(f64_at(memory.data() + 12), -2); // ymin
    EXPECT_EQ(f64_at(memory.data() + 20), 4);  // xmax
    EXPECT_EQ(f64_at(memory.data() + 28), 6);  // ymax
    s.update_info();
    const bbox_t box = s.extent();
    EXPECT_EQ(box.state, bbox_t::finite);
    EXPECT_EQ(box.xmin, 1);
    EXPECT_EQ(box.ymax, 6);
}

// Writing through an array accessor gives a shared shape bytes of its own; what it reads and
// hands out afterwards, and the extent it stores, are those bytes, not the copy's.
TEST(ShapeAudit, AccessorWriteOnASharedShapeMovesTheShapeToItsOwnBytes) {
    shp_t a;
    ASSERT_TRUE(a.init(shape_multipoint, 2, 0));
    const double xy[] = {1, 2, 3, 4};
    a.set_points(xy, 2);
    a.update_info();
    shp_t b(a);
    ASSERT_EQ(a.buffer(), b.buffer());

    a.point_at(0)[0] = -7;
    const shp_t& ca = a;
    EXPECT_NE(ca.buffer(), b.buffer());
    EXPECT_EQ(v(*ca.point_at(0)), -7);
    EXPECT_EQ(v(*std::as_const(b).point_at(0)), 1);

    a.update_extent();
    b = shp_t();  // the bytes a shared are gone
    const bbox_t box = ca.extent();
    EXPECT_EQ(box.xmin, -7);
    EXPECT_EQ(box.xmax, 3);
    EXPECT_EQ(box.ymin, 2);
    EXPECT_EQ(box.ymax, 4);
}

}  // namespace
