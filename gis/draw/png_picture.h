// PNG pictures as Bitmaps, and the scale-and-rotate that picture fill symbols prepare their tile
// with.
#pragma once

#include "gis/draw/drawing_records.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Mirelon::Display {

// Decodes PNG data into bitmap: format 8 (blue, green, red, alpha) for pictures with alpha or a
// transparency chunk, else format 7 (blue, green, red); no palette; rows padded to 32 bits and
// stored bottom-up; owns its pixels. On failure (damaged, truncated or animated data, a side above
// 16384) the bitmap is left untouched and the result is false.
bool LoadPngFromMemory(const uint8_t* data, size_t length, Bitmap& bitmap);

// A new 32-bit bitmap of (trunc(width * scaleX)) x (trunc(height * scaleY)) pixels, all bytes 0
// where nothing is drawn, showing the picture scaled and, when the angle (degrees) differs from 0
// by more than 0.00001, turned about the new bitmap's centre; resampled bilinearly with
// anti-aliased edges. Rows of both are bottom-up in memory. Null when the source is not a 32-bit
// bitmap with pixels, a scale is not finite and positive, the angle is not finite, or a side of
// the result would be below 1 or above 16384.
std::unique_ptr<Bitmap> ScaleRotateBitmap(const Bitmap& bitmap, double scaleX, double scaleY,
                                          double angle);

}  // namespace Mirelon::Display
