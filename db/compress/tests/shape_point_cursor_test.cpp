#include "db/compress/shape_grid_info.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/shape_slot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kvd {
namespace {

using testing::make_test_shape;

// A polyline of two parts of two points: 44 header bytes, 8 of part starts, 64 of points.
ravel::shp_t two_part_line() { return make_test_shape(3, {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}}); }

shape_handle_t plain_slot(const ravel::shp_t& shape, std::uint32_t size) {
    shape_handle_t slot;
    slot.clear();
    slot.data = const_cast<std::uint8_t*>(shape.buffer());
    slot.size = size;
    return slot;
}

TEST(ShapePointCursor, PlainBufferGivesItsPointsAndParts) {
    const ravel::shp_t line = two_part_line();
    ASSERT_EQ(line.size(), 116u);
    const shape_handle_t slot = plain_slot(line, 116);
    shape_point_cursor_t cursor;
    ASSERT_TRUE(cursor.open(slot));
    EXPECT_EQ(cursor.total_points, 4);
    EXPECT_EQ(cursor.part_count, 2);
    EXPECT_EQ(cursor.part_size(0), 2);
    EXPECT_EQ(cursor.part_size(1), 2);
    double xy[10] = {};
    EXPECT_EQ(cursor.read(xy, 5), 4);
    EXPECT_EQ(std::vector<double>(xy, xy + 8), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(cursor.last_x, 7);
    EXPECT_EQ(cursor.last_y, 8);
    EXPECT_EQ(cursor.read(xy, 5), 0);
    EXPECT_EQ(cursor.read(xy, -1), 0);  // grid integers come from coded values only

    // Without parts the points are one part.
    const ravel::shp_t points = make_test_shape(8, {{{1, 2}, {3, 4}}});
    ASSERT_TRUE(cursor.open(plain_slot(points, static_cast<std::uint32_t>(points.size()))));
    EXPECT_EQ(cursor.part_count, 0);
    EXPECT_EQ(cursor.part_size(0), 2);
}

// A buffer shorter than its header's counts say gives no points and no parts.
TEST(ShapePointCursor, PlainBufferShorterThanItsCountsIsBounded) {
    struct case_t {
        const char* name;
        std::uint32_t size;
        std::int32_t points;
        std::int32_t parts;
    };
    const case_t cases[] = {
        {"two and a half points", 44 + 8 + 40, 0, 0},
        {"part starts cut", 48, 0, 0},
    };
    const ravel::shp_t line = two_part_line();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const shape_handle_t slot = plain_slot(line, c.size);
        shape_point_cursor_t cursor;
        ASSERT_TRUE(cursor.open(slot));
        EXPECT_EQ(cursor.total_points, c.points);
        EXPECT_EQ(cursor.part_count, c.parts);
        double xy[10] = {};
        EXPECT_EQ(cursor.read(xy, 5), c.points);
    }
}

// Opening the next value forgets the last one's progress; a released cursor is empty.
TEST(ShapePointCursor, ReopenedCursorStartsAtTheFirstPointAndReleasedOneIsEmpty) {
    const ravel::shp_t line = two_part_line();
    const shape_handle_t slot = plain_slot(line, 116);
    shape_point_cursor_t cursor;
    ASSERT_TRUE(cursor.open(slot));
    double xy[10] = {};
    ASSERT_EQ(cursor.read(xy, 3), 3);
    ASSERT_TRUE(cursor.open(slot));
    EXPECT_EQ(cursor.read(xy, 1), 1);
    EXPECT_EQ(xy[0], 1);
    EXPECT_EQ(cursor.last_x, 1);
    EXPECT_EQ(cursor.last_y, 2);
    cursor.release();
    EXPECT_EQ(cursor.remaining(), 0);
    EXPECT_EQ(cursor.read(xy, 5), 0);
}

// A plain buffer needs at least its 4-byte type word: the null shape (exactly 4 bytes) opens with
// no points and no parts, anything shorter is no shape at all.
TEST(ShapePointCursor, PlainBufferOfTheNullShapesFourBytesOpensAndAShorterOneDoesNot) {
    const std::uint8_t null_shape[4] = {0, 0, 0, 0};
    for (const std::uint32_t size : {0u, 3u, 4u}) {
        SCOPED_TRACE(size);
        shape_handle_t slot;
        slot.clear();
        slot.data = const_cast<std::uint8_t*>(null_shape);
        slot.size = size;
        shape_point_cursor_t cursor;
        ASSERT_EQ(cursor.open(slot), size == 4);
        EXPECT_EQ(cursor.total_points, 0);
        EXPECT_EQ(cursor.part_count, 0);
        double xy[2] = {};
        EXPECT_EQ(cursor.read(xy, 1), 0);
    }
}

}  // namespace
}  // namespace kvd
