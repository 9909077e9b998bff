#include "gis/map/line_symbols.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/multi_layer_symbol.h"
#include "gis/map/template_line_symbols.h"
#include "gis/map/tests/recording_canvas.h"
#include "gis/map/tests/symbol_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace Mirelon::Mapping::test {
namespace {

using namespace System;

constexpr double kMm = 96 * 0.03937;  // device units per millimetre at 96 dpi

// Records where the walk places items.
class PlaceRecorder final : public TemplatePlacementLineSymbol {
public:
    void PlaceAt(const DrawContext&, const PointF& at, double direction) override
    {
        places.push_back(at);
        directions.push_back(direction);
    }
    std::vector<PointF> places;
    std::vector<double> directions;
};

// Counts its places and gives up (throws) beyond a limit, so that a walk that would place
// without end fails at once.
class PlaceCounter final : public TemplatePlacementLineSymbol {
public:
    explicit PlaceCounter(int64_t limit) : limit_(limit) {}
    void PlaceAt(const DrawContext&, const PointF&, double) override
    {
        if (++places > limit_)
            throw std::runtime_error("placed too often");
    }
    int64_t places = 0;

private:
    int64_t limit_;
};

// A marker that counts its recomputations and the angles it was drawn at.
class CountingMarker final : public MarkerSymbol {
public:
    void Recompute(const DrawContext& context) override
    {
        MarkerSymbol::Recompute(context);
        ++recomputes;
    }
    int DrawShape(const DrawContext&, const PointF*, const int32_t*, int32_t) override
    {
        angles.push_back(Angle());
        totals.push_back(TotalAngle());
        return 0;
    }
    void GetDeviceBounds(const PointF*, const int32_t*, int32_t, const DrawContext&,
                         RectF&) override
    {
    }
    int recomputes = 0;
    std::vector<double> angles;
    std::vector<double> totals;  // the turn drawn: the angle with the map's rotation
};

TEST(TemplatePlacement, PlacesAtTheCentreOfEveryMark)
{
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> pairs;
        double interval;
        std::vector<double> line;  // map points; device y = 100 - map y
        std::vector<double> along;  // expected distances from the line's start, device units
    } cases[] = {
        {"(2, 3): 3.78, then every 18.90", {{2, 3}}, 1, {0, 50, 100, 50},
         {1 * kMm, 6 * kMm, 11 * kMm, 16 * kMm, 21 * kMm, 26 * kMm}},
        {"carried across a vertex", {{2, 3}}, 1, {0, 50, 10, 50, 10, 0},
         {1 * kMm, 6 * kMm, 11 * kMm}},
        {"(0, 5)(2, 5): 6 mm, then every 12 mm", {{0, 5}, {2, 5}}, 1, {0, 50, 100, 50},
         {6 * kMm, 18 * kMm}},
        {"(0, 5): no place at a zero-length mark", {{0, 5}}, 1, {0, 50, 100, 50}, {}},
        {"all zeros end without a place", {{0, 0}, {0, 0}}, 1, {0, 50, 100, 50}, {}},
        {"interval 0", {{2, 3}}, 0, {0, 50, 100, 50}, {}},
        {"a cycle below one device unit", {{0.01, 0.01}}, 1, {0, 50, 100, 50}, {}},
        {"line shorter than the first distance", {{2, 3}}, 1, {0, 50, 3, 50}, {}},
        {"no template", {}, 1, {0, 50, 100, 50}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        PlaceRecorder line;
        for (auto [mark, gap] : c.pairs)
            line.AddTemplatePair(mark, gap);
        line.SetInterval(c.interval);
        Symbol::Draw(line, context, Line(c.line));
        EXPECT_TRUE(canvas.calls.empty());  // the line itself is not stroked
        ASSERT_EQ(line.places.size(), c.along.size());
        for (size_t i = 0; i < c.along.size(); ++i) {
            // Distance along the device polyline to the place.
            double walked = 0, cx = c.line[0], cy = 100 - c.line[1];
            double x = cx, y = cy;
            double left = c.along[i];
            for (size_t k = 2; k + 1 < c.line.size(); k += 2) {
                const double nx = c.line[k], ny = 100 - c.line[k + 1];
                const double d = std::hypot(nx - cx, ny - cy);
                if (left <= d) {
                    x = cx + (nx - cx) / d * left;
                    y = cy + (ny - cy) / d * left;
                    break;
                }
                left -= d;
                walked += d;
                cx = nx;
                cy = ny;
            }
            EXPECT_NEAR(line.places[i].x, x, 0.01) << i;
            EXPECT_NEAR(line.places[i].y, y, 0.01) << i;
        }
    }
}

// Walks the map line (device y = 100 - map y) with template (2, 3) mm on a canvas clipped to
// (0, 0)-(100, 100).
void PlaceOnSmallCanvas(PlaceRecorder& line, const std::vector<double>& points, double offsetMm,
                        double widthMm)
{
    RecordingCanvas canvas;
    canvas.clipRect = RectF(0, 0, 100, 100);
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    line.AddTemplatePair(2, 3);
    line.SetOffset(offsetMm);
    line.SetWidth(widthMm);
    Symbol::Draw(line, context, Line(points));
}

TEST(TemplatePlacement, StretchesFarOffTheCanvasAreSteppedOverInStep)
{
    struct Case {
        const char* name;
        std::vector<double> line;  // map points; device y = 100 - map y
        double offsetMm;
        size_t inView;  // places expected with 0 <= x < 100
    } cases[] = {
        // From 400000 units left of the canvas: the places in view keep the phase of the
        // line's start, (x + 400000 - 3.78) a multiple of 18.90.
        {"coming in from far left", {-400000, 50, 100, 50}, 0, 5},
        {"leaving far right and coming back", {50, 50, 400000, 50, 400000, 60, 0, 60}, 0, 9},
        {"offset far off the canvas", {0, 50, 100, 50}, 1e15, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaceRecorder line;
        PlaceOnSmallCanvas(line, c.line, c.offsetMm, 0.1);
        // Only places near the canvas are made at all.
        EXPECT_LE(line.places.size(), size_t((100 + 2 * 1030) / 18.9 + 4) * 2);
        size_t inView = 0;
        double walked = 0;  // along the line up to the current segment
        for (size_t k = 0; k + 3 < c.line.size(); k += 2) {
            const double ax = c.line[k], bx = c.line[k + 2];
            const double ay = 100 - c.line[k + 1], by = 100 - c.line[k + 3];
            for (const PointF& p : line.places) {
                if (p.x < 0 || p.x >= 100 || std::fabs(p.y - ay) > 0.01 || std::fabs(by - ay) > 0.01)
                    continue;
                const double along = walked + std::fabs(p.x - ax);
                const double cycles = (along - 1 * kMm) / (5 * kMm);
                EXPECT_NEAR(cycles, std::round(cycles), 0.02) << p.x;
                ++inView;
            }
            walked += std::hypot(bx - ax, by - ay);
        }
        EXPECT_EQ(inView, c.inView);
    }
}

TEST(TemplatePlacement, AWidePenWidensTheReachOnlySoFar)
{
    // A line from 4000000 units left of the canvas: a pen as wide as the distance to a place
    // lets its stroke cross the canvas, so places that far out are made, up to
    // kMaxStrokeReach; a stored width of 1e30 or 1e300 mm (infinite in device units) must not
    // make every place of the line count.
    const double reach = TemplatePlacementLineSymbol::kPlacementReach;
    const double most = reach + TemplatePlacementLineSymbol::kMaxStrokeReach;
    const struct {
        double widthMm;
        double farthest;  // farthest place expected left of the canvas, device units
    } cases[] = {{0.1, reach}, {500, reach + 500 * kMm}, {1e30, most}, {1e300, most}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.widthMm);
        PlaceRecorder line;
        PlaceOnSmallCanvas(line, {-4000000, 50, 100, 50}, 0, c.widthMm);
        ASSERT_FALSE(line.places.empty());
        EXPECT_NEAR(-line.places.front().x, c.farthest, 5 * kMm + 0.1);
        EXPECT_LE(line.places.size(), size_t((100 + c.farthest) / (5 * kMm)) + 2);
    }
}

// A template line that counts its places, placed 0.2 apart after 0.1.
std::unique_ptr<PlaceCounter> CounterLine(bool buffered)
{
    auto line = std::make_unique<PlaceCounter>(1000000);
    line->AddTemplatePair(0.2, 0.1);
    line->SetBuffered(buffered);
    return line;
}

// A hash line of strokes across the line, placed 0.2 apart after 0.1.
void SetUpHash(HashLineSymbol& hash, double width, std::unique_ptr<Symbol> stroke, bool buffered)
{
    hash.AddTemplatePair(0.2, 0.1);
    hash.SetWidth(width);
    hash.SetHashAngle(90);
    hash.SetStrokeSymbol(std::move(stroke));
    hash.SetBuffered(buffered);
}

TEST(HashLine, StrokesThatAreTemplateLinesThemselvesShareABoundedNumberOfPlaces)
{
    // Hash lines nested three deep, each a place about every device unit with strokes about
    // 3780 units long: every outer place would walk a whole inner line, billions of places in
    // all. The walks under one outer line share a bounded number.
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        auto innermost = CounterLine(buffered);
        PlaceCounter* counter = innermost.get();
        auto middle = std::make_unique<HashLineSymbol>();
        SetUpHash(*middle, 1000, std::move(innermost), buffered);
        HashLineSymbol outer;
        SetUpHash(outer, 1000, std::move(middle), false);
        EXPECT_NO_THROW({
            Symbol::Draw(outer, context, Line({0, 50, 100, 50}));
            DrawProgress progress;
            outer.DrawFeatures(context, &progress);
        });
        if (!buffered) {
            EXPECT_GT(counter->places, 0);  // flushed last, after the middle strokes' walks
        }
        EXPECT_LE(counter->places, 1 << 16);
    }
}

TEST(HashLine, EachFlushSharesOnlyThePlacesMadeSinceTheLast)
{
    // Long strokes that are template lines, buffered: the places their walks share come from
    // the hash places made since the last flush, so drawing the same line again places as much
    // again, not more.
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    auto inner = CounterLine(true);
    PlaceCounter* counter = inner.get();
    HashLineSymbol hash;
    SetUpHash(hash, 1000, std::move(inner), true);
    int64_t placed[2] = {0, 0};
    for (int64_t& frame : placed) {
        counter->places = 0;
        Symbol::Draw(hash, context, Line({0, 50, 900, 50}));
        DrawProgress progress;
        hash.DrawFeatures(context, &progress);
        frame = counter->places;
    }
    EXPECT_GT(placed[0], 0);
    EXPECT_EQ(placed[1], placed[0]);
}

TEST(HashLine, StrokesThatAreTemplateLinesAreAllPlacedAlongAnOrdinaryLine)
{
    // About 6100 hash strokes 18.9 units long, each a template line of about 17 places: more
    // inner places in all than the fixed share, but a handful per stroke, so none is left out,
    // whether the strokes are walked at once or flushed from their buffer.
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    // Back and forth across the clip, within reach of it.
    const std::vector<double> points = {-1000, 50, 2000, 50, 2000, 950, -1000, 950};
    PlaceRecorder outerPlaces;
    outerPlaces.AddTemplatePair(0.2, 0.1);
    Symbol::Draw(outerPlaces, context, Line(points));
    PlaceRecorder onOneStroke;
    onOneStroke.AddTemplatePair(0.2, 0.1);
    Symbol::Draw(onOneStroke, context, Line({0, 50, 5 * kMm, 50}));
    const size_t perStroke = onOneStroke.places.size();
    ASSERT_GE(perStroke, 15u);

    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered);
        auto inner = CounterLine(buffered);
        PlaceCounter* counter = inner.get();
        HashLineSymbol hash;
        SetUpHash(hash, 5, std::move(inner), buffered);
        Symbol::Draw(hash, context, Line(points));
        DrawProgress progress;
        hash.DrawFeatures(context, &progress);
        EXPECT_GE(counter->places, int64_t(outerPlaces.places.size() * (perStroke - 1)));
        EXPECT_GT(counter->places, 1 << 16);
    }
}

TEST(TemplatePlacement, DistancesOfTheTemplate)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    PlaceRecorder line;
    line.AddTemplatePair(2, 3);
    Symbol::Prepare(line, context);
    ASSERT_EQ(line.Distances().size(), 2u);
    EXPECT_NEAR(line.Distances()[0], 3.78, 0.01);
    EXPECT_NEAR(line.Distances()[1], 18.90, 0.01);
    EXPECT_FALSE(line.NoPlacements());
}

TEST(HashLine, StrokesAsLongAsTheWidthAtTheHashAngle)
{
    struct Case {
        double hashAngle;
        double dx, dy;  // expected stroke direction in device units (sign free)
    } cases[] = {{90, 0, 1}, {0, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hashAngle);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        HashLineSymbol hash;
        hash.AddTemplatePair(2, 3);
        hash.SetWidth(2);  // stroke length 7.559
        hash.SetHashAngle(c.hashAngle);
        auto stroke = std::make_unique<SimpleLineSymbol>();
        stroke->SetColor(0xff000000);
        hash.SetStrokeSymbol(std::move(stroke));
        Symbol::Draw(hash, context, Line({0, 50, 30, 50}));
        ASSERT_EQ(canvas.calls.size(), 2u);  // at 3.78 and 22.68
        for (size_t i = 0; i < 2; ++i) {
            const Call& s = canvas.calls[i];
            ASSERT_EQ(s.op, "polyline");
            const double dx = s.points[1].x - s.points[0].x, dy = s.points[1].y - s.points[0].y;
            EXPECT_NEAR(std::hypot(dx, dy), 2 * kMm, 0.01);
            EXPECT_NEAR(std::fabs(dx), 2 * kMm * c.dx, 0.01);
            EXPECT_NEAR(std::fabs(dy), 2 * kMm * c.dy, 0.01);
            EXPECT_NEAR((s.points[0].x + s.points[1].x) / 2, (1 + 5 * double(i)) * kMm, 0.01);
            EXPECT_NEAR((s.points[0].y + s.points[1].y) / 2, 50, 0.01);
        }
    }
}

TEST(MarkerLine, TurnsAndRecomputesTheMarkerOnlyWhenTheDirectionChanges)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    MarkerLineSymbol line;
    line.AddTemplatePair(1, 1);
    auto marker = std::make_unique<CountingMarker>();
    CountingMarker* probe = marker.get();
    line.SetMarkerSymbol(std::move(marker));
    Symbol::Draw(line, context, Line({0, 50, 90, 50}));
    const int afterStraight = probe->recomputes;
    EXPECT_EQ(afterStraight, 2);  // the line's own recompute, then one turn
    EXPECT_GE(probe->angles.size(), 10u);
    for (double a : probe->angles)
        EXPECT_EQ(a, 0);
    // Down the screen: device direction +90 degrees.
    Symbol::Draw(line, context, Line({50, 90, 50, 10}));
    EXPECT_EQ(probe->recomputes, afterStraight + 1);
    EXPECT_NEAR(probe->angles.back(), 90, 1e-9);
}

TEST(MarkerLine, MarkersFollowTheLineOnATurnedMap)
{
    // The line's direction is taken on the device, where the map's rotation is already in it:
    // a marker that turns with the map must not get that rotation a second time. One that
    // ignores the map's rotation follows the line too.
    for (bool ignore : {false, true})
        for (double rotation : {0.0, 30.0, 200.0}) {
            SCOPED_TRACE(testing::Message() << "rotation " << rotation << " ignore " << ignore);
            RecordingCanvas canvas;
            auto t = UnitTransformation();
            t->SetRotation(rotation);
            DrawContext context{&canvas, t.get()};
            const PointD ends[2] = {{20, 50}, {80, 50}};
            PointF device[2];
            t->MapToDevice(ends, 2, device);
            const double direction =
                std::atan2(device[1].y - device[0].y, device[1].x - device[0].x) * 180 / 3.14159265358979323846;
            MarkerLineSymbol line;
            line.AddTemplatePair(1, 1);
            auto marker = std::make_unique<CountingMarker>();
            marker->SetIgnoreMapRotation(ignore);
            CountingMarker* probe = marker.get();
            line.SetMarkerSymbol(std::move(marker));
            Symbol::Draw(line, context, Line({20, 50, 80, 50}));
            ASSERT_FALSE(probe->totals.empty());
            for (double a : probe->totals)
                EXPECT_NEAR(std::remainder(a - direction, 360), 0, 1e-3);  // float device points
        }
}

TEST(MarkerLine, ANewMarkerIsTurnedAlongTheLine)
{
    // The direction last used belongs to the marker it was given to: a marker set later is
    // turned at its first place even when the line runs the same way.
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    MarkerLineSymbol line;
    line.AddTemplatePair(1, 1);
    line.SetMarkerSymbol(std::make_unique<CountingMarker>());
    Symbol::Draw(line, context, Line({0, 50, 90, 50}));
    auto marker = std::make_unique<CountingMarker>();
    marker->SetAngle(45);
    CountingMarker* probe = marker.get();
    line.SetMarkerSymbol(std::move(marker));
    Symbol::Draw(line, context, Line({0, 50, 90, 50}));
    ASSERT_FALSE(probe->totals.empty());
    for (double a : probe->totals)
        EXPECT_EQ(a, 0);
}

TEST(TemplatePlacement, BoundsHoldTheItemsAcrossTheLine)
{
    // The items stand across a thin line: an 8 mm marker reaches 15 device units off it, a hash
    // stroke half the 6 mm width plus half its own 1 mm stroke. The bounds must hold them, as
    // the label engine and redraws take them for the symbol's whole mark.
    auto markers = std::make_unique<MarkerLineSymbol>();
    auto marker = std::make_unique<SimpleMarkerSymbol>();
    marker->SetStyle(kMarkerSquare);
    markers->SetMarkerSymbol(std::move(marker));
    auto hashes = std::make_unique<HashLineSymbol>();
    hashes->SetWidth(6);
    hashes->SetHashAngle(60);
    auto stroke = std::make_unique<SimpleLineSymbol>();
    stroke->SetWidth(1);
    hashes->SetStrokeSymbol(std::move(stroke));
    for (TemplatePlacementLineSymbol* line :
         {static_cast<TemplatePlacementLineSymbol*>(markers.get()),
          static_cast<TemplatePlacementLineSymbol*>(hashes.get())}) {
        SCOPED_TRACE(line->GetClassId());
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        line->AddTemplatePair(2, 3);
        Symbol::Draw(*line, context, Line({10, 50, 60, 50, 90, 20}));
        ASSERT_FALSE(canvas.calls.empty());
        const PointF points[3] = {{10, 50}, {60, 50}, {90, 80}};
        const int32_t three = 3;
        RectF bounds;
        line->GetDeviceBounds(points, &three, 1, context, bounds);
        EXPECT_TRUE(HoldsInk(bounds, canvas.calls));
    }
}

TEST(MarkerLine, TurnsEveryMarkerLayerOfAStack)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    MarkerLineSymbol line;
    line.AddTemplatePair(1, 1);
    auto stack = std::make_unique<MultiLayerSymbol>();
    auto a = std::make_unique<CountingMarker>();
    auto b = std::make_unique<CountingMarker>();
    CountingMarker* pa = a.get();
    CountingMarker* pb = b.get();
    stack->AddLayer(std::move(a));
    stack->AddLayer(nullptr);
    stack->AddLayer(std::move(b));
    line.SetMarkerSymbol(std::move(stack));
    Symbol::Draw(line, context, Line({50, 90, 50, 10}));
    ASSERT_FALSE(pa->angles.empty());
    EXPECT_NEAR(pa->angles[0], 90, 1e-9);
    EXPECT_NEAR(pb->angles[0], 90, 1e-9);
}

}  // namespace
}  // namespace Mirelon::Mapping::test
