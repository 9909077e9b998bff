/*
 * Checks stacks of symbol layers by drawing them on a RecordingCanvas and comparing the recorded
 * calls. The tests expect a stack that buffers to record nothing during Symbol::Draw; DrawFeatures
 * then replays the features one layer at a time and leaves the buffer empty. Small builders make
 * the casing, halo text and fill, and Names reduces the recorded calls to words so that a drawing
 * order can be compared as a list. Other tests cover bounds, streaming with null layers, and
 * markers nested in line decorations and text backgrounds. Several keep a raw pointer to a layer
 * that the stack owns, to look at its state after drawing.
 */
#include "gis/map/line_decoration.h"
#include "gis/map/line_symbols.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/multi_layer_symbol.h"
#include "gis/map/tests/recording_canvas.h"
#include "gis/map/tests/symbol_test_support.h"
#include "gis/map/text_symbol.h"

#include <gtest/gtest.h>

namespace Mirelon::Mapping::test {
namespace {

using namespace System;

// The two colours must stay different: Names tells a casing from a fill by the pen colour alone.
constexpr Colour kDark = 0xff202020;
constexpr Colour kLight = 0xffc0e0ff;

std::unique_ptr<SimpleLineSymbol> Stroke(Colour colour, double widthMm)
{
    auto line = std::make_unique<SimpleLineSymbol>();
    line->SetColor(colour);
    line->SetWidth(widthMm);
    return line;
}

std::unique_ptr<SimpleTextSymbol> HaloText()
{
    auto text = std::make_unique<SimpleTextSymbol>();
    text->SetText(u"A");
    // A halo size above zero is what the ordering test relies on: it expects such a text to be
    // drawn in two passes, halo and letters.
    text->SetHaloSize(0.5);
    return text;
}

// A dark casing, a text with a halo and a light fill; returns the text.
SimpleTextSymbol* CasedLineWithHaloText(MultiLayerSymbol& stack)
{
    stack.AddLayer(Stroke(kDark, 3));
    auto text = HaloText();
    // The pointer is taken before the move, since text is null afterwards. The stack owns the
    // symbol, so the pointer is good for as long as the stack keeps the layer.
    SimpleTextSymbol* label = text.get();
    stack.AddLayer(std::move(text));
    stack.AddLayer(Stroke(kLight, 2));
    return label;
}

// The calls as short names: "dark", "light", "text1", "text2", ...
std::vector<std::string> Names(const RecordingCanvas& canvas)
{
    std::vector<std::string> out;
    // A polyline in any third colour becomes "line". Texts carry their flags, so "text1" and
    // "text2" are the two passes of a halo text, and any other call keeps its recorded name.
    for (const Call& c : canvas.calls) {
        if (c.op == "polyline")
            out.push_back(c.pen.colour == kDark ? "dark" : c.pen.colour == kLight ? "light" : "line");
        else if (c.op == "text")
            out.push_back("text" + std::to_string(c.flags));
        else
            out.push_back(c.op);
    }
    return out;
}

TEST(MultiLayer, CasedLinesDrawEveryCasingBeforeAnyFill)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    MultiLayerSymbol stack;
    stack.AddLayer(Stroke(kDark, 3));
    stack.AddLayer(Stroke(kLight, 2));
    Symbol::Draw(stack, context, Line({10, 50, 90, 50}));
    Symbol::Draw(stack, context, Line({50, 10, 50, 90}));
    EXPECT_TRUE(stack.Buffered());
    // Nothing may reach the canvas yet. Had the first line been drawn at once, its light fill
    // would lie under the dark casing of the second where they cross at (50, 50).
    EXPECT_TRUE(canvas.calls.empty());
    stack.DrawFeatures(context, nullptr);
    // Two features and two layers give four calls, grouped by layer. Drawing feature by feature
    // would give dark, light, dark, light instead.
    EXPECT_EQ(Names(canvas), (std::vector<std::string>{"dark", "dark", "light", "light"}));
    EXPECT_EQ(canvas.locks, canvas.unlocks);
    EXPECT_EQ(stack.BufferedRecords(), 0);
}

TEST(MultiLayer, OnlyLineStacksOfTwoOrMoreLayersAreBuffered)
{
    struct Case {
        const char* name;
        // The kinds are added in this order, and the order matters: a line followed by a marker is
        // buffered, a marker followed by a line is not.
        std::vector<int> layers;  // 0 line, 1 marker, 2 null
        bool buffered;
    } cases[] = {
        {"single line layer", {0}, false},
        {"marker first", {1, 0}, false},
        {"null first", {2, 0}, false},
        {"two lines", {0, 0}, true},
        {"line then marker", {0, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        MultiLayerSymbol stack;
        for (int kind : c.layers) {
            if (kind == 0)
                stack.AddLayer(Stroke(kDark, 1));
            else if (kind == 1)
                stack.AddLayer(std::make_unique<SimpleMarkerSymbol>());
            else
                stack.AddLayer(nullptr);
        }
        Symbol::Draw(stack, context, Line({10, 50, 90, 50}));
        EXPECT_EQ(stack.Buffered(), c.buffered);
        // One flag serves both checks: a buffered stack has recorded no calls at this point, and
        // an unbuffered one must already have drawn something, even behind a null first layer.
        EXPECT_EQ(canvas.calls.empty(), c.buffered);  // drawn feature by feature otherwise
    }
}

TEST(MultiLayer, HaloTextsDrawHalosWithTheOtherLayersAndTextsLast)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    MultiLayerSymbol stack;
    SimpleTextSymbol* label = CasedLineWithHaloText(stack);
    Symbol::Draw(stack, context, Line({10, 50, 90, 50}));
    Symbol::Draw(stack, context, Line({50, 10, 50, 90}));
    stack.DrawFeatures(context, nullptr);
    // Every line layer once; no line drawn over the halos after the texts' first pass.
    EXPECT_EQ(Names(canvas), (std::vector<std::string>{"dark", "dark", "text1", "text1", "light",
                                                        "light", "text2", "text2"}));
    // The two passes switch the text's mode, so it has to be back at both afterwards, or a later
    // plain draw of the same symbol would lose its halo or its letters.
    EXPECT_EQ(label->DrawMode(), kTextModeBoth);
}

TEST(MultiLayer, CancelStopsTheLayersAndLeavesTextsDrawingBoth)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    MultiLayerSymbol stack;
    SimpleTextSymbol* label = CasedLineWithHaloText(stack);
    Symbol::Draw(stack, context, Line({10, 50, 90, 50}));
    int callbacks = 0;
    DrawProgress progress;
    progress.user = &callbacks;
    // A lambda without captures converts to a plain function pointer, so the counter travels
    // through the user pointer.
    progress.callback = [](void* user) { ++*static_cast<int*>(user); };
    // Cleared before drawing starts, so the very first check of the progress stops the work and no
    // layer gets drawn.
    progress.continueDrawing = 0;
    stack.DrawFeatures(context, &progress);
    EXPECT_TRUE(canvas.calls.empty());
    EXPECT_GE(callbacks, 1);
    EXPECT_EQ(label->DrawMode(), kTextModeBoth);
    // A cancelled drawing still drops its records; otherwise they would turn up in the next one.
    EXPECT_EQ(stack.BufferedRecords(), 0);
    EXPECT_EQ(canvas.locks, canvas.unlocks);
}

TEST(MultiLayer, BoundsAreTheUnionOfTheLayers)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    const PointF points[2] = {{10, 10}, {50, 10}};
    const int32_t two = 2;
    MultiLayerSymbol empty;
    // A rectangle with four different values shows that a stack without layers leaves the caller's
    // rectangle as it was, rather than clearing it.
    RectF rect(1, 2, 3, 4);
    empty.GetDeviceBounds(points, &two, 1, context, rect);
    EXPECT_EQ(rect, RectF(1, 2, 3, 4));

    MultiLayerSymbol stack;
    // Half of 7.559 is about 3.8, well inside the marker's reach of 18.5, so the marker alone
    // decides the edges checked below.
    stack.AddLayer(Stroke(kDark, 2));  // 7.559 wide
    stack.AddLayer(nullptr);
    auto marker = std::make_unique<SimpleMarkerSymbol>();
    marker->SetSize(10);  // half size 18
    marker->SetOutline(false);
    stack.AddLayer(std::move(marker));
    Symbol::Prepare(stack, context);
    rect = RectF();
    stack.GetDeviceBounds(points, &two, 1, context, rect);
    // The marker's half size 18 and half its (unused) outline pen of width 1.
    EXPECT_NEAR(rect.x1, 10 - 18.5, 0.001);
    EXPECT_NEAR(rect.x2, 50 + 18.5, 0.001);
    EXPECT_NEAR(rect.y1, 10 - 18.5, 0.001);
}

TEST(MultiLayer, NullLayersSurviveTheRoundTrip)
{
    MultiLayerSymbol stack;
    stack.AddLayer(Stroke(kDark, 3));
    stack.AddLayer(nullptr);
    stack.AddLayer(Stroke(kLight, 2));
    MemoryStream s;
    WriteSymbol(&stack, s);
    // A sentinel after the symbol: reading 77 back shows that ReadSymbol consumed exactly the
    // bytes WriteSymbol produced, null layer included.
    WriteInt32(s, 77);
    s.Seek(0, kSeekBegin);
    std::unique_ptr<Symbol> read = ReadSymbol(&s);
    EXPECT_EQ(ReadInt32(s), 77);
    auto* copy = ClassCast<MultiLayerSymbol>(read.get());
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->LayerCount(), 3u);
    EXPECT_NE(copy->Layer(0), nullptr);
    // The null keeps its slot, so the light line is still layer 2 and not moved down to 1.
    EXPECT_EQ(copy->Layer(1), nullptr);
    ASSERT_NE(ClassCast<SimpleLineSymbol>(copy->Layer(2)), nullptr);
    EXPECT_EQ(ClassCast<SimpleLineSymbol>(copy->Layer(2))->Color(), kLight);
}

TEST(MultiLayer, DecorationTurnsEveryMarkerLayerOfAStack)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    auto stack = std::make_unique<MultiLayerSymbol>();
    auto arrow = std::make_unique<ArrowMarkerSymbol>();
    arrow->SetAngle(10);  // kept as an angle relative to the line
    ArrowMarkerSymbol* a = arrow.get();
    stack->AddLayer(std::move(arrow));
    stack->AddLayer(nullptr);
    stack->AddLayer(Stroke(kDark, 1));
    SimpleLineSymbol line;
    line.Decoration().Add(std::move(stack));
    line.Decoration().SetPositions(0, {1.0});
    Symbol::Draw(line, context, Line({50, 10, 50, 90}));  // up the map: -90 on the device
    line.DrawFeatures(context, nullptr);
    // The line's direction of -90 plus the arrow's own 10 gives -80. The null and the line layer
    // beside the arrow must not stop the turning.
    EXPECT_NEAR(a->Angle(), -90 + 10, 1e-9);
}

TEST(MultiLayer, TextBackgroundFitsEveryMarkerLayerToTheBox)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    auto stack = std::make_unique<MultiLayerSymbol>();
    auto marker = std::make_unique<SimpleMarkerSymbol>();
    marker->SetOutline(false);
    SimpleMarkerSymbol* m = marker.get();
    stack->AddLayer(std::move(marker));
    MarkerTextBackground background;
    background.SetFitToScale(true);
    background.SetSymbol(std::move(stack));
    // 8 mm: half size 15, bounds 31 wide with the idle pen; a box twice as wide grows it by
    // 2 x 1.25.
    background.Draw(context, RectF(50 - 31, 50 - 15.5f, 50 + 31, 50 + 15.5f));
    // The box is 62 wide against bounds of 31, a factor of 2; times 1.25 that is 2.5, and 8 mm x
    // 2.5 = 20 mm.
    EXPECT_NEAR(m->Size(), 20, 1e-9);
}

}  // namespace
}  // namespace Mirelon::Mapping::test
