// The character marker: a glyph of a font drawn as a point marker without the font at run time.
// The glyph's outline is stored with the symbol (glyph_picture.h), with the font size it was
// taken at and its box. Each recompute scales the outline to the marker's device size, turns it
// by the total angle and renders it, with an optional halo, into two 32-bit pictures; drawing
// only blits the pictures centred on each point.
#pragma once

#include "core/blob.h"
#include "gis/map/marker_symbols.h"

#include <memory>

namespace Mirelon::Mapping {

class CharacterMarkerSymbol final : public MarkerSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::CharacterMarkerSymbol;
    // Longest side of a glyph picture; a larger one (or a size that is not finite, or a base
    // size not above 0) gives no pictures.
    static constexpr double kMaxPictureSide = 4096;

    CharacterMarkerSymbol();
    ~CharacterMarkerSymbol() override;

    void* CastTo(int32_t id) override { return id == kClassId ? this : MarkerSymbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    // Halo and glyph at every point.
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;
    void GetDeviceBounds(const PointF* points, const int32_t* counts, int32_t partCount,
                         const DrawContext& context, RectF& rect) override;
    // The halo picture and/or the glyph picture at every point (a stack draws all halos first).
    void DrawGlyphs(const DrawContext& context, const PointF* points, const int32_t* counts,
                    int32_t partCount, bool drawHalo, bool drawGlyph);

    const ravel::blob_t& GlyphData() const { return glyph_; }
    void SetGlyphData(const ravel::blob_t& data) { glyph_ = data; MarkDirty(); }
    Colour HaloColor() const { return haloColor_; }
    void SetHaloColor(Colour c) { haloColor_ = c; MarkDirty(); }
    double HaloSize() const { return haloSize_; }
    void SetHaloSize(double mm) { haloSize_ = mm; MarkDirty(); }
    Colour BgColor() const { return bgColor_; }
    void SetBgColor(Colour c) { bgColor_ = c; MarkDirty(); }
    int VAlignment() const { return vAlignment_; }
    int HAlignment() const { return hAlignment_; }
    void SetAlignments(int vertical, int horizontal)
    {
        vAlignment_ = vertical;
        hAlignment_ = horizontal;
        MarkDirty();
    }
    bool Transparent() const { return transparent_; }
    void SetTransparent(bool on) { transparent_ = on; MarkDirty(); }
    // Glyph units; its centre is put on the marker point.
    const RectF& BoundingRect() const { return box_; }
    void SetBoundingRect(const RectF& box) { box_ = box; MarkDirty(); }
    double BaseSize() const { return baseSize_; }
    double BaseWidth() const { return baseWidth_; }
    double BaseHeigh() const { return baseHeigh_; }
    void SetBase(double size, double width, double height)
    {
        baseSize_ = size;
        baseWidth_ = width;
        baseHeigh_ = height;
        MarkDirty();
    }
    // Kept with the symbol; drawing does not use them.
    Display::Font& GetFont() { return font_; }
    int32_t FontValue() const { return fontValue_; }
    void SetFontValue(int32_t v) { fontValue_ = v; }

    // The pictures of the last Recompute, or null.
    const Display::Bitmap* GlyphPicture() const { return glyphPicture_.get(); }
    const Display::Bitmap* HaloPicture() const { return haloPicture_.get(); }
    // The full device size of the last Recompute.
    float DeviceSize() const { return size_; }

private:
    // Destination of the pictures for a point.
    RectF Destination(const PointF& at) const;

    ravel::blob_t glyph_;
    Colour haloColor_ = Display::kOpaqueBlack;
    double haloSize_ = 0;
    Colour bgColor_ = Display::kOpaqueBlack;
    int vAlignment_ = 1;
    int hAlignment_ = 1;
    bool transparent_ = false;
    RectF box_;
    double baseSize_ = 0;
    double baseWidth_ = 0;
    double baseHeigh_ = 0;
    Display::Font font_;
    int32_t fontValue_ = 0;
    std::unique_ptr<Display::Bitmap> glyphPicture_;
    std::unique_ptr<Display::Bitmap> haloPicture_;
    float size_ = 0;
};

}  // namespace Mirelon::Mapping
