// Marker symbols: a mark at every point of a shape. MarkerSymbol holds size, colour, angle and
// offset and derives the device half size, the turned device offset and the total angle;
// SimpleMarkerSymbol draws circles, squares, crosses and diamonds, ArrowMarkerSymbol a notched
// arrowhead.
#pragma once

#include "gis/map/symbol.h"

namespace Mirelon::Mapping {

// Keeps the stored settings in millimetres and degrees beside the device values that Recompute
// derives from them. The setters only store and call MarkDirty, so HalfSize, DeviceOffset and
// TotalAngle keep their old values until the next Recompute.
class MarkerSymbol : public Symbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::MarkerSymbol;

    MarkerSymbol();

    // Answers its own id and passes other ids up to Symbol, so a derived marker can be found under
    // each id along its chain of bases.
    void* CastTo(int32_t id) override { return id == kClassId ? this : Symbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;

    double Angle() const { return angle_; }
    void SetAngle(double degrees) { angle_ = degrees; MarkDirty(); }
    Colour Color() const { return color_; }
    void SetColor(Colour c) { color_ = c; MarkDirty(); }
    double Size() const { return size_; }
    void SetSize(double mm) { size_ = mm; MarkDirty(); }
    double OffsetX() const { return offsetX_; }
    double OffsetY() const { return offsetY_; }
    void SetOffset(double xMm, double yMm) { offsetX_ = xMm; offsetY_ = yMm; MarkDirty(); }
    bool IgnoreMapRotation() const { return ignoreMapRotation_; }
    void SetIgnoreMapRotation(bool on) { ignoreMapRotation_ = on; MarkDirty(); }

    // Device values of the last Recompute.
    double TotalAngle() const { return totalAngle_; }
    float HalfSize() const { return halfSize_; }
    // Already turned by the total angle and with y pointing down, so callers add it straight to a
    // device point.
    PointF DeviceOffset() const { return {deviceOffsetX_, deviceOffsetY_}; }

private:
    // Degrees, added to the map's rotation unless ignoreMapRotation_ is set.
    double angle_ = 0;
    Colour color_;
    double size_ = 8.0;
    double offsetX_ = 0;
    double offsetY_ = 0;
    // An angle_ of 30 on a map turned by 15 gives 45 here, or 30 when the map rotation is ignored.
    double totalAngle_ = 0;
    bool ignoreMapRotation_ = false;
    // Device values, not saved; zero until the first Recompute.
    float halfSize_ = 0;
    float deviceOffsetX_ = 0;
    float deviceOffsetY_ = 0;
};

// The value is written to the stream as one byte, so renumbering would change the meaning of
// stored symbols. SetStyle and Load take other numbers without complaint.
enum MarkerStyle : int {
    kMarkerCircle = 0,
    kMarkerSquare = 1,
    kMarkerCross = 2,
    kMarkerDiagonalCross = 3,
    kMarkerDiamond = 4,
};

// The closed marks are filled with brush_ and edged with outlinePen_; the crosses are stroked with
// markerPen_ over a wider outlinePen_.
class SimpleMarkerSymbol final : public MarkerSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::SimpleMarkerSymbol;

    SimpleMarkerSymbol();

    void* CastTo(int32_t id) override { return id == kClassId ? this : MarkerSymbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    // Judges the stored sizes and colours, not the device values, so it does not depend on an
    // earlier Recompute.
    bool CanDraw(const ravel::shp_t& shape) const override;
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;
    void GetDeviceBounds(const PointF* points, const int32_t* counts, int32_t partCount,
                         const DrawContext& context, RectF& rect) override;

    virtual int GetStyle() const { return style_; }
    virtual void SetStyle(int style) { style_ = style; MarkDirty(); }
    virtual void SetOutline(bool on) { outline_ = on; MarkDirty(); }
    virtual bool GetOutline() const { return outline_; }
    virtual void GetOutlineColor(Colour& colour) const { colour = outlineColor_; }
    virtual void SetOutlineColor(Colour colour) { outlineColor_ = colour; MarkDirty(); }
    virtual double GetOutlineSize() const { return outlineSize_; }
    virtual void SetOutlineSize(double mm) { outlineSize_ = mm; MarkDirty(); }

    const Display::Pen& MarkerPen() const { return markerPen_; }
    const Display::Pen& OutlinePen() const { return outlinePen_; }
    const Display::Brush& FillBrush() const { return brush_; }

private:
    // The corners (square, diamond: closed, five) or stroke ends (crosses: top, bottom, left,
    // right, four) of the mark centred on c, turned by the total angle; how many (0 for the
    // circle and unknown styles).
    int MarkPoints(const PointF& c, PointF (&q)[5]) const;

    int style_ = kMarkerCircle;
    bool outline_ = true;
    Colour outlineColor_;
    // Millimetres: the full pen width for closed marks, but the border on each side of the stroke
    // for a cross.
    double outlineSize_ = 0.1;
    // Recompute sets only its colour; its width is the base from which a cross's outline width is
    // worked out.
    Display::Pen markerPen_;
    Display::Pen outlinePen_;
    Display::Brush brush_;
};

// A filled arrowhead with a length and width of its own. Its shape is built once per Recompute,
// then turned by the total angle and moved to each point.
class ArrowMarkerSymbol final : public MarkerSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::ArrowMarkerSymbol;

    void* CastTo(int32_t id) override { return id == kClassId ? this : MarkerSymbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;
    void GetDeviceBounds(const PointF* points, const int32_t* counts, int32_t partCount,
                         const DrawContext& context, RectF& rect) override;

    double ArrowLength() const { return length_; }
    double ArrowWidth() const { return width_; }
    void SetArrow(double lengthMm, double widthMm) { length_ = lengthMm; width_ = widthMm; MarkDirty(); }

private:
    // The five device points of the arrow at (x, y).
    void Place(const PointF& at, PointF (&out)[5]) const;

    // Millimetres; while both are 0 the five points fall together on the marked point.
    double length_ = 0;
    double width_ = 0;
    // The arrow before turning, in device units about the origin; Recompute fills it and Place
    // reads it.
    PointF local_[5];
    Display::Brush brush_;
};

}  // namespace Mirelon::Mapping
