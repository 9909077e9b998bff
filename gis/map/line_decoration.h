// Line decorations: marker symbols placed at fractions of the length of every part of every line
// a line symbol draws, turned along the line there (arrowheads, ticks). The decoration sees each
// drawn map shape (OnShape), collects the places in map coordinates and draws the markers when
// its line symbol's DrawFeatures ends. The places waiting are bounded: a stored decoration may
// hold a hundred thousand positions and a layer as many features, so once kMaxPendingPlacements
// wait they are drawn at once, whatever the line symbol has drawn so far.
#pragma once

#include "gis/map/symbol.h"

#include <memory>
#include <vector>

namespace Mirelon::Mapping {

class LineDecorationBase : public System::StreamSerialize {
public:
    static constexpr int32_t kClassId = SymbolClassIds::LineDecorationBase;

    void* CastTo(int32_t id) override
    {
        return id == kClassId || id == System::StreamSerialize::kClassId ? this : nullptr;
    }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    // Finds the places on a map shape; may draw those waiting with the context.
    virtual void OnShape(const ravel::shp_t& shape, const DrawContext& context) = 0;
    virtual int Draw(const DrawContext& context) = 0;
    // Appends an entry drawn with the symbol (owned from now on); null is ignored.
    virtual void Add(std::unique_ptr<Symbol> symbol);

    size_t EntryCount() const { return symbols_.size(); }
    Symbol* EntrySymbol(size_t k) const { return symbols_[k].get(); }

protected:
    std::vector<std::unique_ptr<Symbol>> symbols_;
};

class LineDecoration final : public LineDecorationBase {
public:
    static constexpr int32_t kClassId = SymbolClassIds::LineDecoration;

    struct Placement {
        int32_t entry = 0;
        double x = 0;
        double y = 0;
        double angle = 0;  // degrees
    };

    // More places than a screen could show legibly (2 MB of them); a layer drawing fewer
    // draws every marker after all its lines.
    static constexpr size_t kMaxPendingPlacements = 1 << 16;

    LineDecoration();

    void* CastTo(int32_t id) override
    {
        return id == kClassId ? this : LineDecorationBase::CastTo(id);
    }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void OnShape(const ravel::shp_t& shape, const DrawContext& context) override;
    int Draw(const DrawContext& context) override;
    void Add(std::unique_ptr<Symbol> symbol) override;

    // Entry k's places as fractions of a part's length (0 start, 1 end), ascending.
    void SetPositions(size_t k, std::vector<double> positions) { positions_[k] = std::move(positions); }
    const std::vector<double>& Positions(size_t k) const { return positions_[k]; }
    // Turn entry k's marker round at a part's first point / everywhere else.
    void SetFlips(size_t k, bool flipFirst, bool flipAll)
    {
        flipFirst_[k] = flipFirst;
        flipAll_[k] = flipAll;
    }
    bool FlipFirst(size_t k) const { return flipFirst_[k]; }
    bool FlipAll(size_t k) const { return flipAll_[k]; }
    const std::vector<Placement>& Placements() const { return placements_; }
    const std::vector<double>& Gaps(size_t k) const { return gaps_[k]; }

private:
    void Clear();
    void PlaceOnPart(size_t k, const ravel::unaligned_double_t* xy, int32_t count,
                     const DrawContext& context);

    std::vector<std::vector<double>> positions_;
    std::vector<bool> flipFirst_;
    std::vector<bool> flipAll_;
    std::vector<double> currentAngle_;
    std::vector<std::vector<double>> gaps_;
    std::vector<Placement> placements_;
    ravel::shp_t pointShape_;
};

}  // namespace Mirelon::Mapping
