/*
 * Tests how the simple and the cartographic line symbols turn their millimetre settings into a
 * device pen, what they then draw, and how they are saved and cast. Most tests put a canvas and a
 * unit transformation into a DrawContext, run Symbol::Prepare or Symbol::Draw, and read the result
 * from the pen, the recorded calls or the pixels. Drawing takes shapes in map coordinates, while
 * GetDeviceBounds takes device points and is asked only after the symbol was prepared or drawn in
 * the same context. At 96 dpi a millimetre is about 3.7795 device units.
 */
#include "gis/draw/raster_canvas.h"
#include "gis/map/line_symbols.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/tests/png_probe.h"
#include "gis/map/tests/recording_canvas.h"
#include "gis/map/tests/symbol_test_support.h"

#include <gtest/gtest.h>

namespace Mirelon::Mapping::test {
namespace {

using namespace System;

TEST(LineSymbols, DefaultSimpleLineIsATenthOfAMillimetre)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    // The context is built from bare pointers, so canvas and t are declared first and must outlive
    // it.
    DrawContext context{&canvas, t.get()};
    SimpleLineSymbol line;
    // The top byte is the alpha; a default line has to be opaque, since one with alpha 0 is not
    // drawn.
    EXPECT_EQ(line.Color() >> 24, 0xffu);
    Symbol::Draw(line, context, Line({10, 10, 50, 10, 50, 50}));
    ASSERT_EQ(canvas.calls.size(), 1u);
    const Call& c = canvas.calls[0];
    EXPECT_EQ(c.op, "polyline");
    EXPECT_NEAR(c.pen.width, 0.3779, 0.0001);  // 0.1 x 96 x 0.03937
    EXPECT_EQ(c.pen.colour, line.Color());
    // Both segments arrive in one call, so the pen's join applies at the corner.
    EXPECT_EQ(c.points.size(), 3u);
}

// The interval is the unit of the template: a pair of 2 and 1 with interval 2 gives a 4 mm dash
// and a 2 mm gap, 15.118 and 7.559 device units. With scale dependence on, a reference scale of
// 10000 on a map at 20000 halves these along with the width and the offset; with it off, the two
// scales change nothing.
TEST(LineSymbols, CartographicTemplateOffsetAndReferenceScale)
{
    struct Case {
        bool scaleDependent;
        float factor;  // of every device length
    } cases[] = {{false, 1.0f}, {true, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scaleDependent);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        t->referenceScale = 10000;
        t->scale = 20000;
        DrawContext context{&canvas, t.get()};
        CartographicLineSymbol line;
        line.SetScaleDependent(c.scaleDependent);
        line.SetWidth(1);
        line.AddTemplatePair(2, 1);
        line.SetInterval(2);
        line.SetOffset(1);
        Symbol::Prepare(line, context);
        const Display::Pen& pen = line.DevicePen();
        ASSERT_EQ(pen.dashes.size(), 2u);
        EXPECT_NEAR(pen.dashes[0], 15.118 * c.factor, 0.001);
        EXPECT_NEAR(pen.dashes[1], 7.559 * c.factor, 0.001);
        EXPECT_NEAR(pen.width, 3.7795 * c.factor, 0.001);
        EXPECT_NEAR(pen.offset, 3.7795 * c.factor, 0.001);
        EXPECT_EQ(pen.style, 0);
    }
}

TEST(LineSymbols, OnePointOrInvisibleLinesAreNotDrawn)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    SimpleLineSymbol simple;
    CartographicLineSymbol carto;
    // The casts give the braced list a single element type, without which the loop does not
    // compile.
    for (LineSymbol* line : {static_cast<LineSymbol*>(&simple), static_cast<LineSymbol*>(&carto)})
        Symbol::Draw(*line, context, Point(5, 5));
    // These shapes have two points, so only the alpha of 0 or the width of 0 can be the reason for
    // drawing nothing.
    simple.SetColor(0x00ff0000);
    Symbol::Draw(simple, context, Line({1, 1, 9, 9}));
    carto.SetWidth(0);
    Symbol::Draw(carto, context, Line({1, 1, 9, 9}));
    EXPECT_TRUE(canvas.calls.empty());
    // A skipped draw must also leave the transformation's buffer key at its first value.
    EXPECT_EQ(t->pointBufferKey, DisplayTransformation::kFirstPointBufferKey);
}

// Both classes answer to 4000, 4001 and 4002, but 4003 belongs to the simple line and 4004 to the
// cartographic one. The false rows matter as much: a class that answered for its sibling would let
// a caller use the wrong type.
TEST(LineSymbols, CastAnswers)
{
    SimpleLineSymbol simple;
    CartographicLineSymbol carto;
    struct Case {
        Symbol* symbol;
        int32_t id;
        bool answers;
    } cases[] = {
        {&simple, 4000, true},  {&simple, 4001, true},  {&simple, 4002, true},
        {&simple, 4003, true},  {&simple, 4004, false}, {&simple, 1002, false},
        {&carto, 4000, true},   {&carto, 4001, true},   {&carto, 4002, true},
        {&carto, 4003, false},  {&carto, 4004, true},   {&carto, 4008, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.symbol->CastTo(c.id) != nullptr, c.answers) << c.id;
    EXPECT_EQ(ClassCast<StrokeLineSymbol>(&carto), &carto);
}

TEST(LineSymbols, CartographicRoundTrip)
{
    CartographicLineSymbol line;
    // Cap and join differ, and so do the six template numbers, so that a swap or a reordering in
    // loading shows up in the getters.
    line.SetColor(0xff123456);
    line.SetWidth(0.7);
    line.SetCap(2);
    line.SetJoin(1);
    line.AddTemplatePair(1, 2);
    line.AddTemplatePair(3, 4);
    line.AddTemplatePair(5, 6);
    line.SetOffset(-1.5);
    line.SetInterval(3);
    MemoryStream s;
    WriteSymbol(&line, s);
    s.Seek(0, kSeekBegin);
    std::unique_ptr<Symbol> read = ReadSymbol(&s);
    auto* copy = ClassCast<CartographicLineSymbol>(read.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Template(), line.Template());
    EXPECT_EQ(copy->Offset(), -1.5);
    EXPECT_EQ(copy->Interval(), 3);
    EXPECT_EQ(copy->Cap(), 2);
    EXPECT_EQ(copy->Join(), 1);
    EXPECT_EQ(copy->Color(), 0xff123456u);
    EXPECT_TRUE(SerialisedEqual(line, *copy));
    // Loading again replaces the template instead of appending to it.
    s.Seek(0, kSeekBegin);
    // WriteSymbol puts a section header and the class id in front of the symbol's own data. Load
    // starts after them, so they are skipped by hand here.
    ReadSectionHeader(s);
    ReadInt32(s);
    copy->Load(s);
    EXPECT_EQ(copy->Template().size(), 3u);
}

// A pair of 0 and 0 makes a pattern that covers no distance, so stepping along the line by it
// would never reach the end. The test therefore needs Draw to return as well as to leave a solid
// line.
TEST(LineSymbols, ZeroLengthTemplateDrawsSolidAndEnds)
{
    Display::RasterCanvas32 canvas(60, 20, false);
    canvas.Clear(Display::kOpaqueWhite, nullptr);
    auto t = UnitTransformation(60, 20);
    DrawContext context{&canvas, t.get()};
    CartographicLineSymbol line;
    line.SetColor(0xff0000ff);
    line.SetWidth(1);
    line.AddTemplatePair(0, 0);
    Symbol::Draw(line, context, Line({5, 10, 55, 10}));
    // The middle of the line: map y 10 on a canvas 20 high is device y 10 too. The mask drops the
    // top byte.
    EXPECT_EQ(canvas.GetPixel(30, 10) & 0xffffff, 0x0000ffu);
}

TEST(LineSymbols, DeviceBoundsGrowByHalfThePen)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    SimpleLineSymbol line;
    line.SetWidth(2);  // 7.559 device units
    Symbol::Prepare(line, context);
    const PointF pts[] = {{10, 10}, {30, 20}};
    const int32_t counts[] = {2};
    RectF r;
    line.GetDeviceBounds(pts, counts, 1, context, r);
    // The left edge is expected at 6.2205 and the bottom one at 23.7795.
    EXPECT_NEAR(r.x1, 10 - 3.7795, 0.001);
    EXPECT_NEAR(r.y2, 20 + 3.7795, 0.001);
}

TEST(LineSymbols, DeviceBoundsHoldJoinsAndCaps)
{
    // A thick line's mitres at sharp turns and its square caps at slanted ends reach beyond half
    // its width from its points; labels and redraws take the bounds for all the ink.
    struct Case {
        const char* name;
        bool dashed;  // a cartographic line with a dash template, else a simple line
        int cap, join;
        std::vector<double> line;  // map = device x, 200 - device y
    } cases[] = {
        {"mitre within the limit", false, 0, 0, {40, 40, 100, 160, 160, 40}},
        {"mitre cut at the limit", false, 0, 0, {60, 40, 100, 160, 115, 40}},
        {"doubling back", false, 0, 0, {40, 100, 160, 100, 60, 100}},
        {"square caps at a slant", false, 2, 1, {50, 60, 150, 140}},
        {"bevel", false, 0, 2, {60, 40, 100, 160, 115, 40}},
        {"dashes with square caps", true, 2, 2, {40, 40, 100, 160, 160, 40}},
    };
    // In the first case the legs meet at about 53 degrees, so the mitre's tip lies 7.559 /
    // sin(26.6) = 16.9 units from the corner, more than twice half the width. The line that
    // doubles back turns by 180 degrees, where a mitre has no finite length.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int H = 200;
        WhiteCanvas white(200, H);
        DrawContext& context = white.context;
        std::unique_ptr<StrokeLineSymbol> line;
        if (c.dashed) {
            auto dashes = std::make_unique<CartographicLineSymbol>();
            dashes->AddTemplatePair(4, 2);
            line = std::move(dashes);
        } else {
            line = std::make_unique<SimpleLineSymbol>();
        }
        line->SetColor(0xff000000);
        line->SetWidth(4);  // 15.1 device units
        line->SetCap(c.cap);
        line->SetJoin(c.join);
        // Draw prepares the pen as well as painting the ink, so it comes before GetDeviceBounds.
        Symbol::Draw(*line, context, Line(c.line));
        std::vector<PointF> points;
        // The bounds want device points, so y is flipped: map (40, 40) becomes (40, 160).
        for (size_t i = 0; i < c.line.size(); i += 2)
            points.push_back({float(c.line[i]), float(H - c.line[i + 1])});
        const int32_t count = int32_t(points.size());
        RectF bounds;
        line->GetDeviceBounds(points.data(), &count, 1, context, bounds);
        const InkAgainstBounds ink = CompareInk(white.canvas, bounds);
        // Guards the next check, which a canvas without ink would pass.
        EXPECT_GT(ink.inked, 100);
        EXPECT_EQ(ink.outside, 0) << bounds.x1 << " " << bounds.y1 << " " << bounds.x2 << " "
                                  << bounds.y2;
    }
}

}  // namespace
}  // namespace Mirelon::Mapping::test
