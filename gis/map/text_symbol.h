// The text symbol: a text in a font, with an optional halo and an optional marker behind it.
// Where it draws depends on the map shape: at a point; turned along a two-point line at its start,
// middle or end; along a longer line; or, for a polygon, at a label point inside it.
#pragma once

#include "gis/map/symbol.h"

#include <memory>

namespace Mirelon::Mapping {

// Stream form of a font record: face, character set, colours, style, angle, transparency and
// alignments (sizes are derived by the owner and not stored).
void SaveFont(const Display::Font& font, System::BinaryStream& stream);
void LoadFont(Display::Font& font, System::BinaryStream& stream);

// A marker drawn under a text, optionally scaled to the text's box.
class MarkerTextBackground final : public System::StreamSerialize {
public:
    static constexpr int32_t kClassId = SymbolClassIds::MarkerTextBackground;

    void* CastTo(int32_t id) override { return id == kClassId ? this : nullptr; }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    // Draws the symbol centred on the device box, turned as if the map were not rotated. The
    // caller's transformation is neither changed nor announced to.
    void Draw(const DrawContext& context, const RectF& box);

    bool FitToScale() const { return fitToScale_; }
    void SetFitToScale(bool on) { fitToScale_ = on; }
    Symbol* GetSymbol() const { return symbol_.get(); }
    void SetSymbol(std::unique_ptr<Symbol> symbol) { symbol_ = std::move(symbol); }

private:
    bool fitToScale_ = false;
    std::unique_ptr<Symbol> symbol_;
    RectF lastBox_;
};

// Draw modes: which parts of the text the canvas draws.
enum TextDrawMode : int32_t { kTextModeHalo = 1, kTextModeGlyphs = 2, kTextModeBoth = 3 };

class SimpleTextSymbol final : public Symbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::SimpleTextSymbol;

    SimpleTextSymbol();
    ~SimpleTextSymbol() override;

    void* CastTo(int32_t id) override
    {
        return id == kClassId || id == System::StreamSerialize::kClassId ? this
                                                                          : Symbol::CastTo(id);
    }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    // A visible font colour and a font size; the shape is not examined.
    bool CanDraw(const ravel::shp_t& shape) const override;
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;
    // For a single point the rectangle becomes its text box; otherwise it is left alone.
    void GetDeviceBounds(const PointF* points, const int32_t* counts, int32_t partCount,
                         const DrawContext& context, RectF& rect) override;

    // Stores the text with every line break as carriage return and line feed.
    void SetText(const ravel::str_t& text);
    const ravel::str_t& Text() const { return text_; }
    Display::Font& GetFont() { MarkDirty(); return font_; }
    const Display::Font& GetFont() const { return font_; }
    double Size() const { return size_; }
    void SetSize(double mm) { size_ = mm; MarkDirty(); }
    double HaloSize() const { return haloSize_; }
    void SetHaloSize(double mm) { haloSize_ = mm; MarkDirty(); }
    int32_t DrawMode() const { return drawMode_; }
    void SetDrawMode(int32_t mode) { drawMode_ = mode; }
    MarkerTextBackground* Background() const { return background_.get(); }
    void SetBackground(std::unique_ptr<MarkerTextBackground> b) { background_ = std::move(b); }

    // The device box of the text anchored at the point under the font's alignments and angle.
    RectF TextBox(Canvas& canvas, const PointF& at) const;

private:
    void DrawAt(const DrawContext& context, const PointF& at, int32_t mode);
    void DrawBackground(const DrawContext& context, const PointF& at);

    Display::Font font_;
    ravel::str_t text_;
    double size_ = 3.0;
    double haloSize_ = 0;
    int32_t drawMode_ = kTextModeBoth;
    std::unique_ptr<MarkerTextBackground> background_;
};

// The text as a text symbol draws it: every line break written carriage return then line feed,
// since a bare line feed moves the pen down without taking it back to the line's start.
ravel::str_t WithCarriageReturns(const ravel::str_t& text);

// The label point of a polygon in map coordinates: the middle of the widest span across it on
// three horizontal lines (the middle line favoured), or its first point when none is found.
PointD PolygonLabelPoint(const ravel::shp_t& shape);

}  // namespace Mirelon::Mapping
