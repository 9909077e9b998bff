#include "db/compress/bwt_block.h"

#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using storage_test::raised_text;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> block;
    const std::uint32_t bits = kvd::bwt_encode_block(data.data(), static_cast<std::uint32_t>(data.size()), block);
    EXPECT_EQ(bits, 8 * block.size());
    return block;
}

// A block of one value is its count, 1 and the value.
TEST(BwtBlock, SingleValueBlockIsThreeParts) {
    EXPECT_EQ(encode(bytes_of("aaaaa")), (std::vector<std::uint8_t>{0x05, 0x01, 0x61}));
    // 200 bytes: the count as a two-byte varint (200 = 0x48 | 0x80, then 1).
    EXPECT_EQ(encode(std::vector<std::uint8_t>(200, 0)), (std::vector<std::uint8_t>{0xC8, 0x01, 0x01, 0x00}));
    EXPECT_EQ(kvd::bwt_decode_block(std::vector<std::uint8_t>{0x05, 0x01, 0x61}.data(), 3), bytes_of("aaaaa"));
}

// "banana": rows are the empty suffix, then a, ana, anana, banana (the primary row, 4), na, nana;
// their bytes (the one before each suffix, the last byte for the empty one) a n n b - a a. With the
// list a b n the ranks are 0, 2 (n), 0, 2 (b), 2 (a), 0.
TEST(BwtBlock, ShortTextPrimaryIndexAndRanks) {
    const auto text = bytes_of("banana");
    const kvd::bwt_transform_t t = kvd::bwt_transform(text.data(), 6);
    EXPECT_EQ(t.primary, 4u);
    EXPECT_EQ(std::string(t.column.begin(), t.column.end()), "annbaa");
    EXPECT_EQ(t.ranks, (std::vector<std::uint8_t>{0, 2, 0, 2, 2, 0}));

    // The block: 6, 3 values, m and the range-coded bytes, then the bit stream: primary 4 as a
    // varint (04); 0 absent (bit 0), 0x61 in 8 bits, 0x62 present (1), 0x63 to 0x6D absent, 0x6E
    // present: bytes C2 02, and bit 5 of the next byte.
    const auto block = encode(text);
    ASSERT_GE(block.size(), 3u);
    EXPECT_EQ(block[0], 6);
    EXPECT_EQ(block[1], 3);
    const std::size_t m = block[2];
    ASSERT_GE(block.size(), 3 + m + 4);
    EXPECT_EQ(block[3 + m], 0x04);
    EXPECT_EQ(block[4 + m], 0xC2);
    EXPECT_EQ(block[5 + m], 0x02);
    EXPECT_EQ(block[6 + m] & 0x3F, 0x20);
    EXPECT_EQ(kvd::bwt_decode_block(block.data(), block.size()), text);
}

// Range-coded bytes worked out by hand with the coder's steps (contexts start at mps 1, p 0x8000,
// n 1, k 0; A 0xFFFF).
// "ab": the column is b a (row 0 the empty suffix, row 1 the primary). b: 0 in context 2 (the
// other symbol: A 0x8000, low 0x7FFF0000, context 2's mps flips), 1 in context 5; a: 0 in context
// 1, 1 in context 4. Low ends at 0x4FFF80000 with 3 bits shifted out: 40 bits 9F FF 00 00 00,
// trailing zeros dropped, m = 2.
// "abaaaaa": the column is a a a a a b a. Context 0 takes three mps, the second raising n to 2
// (p = 2 * 65536 / 3 = 0xAAAA), so the third narrows A to 0x71C4; b is the other symbol there
// (t 0x97AF0000, n back to 1), then 1 in context 3; a is 0 in context 1 and 1 in context 4. Low
// ends at 0xAAA540000 with 8 bits out: 0A AA 54. Both are followed by the primary index, 0 absent,
// 0x61 and one bit for 0x62.
TEST(BwtBlock, RangeCodedBytesOfShortBlocks) {
    struct golden_t {
        const char* text;
        std::vector<std::uint8_t> head;  // n, count, m, the ranged bytes, primary, presence byte
    };
    const golden_t cases[] = {
        {"ab", {0x02, 0x02, 0x02, 0x9F, 0xFF, 0x01, 0xC2}},
        {"abaaaaa", {0x07, 0x02, 0x03, 0x0A, 0xAA, 0x54, 0x06, 0xC2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto block = encode(bytes_of(c.text));
        ASSERT_GT(block.size(), c.head.size());
        EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head);
        EXPECT_EQ(block[c.head.size()] & 0x03, 0x02);  // 0x61's top bit 0, then 0x62 present
        EXPECT_EQ(kvd::bwt_decode_block(block.data(), block.size()), bytes_of(c.text));
    }
}

TEST(BwtBlock, RoundTrips) {
    std::vector<std::vector<std::uint8_t>> cases = {bytes_of("ab"), bytes_of("abracadabra"), {}};
    std::vector<std::uint8_t> every;
    for (int r = 0; r < 3; ++r)
        for (int b = 0; b < 256; ++b) every.push_back(static_cast<std::uint8_t>(b));
    cases.push_back(every);
    std::vector<std::uint8_t> text;
    std::uint32_t x = 7;
    while (text.size() < kvd::bwt_block_limit) {
        x = x * 1103515245u + 12345u;
        const std::string word = (x >> 20) % 3 == 0 ? "Rue de la Paix" : ((x >> 20) % 3 == 1 ? "Lyon" : "Saint-Étienne");
        text.insert(text.end(), word.begin(), word.end());
        text.push_back(static_cast<std::uint8_t>((x >> 8) & 0xFF));
        text.push_back(0);
    }
    text.resize(kvd::bwt_block_limit);
    cases.push_back(text);
    cases.push_back(std::vector<std::uint8_t>(5000, 'x'));
    cases.back()[2500] = 'y';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size());
        const auto block = encode(c);
        EXPECT_EQ(kvd::bwt_decode_block(block.data(), block.size()), c);
    }
}

// The inverse walk takes two rows a step and one more for an odd length: every length from 2 up,
// with a few or many distinct values, round trips; a primary index moved to any other row gives a
// walk that raises or some n bytes, never a read outside the block.
TEST(BwtBlock, WalksOfEveryLengthAndForgedPrimaryIndexes) {
    std::uint32_t x = 19;
    for (std::uint32_t n = 2; n <= 64; ++n)
        for (const std::uint32_t values : {2u, 5u, 200u}) {
            SCOPED_TRACE(testing::Message() << n << " bytes of " << values << " values");
            std::vector<std::uint8_t> data(n);
            for (auto& b : data) {
                x = x * 1103515245u + 12345u;
                b = static_cast<std::uint8_t>('a' + (x >> 16) % values);
            }
            data[0] = 'a';
            data[n - 1] = 'b';  // two values at least
            const auto block = encode(data);
            EXPECT_EQ(kvd::bwt_decode_block(block.data(), block.size()), data);
            // n < 128: the block is n, count, m (one byte each unless m >= 128), then the ranged
            // bytes and the bit stream whose first byte is the primary index (one varint group).
            if (block[2] >= 128 || values != 5) continue;
            const std::size_t at = 3 + block[2];
            for (std::uint32_t forged = 1; forged <= n; ++forged) {
                if (forged == block[at]) continue;
                auto damaged = block;
                damaged[at] = static_cast<std::uint8_t>(forged);
                try {
                    EXPECT_EQ(kvd::bwt_decode_block(damaged.data(), damaged.size()).size(), n);
                } catch (const char*) {
                }
            }
        }
}

// Long runs of rank 0 cost a small fraction of a bit each in the adaptive coder.
TEST(BwtBlock, RepetitiveBytesShrink) {
    std::vector<std::uint8_t> xs(5000, 'x');
    xs[2500] = 'y';
    EXPECT_LT(encode(xs).size(), 64u);
}

// Damaged blocks made by hand, each wrong in one place, and the error each gives. The sound
// block of "ab" is 02 02 02 9F FF 01 C2 0A (see above).
TEST(BwtBlock, EachDamageGivesItsError) {
    struct damage_t {
        const char* what;
        std::vector<std::uint8_t> block;
        const char* raised;
    };
    const damage_t cases[] = {
        {"nothing", {}, "bwt block: cut short"},
        {"count cut inside its varint", {0x80}, "bwt block: cut short"},
        {"count of five groups all continued", {0x80, 0x80, 0x80, 0x80, 0x80}, "bwt block: bad number"},
        {"count past 32 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, "bwt block: bad number"},
        {"count of 2^32 - 1", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "bwt block: too many bytes"},
        {"no value count", {0x05}, "bwt block: cut short"},
        {"more values than bytes", {0x02, 0x03}, "bwt block: bad value count"},
        {"256 values in 5 bytes", {0x05, 0x00}, "bwt block: bad value count"},
        {"one value, the value missing", {0x05, 0x01}, "bwt block: cut short"},
        {"as many values as bytes, m missing", {0x03, 0x03}, "bwt block: cut short"},
        {"m past the block", {0x02, 0x02, 0x03, 0x9F, 0xFF}, "bwt block: cut short"},
        {"primary index 0", {0x02, 0x02, 0x02, 0x9F, 0xFF, 0x00, 0xC2, 0x0A}, "bwt block: bad primary index"},
        {"smallest value 0", {0x02, 0x02, 0x02, 0x9F, 0xFF, 0x01, 0x00, 0x00}, "bwt block: bad value set"},
        {"values past 255", {0x02, 0x02, 0x02, 0x9F, 0xFF, 0x01, 0xFE, 0x01}, "bwt block: bad value set"},
        {"primary index on the other row", {0x02, 0x02, 0x02, 0x9F, 0xFF, 0x02, 0xC2, 0x0A}, "bwt block: broken walk"},
        {"primary index one row late", {0x07, 0x02, 0x03, 0x0A, 0xAA, 0x54, 0x07, 0xC2, 0x0A}, "bwt block: broken walk"},
        {"primary index one row early", {0x07, 0x02, 0x03, 0x0A, 0xAA, 0x54, 0x05, 0xC2, 0x0A}, "bwt block: broken walk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(raised_text([&] { kvd::bwt_decode_block(c.block.data(), c.block.size()); }), c.raised);
    }
    const std::vector<std::uint8_t> sound = {0x02, 0x02, 0x02, 0x9F, 0xFF, 0x01, 0xC2, 0x0A};
    EXPECT_EQ(kvd::bwt_decode_block(sound.data(), sound.size()), bytes_of("ab"));
    EXPECT_TRUE(kvd::bwt_decode_block(std::vector<std::uint8_t>{0x00}.data(), 1).empty());
}

TEST(BwtBlock, DamagedBlocksRaise) {
    const auto text = bytes_of("banana");
    const auto block = encode(text);
    const std::size_t m = block[2];
    auto primary = block;
    primary[3 + m] = 7;  // beyond n = 6
    EXPECT_EQ(raised_text([&] { kvd::bwt_decode_block(primary.data(), primary.size()); }), "bwt block: bad primary index");
    const std::vector<std::uint8_t> too_many = {0x81, 0x80, 0x05, 0x01, 0x61};  // 81,921 bytes
    EXPECT_EQ(raised_text([&] { kvd::bwt_decode_block(too_many.data(), too_many.size()); }), "bwt block: too many bytes");
    auto cut = block;
    cut.resize(3 + m / 2);
    EXPECT_NE(raised_text([&] { kvd::bwt_decode_block(cut.data(), cut.size()); }), "(nothing raised)");
    // Every single-byte change either decodes to some bytes or raises; none crashes.
    for (std::size_t i = 0; i < block.size(); ++i)
        for (const std::uint8_t v : {0x00, 0xFF, 0x55}) {
            auto damaged = block;
            damaged[i] = v;
            try {
                kvd::bwt_decode_block(damaged.data(), damaged.size());
            } catch (const char*) {
            }
        }
}

}  // namespace
