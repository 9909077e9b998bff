/*
 * Draws text symbols onto a canvas that logs its calls, then checks the operation, anchor, flags
 * and font of what was logged. Table-driven tests build a new symbol for each row, so no font
 * state carries over. Expected positions rest on UnitTransformation, which maps (x, y) to device
 * (x, 100 - y) at its default size. One test paints real pixels instead, to compare where glyphs
 * and background end up, and the last one saves a symbol and reads it back.
 */
#include "gis/draw/raster_canvas.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/tests/recording_canvas.h"
#include "gis/map/tests/symbol_test_support.h"
#include "gis/map/text_symbol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace Mirelon::Mapping::test {
namespace {

using namespace System;

// The context holds the addresses of the canvas and the transformation, so both are declared
// before it: members are initialised in declaration order, and t.get() must run after t has been
// filled.
struct Fixture {
    RecordingCanvas canvas;
    std::unique_ptr<DisplayTransformation> t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
};

TEST(TextSymbol, SetTextEndsEveryLineWithCarriageReturnAndLineFeed)
{
    // The second row must come back unchanged: its \n becomes \r\n, which gives \r\r\n, and the
    // next replacement folds the doubled \r. The third row pins the side effect: a \r\r already in
    // the text shrinks too.
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"a\nb", u"a\r\nb"},
        {u"a\r\nb", u"a\r\nb"},
        {u"a\r\rb", u"a\rb"},
        {u"ab", u"ab"},
    };
    for (const Case& c : cases) {
        SimpleTextSymbol t;
        t.SetText(ravel::str_t(c.in.c_str(), int(c.in.size())));
        EXPECT_EQ(std::u16string(t.Text().c_str()), c.out);
    }
}

TEST(TextSymbol, DefaultFontSizeAtNinetySixDpi)
{
    Fixture f;
    SimpleTextSymbol t;
    // Until Prepare has run, the font holds the constructor's size of 12. The 11.339 expected
    // below is 3 mm at 96 dpi: 3 / 25.4 * 96.
    Symbol::Prepare(t, f.context);
    EXPECT_NEAR(t.GetFont().size, 11.339, 0.001);
    EXPECT_EQ(t.GetFont().haloWidth, 0);
    EXPECT_NE(t.CastTo(1002), nullptr);
    EXPECT_NE(t.CastTo(4000), nullptr);
    EXPECT_EQ(t.CastTo(4008), nullptr);
}

TEST(TextSymbol, TwoPointLineTurnsTheTextAlongIt)
{
    // Alignments 0, 1 and 2 anchor the text at the start, middle and end of the line. For 3 no
    // branch matches, so nothing is drawn.
    struct Case {
        int align;
        bool drawn;
        PointF at;
    } cases[] = {{0, true, {0, 0}}, {1, true, {5, 5}}, {2, true, {10, 10}}, {3, false, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.align);
        Fixture f;
        SimpleTextSymbol t;
        t.SetText(u"ab");
        t.GetFont().horizontalAlign = c.align;
        // map (0, 100)-(10, 90) is device (0, 0)-(10, 10)
        Symbol::Draw(t, f.context, Line({0, 100, 10, 90}));
        ASSERT_EQ(f.canvas.calls.size(), c.drawn ? 1u : 0u);
        if (!c.drawn)
            continue;
        const Call& call = f.canvas.calls[0];
        EXPECT_EQ(call.op, "text");
        // Device y grows downward, so dx = 10 and dy = 10 give atan2(10, 10) = 45, although the
        // line falls on the map.
        EXPECT_NEAR(call.font.angle, 45, 1e-9);
        EXPECT_EQ(call.points[0], c.at);
        // The draw mode of a symbol on which SetDrawMode was never called.
        EXPECT_EQ(call.flags, 3);
        EXPECT_EQ(t.GetFont().angle, 0);  // restored
    }
}

TEST(TextSymbol, DrawModeReachesEveryKindOfDrawing)
{
    // A halo pass (mode 1) draws the halo at points and short lines, and skips text along a
    // longer line (drawn once, by the pass with glyphs).
    struct Case {
        // The mode is a set of bits. Modes 2 and 3 contain the glyph bit that the three-point line
        // asks for, mode 1 does not.
        ravel::shp_t shape;
        int32_t mode;
        const char* op;  // null: nothing drawn
    } cases[] = {
        {Point(5, 5), 1, "text"},
        {Line({0, 0, 10, 10}), 1, "text"},
        {Line({0, 0, 10, 10, 20, 0}), 1, nullptr},
        {Line({0, 0, 10, 10, 20, 0}), 2, "textline"},
        {Line({0, 0, 10, 10, 20, 0}), 3, "textline"},
    };
    for (const Case& c : cases) {
        Fixture f;
        SimpleTextSymbol t;
        t.SetText(u"ab");
        t.SetDrawMode(c.mode);
        Symbol::Draw(t, f.context, c.shape);
        if (!c.op) {
            EXPECT_TRUE(f.canvas.calls.empty());
            continue;
        }
        ASSERT_EQ(f.canvas.calls.size(), 1u);
        EXPECT_EQ(f.canvas.calls[0].op, c.op);
        // Only point-like text hands the mode on to the canvas; text along a line is drawn without
        // one, so there are no flags to compare.
        if (f.canvas.calls[0].op == "text") {
            EXPECT_EQ(f.canvas.calls[0].flags, c.mode);
        }
    }
}

TEST(TextSymbol, PolygonLabelPoint)
{
    // A U: the bottom bar is the widest span of the three scan lines; the extent's centre
    // (15, 15) lies in the gap between the arms.
    const ravel::shp_t u = MakeShape(
        ravel::shape_general_polygon,
        {{0, 0, 30, 0, 30, 30, 20, 30, 20, 10, 10, 10, 10, 30, 0, 30, 0, 0}});
    // The extent is 30 high, so the scan lines lie at y = 7.5, 15 and 22.5. The first crosses the
    // bar from x = 0 to 30 and gives the middle 15; the others meet arms only 10 wide.
    PointD p = PolygonLabelPoint(u);
    EXPECT_DOUBLE_EQ(p.x, 15);
    EXPECT_DOUBLE_EQ(p.y, 7.5);
    // A square with a square hole: each ring's own edges, no false crossing between the rings.
    const ravel::shp_t holed = MakeShape(
        ravel::shape_general_polygon,
        {{0, 0, 0, 100, 100, 100, 100, 0, 0, 0}, {40, 40, 60, 40, 60, 60, 40, 60, 40, 40}});
    // The lines at y = 25 and 75 both span 0 to 100, while at y = 50 the hole leaves two spans of
    // 40. An equal width does not win, so the first line keeps the label.
    p = PolygonLabelPoint(holed);
    EXPECT_DOUBLE_EQ(p.x, 50);
    EXPECT_DOUBLE_EQ(p.y, 25);
}

TEST(TextSymbol, PolygonTextIsCentredAtTheLabelPoint)
{
    Fixture f;
    SimpleTextSymbol t;
    t.SetText(u"ab");
    Symbol::Draw(t, f.context,
                 MakeShape(ravel::shape_general_polygon,
                           {{0, 0, 30, 0, 30, 30, 20, 30, 20, 10, 10, 10, 10, 30, 0, 30, 0, 0}}));
    ASSERT_EQ(f.canvas.calls.size(), 1u);
    // The label point (15, 7.5) in device coordinates: 100 - 7.5 = 92.5.
    EXPECT_EQ(f.canvas.calls[0].points[0], (PointF{15, 92.5f}));
    EXPECT_EQ(f.canvas.calls[0].font.horizontalAlign, 1);
    EXPECT_EQ(f.canvas.calls[0].font.verticalAlign, 1);
    // The logged font was centred, but the symbol's own alignment must be back once the draw
    // returns.
    EXPECT_EQ(t.GetFont().horizontalAlign, 0);
}

TEST(TextSymbol, BoundsOnlyForOnePoint)
{
    Fixture f;
    SimpleTextSymbol t;
    t.SetText(u"abc");
    t.GetFont().horizontalAlign = 1;
    t.GetFont().verticalAlign = 2;
    const PointF pts[] = {{50, 50}, {60, 60}};
    // The count decides how many points are used, so the second entry of pts is ignored until this
    // becomes 2.
    int32_t counts[] = {1};
    RectF r(1, 2, 3, 4);
    t.GetDeviceBounds(pts, counts, 1, f.context, r);
    EXPECT_EQ(r, RectF(35, 41, 65, 53));  // 30 x 12, ascent 9 above the baseline
    // Turned a quarter about the anchor (clockwise on the y-down device): 12 wide and 30 high,
    // the glyphs' tops to the right.
    t.GetFont().angle = 90;
    t.GetDeviceBounds(pts, counts, 1, f.context, r);
    EXPECT_NEAR(r.x1, 50 - 3, 1e-3);
    EXPECT_NEAR(r.x2, 50 + 9, 1e-3);  // the ascent side
    EXPECT_NEAR(r.y1, 35, 1e-3);
    EXPECT_NEAR(r.y2, 65, 1e-3);
    // With two points no box is computed and the rectangle must keep the values it came in with.
    counts[0] = 2;
    RectF same(1, 2, 3, 4);
    t.GetDeviceBounds(pts, counts, 1, f.context, same);
    EXPECT_EQ(same, RectF(1, 2, 3, 4));
}

TEST(TextSymbol, BackgroundGrowsToTheBoxOnce)
{
    Fixture f;
    f.t->SetRotation(30);
    // Counts rotation events on the caller's transformation. The background needs rotation 0 but
    // must reach it on a copy, so the count stays 0 and the rotation stays 30.
    int rotations = 0;
    struct Count {
        int* n;
        void On(DisplayTransformation*) { ++*n; }
    } counter{&rotations};
    f.t->RotationChanged.Add(MakeDelegate(&counter, &Count::On));
    auto marker = std::make_unique<SimpleMarkerSymbol>();
    marker->SetOutline(false);
    marker->SetIgnoreMapRotation(true);
    SimpleMarkerSymbol* m = marker.get();
    MarkerTextBackground background;
    background.SetFitToScale(true);
    background.SetSymbol(std::move(marker));
    // The marker's own bounds at 8 mm: 2 x 15 plus the idle pen's half width on each side.
    Symbol::Prepare(*m, f.context);
    const PointF c{50, 50};
    const int32_t one = 1;
    RectF own;
    m->GetDeviceBounds(&c, &one, 1, f.context, own);
    const RectF box(c.x - own.Width(), c.y - own.Height() / 2, c.x + own.Width(),
                    c.y + own.Height() / 2);  // twice as wide, as high
    background.Draw(f.context, box);
    // The box is 2 times as wide and 1 time as high as the marker; the larger ratio counts, with a
    // quarter added: 8 * 2 * 1.25 = 20.
    EXPECT_NEAR(m->Size(), 20, 1e-9);
    background.Draw(f.context, box);
    // The same box again must not trigger another fit.
    EXPECT_NEAR(m->Size(), 20, 1e-9);
    EXPECT_EQ(f.t->rotation, 30);
    EXPECT_EQ(rotations, 0);
    ASSERT_EQ(f.canvas.calls.size(), 2u);
    EXPECT_EQ(f.canvas.calls[1].op, "ellipse");
}

TEST(TextSymbol, BackgroundIsDrawnUnderThePointText)
{
    Fixture f;
    SimpleTextSymbol t;
    t.SetText(u"ab");
    auto background = std::make_unique<MarkerTextBackground>();
    background->SetSymbol(std::make_unique<SimpleMarkerSymbol>());
    t.SetBackground(std::move(background));
    Symbol::Draw(t, f.context, Point(10, 10));
    ASSERT_EQ(f.canvas.calls.size(), 2u);
    // The log keeps the order of painting, so the mark has to come first or it would cover the
    // text.
    EXPECT_EQ(f.canvas.calls[0].op, "ellipse");
    EXPECT_EQ(f.canvas.calls[1].op, "text");
}

TEST(TextSymbol, BackgroundIsCentredOnTheDrawnGlyphsAtEveryVerticalAlignment)
{
    // Device rows run downward: above the baseline lies the ascent, below it the rest of the
    // height. The fitted circle's middle row is the text box's; the glyphs of "Hg" reach from
    // the capital's top to the descender, whose middle lies a little below the box's.
    constexpr Display::Colour kRed = 0xff0000ffu, kBlue = 0xffff0000u;
    for (int align = 0; align < 4; ++align) {
        SCOPED_TRACE(align);
        const int W = 200, H = 160;
        Display::RasterCanvas32 canvas(W, H, false);
        canvas.Clear(Display::kOpaqueWhite, nullptr);
        auto t = UnitTransformation(W, H);
        DrawContext context{&canvas, t.get()};
        SimpleTextSymbol text;
        text.SetText(u"Hg");
        text.SetSize(10);
        text.GetFont().colour = kRed;
        text.GetFont().verticalAlign = align;
        text.GetFont().horizontalAlign = 1;
        auto marker = std::make_unique<SimpleMarkerSymbol>();
        marker->SetOutline(false);
        marker->SetColor(kBlue);
        auto background = std::make_unique<MarkerTextBackground>();
        background->SetFitToScale(true);
        background->SetSymbol(std::move(marker));
        text.SetBackground(std::move(background));
        Symbol::Prepare(text, context);
        const PointF at{100, 80};
        const int32_t one = 1;
        // Called directly rather than through Symbol::Draw, so the anchor goes in as a device
        // point. Prepare has to come before it, because it sets the font's device size.
        text.DrawShape(context, &at, &one, 1);

        // Halfway between the first and last row holding exactly this colour; blended pixels do
        // not count. The text hides part of the circle, but the circle reaches above and below it,
        // so its outermost rows still show.
        auto middleRow = [&](Display::Colour colour) {
            int top = H, bottom = -1;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    if (canvas.GetPixel(float(x), float(y)) == colour) {
                        top = std::min(top, y);
                        bottom = std::max(bottom, y);
                    }
            return (top + bottom) / 2.0;
        };
        const double size = text.GetFont().size;
        ASSERT_GT(size, 30);
        const double glyphs = middleRow(kRed), circle = middleRow(kBlue);
        // The allowance grows with the font, 4 rows at a size of 32, and covers the offset between
        // the glyphs' middle and the box's.
        EXPECT_NEAR(circle, glyphs, size / 8);
    }
}

TEST(TextSymbol, RoundTripWithFontAndBackground)
{
    SimpleTextSymbol t;
    t.SetText(u"Main\nStreet");
    t.SetSize(4);
    t.SetHaloSize(0.5);
    t.SetDrawMode(2);
    Display::Font& font = t.GetFont();
    font.face = u"DejaVu Sans";
    font.charset = 204;
    font.colour = 0xff102030;
    font.style = Display::kFontBold;
    font.angle = 15;
    font.haloColour = 0xffeeeeee;
    font.transparent = false;
    // The two alignments differ, so reading them back in swapped order would fail the
    // horizontalAlign check below.
    font.verticalAlign = 2;
    font.horizontalAlign = 1;
    auto background = std::make_unique<MarkerTextBackground>();
    background->SetFitToScale(true);
    background->SetSymbol(std::make_unique<SimpleMarkerSymbol>());
    t.SetBackground(std::move(background));
    MemoryStream s;
    WriteSymbol(&t, s);
    s.Seek(0, kSeekBegin);
    std::unique_ptr<Symbol> read = ReadSymbol(&s);
    auto* copy = ClassCast<SimpleTextSymbol>(read.get());
    ASSERT_NE(copy, nullptr);
    // The font's device size and halo width are not part of the saved data; they are derived again
    // from the symbol's own sizes.
    EXPECT_TRUE(SerialisedEqual(t, *copy));
    EXPECT_EQ(std::u16string(copy->GetFont().face.c_str()), u"DejaVu Sans");
    EXPECT_EQ(copy->GetFont().horizontalAlign, 1);
    ASSERT_NE(copy->Background(), nullptr);
    EXPECT_TRUE(copy->Background()->FitToScale());
    EXPECT_NE(ClassCast<SimpleMarkerSymbol>(copy->Background()->GetSymbol()), nullptr);
}

}  // namespace
}  // namespace Mirelon::Mapping::test
