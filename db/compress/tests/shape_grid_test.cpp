#include "db/compress/shape_grid.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kvd {
namespace {

// 50 values: 0, 5, 15, 20, 30, 35, ... (sorted neighbour differences 5 and 10).
std::vector<double> fives_and_tens() {
    std::vector<double> v;
    for (int i = 0; i < 25; ++i) {
        v.push_back(15.0 * i);
        v.push_back(15.0 * i + 5);
    }
    return v;
}

TEST(ShapeGrid, AxisStepIsFoundStepDividedByTenWhileAboveOne) {
    struct case_t {
        std::vector<double> values;
        double step;
        double origin;
    };
    std::vector<double> quarters;  // differences 0.25 and 0.5
    for (int i = 0; i < 25; ++i) {
        quarters.push_back(100 + 0.75 * i);
        quarters.push_back(100 + 0.75 * i + 0.25);
    }
    std::vector<double> twos;  // differences 2 and 4: 2 is above 1, so 0.2
    for (int i = 0; i < 25; ++i) {
        twos.push_back(6.0 * i);
        twos.push_back(6.0 * i + 2);
    }
    std::vector<double> tenths;  // differences 0.1 and 0.2, not exact in binary
    for (int i = 0; i < 25; ++i) {
        tenths.push_back(0.3 * i);
        tenths.push_back(0.3 * i + 0.1);
    }
    std::vector<double> even;  // a single distinct difference: no grid found, the fine step
    for (int i = 0; i < 50; ++i) even.push_back(7 - 2.0 * i);
    const case_t cases[] = {
        {fives_and_tens(), 0.5, 0},
        {quarters, 0.25, 100},
        {tenths, 0.1, 0},
        {twos, 0.2, 0},
        {even, 1e-7, 7 - 98.0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.step);
        double origin = -1, step = -1;
        ASSERT_TRUE(choose_axis_grid(c.values.data(), c.values.size(), 1, 100, origin, step));
        EXPECT_NEAR(step, c.step, c.step * 1e-9);
        EXPECT_NEAR(origin, c.origin, 1e-9);
    }
}

TEST(ShapeGrid, ValueBeyondTheSampleOffTheGridTakesTheFineStep) {
    std::vector<double> v = fives_and_tens();
    v.push_back(3.3);  // not on the 0.5 grid; beyond a sample of 50
    double origin = -1, step = -1;
    ASSERT_TRUE(choose_axis_grid(v.data(), v.size(), 1, 50, origin, step));
    EXPECT_EQ(step, 1e-7);
    EXPECT_EQ(origin, 0);
}

// Every value must lie within half the tolerance of the found grid, not only within it.
TEST(ShapeGrid, ValueBeyondTheSampleOverHalfTheToleranceOffTheGridTakesTheFineStep) {
    std::vector<double> v = fives_and_tens();
    v.push_back(100.5 + 0.75e-7);
    double origin = -1, step = -1;
    ASSERT_TRUE(choose_axis_grid(v.data(), v.size(), 1, 50, origin, step));
    EXPECT_EQ(step, 1e-7);
    v.back() = 100.5 + 0.25e-7;  // within half: the grid stays
    ASSERT_TRUE(choose_axis_grid(v.data(), v.size(), 1, 50, origin, step));
    EXPECT_EQ(step, 0.5);
}

TEST(ShapeGrid, NonFiniteOrTooFarCoordinatesGiveNoGrid) {
    std::vector<double> v = fives_and_tens();
    v.push_back(std::numeric_limits<double>::infinity());
    double origin = 0, step = 0;
    EXPECT_FALSE(choose_axis_grid(v.data(), v.size(), 1, 100, origin, step));
    // Evenly spaced (fine step) with one value 1e10 away: beyond 2^53 steps of 1e-7.
    std::vector<double> far;
    for (int i = 0; i < 50; ++i) far.push_back(i);
    far.push_back(1e10);
    EXPECT_FALSE(choose_axis_grid(far.data(), far.size(), 1, 50, origin, step));
    // 1e9 away: 10^16 steps, past 2^53 where a double no longer holds every grid index.
    far.back() = 1e9;
    EXPECT_FALSE(choose_axis_grid(far.data(), far.size(), 1, 50, origin, step));
}

TEST(ShapeGrid, BlockGridNeedsTheMinimumSample) {
    std::vector<double> xy;
    for (int i = 0; i < 49; ++i) {
        xy.push_back(i * 0.5);
        xy.push_back(i);
    }
    EXPECT_FALSE(choose_shape_grid(xy.data(), 49, 100, 50).has_grid);  // 49 points stay raw
    xy.push_back(100);
    xy.push_back(100);
    EXPECT_TRUE(choose_shape_grid(xy.data(), 50, 100, 50).has_grid);
}

TEST(ShapeGrid, SnappedPointsMoveAtMostTheToleranceAndRebuildExactly) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coordinate(-180, 180);
    std::vector<double> xy(2 * 300);
    for (double& v : xy) v = coordinate(rng);
    const shape_grid_t grid = choose_shape_grid(xy.data(), 300, 100, 50);
    ASSERT_TRUE(grid.has_grid);
    EXPECT_EQ(grid.step_x, 1e-7);
    EXPECT_TRUE(points_fit_grid(grid, xy.data(), 300));
    const grid_points_t coded = snap_points(grid, xy.data(), 300);
    const std::vector<double> back = rebuild_points(grid, coded, 300);
    for (std::size_t i = 0; i < xy.size(); ++i) EXPECT_LE(std::fabs(back[i] - xy[i]), 1e-7) << i;
    // The first delta starts from the rebuilt first point: rebuilding again gives the same bits.
    const grid_points_t again = snap_points(grid, back.data(), 300);
    EXPECT_EQ(again.deltas, coded.deltas);
    EXPECT_EQ(rebuild_points(grid, again, 300), back);
}

// Each rebuilt point is the previous rebuilt point plus a whole number of steps, so the rounding
// of every addition stays in the points that follow: far from the origin a tenths grid lets a
// long line drift well past the tolerance although every point lies on it.
TEST(ShapeGrid, LongLineFarOutRebuildsWithinTheTolerance) {
    std::vector<double> xy;
    for (const auto& [x, y] : testing::long_line_far_out(3000, 5)) {
        xy.push_back(x);
        xy.push_back(y);
    }
    const shape_grid_t tenths{true, 5400000, 0.1, 480000, 0.01};
    EXPECT_FALSE(points_fit_grid(tenths, xy.data(), 3000));
    const shape_grid_t grid = choose_shape_grid(xy.data(), 3000, 100, 50);
    ASSERT_TRUE(grid.has_grid);
    ASSERT_TRUE(points_fit_grid(grid, xy.data(), 3000));
    const std::vector<double> back = rebuild_points(grid, snap_points(grid, xy.data(), 3000), 3000);
    double worst = 0;
    for (std::size_t i = 0; i < xy.size(); ++i) worst = std::max(worst, std::fabs(back[i] - xy[i]));
    EXPECT_LE(worst, 1e-7);
}

TEST(ShapeGrid, GridIndexClampsAndRaisesForNaN) {
    EXPECT_EQ(to_grid(10.74, 10, 0.5), 1);  // floor(1.48 + 0.5)
    EXPECT_EQ(to_grid(9.6, 10, 0.5), -1);   // floor(-0.8 + 0.5)
    EXPECT_EQ(to_grid(10.28, 10, 0.5), 1);  // floor(0.56 + 0.5): rounds up from one half
    EXPECT_EQ(truncate_to_int64(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());  // 2^63
    EXPECT_EQ(to_grid(1e300, 0, 1e-7), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(to_grid(-1e300, 0, 1e-7), std::numeric_limits<std::int64_t>::min());
    EXPECT_NE(testing::engine_error_of([] { to_grid(std::nan(""), 0, 1); }), "");
}

}  // namespace
}  // namespace kvd
