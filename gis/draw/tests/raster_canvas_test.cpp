/*
 * Runs one set of tests over four raster canvas classes that differ in pixel format, alpha storage
 * and row order. A CanvasKind carries a factory and the traits that choose the expected result,
 * and ReadBack turns a stored colour into what GetPixel should return after the loss of bits. The
 * parameterised tests cover clearing, clipping, blending, casts and memory layout. The tests after
 * them deal with single classes, with agreement between GDI and raster clipping, with the choice
 * of class by screen format, and with whole pictures compared by hash.
 */
#include "gis/draw/raster_canvas.h"

#include "gis/draw/gdi_canvas.h"
#include "gis/draw/tests/canvas_test_support.h"

#include "platform/screen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace Mirelon::Display {
namespace {

// One canvas class under test. The make arguments are width, height and bottomUp. The surfaceId is
// the id that CastTo must answer for this class, and it also marks out ImageCanvas where its
// layout or casts differ. A new class needs its flags set correctly here, since the expected
// colours are derived from them.
struct CanvasKind {
    std::string name;
    std::function<std::unique_ptr<RasterCanvas>(float, float, bool)> make;
    int32_t surfaceId;
    bool rgb565;
    bool alphaPlane;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CanvasKind. Without it a failing test would print the parameter as raw bytes.
void PrintTo(const CanvasKind& kind, std::ostream* out) { *out << kind.name; }

std::vector<CanvasKind> AllKinds()
{
    return {
        {"RasterCanvas32", [](float w, float h, bool b) { return std::make_unique<RasterCanvas32>(w, h, b); },
         CanvasClassIds::ScreenSurface32, false, false},
        {"RasterCanvas565", [](float w, float h, bool b) { return std::make_unique<RasterCanvas565>(w, h, b); },
         CanvasClassIds::ScreenSurface565, true, false},
        {"RasterCanvas565A", [](float w, float h, bool b) { return std::make_unique<RasterCanvas565A>(w, h, b); },
         CanvasClassIds::ScreenSurface565Alpha, true, true},
        {"ImageCanvas", [](float w, float h, bool b) { return std::make_unique<ImageCanvas>(w, h, b); },
         CanvasClassIds::ImageSurface, false, false},
    };
}

class RasterCanvasKinds : public ::testing::TestWithParam<CanvasKind> {};

// The colour a pixel reads back as after storing c: rgb565 keeps 5-6-5 bits, alpha per class.
Colour ReadBack(const CanvasKind& kind, Colour c)
{
    if (!kind.rgb565)
        return c;
    // Red is the low byte. For 0xff336699 red 153 becomes 152, green 102 becomes 100 and blue 51
    // becomes 48. Without an alpha plane there is nowhere to keep alpha, so it reads as 255.
    const uint8_t r = uint8_t(c) >> 3 << 3, g = uint8_t(c >> 8) >> 2 << 2, b = uint8_t(c >> 16) >> 3 << 3;
    return MakeColour(r, g, b, kind.alphaPlane ? uint8_t(c >> 24) : 0xff);
}

TEST_P(RasterCanvasKinds, NewCanvasReadsTransparentWhite)
{
    const CanvasKind& kind = GetParam();
    auto canvas = kind.make(7, 5, false);
    ASSERT_EQ(canvas->Width(), 7);
    ASSERT_EQ(canvas->Height(), 5);
    // White 255 loses its low bits in 5-6-5 and reads 248, 252, 248. Only the class without alpha
    // storage reports the fresh surface as opaque.
    const Colour expected = !kind.rgb565       ? 0x00ffffffu
                            : kind.alphaPlane ? MakeColour(248, 252, 248, 0)
                                              : MakeColour(248, 252, 248, 255);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            ASSERT_EQ(canvas->GetPixel(float(x), float(y)), expected) << x << "," << y;
}

TEST_P(RasterCanvasKinds, PixelReadsOutsideTheSurfaceGiveZero)
{
    auto canvas = GetParam().make(4, 4, false);
    // Coordinate 4 is the first one past a 4-pixel side. 1e30 does not fit an int, and converting
    // it would be undefined behaviour, so the range has to be tested on the float.
    for (auto [x, y] : {std::pair{-1.0f, 0.0f}, {0.0f, -1.0f}, {4.0f, 0.0f}, {0.0f, 4.0f},
                        {1e30f, 1e30f}, {-1e30f, 2.0f}})
        EXPECT_EQ(canvas->GetPixel(x, y), 0u) << x << "," << y;
    canvas->SetPixel(1, 1, 0xff0000ff);  // leaves a raster canvas unchanged
    EXPECT_EQ(canvas->GetPixel(1, 1), ReadBack(GetParam(), 0x00ffffff));
}

TEST_P(RasterCanvasKinds, ClearOfARectangleChangesExactlyItsPixels)
{
    const CanvasKind& kind = GetParam();
    auto canvas = kind.make(6, 6, false);
    const Colour red = 0x800000ff;  // half-transparent red, stored without blending
    RectF rect(0, 0, 2, 2);
    canvas->SetOrigin(PointF{1, 1});
    canvas->Clear(red, &rect);
    // The rgb565 classes add the origin to the rectangle; the 32-bit classes do not.
    const int shift = kind.rgb565 ? 1 : 0;
    // Counting the changed pixels covers the outside: the four inside must hold red, so a total of
    // 4 = 2 x 2 leaves no room for a stray pixel elsewhere.
    int changed = 0;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            const bool inside = x >= shift && x < shift + 2 && y >= shift && y < shift + 2;
            const Colour c = canvas->GetPixel(float(x), float(y));
            changed += c != ReadBack(kind, 0x00ffffff);
            if (inside) {
                EXPECT_EQ(c, ReadBack(kind, red)) << x << "," << y;
            }
        }
    EXPECT_EQ(changed, 4);
}

TEST_P(RasterCanvasKinds, WholeClearIgnoresTheClipRectangle)
{
    const CanvasKind& kind = GetParam();
    auto canvas = kind.make(5, 5, false);
    // This clip admits the single pixel (1, 1), so both corners read below lie outside it and
    // change only because a clear without a rectangle passes the clip by.
    RectF clip(1, 1, 2, 2);
    canvas->SetClipRect(clip);
    canvas->Clear(0xff336699, nullptr);
    EXPECT_EQ(canvas->GetPixel(0, 0), ReadBack(kind, 0xff336699));
    EXPECT_EQ(canvas->GetPixel(4, 4), ReadBack(kind, 0xff336699));
    // Zero is stored like other colours, not taken as "nothing to do". It reads back as 0 where
    // alpha is kept and as opaque black on the class without alpha.
    canvas->Clear(0, nullptr);
    EXPECT_EQ(canvas->GetPixel(3, 3), ReadBack(kind, 0));
}

TEST_P(RasterCanvasKinds, ClipRectangleIsShiftedByTheOrigin)
{
    const CanvasKind& kind = GetParam();
    auto canvas = kind.make(40, 40, false);
    canvas->SetOrigin(PointF{5, 5});
    EXPECT_EQ(canvas->GetOrigin(), (PointF{5, 5}));
    // The origin is added when the clip is set: 10 + 5 = 15 and 20 + 5 = 25. GetClipRect returns
    // the shifted rectangle in surface coordinates.
    canvas->SetClipRect(RectF(10, 10, 20, 20));
    EXPECT_EQ(canvas->GetClipRect(), RectF(15, 15, 25, 25));
    Brush black;
    black.colour = 0xff000000;
    canvas->DrawRect(nullptr, &black, RectF(-10, -10, 40, 40));
    const Colour white = ReadBack(kind, 0x00ffffff);
    // The clip is half-open. Pixels 15 to 24 are drawn, while 14 and 25 keep the initial white,
    // which pins down both edges on both axes.
    for (int v : {15, 20, 24}) {
        EXPECT_EQ(canvas->GetPixel(float(v), 20), ReadBack(kind, 0xff000000)) << v;
        EXPECT_EQ(canvas->GetPixel(20, float(v)), ReadBack(kind, 0xff000000)) << v;
    }
    for (int v : {14, 25}) {
        EXPECT_EQ(canvas->GetPixel(float(v), 20), white) << v;
        EXPECT_EQ(canvas->GetPixel(20, float(v)), white) << v;
    }
    // BeginDraw drops the clip and goes back to the full surface, 0 to 40, with no trace of the
    // origin's shift of 5 in the rectangle.
    canvas->BeginDraw();
    EXPECT_EQ(canvas->GetClipRect(), RectF(0, 0, 40, 40));
}

TEST_P(RasterCanvasKinds, EmptyClipRectangleAdmitsNoPixel)
{
    const CanvasKind& kind = GetParam();
    const Colour white = ReadBack(kind, 0x00ffffff);
    Brush black;
    black.colour = 0xff000000;
    // Beyond the surface, of zero width, and of zero height: each leaves nothing drawable, the
    // top-left corner included.
    for (const RectF& clip : {RectF(30, 30, 40, 40), RectF(5, 0, 5, 20), RectF(0, 7, 20, 7),
                              RectF(-10, -10, -2, -2)}) {
        // A new canvas for each clip keeps one case from hiding behind pixels left by another.
        auto canvas = kind.make(20, 20, false);
        canvas->SetClipRect(clip);
        const RectF all(0, 0, 20, 20);
        // Clear with a rectangle obeys the clip, unlike the clear without one. Red and black are
        // both tried, so a pixel that escapes the clip shows up whichever call let it through.
        canvas->Clear(0xff0000ff, &all);
        canvas->DrawRect(nullptr, &black, RectF(-5, -5, 25, 25));
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x)
                ASSERT_EQ(canvas->GetPixel(float(x), float(y)), white)
                    << clip.x1 << "," << clip.y1 << "," << clip.x2 << "," << clip.y2 << " at "
                    << x << "," << y;
    }
}

TEST_P(RasterCanvasKinds, ClipPolygonsLimitFillsUntilTheNextPass)
{
    const CanvasKind& kind = GetParam();
    auto canvas = kind.make(40, 40, false);
    // The counts split these eight points into two rings of four. The inner ring runs the opposite
    // way round to the outer one, so it is a hole under the even-odd rule and under the nonzero
    // winding rule alike.
    const PointF ring[] = {{5, 5}, {35, 5}, {35, 35}, {5, 35}, {15, 15}, {15, 25}, {25, 25}, {25, 15}};
    const int32_t counts[] = {4, 4};
    canvas->SetClipPolygons(ring, counts, 2);
    Brush black;
    black.colour = 0xff000000;
    // The rectangle reaches one pixel past the surface because the border pixels of a fill are
    // only half covered. Starting at 0 would leave column 0 blended instead of plain black.
    canvas->DrawRect(nullptr, &black, RectF(-1, -1, 41, 41));
    const Colour white = ReadBack(kind, 0x00ffffff);
    const Colour drawn = ReadBack(kind, 0xff000000);
    EXPECT_EQ(canvas->GetPixel(10, 10), drawn);
    EXPECT_EQ(canvas->GetPixel(20, 20), white);  // the hole
    EXPECT_EQ(canvas->GetPixel(2, 2), white);    // outside the outer ring
    canvas->BeginDraw();                          // the region no longer limits drawing
    canvas->DrawRect(nullptr, &black, RectF(-1, -1, 41, 41));
    EXPECT_EQ(canvas->GetPixel(20, 20), drawn);
    EXPECT_EQ(canvas->GetPixel(2, 2), drawn);
}

TEST_P(RasterCanvasKinds, BlendsAHalfTransparentFillByItsRule)
{
    const CanvasKind& kind = GetParam();
    auto canvas = kind.make(12, 12, false);
    Brush red;
    red.colour = 0x800000ff;  // red, alpha 128
    // No pen is passed, so the result comes from the brush alone. The pixel read is well away from
    // the border, whose half coverage would scale the alpha of 128 down.
    canvas->DrawRect(nullptr, &red, RectF(0, 0, 10, 10));
    // Pixel (5, 5) is fully covered. Over the fresh transparent white:
    //  32-bit: a = 128 over d = 0: alpha 128 and the colour unchanged (no tint from a transparent
    //          pixel);
    //  rgb565: white widens to (248, 252, 248); each channel moves by (s - d) * 128 / 256:
    //          r 248 + 3 = 251 -> 31 -> 248, g 252 - 126 = 126 -> 31 -> 124, b 248 - 124 = 124
    //          -> 15 -> 120; the alpha plane combines 0 with 128 into 128.
    const Colour expected = !kind.rgb565       ? MakeColour(255, 0, 0, 128)
                            : kind.alphaPlane ? MakeColour(248, 124, 120, 128)
                                              : MakeColour(248, 124, 120, 255);
    EXPECT_EQ(canvas->GetPixel(5, 5), expected);

    // Over opaque blue: a = 128, d = 255 gives (127, 0, 127, 255) on 32 bits; rgb565 moves
    // (0, 0, 248) to r 127 -> 15 -> 120, b 124 -> 15 -> 120; alpha 255 stays 255.
    canvas->Clear(0xffff0000, nullptr);
    canvas->DrawRect(nullptr, &red, RectF(0, 0, 10, 10));
    EXPECT_EQ(canvas->GetPixel(5, 5),
              kind.rgb565 ? MakeColour(120, 0, 120, 255) : MakeColour(127, 0, 127, 255));
}

TEST_P(RasterCanvasKinds, CastsBitmapRecordAndCompatibleCanvases)
{
    const CanvasKind& kind = GetParam();
    auto canvas = kind.make(9, 3, true);
    // The class id is the common Canvas id for all four classes, so callers tell them apart by
    // asking CastTo for a surface id.
    EXPECT_EQ(canvas->GetClassId(), CanvasClassIds::Canvas);
    EXPECT_EQ(canvas->CastTo(CanvasClassIds::Canvas), static_cast<Canvas*>(canvas.get()));
    EXPECT_NE(canvas->CastTo(kind.surfaceId), nullptr);
    EXPECT_EQ(canvas->CastTo(CanvasClassIds::GdiCanvas), nullptr);
    // ImageCanvas is the one class here that answers as a pixel buffer and not as a device context
    // surface. The other three do the reverse.
    const bool image = kind.surfaceId == CanvasClassIds::ImageSurface;
    EXPECT_EQ(canvas->CastTo(CanvasClassIds::DeviceContextSurface) != nullptr, !image);
    EXPECT_EQ(canvas->CastTo(CanvasClassIds::PixelBuffer) != nullptr, image);
    EXPECT_EQ(canvas->GetDeviceKind(), kDeviceScreen);

    const Bitmap* bitmap = canvas->GetBitmap();
    EXPECT_EQ(bitmap->width, 9u);
    EXPECT_EQ(bitmap->height, 3u);
    EXPECT_EQ(bitmap->format, kind.rgb565 ? kBitmap16d : kBitmap32);
    EXPECT_NE(bitmap->pixels, nullptr);

    // The new canvas takes over the class and the bottom-up order of this one, and its size is cut
    // to whole pixels, 4.9 x 2.2 to 4 x 2. The downcast to RasterCanvas depends on the class being
    // kept, so the surface id is asserted before the pointer is used.
    auto other = canvas->CreateCompatible(4.9f, 2.2f);
    auto* raster = static_cast<RasterCanvas*>(other->CastTo(CanvasClassIds::Canvas));
    ASSERT_NE(other->CastTo(kind.surfaceId), nullptr);
    EXPECT_EQ(raster->Width(), 4);
    EXPECT_EQ(raster->Height(), 2);
    EXPECT_TRUE(raster->BottomUp());

    canvas->SetBrushOrigin(PointF{3, 4});
    EXPECT_EQ(canvas->GetBrushOrigin(), (PointF{3, 4}));
}

TEST_P(RasterCanvasKinds, BottomUpPutsRowZeroAtTheDisplayedBottom)
{
    const CanvasKind& kind = GetParam();
    // Displayed order: the DIB sections keep the bottom row first in memory, the image canvas
    // the top row.
    const bool memoryBottomFirst = kind.surfaceId != CanvasClassIds::ImageSurface;
    for (bool bottomUp : {false, true}) {
        auto canvas = kind.make(3, 4, bottomUp);
        RectF first(0, 0, 1, 1);
        canvas->Clear(0xff000000, &first);
        const Bitmap* bitmap = canvas->GetBitmap();
        const size_t rowBytes = bitmap->RowBytes();
        const bool atDisplayedBottom = bottomUp;
        // Row 0 is first in memory when the displayed end it sits at is also the end that memory
        // starts with. A bottom-up DIB section gives memory row 0, a top-down one gives row 3.
        // ImageCanvas is the mirror image: bottom-up gives 3, top-down gives 0.
        const size_t memoryRow = (atDisplayedBottom == memoryBottomFirst) ? 0 : 3;
        const uint8_t* p = bitmap->pixels + memoryRow * rowBytes;
        EXPECT_EQ(p[0], 0) << bottomUp;  // black: blue byte (or low rgb565 byte) is 0
        EXPECT_EQ(p[1], 0) << bottomUp;
        // This is the row at the other end of memory, still white from construction. Checking it
        // proves that the clear hit one end and did not blacken both.
        const uint8_t* other = bitmap->pixels + (3 - memoryRow) * rowBytes;
        EXPECT_NE(other[0], 0) << bottomUp;
        EXPECT_EQ(canvas->GetPixel(0, 0), ReadBack(kind, 0xff000000));
    }
}

TEST_P(RasterCanvasKinds, SizesOutOfRangeGiveAnEmptyCanvasThatDrawsNothing)
{
    // 0.5 is cut to 0 pixels, 1e9 is too large, and NaN fails every ordered comparison, so a test
    // written only as "side < 1" would let it through.
    for (float side : {0.0f, -5.0f, 0.5f, 1e9f, float(NAN)}) {
        auto canvas = GetParam().make(side, 10, false);
        // The width is 0 although the height of 10 is valid: one unusable side empties the canvas.
        // The calls below must then return without touching pixels, since none exist.
        EXPECT_EQ(canvas->Width(), 0);
        Pen pen;
        Brush brush;
        canvas->DrawRect(&pen, &brush, RectF(0, 0, 5, 5));
        canvas->DrawEllipse(&pen, &brush, 0, 0, 5, 5);
        canvas->Clear(0xff000000, nullptr);
        EXPECT_EQ(canvas->GetPixel(0, 0), 0u);
    }
}

// The name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(AllClasses, RasterCanvasKinds, ::testing::ValuesIn(AllKinds()),
                         [](const auto& info) { return info.param.name; });

// Damaged clip polygons clip the same on every canvas: a negative count is a part without
// points, and no parts or missing arrays admit nothing. None of them keeps the clip before.
TEST(CanvasClipPolygons, DamagedCountsClipAlikeOnGdiAndRasterCanvases)
{
    // Corners at 2 and 6 admit pixels 2 to 5, the four marks in the row strings below.
    const PointF square[] = {{2, 2}, {6, 2}, {6, 6}, {2, 6}};
    const int32_t squareThenNegative[] = {4, -1};
    const int32_t negativeThenSquare[] = {-3, 4};
    const int32_t four[] = {4};
    struct Case {
        const char* what;
        const PointF* points;
        const int32_t* counts;
        int32_t partCount;
        const char* row4;  // pixels 0 to 11 of row 4 that the fill reaches
    };
    const Case cases[] = {
        {"square", square, four, 1, "..####......"},
        {"a negative part after", square, squareThenNegative, 2, "..####......"},
        {"a negative part before", square, negativeThenSquare, 2, "..####......"},
        {"no parts", square, four, 0, "............"},
        {"a negative part count", square, four, -2, "............"},
        {"no points", nullptr, four, 1, "............"},
        {"no counts", square, nullptr, 1, "............"},
    };
    auto dc = test_support::WhiteContext(12, 12);
    GdiCanvas gdi(*dc);
    RasterCanvas32 raster(12, 12, false);
    Canvas* const canvases[] = {&gdi, &raster};
    Brush black;
    black.colour = 0xff000000;
    for (Canvas* canvas : canvases) {
        for (const Case& c : cases) {
            // The old clip has to go first so that each case starts from the same state.
            canvas->ResetClip();
            canvas->Clear(0xffffffff, nullptr);
            // If a damaged call kept this clip, row 4 would show ten marks, which differs from
            // both the square's four and the empty row.
            canvas->SetClipRect(RectF(0, 0, 10, 10));  // the clip before, wider than the square
            canvas->SetClipPolygons(c.points, c.counts, c.partCount);
            canvas->DrawRect(nullptr, &black, RectF(-1, -1, 13, 13));
            // A mark stands for exact opaque black, so a pixel that was only partly covered at the
            // clip's edge would count as not drawn and fail the comparison.
            std::string row;
            for (int x = 0; x < 12; ++x)
                row += canvas->GetPixel(float(x), 4) == 0xff000000 ? '#' : '.';
            EXPECT_EQ(row, c.row4) << c.what << " on " << (canvas == &gdi ? "GDI" : "raster");
        }
    }
}

TEST(RasterCanvas565A, ClearWritesAlphaOnlyInsideAnActiveClipRegion)
{
    RasterCanvas565A canvas(20, 20, false);
    const PointF square[] = {{5, 5}, {15, 5}, {15, 15}, {5, 15}};
    const int32_t counts[] = {4};
    canvas.SetClipPolygons(square, counts, 1);
    // A clear without a rectangle ignores a clip rectangle, but here a polygon region is active
    // and still limits the alpha plane. Pixel (1, 1) therefore takes the green, cut from 255 to
    // 252, and keeps the alpha 0 of a new canvas.
    canvas.Clear(0xff00ff00, nullptr);
    // Colours everywhere, alpha only inside the region.
    EXPECT_EQ(canvas.GetPixel(10, 10), MakeColour(0, 252, 0, 255));
    EXPECT_EQ(canvas.GetPixel(1, 1), MakeColour(0, 252, 0, 0));
}

TEST(RasterCanvas565A, PartlyCoveredPixelsTakeTheColoursEffectiveAlpha)
{
    // The alpha plane combines the colour's alpha scaled by the coverage, as the 32-bit classes
    // store it: a half-covered border pixel of an opaque fill gets 255 * 129 / 256 = 128 on both,
    // and a transparent colour adds no alpha even at its partly covered edges.
    RasterCanvas565A rgb565a(20, 20, false);
    RasterCanvas32 bgra(20, 20, false);
    Brush opaque;
    opaque.colour = 0xff000000;
    // The same fill goes to both formats, so the alpha plane can be compared with the alpha byte
    // of the 32-bit class. Column 0 is the border of a rectangle starting at 0.
    for (Canvas* canvas : {static_cast<Canvas*>(&rgb565a), static_cast<Canvas*>(&bgra)})
        canvas->DrawRect(nullptr, &opaque, RectF(0, 0, 10, 10));
    EXPECT_EQ(rgb565a.GetPixel(5, 5) >> 24, 255u);
    EXPECT_EQ(rgb565a.GetPixel(0, 5) >> 24, 128u);  // the border: half covered
    EXPECT_EQ(bgra.GetPixel(0, 5) >> 24, 128u);

    RasterCanvas565A clear(20, 20, false);
    Brush transparent;
    // Red with alpha 0. A plane that stored bare coverage instead of coverage times alpha would
    // show nonzero values along the slanted edges.
    transparent.colour = 0x000000ff;
    const PointF triangle[] = {{1, 1}, {18, 3}, {6, 17}};  // slanted edges: partial coverage
    clear.DrawPolygon(nullptr, &transparent, triangle, 3);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(clear.GetPixel(float(x), float(y)) >> 24, 0u) << x << "," << y;
}

TEST(ImageCanvas, WrapsACallersBitmapAndClearsIt)
{
    // Declared before the canvas and so destroyed after it. The canvas uses these pixels without
    // owning them, so the bitmap must outlive it. Height comes first: 3 rows of 2 pixels, the 6
    // checked below.
    Bitmap bitmap(3, 2, kBitmap32);
    ImageCanvas canvas(bitmap);
    EXPECT_EQ(canvas.Width(), 2);
    EXPECT_EQ(canvas.GetBitmap()->pixels, bitmap.pixels);
    EXPECT_FALSE(canvas.GetBitmap()->ownsPixels);
    // Wrapping a bitmap overwrites its contents with transparent white in the caller's own memory,
    // so a picture already drawn there is lost.
    const uint8_t transparentWhite[4] = {0xff, 0xff, 0xff, 0x00};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(memcmp(bitmap.pixels + i * 4, transparentWhite, 4), 0);
    const PixelRows rows = canvas.Rows();
    EXPECT_EQ(rows.firstRow, bitmap.pixels);
    EXPECT_EQ(rows.stride, 8);

    // Only a 32-bit bitmap can be drawn on. An 8-bit one gives an empty canvas rather than an
    // error.
    Bitmap eightBit(2, 2, kBitmap8);
    ImageCanvas none(eightBit);
    EXPECT_EQ(none.Width(), 0);
}

TEST(CreateRasterCanvas, FollowsTheScreenFormat)
{
    // The screen fields are the bit depth and the red, green and blue masks. At 16 bits the masks
    // decide: 5-6-5 gets a canvas, 5-5-5 gets none. The alpha request matters only for 5-6-5,
    // since 24 and 32 bits both lead to the 32-bit class.
    struct Case {
        platform::ScreenFormat screen;
        bool withAlpha;
        int32_t surfaceId;  // 0: no canvas
    } cases[] = {
        {{32, 0, 0, 0}, false, CanvasClassIds::ScreenSurface32},
        {{24, 0, 0, 0}, true, CanvasClassIds::ScreenSurface32},
        {{16, 0xf800, 0x07e0, 0x001f}, false, CanvasClassIds::ScreenSurface565},
        {{16, 0xf800, 0x07e0, 0x001f}, true, CanvasClassIds::ScreenSurface565Alpha},
        {{16, 0x7c00, 0x03e0, 0x001f}, false, 0},
    };
    for (const Case& c : cases) {
        platform::SetScreenFormatOverride(c.screen);
        auto canvas = CreateRasterCanvas(true, 30, 20, c.withAlpha);
        if (c.surfaceId == 0) {
            EXPECT_EQ(canvas, nullptr);
            continue;
        }
        ASSERT_NE(canvas, nullptr);
        EXPECT_NE(canvas->CastTo(c.surfaceId), nullptr);
        EXPECT_EQ(static_cast<RasterCanvas*>(canvas.get())->Width(), 30);
        EXPECT_TRUE(static_cast<RasterCanvas*>(canvas.get())->BottomUp());
    }
    // A supported format is set again because the last case left 5-5-5 in force, which would give
    // a null result for its own reason and hide the check of the zero width.
    platform::SetScreenFormatOverride(platform::ScreenFormat{32, 0, 0, 0});
    EXPECT_EQ(CreateRasterCanvas(false, 0, 20, false), nullptr);
    // The override is global state, so it is removed to let later tests see the real screen
    // format.
    platform::SetScreenFormatOverride(std::nullopt);
}

}  // namespace
}  // namespace Mirelon::Display

namespace Mirelon::Display {
namespace {

// Belongs to the same parameterised suite although it follows the instantiation. GoogleTest
// combines the two when the tests are set up, so this one also runs for all four classes.
TEST_P(RasterCanvasKinds, GdiCanvasCopiesItsPixelsTopRowFirst)
{
    const CanvasKind& kind = GetParam();
    auto raster = kind.make(10, 8, false);
    raster->Clear(0xff000000, nullptr);
    // Off-centre on purpose. The red covers rows 1 and 2 of 8, and a copy turned upside down would
    // put it in rows 5 and 6, so the reads at (3, 2) and (3, 6) would both fail.
    RectF red(2, 1, 5, 3);
    raster->Clear(0xff0000ff, &red);
    auto dc = test_support::WhiteContext(10, 8);
    GdiCanvas gdi(*dc);
    gdi.DrawImage(raster.get(), PointF{0, 0}, RectF(0, 0, 10, 8), 0);
    // rgb565 red widens to 248.
    EXPECT_EQ(dc->GetPixel(3, 2), kind.rgb565 ? platform::Rgb(0x0000f8) : test_support::kRed);
    EXPECT_EQ(dc->GetPixel(3, 6), test_support::kBlack);
    EXPECT_EQ(dc->GetPixel(0, 0), test_support::kBlack);
}

// A scene of opaque and translucent fills, strokes and clears, with and without a clip polygon,
// summed up as a hash of every pixel read back (alpha plane included). The hashes were taken from
// the canvases that blended every pixel one by one: writing fully covered opaque pixels with one
// store and clearing by rows must leave every picture exactly as it was.
uint64_t SceneHash(RasterCanvas& canvas)
{
    // The canvas must be 64 x 64, the area the hash loops read. Changing a shape, a colour or the
    // order of the calls changes the expected hashes.
    RectF band(0, 20, 64, 30);
    canvas.Clear(MakeColour(10, 200, 30, 255), &band);
    Brush opaque, glass;
    opaque.colour = MakeColour(200, 60, 20);
    glass.colour = MakeColour(20, 60, 200, 120);
    Pen pen;
    pen.colour = MakeColour(0, 0, 90);
    pen.width = 2.5f;
    // The outline crosses itself, so the middle of the star also depends on the fill rule.
    const PointF star[] = {{32, 2}, {40, 60}, {4, 22}, {60, 22}, {24, 60}};
    canvas.DrawPolygon(&pen, &opaque, star, 5);
    canvas.DrawEllipse(&pen, &glass, 5, 5, 50, 40);
    // Slanted edges make the clip boundary cut across pixels and rows at changing places, so runs
    // of opaque pixels are split at a different point from row to row.
    const PointF clip[] = {{8, 8}, {56, 12}, {48, 56}, {12, 50}};
    const int32_t clipCount = 4;
    canvas.SetClipPolygons(clip, &clipCount, 1);
    Pen thick = pen;
    thick.width = 7;
    thick.colour = MakeColour(250, 250, 0);
    canvas.DrawLine(&thick, 0, 40, 64, 35);
    canvas.DrawRect(nullptr, &opaque, RectF(30, 30, 62, 62));
    canvas.ResetClip();
    uint64_t hash = 14695981039346656037ull;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            // Multiplying after each colour makes the result depend on the order of the pixels, so
            // two swapped pixels are noticed as well as a changed one.
            hash ^= canvas.GetPixel(float(x), float(y));
            hash *= 1099511628211ull;
        }
    return hash;
}

TEST(RasterCanvasPictures, OpaqueRunsAndRowClearsKeepEveryPixel)
{
    // The unique_ptr makes Case impossible to copy. A plain array can be filled in place, while a
    // vector built from a braced list would need copies.
    struct Case {
        std::string name;
        std::unique_ptr<RasterCanvas> canvas;
        uint64_t hash;
    };
    // ImageCanvas is bottom-up here and RasterCanvas32 is not, yet they share one hash: both blend
    // by the 32-bit rule, and GetPixel uses drawing coordinates, so the row order in memory does
    // not show. The two 5-6-5 hashes differ from each other because only one class keeps alpha.
    Case cases[] = {
        {"RasterCanvas32", std::make_unique<RasterCanvas32>(64, 64, false), 11296042200707120096ull},
        {"RasterCanvas565", std::make_unique<RasterCanvas565>(64, 64, false), 9779376484753149469ull},
        {"RasterCanvas565A", std::make_unique<RasterCanvas565A>(64, 64, false), 12118671250596105757ull},
        {"ImageCanvas", std::make_unique<ImageCanvas>(64, 64, true), 11296042200707120096ull},
    };
    for (Case& c : cases)
        EXPECT_EQ(SceneHash(*c.canvas), c.hash) << c.name;
}

}  // namespace
}  // namespace Mirelon::Display
