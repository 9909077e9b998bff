/*
 * Checks that a shape reader turns stored points into integer grid points, one per next() call,
 * from either a slot or a shape. Opening fixes the step and the origin, and a coordinate v comes
 * back as (v - origin) / step + 0.5 cut to an integer and clamped to 64 bits. next() gives null
 * once the points are used up, and rewind() starts the same value over. Damaged part starts raise
 * at opening, a NaN coordinate only when its point is read.
 */
#include "db/compress/shape_reader.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/shape_slot.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kvd {
namespace {

using testing::make_test_shape;

// Leaves the reader at its end, so a second pass over the same value needs rewind() first.
std::vector<std::pair<std::int64_t, std::int64_t>> all_points(IShapeReader& reader) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    while (const std::int64_t* p = reader.next()) out.emplace_back(p[0], p[1]);
    return out;
}

TEST(ShapeReader, PlainValueIsPutOnTheReadersGridTruncatingTowardZero) {
    // (0.74 / 0.5 + 0.5) = 1.98 -> 1 and (-0.4 / 0.5 + 0.5) = -0.3 -> 0.
    const ravel::shp_t shape = make_test_shape(1, {{{10.74, 19.6}}});
    shape_handle_t slot{};
    slot.assign(shape);
    std::unique_ptr<IShapeReader> reader = create_shape_reader();
    ASSERT_TRUE(reader->open(slot, 0.5, 10, 20));
    EXPECT_EQ(reader->shape_type(), 1);
    EXPECT_EQ(reader->stepX(), 0.5);
    EXPECT_EQ(reader->stepY(), 0.5);
    EXPECT_EQ(reader->originX(), 10);
    EXPECT_EQ(reader->originY(), 20);
    // The y value shows the cut toward zero: rounding down would turn -0.3 into -1.
    EXPECT_EQ(all_points(*reader), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 0}}));
    slot.free_data();
}

TEST(ShapeReader, PartsAndRewind) {
    // Parts start at 0 and 3 of 7 points: sizes 3 and 4.
    const ravel::shp_t shape =
        make_test_shape(3, {{{0, 0}, {1, 0}, {2, 0}}, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}});
    HuffShapeReader reader;
    ASSERT_TRUE(reader.open_shape(shape, 1, 0, 0));
    EXPECT_EQ(reader.part_count(), 2);
    EXPECT_EQ(reader.part_size(0), 3);
    EXPECT_EQ(reader.part_size(1), 4);
    // An index past the last part has size 0 and raises nothing.
    EXPECT_EQ(reader.part_size(2), 0);
    const auto first = all_points(reader);
    ASSERT_EQ(first.size(), 7u);
    EXPECT_EQ(first[6], std::make_pair(std::int64_t{3}, std::int64_t{1}));
    EXPECT_EQ(reader.next(), nullptr);
    reader.rewind();
    EXPECT_EQ(all_points(reader), first);
}

TEST(ShapeReader, EmptySlotReadsNothing) {
    shape_handle_t slot{};
    HuffShapeReader reader;
    EXPECT_FALSE(reader.open(slot, 1, 0, 0));
    EXPECT_EQ(reader.shape_type(), 0);
    EXPECT_EQ(reader.next(), nullptr);
}

TEST(ShapeReader, ExtremeCoordinatesClampAndNaNRaises) {
    const ravel::shp_t far = make_test_shape(8, {{{1e300, -1e300}}});
    HuffShapeReader reader;
    // 1e300 / 1e-7 is 1e307, still a finite double but far past 64 bits, so each sign ends at its
    // own limit.
    ASSERT_TRUE(reader.open_shape(far, 1e-7, 0, 0));
    const std::int64_t* p = reader.next();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(p[1], std::numeric_limits<std::int64_t>::min());
    const ravel::shp_t nan = make_test_shape(8, {{{std::nan(""), 0}}});
    ASSERT_TRUE(reader.open_shape(nan, 1, 0, 0));
    // engine_error_of gives "" when nothing was raised, so this accepts an error of any wording.
    EXPECT_NE(testing::engine_error_of([&] { reader.next(); }), "");
}

TEST(ShapeReader, NonPositiveStepTakesTheFineStep) {
    const ravel::shp_t shape = make_test_shape(1, {{{1, 1}}});
    HuffShapeReader reader;
    // A step of 0 cannot divide the coordinates; 1e-7 takes its place.
    ASSERT_TRUE(reader.open_shape(shape, 0, 0, 0));
    EXPECT_EQ(reader.stepX(), 1e-7);
}


TEST(ShapeReader, PartStartsOutOfOrderRaise) {
    // Six points of a polyline; its stored part starts replaced by damaged ones.
    struct case_t {
        const char* name;
        std::vector<std::int32_t> starts;
    };
    const case_t cases[] = {
        {"decreasing", {0, 4, 2}},
        {"first part not at 0", {1, 3, 5}},
        {"start past the points", {0, 3, 7}},
        {"negative start", {0, -1, 3}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ravel::shp_t shape = make_test_shape(3, {{{0, 0}, {1, 0}}, {{2, 0}, {3, 0}}, {{4, 0}, {5, 0}}});
        // The undamaged starts are 0, 2, 4. The counts stay at three parts and six points, so the
        // starts alone cause the error.
        for (std::size_t i = 0; i < c.starts.size(); ++i) shape.parts()[i] = c.starts[i];
        shape_handle_t slot{};
        slot.assign(shape);
        HuffShapeReader reader;
        EXPECT_EQ(testing::engine_error_of([&] { reader.open(slot, 1, 0, 0); }), "damaged shape value");
        // A failed open leaves no points to read, not even those before the damaged part.
        EXPECT_EQ(reader.next(), nullptr);
    }
}

}  // namespace
}  // namespace kvd
