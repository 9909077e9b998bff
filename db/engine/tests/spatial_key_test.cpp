#include "db/engine/spatial_key.h"

#include "db/runtime/bit_width.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;

TEST(BitWidth, CountsSignificantBitsOfUnsignedPatterns) {
    struct case_t {
        std::uint32_t low, high;
        std::int32_t width;
    };
    const case_t cases[] = {
        {0, 0, 0},          {1, 0, 1},           {2, 0, 2},          {3, 0, 2},
        {8, 0, 4},          {15, 0, 4},          {16, 0, 5},         {99000, 0, 17},
        {0xFFFF, 0, 16},    {0x10000, 0, 17},    {0x80000000u, 0, 32}, {0, 1, 33},
        {0xFFFFFFFFu, 0x7FFFFFFFu, 63},          {0, 0x80000000u, 64},
    };
    for (const case_t& c : cases) EXPECT_EQ(bit_width64(c.low, c.high), c.width) << c.low << " " << c.high;
    EXPECT_EQ(bit_width64(~std::uint64_t{0}), 64);
}

TEST(SpatialKey, SetFromGridStoresSpansAndOrdersByInterleavedForm) {
    spatial_key_t a{}, b{};
    a.set_from_grid(2, 5, 3, 9);
    EXPECT_EQ(a.x_span, 3);
    EXPECT_EQ(a.y_span, 6);
    b.set_from_grid(2, 5, 3, 9);
    EXPECT_EQ(spatial_key_t::compare(a, b), 0);
    // The x minimum is the most significant coordinate of each bit position.
    b.set_from_grid(3, 5, 3, 9);
    EXPECT_LT(spatial_key_t::compare(a, b), 0);
    EXPECT_GT(spatial_key_t::compare(b, a), 0);
    // Maxima enter complemented: a larger box on the same minima sorts first.
    b.set_from_grid(2, 6, 3, 9);
    EXPECT_GT(spatial_key_t::compare(a, b), 0);
}

TEST(SpatialKey, InterleavesOneNibblePositionPerStep) {
    spatial_key_t k{};
    // x minimum 0x80000000: its top bit is the very first bit of the interleaved form. The
    // maxima 0xFFFFFFFF complement to 0.
    k.set_from_grid(static_cast<std::int32_t>(0x80000000u), -1, 0, -1);
    EXPECT_EQ(k.interleaved[0], 0x80000000u);
    EXPECT_EQ(k.interleaved[1], 0u);
    EXPECT_EQ(k.interleaved[3], 0u);
    // y minimum 1: bit 0 of the last nibble position, the third coordinate -> bit 1 of word 3.
    k.set_from_grid(0, -1, 1, -1);
    EXPECT_EQ(k.interleaved[0], 0u);
    EXPECT_EQ(k.interleaved[3], 0x2u);
}

TEST(SpatialKey, FromExtentClampsHalfACellOutside) {
    const double full[4] = {0, 0, 100, 100};
    const std::int32_t n = 10;
    spatial_key_t k{};
    // From -0.6 cells to n + 0.4 cells on both axes.
    const double box[4] = {-6, -6, 104, 104};
    k.from_extent(box, full, n);
    EXPECT_EQ(k.x_min, 0);
    EXPECT_EQ(k.x_max, n);
    EXPECT_EQ(k.y_min, 0);
    EXPECT_EQ(k.y_max, n);
    const double inner[4] = {21, 33, 47, 58};  // cells 2.1 .. 4.7 and 3.3 .. 5.8
    k.from_extent(inner, full, n);
    EXPECT_EQ(k.x_min, 2);
    EXPECT_EQ(k.x_max, 6);
    EXPECT_EQ(k.y_min, 3);
    EXPECT_EQ(k.y_max, 7);
    EXPECT_EQ(k.x_span, 4);
}

TEST(SpatialKey, FromExtentRefusesBoxesFarOutside) {
    const double full[4] = {0, 0, 100, 100};
    struct case_t {
        double box[4];
        const char* error;
    };
    const case_t cases[] = {
        {{-26, 0, 50, 50}, "Illegal extent (minX)"}  /* -2.6 cells + 0.5 cuts to -2 */,
        {{0, 0, 130, 50}, "Illegal extent (maxX)"},
        {{0, -26, 50, 50}, "Illegal extent (minY)"},
        {{0, 0, 50, 130}, "Illegal extent (maxY)"},
        {{NAN, 0, 50, 50}, "Illegal extent (minX)"},
    };
    for (const case_t& c : cases) {
        spatial_key_t k{};
        EXPECT_EQ(engine_error_of([&] { k.from_extent(c.box, full, 10); }), c.error);
    }
}

TEST(SpatialKey, FromExtentOfADegenerateFullExtentUsesCellsDirectly) {
    const double full[4] = {5, 5, 5, 5};
    const double box[4] = {5, 5, 5, 5};
    spatial_key_t k{};
    k.from_extent(box, full, 4);
    EXPECT_EQ(k.x_min, 0);
    EXPECT_EQ(k.x_max, 1);
}

}  // namespace
}  // namespace kvd
