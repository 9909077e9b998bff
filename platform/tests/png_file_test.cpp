#include "platform/png_file.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

namespace platform {
namespace {

// Decodes 8-bit RGBA PNG bytes with libpng's simplified reader.
std::vector<std::uint8_t> DecodeRgba(const std::vector<std::uint8_t>& bytes, int* width,
                                     int* height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    *width = int(image.width);
    *height = int(image.height);
    return pixels;
}

TEST(PngFile, EncodesPixelsTopRowFirstWithAlpha) {
    auto s = CreateDibSection(2, 2, PixelFormat::Bgra32, RowOrder::BottomUp);
    s->WritePixel(0, 0, MakeArgb(0x80, 0xff, 0x00, 0x00));
    s->WritePixel(1, 1, MakeArgb(0xff, 0x00, 0x00, 0xff));
    const std::vector<std::uint8_t> bytes = EncodePng(*s);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    int w = 0, h = 0;
    const std::vector<std::uint8_t> rgba = DecodeRgba(bytes, &w, &h);
    ASSERT_EQ(w, 2);
    ASSERT_EQ(h, 2);
    const std::uint8_t expected[16] = {0xff, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ASSERT_EQ(rgba.size(), 16u);
    EXPECT_EQ(std::memcmp(rgba.data(), expected, 16), 0);
}

TEST(PngFile, OpaqueModeForcesAlphaAndRgb565IsOpaque) {
    auto s = CreateDibSection(1, 1, PixelFormat::Bgra32, RowOrder::TopDown);
    int w = 0, h = 0;
    EXPECT_EQ(DecodeRgba(EncodePng(*s, PngAlpha::Opaque), &w, &h)[3], 0xff);
    auto t = CreateDibSection(1, 1, PixelFormat::Rgb565, RowOrder::TopDown);
    EXPECT_EQ(DecodeRgba(EncodePng(*t), &w, &h)[3], 0xff);
}

TEST(PngFile, WriteFailsForAnUnwritablePath) {
    auto s = CreateDibSection(1, 1, PixelFormat::Bgra32, RowOrder::TopDown);
    EXPECT_FALSE(WritePngFile(*s, "/nonexistent-directory/x.png"));
}

}  // namespace
}  // namespace platform
