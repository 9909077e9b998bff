#include "gis/map/label_engine.h"

#include "gis/map/text_symbol.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace Mirelon::Mapping {

namespace {

constexpr int32_t kProgressEvery = 10;  // labels between two progress checks
constexpr float kMaxTextPixels = 1e7f;   // no text measures more
constexpr float kMaxGridSide = 32768;    // pixels
constexpr float kMaxCorner = 1 << 30;     // pixels: keeps box arithmetic far from int32's range
constexpr int32_t kBottomAlign = 3;
constexpr int32_t kLeftAlign = 0;

std::unique_ptr<CandidateGenerator> ChooseGenerator(AnchorKind kind,
                                                    const LabelingOptions* options)
{
    const LabelingOptions defaults;
    switch (kind) {
    case AnchorKind::Point:
        return std::make_unique<PointPositionGenerator>(options ? options->pointPositions
                                                                : kDefaultPointRanks);
    case AnchorKind::Line: {
        const int32_t orientation = (options ? *options : defaults).lineOrientation;
        if (orientation == 1 || orientation == 2)
            return std::make_unique<CurvedLineGenerator>(LabelEngine::kLineStep);
        if (orientation == 0 || orientation == 3)
            return std::make_unique<AlongLineGenerator>(LabelEngine::kLineStep);
        return std::make_unique<LineStartGenerator>();
    }
    case AnchorKind::Polygon: {
        const LabelingOptions& o = options ? *options : defaults;
        if (o.extraOption == 0)
            return std::make_unique<HorizontalPolygonGenerator>(o.allowOutside,
                                                                LabelEngine::kLineStep);
        return std::make_unique<RotatedPolygonGenerator>(o.allowOutside, LabelEngine::kLineStep);
    }
    }
    return nullptr;
}

}  // namespace

// ----- SymbolRecord -----

SymbolRecord::SymbolRecord(SimpleTextSymbol& symbol, const DrawContext& frame)
    : symbol_(symbol), frame_(frame)
{
}

void SymbolRecord::MeasureText(const char16_t* text, int32_t length, int32_t* width,
                               int32_t* height) const
{
    // Generators measure the same text again and again while they try its candidates.
    const std::u16string_view asked(text, size_t(std::max(length, 0)));
    if (asked == lastText_) {
        *width = lastWidth_;
        *height = lastHeight_;
        return;
    }
    float w = 0, h = 0, a = 0;
    if (frame_.canvas && length > 0)
        frame_.canvas->MeasureText(&static_cast<const SimpleTextSymbol&>(symbol_).GetFont(), text,
                                   length, &w, &h, &a);
    // Whole pixels, bounded so that box arithmetic stays far from the int32 range.
    auto pixels = [](float v) {
        return std::isfinite(v) && v > 0 ? int32_t(std::min(v, kMaxTextPixels)) : 0;
    };
    *width = pixels(w);
    *height = pixels(h);
    lastText_.assign(asked);
    lastWidth_ = *width;
    lastHeight_ = *height;
}

// ----- LabelEngine -----

size_t LabelEngine::TextHasher::operator()(const std::u16string& text) const
{
    // Spread the cheap sum over the bucket index's bits.
    uint64_t h = TextHash(text);
    h *= 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 29));
}

LabelEngine::LabelEngine() = default;

LabelEngine::~LabelEngine() { Reset(); }

void LabelEngine::Reset()
{
    placedTexts_.clear();
    grid_.Clear();
    labels_.clear();
    cursor_ = 0;
    symbolRecords_.clear();
}

void LabelEngine::Begin(const DrawContext& frame)
{
    Reset();
    frame_ = frame;
    if (frame_.transformation) {
        const RectF r = frame_.transformation->deviceRect;
        const float w = r.Width(), h = r.Height();
        // A device larger than any screen or print tile gets a grid of the largest side: labels
        // beyond it are refused rather than the cells costing gigabytes.
        auto side = [](float v) {
            return std::isfinite(v) && v > 0 ? int32_t(std::min(v, kMaxGridSide)) : 0;
        };
        // The grid starts where the device rectangle does: anchors and boxes are in device
        // pixels, and a frame drawn at an offset (a print tile, a window's part) must not refuse
        // its own right and bottom and take in what lies left of and above it.
        auto corner = [](float v) {
            return std::isfinite(v) ? int32_t(std::clamp(std::floor(v), -kMaxCorner, kMaxCorner))
                                    : 0;
        };
        grid_.Init(corner(r.x1), corner(r.y1), side(w), side(h));
    }
}

void LabelEngine::AddFeature(const ravel::str_t& text, const ravel::shp_t& shape,
                             SimpleTextSymbol& symbol, int32_t layerIndex,
                             const LabelingOptions* options)
{
    if (!frame_.transformation || !frame_.canvas)
        return;
    ravel::str_t trimmed = text;
    trimmed.trim();
    if (trimmed.empty())
        return;
    std::shared_ptr<LabelAnchor> anchor = MakeAnchor(*frame_.transformation, shape);
    if (!anchor)
        return;

    auto& record = symbolRecords_[&symbol];
    if (!record) {
        Symbol::Prepare(symbol, frame_);
        record = std::make_unique<SymbolRecord>(symbol, frame_);
    }

    // The label's boxes are measured on its text and the pass draws it through the symbol,
    // which writes line breaks as carriage return and line feed: measure that form, or a
    // two-line label's box is as wide as both lines side by side.
    trimmed = WithCarriageReturns(trimmed);
    auto label = std::make_unique<Label>();
    label->text.assign(trimmed.c_str(), size_t(trimmed.length()));
    label->anchor = anchor;
    label->symbolRecord = record.get();
    label->priority = options ? options->priority : 0;
    label->layerIndex = layerIndex;
    label->referenceScale =
        symbol.ScaleDependent() ? frame_.transformation->referenceScale : 0;
    label->generator = ChooseGenerator(anchor->Kind(), options);
    label->duplicateStrategy = options ? options->duplicateStrategy : 0;
    if (anchor->Kind() == AnchorKind::Line) {
        int32_t w = 0, h = 0;
        record->MeasureText(label->text.data(), int32_t(label->text.size()), &w, &h);
        if (IsLineTooShort(*anchor, w))
            return;
    }
    labels_.push_back(std::move(label));
}

Label* LabelEngine::NextLabel()
{
    if (cursor_ >= labels_.size())
        return nullptr;
    Label& label = *labels_[cursor_++];
    label.placed = false;
    if (label.duplicateStrategy == 1 && placedTexts_.count(label.text) != 0)
        return &label;
    label.generator->Begin(label.text, label.anchor, label.symbolRecord);
    LabelCandidate& candidate = label.candidate;
    bool have = label.generator->Next(candidate);
    for (int32_t tried = 0; have && tried < kMaxCandidates; ++tried) {
        Placement here;
        bool tooClose = false;
        if (label.duplicateStrategy == 2) {
            here = CentreAndSize(candidate, grid_.Left(), grid_.Top());
            const auto range = placedTexts_.equal_range(label.text);
            for (auto it = range.first; it != range.second && !tooClose; ++it) {
                const double distance =
                    std::hypot(double(it->second.centreX) - here.centreX,
                               double(it->second.centreY) - here.centreY);
                tooClose = distance - std::max(it->second.size, here.size) < kDuplicateDistance;
            }
        }
        if (!tooClose && grid_.Fits(candidate)) {
            if (label.duplicateStrategy != 2)
                here = CentreAndSize(candidate, grid_.Left(), grid_.Top());
            label.placed = true;
            grid_.Mark(candidate);
            placedTexts_.emplace(label.text, here);
            return &label;
        }
        have = label.generator->Next(candidate);
    }
    candidate.Clear();
    return &label;
}

void LabelEngine::DrawLabel(Label& label, const DrawContext& context)
{
    SimpleTextSymbol& symbol = label.symbolRecord->TextSymbol();
    const Display::Font& font = static_cast<const SimpleTextSymbol&>(symbol).GetFont();
    // Boxes have their corner at the text's bottom-left.
    if (font.verticalAlign != kBottomAlign)
        symbol.GetFont().verticalAlign = kBottomAlign;
    if (font.horizontalAlign != kLeftAlign)
        symbol.GetFont().horizontalAlign = kLeftAlign;
    const int32_t one = 1;
    for (size_t i = 0; i < label.candidate.runs.size() && i < label.candidate.boxes.size(); ++i) {
        const TextBox& box = label.candidate.boxes[i];
        symbol.SetText(ravel::str_t(label.candidate.runs[i].text.c_str()));
        // Boxes turn counter-clockwise on the device, raster text clockwise for a positive angle.
        const double angle = -double(box.angle);
        if (font.angle != angle)
            symbol.GetFont().angle = angle;
        // The size the texts were measured with: the frame's, reference scale included.
        Symbol::Prepare(symbol, frame_);
        const PointF at{float(box.x), float(box.y)};
        symbol.DrawShape(context, &at, &one, 1);
    }
}

void LabelEngine::DrawLabels(const DrawContext& context, DrawProgress* progress)
{
    if (!context.canvas || !context.transformation)
        return;
    // Equal keys keep the order in which the features arrived, so frames are reproducible.
    std::stable_sort(labels_.begin(), labels_.end(),
                     [](const std::unique_ptr<Label>& a, const std::unique_ptr<Label>& b) {
                         if (a->priority != b->priority)
                             return a->priority < b->priority;
                         return a->layerIndex > b->layerIndex;
                     });
    cursor_ = 0;
    // Label sizes are already in device units: draw through a private copy with reference scale
    // 0, leaving the frame's transformation (which the window thread may read) untouched.
    const std::unique_ptr<DisplayTransformation> deviceUnits =
        CopyTransformation(*context.transformation);
    deviceUnits->referenceScale = 0;
    const DrawContext drawing{context.canvas, deviceUnits.get()};
    struct CanvasLock {
        Canvas& canvas;
        explicit CanvasLock(Canvas& c) : canvas(c) { canvas.Lock(); }
        ~CanvasLock() { canvas.Unlock(); }
        CanvasLock(const CanvasLock&) = delete;
        CanvasLock& operator=(const CanvasLock&) = delete;
    } lock(*context.canvas);
    for (int32_t n = 0; cursor_ < labels_.size(); ++n) {
        if (progress && n % kProgressEvery == 0 && !CheckProgress(*progress))
            break;
        Label* label = NextLabel();
        if (label && label->placed)
            DrawLabel(*label, drawing);
    }
}

}  // namespace Mirelon::Mapping
