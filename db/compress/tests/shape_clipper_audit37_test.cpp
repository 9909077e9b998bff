#include "db/compress/shape_clipper.h"
#include "db/compress/tests/shape_test_shapes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kvd {
namespace {

using testing::make_test_shape;
using testing::parts_of;
using testing::test_part_t;

// A triangle around the window [100, 110] x [100, 110] that meets it only in one corner: its edge
// through that corner leaves the whole window on the triangle's side. Counter-clockwise (y up),
// it serves as a hole; reversed, as an outer ring. Whole non-negative coordinates on a grid of
// step 1 at the origin, so the reader moves no point.
struct corner_case_t {
    const char* corner;
    test_part_t triangle;
};

const corner_case_t corner_cases[] = {
    {"top right", {{120, 100}, {100, 120}, {90, 90}, {120, 100}}},
    {"bottom left", {{90, 110}, {110, 90}, {120, 120}, {90, 110}}},
    {"bottom right", {{90, 120}, {100, 90}, {120, 110}, {90, 120}}},
    {"top left", {{120, 90}, {110, 120}, {90, 100}, {120, 90}}},
};

std::vector<test_part_t> clipped(const std::vector<test_part_t>& rings, std::int32_t& type) {
    HuffShapeReader reader;
    EXPECT_TRUE(reader.open_shape(make_test_shape(5, rings), 1, 0, 0));
    ravel::bbox_t window;
    window.xmin = 100;
    window.xmax = 110;
    window.ymin = 100;
    window.ymax = 110;
    shape_window_clipper_t clipper;
    ravel::shp_t out;
    EXPECT_TRUE(clipper.clip(reader, window, 0, out));
    type = out.type();
    return parts_of(out);
}

// Whether the window lies in the polygon is counted along a ray from just inside its top-right
// corner; an edge through that corner itself crosses the ray. Around a hole touching the window
// in a corner the polygon leaves the window uncovered; the same ring as the outer one covers it.
TEST(ShapeClipperAudit37, RingMeetingTheWindowOnlyInACornerEnclosesIt) {
    const test_part_t outer = {{0, 0}, {0, 300}, {300, 300}, {300, 0}, {0, 0}};
    const test_part_t window_ring = {{110, 110}, {110, 100}, {100, 100}, {100, 110}, {110, 110}};
    for (const corner_case_t& c : corner_cases) {
        SCOPED_TRACE(c.corner);
        std::int32_t type = -1;
        EXPECT_TRUE(clipped({outer, c.triangle}, type).empty());
        EXPECT_EQ(type, 0);
        test_part_t reversed(c.triangle.rbegin(), c.triangle.rend());
        EXPECT_EQ(clipped({reversed}, type), std::vector<test_part_t>{window_ring});
        EXPECT_EQ(type, 5);
    }
}

}  // namespace
}  // namespace kvd
