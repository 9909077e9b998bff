#include "gis/draw/line_offset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace Mirelon::Display {
namespace {

std::vector<PointF> Offset(float offset, std::vector<PointF> in)
{
    const PointF* points = in.data();
    int32_t count = int32_t(in.size());
    OffsetPolyline(offset, points, &count, 1);
    return std::vector<PointF>(points, points + count);
}

void ExpectPoints(const std::vector<PointF>& actual, const std::vector<PointF>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i].x, expected[i].x, 1e-4) << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, 1e-4) << i;
    }
}

TEST(OffsetPolyline, PositiveOffsetLiesLeftOfTravelOnTheDevice)
{
    // Left to right on the y-down device: left is up.
    ExpectPoints(Offset(2, {{0, 0}, {10, 0}}), {{0, -2}, {10, -2}});
    // Both sides: a negative offset goes the other way.
    ExpectPoints(Offset(-2, {{0, 0}, {10, 0}}), {{0, 2}, {10, 2}});
    // Downward travel: left is +x.
    ExpectPoints(Offset(3, {{5, 0}, {5, 10}}), {{8, 0}, {8, 10}});
}

TEST(OffsetPolyline, RightAngleCornerJoinsAtDiagonal)
{
    const auto out = Offset(1, {{0, 0}, {10, 0}, {10, 10}});
    ExpectPoints(out, {{0, -1}, {11, -1}, {11, 10}});
    EXPECT_NEAR(std::hypot(out[1].x - 10, out[1].y - 0), std::sqrt(2.0), 1e-5);
    // The inner side of the same corner.
    ExpectPoints(Offset(-1, {{0, 0}, {10, 0}, {10, 10}}), {{0, 1}, {9, 1}, {9, 10}});
}

TEST(OffsetPolyline, SegmentDoublingBackGivesBothEnds)
{
    ExpectPoints(Offset(1, {{0, 0}, {10, 0}, {0, 0}}), {{0, -1}, {10, -1}, {10, 1}, {0, 1}});
}

TEST(OffsetPolyline, StraightRunKeepsPlainOffsetAndDropsDuplicates)
{
    ExpectPoints(Offset(1, {{0, 0}, {5, 0}, {5.0001f, 0}, {10, 0}}), {{0, -1}, {5, -1}, {10, -1}});
}

TEST(OffsetPolyline, SharpSpikeIsCutToABevel)
{
    // A spike turning by almost 180 degrees: the join point lies far out, so the vertex gets the
    // incoming segment's offset point and a point toward the join at the limit distance.
    const auto out = Offset(1, {{0, 0}, {10, 0}, {0, 0.2f}});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_NEAR(out[1].x, 10, 1e-4);
    EXPECT_NEAR(out[1].y, -1, 1e-4);
    const double limit = 1 + 10;  // trunc(|offset|) + incoming length
    const double fromO = std::hypot(out[2].x - out[1].x, out[2].y - out[1].y);
    EXPECT_GT(fromO, 0);
    EXPECT_LE(std::hypot(out[2].x - 10, out[2].y), limit + 1.5);
}

TEST(OffsetPolyline, RewritesEveryPartCount)
{
    std::vector<PointF> in = {{0, 0}, {10, 0}, {10, 10}, {0, 20}, {0, 30}, {3, 3}};
    int32_t counts[] = {3, 2, 1};
    const PointF* points = in.data();
    OffsetPolyline(1, points, counts, 3);
    EXPECT_EQ(counts[0], 3);
    EXPECT_EQ(counts[1], 2);
    EXPECT_EQ(counts[2], 1);  // a lone point passes unmoved
    EXPECT_NEAR(points[3].x, 1, 1e-5);   // downward: +x
    EXPECT_NEAR(points[5].x, 3, 1e-5);
    EXPECT_NE(points, in.data());
}

}  // namespace
}  // namespace Mirelon::Display
