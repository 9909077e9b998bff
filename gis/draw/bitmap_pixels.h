// Free functions on Bitmap records that picture symbols and map elements share: the two-colour
// recolouring of a 32-bit picture, reading one pixel of a picture of any format, and converting a
// whole picture to 32 bits. None keeps state.
//
// Pixel addresses follow memory order: (x, y) is byte x * bits per pixel / 8 of memory row y,
// rows of ((bits per pixel * width + 31) / 32) * 4 bytes.
#pragma once

#include "gis/draw/drawing_records.h"

namespace Mirelon::Display {

// Recolours a 32-bit picture in place: each colour channel of value v moves from colourA's
// component (v = 0) to colourB's (v = 255), trunc(A + (B - A) * v / 255.0); alpha is kept. Any
// other format, and a picture without pixels, is left alone.
void TintBitmap(Bitmap& bitmap, Colour colourA, Colour colourB);

// The colour word (0xAABBGGRR) of the pixel. 1-, 4- and 8-bit pictures look the pixel up in the
// palette (0xff000000 without a palette); 16-bit formats widen each channel by shifting it left
// (rgb565: red << 3, green << 2, blue << 3; the 5-5-5 formats 3 and 5: each channel << 3, format
// 3's alpha bit giving 0 or 255); 24 bits are opaque; 32 bits carry alpha; format 4 and unknown
// formats give opaque black. 0 for a pixel outside the picture, a palette index past the palette,
// or a picture without pixels.
Colour GetBitmapPixel(const Bitmap& bitmap, int x, int y);

// Writes every pixel of source, converted by GetBitmapPixel, into target's 32-bit pixels in the
// same memory order. False, changing nothing, when the sizes differ, target is not 32 bits per
// pixel or either has no pixels.
bool ConvertBitmapTo32(Bitmap& target, const Bitmap& source);

}  // namespace Mirelon::Display
