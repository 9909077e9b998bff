#include "db/compress/shape_value_checks.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

namespace kvd {
namespace {

TEST(ShapeValueChecks, TypeCodes) {
    for (std::int32_t code : {0, 1, 3, 5, 8, 9, 10, 11, 13, 15, 18, 19, 20, 21, 23, 25, 28, 31, 32})
        EXPECT_TRUE(is_shape_type_code(code)) << code;
    for (std::int32_t code : {2, 4, 6, 7, 12, 14, 22, 30, 33, 49, 55})
        EXPECT_FALSE(is_shape_type_code(code)) << code;
    EXPECT_TRUE(is_shape_type_code(static_cast<std::int32_t>(0xA0000032u)));   // polyline, Z, curves
    EXPECT_TRUE(is_shape_type_code(static_cast<std::int32_t>(0xC0000036u)));   // multipatch, Z, M
    EXPECT_FALSE(is_shape_type_code(static_cast<std::int32_t>(0x00010032u)));  // a bit outside the flags
}

TEST(ShapeValueChecks, SizesOfGoodValues) {
    EXPECT_EQ(checked_shape_buffer_size(0, 0, 0), 4u);
    EXPECT_EQ(checked_shape_buffer_size(1, 1, 0), 20u);
    EXPECT_EQ(checked_shape_buffer_size(15, 5, 1), 240u);  // 44 + 4 + 80 + 56 + 56
    EXPECT_EQ(checked_shape_buffer_size(5, 0, 1), 48u);    // an empty polygon keeps one part
}

TEST(ShapeValueChecks, DamagedCountsRaise) {
    struct case_t {
        std::int32_t type;
        std::int64_t points, parts;
    };
    const case_t cases[] = {
        {7, 3, 0},                 // no such type
        {3, 3, 4},                 // more parts than points
        {3, -1, 1},                // negative count
        {8, 3, 1},                 // parts on a multipoint
        {1, 2, 0},                 // a point of two points
        {0, 1, 0},                 // points on the null shape
        {3, 200000000, 1},         // a buffer past 2^31 bytes
        {3, 107374181, 107374177}, // a buffer of exactly 2^31 bytes: 44 + 4 parts + 16 points
        {3, 1LL << 40, 1},         // counts beyond 32 bits
    };
    for (const case_t& c : cases)
        EXPECT_EQ(testing::engine_error_of([&] { checked_shape_buffer_size(c.type, c.points, c.parts); }),
                  "damaged shape value")
            << c.type << " " << c.points << " " << c.parts;
}

TEST(ShapeValueChecks, PartLengthsStayWithinThePoints) {
    const std::int64_t good[] = {3, 4};
    EXPECT_EQ(testing::engine_error_of([&] { check_part_lengths(good, 3, 10); }), "");
    const std::int64_t past[] = {6, 5};
    EXPECT_EQ(testing::engine_error_of([&] { check_part_lengths(past, 3, 10); }), "damaged shape value");
    const std::int64_t negative[] = {-1};
    EXPECT_EQ(testing::engine_error_of([&] { check_part_lengths(negative, 2, 10); }), "damaged shape value");
}

}  // namespace
}  // namespace kvd
