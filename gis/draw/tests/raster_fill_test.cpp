/*
 * Draws filled and outlined shapes onto small ImageCanvas surfaces and reads pixels back to pin
 * down the filling rules. Each test draws through the public shape calls, then checks coverage
 * through alpha and colour through the red and blue channels. Points inside, on the edge and
 * outside are chosen so that a shift of one pixel or a wrong fallback shows. The last test covers
 * extreme sizes instead, comparing a hash of the whole surface with a stored one. Nothing is
 * shared between tests; within a test, several shapes may land on one canvas so that a single
 * check covers them all.
 */
#include "gis/draw/raster_canvas.h"
#include "gis/draw/tests/canvas_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace Mirelon::Display {
namespace {

// A colour word holds alpha in the top byte, then blue, green and red in the lowest, so 0xff0000ff
// is opaque red and 0xffff0000 opaque blue. The results are int so that they compare with plain
// literals without mixing signs.
int Alpha(Canvas& canvas, int x, int y) { return int(canvas.GetPixel(float(x), float(y)) >> 24); }
int Red(Canvas& canvas, int x, int y) { return int(canvas.GetPixel(float(x), float(y)) & 0xff); }
int Blue(Canvas& canvas, int x, int y) { return int((canvas.GetPixel(float(x), float(y)) >> 16) & 0xff); }

// The style can be overridden while the colour stays set, which lets tests show that a brush with
// a visible colour still paints nothing, or that an unknown style falls back to that colour.
Brush SolidBrush(Colour colour, int32_t style = kBrushSolid)
{
    Brush brush;
    brush.style = style;
    brush.colour = colour;
    return brush;
}

TEST(RasterFill, RectangleFillsInnerPixelsFullyAndTheBorderHalf)
{
    ImageCanvas canvas(20, 20, false);
    const Brush black = SolidBrush(0xff000000);
    canvas.DrawRect(nullptr, &black, RectF(0, 0, 10, 10));
    for (int v = 1; v <= 8; ++v) {
        EXPECT_EQ(Alpha(canvas, v, 5), 255) << v;
        EXPECT_EQ(Alpha(canvas, 5, v), 255) << v;
    }
    // The fill's edges run through the centres of pixels 0 and 9, that is from 0.5 to 9.5 in pixel
    // areas. Pixels 0 and 9 are therefore half covered, 255 / 2 or about 128, and pixel 10 is not
    // touched.
    for (int v : {0, 9}) {
        EXPECT_NEAR(Alpha(canvas, v, 5), 128, 2) << v;
        EXPECT_NEAR(Alpha(canvas, 5, v), 128, 2) << v;
    }
    EXPECT_EQ(Alpha(canvas, 10, 5), 0);

    // A one-pixel pen outlines pixels 0 to 9 on each side.
    ImageCanvas outlined(20, 20, false);
    // The pen is centred on the same edge lines as the fill, so a width of 1 reaches half a pixel
    // to each side and covers pixel 0 from 0 to 1 completely. That is why the border is 255 here
    // and only 128 for the fill.
    Pen pen;
    pen.width = 1;
    pen.cap = 2;
    pen.join = 0;
    outlined.DrawRect(&pen, nullptr, RectF(0, 0, 10, 10));
    for (int v = 0; v <= 9; ++v) {
        EXPECT_EQ(Alpha(outlined, v, 0), 255) << v;
        EXPECT_EQ(Alpha(outlined, 0, v), 255) << v;
        EXPECT_EQ(Alpha(outlined, 9, v), 255) << v;
        EXPECT_EQ(Alpha(outlined, v, 9), 255) << v;
    }
    EXPECT_EQ(Alpha(outlined, 5, 5), 0);
    EXPECT_EQ(Alpha(outlined, 10, 5), 0);
}

TEST(RasterFill, HolesFollowTheNonZeroRule)
{
    const PointF outer[] = {{0, 0}, {40, 0}, {40, 40}, {0, 40}};
    const PointF opposite[] = {{10, 10}, {10, 30}, {30, 30}, {30, 10}};
    const PointF same[] = {{10, 10}, {30, 10}, {30, 30}, {10, 30}};
    // The outer square runs clockwise on screen. An inner square running the other way gives a
    // winding of 1 - 1 = 0 and leaves a hole; one running the same way gives 1 + 1 = 2, which is
    // not zero and stays filled. An even-odd rule would cut a hole in both.
    for (const PointF* inner : {opposite, same}) {
        std::vector<PointF> points(outer, outer + 4);
        points.insert(points.end(), inner, inner + 4);
        const int32_t counts[] = {4, 4};
        ImageCanvas canvas(50, 50, false);
        const Brush black = SolidBrush(0xff000000);
        canvas.DrawPolyPolygon(nullptr, &black, points.data(), counts, 2);
        EXPECT_EQ(Alpha(canvas, 5, 5), 255);
        // Both arrays decay to pointers in the loop, so comparing addresses tells which inner
        // square was drawn.
        EXPECT_EQ(Alpha(canvas, 20, 20), inner == opposite ? 0 : 255);
    }
}

TEST(RasterFill, PolygonOutlinesEachPartAsGivenWithoutClosingIt)
{
    ImageCanvas canvas(40, 40, false);
    const PointF points[] = {{5, 5}, {30, 5}, {30, 30}};  // last point does not repeat the first
    Pen pen;
    pen.width = 2;
    canvas.DrawPolygon(&pen, nullptr, points, 3);
    EXPECT_EQ(Alpha(canvas, 15, 5), 255);
    // The line from (30, 30) back to (5, 5) would pass straight through (17, 17), so even a thin
    // closing stroke would show here.
    EXPECT_EQ(Alpha(canvas, 17, 17), 0);  // the closing diagonal is not stroked
}

TEST(RasterFill, HorizontalGradientSpansThePolygonOrTheGivenRange)
{
    const PointF band[] = {{10, 0}, {110, 0}, {110, 10}, {10, 10}};
    Brush brush;
    brush.style = kBrushHorizontalGradient;
    brush.colour = 0xff0000ff;        // red
    brush.secondColour = 0xffff0000;  // blue

    // Equal range points: the polygon's own extent, leftmost vertex red, rightmost blue.
    ImageCanvas canvas(120, 20, false);
    // The two range points coincide, which gives a range of no length and so no direction to
    // spread the colours along. The band starts at x = 10 on purpose: measured from the canvas
    // edge, pixel 11 would be a tenth of the way along and its red only about 230, failing the
    // check for 250.
    canvas.DrawPolygon(nullptr, &brush, band, 4, PointF{5, 5}, PointF{5, 5});
    EXPECT_GE(Red(canvas, 11, 5), 250);
    EXPECT_LE(Blue(canvas, 11, 5), 5);
    EXPECT_GE(Blue(canvas, 108, 5), 245);
    EXPECT_NEAR(Red(canvas, 60, 5), 128, 4);
    EXPECT_EQ(Alpha(canvas, 60, 5), 255);

    // A given range: red before its start, blue after its end.
    ImageCanvas ranged(120, 20, false);
    // The range covers only x = 60 to 90 of a band reaching from 10 to 110, so the colours must
    // hold at both ends rather than repeat or extrapolate.
    ranged.DrawPolygon(nullptr, &brush, band, 4, PointF{60, 0}, PointF{90, 0});
    EXPECT_EQ(Red(ranged, 30, 5), 255);
    EXPECT_EQ(Blue(ranged, 100, 5), 255);
    // Over 30 pixels the red falls by about 8.5 a pixel, so the tolerance of 10 allows roughly one
    // pixel of shift around the middle.
    EXPECT_NEAR(Red(ranged, 75, 5), 128, 10);

    // The plain form uses the polygon's extent too.
    ImageCanvas plain(120, 20, false);
    plain.DrawPolygon(nullptr, &brush, band, 4);
    EXPECT_EQ(plain.GetPixel(60, 5), canvas.GetPixel(60, 5));
}

TEST(RasterFill, VerticalGradientRunsDownAndReversedRangesRunBack)
{
    Brush brush;
    brush.style = kBrushVerticalGradient;
    brush.colour = 0xff0000ff;
    brush.secondColour = 0xffff0000;
    ImageCanvas canvas(20, 120, false);
    // Without range points the rectangle's own height sets the gradient: row 2 is about 2% of the
    // way down, leaving red near 250, and row 106 is about 96% or more, bringing blue to at least
    // 245.
    canvas.DrawRect(nullptr, &brush, RectF(0, 0, 20, 110));
    EXPECT_GE(Red(canvas, 5, 2), 245);
    EXPECT_GE(Blue(canvas, 5, 106), 245);

    // A range from bottom to top runs the colours upward.
    ImageCanvas reversed(20, 120, false);
    // The first point always takes the first colour, so red sits at y = 100 and blue at y = 10.
    // Row 105 lies before the start and row 5 past the end, and both hold the pure end colour.
    reversed.DrawRect(nullptr, &brush, RectF(0, 0, 20, 110), PointF{0, 100}, PointF{0, 10});
    EXPECT_EQ(Blue(reversed, 5, 5), 255);
    EXPECT_EQ(Red(reversed, 5, 105), 255);
}

TEST(RasterFill, PatternBrushTilesFromTheBrushOrigin)
{
    // 2 x 2 picture stored bottom row first: memory row 0 = displayed bottom (A, B), memory
    // row 1 = displayed top (C, D).
    const Colour A = 0xff0000ff, B = 0xff00ff00, C = 0xffff0000, D = 0xff00ffff;
    Bitmap picture(2, 2, kBitmap32);
    // Writes the bytes in the bitmap's order of blue, green, red, alpha, the reverse of the colour
    // word for red and blue. The index runs straight across rows, which works because a row of two
    // 4-byte pixels takes 8 bytes with no padding.
    auto put = [&](int index, Colour c) {
        uint8_t* p = picture.pixels + index * 4;
        p[0] = uint8_t(c >> 16);
        p[1] = uint8_t(c >> 8);
        p[2] = uint8_t(c);
        p[3] = uint8_t(c >> 24);
    };
    put(0, A);
    put(1, B);
    put(2, C);
    put(3, D);
    Brush brush;
    brush.style = kBrushPattern;
    brush.pattern = &picture;
    // The expected colours are for the pixels (4, 4), (5, 4), (4, 5) and (5, 5), each found by
    // subtracting the origin and taking the remainder by 2. With origin (1, 1), pixel (4, 4)
    // becomes (3, 3), then (1, 1), the displayed bottom right, B. With (-1, 0) it becomes (5, 4),
    // then (1, 0), the top right, D. An origin of 2.7 counts as 2; rounding it to 3 would give D
    // instead of C.
    struct Case {
        PointF origin;
        Colour at00, at10, at01, at11;
    } cases[] = {{{0, 0}, C, D, A, B}, {{1, 1}, B, A, D, C}, {{-1, 0}, D, C, B, A},
                 {{2.7f, 0}, C, D, A, B},
                 // An origin that is not a number counts as 0.
                 {{std::nanf(""), std::nanf("")}, C, D, A, B}};
    for (const Case& c : cases) {
        ImageCanvas canvas(12, 12, false);
        canvas.SetBrushOrigin(c.origin);
        canvas.DrawRect(nullptr, &brush, RectF(-1, -1, 11, 11));
        EXPECT_EQ(canvas.GetPixel(4, 4), c.at00) << c.origin.x;
        EXPECT_EQ(canvas.GetPixel(5, 4), c.at10) << c.origin.x;
        EXPECT_EQ(canvas.GetPixel(4, 5), c.at01) << c.origin.x;
        EXPECT_EQ(canvas.GetPixel(5, 5), c.at11) << c.origin.x;
    }
}

// A rectangle, ellipse or rounded rectangle with a side that is not a number has no place:
// nothing is drawn, rather than a shape with that side at 0 or the line of its other two
// corners. (An undefined radius alone leaves the corners square.)
TEST(RasterFill, RectanglesAndEllipsesWithUndefinedSidesDrawNothing)
{
    // Each call puts the NaN in one side only, varying between left, top and bottom, while the
    // other three sides would place a visible shape on the canvas.
    const float nan = std::nanf("");
    Pen pen;
    pen.colour = 0xff000000;
    const Brush brush = SolidBrush(0xff000000);
    ImageCanvas canvas(40, 40, false);
    canvas.DrawEllipse(&pen, &brush, nan, 10, 30, 30);
    canvas.DrawEllipse(&pen, &brush, 10, 10, 30, nan);
    canvas.DrawRoundRect(&pen, &brush, RectF(10, nan, 30, 30), 4);
    canvas.DrawRect(&pen, &brush, RectF(nan, 10, 30, 30));
    // The form with gradient points has its own signature, so it is checked separately even though
    // the brush is solid.
    canvas.DrawRect(&pen, &brush, RectF(10, 10, 30, nan), PointF{0, 0}, PointF{0, 40});
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(canvas.GetPixel(float(x), float(y)) >> 24, 0u) << x << "," << y;
}

TEST(RasterFill, BrushesThatFillNothing)
{
    Bitmap eightBit(2, 2, kBitmap8);
    // The style is solid and the colour opaque, yet attaching a picture that is not 32-bit is
    // enough to stop the fill.
    Brush withWrongPicture = SolidBrush(0xff000000);
    withWrongPicture.pattern = &eightBit;
    const Brush none = SolidBrush(0xff000000, kBrushNone);
    // All the calls below draw on this one canvas, so the single check at (5, 5) fails if any of
    // them paints there.
    ImageCanvas canvas(20, 20, false);
    canvas.DrawRect(nullptr, &withWrongPicture, RectF(0, 0, 10, 10));
    canvas.DrawRect(nullptr, &none, RectF(0, 0, 10, 10));
    canvas.DrawRect(nullptr, nullptr, RectF(0, 0, 10, 10));
    const PointF points[] = {{0, 0}, {10, 0}, {10, 10}};
    const int32_t counts[] = {3};
    const Brush black = SolidBrush(0xff000000);
    // The part count of 0 rules, although the points, the counts array and the brush are all
    // usable.
    canvas.DrawPolyPolygon(nullptr, &black, points, counts, 0);
    EXPECT_EQ(Alpha(canvas, 5, 5), 0);

    // A pattern brush without a picture, and any unknown kind, fill solid.
    for (int32_t kind : {int32_t(kBrushPattern), int32_t(9)}) {
        const Brush solid = SolidBrush(0xff000000, kind);
        ImageCanvas filled(20, 20, false);
        filled.DrawRect(nullptr, &solid, RectF(0, 0, 10, 10));
        EXPECT_EQ(Alpha(filled, 5, 5), 255) << kind;
    }
}

TEST(RasterFill, EllipsesAndRoundedRectanglesFillThenOutline)
{
    Pen pen;
    pen.width = 2;
    pen.colour = 0xff000000;
    const Brush red = SolidBrush(0xff0000ff);
    const Brush none = SolidBrush(0xff0000ff, kBrushNone);

    ImageCanvas ellipse(60, 40, false);
    ellipse.DrawEllipse(&pen, &red, 10, 10, 50, 30);
    EXPECT_EQ(ellipse.GetPixel(30, 20), 0xff0000ffu);  // filled centre
    EXPECT_EQ(Red(ellipse, 49, 20), 0);                // the outline lies over the fill
    // Red 0 alone would also hold for an empty pixel; the alpha shows that the black outline
    // really covers it.
    EXPECT_GE(Alpha(ellipse, 49, 20), 250);
    EXPECT_EQ(Alpha(ellipse, 5, 5), 0);

    ImageCanvas ring(60, 40, false);
    ring.DrawEllipse(&pen, &none, PointF{10, 10}, PointF{50, 30});
    EXPECT_EQ(Alpha(ring, 30, 20), 0);
    EXPECT_GE(Alpha(ring, 49, 20), 250);

    ImageCanvas rounded(50, 50, false);
    rounded.DrawRoundRect(nullptr, &red, RectF(0, 0, 40, 40), 10);
    // The corner arc is centred near (10, 10) with radius 10, and pixel (0, 0) is about 14 away
    // from that centre.
    EXPECT_EQ(Alpha(rounded, 0, 0), 0);  // the corner is cut
    EXPECT_EQ(Alpha(rounded, 1, 20), 255);
    EXPECT_EQ(Alpha(rounded, 20, 20), 255);

    ImageCanvas roundedRing(50, 50, false);
    roundedRing.DrawRoundRect(&pen, &none, RectF(0, 0, 40, 40), 60);  // radii shrink to 20
    EXPECT_EQ(Alpha(roundedRing, 20, 20), 0);
    EXPECT_GE(Alpha(roundedRing, 20, 0), 200);
    // With the radius cut from 60 to half the side, 20, the shape is a circle around (20, 20).
    // Pixel (3, 3) is about 24 from the centre, beyond the outer edge of the 2-pixel pen at about
    // 21.
    EXPECT_EQ(Alpha(roundedRing, 3, 3), 0);  // a circle: its box's corners stay empty
}


using test_support::PixelHash;

// Ellipses and rounded rectangles keep their pixels whatever their size: ordinary ones, ones
// crossing the surface, and ones far larger than it that cover it whole or pass it by (whose
// thousands of curve points are not needed for that). The hashes were taken from the pixels
// every shape drew when all were made of their full curve.
TEST(RasterFill, EllipsesAndRoundedRectanglesKeepTheirPixelsAtAnySize)
{
    // Whole numbers of this size are still exact in a float, so sums such as 32 - huge or 10 + 2 *
    // huge keep their place to the pixel.
    const float huge = 4.0e6f;
    struct Case {
        const char* name;
        bool rounded;
        RectF box;
        float radius;
        float penWidth;
        int32_t penStyle;
        uint64_t hash;
        // Added to the box when drawing. Rows with an origin of -5e5 have boxes moved right by
        // 5e5, so the shape lands where it would without either.
        PointF origin{};
    };
    // Equal hashes are intended. Shapes covering the surface with their outline out of view share
    // one, whatever their pen, and three that miss it share another. With a box starting at x =
    // 70, a pen of 4 reaches only x = 68, off the 64-pixel surface, but a pen of 20 reaches 60 and
    // needs its own hash. The radius 1414236 about (-1e6, -1e6) slightly exceeds 1e6 times the
    // root of 2, so the arc crosses the diagonal near (16, 16).
    const Case cases[] = {
        {"small ellipse", false, RectF(5, 6, 40, 30), 0, 2, kPenSolid, 0x1495d2458beddb0cull},
        {"ellipse reversed", false, RectF(50, 40, 3, 2), 0, 1.5f, kPenDash, 0xeb8047ba0db403c6ull},
        {"ellipse crossing", false, RectF(-30, -20, 50, 70), 0, 3, kPenSolid,
         0xc2f1c1db26f641e8ull},
        {"ellipse covering", false, RectF(32 - huge, 24 - huge, 32 + huge, 24 + huge),
         0, 1, kPenSolid, 0xeea4e6adec500383ull},
        {"ellipse covering, dashed", false, RectF(-huge, -huge, huge, huge), 0, 5, kPenDash,
         0xeea4e6adec500383ull},
        {"ellipse at the limit", false, RectF(100, -huge, 100 + 2 * huge, huge), 0, 1, kPenSolid,
         0xf8824c5572b4c585ull},
        {"ellipse passing by", false, RectF(70, -1e6f, 70 + 2e6f, 1e6f), 0, 4, kPenSolid,
         0xc692883c37c57783ull},
        {"ellipse passing by, wide pen", false, RectF(70, -1e6f, 70 + 2e6f, 1e6f), 0, 20, kPenSolid,
         0xd2fdaf53cfef1203ull},
        {"ellipse edge on surface", false, RectF(10, 24 - huge, 10 + 2 * huge, 24 + huge),
         0, 2, kPenSolid, 0xc273dd41130291f7ull},
        {"flat ellipse covering", false, RectF(32 - huge, 10, 32 + huge, 40), 0, 1, kPenSolid,
         0xb668506da213fc83ull},
        {"rounded", true, RectF(4, 4, 60, 44), 9, 2, kPenSolid, 0x1eff567d647f14f2ull},
        {"rounded covering", true, RectF(-huge, -huge, huge, huge), huge / 2, 1, kPenSolid,
         0xeea4e6adec500383ull},
        {"rounded far corner", true, RectF(8, 8, huge, huge), huge / 2, 2, kPenSolid,
         0xc692883c37c57783ull},
        {"rounded arc on surface", true, RectF(-huge, -huge, 32, 24 + 1e6f), 1e6f, 2, kPenSolid,
         0xa6f3a427b2bd8d83ull},
        {"rounded passing by", true, RectF(-huge, 80, huge, huge), huge, 1, kPenSolid,
         0xc692883c37c57783ull},
        {"rounded negative radius", true, RectF(-huge, -huge, huge, huge), -huge, 1, kPenSolid,
         0xeea4e6adec500383ull},
        {"ellipse crossing, wide pen", false, RectF(10, 24 - 1e6f, 10 + 2e6f, 24 + 1e6f), 0, 30,
         kPenSolid, 0xba344db33d958583ull},
        {"ellipse crossing a corner", false,
         RectF(-1e6f - 1414236, -1e6f - 1414236, -1e6f + 1414236, -1e6f + 1414236), 0, 2,
         kPenSolid, 0x1d1e3a2737fa319bull},
        {"flat ellipse reaching in", false, RectF(-huge, 20, 60, 30), 0, 2, kPenSolid, 0x5ee7215a1854e01dull},
        {"tall ellipse crossing twice", false, RectF(20, -1e6f, 40, 1e6f), 0, 3, kPenSolid,
         0xe7646790feefc6c3ull},
        {"ellipse crossing, dashed", false, RectF(10, 24 - 1e6f, 10 + 2e6f, 24 + 1e6f), 0, 3,
         kPenDash, 0x82582dff5c990ab5ull},
        {"ellipse crossing, origin", false, RectF(5e5f + 10, 24 - 1e6f, 5e5f + 10 + 2e6f, 24 + 1e6f),
         0, 2, kPenSolid, 0xde09b7756fa0eec3ull, PointF{-5e5f, 0}},
        // Rounded rectangles whose corner arcs cross the surface, and ordinary ones beside it.
        {"rounded partly off", true, RectF(-30, -20, 50, 70), 25, 3, kPenSolid, 0xb66dd4d2952c3ff5ull},
        {"rounded arc across a corner", true,
         RectF(-huge, -huge, -1e6f + 1414236, -1e6f + 1414236), 1414236, 2, kPenSolid, 0x6345edf6b1725c66ull},
        {"rounded arc across, wide pen", true,
         RectF(-huge, -huge, -1e6f + 1414236, -1e6f + 1414236), 1414236, 20, kPenSolid, 0xae533442f44760dcull},
        {"rounded arc across, dashed", true,
         RectF(-huge, -huge, -1e6f + 1414236, -1e6f + 1414236), 1414236, 3, kPenDash, 0x6d22eeb4e8d234a7ull},
        {"rounded arc across, origin", true,
         RectF(5e5f - huge, -huge, 5e5f - 1e6f + 1414236, -1e6f + 1414236), 1414236, 2,
         kPenSolid, 0x6345edf6b1725c66ull, PointF{-5e5f, 0}},
        {"rounded side on surface", true, RectF(50 - 2e6f, -2e6f, 50, 2e6f), 2e6f, 3, kPenSolid,
         0xe60bea4807d3a1e3ull},
        {"rounded top arc on surface", true, RectF(-1e6f, 30, 1e6f + 64, 3e6f), 1e6f, 2, kPenSolid,
         0xd44b684a63f67bc3ull},
    };
    for (const Case& c : cases) {
        ImageCanvas canvas(64, 48, false);
        canvas.Clear(0xff336699, nullptr);
        canvas.SetOrigin(c.origin);
        Pen pen;
        pen.width = c.penWidth;
        pen.style = c.penStyle;
        // Pen and brush are both translucent over an opaque background, so painting an area twice,
        // or changing how outline and fill overlap, alters the hash; opaque colours would hide it.
        pen.colour = 0xc0102030;
        const Brush brush = SolidBrush(0x80a0b0c0);
        if (c.rounded)
            canvas.DrawRoundRect(&pen, &brush, c.box, c.radius);
        else
            canvas.DrawEllipse(&pen, &brush, c.box.x1, c.box.y1, c.box.x2, c.box.y2);
        // The hash is an exact match with no tolerance, so a change of one step in a single edge
        // pixel fails the case. The size passed must stay that of the canvas above.
        EXPECT_EQ(PixelHash(canvas, 64, 48), c.hash) << c.name;
    }
}

}  // namespace
}  // namespace Mirelon::Display
