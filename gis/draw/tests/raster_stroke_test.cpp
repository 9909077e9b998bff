#include "gis/draw/raster_canvas.h"
#include "gis/draw/tests/canvas_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace Mirelon::Display {
namespace {

// Alpha of a pixel on a fresh image canvas (transparent white): how much a black stroke covers.
int Alpha(Canvas& canvas, int x, int y) { return int(canvas.GetPixel(float(x), float(y)) >> 24); }

Pen BlackPen(float width, int32_t cap = 1, int32_t join = 1)
{
    Pen pen;
    pen.colour = 0xff000000;
    pen.width = width;
    pen.cap = cap;
    pen.join = join;
    return pen;
}

TEST(RasterStroke, CapsEndTheLineFlatSquareOrRound)
{
    // A horizontal line from x 10.5 to 30.5 (pixel centres), 4 wide around y 20.5.
    struct Case {
        int32_t cap;
        int beyondEnd;  // alpha at (9, 20), just before the start
        int corner;     // alpha at (8, 18): reached by a square cap only
    } cases[] = {{0, 0, 0}, {2, 255, 64}, {1, 255, 0}};
    for (const Case& c : cases) {
        ImageCanvas canvas(40, 40, false);
        const Pen pen = BlackPen(4, c.cap);
        canvas.DrawLine(&pen, 10, 20, 30, 20);
        EXPECT_NEAR(Alpha(canvas, 9, 20), c.beyondEnd, 40) << c.cap;
        EXPECT_NEAR(Alpha(canvas, 8, 18), c.corner, 40) << c.cap;
        EXPECT_EQ(Alpha(canvas, 20, 20), 255);
        EXPECT_EQ(Alpha(canvas, 20, 25), 0);
    }
}

TEST(RasterStroke, JoinsShapeTheOuterCorner)
{
    // Right, then up: the outer corner lies below right of (30.5, 30.5), 3 pixels out.
    struct Case {
        int32_t join;
        int low, high;  // alpha range at (32, 32)
    } cases[] = {{0, 255, 255}, {2, 0, 10}, {1, 100, 254}};
    for (const Case& c : cases) {
        ImageCanvas canvas(50, 50, false);
        const Pen pen = BlackPen(6, 0, c.join);
        const PointF points[] = {{10, 30}, {30, 30}, {30, 10}};
        canvas.DrawPolyline(&pen, points, 3);
        const int a = Alpha(canvas, 32, 32);
        EXPECT_GE(a, c.low) << c.join;
        EXPECT_LE(a, c.high) << c.join;
    }
}

// Which of the pixels 0..n-1 of row 10 a horizontal line from x 0 drew (alpha above half).
std::vector<bool> RowCoverage(const Pen& pen, int n)
{
    ImageCanvas canvas(float(n + 10), 20, false);
    canvas.DrawLine(&pen, 0, 10, float(n + 5), 10);
    std::vector<bool> on;
    for (int x = 0; x < n; ++x)
        on.push_back(Alpha(canvas, x, 10) > 128);
    return on;
}

TEST(RasterStroke, DashStylesAndTemplates)
{
    struct Case {
        const char* what;
        int32_t style;
        float width;
        std::vector<float> dashes;
        std::vector<int> on, off;
    } cases[] = {
        // Dot of width 2: 2 on, 4 off from x 0.5.
        {"dot", kPenDot, 2, {}, {1, 7, 13}, {4, 10, 16}},
        // Dash of width 2: 6 on, 4 off.
        {"dash", kPenDash, 2, {}, {3, 12, 22}, {8, 18}},
        // Dash-dot of width 2: 6 on, 4 off, 2 on, 4 off (period 16).
        {"dash-dot", kPenDashDot, 2, {}, {3, 11, 19}, {8, 14}},
        // Dash-dot-dot of width 2: 6 on, 4 off, 2 on, 4 off, 2 on, 4 off (period 22).
        {"dash-dot-dot", kPenDashDotDot, 2, {}, {3, 11, 17, 25}, {8, 14, 20}},
        // A template wins over the style: 5 on, 5 off instead of 3 on, 2 off.
        {"template", kPenDash, 1, {5, 5}, {4, 13}, {7, 8}},
        // An odd last value is ignored.
        {"odd template", kPenSolid, 1, {2, 2, 9}, {1, 5}, {3, 7}},
        // All-zero lengths draw the line solid instead of never advancing.
        {"zero template", kPenSolid, 1, {0, 0}, {1, 4, 8, 20}, {}},
        {"zero template dashed style", kPenDash, 1, {0, 0, 0, 0}, {1, 4, 8, 20}, {}},
        // Solid with no template.
        {"solid", kPenSolid, 1, {}, {1, 4, 8, 20}, {}},
        // A style without a pattern draws nothing.
        {"style 7", 7, 1, {}, {}, {1, 4, 8, 20}},
    };
    for (const Case& c : cases) {
        Pen pen = BlackPen(c.width, 0);
        pen.style = c.style;
        pen.dashes = c.dashes;
        const auto on = RowCoverage(pen, 30);
        for (int x : c.on)
            EXPECT_TRUE(on[size_t(x)]) << c.what << " x " << x;
        for (int x : c.off)
            EXPECT_FALSE(on[size_t(x)]) << c.what << " x " << x;
    }
}

TEST(RasterStroke, DashesFinerThanAPixelDrawSolidByTheirCoveredShare)
{
    // A period under one pixel cannot show its gaps; the line is drawn solid with the colour's
    // alpha scaled by the share of the period the dashes (and their caps) cover. The line runs
    // across the whole device range, which dash by dash would take millions of strokes.
    struct Case {
        const char* what;
        int32_t style;
        float width;
        int32_t cap;
        std::vector<float> dashes;
        uint8_t alpha;  // of the equivalent solid pen
    } cases[] = {
        // Dot of width 0.25: 0.25 on, 0.5 off; a third of 255.
        {"dot", kPenDot, 0.25f, 0, {}, 85},
        // Dash of width 0.1: 0.3 on, 0.2 off; three fifths of 255 = 153.
        {"dash", kPenDash, 0.1f, 0, {}, 153},
        // A template of (0.2, 0.2): half of 255, rounded.
        {"template", kPenSolid, 1, 0, {0.2f, 0.2f}, 128},
        // Round caps of width 1 close the 0.3 gaps: fully covered.
        {"round caps", kPenSolid, 1, 1, {0.3f, 0.3f}, 255},
    };
    for (const Case& c : cases) {
        Pen dashed = BlackPen(c.width, c.cap);
        dashed.style = c.style;
        dashed.dashes = c.dashes;
        Pen solid = BlackPen(c.width, c.cap);
        solid.colour = MakeColour(0, 0, 0, c.alpha);
        ImageCanvas drawn(40, 20, false), expected(40, 20, false);
        drawn.DrawLine(&dashed, -500000, 10, 500000, 10);
        expected.DrawLine(&solid, -500000, 10, 500000, 10);
        EXPECT_GT(Alpha(expected, 20, 10), 0) << c.what;
        for (int y = 8; y <= 12; ++y)
            for (int x = 0; x < 40; ++x)
                ASSERT_EQ(drawn.GetPixel(float(x), float(y)), expected.GetPixel(float(x), float(y)))
                    << c.what << " at " << x << "," << y;
    }
}

// A pen far wider than the surface reaches as far beyond it, so all of a long line lies where its
// dashes could show; one pixel on and one off, a million pixels of line would take half a million
// strokes. Past a bound such a pattern draws as the solid line of its covered share, as a too
// fine one does; a wide pen whose dashes stay few still draws them.
TEST(RasterStroke, DashesTooManyToWalkDrawSolidByTheirCoveredShare)
{
    struct Case {
        float width;
        std::vector<float> dashes;
        bool averaged;
    } cases[] = {
        {1e6f, {1, 1}, true},
        {1000, {10, 10}, false},
        // Leaving the surface far behind: the dashes counted are those along the visible runs
        // (about 40,000 pixels), each with sides across the surface.
        {1e4f, {2, 2}, true},
        {1e4f, {10, 10}, false},
    };
    for (const Case& c : cases) {
        Pen dashed = BlackPen(c.width, 0, 0);
        dashed.dashes = c.dashes;
        Pen solid = BlackPen(c.width, 0, 0);
        solid.colour = MakeColour(0, 0, 0, 128);
        ImageCanvas drawn(40, 20, false), expected(40, 20, false);
        drawn.DrawLine(&dashed, -500000, 10, 500000, 10);
        expected.DrawLine(&solid, -500000, 10, 500000, 10);
        int differing = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x)
                differing += drawn.GetPixel(float(x), float(y)) != expected.GetPixel(float(x), float(y));
        EXPECT_EQ(Alpha(expected, 20, 10), 128) << c.width;
        if (c.averaged) {
            EXPECT_EQ(differing, 0) << c.width;
        } else {
            EXPECT_GT(differing, 0) << c.width;
            EXPECT_EQ(Alpha(drawn, 5, 3) + Alpha(drawn, 15, 3), 255) << c.width;  // a dash, a gap
        }
    }
}

TEST(RasterStroke, TemplateUsesAtMostSixteenPairs)
{
    // 16 pairs of (2, 2) then a 17th pair (2, 100): were it used, the dash after x 66.5 would be
    // followed by a long gap. With 16 pairs the pattern repeats with period 4.
    Pen pen = BlackPen(1, 0);
    pen.dashes.assign(32, 2.0f);
    pen.dashes.push_back(2);
    pen.dashes.push_back(100);
    pen.dashes.push_back(1);  // 35 values
    const auto on = RowCoverage(pen, 80);
    for (int x : {1, 5, 65, 69, 73})
        EXPECT_TRUE(on[size_t(x)]) << x;
    for (int x : {3, 67, 71})
        EXPECT_FALSE(on[size_t(x)]) << x;
}

TEST(RasterStroke, DotWithRoundCapsGrowsByTheWidth)
{
    // Dot of width 2 with round caps: each 2-pixel dash gains a half-disc of radius 1 at both
    // ends, so 4 pixels show: x 0.5-2.5 grows to -0.5..3.5, next at 6.5-8.5 -> 5.5..9.5.
    Pen pen = BlackPen(2, 1);
    pen.style = kPenDot;
    const auto on = RowCoverage(pen, 20);
    for (int x : {0, 1, 2, 6, 7, 8})
        EXPECT_TRUE(on[size_t(x)]) << x;
    EXPECT_FALSE(on[4]);
}

TEST(RasterStroke, OffsetDrawsParallelOnEitherSide)
{
    for (float offset : {5.0f, -5.0f}) {
        ImageCanvas canvas(60, 40, false);
        Pen pen = BlackPen(2, 0);
        pen.offset = offset;
        canvas.DrawLine(&pen, 10, 20, 50, 20);
        // Travelling right: positive offsets lie above on the device.
        const int row = offset > 0 ? 15 : 25;
        EXPECT_EQ(Alpha(canvas, 30, row), 255) << offset;
        EXPECT_EQ(Alpha(canvas, 30, 20), 0) << offset;
        // The pen's offset lives for one call only.
        Pen plain = BlackPen(2, 0);
        canvas.DrawLine(&plain, 10, 30, 50, 30);
        EXPECT_EQ(Alpha(canvas, 30, 30), 255);
    }
    // A two-point line shorter than 0.001 with an offset draws nothing.
    ImageCanvas canvas(20, 20, false);
    Pen pen = BlackPen(4, 1);
    pen.offset = 2;
    canvas.DrawLine(&pen, 10, 10, 10.0001f, 10);
    EXPECT_EQ(Alpha(canvas, 10, 8), 0);
}

TEST(RasterStroke, PatternPenPaintsThePictureFromTheBrushOrigin)
{
    // A 2 x 1 picture: red, blue (bytes blue, green, red, alpha).
    Bitmap picture(1, 2, kBitmap32);
    const uint8_t bytes[8] = {0, 0, 255, 255, 255, 0, 0, 255};
    std::copy(bytes, bytes + 8, picture.pixels);
    for (float originX : {0.0f, 1.0f}) {
        ImageCanvas canvas(30, 20, false);
        canvas.SetBrushOrigin(PointF{originX, 0});
        Pen pen = BlackPen(4, 0);
        pen.pattern = &picture;
        canvas.DrawLine(&pen, 2, 10, 25, 10);
        const Colour red = 0xff0000ff, blue = 0xffff0000;
        EXPECT_EQ(canvas.GetPixel(10, 10), originX == 0 ? red : blue);
        EXPECT_EQ(canvas.GetPixel(11, 10), originX == 0 ? blue : red);
    }
    // A picture that is not 32 bits per pixel suppresses the whole stroke.
    Bitmap eightBit(1, 2, kBitmap8);
    ImageCanvas canvas(30, 20, false);
    Pen pen = BlackPen(4, 0);
    pen.pattern = &eightBit;
    canvas.DrawLine(&pen, 2, 10, 25, 10);
    EXPECT_EQ(Alpha(canvas, 10, 10), 0);
}

TEST(RasterStroke, NothingForNullNoLineOrZeroWidthPens)
{
    ImageCanvas canvas(20, 20, false);
    const PointF points[] = {{2, 10}, {18, 10}};
    Pen noLine(true);
    Pen zero = BlackPen(0);
    canvas.DrawPolyline(nullptr, points, 2);
    canvas.DrawPolyline(&noLine, points, 2);
    canvas.DrawPolyline(&zero, points, 2);
    const Pen pen = BlackPen(3);
    canvas.DrawPolyline(&pen, nullptr, 2);
    canvas.DrawPolyline(&pen, points, 0);
    for (int x = 0; x < 20; ++x)
        EXPECT_EQ(Alpha(canvas, x, 10), 0);
}

TEST(RasterStroke, FarAndUndefinedCoordinatesDrawWithinBounds)
{
    ImageCanvas canvas(40, 40, false);
    Pen pen = BlackPen(3);
    const float nan = std::nanf("");
    canvas.DrawLine(&pen, nan, 10, 20, nan);
    canvas.DrawLine(&pen, -1e30f, 20, 1e30f, 20);  // a horizontal line across the canvas
    EXPECT_EQ(Alpha(canvas, 20, 20), 255);
    Pen wide = BlackPen(1e30f);
    canvas.DrawLine(&wide, 0, 0, 1, 1);
    canvas.DrawEllipse(&pen, nullptr, -1e30f, -1e30f, 1e30f, 1e30f);
    canvas.DrawEllipse(&pen, nullptr, nan, nan, nan, nan);
    canvas.DrawRoundRect(&pen, nullptr, RectF(-1e30f, 0, 1e30f, 30), 1e30f);
    SUCCEED();
}

TEST(RasterStroke, NegativeOrUndefinedWidthsDrawNothing)
{
    ImageCanvas canvas(20, 20, false);
    for (float width : {-1.0f, -1e30f, std::nanf(""), INFINITY, -INFINITY}) {
        Pen pen = BlackPen(width);
        canvas.DrawLine(&pen, 2, 10, 18, 10);
        canvas.DrawEllipse(&pen, nullptr, 2, 2, 18, 18);
        pen.style = kPenDash;
        canvas.DrawLine(&pen, 2, 10, 18, 10);
    }
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(Alpha(canvas, x, y), 0) << x << "," << y;
}

// The widest pen, its line far off the surface, still covers what it reaches and keeps its
// outline inside the rasteriser's range (an overflow there is a sanitizer report).
TEST(RasterStroke, WidestPenFarOffTheSurfaceStaysInRange)
{
    ImageCanvas canvas(40, 40, false);
    const Pen wide = BlackPen(1e30f, 2, 0);
    canvas.DrawLine(&wide, -1e30f, -3e5f, 1e30f, -3e5f);  // half the bounded width reaches down
    EXPECT_EQ(Alpha(canvas, 20, 20), 255);
    ImageCanvas far(40, 40, false);
    canvas.DrawLine(&wide, -1e30f, 1e30f, 1e30f, 1e30f);
    far.DrawLine(&wide, 1e30f, -1e30f, 1e30f, 1e30f);
    far.DrawEllipse(&wide, nullptr, -1e30f, -1e30f, 1e30f, 1e30f);
    Pen dashed = BlackPen(1e30f, 0, 0);
    dashed.style = kPenDashDot;
    far.DrawLine(&dashed, -1e30f, 5e6f, 1e30f, 5e6f);
    EXPECT_EQ(Alpha(far, 0, 0), 0);
}

using test_support::PixelHash;

// Round joins and caps turn in steps of an eighth of a pixel's accuracy: thousands for a pen a
// million pixels wide. Where every arc stays far off the surface (around the surface, or far
// beside it), fewer steps draw the same pixels. The hashes were taken when every arc took the
// stroker's own steps; so were the vertex counts of the pens whose work stays as it was.
TEST(RasterStroke, RoundJoinsAndCapsOfHugePensKeepTheirPixelsWithFewerSteps)
{
    struct Case {
        const char* name;
        float width;
        int32_t cap, join, style;
        std::vector<PointF> points;
        uint64_t hash;
        int64_t vertices;  // exactly as many, or with a negative value at most minus that many
    };
    const std::vector<PointF> zigzag = {{-100, 30}, {20, -80}, {40, 120}, {150, 10}, {30, 20}};
    // Joins and caps far beside the surface, the side of the stroke across it.
    const std::vector<PointF> sideAcross = {
        {-4e5f, 4e5f}, {-4e5f, 1e5f + 10}, {4e5f, 1e5f + 40}, {4e5f, 4e5f}};
    const Case cases[] = {
        {"ordinary pen", 6, 1, 1, kPenSolid, zigzag, 0x6bee05d42d1ac211ull, 33},
        {"wide pen around the surface", 1e6f, 1, 1, kPenSolid, zigzag, 0x052f5acfefe2e383ull, -2000},
        {"wide pen, bevel joins", 1e6f, 1, 2, kPenSolid, zigzag, 0x052f5acfefe2e383ull, -2000},
        {"wide pen, square caps", 4e5f, 2, 1, kPenSolid, zigzag, 0x052f5acfefe2e383ull, -2000},
        {"wide dashes around the surface", 2e5f, 1, 1, kPenDash, zigzag, 0x052f5acfefe2e383ull, -2000},
        {"wide pen, far joins", 2e5f, 1, 1, kPenSolid, sideAcross, 0x33166d4e45aa7783ull, -2000},
        {"wide pen, arcs crossing", 2e5f, 1, 1, kPenSolid,
         {{-1e5f, 24}, {-1e5f, -5e4f}, {-1e5f + 10, -1.5e5f}}, 0xd5b3d01e2b375282ull, 1992},
        {"wide dots, far joins", 2e5f, 1, 1, kPenDot, sideAcross, 0x33166d4e45aa7783ull, 5970},
        // The widest pen whose arcs keep the stroker's own steps, whatever room it leaves.
        {"pen of 2,000 pixels around the surface", 2000, 1, 1, kPenSolid, zigzag,
         0x052f5acfefe2e383ull, 431},
    };
    for (const Case& c : cases) {
        ImageCanvas canvas(64, 48, false);
        canvas.Clear(0xff336699, nullptr);
        Pen pen = BlackPen(c.width, c.cap, c.join);
        pen.style = c.style;
        pen.colour = 0xc0102030;
        canvas.DrawPolyline(&pen, c.points.data(), int32_t(c.points.size()));
        EXPECT_EQ(PixelHash(canvas, 64, 48), c.hash) << c.name;
        if (c.vertices >= 0)
            EXPECT_EQ(canvas.OutlineVertices(), c.vertices) << c.name;
        else
            EXPECT_LE(canvas.OutlineVertices(), -c.vertices) << c.name;
    }
}

// At the coarsest arc accuracy a nearly straight join becomes a single mitre point, within twice
// the half-width of its vertex; any coarser, sharper joins become mitre points too, far longer.
// A bevel made a mitre point covers what lies beyond it. Joins whose own shape ends short of the
// surface, but whose mitre point would reach into it, leave it untouched.
TEST(RasterStroke, HugePenJoinsBesideTheSurfaceNeverSpikeIntoIt)
{
    const double r = 1e5;  // the half-width
    struct Case {
        const char* name;
        double degrees;  // each leg's angle from the straight way down, the join's outer side up
        double below;    // the vertex's distance below the surface, in half-widths
        int32_t join = 1;
    };
    const Case cases[] = {
        {"turn of 110 degrees", 35, 1.5},  // mitre point 1.74 half-widths out
        {"hairpin", 5, 3},                 // mitre point 11.5 half-widths out
        // The surface inside the turn's round arc but beyond its bevel, which a mitre point
        // 1.41 half-widths out would cover.
        {"bevel of a turn of 90 degrees", 45, 0.8, 2},
    };
    ImageCanvas blank(64, 48, false);
    blank.Clear(0xff336699, nullptr);
    const uint64_t untouched = PixelHash(blank, 64, 48);
    for (const Case& c : cases) {
        const double vx = 32, vy = 48 + c.below * r, a = c.degrees * std::numbers::pi / 180;
        const PointF points[] = {{float(vx - 5 * r * std::sin(a)), float(vy + 5 * r * std::cos(a))},
                                 {float(vx), float(vy)},
                                 {float(vx + 5 * r * std::sin(a)), float(vy + 5 * r * std::cos(a))}};
        ImageCanvas canvas(64, 48, false);
        canvas.Clear(0xff336699, nullptr);
        Pen pen = BlackPen(float(2 * r), 1, c.join);
        canvas.DrawPolyline(&pen, points, 3);
        EXPECT_EQ(PixelHash(canvas, 64, 48), untouched) << c.name;
    }
}

// A dashed line that runs far beyond the surface draws, where it shows, exactly the dashes it
// would draw if only its visible part were walked, in the phase of its whole length.
TEST(RasterStroke, DashesFarBeyondTheSurfaceKeepTheirPhase)
{
    for (const int32_t style : {kPenDash, kPenDashDotDot}) {
        Pen pen = BlackPen(2, 0, 0);
        pen.style = style;
        ImageCanvas near(60, 20, false), far(60, 20, false);
        // Both start a period at x = -5: the far line 1000 periods (of 10 or 22 pixels) before it.
        const float period = style == kPenDash ? 10.0f : 22.0f;
        near.DrawLine(&pen, -5, 10, 65, 10);
        far.DrawLine(&pen, -5 - 1000 * period, 10, 1e9f, 10);
        int gaps = 0;
        for (int y = 0; y < 20; ++y) {
            for (int x = 0; x < 60; ++x) {
                ASSERT_EQ(Alpha(far, x, y), Alpha(near, x, y)) << style << ": " << x << "," << y;
                gaps += y == 10 && Alpha(near, x, y) == 0;
            }
        }
        EXPECT_GT(gaps, 10);
    }
}

// A path that leaves the surface and comes back: the dashes after its return are in the phase
// of the whole path. Lengthening the detour by whole periods changes no pixel, whether the
// detour stays near the surface (dashes walked along the whole path) or runs far off it (dashes
// made only along the visible runs).
TEST(RasterStroke, DashesAfterAFarDetourKeepTheirPhase)
{
    Pen pen = BlackPen(2, 0, 0);
    pen.style = kPenDashDot;  // period 16
    const float longer = 25 + 5 * 16 * 10000;  // each leg 50000 periods longer
    const PointF near[] = {{-5, 10}, {30, 10}, {30, 25}, {40, 25}, {40, 10}, {65, 10}};
    const PointF far[] = {{-5, 10}, {30, 10}, {30, longer}, {40, longer}, {40, 10}, {65, 10}};
    ImageCanvas a(60, 20, false), b(60, 20, false);
    a.DrawPolyline(&pen, near, 6);
    b.DrawPolyline(&pen, far, 6);
    int drawn = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 60; ++x) {
            ASSERT_EQ(Alpha(b, x, y), Alpha(a, x, y)) << x << "," << y;
            drawn += x > 40 && Alpha(a, x, y) > 0;
        }
    EXPECT_GT(drawn, 10);
}

// A wide line that turns straight back just off the surface: its mitre, cut at the stroker's
// limit, reaches into the surface only with a corner, a half-width aside of the limit (about
// 2.06 widths from the turn, at a slant). Dashes are walked only near the surface; "near" must
// take in that corner, so the dashed line draws what the solid one does.
TEST(RasterStroke, DashesReachTheSurfaceWithTheCornersOfACutMitre)
{
    // Coming in at the slant at which the corner reaches farthest to the right.
    const double d = std::sqrt(17.0);
    const PointF turn{-203, 10};
    const PointF start{float(turn.x - 500 * 4 / d), float(turn.y - 500 / d)};
    const PointF back{float(turn.x - 400 * 4 / d), float(turn.y - 400 / d)};
    const PointF path[] = {start, turn, back};
    const Pen solidPen = BlackPen(100, 0, 0);
    Pen dashedPen = solidPen;
    dashedPen.dashes = {10000, 10};  // the whole path lies in the first dash
    ImageCanvas solid(20, 20, false), dashed(20, 20, false);
    solid.DrawPolyline(&solidPen, path, 3);
    dashed.DrawPolyline(&dashedPen, path, 3);
    int inked = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            EXPECT_EQ(Alpha(dashed, x, y), Alpha(solid, x, y)) << x << "," << y;
            inked += Alpha(solid, x, y) > 0;
        }
    EXPECT_GT(inked, 10);
}

TEST(RasterStroke, OriginMovesStrokes)
{
    ImageCanvas canvas(40, 40, false);
    canvas.SetOrigin(PointF{10, 5});
    const Pen pen = BlackPen(2, 0);
    canvas.DrawLine(&pen, 0, 10, 20, 10);
    EXPECT_EQ(Alpha(canvas, 20, 15), 255);
    EXPECT_EQ(Alpha(canvas, 20, 10), 0);
}

}  // namespace
}  // namespace Mirelon::Display

