// The glyph outline reader and renderer on AGG: its serialised integer path adaptor, curve
// flattening, stroke and anti-aliased scanline rasteriser. The one file of this folder that sees
// AGG.
#include "gis/map/glyph_picture.h"

#include <agg_basics.h>
#include <agg_conv_curve.h>
#include <agg_conv_stroke.h>
#include <agg_conv_transform.h>
#include <agg_path_storage_integer.h>
#include <agg_pixfmt_rgba.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_renderer_base.h>
#include <agg_renderer_scanline.h>
#include <agg_rendering_buffer.h>
#include <agg_scanline_u.h>
#include <agg_trans_affine.h>

#include <cmath>
#include <cstring>

namespace Mirelon::Mapping {

namespace {

constexpr unsigned kCoordShift = 6;  // fractional bits of a stored coordinate
// Farthest a transformed vertex may lie from the picture, in pixels. Curves are flattened before
// they are clipped, into steps of about a pixel, so a curve millions of pixels long would take
// the render thread with it; a glyph that far out is damaged (or absurdly scaled) and draws
// nothing.
constexpr double kVertexReach = 1 << 20;

using Adaptor = agg::serialized_integer_path_adaptor<int32_t, kCoordShift>;

int Command(const uint8_t* vertex)
{
    int32_t x, y;
    std::memcpy(&x, vertex, 4);
    std::memcpy(&y, vertex + 4, 4);
    return ((y & 1) << 1) | (x & 1);
}

// Whether every vertex lands within kVertexReach of the picture.
bool WithinReach(const uint8_t* data, size_t length, const GlyphTransform& t)
{
    for (size_t at = 0; at + kGlyphVertexBytes <= length; at += kGlyphVertexBytes) {
        int32_t x, y;
        std::memcpy(&x, data + at, 4);
        std::memcpy(&y, data + at + 4, 4);
        const double gx = double(x >> 1) / (1 << kCoordShift);
        const double gy = double(y >> 1) / (1 << kCoordShift);
        const double px = t.xx * gx + t.xy * gy + t.tx, py = t.yx * gx + t.yy * gy + t.ty;
        if (!(std::fabs(px) <= kVertexReach && std::fabs(py) <= kVertexReach))
            return false;
    }
    return true;
}

template <class Source>
void Render(Display::Bitmap& picture, Source& source, Display::Colour colour)
{
    agg::rendering_buffer rows(picture.pixels, picture.width, picture.height,
                               int(picture.RowBytes()));
    agg::pixfmt_bgra32_plain pixels(rows);
    agg::renderer_base<agg::pixfmt_bgra32_plain> base(pixels);
    // Clipping in double precision: coordinates of a damaged glyph may be far outside.
    agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl> rasteriser;
    rasteriser.clip_box(0, 0, picture.width, picture.height);
    rasteriser.filling_rule(agg::fill_non_zero);
    rasteriser.add_path(source);
    agg::scanline_u8 scanline;
    agg::render_scanlines_aa_solid(
        rasteriser, scanline, base,
        agg::rgba8(colour & 0xff, (colour >> 8) & 0xff, (colour >> 16) & 0xff, colour >> 24));
}

}  // namespace

size_t UsableGlyphBytes(const uint8_t* data, size_t length)
{
    const size_t vertices = data ? length / kGlyphVertexBytes : 0;
    for (size_t i = 0; i < vertices; ++i) {
        const int command = Command(data + i * kGlyphVertexBytes);
        const size_t following = command == 2 ? 1 : command == 3 ? 2 : 0;
        if (i + following >= vertices && following > 0)
            return 0;
        i += following;
    }
    return vertices * kGlyphVertexBytes;
}

void RenderGlyph(Display::Bitmap& picture, const uint8_t* data, size_t length,
                 const GlyphTransform& transform, Display::Colour colour, double strokeWidth)
{
    const size_t usable = UsableGlyphBytes(data, length);
    if (usable == 0 || !picture.pixels || picture.format != Display::kBitmap32 ||
        !WithinReach(data, usable, transform))
        return;
    // The adaptor's four-argument constructor leaves its scale unset; init sets every field.
    Adaptor path;
    path.init(data, unsigned(usable), 0, 0, 1.0);
    agg::trans_affine matrix(transform.xx, transform.yx, transform.xy, transform.yy,
                                   transform.tx, transform.ty);
    // Curves are flattened after the transform, so their steps suit the picture's pixels.
    agg::conv_transform<Adaptor> placed(path, matrix);
    agg::conv_curve<agg::conv_transform<Adaptor>> flat(placed);
    if (strokeWidth > 0) {
        agg::conv_stroke<agg::conv_curve<agg::conv_transform<Adaptor>>> stroke(flat);
        stroke.width(strokeWidth);
        Render(picture, stroke, colour);
    } else {
        Render(picture, flat, colour);
    }
}

}  // namespace Mirelon::Mapping
