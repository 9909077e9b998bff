/*
 * Checks the memory layout, limits and live count of surfaces, and the override of the screen
 * format. The layout tests write through WritePixel, where y counts from the top, and then look at
 * the raw bytes, so that stride, row order and channel order are checked without relying on
 * ReadPixel. The live count and the screen override belong to the whole process, so one test
 * compares with the count it started from and the other clears its override.
 */
#include "platform/surface.h"

#include <gtest/gtest.h>

#include "platform/object_counts.h"
#include "platform/screen.h"

namespace platform {
namespace {

struct StrideCase {
    int width;
    PixelFormat format;
    int stride;
};

// Three Rgb565 pixels take 6 bytes and are padded to 8, five take 10 and are padded to 12; Bgra32
// rows are multiples of 4 already.
TEST(Surface, RowsArePaddedTo32Bits) {
    const StrideCase cases[] = {
        {1, PixelFormat::Bgra32, 4}, {3, PixelFormat::Bgra32, 12}, {1, PixelFormat::Rgb565, 4},
        {2, PixelFormat::Rgb565, 4}, {3, PixelFormat::Rgb565, 8},  {5, PixelFormat::Rgb565, 12},
    };
    for (const StrideCase& c : cases) {
        auto s = CreateDibSection(c.width, 2, c.format, RowOrder::TopDown);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Stride(), c.stride) << c.width;
        EXPECT_EQ(s->ByteSize(), std::size_t(c.stride) * 2);
    }
}

TEST(Surface, BottomUpKeepsTheTopRowLastInMemory) {
    auto s = CreateDibSection(2, 3, PixelFormat::Bgra32, RowOrder::BottomUp);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->WritePixel(1, 0, MakeArgb(0x11, 0x22, 0x33, 0x44)));
    // Row 0 (top) is memory row 2; pixel 1 starts at byte 4 of it: bytes B, G, R, A.
    const std::uint8_t* p = s->Bits() + 2 * s->Stride() + 4;
    EXPECT_EQ(p[0], 0x44);
    EXPECT_EQ(p[1], 0x33);
    EXPECT_EQ(p[2], 0x22);
    EXPECT_EQ(p[3], 0x11);

    auto t = CreateDibSection(2, 3, PixelFormat::Bgra32, RowOrder::TopDown);
    ASSERT_TRUE(t->WritePixel(1, 0, MakeArgb(0x11, 0x22, 0x33, 0x44)));
    // Top-down, row 0 comes first in memory, so the same pixel's blue byte is at offset 4 instead
    // of 2 * 8 + 4 = 20.
    EXPECT_EQ(t->Bits()[4], 0x44);
}

TEST(Surface, Rgb565StoresFiveSixFiveAndWidensByShifting) {
    auto s = CreateDibSection(2, 1, PixelFormat::Rgb565, RowOrder::TopDown);
    ASSERT_TRUE(s);
    s->WritePixel(0, 0, MakeArgb(0, 0xff, 0xff, 0xff));
    s->WritePixel(1, 0, MakeArgb(0, 0xff, 0x00, 0x08));
    // White is 0xffff; red 0xff with blue 0x08 is 0xf801, little-endian.
    EXPECT_EQ(s->Bits()[0], 0xff);
    EXPECT_EQ(s->Bits()[1], 0xff);
    EXPECT_EQ(s->Bits()[2], 0x01);
    EXPECT_EQ(s->Bits()[3], 0xf8);
    Argb p = 0;
    ASSERT_TRUE(s->ReadPixel(0, 0, &p));
    // Widening fills the low bits with zeros: 31 << 3 is 248 and 63 << 2 is 252. Alpha was written
    // as 0 but the format has no room for it, so it reads as 0xff.
    EXPECT_EQ(p, MakeArgb(0xff, 248, 252, 248));
}

TEST(Surface, PixelAccessOutsideIsRefused) {
    auto s = CreateDibSection(4, 4, PixelFormat::Bgra32, RowOrder::TopDown);
    // A marker value: the refused reads must leave the output as it was.
    Argb p = 7;
    EXPECT_FALSE(s->ReadPixel(4, 0, &p));
    EXPECT_FALSE(s->ReadPixel(0, -1, &p));
    EXPECT_FALSE(s->WritePixel(-1, 0, 0));
    EXPECT_FALSE(s->WritePixel(0, 4, 0));
    EXPECT_EQ(p, 7u);
    EXPECT_EQ(s->Row(4), nullptr);
}

TEST(Surface, RefusesImpossibleSizes) {
    EXPECT_FALSE(CreateDibSection(0, 1, PixelFormat::Bgra32, RowOrder::TopDown));
    EXPECT_FALSE(CreateDibSection(1, -5, PixelFormat::Bgra32, RowOrder::TopDown));
    // Refused for its side alone, as a single row this long needs little memory.
    EXPECT_FALSE(
        CreateDibSection(Surface::kMaxSide + 1, 1, PixelFormat::Bgra32, RowOrder::TopDown));
    // 32767 x 32767 x 4 bytes is over the memory limit.
    EXPECT_FALSE(CreateDibSection(Surface::kMaxSide, Surface::kMaxSide, PixelFormat::Bgra32,
                                  RowOrder::TopDown));
}

TEST(Surface, CountsLiveSurfaces) {
    // Measured against a starting value, since surfaces held elsewhere in the process would count
    // as well.
    const long before = GetObjectCounts(ObjectKind::Surface).live;
    {
        auto a = CreateDibSection(1, 1, PixelFormat::Bgra32, RowOrder::TopDown);
        auto b = CreateDibSection(1, 1, PixelFormat::Rgb565, RowOrder::TopDown);
        EXPECT_EQ(GetObjectCounts(ObjectKind::Surface).live, before + 2);
    }
    EXPECT_EQ(GetObjectCounts(ObjectKind::Surface).live, before);
}

TEST(Screen, IsThirtyTwoBitsUnlessOverridden) {
    EXPECT_EQ(GetScreenFormat().bitsPerPixel, 32);
    SetScreenFormatOverride(ScreenFormat{16, 0xf800, 0x07e0, 0x001f});
    EXPECT_EQ(GetScreenFormat(), (ScreenFormat{16, 0xf800, 0x07e0, 0x001f}));
    // Without this, tests that run later in the process would still see a 16-bit screen.
    SetScreenFormatOverride(std::nullopt);
    EXPECT_EQ(GetScreenFormat().bitsPerPixel, 32);
}

}  // namespace
}  // namespace platform
