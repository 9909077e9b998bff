// Picture symbols: paint with a picture the symbol holds. PictureMarkerSymbol scales its picture
// to the marker size and blits it turned at every point; PictureFillSymbol tiles it over polygons
// as a pattern brush; PictureLineSymbol strokes a cartographic line with it. Before drawing, each
// prepares a 32-bit copy once (a one-bit picture takes the symbol's two colours, a chosen colour
// becomes transparent or the background colour), never per feature.
//
// Picture section (the stored form of every picture):
//
//   section tag 1
//     width    int32   0 to 32767 (0: an empty picture that draws nothing)
//     height   int32   0 to 32767
//     format   u8      0 to 8: 1, 4, 8, 16, 16, 16, 16, 24, 32 bits per pixel
//     rows     height rows of ((bits per pixel x width + 31) / 32) x 4 bytes, in the
//              picture's own memory order (bottom-up as drawn)
//     palette  formats 0, 1, 2 only: 2, 16 or 256 colour words (int32 each)
#pragma once

#include "gis/map/fill_symbols.h"
#include "gis/map/line_symbols.h"
#include "gis/map/marker_symbols.h"

#include <memory>

namespace Mirelon::Mapping {

using Display::Bitmap;

inline constexpr uint8_t kPictureSectionTag = 1;
inline constexpr int32_t kMaxPictureSide = 32767;

void WritePicture(const Bitmap& picture, System::BinaryStream& stream);
// Throws GisException for a side outside 0 to kMaxPictureSide, an unknown format, or rows and
// palette that do not fit in the section.
std::unique_ptr<Bitmap> ReadPicture(System::BinaryStream& stream);

// The picture and colours shared by the picture fill and the picture line.
class PicturePattern {
public:
    PicturePattern();
    ~PicturePattern();
    PicturePattern(const PicturePattern&) = delete;
    PicturePattern& operator=(const PicturePattern&) = delete;

    void Save(System::BinaryStream& stream) const;
    void Load(System::BinaryStream& stream);

    // Each setter drops the prepared picture.
    void SetSource(std::unique_ptr<Bitmap> source);
    void SetForegroundColor(Colour c);
    void SetTransparentColor(Colour c);
    void SetScaleX(double scale);
    void SetScaleY(double scale);

    const Bitmap* Source() const { return source_.get(); }
    Colour ForegroundColor() const { return foreground_; }
    Colour TransparentColor() const { return transparent_; }
    double ScaleX() const { return scaleX_; }
    double ScaleY() const { return scaleY_; }

    // Builds the prepared picture unless one exists for this primary colour.
    void Prepare(Colour primary);
    // Null until prepared, and without a source.
    const Bitmap* Prepared() const { return prepared_; }
    // Reads the fields that older picture fills stored directly in their own section.
    void LoadFields(System::BinaryStream& stream, bool withScales);

private:
    void Drop();

    std::unique_ptr<Bitmap> source_;
    std::unique_ptr<Bitmap> copy_;  // the prepared picture when it is not the source
    const Bitmap* prepared_ = nullptr;
    Colour preparedFor_ = 0;
    Colour foreground_ = 0;
    Colour transparent_ = 0;
    double scaleX_ = 1.0;
    double scaleY_ = 1.0;
};

class PictureMarkerSymbol final : public MarkerSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::PictureMarkerSymbol;

    PictureMarkerSymbol();
    ~PictureMarkerSymbol() override;

    void* CastTo(int32_t id) override { return id == kClassId ? this : MarkerSymbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    // The picture keeps its aspect ratio and fits the square of the device size, centred on the
    // offset point and turned by the total angle.
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;
    void GetDeviceBounds(const PointF* points, const int32_t* counts, int32_t partCount,
                         const DrawContext& context, RectF& rect) override;

    void SetSource(std::unique_ptr<Bitmap> source);
    const Bitmap* Source() const { return source_.get(); }
    Colour TransparentColor() const { return transparent_; }
    void SetTransparentColor(Colour c) { transparent_ = c; MarkDirty(); }
    Colour BackgroundColor() const { return background_; }
    void SetBackgroundColor(Colour c) { background_ = c; MarkDirty(); }

    const Bitmap* Prepared() const { return prepared_; }
    // The even device size of the last Recompute.
    float DeviceSize() const { return size_; }

private:
    // The scale that fits the prepared picture into the square of the device size, keeping its
    // aspect ratio; 0 when there is nothing to draw.
    double FitScale() const;

    std::unique_ptr<Bitmap> source_;
    std::unique_ptr<Bitmap> copy_;
    const Bitmap* prepared_ = nullptr;
    Colour transparent_ = 0;
    Colour background_ = Display::kOpaqueBlack;
    float size_ = 0;
};

class PictureFillSymbol final : public FillSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::PictureFillSymbol;

    PictureFillSymbol();

    void* CastTo(int32_t id) override { return id == kClassId ? this : FillSymbol::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    // Reads tag 3 and the older tags 1 and 2, which stored the pattern's fields directly.
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;
    // A prepared picture and at least three points.
    bool CanDraw(const ravel::shp_t& shape) const override;
    int DrawShape(const DrawContext& context, const PointF* points, const int32_t* counts,
                  int32_t partCount) override;

    // Changes through the pattern take effect at the next Prepare of a dirty symbol.
    PicturePattern& Pattern() { MarkDirty(); return pattern_; }
    const PicturePattern& Pattern() const { return pattern_; }
    const Display::Brush& FillBrush() const { return brush_; }

private:
    PicturePattern pattern_;
    Display::Brush brush_;
};

class PictureLineSymbol final : public CartographicLineSymbol {
public:
    static constexpr int32_t kClassId = SymbolClassIds::PictureLineSymbol;

    void* CastTo(int32_t id) override
    {
        return id == kClassId ? this : CartographicLineSymbol::CastTo(id);
    }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    void Recompute(const DrawContext& context) override;

    PicturePattern& Pattern() { MarkDirty(); return pattern_; }
    const PicturePattern& Pattern() const { return pattern_; }

private:
    PicturePattern pattern_;
};

}  // namespace Mirelon::Mapping
