// Coverage-guided fuzzing of text drawing and labelling with damaged map data. The input is
//   a mode byte, a few numbers (font size, angle, halo width, label size, options), up to 24
//   points and a text of up to 512 units drawn from a few blocks (Latin, Arabic, surrogates,
//   bidi and other controls, presentation forms, anything);
// numbers are raw float or double bits or small whole values, so NaN, infinities and huge values
// reach the code as often as ordinary ones. By mode the text is
//   0 drawn along the points on a small raster canvas;
//   1 drawn at the first point, turned, aligned, with halo and underline, after checking that
//     shaping and visual order keep the text's length (less ligatures);
//   2 labelled by the label engine on a small frame (possibly rotated, its corner possibly away
//     from the device's (0, 0)), the points forming a point, a line or a polygon, with the
//     labelling options taken from the input, twice with the copies arriving in opposite
//     orders: the placements must agree and upright labels must lie in the frame;
//   3 laid out by every candidate generator over an anchor made of the points, with a measure
//     whose widths and heights come from the input, each candidate tried on a collision grid.
// Findings are crashes, sanitizer reports, hangs, allocations above the run's limit and broken
// checks.
#include "gis/draw/arabic_shaping.h"
#include "gis/draw/fuzz/fuzz_numbers.h"
#include "gis/draw/raster_canvas.h"
#include "gis/map/label_candidates.h"
#include "gis/map/label_engine.h"
#include "gis/map/tests/symbol_test_support.h"
#include "gis/map/text_symbol.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Mirelon;
using namespace Mirelon::Mapping;

constexpr int kCanvasWidth = 64;
constexpr int kCanvasHeight = 48;
constexpr size_t kMaxPoints = 24;
constexpr size_t kMaxUnits = 512;
constexpr int kMaxCandidates = 2000;

using draw_fuzz::Number;

char16_t Unit(FuzzedDataProvider& in)
{
    const uint16_t u = in.ConsumeIntegral<uint16_t>();
    switch (u >> 13) {
    case 0:
    case 1:
    case 2: return char16_t(u & 0x7F);
    case 3: return char16_t(0x0600 + (u & 0xFF));
    case 4: return char16_t(0xD800 + (u & 0x7FF));
    case 5: return char16_t(0x2000 + (u & 0x7F));
    case 6: return char16_t(0xFE70 + (u & 0x8F));
    default: return char16_t(u & 0x1FFF);
    }
}

// Widths and heights from the input, per unit, so that generators meet any measure.
class InputMeasure final : public TextMeasure {
public:
    InputMeasure(int32_t unitWidth, int32_t height) : unitWidth_(unitWidth), height_(height) {}
    void MeasureText(const char16_t* text, int32_t length, int32_t* width,
                     int32_t* height) const override
    {
        int64_t w = 0;
        for (int32_t i = 0; i < length; ++i)
            w += (text[i] % 7 == 0) ? 0 : unitWidth_;
        *width = int32_t(std::min<int64_t>(w, 10000000));
        *height = height_;
    }

private:
    int32_t unitWidth_, height_;
};

ravel::shp_t ShapeOf(int kind, const std::vector<double>& xy)
{
    const int32_t code = kind == 0   ? ravel::shape_general_point
                         : kind == 1 ? ravel::shape_general_polyline
                                     : ravel::shape_general_polygon;
    if (code == ravel::shape_general_point)
        return test::MakeShape(code, {{xy[0], xy[1]}});
    // Two parts when there are enough points: the larger part is labelled.
    const size_t half = (xy.size() / 4) * 2;
    if (kind == 3 && half >= 2)
        return test::MakeShape(code, {std::vector<double>(xy.begin(), xy.begin() + std::ptrdiff_t(half)),
                                      std::vector<double>(xy.begin() + std::ptrdiff_t(half), xy.end())});
    return test::MakeShape(code, {xy});
}

// What modes 2 and 3 take from the input, read before the text (which takes the rest).
struct Settings {
    int32_t unitWidth = 0, height = 0;
    int anchorKind = 0, shapeKind = 0, copies = 1;
    PointRanks ranks{};
    double step = 10;
    bool allowOutside = false, rotate = false;
    double rotation = 0, size = 0, halo = 0, angle = 0;
    uint32_t colour = 0;
    LabelingOptions options;

    explicit Settings(FuzzedDataProvider& in)
    {
        unitWidth = in.ConsumeIntegralInRange<int32_t>(0, 10000000);
        height = in.ConsumeIntegralInRange<int32_t>(0, 10000000);
        anchorKind = in.ConsumeIntegralInRange<int>(0, 2);
        shapeKind = in.ConsumeIntegralInRange<int>(0, 3);
        copies = in.ConsumeIntegralInRange<int>(1, 3);
        for (int32_t& r : ranks)
            r = in.ConsumeIntegralInRange<int32_t>(-1, 3);
        step = Number(in, true);
        allowOutside = in.ConsumeBool();
        rotate = in.ConsumeBool();
        rotation = Number(in, true);
        size = Number(in, true);
        halo = Number(in, true);
        angle = Number(in, true);
        colour = in.ConsumeIntegral<uint32_t>();
        options.duplicateStrategy = in.ConsumeIntegralInRange<int32_t>(0, 2);
        options.lineOrientation = in.ConsumeIntegralInRange<int32_t>(-1, 4);
        for (int32_t& r : options.pointPositions)
            r = in.ConsumeIntegralInRange<int32_t>(0, 3);
        options.allowOutside = allowOutside;
        options.extraOption = in.ConsumeIntegralInRange<int32_t>(0, 1);
        frame = in.ConsumeIntegralInRange<int>(0, 2);
    }

    int frame = 0;  // which corner the frame has: see FrameAt
};

// The frame of the engine runs: at the device's (0, 0), or with its corner elsewhere (a print
// tile, a part of a window); map (0, 0)-(w, h) fills it.
std::unique_ptr<Display::DisplayTransformation> FrameAt(int frame)
{
    static constexpr float kCorners[3][2] = {{0, 0}, {37, 19}, {-50, -30}};
    const float left = kCorners[frame][0], top = kCorners[frame][1];
    auto t = std::make_unique<Display::DisplayTransformation>(
        Display::RectF(left, top, left + kCanvasWidth, top + kCanvasHeight), kUnitMeters2, 96, 1);
    ravel::bbox_t extent;
    extent.state = ravel::bbox_t::finite;
    extent.xmin = extent.ymin = 0;
    extent.xmax = kCanvasWidth;
    extent.ymax = kCanvasHeight;
    t->FitExtent(extent);
    return t;
}

void RunGenerators(const Settings& set, const std::u16string& text,
                   const std::vector<PointF>& points)
{
    const int32_t unitWidth = set.unitWidth, height = set.height;
    const int anchorKind = set.anchorKind;
    std::vector<AnchorPoint> line;
    // Anchors hold whole device pixels of the frame (or near it).
    auto pixel = [](float v) { return std::isfinite(v) ? int32_t(std::clamp(double(v), -1e6, 1e6)) : 0; };
    for (const PointF& p : points)
        line.push_back({pixel(p.x), pixel(p.y)});
    std::shared_ptr<LabelAnchor> anchor;
    if (anchorKind == 0)
        anchor = std::make_shared<PointAnchor>(line[0]);
    else if (anchorKind == 1)
        anchor = std::make_shared<LineAnchor>(line);
    else {
        line.push_back(line[0]);
        anchor = std::make_shared<PolygonAnchor>(std::vector<AnchorRing>{line});
    }
    const InputMeasure measure(unitWidth, height);
    CollisionGrid grid;
    grid.Init(kCanvasWidth * 4, kCanvasHeight * 4);
    const double step = set.step;
    std::unique_ptr<CandidateGenerator> generators[] = {
        std::make_unique<PointPositionGenerator>(set.ranks),
        std::make_unique<AlongLineGenerator>(step),
        std::make_unique<CurvedLineGenerator>(step),
        std::make_unique<LineStartGenerator>(),
        std::make_unique<HorizontalPolygonGenerator>(set.allowOutside, step),
        std::make_unique<RotatedPolygonGenerator>(!set.allowOutside, step),
    };
    for (auto& generator : generators) {
        generator->Begin(text, anchor, &measure);
        LabelCandidate candidate;
        for (int n = 0; n < kMaxCandidates && generator->Next(candidate); ++n) {
            (void)CentreAndSize(candidate);
            if (grid.Fits(candidate))
                grid.Mark(candidate);
        }
    }
}

void RunEngine(const Settings& set, const std::u16string& text, const std::vector<double>& xy,
               Display::ImageCanvas& canvas)
{
    auto display = FrameAt(set.frame);
    const Display::RectF device = display->deviceRect;
    if (set.rotate)
        display->SetRotation(set.rotation);
    const LabelingOptions options = set.options;
    const ravel::shp_t shape = ShapeOf(set.shapeKind, xy);

    // The copies come from distinct layers, so the placing order (and with it every placement)
    // must not depend on the order in which they arrive. Each pass has a symbol of its own, as
    // drawing labels sets the symbol's angle and alignments.
    std::vector<std::vector<TextBox>> placed[2];
    for (int pass = 0; pass < 2; ++pass) {
        SimpleTextSymbol symbol;
        symbol.SetSize(set.size);
        symbol.SetHaloSize(set.halo);
        symbol.GetFont().angle = set.angle;
        symbol.GetFont().colour = 0xff000000u | set.colour;
        LabelEngine engine;
        DrawContext context{&canvas, display.get()};
        engine.Begin(context);
        for (int k = 0; k < set.copies; ++k) {
            const int i = pass == 0 ? k : set.copies - 1 - k;
            engine.AddFeature(ravel::str_t(text.c_str()), shape, symbol, i, &options);
        }
        engine.DrawLabels(context, nullptr);
        for (const auto& label : engine.Labels())
            placed[pass].push_back(label->placed ? label->candidate.boxes : std::vector<TextBox>{});
        // A placed label lies in the frame: an upright box's text from its corner up and right.
        for (const auto& boxes : placed[pass])
            for (const TextBox& box : boxes)
                if (box.angle == 0 &&
                    (box.x < device.x1 || double(box.x) + box.width > device.x2 ||
                     double(box.y) - box.height < device.y1 || box.y > device.y2))
                    __builtin_trap();
        engine.Reset();
    }
    auto same = [](const std::vector<TextBox>& a, const std::vector<TextBox>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TextBox& p, const TextBox& q) {
            return p.x == q.x && p.y == q.y && p.width == q.width && p.height == q.height &&
                   p.angle == q.angle;
        });
    };
    if (!std::equal(placed[0].begin(), placed[0].end(), placed[1].begin(), placed[1].end(), same))
        __builtin_trap();
}

// Shaping never lengthens a text, and the visual order moves and mirrors units without adding
// or dropping any.
void CheckShaping(const std::u16string& text)
{
    if (Display::ShapeArabicLetters(text).size() > text.size() ||
        Display::VisualOrder(text).size() != text.size())
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange<int>(0, 3);

    Display::Font font;
    font.face = u"Arial";
    font.colour = 0xff000000u;
    font.haloColour = 0xffffffffu;
    font.size = float(Number(in, false));
    font.angle = Number(in, true);
    font.haloWidth = float(Number(in, false));
    font.style = in.ConsumeIntegralInRange<int32_t>(0, 7);
    font.verticalAlign = in.ConsumeIntegralInRange<int32_t>(-1, 4);
    font.horizontalAlign = in.ConsumeIntegralInRange<int32_t>(-1, 3);

    const size_t count = in.ConsumeIntegralInRange<size_t>(1, kMaxPoints);
    std::vector<PointF> points;
    std::vector<double> xy;
    for (size_t i = 0; i < count; ++i) {
        const double x = Number(in, mode == 2), y = Number(in, mode == 2);
        points.push_back({float(x), float(y)});
        xy.push_back(x);
        xy.push_back(y);
    }
    const Settings settings(in);
    std::u16string text;
    while (in.remaining_bytes() >= 2 && text.size() < kMaxUnits)
        text.push_back(Unit(in));

    Display::ImageCanvas canvas(kCanvasWidth, kCanvasHeight, false);
    switch (mode) {
    case 0:
        canvas.DrawTextAlongLine(&font, text.data(), int32_t(text.size()), points.data(),
                                 int32_t(points.size()));
        break;
    case 1:
        CheckShaping(text);
        canvas.DrawText(&font, text.data(), int32_t(text.size()), points[0],
                        Display::kTextHalo | Display::kTextGlyphs);
        break;
    case 2:
        RunEngine(settings, text, xy, canvas);
        break;
    default:
        RunGenerators(settings, text, points);
        break;
    }
    return 0;
}
