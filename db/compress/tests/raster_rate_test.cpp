#include "db/compress/raster_rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace kvd {
namespace {

std::vector<std::int32_t> random_block(std::int32_t n, std::int32_t largest, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::int32_t> values(static_cast<std::size_t>(n * n));
    for (auto& v : values) v = static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(2 * largest + 1)) - largest;
    return values;
}

TEST(RasterRate, AllZeroBlockHasNoHull) {
    rate_estimator_t estimator;
    const std::vector<std::int32_t> zeros(64, 0);
    EXPECT_TRUE(estimator.estimate_block(zeros.data(), 8, band_hh, 1.0).empty());
}

TEST(RasterRate, HullIsConvexAndEndsWithTheLastCleanupPass) {
    rate_estimator_t estimator;
    for (std::int32_t band : {band_ll, band_hl, band_lh, band_hh}) {
        const std::vector<std::int32_t> values = random_block(32, 300, 9 + static_cast<std::uint32_t>(band));
        const std::vector<hull_point_t> hull = estimator.estimate_block(values.data(), 32, band, 2.0);
        ASSERT_FALSE(hull.empty());
        EXPECT_EQ(hull.back().pass, 0);
        EXPECT_EQ(hull.back().plane, 0);
        for (std::size_t i = 1; i < hull.size(); ++i) {
            EXPECT_GT(hull[i].rate, hull[i - 1].rate);
            EXPECT_LE(hull[i].slope, hull[i - 1].slope);
        }
    }
    // Weight 0 (a raster of side 8): every slope is 0.
    const std::vector<std::int32_t> values = random_block(8, 100, 1);
    for (const hull_point_t& point : estimator.estimate_block(values.data(), 8, band_ll, 0.0)) EXPECT_EQ(point.slope, 0.0);
}

TEST(RasterRate, BudgetDecidesHowManyPassesAreSelected) {
    rate_estimator_t estimator;
    std::vector<std::vector<std::int32_t>> data;
    std::vector<rate_block_t> blocks(4);
    std::vector<rate_block_t*> group;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        data.push_back(random_block(16, 50 << i, static_cast<std::uint32_t>(i)));
        blocks[i].hull = estimator.estimate_block(data.back().data(), 16, band_hl, 1.0);
        group.push_back(&blocks[i]);
    }
    rate_select(group, 1'000'000);
    for (const rate_block_t& b : blocks) EXPECT_EQ(b.selected, static_cast<std::int32_t>(b.hull.size()) - 1);
    std::int64_t all = 0;
    for (const rate_block_t& b : blocks) all += b.hull.back().rate;
    rate_select(group, all / 3);
    std::int64_t used = 0;
    for (const rate_block_t& b : blocks)
        if (b.selected >= 0) used += b.hull[static_cast<std::size_t>(b.selected)].rate;
    EXPECT_LE(used, all / 3);
    EXPECT_GT(used, 0);
}

TEST(RasterRate, RequantisationKeepsWhatTheSelectedPassConveys) {
    // Cleanup of plane 2: bits below 2 cleared, half a step added; small values vanish.
    std::vector<std::int32_t> values = {13, -6, 3, 0};
    std::int32_t shift = -1;
    bool full = false;
    rate_requantise(values.data(), 2, hull_point_t{0, 0, 0, 2, 6}, shift, full);
    EXPECT_EQ(values, (std::vector<std::int32_t>{14, -6, 0, 0}));
    EXPECT_EQ(shift, 2);
    EXPECT_TRUE(full);
    // Significance pass of plane 1 (type 2): only neighbours of values of 4 or more count; m = 1
    // becomes 1.5 steps, larger m get their low bit set; reduced precision.
    values = {9, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    rate_requantise(values.data(), 4, hull_point_t{0, 0, 0, 1, 5}, shift, full);
    EXPECT_EQ(values[0], 10);  // m = 4 -> (4 | 1) << 1
    EXPECT_EQ(values[1], 3);   // m = 1 -> 2 + 1
    EXPECT_EQ(values[15], 0);  // no neighbour significant before this plane
    EXPECT_FALSE(full);
    // Cleanup of plane 0 keeps every value.
    values = {7, -1, 0, 5};
    rate_requantise(values.data(), 2, hull_point_t{0, 0, 0, 0, 0}, shift, full);
    EXPECT_EQ(values, (std::vector<std::int32_t>{7, -1, 0, 5}));
}

TEST(RasterRate, BudgetsFollowTheGroupAndTheDepth) {
    // 256 x 256: colour group floor((3 * 65536 - 10 * 1024) * 0.1); a plain plane
    // floor((65536 - 3413) * 0.1); a further plane beside a colour group its pixel count.
    EXPECT_EQ(rate_group_budget(256, true, true, 0.1, 8), 18636);
    EXPECT_EQ(rate_group_budget(256, false, false, 0.1, 8), 6212);
    EXPECT_EQ(rate_group_budget(256, false, true, 0.1, 8), 65536);
    EXPECT_EQ(rate_group_budget(256, false, false, 0.1, 12), 6212 * 16);
    EXPECT_EQ(rate_group_budget(8, false, false, 0.0, 8), 1);
}

TEST(RasterRate, BoundIsNeverBelowTheEstimatedRate) {
    // Noise at every magnitude, a lone extreme value (one plane carrying only run-mode
    // decisions) and alternating signs: the bound must hold where the coder does worst.
    rate_estimator_t estimator;
    std::vector<std::vector<std::int32_t>> blocks;
    for (std::int32_t largest : {1, 7, 300, 32767}) blocks.push_back(random_block(64, largest, 40u + static_cast<std::uint32_t>(largest)));
    std::vector<std::int32_t> lone(64 * 64, 0);
    lone[2080] = -32767;
    blocks.push_back(lone);
    std::vector<std::int32_t> checker(16 * 16);
    for (std::size_t i = 0; i < checker.size(); ++i) checker[i] = (i + i / 16) % 2 == 0 ? 1 : -1;
    blocks.push_back(checker);
    for (const auto& values : blocks) {
        const std::int32_t n = values.size() == 256 ? 16 : 64;
        for (std::int32_t band : {band_ll, band_hh}) {
            const std::vector<hull_point_t> hull = estimator.estimate_block(values.data(), n, band, 1.0);
            ASSERT_FALSE(hull.empty());
            EXPECT_LE(hull.back().rate, rate_block_bound(values.data(), n));
        }
    }
    const std::vector<std::int32_t> zeros(64, 0);
    EXPECT_EQ(rate_block_bound(zeros.data(), 8), 0);
}

TEST(RasterRate, BlocksWithinTheirBoundsAreSentWhole) {
    rate_block_t a;
    rate_block_t b;
    rate_block_t empty;
    const std::vector<rate_block_t*> blocks = {&a, &b, &empty};
    EXPECT_FALSE(rate_select_all_within(blocks, {100, 50, 0}, 149));
    EXPECT_EQ(a.selected, -1);
    EXPECT_TRUE(a.hull.empty());
    ASSERT_TRUE(rate_select_all_within(blocks, {100, 50, 0}, 150));
    for (rate_block_t* block : {&a, &b}) {
        EXPECT_EQ(block->selected, 0);
        ASSERT_EQ(block->hull.size(), 1u);
        EXPECT_EQ(block->hull[0].plane, 0);  // the last cleanup pass: nothing is requantised
        EXPECT_EQ(block->hull[0].pass, 0);
    }
    EXPECT_EQ(empty.selected, -1);
}

}  // namespace
}  // namespace kvd
