#include "gis/draw/png_picture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace Mirelon::Display {
namespace {

// What the test asks libpng to write.
struct PngSpec {
    uint32_t width = 2;
    uint32_t height = 2;
    int colourType = PNG_COLOR_TYPE_RGB;
    int bitDepth = 8;
    bool interlaced = false;
    std::vector<png_color> palette;
    std::vector<png_byte> transparency;  // tRNS alpha per palette entry
    std::vector<std::vector<png_byte>> rows;
};

void Append(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void NoFlush(png_structp) {}

bool WriteRows(const PngSpec& spec, std::vector<uint8_t>* out, png_bytepp rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, Append, NoFlush);
    png_set_IHDR(png, info, spec.width, spec.height, spec.bitDepth, spec.colourType,
                 spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!spec.palette.empty())
        png_set_PLTE(png, info, spec.palette.data(), int(spec.palette.size()));
    if (!spec.transparency.empty())
        png_set_tRNS(png, info, spec.transparency.data(), int(spec.transparency.size()), nullptr);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::vector<uint8_t> Encode(PngSpec spec)
{
    std::vector<png_bytep> rows;
    for (auto& row : spec.rows)
        rows.push_back(row.data());
    std::vector<uint8_t> out;
    EXPECT_TRUE(WriteRows(spec, &out, rows.data()));
    return out;
}

// The CRC-32 of PNG chunks (polynomial 0xedb88320, reflected), over type and data.
uint32_t ChunkCrc(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// An animation control chunk: length 8, "acTL", one frame, endless play, and its CRC.
std::vector<uint8_t> AnimationControlChunk()
{
    std::vector<uint8_t> chunk = {0, 0, 0, 8, 'a', 'c', 'T', 'L', 0, 0, 0, 1, 0, 0, 0, 0};
    const uint32_t crc = ChunkCrc(chunk.data() + 4, chunk.size() - 4);
    for (int k = 3; k >= 0; --k)
        chunk.push_back(uint8_t(crc >> (8 * k)));
    return chunk;
}

// Bytes of the pixel at picture row `row` (0 = top) of a loaded bitmap stored bottom-up.
const uint8_t* PixelAt(const Bitmap& b, uint32_t x, uint32_t row)
{
    return b.pixels + (b.height - 1 - row) * b.RowBytes() + x * uint32_t(b.BitsPerPixel() / 8);
}

// A 2 x 2 palette picture: entries 0 red (opaque), 1 green (alpha 0x40); rows "01", "10".
PngSpec PalettePicture()
{
    PngSpec s;
    s.colourType = PNG_COLOR_TYPE_PALETTE;
    s.palette = {{255, 0, 0}, {0, 255, 0}};
    s.transparency = {0xff, 0x40};
    s.rows = {{0x00, 0x01}, {0x01, 0x00}};
    return s;
}

TEST(PngPicture, PaletteWithTransparencyLoadsAs32BitsBottomUp)
{
    const std::vector<uint8_t> bytes = Encode(PalettePicture());
    Bitmap b;
    ASSERT_TRUE(LoadPngFromMemory(bytes.data(), bytes.size(), b));
    EXPECT_EQ(b.format, kBitmap32);
    EXPECT_EQ(b.width, 2u);
    EXPECT_EQ(b.height, 2u);
    EXPECT_TRUE(b.ownsPixels);
    EXPECT_EQ(b.palette, nullptr);
    // Top row: red opaque, then green with alpha 0x40; bytes blue, green, red, alpha.
    EXPECT_EQ(std::memcmp(PixelAt(b, 0, 0), "\x00\x00\xff\xff", 4), 0);
    EXPECT_EQ(std::memcmp(PixelAt(b, 1, 0), "\x00\xff\x00\x40", 4), 0);
    // The top row is the last one in memory.
    EXPECT_EQ(std::memcmp(b.pixels + b.RowBytes(), "\x00\x00\xff\xff", 4), 0);
}

TEST(PngPicture, SixteenBitGreyLoadsAs24Bits)
{
    PngSpec s;
    s.width = 3;  // rows of 9 bytes padded to 12
    s.height = 1;
    s.colourType = PNG_COLOR_TYPE_GRAY;
    s.bitDepth = 16;
    s.rows = {{0x12, 0x34, 0xff, 0xff, 0x00, 0x00}};  // big-endian samples
    const std::vector<uint8_t> bytes = Encode(s);
    Bitmap b;
    ASSERT_TRUE(LoadPngFromMemory(bytes.data(), bytes.size(), b));
    EXPECT_EQ(b.format, kBitmap24);
    EXPECT_EQ(b.RowBytes(), 12u);
    EXPECT_EQ(std::memcmp(b.pixels, "\x12\x12\x12\xff\xff\xff\x00\x00\x00", 9), 0);
}

TEST(PngPicture, InterlacedPictureLoadsEveryPixel)
{
    PngSpec s;
    s.width = 9;
    s.height = 9;
    s.interlaced = true;
    s.rows.assign(9, std::vector<png_byte>(27));
    for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 9; ++x) {
            s.rows[y][3 * x] = png_byte(x * 20);
            s.rows[y][3 * x + 1] = png_byte(y * 20);
            s.rows[y][3 * x + 2] = 7;
        }
    const std::vector<uint8_t> bytes = Encode(s);
    Bitmap b;
    ASSERT_TRUE(LoadPngFromMemory(bytes.data(), bytes.size(), b));
    for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 9; ++x) {
            const uint8_t* p = PixelAt(b, x, y);
            ASSERT_EQ(p[0], 7);
            ASSERT_EQ(p[1], y * 20);
            ASSERT_EQ(p[2], x * 20);
        }
}

// Damaged data: every case must fail and leave the caller's bitmap as it was.
TEST(PngPicture, DamagedDataFailsAndLeavesTheBitmapUntouched)
{
    const std::vector<uint8_t> good = Encode(PalettePicture());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8)});
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 20)});
    {
        // The IDAT chunk's CRC (the 4 bytes after its data) damaged.
        std::vector<uint8_t> bytes = good;
        for (size_t i = 8; i + 8 < bytes.size();) {
            const uint32_t length = uint32_t(bytes[i]) << 24 | uint32_t(bytes[i + 1]) << 16 |
                                    uint32_t(bytes[i + 2]) << 8 | bytes[i + 3];
            if (std::memcmp(&bytes[i + 4], "IDAT", 4) == 0) {
                bytes[i + 8 + length] ^= 0xff;
                break;
            }
            i += 12 + length;
        }
        cases.push_back({"IDAT CRC damaged", bytes});
    }
    {
        // The animation control chunk right after IHDR (8 signature bytes + 25 bytes of IHDR).
        const std::vector<uint8_t> chunk = AnimationControlChunk();
        std::vector<uint8_t> bytes = good;
        bytes.insert(bytes.begin() + 33, chunk.begin(), chunk.end());
        cases.push_back({"animated", bytes});
    }
    {
        PngSpec wide;
        wide.width = 16385;
        wide.height = 1;
        wide.colourType = PNG_COLOR_TYPE_GRAY;
        wide.rows = {std::vector<png_byte>(16385)};
        cases.push_back({"wider than 16384", Encode(wide)});
    }
    for (const Case& c : cases) {
        Bitmap b(1, 1, kBitmap32);
        b.pixels[0] = 0x5a;
        uint8_t* before = b.pixels;
        EXPECT_FALSE(LoadPngFromMemory(c.bytes.data(), c.bytes.size(), b)) << c.name;
        EXPECT_EQ(b.pixels, before) << c.name;
        EXPECT_EQ(b.width, 1u) << c.name;
        EXPECT_EQ(b.pixels[0], 0x5a) << c.name;
    }
}

TEST(PngPicture, AnimationChunkAfterTheImageDataIsIgnored)
{
    std::vector<uint8_t> bytes = Encode(PalettePicture());
    const std::vector<uint8_t> chunk = AnimationControlChunk();
    bytes.insert(bytes.end() - 12, chunk.begin(), chunk.end());  // before IEND (12 bytes)
    Bitmap b;
    EXPECT_TRUE(LoadPngFromMemory(bytes.data(), bytes.size(), b));
}

TEST(PngPicture, ScaleRotateBitmapSizesAndRefusals)
{
    Bitmap square(3, 3, kBitmap32);
    std::memset(square.pixels, 0xff, square.RowBytes() * 3);
    auto half = ScaleRotateBitmap(square, 0.5, 0.5, 0);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->width, 1u);
    EXPECT_EQ(half->height, 1u);
    EXPECT_EQ(half->format, kBitmap32);

    const Bitmap rgb(3, 3, kBitmap24);
    EXPECT_FALSE(ScaleRotateBitmap(rgb, 1, 1, 0));
    EXPECT_FALSE(ScaleRotateBitmap(square, 0, 1, 0));
    EXPECT_FALSE(ScaleRotateBitmap(square, -1, 1, 0));
    EXPECT_FALSE(ScaleRotateBitmap(square, std::nan(""), 1, 0));
    EXPECT_FALSE(ScaleRotateBitmap(square, 1, INFINITY, 0));
    EXPECT_FALSE(ScaleRotateBitmap(square, 0.2, 1, 0));  // 0.6 pixels wide
}

TEST(PngPicture, ScaleRotateBitmapStretchesAndTurns)
{
    // A 4 x 2 picture, stored bottom-up: the top row red, the bottom row blue, all opaque.
    Bitmap b(2, 4, kBitmap32);
    for (uint32_t x = 0; x < 4; ++x) {
        std::memcpy(b.pixels + b.RowBytes() + 4 * x, "\x00\x00\xff\xff", 4);  // top: red
        std::memcpy(b.pixels + 4 * x, "\xff\x00\x00\xff", 4);                 // bottom: blue
    }
    auto doubled = ScaleRotateBitmap(b, 2, 2, 0);
    ASSERT_TRUE(doubled);
    ASSERT_EQ(doubled->width, 8u);
    ASSERT_EQ(doubled->height, 4u);
    // Memory row 3 is the top: red; memory row 0 is the bottom: blue. The outer rows sample
    // a quarter beyond the picture's edge, which is transparent: colour kept, alpha 3/4.
    const uint8_t* top = doubled->pixels + 3 * doubled->RowBytes() + 8;
    EXPECT_EQ(std::memcmp(top, "\x00\x00\xff", 3), 0);
    EXPECT_NEAR(top[3], 191, 2);
    EXPECT_EQ(std::memcmp(doubled->pixels + 8, "\xff\x00\x00", 3), 0);
    // Inner rows mix the two rows 3 : 1.
    const uint8_t* second = doubled->pixels + 2 * doubled->RowBytes() + 8;
    EXPECT_NEAR(second[2], 191, 2);
    EXPECT_NEAR(second[0], 64, 2);
    EXPECT_EQ(second[3], 255);

    // Half a turn about the centre swaps the rows.
    auto turned = ScaleRotateBitmap(b, 1, 1, 180);
    ASSERT_TRUE(turned);
    const uint8_t* turnedTop = turned->pixels + turned->RowBytes() + 4;
    const uint8_t* turnedBottom = turned->pixels + 4;
    EXPECT_GT(turnedTop[0], 200);  // blue on top now
    EXPECT_LT(turnedTop[2], 50);
    EXPECT_GT(turnedBottom[2], 200);  // red below
    EXPECT_LT(turnedBottom[0], 50);
}

}  // namespace
}  // namespace Mirelon::Display
