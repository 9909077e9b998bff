// Text on the device context: metrics against FreeType's own numbers, measuring, drawing,
// alignment, rotation, multi-line boxes and text paths.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/device_context.h"
#include "platform/font_lookup.h"
#include "platform/png_file.h"
#include "platform/tests/drawing_support.h"

namespace platform {
namespace {

using namespace test_support;

// With a negative height the size is the em in pixels, with a positive one the height of the whole
// cell; the two metric tests below pin both down. The tests ask for Arial but compare with
// Liberation Sans, so they rely on the lookup answering one name with the other. Escapement counts
// tenths of a degree, 900 being a quarter turn.
std::shared_ptr<Font> Arial(int height, int weight = 400, int escapement = 0) {
    FontSpec spec;
    spec.faceName = u"Arial";
    spec.height = height;
    spec.weight = weight;
    spec.escapement = escapement;
    return CreateFont(spec);
}

// The box of the pixels that are not white; empty when there are none.
Rect InkBox(const DeviceContext& dc) {
    const auto& s = *dc.CurrentSurface();
    // The box starts inside out, left and top at the far edges and right and bottom at 0, so the
    // first inked pixel sets all four sides.
    Rect box{s.Width(), s.Height(), 0, 0};
    for (int y = 0; y < s.Height(); ++y) {
        for (int x = 0; x < s.Width(); ++x) {
            if (dc.GetPixel(x, y) != kWhite) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                // Right and bottom are exclusive: a single inked pixel at (3, 4) gives {3, 4, 4,
                // 5}.
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
        }
    }
    // A blank surface leaves the inside-out box, which would not compare equal to Rect{}; tests
    // that expect no ink rely on this replacement.
    return box.IsEmpty() ? Rect{} : box;
}

// Only exact matches count, so the blended pixels along antialiased edges are left out.
int CountColour(const DeviceContext& dc, Rgb colour) {
    const auto& s = *dc.CurrentSurface();
    int n = 0;
    for (int y = 0; y < s.Height(); ++y)
        for (int x = 0; x < s.Width(); ++x) n += dc.GetPixel(x, y) == colour;
    return n;
}

// FreeType's own answers for Liberation Sans at a pixel size.
struct FreeTypeFace {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    explicit FreeTypeFace(int pixels) {
        const auto file = FindFontFile(u"Liberation Sans", false, false);
        EXPECT_TRUE(file);
        FT_Init_FreeType(&library);
        FT_New_Face(library, file->path.c_str(), file->faceIndex, &face);
        // A width of 0 means the same as the height, which makes the em square this many pixels on
        // both sides.
        FT_Set_Pixel_Sizes(face, 0, FT_UInt(pixels));
    }
    ~FreeTypeFace() {
        // The face belongs to the library and has to go first; FT_Done_FreeType would otherwise
        // release it and leave this call a dead pointer.
        FT_Done_Face(face);
        FT_Done_FreeType(library);
    }
    int Advance(char32_t c) {
        FT_Load_Glyph(face, FT_Get_Char_Index(face, c), FT_LOAD_NO_BITMAP);
        // Advances come in 1/64 pixel; adding 32 before the shift rounds to the nearest pixel. 600
        // (9.375 pixels) gives 632 >> 6 = 9, and 620 (about 9.69) gives 652 >> 6 = 10.
        return int((face->glyph->advance.x + 32) >> 6);
    }
};

TEST(Text, MetricsOfLiberationSansMatchFreeType) {
    for (int pixels : {11, 16, 20, 33, 72}) {
        // Only measuring happens here, so the surface may be tiny.
        auto dc = WhiteContext(4, 4);
        dc->SelectFont(Arial(-pixels));
        TextMetrics tm;
        ASSERT_TRUE(dc->GetTextMetrics(&tm));
        FreeTypeFace ft(pixels);
        const FT_Size_Metrics& m = ft.face->size->metrics;
        // Size metrics are in 1/64 pixel too. FreeType's descender is negative below the baseline
        // while tm.descent is positive, so it is negated before the shift: -256 becomes 256 >> 6 =
        // 4.
        EXPECT_EQ(tm.ascent, m.ascender >> 6) << pixels;
        EXPECT_EQ(tm.descent, (-m.descender) >> 6) << pixels;
        EXPECT_EQ(tm.height, tm.ascent + tm.descent);
        // Internal leading is what the cell has beyond the em, and the em is the size asked for
        // with the negative height.
        EXPECT_EQ(tm.internalLeading, tm.height - pixels);
        EXPECT_EQ(tm.maxCharWidth, (m.max_advance + 32) >> 6);
        // The face's own proportions (ascender 1854, descender 434 of 2048 units) within rounding.
        EXPECT_NEAR(tm.ascent, pixels * 1854.0 / 2048.0, 1.0);
        // At 20 pixels the proportions give about 18.1 above and 4.2 below the baseline, so 18 or
        // 19 and 4 or 5 pass.
        EXPECT_NEAR(tm.descent, pixels * 434.0 / 2048.0, 1.0);
        Size size;
        ASSERT_TRUE(dc->MeasureText(u"Hello, map", &size));
        int width = 0;
        // The expected width is the sum of advances rounded one by one, so kerning or rounding
        // only the total would break the match. Going through std::u32string drops the literal's
        // closing zero, which a loop over the bare array would measure as a character.
        for (char32_t c : std::u32string(U"Hello, map")) width += ft.Advance(c);
        EXPECT_EQ(size.width, width) << pixels;
        EXPECT_EQ(size.height, tm.height);
    }
}

TEST(Text, PositiveHeightAsksForTheCellHeight) {
    auto dc = WhiteContext(4, 4);
    dc->SelectFont(Arial(23));
    TextMetrics tm;
    ASSERT_TRUE(dc->GetTextMetrics(&tm));
    // The cell holds the leading as well as the em, so 23 here asks for a smaller face than -23
    // would. The result may fall up to two pixels short but must not exceed the request.
    EXPECT_LE(tm.height, 23);
    EXPECT_GE(tm.height, 21);
}

TEST(Text, TopAlignedTextLiesBelowAndRightOfThePoint) {
    auto dc = WhiteContext(120, 60);
    dc->SelectFont(Arial(-30));
    dc->SetBackgroundMode(BackgroundMode::Transparent);
    ASSERT_TRUE(dc->TextOut(10, 10, u"Map"));
    const Rect ink = InkBox(*dc);
    TextMetrics tm;
    dc->GetTextMetrics(&tm);
    Size size;
    dc->MeasureText(u"Map", &size);
    EXPECT_GE(ink.left, 10);
    EXPECT_GE(ink.top, 10);
    // One extra pixel is allowed because a glyph's antialiased edge may reach slightly past its
    // advance.
    EXPECT_LE(ink.right, 10 + size.width + 1);
    EXPECT_LE(ink.bottom, 10 + tm.height);
    EXPECT_GT(ink.bottom, 10 + tm.ascent);  // the descender of the p
    // Fully black pixels show that the strokes have solid cores and are not just faint edges.
    EXPECT_GT(CountColour(*dc, kBlack), 50);
}

struct AlignCase {
    TextAlign align;
    int dx;  // where the text's cell starts relative to the point, in widths
    int dy;  // in units: 0 top, 1 minus ascent, 2 minus height
};

TEST(Text, OpaqueCellFollowsTheAlignment) {
    const AlignCase cases[] = {
        {{HorizontalAlign::Left, VerticalAlign::Top}, 0, 0},
        {{HorizontalAlign::Right, VerticalAlign::Baseline}, -1, 1},
        {{HorizontalAlign::Left, VerticalAlign::Bottom}, 0, 2},
    };
    for (const AlignCase& c : cases) {
        auto dc = WhiteContext(200, 100);
        dc->SelectFont(Arial(-20));
        // With an opaque background the whole cell turns red or darker, so InkBox returns the cell
        // itself and not just the letters.
        dc->SetBackgroundColour(kRed);
        dc->SetTextAlign(c.align);
        ASSERT_TRUE(dc->TextOut(100, 50, u"Ab"));
        Size size;
        dc->MeasureText(u"Ab", &size);
        TextMetrics tm;
        dc->GetTextMetrics(&tm);
        const int left = 100 + c.dx * size.width;
        // Turns dy into the distance from the point up to the cell's top. If the text were 24 wide
        // with ascent 19 and height 24, the right and baseline case would give left 76 and top 31,
        // so the cell would be {76, 31, 100, 55}.
        const int top = 50 - (c.dy == 0 ? 0 : c.dy == 1 ? tm.ascent : tm.height);
        EXPECT_EQ(InkBox(*dc), (Rect{left, top, left + size.width, top + tm.height}));
        EXPECT_EQ(dc->GetPixel(left, top), kRed);  // the cell's corner is background
    }
}

TEST(Text, EscapementTurnsTheBaselineCounterClockwise) {
    auto dc = WhiteContext(80, 160);
    // 900 tenths of a degree is 90 degrees, so the text's width now runs along y and its height
    // along x.
    dc->SelectFont(Arial(-20, 400, 900));
    dc->SetBackgroundMode(BackgroundMode::Transparent);
    dc->SetTextAlign({HorizontalAlign::Left, VerticalAlign::Baseline});
    ASSERT_TRUE(dc->TextOut(40, 140, u"Rotated"));
    const Rect ink = InkBox(*dc);
    Size size;
    dc->MeasureText(u"Rotated", &size);
    // Runs upward from the point; the glyphs stand left of the baseline.
    EXPECT_LE(ink.right, 41);
    // None of these letters rises above the baseline by more than the em of 20 pixels, which
    // bounds the ink on the left.
    EXPECT_GE(ink.left, 40 - 20);
    EXPECT_LE(ink.bottom, 141);
    // The run ends one text width above its start; the 3 pixels cover the side bearings of the
    // first and last letters.
    EXPECT_NEAR(ink.top, 140 - size.width, 3);
}

TEST(Text, ChineseFallsBackToACjkFace) {
    auto dc = WhiteContext(60, 40);
    dc->SelectFont(Arial(-24));
    Size size;
    ASSERT_TRUE(dc->MeasureText(u"\u4e2d\u6587", &size));
    // Han characters are normally a full em wide, so two at 24 pixels come to about 48; 30 leaves
    // room for a narrower face.
    EXPECT_GT(size.width, 30);
    dc->SetBackgroundMode(BackgroundMode::Transparent);
    dc->TextOut(2, 2, u"\u4e2d\u6587");
    EXPECT_GT(CountColour(*dc, kBlack), 20);
}

TEST(Text, OneFontDrawsOnTwoThreadsAlike) {
    auto font = Arial(-18);
    // Each thread builds its own context and shares only the font, so any difference between the
    // pictures comes from the font's shared state.
    auto draw = [&](std::unique_ptr<DeviceContext>* out) {
        auto dc = WhiteContext(200, 30);
        dc->SelectFont(font);
        // Repeating the call gives the threads time to overlap, and the mixed text takes both
        // through the fallback face as well as the main one.
        for (int i = 0; i < 20; ++i) dc->TextOut(2, 2, u"Shared font \u4e2d\u6587");
        *out = std::move(dc);
    };
    std::unique_ptr<DeviceContext> a, b;
    std::thread first(draw, &a);
    std::thread second(draw, &b);
    first.join();
    second.join();
    // The surfaces are read only after both joins, when no thread draws on them any more.
    const Surface& sa = *a->CurrentSurface();
    const Surface& sb = *b->CurrentSurface();
    EXPECT_EQ(std::memcmp(sa.Bits(), sb.Bits(), sa.ByteSize()), 0);
}

TEST(Text, UnderlineDrawsUnderTheWholeRun) {
    FontSpec spec;
    spec.faceName = u"Arial";
    spec.height = -20;
    spec.underline = true;
    auto dc = WhiteContext(100, 40);
    dc->SelectFont(CreateFont(spec));
    dc->SetBackgroundMode(BackgroundMode::Transparent);
    dc->TextOut(5, 5, u"a a");
    TextMetrics tm;
    dc->GetTextMetrics(&tm);
    // Below the baseline, between the letters (where the space is) there is ink.
    bool found = false;
    // An a is about 11 pixels wide at this size and the space about 6, so the space covers columns
    // 16 to 22 and column 18 lies within it. Nothing but the underline can put black there.
    for (int y = 5 + tm.ascent; y < 5 + tm.height; ++y) found |= dc->GetPixel(5 + 13, y) == kBlack;
    EXPECT_TRUE(found);
}

TEST(Text, TextBoxMeasuresAndDrawsLines) {
    auto dc = WhiteContext(200, 100);
    dc->SelectFont(Arial(-16));
    TextMetrics tm;
    dc->GetTextMetrics(&tm);
    Size wide;
    dc->MeasureText(u"Second line", &wide);
    // The rectangle starts one pixel large, so a correct answer shows that calculating replaces
    // right and bottom and keeps left and top.
    Rect r{10, 10, 11, 11};
    // Both \r\n and a lone \n count as one break, which makes three lines; the return value is
    // their total height, and the width is that of the widest line.
    EXPECT_EQ(dc->DrawTextBox(u"One\r\nSecond line\nx", &r, kTextBoxCalcRect), 3 * tm.height);
    EXPECT_EQ(r, (Rect{10, 10, 10 + wide.width, 10 + 3 * tm.height}));
    EXPECT_EQ(InkBox(*dc), Rect{});  // measuring draws nothing
    Rect single{0, 0, 1, 1};
    // With the single-line flag a break starts no new line, so the height stays that of one.
    EXPECT_EQ(dc->DrawTextBox(u"a\r\nb", &single, kTextBoxCalcRect | kTextBoxSingleLine),
              tm.height);

    dc->SetBackgroundMode(BackgroundMode::Transparent);
    Rect box{0, 0, 200, 100};
    dc->DrawTextBox(u"Centred", &box, kTextBoxCentre | kTextBoxVCentre | kTextBoxSingleLine);
    const Rect ink = InkBox(*dc);
    EXPECT_NEAR((ink.left + ink.right) / 2, 100, 3);
    // The vertical tolerance is wider because the cell is what gets centred: the word has no
    // descender, so its ink sits above the middle of the cell.
    EXPECT_NEAR((ink.top + ink.bottom) / 2, 50, 5);
}

TEST(Text, TextBoxClipsToItsRectangle) {
    auto dc = WhiteContext(100, 40);
    dc->SelectFont(Arial(-20));
    dc->SetBackgroundMode(BackgroundMode::Transparent);
    // Each W is about 19 pixels wide here, so already the first crosses the box's right side. The
    // ink's exclusive right edge of at most 12 means column 11 is the last that may be drawn.
    Rect box{0, 0, 12, 40};
    dc->DrawTextBox(u"WWWW", &box, kTextBoxLeft);
    EXPECT_LE(InkBox(*dc).right, 12);
}

TEST(TextPath, StrokedTextOutlineLeavesTheInsideOfThickStrokes) {
    auto dc = WhiteContext(120, 120);
    dc->SelectFont(Arial(-100, 700));
    ASSERT_TRUE(dc->BeginPath());
    ASSERT_TRUE(dc->TextOut(10, 0, u"I"));
    ASSERT_TRUE(dc->EndPath());
    EXPECT_EQ(InkBox(*dc), Rect{});  // recorded, not drawn
    dc->SelectPen(CreatePen(PenStyle::Solid, 3, kRed));
    ASSERT_TRUE(dc->StrokePath());
    EXPECT_FALSE(dc->StrokePath());  // the path is gone
    const Rect ink = InkBox(*dc);
    ASSERT_FALSE(ink.IsEmpty());
    // Every drawn pixel is the pen's colour (aliased), and the middle of the stem is untouched.
    EXPECT_EQ(CountColour(*dc, kRed), [&] {
        int n = 0;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 120; ++x) n += dc->GetPixel(x, y) != kWhite;
        return n;
    }());
    const int midX = (ink.left + ink.right) / 2, midY = (ink.top + ink.bottom) / 2;
    EXPECT_EQ(dc->GetPixel(midX, midY), kWhite);
    // The pen covers three columns centred on the outline, and the second of them is its middle.
    EXPECT_EQ(dc->GetPixel(ink.left + 1, midY), kRed);

    // The same path filled covers the stem.
    dc->BeginPath();
    // Stroking used up the first path, so the text is recorded again at the same point and midX
    // and midY still hold.
    dc->TextOut(10, 0, u"I");
    dc->EndPath();
    dc->SelectBrush(CreateSolidBrush(kBlack));
    ASSERT_TRUE(dc->FillPath());
    EXPECT_EQ(dc->GetPixel(midX, midY), kBlack);
}

// Glyphs wholly out of sight are left out; one that reaches into a clip box by a fraction of a
// pixel still inks there what it inks unclipped, at every position across each side, for faces
// whose edges fall at several fractions of a pixel.
TEST(TextClip, AGlyphReachingIntoTheClipBoxDrawsThere) {
    const Rect clip{20, 20, 40, 40};
    constexpr int kOrigin = 100;  // where the unclipped text is drawn, far from every side
    struct Face {
        int height, weight;
        bool italic;
    } faces[] = {{-17, 400, false}, {-23, 700, true}, {-13, 400, false}, {-29, 400, false}, {-21, 400, true}};
    for (const Face& f : faces) {
        FontSpec spec;
        spec.faceName = u"Arial";
        spec.height = f.height;
        spec.weight = f.weight;
        spec.italic = f.italic;
        const auto font = CreateFont(spec);
        // A reference drawing without a clip box; the comparison below reads it at shifted
        // coordinates.
        auto whole = WhiteContext(2 * kOrigin, 2 * kOrigin);
        whole->SelectFont(font);
        whole->SetBackgroundMode(BackgroundMode::Transparent);
        ASSERT_TRUE(whole->TextOut(kOrigin, kOrigin, u"Hg"));
        for (int step = -12; step <= 22; ++step) {
            // The text slides across the clip box along one axis while the other coordinate stays
            // at 24, inside the box.
            for (const Point at : {Point{step, 24}, Point{24, step}}) {
                // The surface goes on for 20 pixels beyond each side of the clip box, so it is the
                // box and not the surface's edge that cuts the glyphs.
                auto clipped = WhiteContext(clip.right + 20, clip.bottom + 20);
                clipped->SetClipRect(clip);
                clipped->SelectFont(font);
                clipped->SetBackgroundMode(BackgroundMode::Transparent);
                ASSERT_TRUE(clipped->TextOut(at.x, at.y, u"Hg"));
                // Clipping may move a pixel's coverage by a level; a lost glyph loses more.
                int lost = 0;
                // A pixel is lost when it is white here but at least 4 levels off white in the
                // reference. Both drawings are lined up by their text origins: with at.x = -12,
                // column 20 here is column 20 + 12 + 100 = 132 there.
                for (int y = clip.top; y < clip.bottom; ++y)
                    for (int x = clip.left; x < clip.right; ++x)
                        lost += clipped->GetPixel(x, y) == kWhite &&
                                (whole->GetPixel(x - at.x + kOrigin, y - at.y + kOrigin) & 0xff) < 0xfc;
                EXPECT_EQ(lost, 0) << f.height << " at " << at.x << ", " << at.y;
            }
        }
    }
}

// Glyphs out of sight are left out of what is drawn, but not out of a path being recorded: a wide
// pen stroking it still reaches into sight, whether the text came as a line or in a box.
TEST(TextPath, ARecordedGlyphOutOfSightStillReachesInUnderAWidePen) {
    for (const bool inABox : {false, true}) {
        auto dc = WhiteContext(40, 40);
        dc->SelectFont(Arial(-30, 700));
        Size size;
        ASSERT_TRUE(dc->MeasureText(u"I", &size));
        ASSERT_TRUE(dc->BeginPath());
        // The glyph ends 4 pixels left of the surface.
        Rect box{-size.width - 4, 5, -4, 45};
        // kTextBoxNoClip keeps the box's own rectangle from cutting anything, so both routes
        // record the same glyph at the same place.
        if (inABox)
            EXPECT_GT(dc->DrawTextBox(u"I", &box, kTextBoxNoClip), 0);
        else
            ASSERT_TRUE(dc->TextOut(box.left, box.top, u"I"));
        ASSERT_TRUE(dc->EndPath());
        // A 16-pixel pen reaches 8 pixels to each side of the outline, enough to bridge the
        // 4-pixel gap and the glyph's small side bearing, so the stroke touches column 0.
        dc->SelectPen(CreatePen(PenStyle::Solid, 16, kRed));
        ASSERT_TRUE(dc->StrokePath());
        const Rect ink = InkBox(*dc);
        ASSERT_FALSE(ink.IsEmpty()) << inABox;
        EXPECT_EQ(ink.left, 0) << inABox;
    }
}

TEST(TextPath, PathOperationsNeedAClosedPath) {
    auto dc = WhiteContext(10, 10);
    // Without a path neither call has anything to work on, and both report it.
    EXPECT_FALSE(dc->StrokePath());
    EXPECT_FALSE(dc->EndPath());
    dc->BeginPath();
    // The refusal leaves the recording open: the line added afterwards still ends up in the path
    // that is stroked.
    EXPECT_FALSE(dc->FillPath());  // still recording
    dc->MoveTo(1, 1);
    dc->LineTo(8, 1);
    dc->EndPath();
    ASSERT_TRUE(dc->StrokePath());
    // No pen was selected, so the black shows the context's default pen at work.
    EXPECT_EQ(dc->GetPixel(4, 1), kBlack);
}

TEST(TestCard, DrawsEveryPrimitiveOnOneSurface) {
    auto dc = WhiteContext(320, 200);
    dc->SelectPen(CreatePen(PenStyle::Solid, 1, kBlack));
    dc->SelectBrush(CreateSolidBrush(MakeRgb(200, 220, 255)));
    dc->Rectangle(5, 5, 105, 65);
    dc->SelectPen(CreatePen(PenStyle::Solid, 3, MakeRgb(0, 128, 0)));
    dc->Ellipse(115, 5, 215, 65);
    const PenStyle styles[] = {PenStyle::Solid, PenStyle::Dash, PenStyle::Dot, PenStyle::DashDot,
                               PenStyle::DashDotDot};
    for (int i = 0; i < 5; ++i) {
        // The widths alternate between 1 and 2, so the dash patterns are drawn with thin and
        // thicker pens.
        dc->SelectPen(CreatePen(styles[i], 1 + i % 2, kBlack));
        dc->MoveTo(225, 10 + 12 * i);
        dc->LineTo(315, 10 + 12 * i);
    }
    // The points visit every other tip of the star, so its edges cross and enclose the middle
    // twice; an alternate fill therefore leaves the middle empty.
    const Point star[] = {{60, 75}, {80, 135}, {25, 95}, {95, 95}, {40, 135}};
    dc->SelectPen(CreatePen(PenStyle::Solid, 1, kRed));
    dc->SelectBrush(CreateSolidBrush(MakeRgb(255, 200, 0)));
    dc->Polygon(star, 5);
    dc->SelectFont(Arial(-28, 700));
    dc->SetTextColour(MakeRgb(0, 0, 128));
    dc->SetBackgroundMode(BackgroundMode::Transparent);
    dc->BeginPath();
    dc->TextOut(115, 80, u"Halo \u4e2d");
    dc->EndPath();
    dc->SelectPen(CreatePen(PenStyle::Solid, 5, MakeRgb(255, 255, 0)));
    // The wide yellow stroke goes down first and the same text is drawn over it, so only the outer
    // part of the stroke remains as a halo.
    dc->StrokePath();
    dc->TextOut(115, 80, u"Halo \u4e2d");
    dc->SelectFont(Arial(-14));
    dc->TextOut(115, 130, u"Liberation Sans 14 px");
    dc->SetDrawMode(DrawMode::Xor);
    // Xor with white inverts what is there, so the white paper at (10, 160) turns black. The null
    // pen keeps an outline from being combined in as well.
    dc->SelectBrush(CreateSolidBrush(kWhite));
    dc->SelectPen(NullPen());
    dc->Rectangle(5, 150, 315, 195);
    EXPECT_EQ(dc->GetPixel(10, 160), kBlack);
    EXPECT_EQ(dc->GetPixel(60, 85), MakeRgb(255, 200, 0));  // an arm of the star
    EXPECT_EQ(dc->GetPixel(60, 105), kWhite);               // its middle: alternate fill leaves it
    // The variable holds the path to write the picture to, for looking at it by eye; without it
    // only the three pixels above are checked.
    const char* out = std::getenv("ORTELLE_TEST_CARD");
    if (out) {
        EXPECT_TRUE(WritePngFile(*dc->CurrentSurface(), out, PngAlpha::Opaque));
    }
}

}  // namespace
}  // namespace platform
