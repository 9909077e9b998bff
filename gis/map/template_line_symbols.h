// Template placement lines: items repeated along a line instead of a stroke. The dash template
// of the cartographic line decides the places, one at the centre of every mark, carried from
// segment to segment along each part. HashLineSymbol draws a short stroke across the line at
// each place, MarkerLineSymbol a marker turned along the line.
#pragma once

#include "gis/map/line_symbols.h"

#include <memory>
#include <vector>

namespace Mirelon::Mapping {

// Abstract; answers the ids of the cartographic line, whose class id it keeps.
class TemplatePlacementLineSymbol : public CartographicLineSymbol {
public:
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    // The pen and dash list, then the distances between places.
    void Recompute(const DrawContext& context) override;
    // Walks every part and places an item at each distance; strokes nothing itself. Stretches
    // of the line farther than kPlacementReach (plus the pen's width) outside the canvas's clip
    // are stepped over without placing (their items could not show), so a line running far off
    // the canvas costs no more than its visible part.
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;
    // Puts one item at the device point; direction in radians, device coordinates.
    virtual void PlaceAt(const DrawContext& context, const PointF& at, double direction) = 0;
    // The offset line grown by half the pen's width, or by how far the items reach across it
    // where that is farther.
    void GetDeviceBounds(const PointF* points, const int32_t* counts, int32_t partCount,
                         const DrawContext& context, RectF& rect) override;

    static constexpr float kPlacementReach = 1024;
    // How much farther a wide pen's strokes are followed (device units).
    static constexpr float kMaxStrokeReach = 4096;

    // From the line's start to the first place, then the repeating steps (device units).
    const std::vector<float>& Distances() const { return distances_; }
    bool NoPlacements() const { return noPlacements_; }

protected:
    // How far an item reaches from its place, whichever way the line turns it (device units);
    // by default an item is a point.
    virtual float ItemReach(const DrawContext&) { return 0; }

private:
    // The walking state along one part.
    struct Walk {
        size_t next = 1;
        double remaining = 0;
    };
    // Moves the walk the length along the line without placing anything.
    void Skip(Walk& walk, double length) const;
    // The distance to the next place after the one just reached.
    void Advance(Walk& walk) const;

    std::vector<float> distances_;
    double cycle_ = 0;  // sum of the repeating distances
    bool noPlacements_ = true;
};

class HashLineSymbol final : public TemplatePlacementLineSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::HashLineSymbol;

    HashLineSymbol();
    ~HashLineSymbol() override;

    void* CastTo(int32_t id) override
    {
        return id == kClassId ? this : TemplatePlacementLineSymbol::CastTo(id);
    }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    // A stroke as long as the pen is wide, at HashAngle to the line, drawn with the stroke
    // symbol through Symbol::Draw (so a buffered stroke symbol defers it).
    void PlaceAt(const DrawContext& context, const PointF& at, double direction) override;
    int DrawFeatures(const DrawContext& context, DrawProgress* progress) override;

    Symbol* StrokeSymbol() const { return stroke_.get(); }
    void SetStrokeSymbol(std::unique_ptr<Symbol> stroke) { stroke_ = std::move(stroke); MarkDirty(); }
    double HashAngle() const { return hashAngle_; }
    void SetHashAngle(double degrees) { hashAngle_ = degrees; MarkDirty(); }

protected:
    float ItemReach(const DrawContext& context) override;

private:
    std::unique_ptr<Symbol> stroke_;
    double hashAngle_ = 0;
    double angleRadians_ = 0;
    ravel::shp_t strokeShape_;
    int64_t placesSinceFlush_ = 0;  // strokes drawn since the last DrawFeatures
};

class MarkerLineSymbol final : public TemplatePlacementLineSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::MarkerLineSymbol;

    void* CastTo(int32_t id) override
    {
        return id == kClassId ? this : TemplatePlacementLineSymbol::CastTo(id);
    }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    // The marker (or every marker layer of a stack) turned along the line, recomputed only when
    // the direction changes.
    void PlaceAt(const DrawContext& context, const PointF& at, double direction) override;

    Symbol* Marker() const { return marker_.get(); }
    // A new marker is turned at its first place, whatever direction the last one was given.
    void SetMarkerSymbol(std::unique_ptr<Symbol> marker)
    {
        marker_ = std::move(marker);
        lastAngle_ = kUnturned;
        MarkDirty();
    }

protected:
    float ItemReach(const DrawContext& context) override;

private:
    std::unique_ptr<Symbol> marker_;
    static constexpr double kUnturned = 999.999;  // no direction given to the marker yet
    double lastAngle_ = kUnturned;
    double lastRotation_ = 0;  // the map's rotation when the marker was last turned
};

}  // namespace Mirelon::Mapping
