// Fills, a cased line stack and picture and character markers drawn on a raster canvas, written
// out as a PNG ("fills_stacks_markers_probe.png" in the build folder of these tests), read back
// and checked at probe pixels.
#include "gis/draw/size_units.h"
#include "gis/map/character_marker.h"
#include "gis/map/fill_symbols.h"
#include "gis/map/line_symbols.h"
#include "gis/map/multi_layer_symbol.h"
#include "gis/map/picture_symbols.h"
#include "gis/map/tests/png_probe.h"
#include "gis/map/tests/symbol_test_support.h"

#include <gtest/gtest.h>

namespace Mirelon::Mapping::test {
namespace {

constexpr int W = 400, H = 200;

// Device rectangle (x1, y1)-(x2, y2) as a map polygon (map y = H - device y).
ravel::shp_t DeviceSquare(double x1, double y1, double x2, double y2)
{
    return MakeShape(ravel::shape_general_polygon,
                     {{x1, H - y1, x2, H - y1, x2, H - y2, x1, H - y2, x1, H - y1}});
}

ravel::shp_t DeviceLine(double x1, double y1, double x2, double y2)
{
    return Line({x1, H - y1, x2, H - y2});
}

std::unique_ptr<SimpleLineSymbol> Stroke(Colour colour, double widthMm)
{
    auto line = std::make_unique<SimpleLineSymbol>();
    line->SetColor(colour);
    line->SetWidth(widthMm);
    return line;
}

std::unique_ptr<Bitmap> Checker(Colour a, Colour b)
{
    auto picture = std::make_unique<Bitmap>(4, 4, Display::kBitmap32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const Colour c = ((x / 2 + y / 2) & 1) ? b : a;
            uint8_t* p = picture->pixels + y * picture->RowBytes() + 4 * x;
            p[0] = uint8_t(c >> 16);
            p[1] = uint8_t(c >> 8);
            p[2] = uint8_t(c);
            p[3] = uint8_t(c >> 24);
        }
    return picture;
}

bool Near(const Rgb& c, int r, int g, int b, int tolerance = 40)
{
    return std::abs(c.r - r) <= tolerance && std::abs(c.g - g) <= tolerance &&
           std::abs(c.b - b) <= tolerance;
}

TEST(RenderedPng, FillsStacksAndMarkers)
{
    RasterCanvas32 canvas(W, H, false);
    canvas.Clear(Display::kOpaqueWhite, nullptr);
    auto t = UnitTransformation(W, H);
    DrawContext context{&canvas, t.get()};

    // A green fill with a 1 mm black outline.
    SimpleFillSymbol solid;
    solid.SetColor(0xff00c000);
    solid.SetOutline(Stroke(0xff000000, 1));
    Symbol::Draw(solid, context, DeviceSquare(10, 10, 90, 90));
    // A red cross hatch on a transparent background.
    SimpleFillSymbol hatch;
    hatch.SetType(kFillCross);
    hatch.SetColor(0xff0000ff);
    hatch.SetColorBack(0x00000000);
    Symbol::Draw(hatch, context, DeviceSquare(110, 10, 190, 90));
    // A blue and yellow checker tiled.
    PictureFillSymbol picture;
    picture.Pattern().SetSource(Checker(0xffff0000, 0xff00ffff));
    Symbol::Draw(picture, context, DeviceSquare(210, 10, 290, 90));
    // Two crossing lines cased dark, filled light, drawn as one layer.
    MultiLayerSymbol cased;
    cased.AddLayer(Stroke(0xff202020, 3));
    cased.AddLayer(Stroke(0xff80e0ff, 2));
    Symbol::Draw(cased, context, DeviceLine(20, 150, 180, 150));
    Symbol::Draw(cased, context, DeviceLine(100, 110, 100, 190));
    cased.DrawFeatures(context, nullptr);
    // A triangle glyph (y up) in red with a black halo, about 30 pixels.
    CharacterMarkerSymbol glyph;
    {
        auto vertex = [](std::vector<uint8_t>& out, int x, int y, int command) {
            const int32_t v[2] = {x * 128 | (command & 1), y * 128 | (command >> 1)};
            for (int32_t w : v)
                for (int b = 0; b < 4; ++b)
                    out.push_back(uint8_t(uint32_t(w) >> (8 * b)));
        };
        std::vector<uint8_t> data;
        vertex(data, 0, 0, 0);
        vertex(data, 10, 0, 1);
        vertex(data, 5, 10, 1);
        glyph.SetGlyphData(Blob(data));
        glyph.SetSize(8);  // 30.24 device units for the 10-unit base: k = 3
        glyph.SetBase(double(Display::SizeToDevice(false, 8, t.get())) / 3, 10, 10);
        glyph.SetBoundingRect(RectF(0, 0, 10, 10));
        glyph.SetColor(0xff0000ff);
        glyph.SetHaloSize(0.5);
        glyph.SetHaloColor(0xff000000);
        glyph.SetTransparent(true);
        Symbol::Draw(glyph, context, Point(250, H - 150));
    }
    // A 40 x 20 green picture fitted into 30 pixels: 30 x 15.
    PictureMarkerSymbol pin;
    pin.SetSource([] {
        auto p = std::make_unique<Bitmap>(20, 40, Display::kBitmap32);
        for (size_t i = 0; i < p->RowBytes() * p->height; i += 4) {
            p->pixels[i] = 0;
            p->pixels[i + 1] = 0xa0;
            p->pixels[i + 2] = 0;
            p->pixels[i + 3] = 0xff;
        }
        return p;
    }());
    pin.SetSize(8);
    Symbol::Draw(pin, context, Point(340, H - 150));

    Bitmap image;
    ASSERT_TRUE(WriteAndReadPng(
        canvas, std::string(ORTELLE_PROBE_DIR) + "/fills_stacks_markers_probe.png", image));
    ASSERT_EQ(image.width, uint32_t(W));

    struct Probe {
        const char* what;
        int x, y;
        int r, g, b;
    } probes[] = {
        {"solid fill inside", 50, 50, 0, 192, 0},
        {"solid fill's outline", 10, 50, 0, 0, 0},
        {"beside the solid fill", 50, 96, 255, 255, 255},
        {"cased crossing: light over both casings", 100, 150, 255, 224, 128},
        {"horizontal casing", 60, 145, 32, 32, 32},
        {"horizontal fill", 60, 150, 255, 224, 128},
        {"vertical casing", 95, 120, 32, 32, 32},
        {"the vertical fill crosses the horizontal casing", 100, 145, 255, 224, 128},
        {"glyph inside", 250, 155, 255, 0, 0},
        {"glyph halo below its base", 250, 166, 0, 0, 0},
        {"beside the glyph", 236, 138, 255, 255, 255},
        {"picture marker centre", 340, 150, 0, 160, 0},
        {"picture marker inside its width", 353, 150, 0, 160, 0},
        {"above the picture marker (15 high)", 340, 140, 255, 255, 255},
    };
    for (const Probe& p : probes) {
        const Rgb c = PixelAt(image, p.x, p.y);
        EXPECT_TRUE(Near(c, p.r, p.g, p.b))
            << p.what << " at " << p.x << "," << p.y << ": " << c.r << " " << c.g << " " << c.b;
    }
    // The hatch: lines one pixel wide every 8 (15 of 64 pixels red), white between.
    int red = 0, white = 0;
    for (int y = 20; y < 84; ++y)
        for (int x = 120; x < 184; ++x) {
            const Rgb c = PixelAt(image, x, y);
            red += Near(c, 255, 0, 0, 60);
            white += Near(c, 255, 255, 255, 10);
        }
    EXPECT_NEAR(red, 64 * 15, 64);
    EXPECT_NEAR(white, 64 * 49, 64);
    // The checker: only blue and yellow inside.
    int blue = 0, yellow = 0;
    for (int y = 20; y < 80; ++y)
        for (int x = 220; x < 280; ++x) {
            const Rgb c = PixelAt(image, x, y);
            blue += Near(c, 0, 0, 255, 10);
            yellow += Near(c, 255, 255, 0, 10);
        }
    EXPECT_EQ(blue + yellow, 60 * 60);
    EXPECT_NEAR(blue, yellow, 200);
}

}  // namespace
}  // namespace Mirelon::Mapping::test
