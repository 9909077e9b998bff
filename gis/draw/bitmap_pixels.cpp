/*
 * Reads and rewrites picture pixels held in raw memory. GetBitmapPixel is the single decoder: it
 * finds the pixel's byte, then takes the colour from the palette or from the packed channels.
 * ConvertBitmapTo32 runs it over a whole picture and stores each colour word as blue, green, red,
 * alpha bytes. TintBitmap works apart from both, directly on 32-bit pixels.
 */
#include "gis/draw/bitmap_pixels.h"

#include <cstddef>

namespace Mirelon::Display {

namespace {

// Doubles let the difference go negative where unsigned arithmetic would wrap: a = 200, b = 100, v
// = 128 gives 149.8, cut to 149.
uint8_t TintChannel(uint32_t a, uint32_t b, uint32_t v)
{
    return uint8_t(double(a) + (double(b) - double(a)) * double(v) / 255.0);
}

// Nothing is masked here, so each argument must already lie in 0-255 or it spills into the next
// channel.
Colour Word(uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha)
{
    return (alpha << 24) | (blue << 16) | (green << 8) | red;
}

// Widens a five-bit channel the way rgb565 widens its channels: a plain shift.
uint32_t Widen5(uint32_t v) { return (v & 0x1f) << 3; }

}  // namespace

void TintBitmap(Bitmap& bitmap, Colour colourA, Colour colourB)
{
    if (bitmap.format != kBitmap32 || bitmap.pixels == nullptr)
        return;
    const size_t rowBytes = bitmap.RowBytes();
    // Byte offsets 0, 1, 2 are blue, green, red: bits 16-23, 8-15 and 0-7 of the colour words.
    const int shifts[3] = {16, 8, 0};
    for (uint32_t y = 0; y < bitmap.height; ++y) {
        uint8_t* p = bitmap.pixels + y * rowBytes;
        for (uint32_t x = 0; x < bitmap.width; ++x, p += 4)
            for (int c = 0; c < 3; ++c)
                p[c] = TintChannel((colourA >> shifts[c]) & 0xff, (colourB >> shifts[c]) & 0xff,
                                   p[c]);
    }
}

Colour GetBitmapPixel(const Bitmap& bitmap, int x, int y)
{
    if (bitmap.pixels == nullptr || x < 0 || y < 0 || uint32_t(x) >= bitmap.width ||
        uint32_t(y) >= bitmap.height)
        return 0;
    const int bpp = bitmap.BitsPerPixel();
    // Comes after the bounds test, so a pixel outside gives 0 even when the format is unknown.
    if (bpp == 0)
        return kOpaqueBlack;
    const uint8_t* p =
        bitmap.pixels + size_t(y) * bitmap.RowBytes() + size_t(x) * size_t(bpp) / 8;
    if (bpp <= 8) {
        if (bitmap.palette == nullptr)
            return kOpaqueBlack;
        uint32_t index = 0;
        switch (bitmap.format) {
        case kBitmap1:
            // The leftmost pixel is the highest bit: x = 10 reads byte 1, bit 5.
            index = (p[0] >> (7 - (x % 8))) & 1;
            break;
        case kBitmap4:
            // Even x takes the high half of the byte: x = 5 reads the low half of byte 2.
            index = (x % 2 == 0) ? p[0] >> 4 : p[0] & 0x0f;
            break;
        default:
            index = p[0];
            break;
        }
        // Pixel data may hold an index beyond the palette; this keeps the lookup inside it.
        if (index >= uint32_t(Bitmap::PaletteSize(bitmap.format)))
            return 0;
        return bitmap.palette[index];
    }
    switch (bitmap.format) {
    case kBitmap16d: {
        const uint32_t w = uint32_t(p[0]) | (uint32_t(p[1]) << 8);
        // Blue is the low five bits of the first byte; multiplying by 8 and masking drops the
        // green bits above them. White comes out as 248, 252, 248.
        return Word((w >> 8) & 0xf8, (w >> 3) & 0xfc, (p[0] * 8u) & 0xff, 255);
    }
    case kBitmap16a:
    case kBitmap16c: {
        // Red in bits 11-15, green 6-10, blue 1-5; format 3 keeps a one-bit alpha in bit 0.
        const uint32_t w = uint32_t(p[0]) | (uint32_t(p[1]) << 8);
        const uint32_t alpha = bitmap.format == kBitmap16a ? ((w & 1) ? 255 : 0) : 255;
        return Word(Widen5(w >> 11), Widen5(w >> 6), Widen5(w >> 1), alpha);
    }
    case kBitmap24:
        return Word(p[2], p[1], p[0], 255);
    case kBitmap32:
        return Word(p[2], p[1], p[0], p[3]);
    default:
        return kOpaqueBlack;
    }
}

bool ConvertBitmapTo32(Bitmap& target, const Bitmap& source)
{
    // Equal sizes keep every coordinate below in range for both pictures.
    if (target.format != kBitmap32 || target.pixels == nullptr || source.pixels == nullptr ||
        target.width != source.width || target.height != source.height)
        return false;
    // One pointer can run through all rows because 32-bit rows have no padding: their length is
    // exactly 4 * width.
    uint8_t* out = target.pixels;
    for (uint32_t y = 0; y < source.height; ++y)
        for (uint32_t x = 0; x < source.width; ++x, out += 4) {
            const Colour c = GetBitmapPixel(source, int(x), int(y));
            out[0] = uint8_t(c >> 16);
            out[1] = uint8_t(c >> 8);
            out[2] = uint8_t(c);
            out[3] = uint8_t(c >> 24);
        }
    return true;
}

}  // namespace Mirelon::Display
