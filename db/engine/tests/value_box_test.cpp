#include "db/engine/value_box.h"

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

namespace {

ravel::blob_t bytes(const char* text) { return ravel::blob_t(text, std::char_traits<char>::length(text)); }

// A multipoint of the given points (shape type 8).
ravel::shp_t multipoint(std::initializer_list<double> xy)
{
    ravel::shp_t shape;
    EXPECT_TRUE(shape.init(8, static_cast<std::int32_t>(xy.size() / 2), 0));
    shape.set_points(xy.begin(), static_cast<std::int32_t>(xy.size() / 2));
    return shape;
}

TEST(ValueBox, CopyTakesTheWordAndAPrivateCopyOfTheValue)
{
    kvd::blob_box_t box(7, std::make_unique<ravel::blob_t>(bytes("abc")));
    kvd::blob_box_t copy(box);
    EXPECT_EQ(copy.word, 7u);
    ASSERT_NE(copy.value, nullptr);
    EXPECT_NE(copy.value.get(), box.value.get());
    EXPECT_EQ(*copy.value, bytes("abc"));

    const kvd::blob_box_t empty(3, nullptr);
    const kvd::blob_box_t empty_copy(empty);
    EXPECT_EQ(empty_copy.word, 3u);
    EXPECT_EQ(empty_copy.value, nullptr);
}

TEST(ValueBox, AssignmentReusesCreatesOrDeletesTheValue)
{
    kvd::shape_box_t source(1, std::make_unique<ravel::shp_t>(multipoint({1, 2, 3, 4})));

    // Into a box holding a value: the existing object takes the new value.
    kvd::shape_box_t holding(9, std::make_unique<ravel::shp_t>(multipoint({5, 6})));
    const ravel::shp_t* kept = holding.value.get();
    holding = source;
    EXPECT_EQ(holding.word, 1u);
    EXPECT_EQ(holding.value.get(), kept);
    EXPECT_EQ(holding.value->num_points(), 2);

    // Into an empty box: a value is made.
    kvd::shape_box_t empty;
    empty = source;
    ASSERT_NE(empty.value, nullptr);
    EXPECT_EQ(*empty.value, *source.value);

    // From an empty box: the value goes, the word is taken.
    const kvd::shape_box_t none(4, nullptr);
    holding = none;
    EXPECT_EQ(holding.word, 4u);
    EXPECT_EQ(holding.value, nullptr);
}

TEST(ValueBox, SelfAssignmentKeepsTheValue)
{
    kvd::blob_box_t box(2, std::make_unique<ravel::blob_t>(bytes("xyz")));
    const kvd::blob_box_t& same = box;
    box = same;
    ASSERT_NE(box.value, nullptr);
    EXPECT_EQ(*box.value, bytes("xyz"));
}

}  // namespace
