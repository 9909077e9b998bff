// Symbols drawn on a raster canvas, written out as a PNG, read back and checked at probe pixels.
#include "gis/draw/png_picture.h"
#include "gis/draw/raster_canvas.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/tests/symbol_test_support.h"
#include "gis/map/text_symbol.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Mirelon::Mapping::test {
namespace {

using Display::Bitmap;
using Display::RasterCanvas32;

void Append(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void NoFlush(png_structp) {}

// The canvas's pixels as an RGBA PNG.
std::vector<uint8_t> EncodePng(RasterCanvas32& canvas)
{
    const int w = canvas.Width(), h = canvas.Height();
    std::vector<std::vector<uint8_t>> rows(size_t(h), std::vector<uint8_t>(size_t(w) * 4));
    std::vector<png_bytep> pointers;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Colour c = canvas.GetPixel(float(x), float(y));  // 0xAABBGGRR
            uint8_t* p = &rows[size_t(y)][size_t(x) * 4];
            p[0] = uint8_t(c);
            p[1] = uint8_t(c >> 8);
            p[2] = uint8_t(c >> 16);
            p[3] = 0xff;
        }
        pointers.push_back(rows[size_t(y)].data());
    }
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, Append, NoFlush);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Red, green, blue of a decoded 32-bit bitmap (bytes blue, green, red, alpha; rows bottom-up).
struct Rgb {
    int r, g, b;
};

Rgb PixelAt(const Bitmap& bitmap, int x, int y)
{
    const uint8_t* p = bitmap.pixels + (bitmap.height - 1 - uint32_t(y)) * bitmap.RowBytes() +
                       size_t(x) * 4;
    return {p[2], p[1], p[0]};
}

bool IsRed(const Rgb& c) { return c.r > 200 && c.g < 90 && c.b < 90; }
bool IsWhite(const Rgb& c) { return c.r > 240 && c.g > 240 && c.b > 240; }
bool IsBlue(const Rgb& c) { return c.b > 150 && c.r < 120 && c.g < 120; }

struct Box {
    int x1 = 1 << 20, y1 = 1 << 20, x2 = -1, y2 = -1;
};

Box BlueInk(const Bitmap& bitmap, int x0, int y0, int x1, int y1)
{
    Box b;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (IsBlue(PixelAt(bitmap, x, y))) {
                b.x1 = std::min(b.x1, x);
                b.y1 = std::min(b.y1, y);
                b.x2 = std::max(b.x2, x);
                b.y2 = std::max(b.y2, y);
            }
    return b;
}

TEST(RenderedPng, MarkersOfEveryStyleAndTurnedTexts)
{
    const int W = 420, H = 200;
    RasterCanvas32 canvas(W, H, false);
    canvas.Clear(Display::kOpaqueWhite, nullptr);
    auto t = UnitTransformation(W, H);
    DrawContext context{&canvas, t.get()};
    // Markers 8 mm wide (half size 15) along device row 50, one style every 60 pixels, outlined
    // in their own colour so that the crosses are 8 pixels thick.
    for (int style = 0; style < 5; ++style) {
        SimpleMarkerSymbol m;
        m.SetStyle(style);
        m.SetColor(0xff0000ff);
        m.SetOutlineColor(0xff0000ff);
        m.SetOutlineSize(1);
        Symbol::Draw(m, context, Point(40 + 60 * style, H - 50));
    }
    // The same word upright and turned a quarter.
    for (double angle : {0.0, 90.0}) {
        SimpleTextSymbol text;
        text.SetText(u"HHHHHH");
        text.SetSize(5);
        text.GetFont().colour = 0xffff0000;
        text.GetFont().angle = angle;
        text.GetFont().horizontalAlign = 1;
        text.GetFont().verticalAlign = 1;
        Symbol::Draw(text, context, Point(angle == 0 ? 100 : 350, H - 140));
    }

    const std::vector<uint8_t> png = EncodePng(canvas);
    ASSERT_FALSE(png.empty());
    const std::string path = testing::TempDir() + "symbols_probe.png";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(png.data(), 1, png.size(), f);
        std::fclose(f);
    }
    Bitmap image;
    ASSERT_TRUE(Display::LoadPngFromMemory(png.data(), png.size(), image));
    ASSERT_EQ(image.width, uint32_t(W));

    struct Probe {
        const char* what;
        int x, y;
        bool red;
    } probes[] = {
        {"circle centre", 40, 50, true},
        {"circle left edge inside", 28, 50, true},
        {"circle corner outside", 40 + 13, 50 + 13, false},
        {"square centre", 100, 50, true},
        {"square corner inside", 100 + 12, 50 - 12, true},
        {"square beyond", 100 + 22, 50, false},
        {"cross top arm", 160, 50 - 12, true},
        {"cross right arm", 160 + 12, 50, true},
        {"cross between arms", 160 + 10, 50 - 10, false},
        {"diagonal cross arm", 220 + 10, 50 + 10, true},
        {"diagonal cross upper arm", 220 - 10, 50 - 10, true},
        {"diagonal cross between arms", 220, 50 - 12, false},
        {"diamond centre", 280, 50, true},
        {"diamond tip", 280, 50 - 12, true},
        {"diamond corner outside", 280 + 11, 50 + 11, false},
    };
    for (const Probe& p : probes) {
        const Rgb c = PixelAt(image, p.x, p.y);
        EXPECT_TRUE(p.red ? IsRed(c) : IsWhite(c))
            << p.what << " at " << p.x << "," << p.y << ": " << c.r << " " << c.g << " " << c.b;
    }
    const Box upright = BlueInk(image, 0, 100, 250, H);
    const Box turned = BlueInk(image, 250, 0, W, H);
    ASSERT_GE(upright.x2, 0);
    ASSERT_GE(turned.x2, 0);
    EXPECT_GT(upright.x2 - upright.x1, 2 * (upright.y2 - upright.y1));
    EXPECT_GT(turned.y2 - turned.y1, 2 * (turned.x2 - turned.x1));
    // Both centred on their anchor.
    EXPECT_NEAR((upright.x1 + upright.x2) / 2.0, 100, 3);
    EXPECT_NEAR((turned.y1 + turned.y2) / 2.0, 140, 3);
    EXPECT_NEAR((turned.x1 + turned.x2) / 2.0, 350, 3);
}

}  // namespace
}  // namespace Mirelon::Mapping::test
