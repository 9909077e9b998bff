#include "core/str.h"

#include "repeated_region.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>

namespace {

using ravel::str_t;
using ravel::testing::repeated_region_t;

// One decoding call reads at most INT32_MAX bytes. A longer text must not come back as its first
// INT32_MAX bytes: here those bytes end exactly between two characters, so a decoding cut there
// looks sound. Each 64-byte piece is ten six-byte forms of "A" and four "b"s, and INT32_MAX is
// 63 modulo 64, so the cut falls after the third "b" of a piece.
TEST(StrUtf8Audit33, TextLongerThanOneDecodingCallIsRefusedNotCut) {
    std::string piece;
    for (int i = 0; i < 10; ++i)
        piece += "\xFC\x80\x80\x80\x81\x81";
    piece += "bbbb";
    ASSERT_EQ(piece.size(), 64u);
    ASSERT_EQ(std::size_t{INT32_MAX} % 64, 63u);
    const repeated_region_t text(piece, (std::size_t{1} << 31) + (std::size_t{1} << 24));
    ASSERT_NE(text.data(), nullptr);

    str_t s(u"old");
    EXPECT_EQ(s.from_utf8(reinterpret_cast<const char*>(text.data())), -1);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.length(), 0);
}

}  // namespace
