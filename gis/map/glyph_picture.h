// Glyph outlines stored with character markers, and their rendering into pictures.
//
// Glyph data: the serialised integer path of the font engine's glyph cache, a sequence of
// 8-byte vertices, each x then y as little-endian signed 32-bit integers. The coordinate is
// (value >> 1) / 64 (arithmetic shift: 6 fractional bits); the low bits give the command,
// ((y & 1) << 1) | (x & 1): 0 move to, 1 line to, 2 a quadratic curve's control point (its end
// point follows), 3 a cubic curve's first control point (the second control point and the end
// point follow). Each figure is closed when the next move to comes and at the end.
#pragma once

#include "gis/draw/drawing_records.h"

#include <cstddef>
#include <cstdint>

namespace Mirelon::Mapping {

inline constexpr size_t kGlyphVertexBytes = 8;

// Maps glyph units to picture pixels: x' = xx x + xy y + tx, y' = yx x + yy y + ty. Picture
// y = 0 is the first memory row.
struct GlyphTransform {
    double xx = 1, xy = 0, yx = 0, yy = 1, tx = 0, ty = 0;
};

// The bytes of whole vertices (a trailing part vertex is left out), or 0 when a curve lacks
// the points that must follow it: such data draws nothing.
size_t UsableGlyphBytes(const uint8_t* data, size_t length);

// Renders the glyph anti-aliased into a 32-bit picture (bytes blue, green, red, alpha, not
// premultiplied), blending the colour over what is there: filled (non-zero) when strokeWidth
// is 0, else its outline stroked that wide. Data that UsableGlyphBytes rejects, or with a vertex
// transformed more than a million pixels away, draws nothing.
void RenderGlyph(Display::Bitmap& picture, const uint8_t* data, size_t length,
                 const GlyphTransform& transform, Display::Colour colour, double strokeWidth);

}  // namespace Mirelon::Mapping
