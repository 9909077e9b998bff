#include "gis/draw/raster_canvas.h"
#include "gis/map/fill_symbols.h"
#include "gis/map/line_symbols.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/multi_layer_symbol.h"
#include "gis/map/template_line_symbols.h"
#include "gis/map/tests/png_probe.h"
#include "gis/map/tests/recording_canvas.h"
#include "gis/map/tests/symbol_test_support.h"
#include "gis/map/text_symbol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace Mirelon::Mapping::test {
namespace {

using namespace System;

ravel::shp_t Polygon(const std::vector<std::vector<double>>& rings)
{
    return MakeShape(ravel::shape_general_polygon, rings);
}

ravel::shp_t Square(double x1, double y1, double x2, double y2)
{
    return Polygon({{x1, y1, x2, y1, x2, y2, x1, y2, x1, y1}});
}

std::unique_ptr<SimpleLineSymbol> Stroke(Colour colour, double widthMm)
{
    auto line = std::make_unique<SimpleLineSymbol>();
    line->SetColor(colour);
    line->SetWidth(widthMm);
    return line;
}

TEST(SimpleFill, HatchOfEveryTypeIsEightByEightFromTheBrushColours)
{
    // Rows are counted in memory order; a line pixel holds the fill colour, every other one the
    // background colour, each as the bytes blue, green, red, alpha.
    struct Case {
        int type;
        int linePixels;
        std::vector<std::pair<int, int>> onLine;  // (row, column)
        std::vector<std::pair<int, int>> offLine;
    } cases[] = {
        {kFillHorizontal, 8, {{0, 0}, {0, 7}}, {{1, 0}, {7, 7}}},
        {kFillVertical, 8, {{0, 0}, {7, 0}}, {{0, 1}, {7, 7}}},
        {kFillDiagonalUp, 8, {{7, 0}, {0, 7}, {3, 4}}, {{0, 0}, {7, 7}}},
        {kFillDiagonalDown, 8, {{0, 0}, {7, 7}, {3, 3}}, {{7, 0}, {0, 7}}},
        {kFillCross, 15, {{0, 5}, {5, 0}}, {{1, 1}, {7, 7}}},
        // Row 0 and the rising diagonal share the pixel of row 0, column 7.
        {kFillHorizontalDiagonal, 15, {{0, 3}, {0, 7}, {7, 0}, {4, 3}}, {{1, 1}, {7, 7}}},
    };
    const Colour fore = 0x80112233, back = 0xff445566;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        SimpleFillSymbol fill;
        fill.SetColor(fore);
        fill.SetColorBack(back);
        fill.SetType(c.type);
        Symbol::Prepare(fill, context);
        const Display::Bitmap* hatch = fill.HatchPicture();
        ASSERT_NE(hatch, nullptr);
        ASSERT_EQ(hatch->width, 8u);
        ASSERT_EQ(hatch->height, 8u);
        EXPECT_EQ(fill.FillBrush().style, Display::kBrushPattern);
        EXPECT_EQ(fill.FillBrush().pattern, hatch);
        auto pixel = [&](int row, int column) {
            const uint8_t* p = hatch->pixels + row * hatch->RowBytes() + 4 * column;
            return Colour(p[0]) << 16 | Colour(p[1]) << 8 | Colour(p[2]) | Colour(p[3]) << 24;
        };
        int count = 0;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
                const Colour v = pixel(i, j);
                EXPECT_TRUE(v == fore || v == back);
                count += v == fore;
            }
        EXPECT_EQ(count, c.linePixels);
        for (auto [i, j] : c.onLine)
            EXPECT_EQ(pixel(i, j), fore) << i << "," << j;
        for (auto [i, j] : c.offLine)
            EXPECT_EQ(pixel(i, j), back) << i << "," << j;
    }
}

TEST(SimpleFill, SolidAndHollowUseNoPictureAndTypeChangesReleaseIt)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    SimpleFillSymbol fill;
    fill.SetType(kFillCross);
    Symbol::Prepare(fill, context);
    ASSERT_NE(fill.HatchPicture(), nullptr);
    fill.SetType(kFillCross);  // the same type keeps the picture
    EXPECT_NE(fill.HatchPicture(), nullptr);
    fill.SetType(kFillSolid);
    EXPECT_EQ(fill.HatchPicture(), nullptr);
    Symbol::Prepare(fill, context);
    EXPECT_EQ(fill.FillBrush().style, Display::kBrushSolid);
    EXPECT_EQ(fill.FillBrush().pattern, nullptr);
    fill.SetType(kFillHollow);
    Symbol::Prepare(fill, context);
    EXPECT_EQ(fill.FillBrush().style, Display::kBrushNone);
}

TEST(SimpleFill, CanDrawOnlyWhatWouldShow)
{
    struct Case {
        const char* name;
        int type;
        Colour color, back;
        bool outline;
        int points;
        bool expected;
    } cases[] = {
        {"hollow, opaque colour, no outline", kFillHollow, 0xff0000ff, 0xff000000, false, 5, false},
        {"hollow with an outline", kFillHollow, 0xff0000ff, 0xff000000, true, 5, true},
        {"hatch with transparent lines, opaque back", kFillDiagonalUp, 0x000000ff, 0xff00ff00,
         false, 5, true},
        {"solid transparent, opaque back", kFillSolid, 0x000000ff, 0xff00ff00, false, 5, false},
        {"hatch, both transparent", kFillCross, 0x000000ff, 0x0000ff00, false, 5, false},
        {"two points", kFillSolid, 0xff0000ff, 0xff000000, true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimpleFillSymbol fill;
        fill.SetType(c.type);
        fill.SetColor(c.color);
        fill.SetColorBack(c.back);
        if (c.outline)
            fill.SetOutline(Stroke(0xff000000, 0.5));
        const std::vector<double> xy = {0, 0, 10, 0, 10, 10, 0, 10, 0, 0};
        const ravel::shp_t shape =
            Polygon({std::vector<double>(xy.begin(), xy.begin() + 2 * c.points)});
        EXPECT_EQ(fill.CanDraw(shape), c.expected);
    }
}

TEST(SimpleFill, FillsWithoutEdgeThenDrawsTheOutlineOverEveryRing)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    SimpleFillSymbol fill;
    fill.SetColor(0xff00ff00);
    fill.SetOutline(Stroke(0xff000000, 1));
    Symbol::Draw(fill, context, Square(10, 10, 40, 40));
    Symbol::Draw(fill, context,
                 Polygon({{10, 10, 90, 10, 90, 90, 10, 10}, {50, 20, 80, 20, 80, 50, 50, 20}}));
    ASSERT_EQ(canvas.calls.size(), 5u);
    EXPECT_EQ(canvas.calls[0].op, "polygon");
    EXPECT_EQ(canvas.calls[0].pen.style, Display::kPenNoLine);
    EXPECT_EQ(canvas.calls[0].brush.colour, 0xff00ff00u);
    EXPECT_EQ(canvas.calls[1].op, "polyline");
    EXPECT_EQ(canvas.calls[2].op, "polypolygon");
    EXPECT_EQ(canvas.calls[2].flags, 2);  // parts
    EXPECT_EQ(canvas.calls[3].op, "polyline");
    EXPECT_EQ(canvas.calls[4].op, "polyline");
}

TEST(FillSymbol, BoundsGrowByHalfTheOutline)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    SimpleFillSymbol fill;
    const PointF points[4] = {{10, 10}, {30, 10}, {30, 20}, {10, 10}};
    const int32_t four = 4;
    RectF rect;
    fill.GetDeviceBounds(points, &four, 1, context, rect);
    EXPECT_EQ(rect, RectF(10, 10, 30, 20));
    fill.SetOutline(Stroke(0xff000000, 2));  // 7.559 device units
    Symbol::Prepare(fill, context);
    rect = RectF();
    fill.GetDeviceBounds(points, &four, 1, context, rect);
    EXPECT_NEAR(rect.x1, 10 - 3.7795, 0.001);
    // The ring turns back by 117 degrees at (30, 20): the outline's mitre there reaches 1.618
    // half-widths below it (its tip 1.902 half-widths out along the bisector).
    EXPECT_NEAR(rect.y2, 20 + 3.7795 * 1.6181, 0.001);
}

TEST(FillSymbol, BoundsHoldAnOutlineDrawnBesideTheRing)
{
    // An outline drawn 3 mm beside the ring (a cartographic line with an offset) with a 1 mm
    // pen reaches 3.5 mm (13.228 device units) out on whichever side the offset lies: the
    // bounds grow by that, not by half the pen's width.
    for (double offset : {3.0, -3.0}) {
        SCOPED_TRACE(offset);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        SimpleFillSymbol fill;
        auto outline = std::make_unique<CartographicLineSymbol>();
        outline->SetWidth(1);
        outline->SetOffset(offset);
        fill.SetOutline(std::move(outline));
        Symbol::Prepare(fill, context);
        const PointF points[5] = {{20, 20}, {80, 20}, {80, 80}, {20, 80}, {20, 20}};
        const int32_t five = 5;
        RectF rect;
        fill.GetDeviceBounds(points, &five, 1, context, rect);
        EXPECT_NEAR(rect.x1, 20 - 13.228, 0.01);
        EXPECT_NEAR(rect.y1, 20 - 13.228, 0.01);
        EXPECT_NEAR(rect.x2, 80 + 13.228, 0.01);
        EXPECT_NEAR(rect.y2, 80 + 13.228, 0.01);
    }
}

TEST(FillSymbol, BoundsHoldTheOutlinesMitres)
{
    // A thick outline's mitre at a sharp corner of the ring reaches up to four half-widths from
    // the corner.
    WhiteCanvas white(200, 200);
    DrawContext& context = white.context;
    SimpleFillSymbol fill;
    fill.SetColor(0xff808080);
    fill.SetOutline(Stroke(0xff000000, 4));  // 15.1 device units, mitre joins
    Symbol::Draw(fill, context, Polygon({{60, 40, 100, 160, 115, 40, 60, 40}}));
    const PointF points[4] = {{60, 160}, {100, 40}, {115, 160}, {60, 160}};
    const int32_t four = 4;
    RectF bounds;
    fill.GetDeviceBounds(points, &four, 1, context, bounds);
    const InkAgainstBounds ink = CompareInk(white.canvas, bounds);
    EXPECT_GT(ink.inked, 100);
    EXPECT_EQ(ink.outside, 0);
}

TEST(FillSymbol, HashStrokesOfABufferedStackAreDrawn)
{
    // A hash line whose strokes are a stack of two lines (which buffers itself, so that all
    // casings go under all centres) only records its strokes; drawn as a fill's outline or as
    // a line fill's lines, nobody else would ever replay them.
    auto hashes = [] {
        auto hash = std::make_unique<HashLineSymbol>();
        hash->AddTemplatePair(1, 2);
        hash->SetWidth(3);
        auto stack = std::make_unique<MultiLayerSymbol>();
        stack->AddLayer(Stroke(0xff000000, 1));
        stack->AddLayer(Stroke(0xffffffff, 0.5));
        hash->SetStrokeSymbol(std::move(stack));
        return hash;
    };
    SimpleFillSymbol outlined;
    outlined.SetType(kFillHollow);
    outlined.SetOutline(hashes());
    LineFillSymbol lines;
    lines.SetSeparation(5);
    lines.SetLineSymbol(hashes());
    for (FillSymbol* fill : {static_cast<FillSymbol*>(&outlined), static_cast<FillSymbol*>(&lines)}) {
        SCOPED_TRACE(fill->GetClassId());
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        Symbol::Draw(*fill, context, MakeShape(ravel::shape_general_polygon,
                                               {{20, 20, 20, 80, 80, 80, 80, 20, 20, 20}}));
        fill->DrawFeatures(context, nullptr);
        const auto strokes = std::count_if(canvas.calls.begin(), canvas.calls.end(),
                                           [](const Call& c) { return c.op == "polyline"; });
        EXPECT_GT(strokes, 10);
    }
}

// The segments a line fill draws (its line symbol's polylines).
std::vector<Call> Segments(const RecordingCanvas& canvas)
{
    std::vector<Call> out;
    for (const Call& c : canvas.calls)
        if (c.op == "polyline" && c.points.size() == 2 && c.pen.colour == 0xffff0000)
            out.push_back(c);
    return out;
}

TEST(LineFill, LinesPassThroughTheBrushOriginAndKeepToTheClip)
{
    struct Case {
        const char* name;
        double angle;
        RectF clip;
        ravel::shp_t shape;
        PointF origin;
    } cases[] = {
        {"horizontal", 0, RectF(0, 0, 1000, 1000), Square(10, 10, 90, 90), {3, 7}},
        {"vertical", 90, RectF(0, 0, 1000, 1000), Square(10, 10, 90, 90), {5, 0}},
        {"huge polygon, small clip", 0, RectF(0, 0, 100, 100),
         Square(-100000, -100000, 100000, 100000), {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCanvas canvas;
        canvas.clipRect = c.clip;
        canvas.brushOrigin = c.origin;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        LineFillSymbol fill;
        fill.SetAngle(c.angle);
        fill.SetSeparation(2);  // 7.559, drawn 8 device units apart
        fill.SetLineSymbol(Stroke(0xffff0000, 0.3));
        Symbol::Draw(fill, context, c.shape);
        EXPECT_EQ(fill.DeviceSeparation(), 8);
        const std::vector<Call> lines = Segments(canvas);
        ASSERT_FALSE(lines.empty());
        // Only the lines across the clip's part of the box (plus the covering square's corners).
        EXPECT_LE(lines.size(), size_t(c.clip.Width() * 1.5 / 8) + 2);
        for (const Call& l : lines) {
            const PointF& p = l.points[0];
            const PointF& q = l.points[1];
            if (c.angle == 0) {
                EXPECT_NEAR(p.y, q.y, 0.01);
                const double k = (p.y - c.origin.y) / 8;
                EXPECT_NEAR(k, std::round(k), 0.01) << p.y;
            } else {
                EXPECT_NEAR(p.x, q.x, 0.01);
                const double k = (p.x - c.origin.x) / 8;
                EXPECT_NEAR(k, std::round(k), 0.01) << p.x;
            }
        }
        // Clipped to the polygon while drawing, the caller's clip rectangle restored after.
        ASSERT_GE(canvas.calls.size(), 3u);
        EXPECT_EQ(canvas.calls.front().op, "clippolygons");
        EXPECT_EQ(canvas.calls[canvas.calls.size() - 2].op, "resetclip");
        EXPECT_EQ(canvas.calls.back().op, "cliprect");
        EXPECT_EQ(canvas.calls.back().rect, c.clip);
    }
}

TEST(LineFill, SeparationBelowOneDeviceUnitAndOffsetDrawNoMore)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    LineFillSymbol fill;
    fill.SetLineSymbol(Stroke(0xffff0000, 0.3));
    fill.SetSeparation(0.1);  // 0.378 device units rounds to 0
    Symbol::Draw(fill, context, Square(10, 10, 90, 90));
    EXPECT_EQ(fill.DeviceSeparation(), 0);
    EXPECT_TRUE(Segments(canvas).empty());

    // The offset is converted but moves nothing.
    fill.SetSeparation(3);
    canvas.calls.clear();
    Symbol::Draw(fill, context, Square(10, 10, 90, 90));
    const std::vector<Call> plain = Segments(canvas);
    fill.SetOffset(5);
    canvas.calls.clear();
    Symbol::Draw(fill, context, Square(10, 10, 90, 90));
    EXPECT_NEAR(fill.DeviceOffset(), 18.8976, 0.001);
    const std::vector<Call> shifted = Segments(canvas);
    ASSERT_EQ(plain.size(), shifted.size());
    for (size_t i = 0; i < plain.size(); ++i)
        EXPECT_EQ(plain[i].points[0].y, shifted[i].points[0].y);
}

TEST(LineFill, AFillGivenAsTheLineSymbolDrawsNothingOnTheLines)
{
    // Each hatch line is a two-point shape, no area: a line fill stored as the line symbol (or
    // nested deeper, each hatching the hatch lines of the one before) must not fill it.
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    auto inner = std::make_unique<LineFillSymbol>();
    inner->SetAngle(60);
    inner->SetSeparation(2);
    inner->SetLineSymbol(Stroke(0xffff0000, 0.3));
    LineFillSymbol fill;
    fill.SetAngle(30);
    fill.SetSeparation(2);
    fill.SetLineSymbol(std::move(inner));
    Symbol::Draw(fill, context, Square(10, 10, 90, 90));
    EXPECT_TRUE(Segments(canvas).empty());
    // The outer fill still clips to its polygon and restores the clip.
    ASSERT_GE(canvas.calls.size(), 3u);
    EXPECT_EQ(canvas.calls.front().op, "clippolygons");
    EXPECT_EQ(canvas.calls.back().op, "cliprect");
}

TEST(LineFill, LinesContinueAcrossTheEdgeOfNeighbouringPolygons)
{
    // Two squares of different heights share the edge x = 50: every row inked just left of the
    // edge is inked just right of it.
    for (double angle : {0.0, 30.0}) {
        SCOPED_TRACE(angle);
        const int W = 100, H = 100;
        Display::RasterCanvas32 canvas(W, H, false);
        canvas.Clear(Display::kOpaqueWhite, nullptr);
        auto t = UnitTransformation(W, H);
        DrawContext context{&canvas, t.get()};
        LineFillSymbol fill;
        fill.SetAngle(angle);
        fill.SetSeparation(2);
        fill.SetLineSymbol(Stroke(0xff000000, 0.3));
        Symbol::Draw(fill, context, Square(10, 5, 50, 70));
        Symbol::Draw(fill, context, Square(50, 25, 95, 95));
        // Along the angle the lines rise by tan(angle) per column.
        const double rise = std::tan(angle * 3.14159265358979 / 180);
        auto dark = [&](int x, int y) {
            return (canvas.GetPixel(float(x), float(y)) & 0xff) < 160;
        };
        // A dark pixel within a row of where the line continues (anti-aliased edges may tip a
        // row either way); lines are 8 rows apart, so a shifted hatch has none.
        auto near = [&](int x, int y) { return dark(x, y - 1) || dark(x, y) || dark(x, y + 1); };
        int inked = 0;
        for (int y = 40; y < 66; ++y) {
            const int yRight = int(std::lround(y - 4 * rise));
            if (dark(48, y)) {
                EXPECT_TRUE(near(52, yRight)) << "row " << y;
                ++inked;
            }
            if (dark(52, yRight)) {
                EXPECT_TRUE(near(48, y)) << "row " << y;
            }
        }
        EXPECT_GE(inked, 3);
    }
}

TEST(TextFill, GridKeepsToTheClipPlusOneCellAlignedToTheBrushOrigin)
{
    RecordingCanvas canvas;  // text boxes are 10 units per character by 12
    canvas.clipRect = RectF(0, 0, 200, 100);
    canvas.brushOrigin = {3, 5};
    auto t = UnitTransformation(200, 100);
    DrawContext context{&canvas, t.get()};
    TextFillSymbol fill;
    auto text = std::make_unique<SimpleTextSymbol>();
    text->SetText(u"AB");
    fill.SetTextSymbol(std::move(text));
    fill.SetOutline(Stroke(0xff000000, 0.5));
    Symbol::Draw(fill, context, Square(-100000, -100000, 100000, 100000));
    int texts = 0;
    for (const Call& c : canvas.calls) {
        if (c.op != "text")
            continue;
        ++texts;
        const PointF& p = c.points[0];
        EXPECT_GE(p.x, -20);
        EXPECT_LT(p.x, 220);
        EXPECT_GE(p.y, -12);
        EXPECT_LT(p.y, 112);
        const double kx = (p.x - 3) / 20, ky = (p.y - 5) / 12;
        EXPECT_NEAR(kx, std::round(kx), 0.001);
        EXPECT_NEAR(ky, std::round(ky), 0.001);
    }
    EXPECT_GE(texts, 10 * 8);
    EXPECT_LE(texts, 13 * 11);
    // The outline is drawn last, after the clip was given back.
    EXPECT_EQ(canvas.calls.back().op, "polyline");
    EXPECT_EQ(canvas.calls[canvas.calls.size() - 2].op, "cliprect");
}

TEST(TextFill, CellsBelowOneDeviceUnitOrNoAreaDrawOnlyTheOutline)
{
    const struct {
        const char* name;
        const char16_t* text;
        ravel::shp_t shape;
    } cases[] = {
        // An empty text measures 0 wide: a zero cell would never step across the box.
        {"empty text", u"", Square(10, 10, 90, 90)},
        // Two points clip the canvas to nothing (a text fill used as the line symbol of a line
        // fill is handed every hatch line): no cell could show.
        {"a segment", u"AB", Line({10, 10, 90, 90})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        TextFillSymbol fill;
        auto text = std::make_unique<SimpleTextSymbol>();
        text->SetText(c.text);
        fill.SetTextSymbol(std::move(text));
        fill.SetOutline(Stroke(0xff000000, 0.5));
        Symbol::Draw(fill, context, c.shape);
        int texts = 0, outlines = 0;
        for (const Call& call : canvas.calls) {
            texts += call.op == "text";
            outlines += call.op == "polyline";
        }
        EXPECT_EQ(texts, 0);
        EXPECT_EQ(outlines, 1);
    }
}

TEST(TextFill, LineAndTextFillsHatchAndFillThreePointsHandedOverDirectly)
{
    // An open triangle of three device points has an area: only fewer points make none.
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    const PointF triangle[] = {{10, 10}, {90, 10}, {50, 90}};
    const int32_t counts[] = {3};
    LineFillSymbol lines;
    lines.SetSeparation(2);
    lines.SetLineSymbol(Stroke(0xffff0000, 0.3));
    Symbol::Prepare(lines, context);
    lines.DrawShape(context, triangle, counts, 1);
    EXPECT_FALSE(Segments(canvas).empty());
    TextFillSymbol texts;
    auto text = std::make_unique<SimpleTextSymbol>();
    text->SetText(u"AB");
    texts.SetTextSymbol(std::move(text));
    Symbol::Prepare(texts, context);
    texts.DrawShape(context, triangle, counts, 1);
    EXPECT_TRUE(std::any_of(canvas.calls.begin(), canvas.calls.end(),
                            [](const Call& call) { return call.op == "text"; }));
}

TEST(TextFill, LoadKeepsOnlyATextSymbol)
{
    MemoryStream s;
    {
        // A text fill section whose sub-symbol is a marker.
        TextFillSymbol fill;
        SectionWriter section(s, 1);
        static_cast<const FillSymbol&>(fill).FillSymbol::Save(s);
        SimpleMarkerSymbol marker;
        WriteSymbol(&marker, s);
    }
    WriteInt32(s, 77);
    s.Seek(0, kSeekBegin);
    TextFillSymbol read;
    read.SetTextSymbol(std::make_unique<SimpleTextSymbol>());
    read.Load(s);
    EXPECT_EQ(read.TextSymbol(), nullptr);
    EXPECT_EQ(ReadInt32(s), 77);
}

}  // namespace
}  // namespace Mirelon::Mapping::test
