#include "db/compress/shape_clipper.h"
#include "db/compress/tests/shape_test_shapes.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kvd {
namespace {

using testing::make_test_shape;
using testing::parts_of;
using testing::test_part_t;

// Window [0, 10] x [0, 10]; the reader's grid is step 1 at the origin, so map units are grid
// units and the grid tolerance is the tolerance.
struct clip_result_t {
    bool clipped = false;
    std::int32_t type = -1;
    std::vector<test_part_t> parts;
};

clip_result_t clip(const ravel::shp_t& shape, double tolerance = 0) {
    HuffShapeReader reader;
    reader.open_shape(shape, 1, 0, 0);
    ravel::bbox_t window;
    window.xmin = 0;
    window.xmax = 10;
    window.ymin = 0;
    window.ymax = 10;
    shape_window_clipper_t clipper;
    ravel::shp_t out;
    clip_result_t r;
    r.clipped = clipper.clip(reader, window, tolerance, out);
    r.type = out.type();
    r.parts = parts_of(out);
    return r;
}

TEST(ShapeClipper, RegionCodes) {
    const grid_window_t w{0, 10, 0, 10};
    EXPECT_EQ(region_code(w, {0, 10}), 0);  // on an edge: inside
    EXPECT_EQ(region_code(w, {-1, 5}), 1);
    EXPECT_EQ(region_code(w, {11, 5}), 2);
    EXPECT_EQ(region_code(w, {5, -1}), 4);
    EXPECT_EQ(region_code(w, {5, 11}), 8);
    EXPECT_EQ(region_code(w, {-1, -1}), 5);
    EXPECT_EQ(region_code(w, {11, 11}), 10);
}

struct line_case_t {
    const char* name;
    std::int32_t type;
    std::vector<test_part_t> input;
    double tolerance;
    std::int32_t out_type;
    std::vector<test_part_t> expected;
};

template <std::size_t N>
void check_cases(const line_case_t (&cases)[N]) {
    for (const line_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const clip_result_t r = clip(make_test_shape(c.type, c.input), c.tolerance);
        EXPECT_TRUE(r.clipped);
        EXPECT_EQ(r.type, c.out_type);
        EXPECT_EQ(r.parts, c.expected);
    }
}

TEST(ShapeClipper, PointsAndLines) {
    const line_case_t cases[] = {
        {"line inside loses points within tolerance", 3, {{{1, 1}, {5, 5}, {6, 5}, {9, 9}}}, 2, 3,
         {{{1, 1}, {5, 5}, {9, 9}}}},
        {"line crossing through", 3, {{{-5, 5}, {15, 5}}}, 0, 3, {{{0, 5}, {10, 5}}}},
        {"line crossing twice gives two parts", 3, {{{-5, 2}, {5, 2}, {5, 15}, {8, 15}, {8, 5}}}, 0, 3,
         {{{0, 2}, {5, 2}, {5, 10}}, {{8, 10}, {8, 5}}}},
        // The reader truncates -2 + 0.5 toward zero: grid points (-1, 6) and (6, -1).
        {"line cutting a corner", 3, {{{-2, 6}, {6, -2}}}, 0, 3, {{{0, 5}, {5, 0}}}},
        {"line missing the window past a corner", 3, {{{-2, 27}, {27, -2}}}, 0, 0, {}},
        {"line touching in one point", 3, {{{-5, 5}, {0, 5}, {-5, 8}}}, 0, 0, {}},
        {"line within tolerance of its first point", 3, {{{1, 1}, {2, 1}, {1, 2}}}, 3, 0, {}},
        {"line type with Z goes to the line clipper", 13, {{{-5, 5}, {15, 5}}}, 0, 3, {{{0, 5}, {10, 5}}}},
        {"multipoint loses points on the edge", 8, {{{0, 5}, {5, 5}, {10, 3}, {5, 10}, {3, 3}, {20, 20}}}, 0, 8,
         {{{5, 5}, {3, 3}}}},
        {"point outside", 1, {{{11, 5}}}, 0, 0, {}},
        {"point inside", 1, {{{4, 5}}}, 0, 8, {{{4, 5}}}},
    };
    check_cases(cases);
}

TEST(ShapeClipper, TypesWithoutClipperGiveNoResult) {
    HuffShapeReader reader;
    const ravel::shp_t patch = make_test_shape(31, {});
    reader.open_shape(patch, 1, 0, 0);
    shape_window_clipper_t clipper;
    ravel::shp_t out = make_test_shape(1, {{{1, 1}}});
    EXPECT_FALSE(clipper.clip(reader, ravel::bbox_t{}, 0, out));
    EXPECT_EQ(out.type(), 1);  // left alone
}

TEST(ShapeClipper, Polygons) {
    const double inf = std::numeric_limits<double>::infinity();
    const line_case_t cases[] = {
        {"inside, unchanged", 5, {{{2, 2}, {2, 8}, {8, 8}, {8, 2}, {2, 2}}}, 0, 5,
         {{{2, 2}, {2, 8}, {8, 8}, {8, 2}, {2, 2}}}},
        {"inside with Z and M goes to the polygon clipper", 15, {{{2, 2}, {2, 8}, {8, 8}, {8, 2}, {2, 2}}}, 0, 5,
         {{{2, 2}, {2, 8}, {8, 8}, {8, 2}, {2, 2}}}},
        {"enclosing the window, clockwise", 5, {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}}, 0, 5,
         {{{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}}}},
        {"enclosing the window, counter-clockwise", 5, {{{-5, -5}, {15, -5}, {15, 15}, {-5, 15}, {-5, -5}}}, 0, 5,
         {{{0, 10}, {0, 0}, {10, 0}, {10, 10}, {0, 10}}}},
        {"outside, not enclosing", 5, {{{20, 20}, {20, 30}, {30, 30}, {30, 20}, {20, 20}}}, 0, 0, {}},
        {"square crossing one edge", 5, {{{5, 2}, {5, 8}, {15, 8}, {15, 2}, {5, 2}}}, 0, 5,
         {{{10, 2}, {5, 2}, {5, 8}, {10, 8}, {10, 2}}}},
        {"square over a corner", 5, {{{5, 5}, {5, 15}, {15, 15}, {15, 5}, {5, 5}}}, 0, 5,
         {{{10, 5}, {5, 5}, {5, 10}, {10, 10}, {10, 5}}}},
        // A U open at the top, crossing the top edge four times: one ring.
        {"concave ring crossing four times, one ring", 5,
         {{{2, 2}, {2, 15}, {4, 15}, {4, 5}, {6, 5}, {6, 15}, {8, 15}, {8, 2}, {2, 2}}}, 0, 5,
         {{{4, 10}, {4, 5}, {6, 5}, {6, 10}, {8, 10}, {8, 2}, {2, 2}, {2, 10}, {4, 10}}}},
        // Two legs hanging into the window from above: two rings.
        {"concave ring crossing four times, two rings", 5,
         {{{2, 15}, {8, 15}, {8, 5}, {6, 5}, {6, 12}, {4, 12}, {4, 5}, {2, 5}, {2, 15}}}, 0, 5,
         {{{8, 10}, {8, 5}, {6, 5}, {6, 10}, {8, 10}}, {{4, 10}, {4, 5}, {2, 5}, {2, 10}, {4, 10}}}},
        {"window in a hole of a polygon around it", 5,
         {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}, {{-2, -2}, {12, -2}, {12, 12}, {-2, 12}, {-2, -2}}}, 0, 0,
         {}},
        {"polygon around the window with a hole inside the window", 5,
         {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}, {{4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}}, 0, 5,
         {{{4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}, {{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}}}},
        {"polygon around the window with a hole crossing it", 5,
         {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}, {{5, 2}, {15, 2}, {15, 8}, {5, 8}, {5, 2}}}, 0, 5,
         {{{10, 8}, {5, 8}, {5, 2}, {10, 2}, {10, 0}, {0, 0}, {0, 10}, {10, 10}, {10, 8}}}},
        // Rings around the window that touch it without crossing it still cover it.
        {"around the window, touching its top edge in one vertex", 5,
         {{{-5, -5}, {-5, 15}, {4, 15}, {5, 10}, {6, 15}, {15, 15}, {15, -5}, {-5, -5}}}, 0, 5,
         {{{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}}}},
        // Grid points (-100, -100), (-100, 120), (120, -100): the long side is x + y = 20.
        {"around the window, through its top-right corner", 5,
         {{{-100.5, -100.5}, {-100.5, 120}, {120, -100.5}, {-100.5, -100.5}}}, 0, 5,
         {{{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}}}},
        // The right side passes y = 10 at x = 10.5, half a grid step right of the corner.
        {"around the window, passing its top-right corner within a step", 5,
         {{{-10, -10}, {-10, 20}, {10, 20}, {11, 0}, {11, -10}, {-10, -10}}}, 0, 5,
         {{{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}}}},
        // Infinite coordinates go to the ends of the 64-bit grid.
        {"triangle with infinite corners", 5,
         {{{-inf, -inf}, {inf, inf}, {inf, -inf}, {-inf, -inf}}}, 0, 5,
         {{{0, 0}, {10, 10}, {10, 0}, {0, 0}}}},
        // A band across the window with a hole inside it.
        {"band with a hole", 5,
         {{{-5, 2}, {-5, 8}, {15, 8}, {15, 2}, {-5, 2}}, {{4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}}, 0, 5,
         {{{4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}, {{0, 8}, {10, 8}, {10, 2}, {0, 2}, {0, 8}}}},
    };
    check_cases(cases);
}

TEST(ShapeClipper, LargeCoordinatesDoNotOverflow) {
    // Grid coordinates near 2^62: the crossing products need more than 64 bits.
    const double big = 4.0e18;
    const clip_result_t r = clip(make_test_shape(3, {{{-big, -big}, {big, big}}}));
    EXPECT_EQ(r.type, 3);
    EXPECT_EQ(r.parts, (std::vector<test_part_t>{{{0, 0}, {10, 10}}}));
}

}  // namespace
}  // namespace kvd
