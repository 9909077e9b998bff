#include "db/storage/bit_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using kvd::BitString;

TEST(BitString, SettingBeyondTheEndGrowsInDoublingBlocks) {
    // 41 bits need (41 / 32) * 4 + 20 = 24 bytes: block 32 - 4 = 28 bytes, (28 - 8) / 4 = 5 words.
    BitString bits;
    ASSERT_TRUE(bits.set(40));
    EXPECT_EQ(bits.size(), 41u);
    EXPECT_EQ(bits.capacity_words(), 5u);
    EXPECT_TRUE(bits.test(40));
    EXPECT_FALSE(bits.test(39));

    // 161 bits: (161 / 32) * 4 + 20 = 40 bytes: block 64 - 4 = 60 bytes, 13 words.
    ASSERT_TRUE(bits.set(160));
    EXPECT_EQ(bits.capacity_words(), 13u);
    EXPECT_TRUE(bits.test(40));
    EXPECT_TRUE(bits.test(160));

    // 100 bits need (100 / 32) * 4 + 20 = 32 bytes, a power of two itself: block 28 bytes, 5
    // words. 141 bits need 5 words, all the block holds: it is kept.
    BitString exact;
    ASSERT_TRUE(exact.set(99));
    EXPECT_EQ(exact.capacity_words(), 5u);
    ASSERT_TRUE(exact.set(140));
    EXPECT_EQ(exact.capacity_words(), 5u);
    EXPECT_TRUE(exact.test(99));
}

TEST(BitString, ClearThenFlipRangeOnEmptyString) {
    BitString bits;
    ASSERT_TRUE(bits.clear(0));
    ASSERT_TRUE(bits.flip_range(1, 4));
    EXPECT_EQ(bits.size(), 5u);
    EXPECT_EQ(bits.words()[0], 0x1Eu);  // 0 then four 1s
}

TEST(BitString, FlipRangeCrossesWordBoundaries) {
    struct Case {
        int64_t a, b;
        uint32_t w0, w1, w2;
    };
    const Case cases[] = {
        {3, 3, 0x00000008u, 0, 0},
        {30, 33, 0xC0000000u, 0x00000003u, 0},
        {0, 31, 0xFFFFFFFFu, 0, 0},
        {8, 31, 0xFFFFFF00u, 0, 0},       // ends exactly at the word's end
        {4, 71, 0xFFFFFFF0u, 0xFFFFFFFFu, 0x000000FFu},
        {32, 95, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {40, 71, 0, 0xFFFFFF00u, 0x000000FFu},  // starts inside the second word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ".." << c.b);
        BitString bits;
        ASSERT_TRUE(bits.resize(96));
        ASSERT_TRUE(bits.flip_range(c.a, c.b));
        EXPECT_EQ(bits.words()[0], c.w0);
        EXPECT_EQ(bits.words()[1], c.w1);
        EXPECT_EQ(bits.words()[2], c.w2);
        ASSERT_TRUE(bits.flip_range(c.a, c.b));  // flipping twice restores
        EXPECT_EQ(bits.find_first(true), -1);
    }
}

TEST(BitString, FindsNextSetAndClearBits) {
    BitString bits;
    ASSERT_TRUE(bits.set(70));
    EXPECT_EQ(bits.find_first(true), 70);
    EXPECT_EQ(bits.find_next(70, true), -1);
    EXPECT_EQ(bits.find_first(false), 0);
    EXPECT_EQ(bits.find_next(68, false), 69);
    EXPECT_EQ(bits.find_next(69, false), -1);  // 71 bits and bit 70 is set

    EXPECT_EQ(bits.find_next(-5, true), 70);  // from below -1: from the start

    BitString ones;
    ASSERT_TRUE(ones.flip_range(0, 63));
    EXPECT_TRUE(ones.test(0));
    EXPECT_EQ(ones.find_first(false), -1);
    EXPECT_EQ(ones.find_first(true), 0);
    EXPECT_EQ(ones.find_next(31, true), 32);
    ASSERT_TRUE(ones.clear(45));
    EXPECT_EQ(ones.find_first(false), 45);
    EXPECT_EQ(ones.find_next(45, false), -1);

    BitString empty;
    EXPECT_EQ(empty.find_first(true), -1);
    EXPECT_EQ(empty.find_first(false), -1);
}

TEST(BitString, FindZeroNeverReportsBitsPastTheEnd) {
    BitString bits;
    ASSERT_TRUE(bits.flip_range(0, 36));  // 37 ones; bits 37.. of word 1 are not in the string
    EXPECT_EQ(bits.find_first(false), -1);
    EXPECT_EQ(bits.find_next(36, false), -1);
}

TEST(BitString, ShrinkClearsTheLastWordOnlyAndGrowthBringsBackZeros) {
    BitString bits;
    ASSERT_TRUE(bits.resize(100));
    ASSERT_TRUE(bits.flip_range(0, 99));
    ASSERT_TRUE(bits.resize(40));
    EXPECT_EQ(bits.size(), 40u);
    EXPECT_EQ(bits.words()[1], 0x000000FFu);  // bits 40..63 cleared
    EXPECT_EQ(bits.words()[2], 0xFFFFFFFFu);  // further words untouched
    EXPECT_EQ(bits.words()[3], 0x0000000Fu);

    // Growing again must not resurrect the old bits 40..99.
    ASSERT_TRUE(bits.resize(100));
    EXPECT_EQ(bits.find_next(39, true), -1);
    EXPECT_TRUE(bits.test(39));
}

// A shrink clears the bits at and above the new end in the last word, and only there: a shrink
// ending on a word boundary has no such bits, and leaves the word after it as it was.
TEST(BitString, ShrinkClearsTheNewLastWordFromTheEnd) {
    const struct {
        int64_t shrink_to;
        std::size_t word;
        uint32_t value;
    } cases[] = {{40, 1, 0x000000FFu}, {66, 2, 0x00000003u}, {64, 2, 0xFFFFFFFFu}, {33, 1, 0x00000001u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shrink_to);
        BitString bits;
        ASSERT_TRUE(bits.flip_range(0, 99));  // 100 ones
        ASSERT_TRUE(bits.resize(c.shrink_to));
        EXPECT_EQ(bits.words()[c.word], c.value);
    }
}

// Bits cut off by a shrink never come back, whether the shrink ends on a word boundary (the last
// word is then not cleared) or not, and whether the growth stays in the block or moves the words
// to a larger one.
TEST(BitString, BitsCutOffNeverComeBackWhateverTheGrowth) {
    const struct {
        int64_t shrink_to;
        int64_t grow_to;
    } cases[] = {{64, 100}, {64, 1000}, {40, 100}, {40, 1000}, {0, 100}, {0, 1000}, {32, 33}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.shrink_to) + " -> " + std::to_string(c.grow_to));
        BitString bits;
        ASSERT_TRUE(bits.flip_range(0, 99));  // 100 ones
        ASSERT_TRUE(bits.resize(c.shrink_to));
        ASSERT_TRUE(bits.resize(c.grow_to));
        EXPECT_EQ(bits.size(), static_cast<uint32_t>(c.grow_to));
        EXPECT_EQ(bits.find_next(c.shrink_to - 1, true), -1);
        EXPECT_EQ(bits.find_first(false), c.shrink_to);
        if (c.shrink_to > 0) {
            EXPECT_TRUE(bits.test(c.shrink_to - 1));
        }
    }
}

TEST(BitString, NegativeLengthIsZero) {
    BitString bits;
    ASSERT_TRUE(bits.set(10));
    EXPECT_TRUE(bits.resize(-3));
    EXPECT_EQ(bits.size(), 0u);
    EXPECT_FALSE(bits.test(10));
}

TEST(BitString, RefusesIllegalIndices) {
    BitString bits;
    EXPECT_FALSE(bits.set(-1));
    EXPECT_FALSE(bits.clear(-5));
    EXPECT_FALSE(bits.flip_range(-1, 3));
    EXPECT_FALSE(bits.flip_range(5, 4));
    EXPECT_FALSE(bits.set(int64_t{1} << 33));
    EXPECT_EQ(bits.size(), 0u);
    EXPECT_FALSE(bits.test(-1));
}

TEST(BitString, IndicesAtTheTopOfTheRangeAreRefusedNotWrapped) {
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    BitString bits;
    ASSERT_TRUE(bits.set(5));
    EXPECT_FALSE(bits.set(top));
    EXPECT_FALSE(bits.assign(top, false));
    EXPECT_FALSE(bits.flip_range(0, top));
    EXPECT_FALSE(bits.flip_range(top, top));
    EXPECT_EQ(bits.size(), 6u);
    EXPECT_TRUE(bits.test(5));
    EXPECT_FALSE(bits.test(top));
    EXPECT_EQ(bits.find_next(top, true), -1);
    EXPECT_EQ(bits.find_next(top - 1, false), -1);
    EXPECT_EQ(bits.find_next(4, true), 5);
}

TEST(BitString, CopiesAreIndependent) {
    BitString a;
    ASSERT_TRUE(a.set(3));
    BitString b = a;
    ASSERT_TRUE(b.set(5));
    EXPECT_FALSE(a.test(5));
    EXPECT_TRUE(b.test(3));
    BitString c = std::move(b);
    EXPECT_TRUE(c.test(5));
    EXPECT_EQ(b.size(), 0u);
}

}  // namespace
