#include "gis/draw/gdi_canvas.h"
#include "gis/draw/raster_canvas.h"
#include "gis/draw/tests/canvas_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace Mirelon::Display {
namespace {

constexpr Colour kRed = 0xff0000ffu;
constexpr Colour kGreen = 0xff00ff00u;
constexpr Colour kBlue = 0xffff0000u;
constexpr Colour kWhite = 0xffffffffu;

void Fill(Canvas& canvas, Colour colour, float x1, float y1, float x2, float y2)
{
    const RectF r(x1, y1, x2, y2);
    canvas.Clear(colour, &r);
}

// A 32-bit bitmap, bytes blue, green, red, alpha, from colour words given top row first;
// stored bottom-up unless topDown.
Bitmap MakeBitmap(uint32_t width, uint32_t height, const std::vector<Colour>& topFirst,
                  bool topDown = false)
{
    Bitmap b(height, width, kBitmap32);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const Colour c = topFirst[y * width + x];
            const uint32_t row = topDown ? y : height - 1 - y;
            uint8_t* p = b.pixels + row * b.RowBytes() + 4 * x;
            p[0] = uint8_t(c >> 16);
            p[1] = uint8_t(c >> 8);
            p[2] = uint8_t(c);
            p[3] = uint8_t(c >> 24);
        }
    return b;
}

TEST(RasterPictures, CanvasDrawnOntoItselfScrollsWithoutSmearing)
{
    RasterCanvas32 screen(8, 40, false);
    ImageCanvas image(8, 40, false);
    for (RasterCanvas* canvas : {static_cast<RasterCanvas*>(&screen),
                                 static_cast<RasterCanvas*>(&image)}) {
        for (int y = 0; y < 40; ++y)
            Fill(*canvas, MakeColour(uint8_t(y), 0, 0), 0, float(y), 8, float(y + 1));
        // Up by 10 rows.
        canvas->DrawImage(canvas, PointF{0, 10}, RectF(0, 0, 8, 30), 0);
        for (int y = 0; y < 30; ++y)
            ASSERT_EQ(canvas->GetPixel(3, float(y)), MakeColour(uint8_t(y + 10), 0, 0)) << y;
        for (int y = 30; y < 40; ++y)
            ASSERT_EQ(canvas->GetPixel(3, float(y)), MakeColour(uint8_t(y), 0, 0)) << y;
        // Down by 5 rows: rows are read before they are written over.
        canvas->DrawImage(canvas, PointF{0, 0}, RectF(0, 5, 8, 40), 0);
        for (int y = 5; y < 40; ++y) {
            const int was = y - 5 < 30 ? y + 5 : y - 5;  // what row y - 5 held
            ASSERT_EQ(canvas->GetPixel(3, float(y)), MakeColour(uint8_t(was), 0, 0)) << y;
        }
    }
}

TEST(RasterPictures, HalfTransparentPixelsBlendOrCopyByPath)
{
    const Colour half = MakeColour(0, 0, 255, 128);  // blue at half alpha
    // Image canvas source onto a screen canvas: blended, the destination shows through.
    ImageCanvas image(4, 4, false);
    Fill(image, half, 0, 0, 4, 4);
    RasterCanvas32 blended(4, 4, false);
    Fill(blended, kRed, 0, 0, 4, 4);
    blended.DrawImage(&image, PointF{0, 0}, RectF(0, 0, 4, 4), 0);
    const Colour b = blended.GetPixel(1, 1);
    EXPECT_EQ(b >> 24, 0xffu);
    EXPECT_NEAR(int(b & 0xff), 127, 2);
    EXPECT_NEAR(int((b >> 16) & 0xff), 128, 2);

    // Screen canvas source with flag 0: copied as it is, alpha included; non-zero flag blends.
    RasterCanvas32 source(4, 4, false);
    Fill(source, half, 0, 0, 4, 4);
    RasterCanvas32 copied(4, 4, false);
    Fill(copied, kRed, 0, 0, 4, 4);
    copied.DrawImage(&source, PointF{0, 0}, RectF(0, 0, 4, 4), 0);
    EXPECT_EQ(copied.GetPixel(2, 2), half);
    RasterCanvas32 flagged(4, 4, false);
    Fill(flagged, kRed, 0, 0, 4, 4);
    flagged.DrawImage(&source, PointF{0, 0}, RectF(0, 0, 4, 4), 1);
    EXPECT_EQ(flagged.GetPixel(2, 2), b);

    // The per-pixel path (image canvas onto rgb565) applies the alpha once: blue 248 moves
    // halfway to 0 (124, stored as 120), not a quarter of the way.
    RasterCanvas565 narrow(4, 4, false);
    narrow.DrawImage(&image, PointF{0, 0}, RectF(0, 0, 4, 4), 0);
    const Colour n = narrow.GetPixel(1, 1);
    EXPECT_EQ((n >> 16) & 0xff, 248u);  // blue stays (source blue 255)
    EXPECT_EQ(n & 0xff, 120u);          // red 248 -> 124, narrowed to 5 bits
}

TEST(RasterPictures, AlphaBufferSourcesAndDeviceCopies)
{
    // rgb565 with alpha onto rgb565: transparent source pixels leave the destination.
    RasterCanvas565A source(6, 6, false);
    Fill(source, 0x00000000u, 0, 0, 6, 6);
    Fill(source, kGreen, 0, 0, 3, 6);
    RasterCanvas565 dest(6, 6, false);
    Fill(dest, kRed, 0, 0, 6, 6);
    dest.DrawImage(&source, PointF{0, 0}, RectF(0, 0, 6, 6), 0);
    EXPECT_EQ(dest.GetPixel(1, 1), 0xff00fc00u);  // green widened from 6 bits
    EXPECT_EQ(dest.GetPixel(4, 1), 0xff0000f8u);  // red kept

    // Onto another rgb565-with-alpha canvas: colour and alpha buffer blended.
    RasterCanvas565A layered(6, 6, false);
    layered.DrawImage(&source, PointF{0, 0}, RectF(0, 0, 6, 6), 0);
    EXPECT_EQ(layered.GetPixel(1, 1) >> 24, 0xffu);
    EXPECT_EQ(layered.GetPixel(4, 1) >> 24, 0u);

    // rgb565 onto a 32-bit canvas goes pixel by pixel and arrives opaque.
    RasterCanvas565 plain(6, 6, false);
    Fill(plain, kBlue, 0, 0, 6, 6);
    RasterCanvas32 wide(6, 6, false);
    wide.DrawImage(&plain, PointF{0, 0}, RectF(0, 0, 6, 6), 0);
    EXPECT_EQ(wide.GetPixel(2, 2), 0xfff80000u);

    // rgb565 from a 32-bit screen canvas: the device copies the block.
    RasterCanvas32 screen(6, 6, false);
    Fill(screen, kRed, 2, 2, 4, 4);
    RasterCanvas565 copy(6, 6, false);
    copy.DrawImage(&screen, PointF{2, 2}, RectF(0, 0, 2, 2), 0);
    EXPECT_EQ(copy.GetPixel(1, 1), 0xff0000f8u);
    EXPECT_EQ(copy.GetPixel(3, 3), 0xfff8fcf8u);  // untouched white
}

// A canvas read pixel by pixel (here a GDI canvas over a 4 x 4 device context) offers nothing
// beyond its surface: where the block reaches past it the destination is left as it was, not
// painted with what the device answers for a pixel it does not have.
TEST(RasterPictures, PixelByPixelCopiesReadNothingBeyondTheSource)
{
    auto dc = test_support::WhiteContext(4, 4);
    GdiCanvas source(*dc);
    Fill(source, kRed, 0, 0, 4, 4);
    RasterCanvas32 screen(8, 8, false);
    ImageCanvas image(8, 8, false);
    Canvas* destinations[] = {&screen, &image};
    for (Canvas* dest : destinations) {
        Fill(*dest, kBlue, 0, 0, 8, 8);
        // Source columns 2 to 9 and rows 0 to 7: only columns 2 and 3 of rows 0 to 3 exist.
        dest->DrawImage(&source, PointF{2, 0}, RectF(0, 0, 8, 8), 0);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                ASSERT_EQ(dest->GetPixel(float(x), float(y)), x < 2 && y < 4 ? kRed : kBlue)
                    << x << "," << y;
    }
}

TEST(RasterPictures, DrawBitmapCopiesStretchesOrSkips)
{
    const Bitmap picture = MakeBitmap(2, 2, {kRed, kGreen, kBlue, kWhite});
    for (bool topDown : {false, true}) {
        const Bitmap stored = MakeBitmap(2, 2, {kRed, kGreen, kBlue, kWhite}, topDown);
        RasterCanvas32 canvas(10, 10, false);
        canvas.SetOrigin(PointF{1, 1});
        canvas.DrawBitmap(&stored, RectF(2, 3, 4, 5), topDown, 255);
        EXPECT_EQ(canvas.GetPixel(3, 4), kRed) << topDown;
        EXPECT_EQ(canvas.GetPixel(4, 4), kGreen) << topDown;
        EXPECT_EQ(canvas.GetPixel(3, 5), kBlue) << topDown;
        EXPECT_EQ(canvas.GetPixel(4, 5), kWhite) << topDown;
    }
    // Opacity 0, an 8-bit picture, a null picture: nothing.
    RasterCanvas32 untouched(10, 10, false);
    untouched.DrawBitmap(&picture, RectF(0, 0, 2, 2), false, 0);
    const Bitmap grey(2, 2, kBitmap8);
    untouched.DrawBitmap(&grey, RectF(0, 0, 2, 2), false, 255);
    untouched.DrawBitmap(nullptr, RectF(0, 0, 2, 2), false, 255);
    EXPECT_EQ(untouched.GetPixel(0, 0), 0x00ffffffu);

    // Twice as wide, same height: stretched horizontally only; rows stay pure.
    RasterCanvas32 stretched(10, 10, false);
    stretched.DrawBitmap(&picture, RectF(0, 0, 4, 2), false, 255);
    // The outer columns sample a quarter pixel beyond the picture, which counts as transparent.
    EXPECT_EQ(stretched.GetPixel(0, 0) & 0xffffffu, kRed & 0xffffffu);
    EXPECT_NEAR(int(stretched.GetPixel(0, 0) >> 24), 191, 2);
    EXPECT_EQ(stretched.GetPixel(3, 1) & 0xffffffu, kWhite & 0xffffffu);
    const Colour mid = stretched.GetPixel(1, 0);  // between red and green
    EXPECT_EQ(mid >> 24, 0xffu);
    EXPECT_EQ((mid >> 16) & 0xff, 0u);  // no blue from the row below
    EXPECT_GT(mid & 0xff, 100u);
    EXPECT_EQ(stretched.GetPixel(0, 2), 0x00ffffffu);
}

TEST(RasterPictures, DrawBitmapTransformedCentresTurnsAndScales)
{
    // 3 x 3: the middle pixel green, the top-right red, the rest blue.
    const Bitmap picture = MakeBitmap(3, 3, {kBlue, kBlue, kRed, kBlue, kGreen, kBlue, kBlue, kBlue, kBlue});
    RasterCanvas32 canvas(20, 20, false);
    canvas.DrawBitmapTransformed(&picture, PointF{10, 10}, 0, false, 255, 1, 1, true, true);
    // The middle pixel lands on the centre point: box 2 x 2 around (10, 10) covers pixels 9, 10.
    EXPECT_EQ(canvas.GetPixel(10, 10), kGreen);
    EXPECT_EQ(canvas.GetPixel(9, 9), kBlue);

    // Bigger picture for turning: 5 x 5, red top-right corner block.
    std::vector<Colour> pixels(25, kBlue);
    pixels[3] = pixels[4] = pixels[8] = pixels[9] = kRed;
    const Bitmap corner = MakeBitmap(5, 5, pixels);
    RasterCanvas32 turned(20, 20, false);
    turned.DrawBitmapTransformed(&corner, PointF{10, 10}, 90, false, 255, 1, 1, true, true);
    // A quarter turn counter-clockwise takes the top-right corner to the top-left.
    EXPECT_EQ(turned.GetPixel(8, 8), kRed);
    EXPECT_EQ(turned.GetPixel(11, 8), kBlue);

    RasterCanvas32 scaled(40, 40, false);
    scaled.DrawBitmapTransformed(&corner, PointF{20, 20}, 0, false, 255, 2, 2, true, true);
    // The box is 2 x (5 div 2) = 4 picture pixels each way, doubled: (16, 16)-(24, 24); the
    // corner block (picture x 3-4, y 0-1) lands on x 22-23, y 16-19.
    EXPECT_EQ(scaled.GetPixel(23, 17), kRed);
    EXPECT_EQ(scaled.GetPixel(17, 22), kBlue);
    EXPECT_EQ(scaled.GetPixel(25, 17), 0x00ffffffu);

    // Zero and undefined scales draw nothing.
    for (double s : {0.0, std::nan(""), double(INFINITY)}) {
        RasterCanvas32 none(20, 20, false);
        none.DrawBitmapTransformed(&corner, PointF{10, 10}, 0, false, 255, s, 1, true, true);
        EXPECT_EQ(none.GetPixel(10, 10), 0x00ffffffu) << s;
    }
}

TEST(RasterPictures, ClipPolygonsLimitFillsButNotPictures)
{
    std::vector<Colour> pixels(100, kGreen);
    const Bitmap picture = MakeBitmap(10, 10, pixels);
    RasterCanvas32 canvas(30, 30, false);
    const PointF clip[] = {{0, 0}, {5, 0}, {5, 30}, {0, 30}};
    const int32_t count = 4;
    canvas.SetClipPolygons(clip, &count, 1);
    Brush red;
    red.colour = kRed;
    const PointF square[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    canvas.DrawPolygon(nullptr, &red, square, 4);
    EXPECT_EQ(canvas.GetPixel(8, 5), 0x00ffffffu);  // outside the clip polygon: not filled
    canvas.DrawBitmap(&picture, RectF(10, 10, 20, 20), false, 255);
    EXPECT_EQ(canvas.GetPixel(15, 15), kGreen);
    canvas.DrawBitmap(&picture, RectF(10, 0, 30, 10), false, 255);  // resampled
    EXPECT_EQ(canvas.GetPixel(20, 5), kGreen);
}

TEST(RasterPictures, FarOutAndUndefinedPlacesAreSafe)
{
    std::vector<Colour> pixels(16, kGreen);
    const Bitmap picture = MakeBitmap(4, 4, pixels);
    const float nan = std::nanf(""), far = 1e30f;
    RasterCanvas32 canvas(10, 10, false);
    canvas.DrawBitmap(&picture, RectF(nan, 0, 4, 4), false, 255);
    canvas.DrawBitmap(&picture, RectF(-far, -far, far, far), false, 255);
    canvas.DrawBitmapTransformed(&picture, PointF{nan, 5}, 0, false, 255, 1, 1, true, false);
    canvas.DrawBitmapTransformed(&picture, PointF{far, 5}, 0, false, 255, 1, 1, true, false);
    canvas.DrawBitmapTransformed(&picture, PointF{5, 5}, 1e300, false, 255, 1e30, 1, true, false);
    canvas.DrawImage(&canvas, PointF{far, nan}, RectF(-far, 0, far, 10), 0);
    RasterCanvas565 narrow(10, 10, false);
    narrow.DrawImage(&canvas, PointF{-far, 0}, RectF(0, 0, far, 10), 0);
    SUCCEED();  // the sanitizers watch for undefined conversions and stray writes
}

}  // namespace
}  // namespace Mirelon::Display
