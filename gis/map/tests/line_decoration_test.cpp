#include "gis/map/line_decoration.h"
#include "gis/map/line_symbols.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/tests/recording_canvas.h"
#include "gis/map/tests/symbol_test_support.h"
#include "gis/system/gis_exception.h"

#include <gtest/gtest.h>

namespace Mirelon::Mapping::test {
namespace {

using namespace System;

std::unique_ptr<ArrowMarkerSymbol> Arrow()
{
    auto a = std::make_unique<ArrowMarkerSymbol>();
    a->SetColor(0xff00ff00);
    a->SetArrow(3, 2);
    return a;
}

// Where a decoration draws what it places.
struct Drawing {
    RecordingCanvas canvas;
    std::unique_ptr<DisplayTransformation> t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
};

TEST(LineDecoration, GapsAreDistancesFromThePreviousPlace)
{
    Drawing drawing;
    LineDecoration d;
    d.Add(Arrow());
    d.SetPositions(0, {0.25, 0.75});
    d.OnShape(Line({0, 0, 100, 0}), drawing.context);
    EXPECT_EQ(d.Gaps(0), (std::vector<double>{25, 50}));
    ASSERT_EQ(d.Placements().size(), 2u);
    EXPECT_DOUBLE_EQ(d.Placements()[0].x, 25);
    EXPECT_DOUBLE_EQ(d.Placements()[1].x, 75);
    EXPECT_DOUBLE_EQ(d.Placements()[1].angle, 0);
}

TEST(LineDecoration, EndPositionSitsOnTheLastPointAlongTheLastSegment)
{
    Drawing drawing;
    LineDecoration d;
    d.Add(Arrow());
    d.SetPositions(0, {1.0});
    d.OnShape(Line({0, 0, 50, 0, 50, 50}), drawing.context);
    ASSERT_EQ(d.Placements().size(), 1u);
    EXPECT_NEAR(d.Placements()[0].x, 50, 1e-9);
    EXPECT_NEAR(d.Placements()[0].y, 50, 1e-9);
    EXPECT_NEAR(d.Placements()[0].angle, -90, 1e-9);  // up the map is up the device
}

TEST(LineDecoration, LineBoundsHoldTheDecoration)
{
    // An 8 mm arrow at each end of a thin line reaches about 15 device units beyond the line's
    // points; the line symbol's bounds are what labels and redraws take for all it draws.
    for (bool cartographic : {false, true}) {
        SCOPED_TRACE(cartographic);
        std::unique_ptr<LineSymbol> line;
        if (cartographic) {
            auto offset = std::make_unique<CartographicLineSymbol>();
            offset->SetOffset(2);
            line = std::move(offset);
        } else {
            line = std::make_unique<SimpleLineSymbol>();
        }
        auto arrow = Arrow();
        arrow->SetArrow(8, 4);
        line->Decoration().Add(std::move(arrow));
        line->Decoration().SetPositions(0, {0, 1});
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        Symbol::Draw(*line, context, Line({20, 50, 80, 30}));
        line->DrawFeatures(context, nullptr);
        ASSERT_EQ(canvas.calls.size(), 3u);  // the line, then an arrow at each end
        const PointF points[2] = {{20, 50}, {80, 70}};
        const int32_t two = 2;
        RectF bounds;
        line->GetDeviceBounds(points, &two, 1, context, bounds);
        EXPECT_TRUE(HoldsInk(bounds, canvas.calls));
    }
}

TEST(LineDecoration, FlipBits)
{
    struct Case {
        double position;
        bool flipFirst, flipAll;
        double angle;
    } cases[] = {
        {0.0, false, false, 0},  {0.0, true, false, -180}, {0.0, true, true, 0},
        {0.0, false, true, 0},   {0.5, false, true, -180}, {0.5, true, false, 0},
    };
    Drawing drawing;
    for (const Case& c : cases) {
        LineDecoration d;
        d.Add(Arrow());
        d.SetPositions(0, {c.position});
        d.SetFlips(0, c.flipFirst, c.flipAll);
        d.OnShape(Line({0, 0, 10, 0}), drawing.context);
        ASSERT_EQ(d.Placements().size(), 1u);
        EXPECT_NEAR(d.Placements()[0].angle, c.angle, 1e-9)
            << c.position << " " << c.flipFirst << c.flipAll;
    }
}

TEST(LineDecoration, RepeatedVerticesAndPositionsKeepTheDirectionAndFlips)
{
    // A vertex repeated at a line's start makes a segment of no length and no direction; a
    // marker is turned along the line there all the same. Only a marker on the part's first
    // point counts as at its start for flipFirst, not one that repeats a place further on.
    struct Case {
        std::vector<double> line;
        std::vector<double> positions;
        bool flipFirst;
        std::vector<double> angles;
    } cases[] = {
        {{0, 0, 0, 0, 10, 10}, {0.0}, false, {-45}},
        {{0, 0, 0, 0, 10, 10}, {0.0}, true, {135}},
        {{0, 0, 10, 10, 10, 10}, {1.0}, false, {-45}},
        {{0, 0, 10, 0}, {0.5, 0.5}, true, {0, 0}},
        {{0, 0, 10, 0}, {0.0, 0.0}, true, {-180, -180}},
    };
    Drawing drawing;
    for (const Case& c : cases) {
        LineDecoration d;
        d.Add(Arrow());
        d.SetPositions(0, c.positions);
        d.SetFlips(0, c.flipFirst, false);
        d.OnShape(Line(c.line), drawing.context);
        ASSERT_EQ(d.Placements().size(), c.angles.size());
        for (size_t i = 0; i < c.angles.size(); ++i)
            EXPECT_NEAR(d.Placements()[i].angle, c.angles[i], 1e-9)
                << c.line.size() << " " << c.positions[0] << " " << c.flipFirst << " " << i;
    }
}

TEST(LineDecoration, PlacementsOfALayerAreDrawnAtItsEnd)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    SimpleLineSymbol line;
    line.Decoration().Add(std::make_unique<SimpleMarkerSymbol>());
    line.Decoration().SetPositions(0, {0.5});
    Symbol::Draw(line, context, Line({0, 10, 20, 10}));
    Symbol::Draw(line, context, Line({0, 30, 40, 30}));
    EXPECT_EQ(line.Decoration().Placements().size(), 2u);
    ASSERT_EQ(canvas.calls.size(), 2u);
    line.DrawFeatures(context, nullptr);
    ASSERT_EQ(canvas.calls.size(), 4u);
    EXPECT_EQ(canvas.calls[2].op, "ellipse");
    EXPECT_EQ(canvas.calls[3].op, "ellipse");
    EXPECT_TRUE(line.Decoration().Placements().empty());
}

// A mark that only counts the places it is drawn at.
class CountingMark final : public Symbol {
public:
    void Recompute(const DrawContext&) override {}
    int DrawShape(const DrawContext&, const PointF*, const int32_t*, int32_t) override
    {
        ++drawn;
        return 0;
    }
    void GetDeviceBounds(const PointF*, const int32_t*, int32_t, const DrawContext&,
                         RectF&) override
    {
    }
    size_t drawn = 0;
};

TEST(LineDecoration, WaitingPlacesAreDrawnOnceTheyReachTheLimit)
{
    // A stored decoration may hold as many positions as its bytes allow and a layer any number
    // of features: the places waiting for the end of the layer are drawn once they reach the
    // limit instead of piling up, and none is lost.
    Drawing drawing;
    SimpleLineSymbol line;
    auto mark = std::make_unique<CountingMark>();
    CountingMark& counted = *mark;
    line.Decoration().Add(std::move(mark));
    const size_t perLine = LineDecoration::kMaxPendingPlacements / 2 + 1;
    std::vector<double> positions(perLine);
    for (size_t i = 0; i < perLine; ++i)
        positions[i] = double(i) / double(perLine);
    line.Decoration().SetPositions(0, positions);
    Symbol::Draw(line, drawing.context, Line({0, 10, 90, 10}));
    Symbol::Draw(line, drawing.context, Line({0, 60, 90, 60}));
    const size_t waiting = line.Decoration().Placements().size();
    EXPECT_LT(waiting, LineDecoration::kMaxPendingPlacements);
    EXPECT_EQ(counted.drawn + waiting, 2 * perLine);
    line.DrawFeatures(drawing.context, nullptr);
    EXPECT_EQ(counted.drawn, 2 * perLine);
    EXPECT_TRUE(line.Decoration().Placements().empty());
}

TEST(LineDecoration, BufferedMarkersAreDrawnToo)
{
    // A marker stored as buffered (or a stack whose first layer is a line, which buffers
    // itself) only records what it is given; the decoration is the only one to draw it, so it
    // must empty that buffer, or its marks never show and the records pile up with every draw.
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    LineDecoration d;
    auto arrow = Arrow();
    arrow->SetBuffered(true);
    ArrowMarkerSymbol* a = arrow.get();
    d.Add(std::move(arrow));
    d.SetPositions(0, {0.5, 1});
    d.OnShape(Line({0, 50, 60, 50}), context);
    d.Draw(context);
    EXPECT_EQ(a->BufferedRecords(), 0);
    ASSERT_EQ(canvas.calls.size(), 2u);
    EXPECT_EQ(canvas.calls[0].op, "polygon");
    EXPECT_NEAR(canvas.calls[1].points[1].x, 60 + 3 * 3.7795 / 2, 0.001);  // the tip at the end
}

TEST(LineDecoration, MarkerAngleStaysRelativeToTheLine)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    LineDecoration d;
    auto arrow = Arrow();
    arrow->SetAngle(90);
    ArrowMarkerSymbol* a = arrow.get();
    d.Add(std::move(arrow));
    d.SetPositions(0, {0.5});
    d.OnShape(Line({0, 0, 10, 0}), context);
    d.Draw(context);
    EXPECT_NEAR(a->Angle(), 90, 1e-9);
    d.OnShape(Line({0, 0, 0, 10}), context);  // line direction -90 on the device
    d.Draw(context);
    EXPECT_NEAR(a->Angle(), 0, 1e-9);
    d.OnShape(Line({10, 0, 0, 0}), context);  // -180
    d.Draw(context);
    EXPECT_NEAR(a->Angle(), -90, 1e-9);
}

TEST(LineDecoration, NullEntryIsDroppedWithItsPositions)
{
    MemoryStream s;
    {
        SectionWriter decoration(s, 1);
        {
            SectionWriter base(s, 1);
            WriteVarUInt(s, 3);
            WriteSymbol(Arrow().get(), s);
            WriteSymbol(nullptr, s);
            auto last = Arrow();
            last->SetSize(3);
            WriteSymbol(last.get(), s);
        }
        const double positions[3] = {0.1, 0.5, 0.9};
        const bool flips[3][2] = {{true, false}, {false, true}, {false, false}};
        for (int k = 0; k < 3; ++k) {
            WriteVarUInt(s, 1);
            WriteDouble(s, positions[k]);
            WriteByte(s, flips[k][0]);
            WriteByte(s, flips[k][1]);
        }
    }
    s.Seek(0, kSeekBegin);
    LineDecoration d;
    d.Add(Arrow());  // loading replaces what was there
    d.Load(s);
    ASSERT_EQ(d.EntryCount(), 2u);
    EXPECT_EQ(d.Positions(0), (std::vector<double>{0.1}));
    EXPECT_TRUE(d.FlipFirst(0));
    EXPECT_EQ(d.Positions(1), (std::vector<double>{0.9}));
    EXPECT_FALSE(d.FlipAll(1));
    EXPECT_EQ(ClassCast<MarkerSymbol>(d.EntrySymbol(1))->Size(), 3);
    EXPECT_EQ(s.Remaining(), 0u);
}

TEST(LineDecoration, PositionCountBeyondItsSectionThrows)
{
    MemoryStream s;
    {
        SectionWriter decoration(s, 1);
        {
            SectionWriter base(s, 1);
            WriteVarUInt(s, 1);
            WriteSymbol(Arrow().get(), s);
        }
        WriteVarUInt(s, 100000000);  // positions that are not there
        WriteByte(s, 0);
        WriteByte(s, 0);
    }
    s.Seek(0, kSeekBegin);
    LineDecoration d;
    EXPECT_THROW(d.Load(s), GisException);
}

// A simple line with a two-entry decoration, by hand from the layouts. Every section is a tag
// byte and a 32-bit length that counts itself and what follows it (so a section takes one byte
// more than its length).
constexpr const char* kGoldenLine = R"(
01 EB000000            # simple line, 235
 01 E5000000           # stroke line, 229
  01 DE000000          # line, 222
   01 06000000 00 00   # symbol: not scale dependent, not buffered
   FF0000FF            # colour 0xff0000ff
   000000000000E03F    # width 0.5
   01 C6000000         # decoration, 198
    01 A3000000        # decoration base, 163
     02                # two entries
     05 4E000000 B20F0000    # holder, 78: arrow marker 4018
      01 45000000            # arrow, 69
       02 30000000           # marker, version 2, 48
        01 06000000 00 00    # symbol
        0000000000000000     # angle 0
        00FF00FF             # colour 0xff00ff00
        0000000000002040     # size 8
        0000000000000000 0000000000000000  # offsets
        00                   # follows the map's rotation
       0000000000000840      # length 3
       0000000000000040      # width 2
     05 4E000000 B20F0000 01 45000000 02 30000000 01 06000000 00 00
        0000000000000000 00FF00FF 0000000000002040
        0000000000000000 0000000000000000 00
       0000000000000840 0000000000000040
    01 000000000000F03F 00 00                   # entry 0: position 1.0
    02 000000000000D03F 000000000000E83F 01 00  # entry 1: 0.25, 0.75, flip first
  01 02                # cap 1, join 2
 03                    # dash-dot
)";

TEST(LineDecoration, SimpleLineWithDecorationMatchesGoldenBytes)
{
    SimpleLineSymbol line;
    line.SetColor(0xff0000ff);
    line.SetWidth(0.5);
    line.SetCap(1);
    line.SetJoin(2);
    line.SetType(3);
    line.Decoration().Add(Arrow());
    line.Decoration().Add(Arrow());
    line.Decoration().SetPositions(0, {1.0});
    line.Decoration().SetPositions(1, {0.25, 0.75});
    line.Decoration().SetFlips(1, true, false);
    MemoryStream s;
    line.Save(s);
    EXPECT_EQ(Bytes(s), Hex(kGoldenLine));

    MemoryStream golden(Blob(Hex(kGoldenLine)));
    SimpleLineSymbol read;
    read.Load(golden);
    EXPECT_EQ(golden.Remaining(), 0u);
    EXPECT_EQ(read.Decoration().EntryCount(), 2u);
    EXPECT_EQ(read.Decoration().Positions(1), (std::vector<double>{0.25, 0.75}));
    EXPECT_TRUE(read.Decoration().FlipFirst(1));
    EXPECT_EQ(read.Type(), 3);
    MemoryStream again;
    read.Save(again);
    EXPECT_EQ(Bytes(again), Hex(kGoldenLine));
}

}  // namespace
}  // namespace Mirelon::Mapping::test
