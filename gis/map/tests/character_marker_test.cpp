#include "gis/draw/size_units.h"
#include "gis/map/character_marker.h"
#include "gis/map/glyph_picture.h"
#include "gis/map/multi_layer_symbol.h"
#include "gis/map/tests/recording_canvas.h"
#include "gis/map/tests/symbol_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Mirelon::Mapping::test {
namespace {

using namespace System;

enum GlyphCommand { kMove = 0, kLineTo = 1, kCurve3 = 2, kCurve4 = 3 };

// Appends one stored vertex: each coordinate with 6 fractional bits, shifted left by one, the
// command's low bit in x and its high bit in y.
void Vertex(std::vector<uint8_t>& out, double x, double y, int command)
{
    const int32_t vx = int32_t(std::lround(x * 64)) * 2 | (command & 1);
    const int32_t vy = int32_t(std::lround(y * 64)) * 2 | (command >> 1);
    for (int32_t v : {vx, vy})
        for (int b = 0; b < 4; ++b)
            out.push_back(uint8_t(uint32_t(v) >> (8 * b)));
}

// A triangle in a 10 x 10 glyph cell: move to, two line-tos, closed by the reader.
std::vector<uint8_t> Triangle()
{
    std::vector<uint8_t> data;
    Vertex(data, 0, 0, kMove);
    Vertex(data, 10, 0, kLineTo);
    Vertex(data, 5, 10, kLineTo);
    return data;
}

// A marker whose Size maps to BaseSize exactly (k = 1) on the transformation.
void Configure(CharacterMarkerSymbol& marker, const DisplayTransformation& t,
           const std::vector<uint8_t>& glyph)
{
    marker.SetSize(10);
    marker.SetBase(double(Display::SizeToDevice(false, 10, &t)), 10, 10);
    marker.SetBoundingRect(RectF(0, 0, 10, 10));
    marker.SetGlyphData(Blob(glyph));
    marker.SetColor(0xff0000ff);
    marker.SetTransparent(true);
}

Colour At(const Display::Bitmap& b, int x, int row)
{
    const uint8_t* p = b.pixels + size_t(row) * b.RowBytes() + 4 * size_t(x);
    return Colour(p[2]) | Colour(p[1]) << 8 | Colour(p[0]) << 16 | Colour(p[3]) << 24;
}

TEST(CharacterMarker, PictureSizesFollowScaleAngleAndHalo)
{
    // cw = k x BaseWidth + 2 = 12; the turned cell's box plus one, truncated, rounded up to
    // even; the halo adds trunc(2h) on each axis.
    struct Case {
        const char* name;
        double angle;
        double haloMm;
        uint32_t width;
    } cases[] = {
        {"upright", 0, 0, 14},                      // trunc(12 + 1) = 13 -> 14
        {"45 degrees", 45, 0, 18},                  // trunc(12 sqrt 2 + 1) = 17 -> 18
        {"0.5 mm halo: h = 1.89, 3 wider", 0, 0.5, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        CharacterMarkerSymbol marker;
        Configure(marker, *t, Triangle());
        marker.SetAngle(c.angle);
        marker.SetHaloSize(c.haloMm);
        Symbol::Prepare(marker, context);
        ASSERT_NE(marker.GlyphPicture(), nullptr);
        EXPECT_EQ(marker.GlyphPicture()->width, c.width);
        EXPECT_EQ(marker.GlyphPicture()->height, c.width);
        EXPECT_EQ(marker.HaloPicture() != nullptr, c.haloMm != 0);
        if (marker.HaloPicture()) {
            EXPECT_EQ(marker.HaloPicture()->width, c.width);
        }
    }
}

TEST(CharacterMarker, TriangleGlyphIsFilledAndClosedWithYUp)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    CharacterMarkerSymbol marker;
    Configure(marker, *t, Triangle());
    Symbol::Prepare(marker, context);
    const Display::Bitmap* glyph = marker.GlyphPicture();
    ASSERT_NE(glyph, nullptr);
    // Glyph (x, y) lands on column x - 5 + 7 and memory row y - 5 + 7.
    EXPECT_EQ(At(*glyph, 7, 4), 0xff0000ffu);   // glyph (5, 2): inside
    EXPECT_EQ(At(*glyph, 4, 3), 0xff0000ffu);   // glyph (2, 1): inside, near the base
    EXPECT_EQ(At(*glyph, 3, 11) >> 24, 0u);     // glyph (1, 9): beside the apex, outside
    EXPECT_EQ(At(*glyph, 11, 11) >> 24, 0u);
    EXPECT_EQ(At(*glyph, 0, 0), 0u);            // transparent background
}

TEST(CharacterMarker, OpaqueBackgroundAndHaloRing)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    CharacterMarkerSymbol marker;
    Configure(marker, *t, Triangle());
    marker.SetTransparent(false);
    marker.SetBgColor(0xff00ff00);
    marker.SetHaloSize(0.5);
    marker.SetHaloColor(0xffff0000);
    Symbol::Prepare(marker, context);
    const Display::Bitmap* glyph = marker.GlyphPicture();
    const Display::Bitmap* halo = marker.HaloPicture();
    ASSERT_NE(glyph, nullptr);
    ASSERT_NE(halo, nullptr);
    EXPECT_EQ(At(*glyph, 0, 0), 0xff00ff00u);
    // Centred at (8, 8) with the halo: glyph (5, 0), the base's middle, is on the halo's stroke.
    EXPECT_EQ(At(*halo, 8, 3), 0xffff0000u);
}

TEST(CharacterMarker, DrawsHaloThenGlyphCentredOnTheOffsetPoint)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    CharacterMarkerSymbol marker;
    Configure(marker, *t, Triangle());
    marker.SetHaloSize(0.5);
    Symbol::Draw(marker, context, Point(40, 60));  // device (40, 40)
    ASSERT_EQ(canvas.calls.size(), 2u);
    EXPECT_EQ(canvas.calls[0].bitmap, marker.HaloPicture());
    EXPECT_EQ(canvas.calls[1].bitmap, marker.GlyphPicture());
    EXPECT_EQ(canvas.calls[1].flags, 0);  // first memory row at the bottom
    // Width 17: half 8 each side.
    EXPECT_EQ(canvas.calls[1].rect, RectF(32, 32, 48, 48));
}

TEST(CharacterMarker, HalosOfAStackComeBeforeAnyGlyph)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    MultiLayerSymbol stack;
    CharacterMarkerSymbol* layers[2];
    for (auto*& layer : layers) {
        auto marker = std::make_unique<CharacterMarkerSymbol>();
        Configure(*marker, *t, Triangle());
        marker->SetHaloSize(0.5);
        layer = marker.get();
        stack.AddLayer(std::move(marker));
    }
    Symbol::Draw(stack, context, Point(40, 60));
    ASSERT_EQ(canvas.calls.size(), 4u);
    EXPECT_EQ(canvas.calls[0].bitmap, layers[0]->HaloPicture());
    EXPECT_EQ(canvas.calls[1].bitmap, layers[1]->HaloPicture());
    EXPECT_EQ(canvas.calls[2].bitmap, layers[0]->GlyphPicture());
    EXPECT_EQ(canvas.calls[3].bitmap, layers[1]->GlyphPicture());
}

TEST(CharacterMarker, DamagedGlyphDataDrawsNothing)
{
    std::vector<uint8_t> cutCurve;
    Vertex(cutCurve, 0, 0, kMove);
    Vertex(cutCurve, 10, 0, kLineTo);
    Vertex(cutCurve, 5, 10, kCurve3);  // the curve's end point is missing
    std::vector<uint8_t> cutCubic = Triangle();
    Vertex(cutCubic, 5, 10, kCurve4);
    Vertex(cutCubic, 5, 10, kCurve4);  // one of the cubic's points is missing
    std::vector<uint8_t> partVertex = Triangle();
    partVertex.resize(partVertex.size() + 5, 0x7f);  // 5 bytes of a fourth vertex
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        size_t usable;
        bool inked;
    } cases[] = {
        {"5 bytes", {1, 2, 3, 4, 5}, 0, false},
        {"a quadratic curve cut short", cutCurve, 0, false},
        {"a cubic curve cut short", cutCubic, 0, false},
        {"a part vertex at the end is left out", partVertex, 24, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so that a read past the end is caught.
        ravel::blob_t blob = Blob(c.data);
        EXPECT_EQ(UsableGlyphBytes(blob.data(), blob.size()), c.usable);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        CharacterMarkerSymbol marker;
        Configure(marker, *t, c.data);
        Symbol::Prepare(marker, context);
        const Display::Bitmap* glyph = marker.GlyphPicture();
        ASSERT_NE(glyph, nullptr);
        bool inked = false;
        for (uint32_t y = 0; y < glyph->height; ++y)
            for (uint32_t x = 0; x < glyph->width; ++x)
                inked |= (At(*glyph, int(x), int(y)) >> 24) != 0;
        EXPECT_EQ(inked, c.inked);
    }
}

TEST(CharacterMarker, GlyphsScaledFarBeyondThePictureDrawNothingAndEndAtOnce)
{
    // A tiny base size with an empty cell keeps the picture small while the scale k is huge: a
    // curve millions of glyph units long would otherwise be flattened into an endless number
    // of steps before the rasteriser clips it.
    std::vector<uint8_t> data;
    Vertex(data, 0, 0, kMove);
    Vertex(data, 4000000, 4000000, kCurve3);
    Vertex(data, 0, 8000000, kCurve3);
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    CharacterMarkerSymbol marker;
    Configure(marker, *t, data);
    marker.SetBase(1e-6, 0, 0);
    Symbol::Prepare(marker, context);
    const Display::Bitmap* glyph = marker.GlyphPicture();
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->width, 4u);  // trunc(2 + 1) rounded up to even
    for (uint32_t y = 0; y < glyph->height; ++y)
        for (uint32_t x = 0; x < glyph->width; ++x)
            EXPECT_EQ(At(*glyph, int(x), int(y)), 0u);
}

TEST(CharacterMarker, UnusableSizesGiveNoPictures)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double baseSize, baseWidth, sizeMm;
    } cases[] = {
        {"base size 0", 0, 10, 10},
        {"negative base size", -5, 10, 10},
        {"size not a number", 37.8, 10, nan},
        {"base width infinite", 37.8, std::numeric_limits<double>::infinity(), 10},
        {"picture side above 4096", 37.8, 5000, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        CharacterMarkerSymbol marker;
        Configure(marker, *t, Triangle());
        marker.SetSize(c.sizeMm);
        marker.SetBase(c.baseSize, c.baseWidth, 10);
        Symbol::Draw(marker, context, Point(40, 60));
        EXPECT_EQ(marker.GlyphPicture(), nullptr);
        EXPECT_TRUE(canvas.calls.empty());
    }
}

}  // namespace
}  // namespace Mirelon::Mapping::test
