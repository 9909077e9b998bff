/*
 * Turns a stored glyph outline into pictures once per Recompute and then draws by copying those
 * pictures to each point. Recompute has to run before DrawGlyphs or GetDeviceBounds, since both
 * take the size from the glyph picture and do nothing without one. The halo picture has the same
 * size and placement as the glyph picture, so one destination rectangle serves both. Save and Load
 * keep the outline and its settings, not the pictures.
 */
#include "gis/map/character_marker.h"

#include "gis/draw/size_units.h"
#include "gis/map/glyph_picture.h"
#include "gis/map/line_symbols.h"
#include "gis/map/text_symbol.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Mirelon::Mapping {

using namespace System;
using Display::Bitmap;
using Display::SizeToDevice;

namespace {

constexpr uint8_t kCharacterMarkerTag = 1;
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

// A stored box corner: the float truncated, kept inside the 32-bit range (not a number gives 0).
int32_t StoredCoordinate(float v)
{
    // Only NaN differs from itself. It has to go first, because clamp would pass it on to the
    // integer conversion, which is undefined for it.
    if (!(v == v))
        return 0;
    const double limit = double(std::numeric_limits<int32_t>::max());
    return int32_t(std::clamp(double(v), -limit, limit));
}

// A picture of the size, reused when it already has it, filled with the colour.
void PreparePicture(std::unique_ptr<Bitmap>& picture, uint32_t width, uint32_t height,
                    Colour fill)
{
    // Bitmap takes the height before the width.
    if (!picture || picture->width != width || picture->height != height ||
        picture->format != Display::kBitmap32)
        picture = std::make_unique<Bitmap>(height, width, Display::kBitmap32);
    // Memory order is bits 16 to 23, 8 to 15, 0 to 7, then the top byte: 0xFF102030 is stored as
    // 10 20 30 FF.
    const uint8_t bgra[4] = {uint8_t(fill >> 16), uint8_t(fill >> 8), uint8_t(fill),
                             uint8_t(fill >> 24)};
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* p = picture->pixels + y * picture->RowBytes();
        for (uint32_t x = 0; x < width; ++x, p += 4)
            std::copy(bgra, bgra + 4, p);
    }
}

// Rounds an odd number up to the next even one: 13 becomes 14, 14 stays.
uint32_t EvenUp(uint32_t v) { return v + (v & 1); }

}  // namespace

CharacterMarkerSymbol::CharacterMarkerSymbol() = default;
CharacterMarkerSymbol::~CharacterMarkerSymbol() = default;

// The order and width of the fields are the stored format, and Load reads them in the same
// sequence. The box goes out as x2, y2, x1, y1 in whole numbers, so a corner at 10.7 comes back as
// 10.
void CharacterMarkerSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kCharacterMarkerTag);
    MarkerSymbol::Save(stream);
    WriteVarUInt(stream, uint32_t(glyph_.size()));
    stream.Write(glyph_.data(), glyph_.size());
    WriteInt32(stream, int32_t(haloColor_));
    WriteDouble(stream, haloSize_);
    WriteInt32(stream, int32_t(bgColor_));
    WriteByte(stream, uint8_t(vAlignment_));
    WriteByte(stream, uint8_t(hAlignment_));
    WriteByte(stream, transparent_ ? 1 : 0);
    WriteInt32(stream, StoredCoordinate(box_.x2));
    WriteInt32(stream, StoredCoordinate(box_.y2));
    WriteInt32(stream, StoredCoordinate(box_.x1));
    WriteInt32(stream, StoredCoordinate(box_.y1));
    WriteDouble(stream, baseSize_);
    WriteDouble(stream, baseWidth_);
    WriteDouble(stream, baseHeigh_);
    SaveFont(font_, stream);
    WriteInt32(stream, fontValue_);
}

void CharacterMarkerSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    MarkerSymbol::Load(stream);
    const uint32_t length = ReadVarUInt(stream);
    // The count is checked before it sizes the buffer; keep this ahead of the allocation.
    CheckCount(header, length, 1);
    ravel::blob_t glyph;
    if (length) {
        glyph = ravel::blob_t(size_t{length});
        stream.Read(glyph.get_buffer(), length);
        glyph.release_buffer();
    }
    glyph_ = glyph;
    haloColor_ = Colour(ReadInt32(stream));
    haloSize_ = ReadDouble(stream);
    bgColor_ = Colour(ReadInt32(stream));
    vAlignment_ = ReadByte(stream);
    hAlignment_ = ReadByte(stream);
    // Any byte other than 1 loads as not transparent.
    transparent_ = ReadByte(stream) == 1;
    box_.x2 = float(ReadInt32(stream));
    box_.y2 = float(ReadInt32(stream));
    box_.x1 = float(ReadInt32(stream));
    box_.y1 = float(ReadInt32(stream));
    baseSize_ = ReadDouble(stream);
    baseWidth_ = ReadDouble(stream);
    baseHeigh_ = ReadDouble(stream);
    LoadFont(font_, stream);
    fontValue_ = ReadInt32(stream);
    SkipSection(header);
    MarkDirty();
}

void CharacterMarkerSymbol::Recompute(const DrawContext& context)
{
    MarkerSymbol::Recompute(context);
    const DisplayTransformation* t = context.transformation;
    size_ = SizeToDevice(ScaleDependent(), Size(), t);
    const float halo = haloSize_ != 0 ? SizeToDevice(ScaleDependent(), haloSize_, t) : 0.0f;
    // A base size of 0 makes k infinite or NaN. Nothing is converted to an integer until the
    // usable test below has ruled that out.
    const double k = double(size_) / baseSize_;
    const double cw = k * baseWidth_ + 2, ch = k * baseHeigh_ + 2;
    // The cell turned about its centre: the picture holds its bounding box.
    const double a = -TotalAngle() * kRadiansPerDegree;
    const double c = std::cos(a), s = std::sin(a);
    // Width and height of the turned cell's bounding box. With k 0.2, base width 50 and base
    // height 80 the cell is 12 by 18; at angle 0 that gives j = 13 and i = 19, and without a halo
    // a picture of 14 by 20.
    const double spanX = std::fabs(cw * c) + std::fabs(ch * s);
    const double spanY = std::fabs(cw * s) + std::fabs(ch * c);
    const double j = std::trunc(spanX + 1), i = std::trunc(spanY + 1);
    // A negative or NaN halo becomes 0 here.
    const double h = std::max(0.0, double(halo));
    // The extra 1 leaves room for EvenUp: without a halo, j = 4095 rounds up to 4096 and passes,
    // while j = 4096 is refused. This also keeps the casts to uint32_t below in range.
    const bool usable = baseSize_ > 0 && std::isfinite(k) && std::isfinite(j) &&
                        std::isfinite(i) && std::isfinite(h) && std::isfinite(a) &&
                        j + std::trunc(2 * h) + 1 <= kMaxPictureSide &&
                        i + std::trunc(2 * h) + 1 <= kMaxPictureSide;
    // Dropping both pictures keeps those of an earlier Recompute from being drawn at a size that
    // no longer applies.
    if (!usable || j <= 1 || i <= 1) {
        glyphPicture_.reset();
        haloPicture_.reset();
        return;
    }
    const uint32_t q = EvenUp(uint32_t(j)) + uint32_t(2 * h);
    const uint32_t r = EvenUp(uint32_t(i)) + uint32_t(2 * h);
    const Colour background = transparent_ ? 0u : bgColor_;
    PreparePicture(glyphPicture_, q, r, background);
    // Glyph units have y upward; the pictures are drawn with their first memory row at the
    // bottom, so glyph y = 0 goes to memory row 0 unchanged.
    const double cx = (double(box_.x1) + box_.x2) / 2, cy = (double(box_.y1) + box_.y2) / 2;
    GlyphTransform placement;
    placement.xx = k * c;
    placement.xy = -k * s;
    placement.yx = k * s;
    placement.yy = k * c;
    // Moves the box's centre to the picture's centre. With k 0.2, angle 0, cx 30 and q 14, tx is
    // -6 + 7 = 1, so glyph x 30 lands on 7. The halving in whole numbers matches the one in
    // Destination, which puts that centre on the marker point.
    placement.tx = -(placement.xx * cx + placement.xy * cy) + double(q / 2);
    placement.ty = -(placement.yx * cx + placement.yy * cy) + double(r / 2);
    RenderGlyph(*glyphPicture_, glyph_.data(), glyph_.size(), placement, Color(), 0);
    if (haloSize_ != 0 && h > 0) {
        PreparePicture(haloPicture_, q, r, background);
        RenderGlyph(*haloPicture_, glyph_.data(), glyph_.size(), placement, haloColor_,
                    2 * h + 1);
    } else {
        // Without this, a halo from an earlier Recompute would still be drawn after the halo was
        // switched off.
        haloPicture_.reset();
    }
}

// Reads glyphPicture_ without a test, so callers check it first. A 14 by 20 picture at (100, 50)
// with no offset covers (93, 40) to (107, 60).
RectF CharacterMarkerSymbol::Destination(const PointF& at) const
{
    const float hw = float(glyphPicture_->width >> 1), hh = float(glyphPicture_->height >> 1);
    const PointF o = DeviceOffset();
    return RectF(at.x - hw + o.x, at.y - hh + o.y, at.x + hw + o.x, at.y + hh + o.y);
}

void CharacterMarkerSymbol::DrawGlyphs(const DrawContext& context, const PointF* points,
                                       const int32_t* counts, int32_t partCount, bool drawHalo,
                                       bool drawGlyph)
{
    if (!glyphPicture_)
        return;
    Canvas& canvas = *context.canvas;
    for (int32_t p = 0; p < partCount; ++p)
        for (int32_t n = 0; n < counts[p]; ++n, ++points) {
            const RectF destination = Destination(*points);
            // With both flags set, a later point's halo can cover an earlier point's glyph;
            // separate calls for halos and glyphs avoid that.
            if (drawHalo && haloPicture_)
                canvas.DrawBitmap(haloPicture_.get(), destination, false, 255);
            if (drawGlyph)
                canvas.DrawBitmap(glyphPicture_.get(), destination, false, 255);
        }
}

int CharacterMarkerSymbol::DrawShape(const DrawContext& context, const PointF* points,
                                     const int32_t* counts, int32_t partCount)
{
    DrawGlyphs(context, points, counts, partCount, true, true);
    return 0;
}

// Only grows the caller's rectangle, which stays unchanged when there is no picture. The glyph
// picture's size already includes the room for the halo.
void CharacterMarkerSymbol::GetDeviceBounds(const PointF* points, const int32_t* counts,
                                            int32_t partCount, const DrawContext&, RectF& rect)
{
    if (!glyphPicture_)
        return;
    for (int32_t p = 0; p < partCount; ++p)
        for (int32_t n = 0; n < counts[p]; ++n, ++points)
            rect.Union(Destination(*points));
}

}  // namespace Mirelon::Mapping
