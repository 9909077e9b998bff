#include "db/compress/shape_clipper.h"
#include "db/compress/tests/grid_point_reader.h"
#include "db/compress/tests/shape_test_shapes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kvd {
namespace {

using testing::make_test_shape;
using testing::parts_of;
using testing::test_part_t;

struct clipped_t {
    std::int32_t type = -1;
    std::vector<test_part_t> parts;
};

// Cuts `shape`, read on the grid (step, origin), to `window` with `tolerance`.
clipped_t clip_on_grid(const ravel::shp_t& shape, double step, double origin_x, double origin_y,
                       const ravel::bbox_t& window, double tolerance) {
    HuffShapeReader reader;
    EXPECT_TRUE(reader.open_shape(shape, step, origin_x, origin_y));
    shape_window_clipper_t clipper;
    ravel::shp_t out;
    EXPECT_TRUE(clipper.clip(reader, window, tolerance, out));
    return {out.type(), parts_of(out)};
}

ravel::bbox_t box(double xmin, double xmax, double ymin, double ymax) {
    ravel::bbox_t b;
    b.xmin = xmin;
    b.xmax = xmax;
    b.ymin = ymin;
    b.ymax = ymax;
    return b;
}

// Step 0.5 from (10, 20): the window [11.2, 14.9] x [20.7, 23.3] truncates to the grid window
// [2, 9] x [1, 6] and the tolerance 0.9 to 1 step (rounding would give [2, 10] x [1, 7] and 2).
// Grid (3, 2) to (5, 2) lies within the tolerance, (3, 2) to (7, 2) does not; the last point,
// grid (12, 6), leaves through the right edge at grid (9, 6), which is x 14.5 again.
TEST(ClipperAudit, WindowAndToleranceTruncateOntoTheReadersGrid) {
    const ravel::shp_t line =
        make_test_shape(3, {{{11.5, 21}, {12.5, 21}, {13.5, 21}, {13.5, 22.5}, {13.5, 23}, {16, 23}}});
    const clipped_t r = clip_on_grid(line, 0.5, 10, 20, box(11.2, 14.9, 20.7, 23.3), 0.9);
    EXPECT_EQ(r.type, 3);
    EXPECT_EQ(r.parts, (std::vector<test_part_t>{{{11.5, 21}, {13.5, 21}, {13.5, 23}, {14.5, 23}}}));
}

// A line from outside to outside meeting the window only in its corner (10, 10) touches it in one
// point: no part, not a part of two equal points. Crossing just below the corner, it keeps the
// stretch inside.
TEST(ClipperAudit, LineThroughACornerOfTheWindowGivesNoPart) {
    const ravel::bbox_t window = box(0, 10, 0, 10);
    const clipped_t touching = clip_on_grid(make_test_shape(3, {{{5, 15}, {15, 5}}}), 1, 0, 0, window, 0);
    EXPECT_EQ(touching.type, 0);
    EXPECT_EQ(touching.parts, std::vector<test_part_t>{});
    const clipped_t crossing = clip_on_grid(make_test_shape(3, {{{5, 14}, {15, 4}}}), 1, 0, 0, window, 0);
    EXPECT_EQ(crossing.type, 3);
    EXPECT_EQ(crossing.parts, (std::vector<test_part_t>{{{9, 10}, {10, 9}}}));
}

// The window [100, 105] x [200, 220] is grid [0, 10] on both axes; the tolerance 1.5 is 3 steps
// of x (not 0 steps of y), so grid (7, 1) lies within it of (1, 1). Output points go back
// through each axis's own step and origin.
TEST(ClipperAudit, EachAxisKeepsItsOwnGridAndTheToleranceTakesTheXStep) {
    // One line on a grid of its own with a step and origin per axis, as a coded value's cursor
    // reads it.
    const std::vector<grid_point_t> line = {{1, 1}, {7, 1}, {8, 8}, {16, 8}};
    testing::grid_point_reader_t reader(3, line, 1, 4, {100, 0.5, 200, 2});
    shape_window_clipper_t clipper;
    ravel::shp_t out;
    ASSERT_TRUE(clipper.clip(reader, box(100, 105, 200, 220), 1.5, out));
    EXPECT_EQ(out.type(), 3);
    EXPECT_EQ(parts_of(out), (std::vector<test_part_t>{{{100.5, 202}, {104, 216}, {105, 216}}}));
}

struct polygon_case_t {
    const char* name;
    std::vector<test_part_t> input;
    std::vector<test_part_t> expected;
};

// Rings whose two sides cross the top edge of the window [0, 10] x [0, 10] within one grid step,
// so that the crossings, truncated toward the outside points, are the same grid point (5, 10):
// the piece inside enters and leaves the window there. A clockwise piece (a lobe of the polygon)
// is a ring of its own; a counter-clockwise one (a notch of the outside reaching in) leaves the
// rest of the window covered, so the boundary walk goes once around the window.
TEST(ClipperAudit, PieceEnteringAndLeavingThroughOneGridPoint) {
    const polygon_case_t cases[] = {
        // Sides (5, 11)-(7, 1) and (3, 1)-(5, 12) cross y = 10 at 5.2 and 4.64.
        {"lobe hanging into the window",
         {{{5, 11}, {7, 1}, {3, 1}, {5, 12}, {2, 20}, {8, 20}, {5, 11}}},
         {{{5, 10}, {7, 1}, {3, 1}, {5, 10}}}},
        // Sides (5, 12)-(4, 2) and (6, 2)-(5, 11) cross y = 10 at 4.8 and 5.11.
        {"notch of a polygon around the window",
         {{{-5, -5}, {-5, 15}, {5, 15}, {5, 12}, {4, 2}, {6, 2}, {5, 11}, {6, 15}, {15, 15}, {15, -5}, {-5, -5}}},
         {{{5, 10}, {4, 2}, {6, 2}, {5, 10}, {10, 10}, {10, 0}, {0, 0}, {0, 10}, {5, 10}}}},
        // The lobe above, reversed, as a hole of a polygon around the window.
        {"lobe of a hole in a polygon around the window",
         {{{-5, -5}, {-5, 25}, {15, 25}, {15, -5}, {-5, -5}},
          {{5, 11}, {8, 20}, {2, 20}, {5, 12}, {3, 1}, {7, 1}, {5, 11}}},
         {{{5, 10}, {3, 1}, {7, 1}, {5, 10}, {10, 10}, {10, 0}, {0, 0}, {0, 10}, {5, 10}}}},
        // Two notches from the bottom whose sides cross y = 0 at 7.71 and 5.57, and 4.43 and 2.29:
        // the first notch leaves where the second enters, (5, 0), and the ring closes there.
        {"two notches meeting in one grid point",
         {{{5, -2}, {3, 5}, {2, -2}, {-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {8, -2}, {7, 5}, {5, -2}}},
         {{{5, 0}, {3, 5}, {2, 0}, {0, 0}, {0, 10}, {10, 10}, {10, 0}, {8, 0}, {7, 5}, {5, 0}}}},
        {"notch of a polygon crossing the window",
         {{{-5, -5}, {-5, 15}, {5, 15}, {5, 12}, {4, 2}, {6, 2}, {5, 11}, {6, 15}, {8, 15}, {8, -5}, {-5, -5}}},
         {{{5, 10}, {4, 2}, {6, 2}, {5, 10}, {8, 10}, {8, 0}, {0, 0}, {0, 10}, {5, 10}}}},
    };
    for (const polygon_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const clipped_t r = clip_on_grid(make_test_shape(5, c.input), 1, 0, 0, box(0, 10, 0, 10), 0);
        EXPECT_EQ(r.type, 5);
        EXPECT_EQ(r.parts, c.expected);
    }
}

// A strip 0.2 wide reaching 5 units into the window [0, 10] x [0, 10] from above: on the grid of
// step 1 both its sides fall on x = 5, so the ring runs down to (5, 5) and back up along itself.
// That encloses nothing: a polygon around the window still covers all of it (the inlet took the
// whole window with it), and a polygon above the window still gives nothing.
TEST(ClipperAudit, InletNarrowerThanAGridStepEnclosesNothing) {
    const polygon_case_t cases[] = {
        {"inlet into a polygon around the window",
         {{{-5, -5}, {-5, 15}, {5.2, 15}, {5.2, 5}, {5.4, 5}, {5.4, 15}, {15, 15}, {15, -5}, {-5, -5}}},
         {{{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}}}},
        {"sliver hanging from a polygon above the window",
         {{{-5, 15}, {-5, 25}, {15, 25}, {15, 15}, {5.4, 15}, {5.4, 5}, {5.2, 5}, {5.2, 15}, {-5, 15}}},
         {}},
        // The same inlet slanted: its sides fall on one grid line from (5, 15) to (7, 5) and cross
        // the top edge at (6, 10) both ways.
        {"slanted inlet into a polygon around the window",
         {{{-5, -5}, {-5, 15}, {5.2, 15}, {7.2, 5}, {7.4, 5}, {5.4, 15}, {15, 15}, {15, -5}, {-5, -5}}},
         {{{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}}}},
        {"inlet into a polygon crossing the window",
         {{{-5, -5}, {-5, 15}, {5.2, 15}, {5.2, 5}, {5.4, 5}, {5.4, 15}, {8, 15}, {8, -5}, {-5, -5}}},
         {{{8, 10}, {8, 0}, {0, 0}, {0, 10}, {8, 10}}}},
    };
    for (const polygon_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const clipped_t r = clip_on_grid(make_test_shape(5, c.input), 1, 0, 0, box(0, 10, 0, 10), 0);
        EXPECT_EQ(r.type, c.expected.empty() ? 0 : 5);
        EXPECT_EQ(r.parts, c.expected);
    }
}

// Single points with Z or M values (9, 11, 21) are points as much as 1 is: kept as a multipoint
// when strictly inside, like the multipoints with Z or M (18, 20, 28), not dropped as a type
// the clipper does not cut.
TEST(ClipperAudit, PointsWithZOrMAreFilteredLikePlainPoints) {
    for (const std::int32_t type : {1, 9, 11, 21}) {
        SCOPED_TRACE(type);
        const clipped_t inside = clip_on_grid(make_test_shape(type, {{{4, 5}}}), 1, 0, 0, box(0, 10, 0, 10), 0);
        EXPECT_EQ(inside.type, 8);
        EXPECT_EQ(inside.parts, (std::vector<test_part_t>{{{4, 5}}}));
        const clipped_t on_edge = clip_on_grid(make_test_shape(type, {{{0, 5}}}), 1, 0, 0, box(0, 10, 0, 10), 0);
        EXPECT_EQ(on_edge.type, 0);
    }
}

}  // namespace
}  // namespace kvd
