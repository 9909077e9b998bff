/*
 * Points a row accessor at 32-bit pixels, borrowed from a caller's bitmap or newly allocated, so
 * that row y starts at firstRow + y * stride either way. Each constructor checks its input first
 * and returns early on bad input, leaving both members in their default state.
 */
#include "gis/draw/pixel_buffer.h"

#include <cmath>
#include <cstring>

namespace Mirelon::Display {

PixelBuffer::PixelBuffer(const Bitmap& bitmap)
{
    if (!bitmap.pixels || bitmap.format != kBitmap32 || bitmap.width > INT32_MAX / 4 ||
        bitmap.height > INT32_MAX)
        return;
    bitmap_.pixels = bitmap.pixels;
    bitmap_.width = bitmap.width;
    bitmap_.height = bitmap.height;
    rows_ = {bitmap.pixels, int32_t(bitmap.width), int32_t(bitmap.height),
             ptrdiff_t(4) * ptrdiff_t(bitmap.width)};
}

PixelBuffer::PixelBuffer(float width, float height, bool bottomUp)
{
    // Truncated sizes; negative or non-finite ones give an empty buffer.
    if (!(width >= 1 && height >= 1 && width < float(INT32_MAX / 4) && height < float(INT32_MAX)))
        return;
    Bitmap own(uint32_t(height), uint32_t(width), kBitmap32);
    if (!own.pixels)
        return;
    std::memset(own.pixels, 0, own.RowBytes() * own.height);
    bitmap_ = std::move(own);
    const ptrdiff_t rowBytes = ptrdiff_t(4) * ptrdiff_t(bitmap_.width);
    rows_.width = int32_t(bitmap_.width);
    rows_.height = int32_t(bitmap_.height);
    if (bottomUp) {
        // Row 0 is the last in memory: for 3 x 2 pixels rowBytes is 12, row 0 starts at byte 12
        // and row 1, at stride -12, at byte 0.
        rows_.firstRow = bitmap_.pixels + rowBytes * ptrdiff_t(bitmap_.height - 1);
        rows_.stride = -rowBytes;
    } else {
        rows_.firstRow = bitmap_.pixels;
        rows_.stride = rowBytes;
    }
}

}  // namespace Mirelon::Display
