#include "core/curve_extent.h"
#include "core/shape_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using namespace ravel;

// An elliptic arc whose axes or placement are no finite ellipse has no box, whatever the sign
// the axis or the ratio was stored with (only their lengths count).
TEST(CurveExtentMut32, EllipseWithoutFiniteAxesHasNoBox) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct case_t {
        const char* what;
        double cx, rotation, semi_major, ratio;
    };
    const case_t cases[] = {
        {"infinite ratio", 0, 0, 2, inf},
        {"negative infinite ratio", 0, 0, 2, -inf},
        {"ratio not a number", 0, 0, 2, nan},
        {"zero ratio", 0, 0, 2, 0},
        {"infinite semi-major axis", 0, 0, inf, 0.5},
        {"negative infinite semi-major axis", 0, 0, -inf, 0.5},
        {"semi-major axis not a number", 0, 0, nan, 0.5},
        {"zero semi-major axis", 0, 0, 0, 0.5},
        {"infinite rotation", 0, inf, 2, 0.5},
        {"centre not a number", nan, 0, 2, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const int32_t bits : {int32_t{0}, int32_t{ellipse_bit::complete}}) {
            bbox_t box;
            EXPECT_FALSE(elliptic_arc_extent(2, 0, -2, 0, c.cx, 0, c.rotation, c.semi_major, c.ratio, bits, box));
        }
    }
}

}  // namespace
