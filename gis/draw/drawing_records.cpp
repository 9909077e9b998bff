/*
 * Implements the rectangle arithmetic, the two shared drawing records and the storage handling of
 * bitmaps. A bitmap's allocation and its deep copy both size their pixels through StorageBytes, so
 * one bound governs the two. The ownsPixels flag covers pixels and palette together, and Release
 * frees them only when it is set. A null pixels pointer is how allocation and copying report
 * failure.
 */
#include "gis/draw/drawing_records.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace Mirelon::Display {

bool RectF::Intersects(const RectF& other) const
{
    if (IsEmpty() || other.IsEmpty())
        return false;
    return other.x2 > x1 && other.x1 < x2 && other.y2 > y1 && other.y1 < y2;
}

void RectF::Intersect(const RectF& other)
{
    if (&other == this)
        return;
    // Disjoint inputs are not reset to the default value: x ranges 0 to 10 and 20 to 30 give x1 =
    // 20 and x2 = 10, so test the result with IsEmpty, not by comparing it with RectF().
    if (IsEmpty() || other.IsEmpty()) {
        *this = RectF();
        return;
    }
    x1 = std::max(x1, other.x1);
    y1 = std::max(y1, other.y1);
    x2 = std::min(x2, other.x2);
    y2 = std::min(y2, other.y2);
}

void RectF::Union(const RectF& other)
{
    // Empty operands are handled before the minima, since the corner (0, 0) of the default empty
    // value would otherwise pull the result to the origin.
    if (other.IsEmpty())
        return;
    if (IsEmpty()) {
        *this = other;
        return;
    }
    x1 = std::min(x1, other.x1);
    y1 = std::min(y1, other.y1);
    x2 = std::max(x2, other.x2);
    y2 = std::max(y2, other.y2);
}

const Pen& NoLinePen()
{
    static const Pen pen(true);
    return pen;
}

const Brush& NullBrush()
{
    static const Brush brush{kBrushNone, kOpaqueWhite, kOpaqueBlack, nullptr};
    return brush;
}

Font::Font() : face(u"Arial") {}

int Bitmap::BitsPerPixel(int32_t format)
{
    static constexpr int kBits[] = {1, 4, 8, 16, 16, 16, 16, 24, 32};
    return format >= 0 && format <= kBitmap32 ? kBits[format] : 0;
}

int Bitmap::PaletteSize(int32_t format)
{
    switch (format) {
    case kBitmap1: return 2;
    case kBitmap4: return 16;
    case kBitmap8: return 256;
    default: return 0;
    }
}

size_t Bitmap::RowBytes(uint32_t width, int32_t format)
{
    // Rounds the bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32
    // = 4 words, 16 bytes. An unknown format has 0 bits and gives 0.
    return (size_t(BitsPerPixel(format)) * width + 31) / 32 * 4;
}

namespace {

// Pixel storage of a size and format, or 0 when there is none to allocate or it would exceed the
// bound (which also keeps the multiplication from overflowing).
size_t StorageBytes(uint32_t width, uint32_t height, int32_t format)
{
    const size_t row = Bitmap::RowBytes(width, format);
    if (row == 0 || height == 0 || row > Bitmap::kMaxBytes / height)
        return 0;
    return row * height;
}

}  // namespace

Bitmap::Bitmap(uint32_t height_, uint32_t width_, int32_t format_) : format(format_)
{
    const size_t bytes = StorageBytes(width_, height_, format_);
    if (bytes == 0)
        return;
    pixels = new (std::nothrow) uint8_t[bytes];
    if (!pixels)
        return;
    const int entries = PaletteSize(format_);
    if (entries > 0) {
        palette = new (std::nothrow) Colour[size_t(entries)];
        if (!palette) {
            // ownsPixels is still false here, so the destructor would not free this block.
            delete[] pixels;
            pixels = nullptr;
            return;
        }
        std::fill_n(palette, entries, kOpaqueBlack);
    }
    // The size is set only once both allocations have succeeded, so a failed construction stays 0
    // x 0.
    width = width_;
    height = height_;
    ownsPixels = true;
}

Bitmap::Bitmap(const Bitmap& other)
{
    CopyFrom(other);
}

Bitmap& Bitmap::operator=(const Bitmap& other)
{
    if (&other != this) {
        // Without the self test this would free the very pixels about to be copied.
        Release();
        CopyFrom(other);
    }
    return *this;
}

// Borrowed pixels stay borrowed after a move; the source keeps only its format.
Bitmap::Bitmap(Bitmap&& other) noexcept
    : pixels(std::exchange(other.pixels, nullptr)),
      width(std::exchange(other.width, 0)),
      height(std::exchange(other.height, 0)),
      format(other.format),
      palette(std::exchange(other.palette, nullptr)),
      ownsPixels(std::exchange(other.ownsPixels, false))
{
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept
{
    if (&other != this) {
        Release();
        pixels = std::exchange(other.pixels, nullptr);
        width = std::exchange(other.width, 0);
        height = std::exchange(other.height, 0);
        format = other.format;
        palette = std::exchange(other.palette, nullptr);
        ownsPixels = std::exchange(other.ownsPixels, false);
    }
    return *this;
}

Bitmap::~Bitmap()
{
    Release();
}

// Width, height and format stay as they were; both assignments overwrite them straight afterwards.
void Bitmap::Release()
{
    if (ownsPixels) {
        delete[] pixels;
        delete[] palette;
    }
    pixels = nullptr;
    palette = nullptr;
    ownsPixels = false;
}

// Expects a released target. A source without pixels leaves the target without pixels and not
// owning. A palette format whose source carries no palette gets the fresh one (0xff000000
// entries) instead of reading through a null pointer.
void Bitmap::CopyFrom(const Bitmap& other)
{
    width = other.width;
    height = other.height;
    format = other.format;
    if (!other.pixels)
        return;
    const size_t bytes = StorageBytes(other.width, other.height, other.format);
    if (bytes == 0)
        return;
    Bitmap copy(other.height, other.width, other.format);
    if (!copy.pixels)
        return;
    // Even a source that borrows its pixels must hold full rows padded to 32 bits, as the byte
    // count is computed from its size and format.
    std::memcpy(copy.pixels, other.pixels, bytes);
    if (copy.palette && other.palette)
        std::memcpy(copy.palette, other.palette, sizeof(Colour) * size_t(PaletteSize(format)));
    pixels = std::exchange(copy.pixels, nullptr);
    palette = std::exchange(copy.palette, nullptr);
    ownsPixels = true;
    copy.ownsPixels = false;
}

bool DoublesNearlyEqual(double a, double b)
{
    // The tolerance is absolute: 1.0 matches 1.000005 but not 1.00002.
    const double e = double(0.00001f);
    return a - e < b && b < a + e;
}

}  // namespace Mirelon::Display
