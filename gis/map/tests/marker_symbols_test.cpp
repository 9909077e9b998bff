/*
 * Tests the simple and the arrow marker symbols: the device size, offset, angle and outline pen
 * that Symbol::Prepare works out, the shapes drawn from them, their bounds, and saving and
 * casting. Drawing goes to a recording canvas, whose calls are compared with positions worked out
 * by hand. Symbol::Draw takes a map shape and prepares the symbol itself, while DrawShape and
 * GetDeviceBounds take device points and are called here only after Prepare. Device y runs
 * downwards, so an offset up the map is negative and a positive angle turns clockwise.
 */
#include "gis/map/marker_symbols.h"
#include "gis/map/tests/recording_canvas.h"
#include "gis/map/tests/symbol_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Mirelon::Mapping::test {
namespace {

using namespace System;

// Members are initialised in the order they are declared, and context takes pointers to the two
// before it, so it must stay last. The canvas keeps adding calls, so a test that counts them takes
// a new Fixture for each drawing.
struct Fixture {
    RecordingCanvas canvas;
    std::unique_ptr<DisplayTransformation> t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
};

PointF Centre(const Call& c)
{
    float x = 0, y = 0;
    const size_t n = c.op == "polygon" ? c.points.size() - 1 : c.points.size();
    for (size_t i = 0; i < n; ++i) {
        x += c.points[i].x;
        y += c.points[i].y;
    }
    return {x / float(n), y / float(n)};
}

TEST(MarkerSymbols, DeviceValuesAtNinetySixDpi)
{
    Fixture f;
    SimpleMarkerSymbol marker;
    marker.SetOffset(0, 2);
    Symbol::Prepare(marker, f.context);
    // The default size of 8 mm is 30.237 device units, and half of it is cut to a whole number.
    EXPECT_EQ(marker.HalfSize(), 15);  // floor(30.237 / 2)
    EXPECT_NEAR(marker.DeviceOffset().y, -7.559, 0.001);
    EXPECT_EQ(marker.DeviceOffset().x, 0);
}

// The marker's own 10 degrees are added to the map's 30, unless the marker ignores the map's
// rotation and keeps its 10.
TEST(MarkerSymbols, TotalAngleFollowsTheMapUnlessTold)
{
    for (bool ignore : {false, true}) {
        Fixture f;
        f.t->rotation = 30;
        SimpleMarkerSymbol marker;
        marker.SetAngle(10);
        marker.SetIgnoreMapRotation(ignore);
        Symbol::Prepare(marker, f.context);
        EXPECT_EQ(marker.TotalAngle(), ignore ? 10 : 40);
    }
}

// A fill with alpha 0 leaves the outline to carry the marker, and then it must be switched on,
// have a visible colour and be wider than 0; the first, third and fourth rows each miss one of
// these. The last row shows that a visible fill is enough without an outline.
TEST(MarkerSymbols, CanDrawNeedsAVisibleFillOrOutline)
{
    const ravel::shp_t point = Point(5, 5);
    struct Case {
        Colour colour;
        bool outline;
        Colour outlineColour;
        double outlineSize;
        bool can;
    } cases[] = {
        {0x00ffffff, true, 0xff000000, 0, false},
        {0x00ffffff, true, 0xff000000, 0.1, true},
        {0x00ffffff, false, 0xff000000, 0.1, false},
        {0x00ffffff, true, 0x00000000, 0.1, false},
        {0xff00ff00, false, 0, 0, true},
    };
    for (const Case& c : cases) {
        SimpleMarkerSymbol m;
        m.SetColor(c.colour);
        m.SetOutline(c.outline);
        m.SetOutlineColor(c.outlineColour);
        m.SetOutlineSize(c.outlineSize);
        EXPECT_EQ(m.CanDraw(point), c.can);
    }
    // A size of 0 is enough to rule a marker out, with the other settings left at their defaults.
    SimpleMarkerSymbol zero;
    zero.SetSize(0);
    EXPECT_FALSE(zero.CanDraw(point));
}

// One marker is prepared twice, because the pen has to be rebuilt each time: a no-line style left
// over from the first Prepare would keep the outline hidden after it is switched on again.
TEST(MarkerSymbols, OutlineOffAndOnAgain)
{
    Fixture f;
    SimpleMarkerSymbol m;
    m.SetOutline(false);
    Symbol::Prepare(m, f.context);
    EXPECT_EQ(m.OutlinePen().style, Display::kPenNoLine);
    m.SetOutline(true);
    m.SetOutlineColor(0xff0000ff);
    Symbol::Prepare(m, f.context);
    EXPECT_EQ(m.OutlinePen().style, Display::kPenSolid);
    EXPECT_EQ(m.OutlinePen().colour, 0xff0000ffu);
    EXPECT_NEAR(m.OutlinePen().width, 0.3779, 0.0001);
}

TEST(MarkerSymbols, CrossWithoutOutlineDrawsThreeLinesInItsColour)
{
    Fixture f;
    SimpleMarkerSymbol m;
    m.SetStyle(kMarkerCross);
    m.SetOutline(false);
    m.SetColor(0xff00ff00);
    Symbol::Draw(m, f.context, Point(50, 50));
    ASSERT_EQ(f.canvas.calls.size(), 3u);
    for (const Call& c : f.canvas.calls) {
        EXPECT_EQ(c.op, "line");
        EXPECT_EQ(c.pen.colour, 0xff00ff00u);
    }
    // top to bottom (one pixel longer), left to centre, right to centre
    EXPECT_EQ(f.canvas.calls[0].points[0], (PointF{50, 35}));
    EXPECT_EQ(f.canvas.calls[0].points[1], (PointF{50, 66}));
    EXPECT_EQ(f.canvas.calls[1].points[1], (PointF{50, 50}));

    // With the outline: three wider strokes under the three marker strokes.
    Fixture g;
    m.SetOutline(true);
    m.SetOutlineSize(0.5);
    Symbol::Draw(m, g.context, Point(50, 50));
    ASSERT_EQ(g.canvas.calls.size(), 6u);
    // The outline adds 0.5 mm, or 1.8898, on both sides of a stroke of width 1, which makes
    // 4.7796. These strokes come first, so the marker's own, from index 3 on, lie over them.
    EXPECT_NEAR(g.canvas.calls[0].pen.width, 1 + 2 * 1.8898, 0.001);
    EXPECT_EQ(g.canvas.calls[3].pen.width, 1);
}

TEST(MarkerSymbols, EveryStyleCentresOnTheTurnedOffset)
{
    // On a map turned 90 degrees, an offset of 2 mm to the right ends 7.559 below the point
    // (device y down) for every style, so that marks of different styles stay together.
    const int styles[] = {kMarkerCircle, kMarkerSquare, kMarkerDiamond};
    for (int style : styles) {
        SCOPED_TRACE(style);
        Fixture f;
        f.t->SetRotation(90);
        SimpleMarkerSymbol m;
        m.SetStyle(style);
        m.SetOffset(2, 0);
        m.SetAngle(0);
        Symbol::Prepare(m, f.context);
        const PointF p{50, 50};
        const int32_t one = 1;
        // DrawShape takes the device point as it is, so the map's turn acts on the offset alone:
        // (7.559, 0) turned 90 degrees becomes (0, 7.559).
        m.DrawShape(f.context, &p, &one, 1);
        ASSERT_EQ(f.canvas.calls.size(), 1u);
        const PointF c = Centre(f.canvas.calls[0]);
        EXPECT_NEAR(c.x, 50, 0.01);
        EXPECT_NEAR(c.y, 57.559, 0.01);
    }
}

TEST(MarkerSymbols, BoundsHoldEveryTurnedMark)
{
    // A turned square reaches h times the square root of two from its centre, the crosses
    // their one-pixel longer stroke: the bounds must hold all of it with the strokes' width,
    // or labels placed beside the mark overlap it and redraws cut it.
    const int styles[] = {kMarkerCircle, kMarkerSquare, kMarkerCross, kMarkerDiagonalCross,
                          kMarkerDiamond};
    for (int style : styles)
        for (double angle : {0.0, 30.0, 45.0, 200.0}) {
            SCOPED_TRACE(testing::Message() << "style " << style << " angle " << angle);
            Fixture f;
            SimpleMarkerSymbol m;
            m.SetStyle(style);
            m.SetAngle(angle);
            m.SetOffset(1, 1);
            m.SetOutlineSize(0.5);
            Symbol::Prepare(m, f.context);
            const PointF p{50, 50};
            const int32_t one = 1;
            m.DrawShape(f.context, &p, &one, 1);
            RectF bounds;
            m.GetDeviceBounds(&p, &one, 1, f.context, bounds);
            // Without any calls there would be no ink for the bounds to miss, and the next check
            // would prove nothing.
            ASSERT_FALSE(f.canvas.calls.empty());
            EXPECT_TRUE(HoldsInk(bounds, f.canvas.calls));
        }
}

// The map at 20000 against a reference scale of 10000 gives a factor of 0.5, so 30.237 becomes
// 15.118 and the offset of 7.559 becomes 3.7795.
TEST(MarkerSymbols, ReferenceScaleHalvesSizeAndOffset)
{
    Fixture f;
    f.t->referenceScale = 10000;
    f.t->scale = 20000;
    SimpleMarkerSymbol m;
    m.SetScaleDependent(true);
    m.SetOffset(0, 2);
    Symbol::Prepare(m, f.context);
    EXPECT_EQ(m.HalfSize(), 7);  // floor(15.118 / 2)
    EXPECT_NEAR(m.DeviceOffset().y, -3.7795, 0.001);
}

// Both classes answer to the shared ids 4000 and 4008; 4009 is the simple marker's own and 4018
// the arrow's, and neither may answer to the other's.
TEST(MarkerSymbols, CastAnswers)
{
    SimpleMarkerSymbol simple;
    ArrowMarkerSymbol arrow;
    struct Case {
        Symbol* symbol;
        int32_t id;
        bool answers;
    } cases[] = {
        {&simple, 4000, true}, {&simple, 4008, true},  {&simple, 4009, true},
        {&simple, 4018, false}, {&simple, 1002, false}, {&arrow, 4000, true},
        {&arrow, 4008, true},  {&arrow, 4018, true},   {&arrow, 4009, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.symbol->CastTo(c.id) != nullptr, c.answers) << c.id;
}

// A style that matches no known mark must end without any call, not fall back to another shape.
TEST(MarkerSymbols, UnknownStyleDrawsNothing)
{
    Fixture f;
    SimpleMarkerSymbol m;
    m.SetStyle(9);
    Symbol::Draw(m, f.context, Point(5, 5));
    EXPECT_TRUE(f.canvas.calls.empty());
}

TEST(MarkerSymbols, ArrowPointsAlongItsAngle)
{
    Fixture f;
    ArrowMarkerSymbol a;
    a.SetArrow(4, 2);  // 15.118 by 7.559
    a.SetAngle(90);
    a.SetColor(0xff0000ff);
    Symbol::Draw(a, f.context, Point(50, 50));
    ASSERT_EQ(f.canvas.calls.size(), 1u);
    const Call& c = f.canvas.calls[0];
    EXPECT_EQ(c.op, "polygon");
    EXPECT_EQ(c.pen.style, Display::kPenNoLine);
    EXPECT_EQ(c.brush.colour, 0xff0000ffu);
    // The arrow is centred on its point, so the tip lies half the length, 15.118 / 2 = 7.559, away
    // from it.
    EXPECT_NEAR(c.points[1].x, 50, 0.001);  // the tip: turned 90 degrees, down the device
    EXPECT_NEAR(c.points[1].y, 50 + 7.559, 0.001);

    // A fresh canvas, so that the count below covers the default arrow alone.
    Fixture g;
    ArrowMarkerSymbol flat;
    Symbol::Draw(flat, g.context, Point(50, 50));  // length 0: still asked to draw
    EXPECT_EQ(g.canvas.calls.size(), 1u);
}

TEST(MarkerSymbols, RoundTrips)
{
    SimpleMarkerSymbol m;
    m.SetStyle(kMarkerDiamond);
    m.SetOutlineColor(0xff010203);
    m.SetOutlineSize(0.4);
    m.SetAngle(12);
    m.SetOffset(1, -2);
    m.SetIgnoreMapRotation(true);
    ArrowMarkerSymbol a;
    a.SetArrow(3, 1);
    // Switching the outline off covers the case where the saved marker has no outline to draw.
    SimpleMarkerSymbol plain;
    plain.SetOutline(false);
    for (Symbol* s : {static_cast<Symbol*>(&m), static_cast<Symbol*>(&a),
                      static_cast<Symbol*>(&plain)}) {
        MemoryStream stream;
        WriteSymbol(s, stream);
        stream.Seek(0, kSeekBegin);
        std::unique_ptr<Symbol> read = ReadSymbol(&stream);
        ASSERT_NE(read, nullptr);
        // The class id in the stream decides which class ReadSymbol creates, so it is checked
        // before the contents.
        EXPECT_EQ(read->GetClassId(), s->GetClassId());
        EXPECT_TRUE(SerialisedEqual(*s, *read));
    }
}

}  // namespace
}  // namespace Mirelon::Mapping::test
