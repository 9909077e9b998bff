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
