// The label engine over a recording canvas (every unit 10 x 12 pixels, the letter A 10 wide, so
// the gaps around points are 3 and 1) and a 400 x 300 frame where map (x, y) lands on device
// (x, 300 - y).
#include "gis/map/label_engine.h"
#include "gis/map/tests/recording_canvas.h"
#include "gis/map/tests/symbol_test_support.h"
#include "gis/map/text_symbol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Mirelon::Mapping {
namespace {

using test::Line;
using test::Point;
using test::RecordingCanvas;
using test::UnitTransformation;

struct Fixture {
    RecordingCanvas canvas;
    std::unique_ptr<Display::DisplayTransformation> display = UnitTransformation(400, 300);
    DrawContext context{&canvas, display.get()};
    SimpleTextSymbol symbol;
    LabelEngine engine;

    Fixture() { engine.Begin(context); }

    std::vector<std::u16string> DrawnTexts() const
    {
        std::vector<std::u16string> out;
        for (const auto& call : canvas.calls)
            if (call.op == "text")
                out.push_back(call.text);
        return out;
    }
};

LabelingOptions Ranks(const PointRanks& ranks)
{
    LabelingOptions o;
    o.pointPositions = ranks;
    return o;
}

TEST(LabelEngine, OrdersByPriorityThenLayerThenArrival)
{
    struct Feature {
        const char16_t* text;
        int32_t layer;
        int32_t priority;
    };
    struct Case {
        const char* name;
        std::vector<Feature> features;
        std::u16string winner;
    } cases[] = {
        {"LaterLayerWins", {{u"one", 1, 0}, {u"two", 2, 0}}, u"two"},
        {"LaterLayerWinsWhenAddedFirst", {{u"two", 2, 0}, {u"one", 1, 0}}, u"two"},
        {"LowerPriorityWins", {{u"high", 9, 5}, {u"low", 1, 0}}, u"low"},
        {"EqualKeysKeepArrival", {{u"first", 3, 1}, {u"second", 3, 1}}, u"first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Only above right: labels at the same point collide.
        const LabelingOptions base = Ranks({0, 0, 1, 0, 0, 0, 0, 0, 0});
        for (const Feature& feature : c.features) {
            LabelingOptions o = base;
            o.priority = feature.priority;
            f.engine.AddFeature(ravel::str_t(feature.text), Point(100, 150), f.symbol,
                                feature.layer, &o);
        }
        f.engine.DrawLabels(f.context, nullptr);
        EXPECT_EQ(f.DrawnTexts(), std::vector<std::u16string>{c.winner});
    }
}

TEST(LabelEngine, DuplicateStrategyOneKeepsOneLabelPerText)
{
    for (const int32_t strategy : {0, 1}) {
        SCOPED_TRACE(strategy);
        Fixture f;
        LabelingOptions o;
        o.duplicateStrategy = strategy;
        for (int k = 0; k < 10; ++k)
            f.engine.AddFeature(ravel::str_t(u"Main Street"), Line({20, 20.0 + 25 * k, 380, 20.0 + 25 * k}),
                                f.symbol, 1, &o);
        f.engine.DrawLabels(f.context, nullptr);
        EXPECT_EQ(f.DrawnTexts().size(), strategy == 1 ? 1u : 10u);
    }
}

TEST(LabelEngine, DuplicateStrategyTwoKeepsTextsApart)
{
    // Centred labels "abcd" (40 x 12, centre on the point, size 40): the second is placed only
    // when (distance - 40) is not below 150.
    struct Case {
        double distance;
        size_t drawn;
    } cases[] = {{189, 1}, {190, 2}, {300, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        Fixture f;
        LabelingOptions o = Ranks({0, 0, 0, 0, 0, 0, 0, 0, 1});
        o.duplicateStrategy = 2;
        f.engine.AddFeature(ravel::str_t(u"abcd"), Point(50, 150), f.symbol, 1, &o);
        f.engine.AddFeature(ravel::str_t(u"abcd"), Point(50 + c.distance, 150), f.symbol, 1, &o);
        // Another text is not held off.
        f.engine.AddFeature(ravel::str_t(u"efgh"), Point(50 + 100, 150), f.symbol, 1, &o);
        f.engine.DrawLabels(f.context, nullptr);
        EXPECT_EQ(f.DrawnTexts().size(), c.drawn + 1);
    }
}

TEST(LabelEngine, LineOrientationChoosesTheGenerator)
{
    // "abc" (30 x 12) on a line from device (100, 200) to (300, 200).
    struct Case {
        int32_t orientation;
        size_t boxes;
        AnchorPoint corner;  // of the first box
    } cases[] = {
        {0, 1, {185, 206}},   // centred on the middle: (200 - 15, 200 + 6)
        {3, 1, {185, 206}},
        {1, 3, {185, 200}},   // curved: from 100 - 30 / 2 along, on the line
        {2, 3, {185, 200}},
        {4, 1, {103, 197}},   // at the start, moved by a third of the letter A
        {-1, 1, {103, 197}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        Fixture f;
        LabelingOptions o;
        o.lineOrientation = c.orientation;
        f.engine.AddFeature(ravel::str_t(u"abc"), Line({100, 100, 300, 100}), f.symbol, 1, &o);
        f.engine.DrawLabels(f.context, nullptr);
        ASSERT_EQ(f.engine.Labels().size(), 1u);
        const Label& label = *f.engine.Labels()[0];
        ASSERT_TRUE(label.placed);
        ASSERT_EQ(label.candidate.boxes.size(), c.boxes);
        EXPECT_EQ(label.candidate.boxes[0].x, c.corner.x);
        EXPECT_EQ(label.candidate.boxes[0].y, c.corner.y);
        EXPECT_EQ(f.DrawnTexts().size(), c.boxes);
    }
}

TEST(LabelEngine, PlacesLabelsInAFrameAtAnOffset)
{
    // The frame is device (100, 50) to (500, 350): map (x, y) lands on device (100 + x, 350 - y).
    Fixture f;
    f.display = std::make_unique<Display::DisplayTransformation>(
        Display::RectF(100, 50, 500, 350), kUnitMeters2, 96, 1);
    ravel::bbox_t extent;
    extent.state = ravel::bbox_t::finite;
    extent.xmin = extent.ymin = 0;
    extent.xmax = 400;
    extent.ymax = 300;
    f.display->FitExtent(extent);
    f.context.transformation = f.display.get();
    f.engine.Begin(f.context);
    // Only above right: "abc" (30 x 12) from 3 pixels right of its point.
    const LabelingOptions o = Ranks({0, 0, 1, 0, 0, 0, 0, 0, 0});
    struct Feature {
        const char16_t* text;
        double x, y;  // map
    } features[] = {
        {u"right", 330, 150},  // "right" (50 wide) reaches device x 483 + the margin cell
        {u"left", 0, 270},     // on the frame's left edge, near its top
        {u"bottom", 100, 2},   // near its bottom
        {u"over", 345, 150},   // overlaps "right" in device pixels
        {u"far", 200, 150},    // clear of everything
    };
    for (const Feature& feature : features)
        f.engine.AddFeature(ravel::str_t(feature.text), Point(feature.x, feature.y), f.symbol, 1,
                            &o);
    f.engine.DrawLabels(f.context, nullptr);
    EXPECT_EQ(f.DrawnTexts(),
              (std::vector<std::u16string>{u"right", u"left", u"bottom", u"far"}));
    ASSERT_TRUE(f.engine.Labels()[0]->placed);
    EXPECT_EQ(f.engine.Labels()[0]->candidate.boxes[0].x, 433);
    EXPECT_EQ(f.engine.Labels()[0]->candidate.boxes[0].y, 199);
}

TEST(LabelEngine, AddsNothingForBlankTextsOrHiddenShapes)
{
    Fixture f;
    for (const char16_t* text : {u"", u"   ", u"\t\r\n "})
        f.engine.AddFeature(ravel::str_t(text), Point(100, 100), f.symbol, 1, nullptr);
    f.engine.AddFeature(ravel::str_t(u"outside"), Point(-100, 100), f.symbol, 1, nullptr);
    // 70 pixels of line for a 100 pixel text: too short; 71 would do.
    f.engine.AddFeature(ravel::str_t(u"0123456789"), Line({10, 10, 80, 10}), f.symbol, 1, nullptr);
    EXPECT_TRUE(f.engine.Labels().empty());
    f.engine.AddFeature(ravel::str_t(u"0123456789"), Line({10, 10, 81, 10}), f.symbol, 1, nullptr);
    f.engine.AddFeature(ravel::str_t(u"  trimmed "), Point(100, 100), f.symbol, 1, nullptr);
    ASSERT_EQ(f.engine.Labels().size(), 2u);
    EXPECT_EQ(f.engine.Labels()[1]->text, u"trimmed");
}

TEST(LabelEngine, ProgressCallbackStopsThePass)
{
    struct Stopper {
        DrawProgress* progress = nullptr;
        int calls = 0;
        static void Hit(void* user)
        {
            auto* s = static_cast<Stopper*>(user);
            if (++s->calls == 2)
                s->progress->continueDrawing = 0;
        }
    } stopper;
    DrawProgress progress{1, &stopper, &Stopper::Hit, 0, 0};
    stopper.progress = &progress;
    Fixture f;
    for (int k = 0; k < 30; ++k)
        f.engine.AddFeature(ravel::str_t(u"x"), Point(20 + 36 * (k % 10), 50 + 40 * (k / 10)),
                            f.symbol, 1, nullptr);
    f.engine.DrawLabels(f.context, &progress);
    // Checked before labels 0 and 10: the second call stops it after ten labels.
    EXPECT_EQ(stopper.calls, 2);
    EXPECT_EQ(f.DrawnTexts().size(), 10u);
}

TEST(LabelEngine, DrawsAtTheBoxCornerWithTheFramesSizeAndLeavesTheFrameAlone)
{
    Fixture f;
    f.display->referenceScale = f.display->scale * 2;
    f.symbol.SetScaleDependent(true);
    f.symbol.GetFont().verticalAlign = 1;
    f.symbol.GetFont().horizontalAlign = 2;
    f.engine.Begin(f.context);
    f.engine.AddFeature(ravel::str_t(u"abc"), Point(100, 150), f.symbol, 1,
                        nullptr);  // above right first: (103, 149)
    f.engine.DrawLabels(f.context, nullptr);
    ASSERT_EQ(f.canvas.calls.size(), 1u);
    const auto& call = f.canvas.calls[0];
    EXPECT_EQ(call.text, u"abc");
    EXPECT_EQ(call.points[0].x, 103);
    EXPECT_EQ(call.points[0].y, 149);
    EXPECT_EQ(call.font.verticalAlign, 3);
    EXPECT_EQ(call.font.horizontalAlign, 0);
    EXPECT_EQ(call.font.angle, 0);
    // 3 mm at 96 dpi, doubled by the reference scale: what the boxes were measured with.
    EXPECT_NEAR(call.font.size, 2 * 11.339, 0.01);
    EXPECT_EQ(f.display->referenceScale, f.display->scale * 2);
    // The cells of the placed box are taken.
    EXPECT_TRUE(f.engine.Grid().IsTaken(103 / 5, 149 / 5));
}

}  // namespace
}  // namespace Mirelon::Mapping
