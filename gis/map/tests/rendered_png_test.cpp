// Symbols drawn on a raster canvas, written out as a PNG, read back and checked at probe pixels.
#include "gis/draw/png_picture.h"
#include "gis/draw/raster_canvas.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/tests/png_probe.h"
#include "gis/map/tests/symbol_test_support.h"
#include "gis/map/text_symbol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Mirelon::Mapping::test {
namespace {

using Display::Bitmap;
using Display::RasterCanvas32;

// The limits leave room for blended edge pixels and don't overlap: no pixel counts as two of the
// three colours, and many in-between shades count as none.
bool IsRed(const Rgb& c) { return c.r > 200 && c.g < 90 && c.b < 90; }
bool IsWhite(const Rgb& c) { return c.r > 240 && c.g > 240 && c.b > 240; }
bool IsBlue(const Rgb& c) { return c.b > 150 && c.r < 120 && c.g < 120; }

struct Box {
    // Starts inside out, so the first pixel found sets all four sides. If x2 is still -1, nothing
    // was found. The sides are inclusive: a single pixel gives x1 equal to x2.
    int x1 = 1 << 20, y1 = 1 << 20, x2 = -1, y2 = -1;
};

Box BlueInk(const Bitmap& bitmap, int x0, int y0, int x1, int y1)
{
    Box b;
    // The search area excludes x1 and y1 themselves, so neighbouring areas can share a border
    // without counting a pixel twice.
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
        // Map y grows upwards, so H - 50 lands on device row 50. The centres are at x = 40, 100,
        // 160, 220 and 280, which the probes below repeat.
        Symbol::Draw(m, context, Point(40 + 60 * style, H - 50));
    }
    // The same word upright and turned a quarter.
    for (double angle : {0.0, 90.0}) {
        SimpleTextSymbol text;
        text.SetText(u"HHHHHH");
        text.SetSize(5);
        // Colour words hold blue above green and red, so this is opaque blue, kept apart from the
        // red markers for BlueInk.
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
    // Decodes the bytes in memory and not the file, so a failure to write the file doesn't affect
    // the result.
    ASSERT_TRUE(Display::LoadPngFromMemory(png.data(), png.size(), image));
    ASSERT_EQ(image.width, uint32_t(W));

    struct Probe {
        const char* what;
        int x, y;
        // False means that the pixel must be white, not merely something other than red.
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
    // The offsets stay clear of the edges. At (13, 13) a pixel is 18.4 from the circle's centre,
    // outside its radius of 15, while (12, 12) is inside the square. For the diamond 11 + 11 = 22
    // exceeds 15.
    for (const Probe& p : probes) {
        const Rgb c = PixelAt(image, p.x, p.y);
        EXPECT_TRUE(p.red ? IsRed(c) : IsWhite(c))
            << p.what << " at " << p.x << "," << p.y << ": " << c.r << " " << c.g << " " << c.b;
    }
    const Box upright = BlueInk(image, 0, 100, 250, H);
    const Box turned = BlueInk(image, 250, 0, W, H);
    // Catches a text that left no ink before the empty box's numbers reach the comparisons below.
    ASSERT_GE(upright.x2, 0);
    ASSERT_GE(turned.x2, 0);
    // Six letters in a row are much wider than high, so the longer side shows which way the text
    // runs: across for the upright one, down the image for the turned one.
    EXPECT_GT(upright.x2 - upright.x1, 2 * (upright.y2 - upright.y1));
    EXPECT_GT(turned.y2 - turned.y1, 2 * (turned.x2 - turned.x1));
    // Both centred on their anchor.
    EXPECT_NEAR((upright.x1 + upright.x2) / 2.0, 100, 3);
    EXPECT_NEAR((turned.y1 + turned.y2) / 2.0, 140, 3);
    EXPECT_NEAR((turned.x1 + turned.x2) / 2.0, 350, 3);
}

}  // namespace
}  // namespace Mirelon::Mapping::test
