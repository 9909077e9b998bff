// The label engine of one map: while a frame draws, the label renderers hand it every labelled
// feature; at the end of the frame it orders the labels by priority, gives each the first
// candidate position that collides with nothing placed before it, and draws it with its text
// symbol (character by character for curved labels).
//
// Frame cycle: Reset, Begin, AddFeature..., DrawLabels, Reset. Labels, anchors, candidates and
// generators belong to the engine and live until the next Reset; nothing is shared with other
// engines, so engines of different map copies run on different threads at once. An engine
// itself has no lock: one thread at a time.
#pragma once

#include "core/shape.h"
#include "core/str.h"
#include "gis/map/label_anchors.h"
#include "gis/map/label_candidates.h"
#include "gis/map/label_grid.h"
#include "gis/map/symbol.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Mirelon::Mapping {

class SimpleTextSymbol;

// The labelling options of a label renderer, as far as the engine reads them.
struct LabelingOptions {
    // 0 every feature is labelled; 1 one label per distinct text; 2 labels with the same text
    // keep kDuplicateDistance pixels apart.
    int32_t duplicateStrategy = 0;
    // 0 or 3 horizontal labels along the line; 1 or 2 curved along it; other values one label at
    // the line's start.
    int32_t lineOrientation = 0;
    // Rank of each position around a point (see PointPositionGenerator); 0 = not used.
    PointRanks pointPositions = {3, 3, 3, 3, 3, 3, 3, 3, 3};
    bool allowOutside = true;  // polygon labels may be wider than the polygon
    int32_t extraOption = 0;   // non-zero: polygon labels follow the polygon's main direction
    int32_t priority = 0;      // lower values are placed first
};

// A text symbol with the frame's canvas and display: measures label texts in whole pixels with
// the symbol's font as prepared for the frame.
class SymbolRecord final : public TextMeasure {
public:
    SymbolRecord(SimpleTextSymbol& symbol, const DrawContext& frame);
    void MeasureText(const char16_t* text, int32_t length, int32_t* width,
                     int32_t* height) const override;
    SimpleTextSymbol& TextSymbol() const { return symbol_; }

private:
    SimpleTextSymbol& symbol_;
    DrawContext frame_;
    // The last text measured and its measures: the font does not change during a frame.
    mutable std::u16string lastText_;
    mutable int32_t lastWidth_ = 0, lastHeight_ = 0;
};

struct Label {
    std::u16string text;
    std::shared_ptr<const LabelAnchor> anchor;
    SymbolRecord* symbolRecord = nullptr;  // owned by the engine
    int32_t priority = 0;
    int32_t layerIndex = 0;  // position of the label's layer in the map's depth-first order
    bool placed = false;
    LabelCandidate candidate;  // where it was placed, when placed
    std::unique_ptr<CandidateGenerator> generator;
    double referenceScale = 0;  // the display's, for a scale-dependent symbol; else 0
    int32_t duplicateStrategy = 0;
};

class LabelEngine {
public:
    static constexpr int32_t kMaxCandidates = 10000;  // tried per label
    static constexpr double kDuplicateDistance = 150;  // pixels, duplicate strategy 2
    static constexpr double kLineStep = 10;             // pixels between candidates

    LabelEngine();
    ~LabelEngine();
    LabelEngine(const LabelEngine&) = delete;
    LabelEngine& operator=(const LabelEngine&) = delete;

    // Forgets the frame: labels, placed texts, grid cells and symbol records.
    void Reset();
    // Reset, then a frame on the context's display (neither pointer owned; both must stay until
    // the frame's labels are drawn). The canvas measures the texts.
    void Begin(const DrawContext& frame);
    // One labelled feature. Blank texts, shapes that do not show and line labels whose line is
    // shorter than their text add nothing. `options` may be null (the defaults).
    void AddFeature(const ravel::str_t& text, const ravel::shp_t& shape, SimpleTextSymbol& symbol,
                    int32_t layerIndex, const LabelingOptions* options);
    // Places and draws the labels on the context's canvas. `progress` may be null; its callback
    // runs at most every intervalMs while labels are placed, and a cleared continue flag ends the
    // pass.
    void DrawLabels(const DrawContext& context, DrawProgress* progress);

    // The labels of the frame: in the order they arrived, and in placing order (priority, then
    // layer) once DrawLabels has run.
    const std::vector<std::unique_ptr<Label>>& Labels() const { return labels_; }
    const CollisionGrid& Grid() const { return grid_; }

private:
    struct TextHasher {
        size_t operator()(const std::u16string& text) const;
    };

    // The next label in sorted order, placed (and marked in the grid) or not; null at the end.
    Label* NextLabel();
    void DrawLabel(Label& label, const DrawContext& context);

    std::vector<std::unique_ptr<Label>> labels_;
    size_t cursor_ = 0;
    CollisionGrid grid_;
    DrawContext frame_;
    std::unordered_multimap<std::u16string, Placement, TextHasher> placedTexts_;
    std::map<SimpleTextSymbol*, std::unique_ptr<SymbolRecord>> symbolRecords_;
};

}  // namespace Mirelon::Mapping
