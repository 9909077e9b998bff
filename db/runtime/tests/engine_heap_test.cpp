/*
 * Checks that heap blocks arrive zero-filled and that string copies get a block of their own,
 * released through kvd_free.
 */
#include "db/runtime/engine_heap.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(EngineHeap, BlocksAreZeroedAndNoBytesGiveNull)
{
    EXPECT_EQ(kvd::kvd_alloc(0), nullptr);
    for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(n);
        auto* block = static_cast<std::uint8_t*>(kvd::kvd_alloc(n));
        // Stops the test on null, since the comparison below reads through block.
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::vector<std::uint8_t>(block, block + n), std::vector<std::uint8_t>(n, 0));
        kvd::kvd_free(block);
    }
    kvd::kvd_free(nullptr);  // ignored
}

TEST(EngineHeap, DupWideStringCopiesWithItsTerminator)
{
    EXPECT_EQ(kvd::dup_wide_string(nullptr), nullptr);
    const char16_t text[] = u"ab\u00E9";
    char16_t* copy = kvd::dup_wide_string(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    // Building the string stops at the first zero unit, so equality also needs the terminator
    // right after the third.
    EXPECT_EQ(std::u16string(copy), text);
    kvd::kvd_free(copy);
}

}  // namespace
