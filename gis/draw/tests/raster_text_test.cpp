#include "gis/draw/raster_canvas.h"
#include "gis/draw/sine_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace Mirelon::Display {
namespace {

constexpr Colour kRed = 0xff0000ffu;
constexpr Colour kBlue = 0xffff0000u;

Font TestFont(const char16_t* face = u"Arial", float size = 20)
{
    Font f;
    f.face = face;
    f.colour = kRed;
    f.size = size;
    f.verticalAlign = 2;  // baseline
    return f;
}

// The box of pixels drawn in the colour (channels within 60 of it, alpha above 128); empty
// (x1 > x2) when none is.
struct Box {
    int x1 = 1 << 20, y1 = 1 << 20, x2 = -1, y2 = -1;
    bool Empty() const { return x1 > x2; }
};

Box InkOf(RasterCanvas& canvas, Colour colour)
{
    Box b;
    for (int y = 0; y < canvas.Height(); ++y)
        for (int x = 0; x < canvas.Width(); ++x) {
            const Colour p = canvas.GetPixel(float(x), float(y));
            bool match = (p >> 24) > 128;
            for (int k = 0; k < 24; k += 8)
                match = match && std::abs(int((p >> k) & 0xff) - int((colour >> k) & 0xff)) < 60;
            if (match) {
                b.x1 = std::min(b.x1, x);
                b.y1 = std::min(b.y1, y);
                b.x2 = std::max(b.x2, x);
                b.y2 = std::max(b.y2, y);
            }
        }
    return b;
}

float Width(RasterCanvas& canvas, const Font& font, const std::u16string& text)
{
    float w = -1;
    canvas.MeasureText(&font, text.data(), int32_t(text.size()), &w, nullptr, nullptr);
    return w;
}

TEST(RasterText, MeasuresWidthHeightAndAscent)
{
    RasterCanvas32 canvas(10, 10, false);
    const Font font = TestFont();
    float w = -1, h = -1, a = -1;
    canvas.MeasureText(&font, u"AB", 0, &w, &h, &a);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(a, 0);

    canvas.MeasureText(&font, u"AB", 2, &w, &h, &a);
    EXPECT_GT(w, 20);  // two capitals of a 20-pixel face
    EXPECT_LT(w, 32);
    // Ascender to descender as a share of the face's line height (which adds the line gap).
    EXPECT_GT(h, 15);
    EXPECT_LE(h, 20);
    EXPECT_GT(a, 15);
    EXPECT_LT(a, h);
    float gh = 0, ga = 0, size = 0;
    canvas.GetFontMetrics(&font, &gh, &ga, &size);
    EXPECT_EQ(gh, h);
    EXPECT_EQ(ga, a);
    EXPECT_EQ(size, 20);

    // Two lines: the widest line, and one glyph height more.
    float w2 = 0, h2 = 0;
    canvas.MeasureText(&font, u"A\r\nAB", 5, &w2, &h2, nullptr);
    EXPECT_FLOAT_EQ(w2, w);
    EXPECT_FLOAT_EQ(h2, h + 20);
    // A 0 unit ends the text.
    EXPECT_FLOAT_EQ(Width(canvas, font, std::u16string(u"AB\0CD", 5)), w);
}

TEST(RasterText, ImitatedBoldMeasuresWiderTwice)
{
    // The face has no bold: bold is imitated, 1.05 in the glyph transform and 1.05 more when
    // measured. A collection file (.ttc) loads its first face.
    RasterCanvas32 canvas(10, 10, false);
    Font font = TestFont(u"WenQuanYi Micro Hei");
    const float regular = Width(canvas, font, u"mm");
    ASSERT_GT(regular, 0);
    font.style = kFontBold;
    EXPECT_NEAR(Width(canvas, font, u"mm"), regular * 1.05f * 1.05f, 0.01);

    // Arial has a bold file: its own advances, no widening.
    Font arial = TestFont();
    const float arialRegular = Width(canvas, arial, u"mm");
    arial.style = kFontBold;
    const float arialBold = Width(canvas, arial, u"mm");
    EXPECT_GT(arialBold, 0);
    EXPECT_NE(arialBold, arialRegular * 1.05f * 1.05f);
}

TEST(RasterText, FlagsChooseHaloAndGlyphPasses)
{
    struct Case {
        int flags;
        bool halo;
        bool glyphs;
    };
    const Case cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
    for (const Case& c : cases) {
        RasterCanvas32 canvas(120, 50, false);
        Font font = TestFont();
        font.haloWidth = 2;
        font.haloColour = kBlue;
        font.style = kFontUnderline;
        canvas.DrawText(&font, u"HH", 2, PointF{20, 35}, c.flags);
        const Box halo = InkOf(canvas, kBlue), glyphs = InkOf(canvas, kRed);
        EXPECT_EQ(!halo.Empty(), c.halo) << c.flags;
        EXPECT_EQ(!glyphs.Empty(), c.glyphs) << c.flags;
        if (c.glyphs) {
            // The underline lies on the baseline (y 35, raised to the next whole pixel) and
            // belongs to the glyph pass.
            EXPECT_GE(glyphs.y2, 35) << c.flags;
        }
        if (c.halo && !c.glyphs) {
            EXPECT_LE(halo.y2, 35 + 3) << "no underline in the halo pass";
        }
        if (c.halo && c.glyphs) {
            // The halo reaches about 2.5 pixels beyond the glyphs on each side, under them.
            EXPECT_LE(halo.x1, glyphs.x1 - 2);
            // The first glyph's stem covers the halo.
            const Colour stem = canvas.GetPixel(float(glyphs.x1), 28);
            EXPECT_GT(stem & 0xff, 200u);
            EXPECT_LT((stem >> 16) & 0xff, 60u);
        }
    }
}

TEST(RasterText, AnchorsByAlignmentAndTurnsWithTheAngle)
{
    RasterCanvas32 canvas(200, 200, false);
    Font font = TestFont();
    const float w = Width(canvas, font, u"HHH");
    // Angle 90, right, baseline: the text runs downward from (x, y - W) to the anchor, the
    // glyph tops pointing to +x.
    font.angle = 90;
    font.horizontalAlign = 2;
    canvas.DrawText(&font, u"HHH", 3, PointF{100, 150}, kTextGlyphs);
    const Box box = InkOf(canvas, kRed);
    ASSERT_FALSE(box.Empty());
    EXPECT_NEAR(box.y1, 150 - w, 3);
    EXPECT_NEAR(box.y2, 150, 3);
    EXPECT_GE(box.x1, 99);
    EXPECT_LE(box.x2, 100 + 20);

    // Top-left alignment at angle 0: the ink starts at the anchor and hangs below it.
    RasterCanvas32 plain(200, 100, false);
    Font top = TestFont();
    top.verticalAlign = 0;
    plain.DrawText(&top, u"H", 1, PointF{30, 10}, kTextGlyphs);
    const Box h = InkOf(plain, kRed);
    EXPECT_NEAR(h.x1, 30, 3);
    EXPECT_GE(h.y1, 10);
    EXPECT_LE(h.y1, 16);
}

TEST(RasterText, ALineBlockStandsInItsMeasuredBoxAtEveryAlignment)
{
    // Labels and text boxes reserve the measured block (every line) above, around or below the
    // anchor; the drawn lines must stay inside it.
    struct Case {
        int32_t align;
        float topFromAnchor;  // in measured heights
    };
    for (const Case c : {Case{0, 0}, Case{1, -0.5f}, Case{3, -1}}) {
        SCOPED_TRACE(c.align);
        RasterCanvas32 canvas(120, 200, false);
        Font font = TestFont();
        font.verticalAlign = c.align;
        float w = 0, h = 0;
        canvas.MeasureText(&font, u"H\r\nH\r\nH", 8, &w, &h, nullptr);
        ASSERT_GT(h, 50);  // three lines
        canvas.DrawText(&font, u"H\r\nH\r\nH", 8, PointF{30, 100}, kTextGlyphs);
        const Box ink = InkOf(canvas, kRed);
        ASSERT_FALSE(ink.Empty());
        const float top = 100 + c.topFromAnchor * h;
        EXPECT_GE(ink.y1, top - 1);
        EXPECT_LE(ink.y2, top + h + 1);
        EXPECT_GT(ink.y2 - ink.y1, 2 * 20 + 5);  // all three lines drew
    }
}

TEST(RasterText, SineTableTurnsByWholeDegrees)
{
    EXPECT_EQ(SineTableEntry(90), 10000);
    EXPECT_EQ(SineTableEntry(270), -10000);
    EXPECT_EQ(SineTableEntry(30), 5000);
    // -30 degrees: cosine from entry 60, sine from entry 330.
    EXPECT_EQ(TableCosine(-30), SineTableEntry(60));
    EXPECT_EQ(TableSine(-30), SineTableEntry(330));
    // Far below -450 the entries stay in range (a plain remainder would go negative).
    EXPECT_EQ(TableCosine(-500), SineTableEntry(310));
    EXPECT_EQ(WholeDegrees(-500.7), -140);
    EXPECT_EQ(WholeDegrees(725.9), 5);
    EXPECT_EQ(WholeDegrees(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(RasterText, LineBreaksFollowTheTypewriterRule)
{
    RasterCanvas32 first(200, 120, false), second(200, 120, false);
    Font font = TestFont();
    const float ab = Width(first, font, u"AB");
    first.DrawText(&font, u"AB\r\nC", 5, PointF{20, 40}, kTextGlyphs);
    second.DrawText(&font, u"AB\nC", 4, PointF{20, 40}, kTextGlyphs);
    // "C" alone on the second line, drawn on canvases of its own for its box.
    RasterCanvas32 lineStart(200, 120, false), afterB(200, 120, false);
    lineStart.DrawText(&font, u"C", 1, PointF{20, 60}, kTextGlyphs);
    afterB.DrawText(&font, u"C", 1, PointF{20 + ab, 60}, kTextGlyphs);
    for (int y = 45; y < 120; ++y)
        for (int x = 0; x < 200; ++x) {
            ASSERT_EQ(first.GetPixel(float(x), float(y)), lineStart.GetPixel(float(x), float(y)))
                << x << "," << y;
            ASSERT_EQ(second.GetPixel(float(x), float(y)), afterB.GetPixel(float(x), float(y)))
                << x << "," << y;
        }
}

TEST(RasterText, ArabicAndChineseLabelsLeaveGlyphs)
{
    const std::u16string labels[] = {u"\u0627\u0644\u0642\u0627\u0647\u0631\u0629",
                                     u"\u5317\u4eac", u"Cairo \u0627\u0644\u0642\u0627\u0647\u0631\u0629 2"};
    for (const std::u16string& label : labels) {
        RasterCanvas32 canvas(200, 50, false);
        const Font font = TestFont(u"Liberation Sans");
        EXPECT_GT(Width(canvas, font, label), 10);
        canvas.DrawText(&font, label.data(), int32_t(label.size()), PointF{10, 35}, kTextGlyphs);
        EXPECT_FALSE(InkOf(canvas, kRed).Empty());
    }
}

TEST(RasterText, TextAlongALineDrawsCharactersBeyondTheFirstPlane)
{
    // Mathematical bold capital A: two units, one glyph (from a fallback face).
    RasterCanvas32 canvas(120, 80, false);
    const Font font = TestFont();
    const PointF line[] = {{10, 50}, {110, 50}};
    canvas.DrawTextAlongLine(&font, u"\U0001D400", 2, line, 2);
    EXPECT_FALSE(InkOf(canvas, kRed).Empty());
}

TEST(RasterText, TextAlongALineShowsTheSameCharactersBeyondTheFirstPlaneAsALabel)
{
    // Mathematical bold digit zero and capital A: along a straight line they ink as wide and as
    // high a block as drawn straight, glyph for glyph.
    const std::u16string text = u"\U0001D7CE\U0001D400";
    const Font font = TestFont();
    RasterCanvas32 along(160, 80, false), straight(160, 80, false);
    const PointF line[] = {{10, 50}, {150, 50}};
    along.DrawTextAlongLine(&font, text.data(), int32_t(text.size()), line, 2);
    straight.DrawText(&font, text.data(), int32_t(text.size()), PointF{10, 50}, kTextGlyphs);
    const Box a = InkOf(along, kRed), s = InkOf(straight, kRed);
    ASSERT_FALSE(a.Empty());
    ASSERT_FALSE(s.Empty());
    EXPECT_NEAR(a.x2 - a.x1, s.x2 - s.x1, 2);
    EXPECT_NEAR(a.y2 - a.y1, s.y2 - s.y1, 2);
}

TEST(RasterText, UnknownFaceDrawsWithTheDefaultFace)
{
    RasterCanvas32 canvas(100, 50, false);
    const Font font = TestFont(u"No Such Face Anywhere");
    canvas.DrawText(&font, u"Hi", 2, PointF{10, 35}, kTextGlyphs);
    EXPECT_FALSE(InkOf(canvas, kRed).Empty());
}

TEST(RasterText, UndrawableFontsDrawNothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        float size;
        double angle;
    };
    const Case cases[] = {{0, 0}, {-5, 0}, {-1e30f, 0}, {float(nan), 0}, {20, nan}, {20, INFINITY}};
    for (const Case& c : cases) {
        RasterCanvas32 canvas(100, 50, false);
        Font font = TestFont();
        font.size = c.size;
        font.angle = c.angle;
        canvas.DrawText(&font, u"Hi", 2, PointF{10, 35}, kTextGlyphs | kTextHalo);
        EXPECT_TRUE(InkOf(canvas, kRed).Empty()) << c.size << " " << c.angle;
        EXPECT_EQ(Width(canvas, font, u"Hi"), 0);
    }
}

// Sizes, halo widths and angles come from stored symbols: far beyond any surface (or turn) they
// must neither overflow the conversion to whole pixels nor push outlines out of the rasteriser's
// range.
TEST(RasterText, HugeSizesHaloWidthsAndAnglesAreSafe)
{
    struct Case {
        float size;
        float halo;
        double angle;
        int halos;  // 1: the halo covers the surface, 0: nothing in its colour, -1: either
        bool glyphs;
    };
    const Case cases[] = {
        {-3e30f, 0, 0, 0, false},       {-3e30f, 2, 0, 0, false},      {3e30f, 0, 0, 0, false},
        {20, 1e22f, 0, 1, false},       {20, -1e22f, 0, -1, false},    {3e30f, 3e30f, 0, 1, false},
        {20, 0, 1.7e308, 0, true},      {20, 0, -1.7e308, 0, true},    {20, 2, 1.7e308, -1, true},
    };
    for (const Case& c : cases) {
        RasterCanvas32 canvas(60, 50, false);
        Font font = TestFont();
        font.size = c.size;
        font.haloWidth = c.halo;
        font.haloColour = kBlue;
        font.angle = c.angle;
        font.horizontalAlign = 1;
        font.verticalAlign = 1;
        canvas.DrawText(&font, u"Hi", 2, PointF{30, 25}, kTextGlyphs | kTextHalo);
        const Box halo = InkOf(canvas, kBlue);
        if (c.halos >= 0) {
            EXPECT_EQ(!halo.Empty(), c.halos == 1) << c.size << " " << c.halo;
        }
        if (c.halos == 1) {
            EXPECT_EQ(halo.x1, 0) << c.size << " " << c.halo;
            EXPECT_EQ(halo.y2, 49) << c.size << " " << c.halo;
        }
        if (c.glyphs) {
            EXPECT_FALSE(InkOf(canvas, kRed).Empty()) << c.angle;
        }
    }
}

TEST(RasterText, FarOutAndUndefinedAnchorsAreSafe)
{
    RasterCanvas32 canvas(50, 50, false);
    Font font = TestFont();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    canvas.DrawText(&font, u"Hi", 2, PointF{nan, 10}, kTextGlyphs);
    canvas.DrawText(&font, u"Hi", 2, PointF{1e30f, 10}, kTextGlyphs);
    font.angle = 45;  // the outline path rather than cached coverage
    canvas.DrawText(&font, u"Hi", 2, PointF{-1e30f, 10}, kTextGlyphs);
    const PointF line[] = {{nan, 0}, {1e30f, 5}, {10, 10}};
    canvas.DrawTextAlongLine(&font, u"Hi", 2, line, 3);
    EXPECT_TRUE(InkOf(canvas, kRed).Empty());
}

TEST(RasterText, FarOutUnderlinesAndHugeHalosAreSafe)
{
    // An underline far out stays off the canvas; a halo wider than any canvas covers it all.
    struct Case {
        const char* name;
        PointF at;
        double angle;
        float halo;
        bool covered;
    };
    const Case cases[] = {
        {"UnderlineFarRight", {1e30f, 10}, 0, 0, false},
        {"UnderlineFarLeftTurned", {-1e30f, 10}, 30, 0, false},
        {"UnderlineFarDown", {10, 3e9f}, 0, 0, false},
        {"HugeHalo", {10, 35}, 0, 1e30f, true},
        {"HugeHaloTurned", {10, 35}, 45, 3e8f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RasterCanvas32 canvas(50, 50, false);
        Font font = TestFont();
        font.style = kFontUnderline;
        font.angle = c.angle;
        font.haloColour = kBlue;
        font.haloWidth = c.halo;
        canvas.DrawText(&font, u"Hi", 2, c.at, kTextGlyphs | kTextHalo);
        const Box halo = InkOf(canvas, kBlue);
        if (c.covered) {
            EXPECT_EQ(halo.x1, 0);
            EXPECT_EQ(halo.y1, 0);
            EXPECT_EQ(halo.x2, 49);
            EXPECT_EQ(halo.y2, 49);
        } else {
            EXPECT_TRUE(InkOf(canvas, kRed).Empty());
        }
    }
}

TEST(RasterText, TextAlongALineFollowsItAndSmallFontsDrawNothing)
{
    const PointF line[] = {{10, 60}, {190, 60}};
    RasterCanvas32 canvas(200, 100, false);
    Font font = TestFont(u"Arial", 1.5f);
    canvas.DrawTextAlongLine(&font, u"Road", 4, line, 2);
    EXPECT_TRUE(InkOf(canvas, kRed).Empty());

    font.size = 20;
    canvas.DrawTextAlongLine(&font, u"Road", 4, line, 2);
    const Box box = InkOf(canvas, kRed);
    ASSERT_FALSE(box.Empty());
    // Standing on the line from its start, as wide as the measured text.
    EXPECT_NEAR(box.x1, 10, 3);
    EXPECT_NEAR(box.x2, 10 + Width(canvas, font, u"Road"), 4);
    EXPECT_LE(box.y2, 65);
    EXPECT_GE(box.y1, 60 - 20);

    // Down a vertical line the glyphs turn a quarter: the ink is taller than wide.
    RasterCanvas32 down(100, 200, false);
    const PointF vertical[] = {{50, 10}, {50, 190}};
    down.DrawTextAlongLine(&font, u"Road", 4, vertical, 2);
    const Box v = InkOf(down, kRed);
    ASSERT_FALSE(v.Empty());
    EXPECT_GT(v.y2 - v.y1, v.x2 - v.x1);
}

// The largest difference of one channel between the canvases over the first canvas's pixels.
int LargestDifference(RasterCanvas& a, RasterCanvas& b)
{
    int largest = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x) {
            const Colour p = a.GetPixel(float(x), float(y)), q = b.GetPixel(float(x), float(y));
            for (int k = 0; k < 32; k += 8)
                largest = std::max(largest, std::abs(int((p >> k) & 0xff) - int((q >> k) & 0xff)));
        }
    return largest;
}

TEST(RasterText, TextAlongALineLeavingTheViewShowsWhatItShowedBefore)
{
    // A long text along lines that cross the view and leave it for good, drawn with a halo,
    // an underline and glyphs turned at a bend. What shows is what the same rows of a taller
    // view show, and what the first characters alone draw, also where the line runs on just
    // below the view and the glyphs' tops reach into it.
    Font font = TestFont(u"Arial", 20);
    font.haloWidth = 2;
    font.haloColour = kBlue;
    font.style = kFontUnderline;
    const std::u16string text(3000, u'W');
    const PointF leaving[] = {{10, 60}, {150, 60}, {190, 30}, {4000, 30}};
    const PointF below[] = {{10, 50}, {60, 50}, {100, 108}, {4000, 108}};
    for (const PointF* line : {leaving, below}) {
        SCOPED_TRACE(line[3].y);
        RasterCanvas32 all(200, 100, false), tall(200, 300, false), first(200, 100, false);
        all.DrawTextAlongLine(&font, text.data(), int32_t(text.size()), line, 4);
        tall.DrawTextAlongLine(&font, text.data(), int32_t(text.size()), line, 4);
        first.DrawTextAlongLine(&font, text.data(), 40, line, 4);
        const Box ink = InkOf(all, kRed);
        ASSERT_FALSE(ink.Empty());
        EXPECT_GT(ink.x2, 190);
        // Outlines cut at the view's bottom edge may cover its last rows a step differently.
        EXPECT_LE(LargestDifference(all, tall), 2);
        EXPECT_EQ(LargestDifference(all, first), 0);
    }

    // A line that leaves the view and comes back lower down: the characters on its way back
    // show.
    const PointF returning[] = {{10, 30}, {1500, 30}, {1500, 80}, {10, 80}};
    RasterCanvas32 back(200, 100, false);
    back.DrawTextAlongLine(&font, text.data(), 400, returning, 4);
    EXPECT_GT(InkOf(back, kRed).y2, 80);

    // A line wholly beyond the view draws nothing.
    const PointF beyond[] = {{300, 50}, {5000, 50}};
    RasterCanvas32 none(200, 100, false);
    none.DrawTextAlongLine(&font, text.data(), int32_t(text.size()), beyond, 2);
    EXPECT_TRUE(InkOf(none, kRed).Empty());
    EXPECT_TRUE(InkOf(none, kBlue).Empty());
}

}  // namespace
}  // namespace Mirelon::Display
