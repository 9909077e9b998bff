#include "db/compress/value_stats.h"

#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using bytes_t = std::vector<std::uint8_t>;

template <typename Coder, typename T>
void append_all(Coder& coder, const std::vector<T>& values) {
    for (const T& v : values) coder.append(&v);
}

// Header and values into a fresh stream; returns the bytes and, through bits, the bit count.
template <typename Coder, typename T>
bytes_t encode(Coder& coder, const std::vector<T>& values, std::uint64_t* bits = nullptr) {
    bytes_t buffer(256);
    bit_writer_t w(buffer.data(), buffer.size());
    coder.write_header(w);
    coder.write_values(w, values.data(), static_cast<std::int32_t>(values.size()), sizeof(T));
    if (bits != nullptr) *bits = w.bit_position();
    buffer.resize(w.finish());
    return buffer;
}

template <typename Coder, typename T>
std::vector<T> decode(const bytes_t& stream, std::size_t count, std::int32_t width_bits = 6) {
    Coder coder(width_bits);
    bit_reader_t r(stream.data(), stream.size());
    coder.read_header(r);
    std::vector<T> out(count);
    coder.read_values(r, out.data(), static_cast<std::int32_t>(count), sizeof(T));
    coder.recompute();
    return out;
}

TEST(ValueStats, ConsecutiveValuesTakeTheOffsetForm) {
    const std::vector<std::int32_t> values = {10, 11, 12, 13};
    value_stats32_t coder;
    append_all(coder, values);
    EXPECT_TRUE(coder.by_offset());
    EXPECT_EQ(coder.width(), 2);
    EXPECT_EQ(coder.size(), 48);  // 6 + 2 + (2 * 4 + 32)
    std::uint64_t bits = 0;
    const bytes_t stream = encode(coder, values, &bits);
    // Byte 0: escape 0, form 1, width 2 in bits 2-7 -> 0000 1010. Base 10 in 32 bits. Then the
    // offsets 0, 1, 2, 3 in two bits each: 11 10 01 00 -> E4.
    EXPECT_EQ(stream, (bytes_t{0x0A, 0x0A, 0x00, 0x00, 0x00, 0xE4}));
    EXPECT_EQ(bits, 48u);
    EXPECT_EQ((decode<value_stats32_t, std::int32_t>(stream, 4)), values);
}

TEST(ValueStats, EvenStepsTakeTheDifferenceFormWithNoEntries) {
    std::vector<std::int32_t> values;
    for (std::int32_t v = 1000; v <= 100000; v += 1000) values.push_back(v);
    value_stats32_t coder;
    append_all(coder, values);
    EXPECT_FALSE(coder.by_offset());
    EXPECT_EQ(coder.width(), 0);
    EXPECT_EQ(coder.size(), 72);  // 6 + 2 + (0 * 99 + 64)
    std::uint64_t bits = 0;
    const bytes_t stream = encode(coder, values, &bits);
    // Escape 0, form 0, width 0; base dmin = 1000; the first value 1000; nothing else.
    EXPECT_EQ(stream, (bytes_t{0x00, 0xE8, 0x03, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00}));
    EXPECT_EQ(bits, 72u);
    EXPECT_EQ((decode<value_stats32_t, std::int32_t>(stream, values.size())), values);
}

TEST(ValueStats, ADifferenceOfTheMostNegativeValueKeepsTheEmptyUpperBound) {
    // The only difference is INT32_MIN; dmax starts at INT32_MIN + 1 and is not lowered, so the
    // differences span one: width 1. Header 0, 0, width 1 -> 04; base dmin 00 00 00 80; first
    // value 0; one code bit 0.
    const std::vector<std::int32_t> values = {0, INT32_MIN};
    value_stats32_t coder;
    append_all(coder, values);
    EXPECT_EQ(coder.size(), 6 + 2 + 1 + 64);
    EXPECT_EQ(encode(coder, values), (bytes_t{0x04, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ((decode<value_stats32_t, std::int32_t>(encode(coder, values), values.size())), values);
}

TEST(ValueStats, SingleValueAndEmptyRuns) {
    const std::int32_t one = 77;
    value_stats32_t coder;
    EXPECT_EQ(coder.size(), 40);
    EXPECT_EQ(coder.width(), 0);
    EXPECT_EQ(coder.recompute(), 40);
    EXPECT_EQ(coder.append(&one), 40);
    EXPECT_TRUE(coder.by_offset());
    EXPECT_EQ(coder.width(), 0);
    value_stats32_t run;
    EXPECT_EQ(run.add_run(&one, 1, sizeof one), 40);
    value_stats64_t wide;
    EXPECT_EQ(wide.size(), 72);  // 6 + 2 + 64
    value_stats64_t wide7(7);
    EXPECT_EQ(wide7.size(), 73);
}

TEST(ValueStats, InsertSwitchesToOffsets) {
    std::vector<std::int32_t> values;
    for (std::int32_t v = 0; v < 50; ++v) values.push_back(v * 4);
    value_stats32_t coder;
    append_all(coder, values);
    ASSERT_FALSE(coder.by_offset());
    const std::int32_t inside = 3;
    coder.insert(&inside);
    EXPECT_TRUE(coder.by_offset());
    EXPECT_EQ(coder.width(), 8);  // bw(196)
    EXPECT_EQ(coder.size(), 6 + 2 + 32 + 8 * 51);
}

TEST(ValueStats, UndoOfASavedAppendRestoresTheStatistics) {
    const std::vector<std::int32_t> values = {10, 11, 12, 13};
    value_stats32_t coder;
    append_all(coder, values);
    const std::int32_t far = 5000;
    coder.append_saved(&far, true);
    EXPECT_EQ(coder.max(), 5000);
    coder.undo(1, true);
    EXPECT_EQ(coder.count(), 4);
    EXPECT_EQ(coder.max(), 13);
    EXPECT_EQ(coder.size(), 48);
    std::uint64_t bits = 0;
    encode(coder, values, &bits);
    EXPECT_EQ(bits, 48u);
}

TEST(ValueStats, UndoOfASavedAppendRestoresTheDifferenceRange) {
    // Steps of 1001 and 999: differences of width bw(2) = 2 (2 * 9 + 64 = 82 bits against 14 * 10
    // + 32 for offsets).
    std::vector<std::int32_t> values;
    for (std::int32_t i = 0; i < 10; ++i) values.push_back(1000 * i + i % 2);
    value_stats32_t coder;
    append_all(coder, values);
    ASSERT_FALSE(coder.by_offset());
    ASSERT_EQ(coder.size(), 90);
    const bytes_t before = encode(coder, values);
    value_stats32_t again;
    append_all(again, values);
    const std::int32_t near = values.back() + 500;  // difference 500 widens dmin
    again.append_saved(&near, true);
    EXPECT_EQ(again.dmin(), 500);
    again.undo(1, true);
    EXPECT_EQ(again.dmin(), 999);
    EXPECT_EQ(again.dmax(), 1001);
    EXPECT_EQ(again.size(), 90);
    EXPECT_EQ(encode(again, values), before);
}

TEST(ValueStats, EqualCostsTakeTheDifferenceForm) {
    // a = bw(163) = 8 and b = bw(43 - 40) = 2: offsets 8 * 5 + 32 and differences 2 * 4 + 64 are
    // both 72 bits; a tie takes differences whichever way the run was counted.
    const std::vector<std::int32_t> values = {0, 40, 80, 120, 163};
    const auto n = static_cast<std::int32_t>(values.size());
    value_stats32_t appended, run, escapes;
    append_all(appended, values);
    run.add_run(values.data(), n, sizeof(std::int32_t));
    escapes.add_run_escapes(values.data(), n, sizeof(std::int32_t));
    for (const value_stats32_t* coder : {&appended, &run, &escapes}) {
        EXPECT_FALSE(coder->by_offset());
        EXPECT_EQ(coder->width(), 2);
        EXPECT_EQ(coder->size(), 6 + 2 + 72);
    }
}

TEST(ValueStats, RunsWithEscapesPriceTheirPayloadInTheDifferenceForm) {
    // After a removal from 100, 200, ..., 500 the escape payload is 8 * 2 + 1 bits. One more
    // value, not adjacent to the last counted one: offsets cost bw(500) * 5 + 32 = 77 bits,
    // differences 0 * 4 + 64, plus twice the payload with escape terms.
    const std::vector<std::int32_t> counted = {100, 200, 300, 400, 500};
    const std::int32_t next = 600;
    value_stats32_t plain, priced;
    for (value_stats32_t* coder : {&plain, &priced}) {
        append_all(*coder, counted);
        coder->remove();
    }
    EXPECT_EQ(plain.add_run(&next, 1, sizeof next), 6 + 2 + 64);
    EXPECT_FALSE(plain.by_offset());
    EXPECT_EQ(priced.add_run_escapes(&next, 1, sizeof next), 6 + 2 + 77);
    EXPECT_TRUE(priced.by_offset());
}

TEST(ValueStats, AppendAfterARemovalCountsAsAnInsert) {
    const std::vector<std::int32_t> values = {10, 11, 12, 13};
    for (bool saved : {false, true}) {
        value_stats32_t coder;
        append_all(coder, values);
        // Offsets of width 2: one value fewer is two bits fewer.
        EXPECT_EQ(coder.remove(), 46);
        // The range keeps its minimum: the new value widens it instead of restarting it.
        const std::int32_t next = 20;
        if (saved)
            coder.append_saved(&next, true);
        else
            coder.append(&next);
        EXPECT_EQ(coder.min(), 10);
        EXPECT_EQ(coder.max(), 20);
        EXPECT_TRUE(coder.by_offset());
        EXPECT_EQ(coder.count(), 4);
        EXPECT_EQ(coder.width(), 4);                  // bw(20 - 10)
        EXPECT_EQ(coder.size(), 6 + 2 + 32 + 4 * 4);  // priced as an insert
        const std::vector<std::int32_t> rows = {10, 12, 13, 20};
        EXPECT_EQ((decode<value_stats32_t, std::int32_t>(encode(coder, rows), rows.size())), rows);
    }
}

TEST(ValueStats, EscapesCodeInRangeDifferencesFromOneAndOthersByMagnitude) {
    // 100, 200, 300, 400, 500 take differences of width 0; a removal then counts an escape.
    const std::vector<std::int32_t> counted = {100, 200, 300, 400, 500};
    value_stats32_t coder;
    append_all(coder, counted);
    ASSERT_FALSE(coder.by_offset());
    EXPECT_EQ(coder.size(), 72);
    // The escape payload is priced from the largest magnitude, 500: e = 8 * 2 groups. Size 72 +
    // 2e - 0 + 2, and the width grows by one for the three coded differences.
    EXPECT_EQ(coder.remove(), 72 + 32 + 2 + 3);
    EXPECT_EQ(coder.escapes(), 1);
    EXPECT_EQ(coder.coding_width(), 1);  // codes 0 (escape) and 1 (d = dmin)
    const std::vector<std::int32_t> rows = {100, 200, -7, 300};
    const bytes_t stream = encode(coder, rows);
    // Byte 0: escape 1, form 0, width 1 -> 0000 0101. Base dmin - 1 = 99; first value 100.
    // Bit 72: 200 - 100 = dmin -> code 1. Bit 73: -7 is an escape: code 0, then 0x07 as an 8-bit
    // field (bits 74-81) and the sign 1 (bit 82). Bit 83: 300 - 200 -> code 1 (the escape did
    // not become the previous value). Byte 9 = 1 | 7 << 2 = 1D, byte 10 = 0000 1100.
    EXPECT_EQ(stream, (bytes_t{0x05, 0x63, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x1D, 0x0C}));
    EXPECT_EQ((decode<value_stats32_t, std::int32_t>(stream, rows.size())), rows);
}

TEST(ValueStats, EscapedExtremesReadBackExactly) {
    const std::vector<std::int32_t> counted = {100, 200, 300, 400, 500};
    value_stats32_t coder;
    append_all(coder, counted);
    coder.remove();
    const std::vector<std::int32_t> rows = {100, INT32_MIN, 200, INT32_MAX, 300};
    EXPECT_EQ((decode<value_stats32_t, std::int32_t>(encode(coder, rows), rows.size())), rows);

    // Ten even steps: the 64-bit difference form wins (0 * 9 + 128 bits against 10 * 10 + 64).
    const std::vector<std::int64_t> counted64 = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    value_stats64_t coder64;
    append_all(coder64, counted64);
    ASSERT_FALSE(coder64.by_offset());
    coder64.remove();
    const std::vector<std::int64_t> rows64 = {100, INT64_MIN, 200, INT64_MAX, 300};
    EXPECT_EQ((decode<value_stats64_t, std::int64_t>(encode(coder64, rows64), rows64.size())), rows64);
}

TEST(ValueStats, FullRangeThirtyTwoBitRunsStayWithinThirtyThreeBits) {
    // Differences MAX and MIN: the range of differences is all 32 bits. Measured unsigned it
    // needs 32 bits, and with an escape counted the codes need 33 (code 2^32 for d = dmax).
    const std::vector<std::int32_t> values = {0, INT32_MAX, -1};
    value_stats32_t coder;
    append_all(coder, values);
    EXPECT_LE(coder.width(), 32);
    EXPECT_EQ((decode<value_stats32_t, std::int32_t>(encode(coder, values), values.size())), values);
    coder.remove();
    EXPECT_EQ(coder.coding_width(), 33);
    EXPECT_EQ((decode<value_stats32_t, std::int32_t>(encode(coder, values), values.size())), values);
}

TEST(ValueStats, SixtyFourBitRunsNeedingWidthSixtyFourUseTheSevenBitField) {
    // Differences MIN, MIN, MAX: width 64 in the difference form.
    const std::vector<std::int64_t> values = {0, INT64_MIN, 0, INT64_MAX};
    value_stats64_t narrow(6);
    append_all(narrow, values);
    EXPECT_EQ(narrow.coding_width(), 64);
    EXPECT_EQ(engine_error_of([&] { encode(narrow, values); }), "value run too wide for its width field");

    value_stats64_t wide(7);
    append_all(wide, values);
    EXPECT_EQ((decode<value_stats64_t, std::int64_t>(encode(wide, values), values.size(), 7)), values);
    // With an escape counted the largest code is 2^64: 65 bits, written as 64 and one more.
    wide.remove();
    EXPECT_EQ(wide.coding_width(), 65);
    EXPECT_EQ((decode<value_stats64_t, std::int64_t>(encode(wide, values), values.size(), 7)), values);
}

TEST(ValueStats, RoundTripsVariedRuns) {
    const std::vector<std::vector<std::int64_t>> runs = {
        {5},
        {-3, -3, -3},
        {1, 1000000, -1000000, 7},
        {INT64_MIN, INT64_MAX},
        {0, 1, 3, 6, 10, 15, 21},
        {42, 41, 40, 39, 38},
    };
    for (const auto& run : runs) {
        value_stats64_t coder(7);
        append_all(coder, run);
        EXPECT_EQ((decode<value_stats64_t, std::int64_t>(encode(coder, run), run.size(), 7)), run);
        std::vector<std::int32_t> narrow;
        for (std::int64_t v : run) narrow.push_back(static_cast<std::int32_t>(v));
        value_stats32_t coder32;
        coder32.add_run(narrow.data(), static_cast<std::int32_t>(narrow.size()), sizeof(std::int32_t));
        EXPECT_EQ((decode<value_stats32_t, std::int32_t>(encode(coder32, narrow), narrow.size())), narrow);
    }
}

TEST(ValueStats, SizeMatchesTheBitsWritten) {
    const std::vector<std::vector<std::int32_t>> runs = {
        {10, 11, 12, 13}, {1, 2, 4, 8, 16, 32}, {-50, 50, -50, 50}, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
    };
    for (const auto& run : runs) {
        value_stats32_t coder;
        append_all(coder, run);
        std::uint64_t bits = 0;
        encode(coder, run, &bits);
        EXPECT_EQ(static_cast<std::uint64_t>(coder.size()), bits);
    }
}

TEST(ValueStats, DamagedRunsRaise) {
    // Widths past the entry: byte 0 is escape | form << 1 | width << 2. Only differences with
    // escapes carry one bit more than the value (B + 1).
    const bytes_t too_wide[] = {
        {0xA2, 0, 0, 0, 0, 0, 0, 0, 0},  // offsets, width 40
        {0x86, 0, 0, 0, 0, 0, 0, 0, 0},  // offsets, width 33
        {0x87, 0, 0, 0, 0, 0, 0, 0, 0},  // offsets with the escape flag, width 33
        {0x84, 0, 0, 0, 0, 0, 0, 0, 0},  // differences, width 33
        {0x89, 0, 0, 0, 0, 0, 0, 0, 0},  // differences with escapes, width 34
    };
    for (const bytes_t& wide : too_wide)
        EXPECT_EQ(engine_error_of([&] { decode<value_stats32_t, std::int32_t>(wide, 1); }), "value run: bad width")
            << int{wide[0]};
    // The same in a 64-bit run with the 7-bit field: differences with escapes, width 66 (bits 2-8).
    const bytes_t wide64 = {0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(engine_error_of([&] { decode<value_stats64_t, std::int64_t>(wide64, 1, 7); }), "value run: bad width");
    // A valid header of four two-bit offsets with the entries cut off.
    const bytes_t cut = {0x0A, 0x0A, 0x00, 0x00, 0x00};
    EXPECT_EQ(engine_error_of([&] { decode<value_stats32_t, std::int32_t>(cut, 4); }), "bit stream overrun");
    // A 32-bit escape run: escape 1, form 0, width 1, base 0; first value 0; code 0, then the
    // magnitude's varint groups and the sign 0.
    struct escape_case_t {
        std::vector<std::uint32_t> groups;
        const char* error;
    };
    const escape_case_t escapes[] = {
        // Magnitude 2^31 without the sign does not fit 32 bits.
        {{0x80, 0x80, 0x80, 0x80, 0x08}, "value run: bad escape"},
        // The magnitude is a 32-bit varint: a fifth group above four bits is damage.
        {{0x80, 0x80, 0x80, 0x80, 0x10}, "bit stream: bad variable-length integer"},
    };
    for (const escape_case_t& c : escapes) {
        bytes_t escape(32);
        bit_writer_t w(escape.data(), escape.size());
        w.put_one();
        w.put_zero();
        w.put_bits(1, 6);
        w.put_word(0);
        w.put_word(0);
        w.put_zero();
        for (const std::uint32_t group : c.groups) w.put_bits(group, 8);
        w.put_zero();
        escape.resize(w.finish());
        EXPECT_EQ(engine_error_of([&] { decode<value_stats32_t, std::int32_t>(escape, 2); }), c.error);
    }
}

}  // namespace
}  // namespace kvd
