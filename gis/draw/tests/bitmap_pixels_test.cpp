#include "gis/draw/bitmap_pixels.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Mirelon::Display {
namespace {

struct PixelCase {
    const char* name;
    int32_t format;
    uint32_t width;
    std::vector<uint8_t> row;  // the first memory row, padded as stored
    bool palette;
    int x;
    Colour expected;
};

TEST(BitmapPixels, GetBitmapPixelReadsEveryFormat)
{
    const PixelCase cases[] = {
        // 1 bit: 0b01000000, pixel 1 is the second bit from the top: index 1.
        {"1 bit", kBitmap1, 8, {0x40, 0, 0, 0}, true, 1, 0xff000011},
        {"1 bit, pixel 0", kBitmap1, 8, {0x40, 0, 0, 0}, true, 0, 0xff000010},
        // 4 bits: 0x3c: even x the high nibble (3), odd x the low nibble (12).
        {"4 bits even", kBitmap4, 2, {0x3c, 0, 0, 0}, true, 0, 0xff000013},
        {"4 bits odd", kBitmap4, 2, {0x3c, 0, 0, 0}, true, 1, 0xff00001c},
        {"8 bits", kBitmap8, 1, {200, 0, 0, 0}, true, 0, 0xff0000d8},
        {"8 bits, no palette", kBitmap8, 1, {200, 0, 0, 0}, false, 0, 0xff000000},
        // rgb565 word 0xf81f (little-endian 1f f8): red 0xf8, green 0, blue 0xf8.
        {"rgb565", kBitmap16d, 1, {0x1f, 0xf8, 0, 0}, false, 0, 0xfff800f8},
        // 5-5-5 word 0x8043: red bits 11-15 = 16 -> 128, green 6-10 = 1 -> 8, blue 1-5 = 1 -> 8,
        // alpha bit 1 -> 255 (format 3); format 5 is always opaque.
        {"5-5-5 with alpha bit", kBitmap16a, 1, {0x43, 0x80, 0, 0}, false, 0, 0xff080880},
        {"5-5-5 alpha bit clear", kBitmap16a, 1, {0x42, 0x80, 0, 0}, false, 0, 0x00080880},
        {"5-5-5 opaque", kBitmap16c, 1, {0x42, 0x80, 0, 0}, false, 0, 0xff080880},
        {"format 4", kBitmap16b, 1, {0x42, 0x80, 0, 0}, false, 0, 0xff000000},
        {"24 bits", kBitmap24, 1, {1, 2, 3, 0}, false, 0, 0xff010203},
        {"32 bits", kBitmap32, 1, {1, 2, 3, 4}, false, 0, 0x04010203},
        {"outside", kBitmap32, 1, {1, 2, 3, 4}, false, 1, 0},
        {"left of it", kBitmap32, 1, {1, 2, 3, 4}, false, -1, 0},
    };
    for (const PixelCase& c : cases) {
        Bitmap b(1, c.width, c.format);
        ASSERT_NE(b.pixels, nullptr) << c.name;
        ASSERT_EQ(b.RowBytes(), c.row.size()) << c.name;
        std::memcpy(b.pixels, c.row.data(), c.row.size());
        if (b.palette) {
            for (int i = 0; i < Bitmap::PaletteSize(c.format); ++i)
                b.palette[i] = 0xff000000u | Colour(0x10 + i);
            if (!c.palette) {
                delete[] b.palette;
                b.palette = nullptr;
            }
        }
        EXPECT_EQ(GetBitmapPixel(b, c.x, 0), c.expected) << c.name;
    }
}

TEST(BitmapPixels, ConvertBitmapTo32GivesOpaquePixelsFrom24Bits)
{
    Bitmap source(2, 2, kBitmap24);
    std::memset(source.pixels, 0x33, source.RowBytes() * 2);
    Bitmap target(2, 2, kBitmap32);
    ASSERT_TRUE(ConvertBitmapTo32(target, source));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::memcmp(target.pixels + 4 * i, "\x33\x33\x33\xff", 4), 0);

    Bitmap wrongSize(3, 2, kBitmap32);
    EXPECT_FALSE(ConvertBitmapTo32(wrongSize, source));
    Bitmap wrongFormat(2, 2, kBitmap24);
    EXPECT_FALSE(ConvertBitmapTo32(wrongFormat, source));
}

TEST(BitmapPixels, TintBitmapMovesEachChannelBetweenTheColours)
{
    Bitmap b(1, 3, kBitmap32);
    const uint8_t pixels[12] = {0, 0, 0, 9, 255, 255, 255, 8, 51, 102, 153, 7};
    std::memcpy(b.pixels, pixels, 12);
    // A = red 10, green 20, blue 30; B = red 210, green 120, blue 30.
    TintBitmap(b, MakeColour(10, 20, 30), MakeColour(210, 120, 30));
    const uint8_t expected[12] = {30, 20, 10, 9,            // old 0: A's components
                                  30, 120, 210, 8,          // old 255: B's components
                                  30, 20 + 40, 10 + 120, 7};  // blue stays 30; 102/255 and 153/255
    EXPECT_EQ(std::memcmp(b.pixels, expected, 12), 0);

    // A = B paints every pixel in that colour, alpha kept.
    TintBitmap(b, MakeColour(1, 2, 3), MakeColour(1, 2, 3));
    EXPECT_EQ(std::memcmp(b.pixels, "\x03\x02\x01\x09\x03\x02\x01\x08\x03\x02\x01\x07", 12), 0);

    Bitmap rgb(1, 1, kBitmap24);
    std::memcpy(rgb.pixels, "\x05\x06\x07", 3);
    TintBitmap(rgb, 0, 0xffffffff);
    EXPECT_EQ(std::memcmp(rgb.pixels, "\x05\x06\x07", 3), 0);
}

}  // namespace
}  // namespace Mirelon::Display
