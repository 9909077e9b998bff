/*
 * Draws bitmaps as point marks, fill patterns and line patterns. The source bitmap is owned by the
 * marker symbol or by a PicturePattern; PreparePicture makes a 32-bit picture with replaced
 * colours from it, and drawing uses that prepared picture. prepared_ points either to the source
 * or into copy_, so both are reset whenever the source is replaced. Recompute has to prepare the
 * picture before anything is drawn, and prepared_ stays null when there is no source, no pixels or
 * a failed conversion.
 */
#include "gis/map/picture_symbols.h"

#include "gis/draw/bitmap_pixels.h"
#include "gis/draw/png_picture.h"
#include "gis/system/gis_exception.h"

#include <algorithm>
#include <cmath>

namespace Mirelon::Mapping {

using namespace System;

namespace {

constexpr uint8_t kPatternTag = 1;
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
constexpr uint8_t kPictureMarkerTag = 1;
constexpr uint8_t kPictureFillTag = 3;
constexpr uint8_t kPictureFillScalesTag = 2;  // older fills: fields inline, with the scales
constexpr uint8_t kPictureLineTag = 1;

bool SameRgb(const uint8_t* p, Colour c)
{
    // Compares the red, green and blue bytes in that order and ignores the alpha: 0xFF102030
    // matches the hex bytes 10 20 30 whatever the fourth byte holds.
    return p[0] == uint8_t(c >> 16) && p[1] == uint8_t(c >> 8) && p[2] == uint8_t(c);
}

// The 32-bit picture to draw from source: the source itself when it is 32 bits (the colour
// replacement then changes it), else a converted copy, returned. A one-bit source first takes
// primary and second as its two colours and clears transparent. Pixels of transparent's colour
// become second, or keep their colour with alpha 0 when second is fully transparent.
std::unique_ptr<Bitmap> PreparePicture(Bitmap& source, Colour primary, Colour second,
                                       Colour& transparent, const Bitmap*& prepared)
{
    // Set first so that each early return reports that there is nothing to draw.
    prepared = nullptr;
    if (!source.pixels)
        return nullptr;
    std::unique_ptr<Bitmap> copy;
    Bitmap* target = &source;
    if (source.format != Display::kBitmap32) {
        if (source.format == Display::kBitmap1 && source.palette) {
            source.palette[0] = primary;
            source.palette[1] = second;
            // The two palette colours are already the wanted ones; an alpha of 0 here switches off
            // the replacement below, and the caller's own field changes with it.
            transparent = 0;
        }
        copy = std::make_unique<Bitmap>(source.height, source.width, Display::kBitmap32);
        if (!Display::ConvertBitmapTo32(*copy, source))
            return nullptr;
        target = copy.get();
    }
    if ((transparent >> 24) != 0) {
        const size_t rowBytes = target->RowBytes();
        for (uint32_t y = 0; y < target->height; ++y) {
            uint8_t* p = target->pixels + y * rowBytes;
            for (uint32_t x = 0; x < target->width; ++x, p += 4) {
                if (!SameRgb(p, transparent))
                    continue;
                if ((second >> 24) == 0) {
                    p[3] = 0;
                } else {
                    p[0] = uint8_t(second >> 16);
                    p[1] = uint8_t(second >> 8);
                    p[2] = uint8_t(second);
                    p[3] = uint8_t(second >> 24);
                }
            }
        }
    }
    // With a 32-bit source this is the source itself and the returned copy is null, so the source
    // has to outlive prepared.
    prepared = target;
    return copy;
}

}  // namespace

// ----- picture section -----

void WritePicture(const Bitmap& picture, BinaryStream& stream)
{
    SectionWriter section(stream, kPictureSectionTag);
    const bool hasPixels = picture.pixels != nullptr;
    // Without pixels both sides are written as 0 and nothing follows the format; ReadPicture stops
    // at the same place.
    WriteInt32(stream, hasPixels ? int32_t(picture.width) : 0);
    WriteInt32(stream, hasPixels ? int32_t(picture.height) : 0);
    WriteByte(stream, uint8_t(picture.format));
    if (!hasPixels)
        return;
    stream.Write(picture.pixels, picture.RowBytes() * picture.height);
    const int entries = Bitmap::PaletteSize(picture.format);
    // A missing palette is written as opaque black, so the section still has as many entries as
    // ReadPicture expects for the format.
    for (int i = 0; i < entries; ++i)
        WriteInt32(stream, int32_t(picture.palette ? picture.palette[i] : Display::kOpaqueBlack));
}

std::unique_ptr<Bitmap> ReadPicture(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    const int32_t width = ReadInt32(stream);
    const int32_t height = ReadInt32(stream);
    const uint8_t format = ReadByte(stream);
    // Comes before the size arithmetic and the casts to unsigned, which would turn a negative side
    // into a huge one.
    if (width < 0 || width > kMaxPictureSide || height < 0 || height > kMaxPictureSide)
        throw GisException(u"Picture size out of range");
    if (format > Display::kBitmap32)
        throw GisException(u"Unknown picture format");
    auto picture = std::make_unique<Bitmap>();
    picture->format = format;
    if (width == 0 || height == 0) {
        SkipSection(header);
        return picture;
    }
    const uint64_t rowBytes = Bitmap::RowBytes(uint32_t(width), format);
    const uint64_t entries = uint64_t(Bitmap::PaletteSize(format));
    // Counts the pixel bytes plus four bytes for each palette entry against the section before the
    // bitmap is allocated, so that an overstated size fails before memory is requested for it.
    CheckCount(header, rowBytes * uint64_t(height) + 4 * entries, 1);
    *picture = Bitmap(uint32_t(height), uint32_t(width), format);
    if (!picture->pixels)
        throw GisException(u"Picture too large");
    stream.Read(picture->pixels, size_t(rowBytes) * size_t(height));
    for (uint64_t i = 0; i < entries; ++i)
        picture->palette[i] = Colour(ReadInt32(stream));
    SkipSection(header);
    return picture;
}

// ----- PicturePattern -----

PicturePattern::PicturePattern() = default;
PicturePattern::~PicturePattern() = default;

// prepared_ may point into copy_, so the two are given up together.
void PicturePattern::Drop()
{
    copy_.reset();
    prepared_ = nullptr;
}

void PicturePattern::SetSource(std::unique_ptr<Bitmap> source)
{
    Drop();
    source_ = std::move(source);
}

void PicturePattern::SetForegroundColor(Colour c) { foreground_ = c; Drop(); }
void PicturePattern::SetTransparentColor(Colour c) { transparent_ = c; Drop(); }
void PicturePattern::SetScaleX(double scale) { scaleX_ = scale; Drop(); }
void PicturePattern::SetScaleY(double scale) { scaleY_ = scale; Drop(); }

// Keeps the prepared picture while the primary colour is unchanged. The setters call Drop, which
// forces a rebuild here; a preparation that failed leaves prepared_ null and is tried again on the
// next call.
void PicturePattern::Prepare(Colour primary)
{
    // A new primary colour matters to one-bit pictures, which take it as their first colour.
    if (prepared_ && preparedFor_ == primary)
        return;
    Drop();
    if (!source_)
        return;
    preparedFor_ = primary;
    copy_ = PreparePicture(*source_, primary, foreground_, transparent_, prepared_);
    // Scales within 0.00001 of 1 count as no scaling, which saves a resampling pass.
    if (prepared_ && (std::fabs(scaleX_ - 1.0) >= 0.00001 || std::fabs(scaleY_ - 1.0) >= 0.00001)) {
        // The scaled bitmap is made in full before the assignment frees the old copy_, to which
        // prepared_ may still point; prepared_ is moved on right after.
        copy_ = Display::ScaleRotateBitmap(*prepared_, scaleX_, scaleY_, 0);
        prepared_ = copy_.get();
    }
}

void PicturePattern::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kPatternTag);
    WriteByte(stream, source_ ? 1 : 0);
    if (source_)
        WritePicture(*source_, stream);
    WriteInt32(stream, int32_t(foreground_));
    WriteInt32(stream, int32_t(transparent_));
    WriteDouble(stream, scaleX_);
    WriteDouble(stream, scaleY_);
}

void PicturePattern::LoadFields(BinaryStream& stream, bool withScales)
{
    if (ReadByte(stream) == 1)
        SetSource(ReadPicture(stream));
    SetForegroundColor(Colour(ReadInt32(stream)));
    SetTransparentColor(Colour(ReadInt32(stream)));
    if (withScales) {
        SetScaleX(ReadDouble(stream));
        SetScaleY(ReadDouble(stream));
    }
}

void PicturePattern::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    LoadFields(stream, true);
    SkipSection(header);
}

// ----- PictureMarkerSymbol -----

PictureMarkerSymbol::PictureMarkerSymbol() = default;
PictureMarkerSymbol::~PictureMarkerSymbol() = default;

void PictureMarkerSymbol::SetSource(std::unique_ptr<Bitmap> source)
{
    copy_.reset();
    prepared_ = nullptr;
    source_ = std::move(source);
    MarkDirty();
}

void PictureMarkerSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kPictureMarkerTag);
    MarkerSymbol::Save(stream);
    WriteByte(stream, source_ ? 1 : 0);
    if (source_)
        WritePicture(*source_, stream);
    WriteInt32(stream, int32_t(background_));
    WriteInt32(stream, int32_t(transparent_));
}

void PictureMarkerSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    MarkerSymbol::Load(stream);
    if (ReadByte(stream) == 1)
        SetSource(ReadPicture(stream));
    background_ = Colour(ReadInt32(stream));
    transparent_ = Colour(ReadInt32(stream));
    SkipSection(header);
    MarkDirty();
}

void PictureMarkerSymbol::Recompute(const DrawContext& context)
{
    MarkerSymbol::Recompute(context);
    // The symbol's own size in device units, apart from the base class's private size_ in
    // millimetres. It is twice the rounded-down half: 25 gives 12 and then 24.
    size_ = 2 * HalfSize();
    // Unlike PicturePattern, this symbol does not keep the picture for an unchanged colour but
    // prepares it anew on each Recompute.
    copy_.reset();
    prepared_ = nullptr;
    if (source_)
        copy_ = PreparePicture(*source_, Color(), background_, transparent_, prepared_);
}

// The largest scale at which the whole picture fits the square undistorted: 32 by 16 in a size of
// 24 gives min(0.75, 1.5) = 0.75, drawn as 24 by 12. A result of 0 means there is nothing to draw,
// and both callers test for it.
double PictureMarkerSymbol::FitScale() const
{
    if (!prepared_ || prepared_->width == 0 || prepared_->height == 0 || !(size_ > 0))
        return 0;
    const double s = size_;
    return std::min(s / prepared_->width, s / prepared_->height);
}

int PictureMarkerSymbol::DrawShape(const DrawContext& context, const PointF* points,
                                   const int32_t* counts, int32_t partCount)
{
    const double f = FitScale();
    if (f == 0)
        return 0;
    const PointF o = DeviceOffset();
    for (int32_t i = 0; i < partCount; ++i)
        for (int32_t j = 0; j < counts[i]; ++j, ++points)
            context.canvas->DrawBitmapTransformed(prepared_, {points->x + o.x, points->y + o.y},
                                                  -TotalAngle(), false, 255, f, f, false, false);
    return 0;
}

void PictureMarkerSymbol::GetDeviceBounds(const PointF* points, const int32_t* counts,
                                          int32_t partCount, const DrawContext&, RectF& rect)
{
    // The square of the size, or the box of the turned picture where that reaches farther.
    double hx = size_ / 2, hy = size_ / 2;
    if (const double f = FitScale(); f > 0) {
        const double w = f * prepared_->width, t = f * prepared_->height;
        const double a = TotalAngle() * kRadiansPerDegree;
        const double c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
        // Half the box of a turned rectangle: 24 by 12 at 45 degrees gives (24 + 12) * 0.707 / 2 =
        // 12.73 each way, more than the 12 of the square. The absolute sine and cosine make this
        // hold in every quadrant.
        hx = std::max(hx, (w * c + t * s) / 2);
        hy = std::max(hy, (w * s + t * c) / 2);
    }
    const PointF o = DeviceOffset();
    for (int32_t i = 0; i < partCount; ++i)
        for (int32_t j = 0; j < counts[i]; ++j, ++points)
            rect.Union(RectF(float(points->x + o.x - hx), float(points->y + o.y - hy),
                             float(points->x + o.x + hx), float(points->y + o.y + hy)));
}

// ----- PictureFillSymbol -----

PictureFillSymbol::PictureFillSymbol()
{
    // Until the first Recompute the brush is plain white; Recompute then switches it to the
    // pattern.
    brush_.style = Display::kBrushSolid;
    brush_.colour = Display::kOpaqueWhite;
    brush_.secondColour = Display::kOpaqueBlack;
}

void PictureFillSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kPictureFillTag);
    FillSymbol::Save(stream);
    pattern_.Save(stream);
}

void PictureFillSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    FillSymbol::Load(stream);
    // From tag 3 on the pattern has a section of its own. Below that its fields lie inline and
    // only tag 2 includes the scales, so both are set to 1 first; otherwise a symbol loaded a
    // second time would keep its old ones.
    if (header.tag >= kPictureFillTag) {
        pattern_.Load(stream);
    } else {
        pattern_.SetScaleX(1.0);
        pattern_.SetScaleY(1.0);
        pattern_.LoadFields(stream, header.tag == kPictureFillScalesTag);
    }
    SkipSection(header);
    MarkDirty();
}

void PictureFillSymbol::Recompute(const DrawContext& context)
{
    FillSymbol::Recompute(context);
    pattern_.Prepare(Color());
    brush_.style = Display::kBrushPattern;
    brush_.pattern = pattern_.Prepared();
}

bool PictureFillSymbol::CanDraw(const ravel::shp_t& shape) const
{
    // Needs a prepared picture, so Recompute has to come before this test.
    return pattern_.Prepared() && shape.num_points() >= 3;
}

int PictureFillSymbol::DrawShape(const DrawContext& context, const PointF* points,
                                 const int32_t* counts, int32_t partCount)
{
    // The fill goes without a pen because DrawOutline strokes the edge afterwards, on top of the
    // pattern.
    if (partCount == 1)
        context.canvas->DrawPolygon(&Display::NoLinePen(), &brush_, points, counts[0]);
    else if (partCount > 1)
        context.canvas->DrawPolyPolygon(&Display::NoLinePen(), &brush_, points, counts,
                                        partCount);
    return DrawOutline(context, points, counts, partCount);
}

// ----- PictureLineSymbol -----

void PictureLineSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kPictureLineTag);
    CartographicLineSymbol::Save(stream);
    pattern_.Save(stream);
}

void PictureLineSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    CartographicLineSymbol::Load(stream);
    pattern_.Load(stream);
    SkipSection(header);
    // Runs after the base Load, which supplies the Color() used here; a Recompute with the same
    // colour then keeps this picture.
    pattern_.Prepare(Color());
    MarkDirty();
}

void PictureLineSymbol::Recompute(const DrawContext& context)
{
    CartographicLineSymbol::Recompute(context);
    pattern_.Prepare(Color());
    // The pattern goes onto the pen_ inherited from CartographicLineSymbol, after that class's own
    // Recompute has run.
    pen_.pattern = pattern_.Prepared();
}

}  // namespace Mirelon::Mapping
