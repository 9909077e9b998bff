// Line symbols: stroke the parts of polylines and polygon outlines with a pen. LineSymbol holds
// colour, width and the decoration; StrokeLineSymbol adds cap and join; SimpleLineSymbol draws
// with one of the canvas's dash styles, CartographicLineSymbol with a dash template in
// millimetres, an interval factor and a parallel offset.
#pragma once

#include "gis/map/line_decoration.h"
#include "gis/map/symbol.h"

#include <memory>
#include <vector>

namespace Mirelon::Mapping {

class LineSymbol : public Symbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::LineSymbol;

    LineSymbol();

    void* CastTo(int32_t id) override { return id == kClassId ? this : Symbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    // A visible colour, a positive width and at least two points.
    bool CanDraw(const ravel::shp_t& shape) const override;
    LineDecoration* GetDecoration() override { return decoration_.get(); }

    Colour Color() const { return color_; }
    void SetColor(Colour c) { color_ = c; MarkDirty(); }
    double Width() const { return width_; }
    void SetWidth(double mm) { width_ = mm; MarkDirty(); }
    LineDecoration& Decoration() { return *decoration_; }

protected:
    // Grows rect to hold the decoration's markers, which stand on the shape's own points (not
    // on an offset line) turned along it.
    void IncludeDecoration(const PointF* points, const int32_t* counts, int32_t partCount,
                           const DrawContext& context, RectF& rect);

private:
    Colour color_;
    double width_ = 0.1;
    std::unique_ptr<LineDecoration> decoration_;
};

class StrokeLineSymbol : public LineSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::StrokeLineSymbol;

    void* CastTo(int32_t id) override { return id == kClassId ? this : LineSymbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;

    int Cap() const { return cap_; }
    void SetCap(int cap) { cap_ = cap; MarkDirty(); }
    int Join() const { return join_; }
    void SetJoin(int join) { join_ = join; MarkDirty(); }

private:
    int cap_ = 0;
    int join_ = 0;
};

class SimpleLineSymbol final : public StrokeLineSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::SimpleLineSymbol;

    void* CastTo(int32_t id) override
    {
        return id == kClassId ? this : StrokeLineSymbol::CastTo(id);
    }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;
    void GetDeviceBounds(const PointF* points, const int32_t* counts, int32_t partCount,
                         const DrawContext& context, RectF& rect) override;

    int Type() const { return type_; }
    void SetType(int type) { type_ = type; MarkDirty(); }
    const Display::Pen& DevicePen() const { return pen_; }

private:
    int type_ = 0;
    Display::Pen pen_;
};

class CartographicLineSymbol : public StrokeLineSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::CartographicLineSymbol;

    struct TemplatePair {
        double mark = 0;  // millimetres
        double gap = 0;
        friend bool operator==(const TemplatePair&, const TemplatePair&) = default;
    };

    // Answers 4004 and the line ids above it, not 4003.
    void* CastTo(int32_t id) override
    {
        return id == kClassId ? this : StrokeLineSymbol::CastTo(id);
    }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;
    void GetDeviceBounds(const PointF* points, const int32_t* counts, int32_t partCount,
                         const DrawContext& context, RectF& rect) override;

    const std::vector<TemplatePair>& Template() const { return template_; }
    void ClearTemplate() { template_.clear(); MarkDirty(); }
    void AddTemplatePair(double mark, double gap) { template_.push_back({mark, gap}); MarkDirty(); }
    double Offset() const { return offset_; }
    void SetOffset(double mm) { offset_ = mm; MarkDirty(); }
    double Interval() const { return interval_; }
    void SetInterval(double factor) { interval_ = factor; MarkDirty(); }
    const Display::Pen& DevicePen() const { return pen_; }

protected:
    // Grows rect by the line the pen follows (the offset line when there is an offset) and the
    // decoration: with stroked, by all the pen's stroke covers, caps and joins included;
    // otherwise by half the pen's width about every point.
    void IncludeOffsetLine(const PointF* points, const int32_t* counts, int32_t partCount,
                           const DrawContext& context, bool stroked, RectF& rect);

    Display::Pen pen_;

private:
    std::vector<TemplatePair> template_;
    double offset_ = 0;
    double interval_ = 1.0;
};

// Grows rect to hold every point; shared by the symbols' bounds.
void IncludePoints(const PointF* points, int64_t count, RectF& rect);
// Grows rect by d on every side.
void GrowRect(RectF& rect, float d);
// How far the symbol's mark at a point reaches from it, turned about the point whichever way:
// the half diagonal of its bounds there (device units; 0 for no mark).
float TurnedReach(Symbol& symbol, const DrawContext& context);
// How far the symbol's mark along a stroke reaches beyond the stroke's own line, on any side
// and past its ends (device units): read from its bounds for a sample stroke along the x axis,
// so that a width, an offset to one side or markers across the line all count.
float ReachBeyondStroke(Symbol& symbol, const DrawContext& context);

}  // namespace Mirelon::Mapping
