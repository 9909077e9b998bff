// The length-class coder's running statistics (the smoothed delta code, the base from the mean,
// copies of codes and counts, the varint sizes it prices) and the rectangle and point-pair
// coders built on it, where their edits and copies are priced or read.
#include "db/compress/numlen_coder.h"
#include "db/compress/rect_compressors.h"

#include "db/compress/tests/entry_node.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::entry_node_t;
using kvd::testing::owned_t;
using bytes_t = std::vector<std::uint8_t>;
using rect_t = std::array<std::int32_t, 4>;  // first x, second x, first y, second y

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();

// The first value added to a fresh coder's absolute statistics builds the delta code from one
// count on every symbol, so that code covers all 2W symbols. By hand, W = 32: 64 equal counts
// give every symbol a 6-bit code; the table is 1 + 2 + 2 * 10 + 64 * 3 = 215 bits; the values
// cost 64 * 6 plus the raw bits 2 * (1 + 2 + ... + 30) = 930, so the block is 1529 bits and
// 1530 with the mode bit (header 216). The absolute code has the one symbol of 5 (3, two raw
// bits): a table of 8 bits, the base 0 in 8 and the mode bit give a header of 17 and 19 bits.
TEST(NumlenStatistics, FirstAbsoluteAddSmoothsTheDeltaCodeOverEverySymbol) {
    NumlenCompressor c;
    c.resetAll();
    EXPECT_EQ(c.addAbsolute64(5), 19);
    EXPECT_TRUE(c.absolute());
    EXPECT_EQ(c.abs_bits(), 19);
    EXPECT_EQ(c.delta_bits(), 1530);
    for (std::int32_t s = 0; s < 64; ++s) EXPECT_EQ(c.delta_entry(s).length, 6) << s;
    EXPECT_EQ(c.abs_entry(3).length, 0);
    EXPECT_EQ(c.abs_entry(3).bits_per_value, 2);
    // The estimates drop back to the headers when the counts are emptied.
    c.resetCounts();
    EXPECT_EQ(c.abs_bits(), 17);
    EXPECT_EQ(c.delta_bits(), 216);
    // A second absolute add does not smooth again: its symbol has a code, its price is added.
    EXPECT_EQ(c.addAbsolute64(6), 17 + 2);
    EXPECT_EQ(c.delta_bits(), 1530);
}

// setBaseFromMean: the sum over the absolute count, truncated toward zero; 0 with no values or
// when asked for zero.
TEST(NumlenStatistics, BaseFromTheMeanTruncatesTowardZero) {
    struct case_t {
        std::int32_t width;
        std::vector<std::int64_t> values;
        bool zero;
        std::int64_t base;
    };
    const case_t cases[] = {
        {32, {3, 4}, false, 3},
        {32, {-3, -4}, false, -3},
        {32, {-7, 1, 2}, false, -1},
        {32, {}, false, 0},
        {32, {100, 200}, true, 0},
        {32, {i32_max, i32_max}, false, i32_max},
        {64, {std::int64_t{1} << 40, (std::int64_t{1} << 40) + 3}, false, (std::int64_t{1} << 40) + 1},
        {64, {-(std::int64_t{1} << 40), -(std::int64_t{1} << 40) - 3}, false, -(std::int64_t{1} << 40) - 1},
    };
    for (const case_t& k : cases) {
        SCOPED_TRACE(std::to_string(k.width) + "/" + std::to_string(k.values.size()) + "/" + std::to_string(k.base));
        NumlenCompressor c(k.width);
        c.resetAll();
        c.set_base(99);
        for (const auto v : k.values) c.addAbsolute64(v);
        c.setBaseFromMean(k.zero);
        EXPECT_EQ(c.base(), k.base);
    }
}

// `values` added value by value to `d`: its running estimate after the last.
std::int32_t priced_again(NumlenCompressor& d, const std::vector<std::int64_t>& values) {
    std::int32_t priced = d.estimate();
    for (const auto v : values) priced = d.addValue64(v);
    return priced;
}

// copyFrom takes the other coder's codes, base, headers and mode (changing width when needed)
// and drops every count: the same values added again cost what the other coder planned.
TEST(NumlenStatistics, CopyFromTakesTheCodesAndDropsTheCounts) {
    const std::vector<std::int64_t> values = {1005, 990, 1200, 1000, 1000, 870, 1011, 999, 1000, 1003};
    for (const auto mode : {NumlenCompressor::block_mode_t::absolute, NumlenCompressor::block_mode_t::delta}) {
        SCOPED_TRACE(static_cast<int>(mode));
        NumlenCompressor planned(64);
        planned.resetAll();
        planned.resetBlock(1000, 0);
        for (const auto v : values) planned.countValue(v);
        const std::int32_t size = planned.finishBlock(mode);

        NumlenCompressor copy(32);  // of another width, and holding counts of its own
        copy.resetAll();
        for (const std::int64_t v : {7, 8, -9}) copy.addValue64(v);
        copy.copyFrom(planned);
        EXPECT_EQ(copy.width(), 64);
        EXPECT_EQ(copy.base(), 1000);
        EXPECT_EQ(copy.absolute(), mode == NumlenCompressor::block_mode_t::absolute);
        EXPECT_EQ(copy.absolute_total(), 0);
        EXPECT_EQ(copy.sum(), 0);
        EXPECT_EQ(copy.previous(), 0);
        for (std::int32_t s = 0; s < 128; ++s) {
            EXPECT_EQ(copy.abs_entry(s).length, planned.abs_entry(s).length) << s;
            EXPECT_EQ(copy.delta_entry(s).length, planned.delta_entry(s).length) << s;
        }
        EXPECT_EQ(priced_again(copy, values), size);
    }
}

// copyCounts takes the other coder's base, counts and sum, zeroes previous and keeps its own
// codes: a code rebuilt from the copied counts is the other coder's.
TEST(NumlenStatistics, CopyCountsTakesTheCountsAndKeepsTheCodes) {
    NumlenCompressor counted(64);
    counted.resetAll();
    counted.set_base(-40);
    for (const std::int64_t v : {5, -6, 300, 300, -1, 0, 77}) counted.addValue64(v);

    NumlenCompressor copy(64);
    copy.resetAll();
    copy.set_previous(12);
    copy.copyCounts(counted);
    EXPECT_EQ(copy.base(), -40);
    EXPECT_EQ(copy.sum(), counted.sum());
    EXPECT_EQ(copy.absolute_total(), 7);
    EXPECT_EQ(copy.previous(), 0);
    for (std::int32_t s = 0; s < 128; ++s) EXPECT_LT(copy.abs_entry(s).length, 0) << s;
    copy.rebuildAbsolute();
    counted.rebuildAbsolute();
    EXPECT_EQ(copy.abs_bits(), counted.abs_bits());
    for (std::int32_t s = 0; s < 128; ++s) EXPECT_EQ(copy.abs_entry(s).length, counted.abs_entry(s).length) << s;
}

// The price of a base is the length put_svarint64 (and put_svarint, in its range) writes.
TEST(NumlenStatistics, VarintBitsAreWhatTheWriterWrites) {
    struct case_t {
        std::int64_t value;
        std::int32_t bits;
    };
    const case_t cases[] = {
        {0, 8},          {63, 8},           {64, 16},        {-64, 8},         {-65, 16},
        {8191, 16},      {8192, 24},        {-8193, 24},     {i32_max, 40},    {-2147483648LL, 40},
        {i64_max, 80},   {i64_min, 80},     {std::int64_t{1} << 55, 72},       {(std::int64_t{1} << 55) - 1, 64},
    };
    for (const case_t& k : cases) {
        SCOPED_TRACE(k.value);
        EXPECT_EQ(NumlenCompressor::varintBits64(k.value), k.bits);
        bytes_t bytes(16);
        bit_writer_t w(bytes.data(), bytes.size());
        w.put_svarint64(k.value);
        EXPECT_EQ(w.bit_position(), static_cast<std::uint64_t>(k.bits));
        if (k.value >= std::numeric_limits<std::int32_t>::min() && k.value <= i32_max) {
            bit_writer_t narrow(bytes.data(), bytes.size());
            narrow.put_svarint(static_cast<std::int32_t>(k.value));
            EXPECT_EQ(narrow.bit_position(), static_cast<std::uint64_t>(k.bits));
        }
    }
}

TEST(NumlenStatistics, CountUsedCountsEachHalfOfTheCurrentCode) {
    NumlenCompressor c;
    c.resetAll();
    c.resetBlock(0, 0);
    for (const std::int64_t v : {0, 1, 5, 5, -1}) c.countValue(v);  // symbols 0, 1, 3 and 32
    c.finishBlock(NumlenCompressor::block_mode_t::absolute);
    std::int32_t lower = -1, upper = -1;
    c.countUsed(lower, upper);
    EXPECT_EQ(lower, 3);
    EXPECT_EQ(upper, 1);
    // The delta code of the same values (differences 0, 1, 4, 0, -6): symbols 0, 1, 3 and 35.
    c.finishBlock(NumlenCompressor::block_mode_t::delta);
    c.countUsed(lower, upper);
    EXPECT_EQ(lower, 3);
    EXPECT_EQ(upper, 1);
    c.resetAll();
    c.countUsed(lower, upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 0);
}

class NumlenRects : public ::testing::Test {
protected:
    void SetUp() override { register_rect_compressors(); }
};

void set_rects(entry_node_t& node, const std::vector<rect_t>& rects) {
    for (std::size_t i = 0; i < rects.size(); ++i) {
        spatial_key_t key{};
        key.set_from_grid(rects[i][0], rects[i][1], rects[i][2], rects[i][3]);
        node.layout().set_rect(node.row(i), 0, key);
    }
}

// Scattered rectangles: their positions cost less against a base than from row to row.
std::vector<rect_t> scattered_rects(std::size_t n) {
    std::mt19937 random(11);
    std::vector<rect_t> rects;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<std::int32_t>(random() % 100000) - 50000;
        const auto y = static_cast<std::int32_t>(random() % 1000) + 70000;
        rects.push_back({x, x + static_cast<std::int32_t>(random() % 16), y, y + 3});
    }
    return rects;
}

// clear keeps the four codes of the column last planned (their bases and modes too): the same
// rows appended again are priced at the planned size, the first x in absolute mode.
TEST_F(NumlenRects, ClearKeepsTheCodesSoTheSameRowsPriceAtThePlannedSize) {
    const std::vector<rect_t> rects = scattered_rects(40);
    entry_node_t node(column_rect, rects.size());
    set_rects(node, rects);
    owned_t c(family_rect, 2, node.view());
    for (std::uint32_t r = 0; r < rects.size(); ++r) c->append(r);
    const std::int32_t planned = c->final_size_bits();
    const auto& column = dynamic_cast<const nlRcCompressor&>(*c.object);
    EXPECT_TRUE(column.coder(0).absolute());
    c->clear();
    EXPECT_EQ(c->size_bits(), 8);
    std::int32_t priced = 0;
    for (std::uint32_t r = 0; r < rects.size(); ++r) priced = c->append(r);
    EXPECT_EQ(priced, planned);
}

// An inserted row goes into the absolute statistics of the four coders and a removed row comes
// out of them; either prices the column at the index plus the four absolute estimates, coded in
// the order first x, x span, first y, y span.
TEST_F(NumlenRects, InsertAndRemovePriceTheAbsoluteStatistics) {
    const std::vector<rect_t> rects = {{0, 5, 100, 107}, {90, 99, -4, 3}, {-7, -2, 1, 8}, {1000, 1005, 0, 7}, {3, 300, 9, 16}};
    entry_node_t node(column_rect, rects.size());
    set_rects(node, rects);
    owned_t c(family_rect, 2, node.view());
    std::array<NumlenCompressor, 4> oracle;
    for (auto& o : oracle) o.resetAll();
    const auto coded = [&](std::size_t r) {
        const rect_t& x = rects[r];
        return std::array<std::int64_t, 4>{x[0], x[1] - x[0], x[2], x[3] - x[2]};
    };
    for (const std::uint32_t r : {0u, 1u, 3u}) {
        std::int32_t expected = 8;
        for (std::size_t k = 0; k < 4; ++k) expected += oracle[k].addValue64(coded(r)[k]);
        EXPECT_EQ(c->append(r), expected) << r;
    }
    for (const std::uint32_t r : {2u, 4u}) {
        std::int32_t expected = 8;
        for (std::size_t k = 0; k < 4; ++k) expected += oracle[k].addAbsolute64(coded(r)[k]);
        EXPECT_EQ(c->insert(r), expected) << r;
    }
    const auto& column = dynamic_cast<const nlRcCompressor&>(*c.object);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(column.coder(static_cast<std::int32_t>(k)).absolute_total(), 5) << k;
    std::int32_t expected = 8;
    for (std::size_t k = 0; k < 4; ++k) expected += oracle[k].removeAbsolute64(coded(4)[k]);
    EXPECT_EQ(c->remove(4), expected);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(column.coder(static_cast<std::int32_t>(k)).absolute_total(), 4) << k;
        EXPECT_EQ(column.coder(static_cast<std::int32_t>(k)).sum(), oracle[k].sum()) << k;
    }
}

// Point pairs written as one run of 50 (every x difference, then every y difference, from 0):
// the pairs of the run read in two calls from an x reader and a y reader, the second going on
// from the first one's last point.
TEST(NumlenPointPairs, ReadPoints2GoesOnFromThePreviousPoint) {
    std::vector<std::int64_t> pairs;
    for (std::int64_t i = 0; i < 50; ++i) {
        pairs.push_back(1000000 + i * 37);
        pairs.push_back(-5000 - i * i);
    }
    NumlenXYCompressor writer_side;
    writer_side.plan_points(pairs.data(), 50);
    ASSERT_FALSE(writer_side.x_coder().absolute());
    ASSERT_FALSE(writer_side.y_coder().absolute());
    bytes_t bytes(4096);
    bit_writer_t w(bytes.data(), bytes.size());
    writer_side.write_headers(w);
    const std::uint64_t x_start = w.bit_position();
    writer_side.write_points(w, pairs.data(), 50);
    bytes.resize(w.finish());

    NumlenXYCompressor reader_side;
    bit_reader_t x_part(bytes.data(), bytes.size());
    reader_side.x_coder().readHeader(x_part);
    reader_side.y_coder().readHeader(x_part);
    ASSERT_EQ(x_part.bit_position(), x_start);
    // The y part starts where the x part's 50 values end.
    bit_reader_t y_part(bytes.data(), bytes.size());
    NumlenXYCompressor skipper;
    skipper.x_coder().readHeader(y_part);
    skipper.y_coder().readHeader(y_part);
    skipper.x_coder().skipValues(y_part, 50);
    std::vector<std::int64_t> out(100);
    reader_side.read_points2(x_part, y_part, out.data(), 25);
    reader_side.read_points2(x_part, y_part, out.data() + 50, 25);
    EXPECT_EQ(out, pairs);
}

// copyCounts of a pair: each axis takes the other pair's same axis (base, counts, sum).
TEST(NumlenPointPairs, CopyCountsTakesEachAxisFromItsOwn) {
    const std::int64_t pairs[] = {10, -3, 12, 400, 15, -90000, 11, 7};
    NumlenXYCompressor counted;
    bool stale = false;
    counted.add_points(pairs, 4, stale);
    NumlenXYCompressor copy;
    copy.copyCounts(counted);
    EXPECT_EQ(copy.x_coder().sum(), 48);
    EXPECT_EQ(copy.y_coder().sum(), -89596);
    EXPECT_EQ(copy.x_coder().absolute_total(), 4);
    EXPECT_EQ(copy.y_coder().absolute_total(), 4);
    EXPECT_EQ(copy.x_coder().previous(), 0);
    EXPECT_EQ(copy.y_coder().previous(), 0);
}

// The value-statistics pair prices added and removed points on both axes: its sizes are the
// sums of an x run and a y run fed the same numbers.
TEST(XyPointPairs, AddAndRemovePointsPriceBothAxes) {
    const std::int64_t pairs[] = {10, -3, 12, 400, 15, -90000, 11, 7, 9, 6};
    xyCompressor c;
    value_stats64_t x{6};
    value_stats64_t y{6};
    const std::int32_t y_size = y.add_run_escapes(pairs + 1, 5, 2 * sizeof(std::int64_t));
    EXPECT_EQ(c.add_points(pairs, 5), x.add_run_escapes(pairs, 5, 2 * sizeof(std::int64_t)) + y_size);
    EXPECT_EQ(c.remove_points(2), x.remove_n(2) + y.remove_n(2));
}

}  // namespace
}  // namespace kvd
