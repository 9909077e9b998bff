// The multi-layer symbol: any symbols stacked into one, the first at the bottom. A line stack
// buffers its features and draws each layer for all of them before the next layer starts, so
// casings and fills cross correctly; halos of texts are drawn before any text and halos of
// character markers before any glyph.
#pragma once

#include "gis/map/symbol.h"

#include <memory>
#include <vector>

namespace Mirelon::Mapping {

class MultiLayerSymbol final : public Symbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::MultiLayerSymbol;

    void* CastTo(int32_t id) override { return id == kClassId ? this : Symbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    // Appends every layer read, null ones included.
    void Load(System::BinaryStream& stream) override;
    // Each layer's Recompute; a stack of two or more layers whose first is a line becomes
    // buffered, and stays so.
    void Recompute(const DrawContext& context) override;
    // Whether any layer would leave a mark.
    bool CanDraw(const ravel::shp_t& shape) const override;
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;
    // Unbuffered: each layer's DrawFeatures. Buffered: every layer replays all the features in
    // turn; text layers with a halo draw their halos there and their texts in a second pass,
    // after every other layer.
    int DrawFeatures(const DrawContext& context, DrawProgress* progress) override;
    // The union of the layers' bounds, each taken from the empty rectangle.
    void GetDeviceBounds(const PointF* points, const int32_t* counts, int32_t partCount,
                         const DrawContext& context, RectF& rect) override;
    void OnShape(const ravel::shp_t& shape, const DrawContext& context) override;

    size_t LayerCount() const { return layers_.size(); }
    Symbol* Layer(size_t k) const { return layers_[k].get(); }
    void AddLayer(std::unique_ptr<Symbol> layer) { layers_.push_back(std::move(layer)); MarkDirty(); }

private:
    std::vector<std::unique_ptr<Symbol>> layers_;
};

}  // namespace Mirelon::Mapping
