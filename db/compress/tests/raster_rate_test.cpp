#include "db/compress/raster_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

TEST(RasterRate, HullOfOneCoefficientByHand) {
    // A 1 x 1 block codes no run: the cleanup pass of the top plane codes the sample with
    // zero-coding label 0 (context state 4, a less probable 1: A becomes 0x0521, 5 shifts) and
    // its sign without neighbours (state 0, the more probable 0: A = 0x5601, 1 shift); every
    // refinement is one decision of state 0 (1 shift). No byte leaves the coder (CT falls from 12
    // to 6, 5, 4), so a point's rate is 4 while CT >= 5 and 5 after. Distortion decreases, in
    // units of the weight, are 4^p times the table entries:
    //   5 = 101b:  cleanup p=2 sig[80] = 12288 (x16), refinement p=1 ref[32] = 2048 (x4),
    //              refinement p=0 ref0[64] = 0 (no point), last cleanup (always a point);
    //   6 = 110b:  sig[96] = 18432 (x16), ref[64] = -2048 (x4), ref0[0] = 8192;
    //   3 = 11b:   cleanup p=1 sig[96] = 18432 (x4), ref0[64] = 0;
    //   1:         cleanup p=0 sig0[64] = 1.
    // A point no dearer than the one before replaces it (the cleanup of plane 2 and the
    // refinement of plane 1 both cost 4 bytes). With weight 0 every slope is 0: a point whose
    // slope only equals its predecessor's keeps it.
    struct point_t {
        std::int64_t rate;
        double distortion;  // over the weight
        double slope;       // over the weight
        std::int32_t plane;
        std::int32_t pass;
    };
    struct case_t {
        std::int32_t value;
        std::vector<point_t> hull;
    };
    const case_t cases[] = {
        {5, {{4, 204800, 51200, 1, 4}, {5, 204800, 0, 0, 0}}},
        {-5, {{4, 204800, 51200, 1, 4}, {5, 204800, 0, 0, 0}}},
        {6, {{4, 286720, 71680, 1, 4}, {5, 294912, 8192, 0, 0}}},
        {3, {{4, 73728, 18432, 0, 0}}},
        {1, {{4, 1, 0.25, 0, 0}}},
        // 15 bits, beyond the 12 magnitude bits of the standard's samples: every plane is still
        // estimated. sig[78] = 11520 (x4^14) and ref[28] = 2560 (x4^13) make the first point; a
        // byte has left the coder by the last one.
        {-20000, {{4, 3264175144960, 816043786240, 13, 40}, {5, 3267136323584, 2961178624, 6, 19}, {6, 3267136323584, 0, 0, 0}}},
    };
    rate_estimator_t estimator;
    for (const case_t& c : cases)
        for (const double weight : {1.0, 3.0, 0.0}) {
            const std::vector<hull_point_t> hull = estimator.estimate_block(&c.value, 1, band_ll, weight);
            ASSERT_EQ(hull.size(), c.hull.size()) << c.value;
            for (std::size_t i = 0; i < hull.size(); ++i) {
                EXPECT_EQ(hull[i].rate, c.hull[i].rate) << c.value << " point " << i;
                EXPECT_EQ(hull[i].distortion, c.hull[i].distortion * weight) << c.value << " point " << i;
                EXPECT_EQ(hull[i].slope, c.hull[i].slope * weight) << c.value << " point " << i;
                EXPECT_EQ(hull[i].plane, c.hull[i].plane) << c.value << " point " << i;
                EXPECT_EQ(hull[i].pass, c.hull[i].pass) << c.value << " point " << i;
            }
        }
}

TEST(RasterRate, WeightsAreThePlaneAndBandWeightsSquared) {
    auto squared = [](double plane_weight, double band_weight) {
        return (plane_weight / 8192) * (plane_weight / 8192) * (band_weight / 8192) * (band_weight / 8192);
    };
    // Band weights by level (1 finest): HL and LH, HH; the LL band's by the level count.
    const double detail[10][2] = {{0, 0},          {8505, 5887},     {13041, 7551},    {23916, 12990},
                                  {46716, 24927},  {92850, 49307},   {185433, 98366},  {370683, 196574},
                                  {741195, 392968}, {1482308, 785885}};
    const double ll[10] = {0, 12287, 22525, 44030, 87551, 174843, 349565, 699005, 1398001, 2795873};
    for (std::int32_t level = 1; level <= 9; ++level) {
        // The first colour plane weighs 14188, every other plane 6792.
        EXPECT_DOUBLE_EQ(rate_block_weight(0, true, level, band_hl, 9), squared(14188, detail[level][0])) << level;
        EXPECT_DOUBLE_EQ(rate_block_weight(1, true, level, band_lh, 9), squared(6792, detail[level][0])) << level;
        EXPECT_DOUBLE_EQ(rate_block_weight(3, true, level, band_hh, 9), squared(6792, detail[level][1])) << level;
        EXPECT_DOUBLE_EQ(rate_block_weight(0, false, level, band_hh, 9), squared(6792, detail[level][1])) << level;
        EXPECT_DOUBLE_EQ(rate_block_weight(2, true, 1, band_ll, level), squared(6792, ll[level])) << level;
        EXPECT_DOUBLE_EQ(rate_block_weight(0, true, 1, band_ll, level), squared(14188, ll[level])) << level;
    }
    // No decomposition (a raster of side 8 or less) and levels beyond the tables weigh nothing.
    EXPECT_EQ(rate_block_weight(0, true, 0, band_ll, 0), 0.0);
    EXPECT_EQ(rate_block_weight(0, true, 10, band_ll, 10), 0.0);
    EXPECT_EQ(rate_block_weight(0, true, 10, band_hl, 10), 0.0);
    EXPECT_EQ(rate_block_weight(0, true, 0, band_hh, 3), 0.0);
}

TEST(RasterRate, BudgetsOfSmallSides) {
    // Side 16: (N/8)^2 = 4; colour group floor((3 * 256 - 40) * q); a plain plane
    // floor((256 - floor(40 / 3)) * q) = (256 - 13) * q. Side 8: (N/8)^2 = 1.
    struct case_t {
        std::int32_t n;
        bool colour_group;
        bool colour_mode;
        double quality;
        std::int32_t depth;
        std::int64_t budget;
    };
    const case_t cases[] = {
        {16, true, true, 1.0, 8, 728},  {16, false, false, 1.0, 8, 243}, {16, false, false, 0.5, 8, 121},
        {16, false, true, 0.5, 8, 256}, {8, true, true, 1.0, 8, 182},    {8, false, false, 1.0, 8, 61},
        {16, false, false, 1.0, 9, 486}, {8, false, false, 0.0, 10, 4},  {8, false, false, -1.0, 8, 1},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(rate_group_budget(c.n, c.colour_group, c.colour_mode, c.quality, c.depth), c.budget)
            << c.n << " " << c.colour_group << " " << c.quality << " " << c.depth;
}

TEST(RasterRate, SelectionTakesTheLowestThresholdWhoseRatesFit) {
    // Block a: slopes 10, 4, 1 at rates 5, 9, 14; block b: slopes 8, 2 at rates 3, 7; block c
    // has no hull. Thresholds from the steepest: 10 -> 5 bytes, 8 -> 8, 4 -> 12, 2 -> 16, 1 -> 21.
    struct case_t {
        std::int64_t budget;
        std::int32_t a;
        std::int32_t b;
    };
    const case_t cases[] = {
        {1000, 2, 1}, {21, 2, 1}, {20, 1, 1}, {16, 1, 1}, {15, 1, 0}, {12, 1, 0},
        {11, 0, 0},   {8, 0, 0},  {7, 0, -1}, {5, 0, -1}, {4, 0, -1},  // none fits: the steepest alone
    };
    for (const case_t& c : cases) {
        rate_block_t a;
        rate_block_t b;
        rate_block_t c_empty;
        a.hull = {{5, 50, 10, 2, 6}, {9, 66, 4, 1, 4}, {14, 71, 1, 0, 0}};
        b.hull = {{3, 24, 8, 1, 3}, {7, 32, 2, 0, 0}};
        c_empty.selected = 0;
        rate_select({&a, &b, &c_empty}, c.budget);
        EXPECT_EQ(a.selected, c.a) << c.budget;
        EXPECT_EQ(b.selected, c.b) << c.budget;
        EXPECT_EQ(c_empty.selected, -1) << c.budget;
    }
    // Equal slopes are taken together or not at all.
    rate_block_t a;
    rate_block_t b;
    a.hull = {{4, 40, 10, 1, 3}, {6, 50, 5, 0, 0}};
    b.hull = {{4, 40, 10, 1, 3}, {6, 50, 5, 0, 0}};
    rate_select({&a, &b}, 11);
    EXPECT_EQ(a.selected, 0);
    EXPECT_EQ(b.selected, 0);
    rate_select({&a, &b}, 12);
    EXPECT_EQ(a.selected, 1);
    EXPECT_EQ(b.selected, 1);
    // Blocks without any hull point: nothing is sent.
    rate_block_t none;
    none.selected = 3;
    rate_select({&none}, 100);
    EXPECT_EQ(none.selected, -1);
}

TEST(RasterRate, RequantisationAfterEachPassTypeByHand) {
    // Plane 1 (half a step = 1). The values of 4 or more (-9 at row 1 column 2, 5 at row 3
    // column 0) were significant before this plane; the passes of plane 1 after the cleanup of
    // plane 2 reach only their 3 x 3 neighbourhoods (cut at the block's edges), so the 3s at
    // (0, 0) and (3, 3) are dropped by the refinement and significance passes.
    const std::vector<std::int32_t> values = {
        3, 2, -3, 2,  //
        0, -2, -9, 3,  //
        2, 3, 2, -2,   //
        5, 0, 0, 3,    //
    };
    struct case_t {
        std::int32_t pass;
        bool full;
        std::vector<std::int32_t> expected;
    };
    const case_t cases[] = {
        // Cleanup of plane 1: every value of 2 or more keeps its bits from plane 1 plus half a step.
        {3, true, {3, 3, -3, 3, 0, -3, -9, 3, 3, 3, 3, -3, 5, 0, 0, 3}},
        // Refinement of plane 1: the same inside the neighbourhoods, 0 elsewhere.
        {4, true, {0, 3, -3, 3, 0, -3, -9, 3, 3, 3, 3, -3, 5, 0, 0, 0}},
        // Significance of plane 1: m = 1 gives 1.5 steps, m >= 2 gets its low bit set
        // (-9: m = 4 -> -(5 << 1); 5: m = 2 -> 3 << 1).
        {5, false, {0, 3, -3, 3, 0, -3, -10, 3, 3, 3, 3, -3, 6, 0, 0, 0}},
    };
    for (const case_t& c : cases) {
        std::vector<std::int32_t> block = values;
        std::int32_t shift = -1;
        bool full = !c.full;
        rate_requantise(block.data(), 4, hull_point_t{0, 0, 0, 1, c.pass}, shift, full);
        EXPECT_EQ(block, c.expected) << c.pass;
        EXPECT_EQ(shift, 1) << c.pass;
        EXPECT_EQ(full, c.full) << c.pass;
    }
    // Plane 2 (half a step = 2): a significance pass turns m = 1 into 4 + 2 and m = 3 into
    // (3 | 1) << 2; a refinement pass keeps m << 2 plus 2.
    std::vector<std::int32_t> block = {-13, 5, 0, 2};
    std::int32_t shift = 0;
    bool full = true;
    rate_requantise(block.data(), 2, hull_point_t{0, 0, 0, 2, 8}, shift, full);
    EXPECT_EQ(block, (std::vector<std::int32_t>{-12, 6, 0, 0}));
    block = {-13, 5, 0, 2};
    rate_requantise(block.data(), 2, hull_point_t{0, 0, 0, 2, 7}, shift, full);
    EXPECT_EQ(block, (std::vector<std::int32_t>{-14, 6, 0, 0}));
    EXPECT_EQ(shift, 2);
}

TEST(RasterRate, SendingWholeReplacesWhatTheBlocksHeld) {
    // Blocks that held an earlier hull and selection: a sent block keeps only the last cleanup
    // pass, an all-zero one nothing.
    rate_block_t sent;
    rate_block_t empty;
    for (rate_block_t* block : {&sent, &empty}) {
        block->hull = {{9, 5, 7, 2, 6}, {20, 7, 1, 0, 0}};
        block->selected = 1;
    }
    ASSERT_TRUE(rate_select_all_within({&sent, &empty}, {30, 0}, 30));
    ASSERT_EQ(sent.hull.size(), 1u);
    EXPECT_EQ(sent.hull[0].rate, 30);
    EXPECT_EQ(sent.hull[0].plane, 0);
    EXPECT_EQ(sent.hull[0].pass, 0);
    EXPECT_EQ(sent.selected, 0);
    EXPECT_TRUE(empty.hull.empty());
    EXPECT_EQ(empty.selected, -1);
}

// Hull points as (rate, plane, pass).
using hull_shape_t = std::vector<std::array<std::int64_t, 3>>;

hull_shape_t shape_of(const std::vector<hull_point_t>& hull) {
    hull_shape_t shape;
    for (const hull_point_t& point : hull) shape.push_back({point.rate, point.plane, point.pass});
    return shape;
}

TEST(RasterRate, ZeroCodingLabelsFollowTheBandOrientation) {
    // An 8 x 8 block of scattered values; its hulls were worked out by running the passes of
    // the standard coder on it by an independent model. LL and LH share the zero-coding labels
    // and so their hulls; HL reads the table with horizontal and vertical swapped; HH labels by
    // the diagonals first. The distortion decrease is the same whatever the band.
    const std::int32_t block[64] = {
        -25,   0, -25,   0,  -3,   9,   0,   0,
         -1,   0,   1,  -1,   9,  -6,  -6,  17,
          2,   0,   9,   0,   1, -12,   0, -25,
         -6,   1, -12, -25,  -6, -12,  -6,   0,
          5,  17,   0,  -1,   0,   0,   0,   2,
          0,   0,   0,   0,  17,   0,   2,  -1,
          2,   0,   0,  -6,  -3,   0,   0,   0,
          2,   0,   2,  -3,  17,   5, -25, -25,
    };
    const hull_shape_t ll_lh = {{12, 4, 12}, {19, 3, 9}, {25, 2, 7}, {30, 1, 4}, {31, 1, 3}, {42, 0, 0}};
    const hull_shape_t expected[4] = {
        ll_lh,
        {{12, 4, 12}, {19, 3, 9}, {23, 2, 8}, {25, 2, 7}, {28, 1, 5}, {30, 1, 4}, {31, 1, 3}, {41, 0, 0}},
        ll_lh,
        {{12, 4, 12}, {19, 3, 9}, {26, 2, 7}, {31, 1, 4}, {33, 1, 3}, {44, 0, 0}},
    };
    rate_estimator_t estimator;
    for (std::int32_t band : {band_ll, band_hl, band_lh, band_hh}) {
        const std::vector<hull_point_t> hull = estimator.estimate_block(block, 8, band, 1.0);
        EXPECT_EQ(shape_of(hull), expected[band]) << band;
        ASSERT_FALSE(hull.empty());
        EXPECT_EQ(hull.back().distortion, 48316423.0) << band;
    }
}

// A block from a 32-bit LCG: each value 0 when the draw's second byte is below zero_share,
// else uniform in -largest..largest.
std::vector<std::int32_t> lcg_block(std::int32_t n, std::uint32_t largest, std::uint32_t seed, std::uint32_t zero_share) {
    std::vector<std::int32_t> block;
    for (std::int32_t i = 0; i < n * n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        if (((seed >> 8) & 0xFFu) < zero_share) {
            block.push_back(0);
            continue;
        }
        seed = seed * 1664525u + 1013904223u;
        block.push_back(static_cast<std::int32_t>((seed >> 8) % (2 * largest + 1)) - static_cast<std::int32_t>(largest));
    }
    return block;
}

TEST(RasterRate, ByteCountsFollowTheCoderThroughFullBytes) {
    // HH blocks of values up to +-4000. In the 64 x 64 blocks (a quarter of them 0) some bytes
    // the coder moves out are 0xFF, so that the next byte carries 7 bits, and some carries reach
    // a byte of 0xFE; in the 8 x 8 block one pass ends right after a 0xFF byte, whose point
    // counts a byte more. The block of seed 2248 moves out 0xFF, 0x7F, 0xFF in a row: the 0x7F
    // is the seven bits after the first 0xFF, and the second 0xFF starts at the bit after them,
    // so a byte taken one bit off after a 0xFF, or that bit lost, moves every later byte
    // boundary. The block of seed 607 does the same with 0xFF, 0x05, 0xFF, its first 0xFF a
    // 0xFE that a carry reached. The rates were worked out by an independent model of the
    // passes and the coder.
    struct case_t {
        std::int32_t n;
        std::uint32_t seed;
        std::uint32_t zero_share;
        std::int64_t zeros;
        hull_shape_t hull;
        double distortion;
    };
    const case_t cases[] = {
        {64, 13, 64, 1000,
         {{714, 11, 33}, {1100, 10, 32}, {1303, 10, 30}, {1543, 9, 29}, {1841, 9, 28}, {1969, 8, 26}, {2325, 8, 25},
          {2407, 7, 23}, {2782, 7, 22}, {2824, 6, 20}, {3217, 6, 19}, {3244, 5, 17}, {3638, 5, 16}, {3654, 4, 14},
          {4058, 4, 13}, {4471, 3, 10}, {4881, 2, 7}, {5285, 1, 4}, {5690, 0, 0}},
         134187206279169.0},
        {64, 2248, 64, 1045,
         {{707, 11, 33}, {1111, 10, 32}, {1310, 10, 30}, {1541, 9, 29}, {1838, 9, 28}, {1969, 8, 26}, {2319, 8, 24},
          {2396, 7, 23}, {2769, 7, 22}, {2809, 6, 20}, {3199, 6, 19}, {3224, 5, 17}, {3613, 5, 16}, {4017, 4, 13},
          {4422, 3, 10}, {4820, 2, 7}, {5222, 1, 4}, {5623, 0, 0}},
         131532016181251.0},
        {64, 607, 64, 1047,
         {{696, 11, 33}, {1101, 10, 32}, {1295, 10, 30}, {1526, 9, 29}, {1819, 9, 28}, {1955, 8, 26}, {2304, 8, 25},
          {2379, 7, 23}, {2753, 7, 22}, {2793, 6, 20}, {3180, 6, 19}, {3214, 5, 17}, {3604, 5, 16}, {4011, 4, 13},
          {4414, 3, 10}, {4815, 2, 7}, {5216, 1, 4}, {5618, 0, 0}},
         129043514687489.0},
        {8, 9, 32, 5,
         {{18, 11, 33}, {24, 10, 32}, {28, 10, 30}, {33, 9, 29}, {38, 9, 28}, {41, 8, 26}, {48, 8, 25}, {56, 7, 22},
          {64, 6, 19}, {71, 5, 16}, {79, 4, 13}, {87, 3, 10}, {95, 2, 7}, {104, 1, 4}, {112, 0, 0}},
         2318638718976.0},
    };
    rate_estimator_t estimator;
    for (const case_t& c : cases) {
        const std::vector<std::int32_t> block = lcg_block(c.n, 4000, c.seed, c.zero_share);
        ASSERT_EQ(std::count(block.begin(), block.end(), 0), c.zeros) << c.n;
        const std::vector<hull_point_t> hull = estimator.estimate_block(block.data(), c.n, band_hh, 1.0);
        EXPECT_EQ(shape_of(hull), c.hull) << c.n;
        ASSERT_FALSE(hull.empty());
        EXPECT_EQ(hull.back().distortion, c.distortion) << c.n;
    }
}

}  // namespace
}  // namespace kvd
