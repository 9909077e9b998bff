// Fill symbols: paint polygons. FillSymbol holds the colour and an optional outline (any symbol,
// drawn over the rings); SimpleFillSymbol fills solid, hollow or with an 8 x 8 hatch picture,
// LineFillSymbol draws parallel lines with a line symbol, TextFillSymbol repeats a text on a grid.
// Hatches, lines and text grids are anchored to the canvas's brush origin, so neighbouring
// polygons line up.
#pragma once

#include "gis/map/symbol.h"

#include <memory>

namespace Mirelon::Mapping {

class SimpleTextSymbol;

class FillSymbol : public Symbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::FillSymbol;

    FillSymbol();

    void* CastTo(int32_t id) override { return id == kClassId ? this : Symbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    // The outline's Recompute.
    void Recompute(const DrawContext& context) override;
    // Every point, grown by half the outline's stroke thickness.
    void GetDeviceBounds(const PointF* points, const int32_t* counts, int32_t partCount,
                         const DrawContext& context, RectF& rect) override;

    Colour Color() const { return color_; }
    void SetColor(Colour c) { color_ = c; MarkDirty(); }
    Symbol* Outline() const { return outline_.get(); }
    void SetOutline(std::unique_ptr<Symbol> outline) { outline_ = std::move(outline); MarkDirty(); }

protected:
    // The outline's DrawShape with the polygon's points, or 0 without one.
    int DrawOutline(const DrawContext& context, const PointF* points, const int32_t* counts,
                    int32_t partCount);

private:
    Colour color_;
    std::unique_ptr<Symbol> outline_;
};

// Fill types of SimpleFillSymbol.
enum FillType : int {
    kFillSolid = 0,
    kFillHollow = 1,
    kFillHorizontal = 2,
    kFillVertical = 3,
    kFillDiagonalUp = 4,    // pattern row i = 7 - column j
    kFillDiagonalDown = 5,  // i = j
    kFillCross = 6,
    kFillHorizontalDiagonal = 7,  // type 2 plus type 4
};

class SimpleFillSymbol final : public FillSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::SimpleFillSymbol;
    static constexpr int kHatchSide = 8;

    SimpleFillSymbol();

    void* CastTo(int32_t id) override { return id == kClassId ? this : FillSymbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    // At least three points and something visible: the fill, the hatch background or the
    // outline.
    bool CanDraw(const ravel::shp_t& shape) const override;
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;

    Colour ColorBack() const { return colorBack_; }
    void SetColorBack(Colour c) { colorBack_ = c; MarkDirty(); }
    int Type() const { return type_; }
    // Stores the type only when it differs; the hatch picture is rebuilt.
    void SetType(int type);

    const Display::Brush& FillBrush() const { return brush_; }
    // The 8 x 8 hatch of the last Recompute, or null.
    const Display::Bitmap* HatchPicture() const { return hatch_.get(); }

private:
    Colour colorBack_ = Display::kOpaqueBlack;
    int type_ = kFillSolid;
    Display::Brush brush_;
    std::unique_ptr<Display::Bitmap> hatch_;
    Display::Pen fillPen_{true};
};

class LineFillSymbol final : public FillSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::LineFillSymbol;

    void* CastTo(int32_t id) override { return id == kClassId ? this : FillSymbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    // At least three points.
    bool CanDraw(const ravel::shp_t& shape) const override;
    // Lines at Angle, Separation apart, through the brush origin's projection, clipped to the
    // polygon; then the outline, clipped too (only its inner half shows).
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;

    double Angle() const { return angle_; }
    void SetAngle(double degrees) { angle_ = degrees; MarkDirty(); }
    // Stored, loaded and converted, but it moves nothing.
    double Offset() const { return offset_; }
    void SetOffset(double mm) { offset_ = mm; MarkDirty(); }
    double Separation() const { return separation_; }
    void SetSeparation(double mm) { separation_ = mm; MarkDirty(); }
    Symbol* LineSymbol() const { return line_.get(); }
    void SetLineSymbol(std::unique_ptr<Symbol> line) { line_ = std::move(line); MarkDirty(); }

    float DeviceOffset() const { return deviceOffset_; }
    float DeviceSeparation() const { return deviceSeparation_; }

private:
    double angle_ = 45;
    double offset_ = 0;
    double separation_ = 2;
    std::unique_ptr<Symbol> line_;
    float deviceOffset_ = 0;
    float deviceSeparation_ = 0;
};

class TextFillSymbol final : public FillSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::TextFillSymbol;

    TextFillSymbol();
    ~TextFillSymbol() override;

    void* CastTo(int32_t id) override { return id == kClassId ? this : FillSymbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    // Keeps the stored sub-symbol only when it is a text symbol.
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    // The text on a grid of its own box size, clipped to the polygon and kept to the canvas's
    // clip plus one cell; then the outline, unclipped. A cell below one device unit (an empty
    // text, a font that did not load) draws only the outline.
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;

    SimpleTextSymbol* TextSymbol() const { return text_.get(); }
    void SetTextSymbol(std::unique_ptr<SimpleTextSymbol> text);

private:
    std::unique_ptr<SimpleTextSymbol> text_;
};

// The device bounding box of all points of the parts (empty for none).
RectF PointsBox(const PointF* points, const int32_t* counts, int32_t partCount);

}  // namespace Mirelon::Mapping
