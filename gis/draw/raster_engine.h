// Inside the raster canvases: the rasteriser, its stroke pipelines and the pixel formats over
// each kind of pixel memory. Only the raster canvas sources include this header.
#pragma once

#include "gis/draw/clip_region.h"
#include "gis/draw/drawing_records.h"
#include "gis/draw/path_source.h"
#include "gis/draw/pixel_blender.h"

#include <agg_basics.h>
#include <agg_color_rgba.h>
#include <agg_conv_dash.h>
#include <agg_conv_stroke.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_renderer_base.h>
#include <agg_rendering_buffer.h>
#include <agg_renderer_scanline.h>
#include <agg_scanline_u.h>
#include <agg_span_allocator.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Mirelon::Display::detail {

inline agg::rgba8 ToAgg(Colour c)
{
    return agg::rgba8(c & 0xff, (c >> 8) & 0xff, (c >> 16) & 0xff, c >> 24);
}

inline Colour FromChannels(uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    return MakeColour(uint8_t(r), uint8_t(g), uint8_t(b), uint8_t(a));
}

// Colours of a span of pixels, generated on demand (patterns, gradients).
class SpanSource {
public:
    virtual ~SpanSource() = default;
    virtual void Generate(agg::rgba8* span, int x, int y, unsigned length) = 0;
};

// 32-bit pixels, bytes blue, green, red, alpha.
struct Bgra32Pixels {
    uint8_t* firstRow = nullptr;  // row 0 of drawing coordinates
    ptrdiff_t stride = 0;

    uint8_t* At(int x, int y) const { return firstRow + y * stride + ptrdiff_t(x) * 4; }
    Colour Get(int x, int y) const
    {
        const uint8_t* p = At(x, y);
        return FromChannels(p[2], p[1], p[0], p[3]);
    }
    void Copy(int x, int y, const agg::rgba8& c) { CopyPixel32(At(x, y), c.r, c.g, c.b, c.a); }
    // Copy of len pixels from (x, y) rightward: one 32-bit store each.
    void CopyRow(int x, int y, unsigned len, const agg::rgba8& c)
    {
        const uint8_t bytes[4] = {c.b, c.g, c.r, c.a};
        uint32_t word;
        std::memcpy(&word, bytes, 4);
        uint8_t* p = At(x, y);
        for (unsigned i = 0; i < len; ++i)
            std::memcpy(p + size_t(i) * 4, &word, 4);
    }
    // The colour words only, as Put writes them.
    void CopyColourRow(int x, int y, unsigned len, const agg::rgba8& c) { CopyRow(x, y, len, c); }
    void Blend(int x, int y, const agg::rgba8& c, unsigned cover)
    {
        BlendPixel32(At(x, y), c.r, c.g, c.b, EffectiveAlpha(c.a, cover));
    }
    // Blend of len pixels from (x, y) rightward, pixel i at coverage covers[i].
    void BlendCoverRow(int x, int y, unsigned len, const agg::rgba8& c, const uint8_t* covers)
    {
        BlendCoverRow32(At(x, y), int(len), c.r, c.g, c.b, c.a, covers);
    }
    // Blend of len colours from (x, y) rightward, at coverage covers[i] or, without covers,
    // cover.
    void BlendColourRow(int x, int y, unsigned len, const agg::rgba8* colours,
                        const uint8_t* covers, unsigned cover)
    {
        static_assert(sizeof(agg::rgba8) == 4, "colours are read as bytes red, green, blue, alpha");
        BlendColourRow32(At(x, y), reinterpret_cast<const uint8_t*>(colours), int(len), covers,
                         cover);
    }
};

// rgb565 pixels, with an optional alpha plane addressed by the same (x, y).
struct Rgb565Pixels {
    uint8_t* firstRow = nullptr;
    ptrdiff_t stride = 0;
    AlphaPlane alpha;  // bytes null: no alpha plane, pixels read opaque

    uint16_t* At(int x, int y) const
    {
        return reinterpret_cast<uint16_t*>(firstRow + y * stride) + x;
    }
    uint8_t& AlphaAt(int x, int y) const
    {
        return alpha.bytes[ptrdiff_t(y) * alpha.stride + x];
    }
    Colour Get(int x, int y) const
    {
        const uint16_t p = *At(x, y);
        return FromChannels(Rgb565Red(p), Rgb565Green(p), Rgb565Blue(p),
                            alpha.bytes ? AlphaAt(x, y) : 255);
    }
    void Copy(int x, int y, const agg::rgba8& c)
    {
        *At(x, y) = ToRgb565(c.r, c.g, c.b);
        if (alpha.bytes)
            AlphaAt(x, y) = c.a;
    }
    void CopyRow(int x, int y, unsigned len, const agg::rgba8& c)
    {
        CopyColourRow(x, y, len, c);
        if (alpha.bytes)
            std::memset(&AlphaAt(x, y), c.a, len);
    }
    // The colour words only, leaving the alpha plane.
    void CopyColourRow(int x, int y, unsigned len, const agg::rgba8& c)
    {
        const uint16_t word = ToRgb565(c.r, c.g, c.b);
        uint16_t* p = At(x, y);
        for (unsigned i = 0; i < len; ++i)
            p[i] = word;
    }
    // The alpha plane combines the same effective alpha the channels move by, so that it holds
    // what a 32-bit pixel's alpha would, and a transparent colour adds no alpha at partly
    // covered edges (a value grown from the coverage alone would leave such a fringe).
    void Blend(int x, int y, const agg::rgba8& c, unsigned cover)
    {
        const uint32_t a = EffectiveAlpha(c.a, cover);
        BlendPixel565(At(x, y), c.r, c.g, c.b, a);
        if (alpha.bytes)
            AlphaAt(x, y) = CombineAlpha(AlphaAt(x, y), a);
    }
};

// The pixel format the base renderer writes through: every pixel it copies or blends is first
// tested against the clip region when the region is active. Coordinates arrive already cut to
// the base renderer's clip box, which lies inside the surface.
template <class Pixels>
class ClippedPixelFormat {
public:
    using color_type = agg::rgba8;
    using value_type = agg::int8u;
    using calc_type = color_type::calc_type;
    using row_data = agg::rendering_buffer::row_data;

    ClippedPixelFormat(Pixels& pixels, int width, int height, const ClipRegion& region,
                       const bool& regionActive)
        : pixels_(pixels), width_(width), height_(height), region_(region), active_(regionActive)
    {
    }

    unsigned width() const { return unsigned(width_); }
    unsigned height() const { return unsigned(height_); }
    bool Admits(int x, int y) const { return !active_ || region_.Contains(x, y); }

    color_type pixel(int x, int y) const { return ToAgg(pixels_.Get(x, y)); }
    void copy_pixel(int x, int y, const color_type& c)
    {
        if (Admits(x, y))
            pixels_.Copy(x, y, c);
    }
    void blend_pixel(int x, int y, const color_type& c, agg::int8u cover)
    {
        if (Admits(x, y))
            pixels_.Blend(x, y, c, cover);
    }
    void copy_hline(int x, int y, unsigned len, const color_type& c)
    {
        if (!active_) {
            pixels_.CopyRow(x, y, len, c);
            return;
        }
        for (unsigned i = 0; i < len; ++i)
            copy_pixel(x + int(i), y, c);
    }
    void copy_vline(int x, int y, unsigned len, const color_type& c)
    {
        for (unsigned i = 0; i < len; ++i)
            copy_pixel(x, y + int(i), c);
    }
    // An opaque colour over a fully covered pixel blends to the colour itself (alpha 255, also in
    // an alpha plane), so such runs are stored without blending.
    void blend_hline(int x, int y, unsigned len, const color_type& c, agg::int8u cover)
    {
        if (c.a == 255 && cover == 255) {
            copy_hline(x, y, len, c);
            return;
        }
        for (unsigned i = 0; i < len; ++i)
            blend_pixel(x + int(i), y, c, cover);
    }
    void blend_vline(int x, int y, unsigned len, const color_type& c, agg::int8u cover)
    {
        for (unsigned i = 0; i < len; ++i)
            blend_pixel(x, y + int(i), c, cover);
    }
    void blend_solid_hspan(int x, int y, unsigned len, const color_type& c,
                           const agg::int8u* covers)
    {
        if constexpr (std::is_same_v<Pixels, Bgra32Pixels>) {
            if (!active_) {
                pixels_.BlendCoverRow(x, y, len, c, covers);
                return;
            }
        }
        if (c.a != 255) {
            if (!active_) {
                for (unsigned i = 0; i < len; ++i)
                    pixels_.Blend(x + int(i), y, c, covers[i]);
                return;
            }
            for (unsigned i = 0; i < len; ++i)
                blend_pixel(x + int(i), y, c, covers[i]);
            return;
        }
        for (unsigned i = 0; i < len;) {
            if (covers[i] != 255) {
                if (!active_)
                    pixels_.Blend(x + int(i), y, c, covers[i]);
                else
                    blend_pixel(x + int(i), y, c, covers[i]);
                ++i;
                continue;
            }
            unsigned end = i + 1;
            while (end < len && covers[end] == 255)
                ++end;
            copy_hline(x + int(i), y, end - i, c);
            i = end;
        }
    }
    void blend_solid_vspan(int x, int y, unsigned len, const color_type& c,
                           const agg::int8u* covers)
    {
        for (unsigned i = 0; i < len; ++i)
            blend_pixel(x, y + int(i), c, covers[i]);
    }
    void copy_color_hspan(int x, int y, unsigned len, const color_type* colors)
    {
        for (unsigned i = 0; i < len; ++i)
            copy_pixel(x + int(i), y, colors[i]);
    }
    void copy_color_vspan(int x, int y, unsigned len, const color_type* colors)
    {
        for (unsigned i = 0; i < len; ++i)
            copy_pixel(x, y + int(i), colors[i]);
    }
    void blend_color_hspan(int x, int y, unsigned len, const color_type* colors,
                           const agg::int8u* covers, agg::int8u cover)
    {
        if constexpr (std::is_same_v<Pixels, Bgra32Pixels>) {
            if (!active_) {
                pixels_.BlendColourRow(x, y, len, colors, covers, cover);
                return;
            }
        }
        for (unsigned i = 0; i < len; ++i)
            blend_pixel(x + int(i), y, colors[i], covers ? covers[i] : cover);
    }
    void blend_color_vspan(int x, int y, unsigned len, const color_type* colors,
                           const agg::int8u* covers, agg::int8u cover)
    {
        for (unsigned i = 0; i < len; ++i)
            blend_pixel(x, y + int(i), colors[i], covers ? covers[i] : cover);
    }

private:
    Pixels& pixels_;
    int width_;
    int height_;
    const ClipRegion& region_;
    const bool& active_;
};

// What every raster canvas draws with: the rasteriser (non-zero rule, linear coverage), the
// path source and its offset stage, the solid and the dashed stroke pipelines, and the pixel
// surface behind its base renderer.
class RasterEngine {
public:
    RasterEngine(int width, int height) : width(width), height(height) {}
    virtual ~RasterEngine() = default;
    RasterEngine(const RasterEngine&) = delete;
    RasterEngine& operator=(const RasterEngine&) = delete;

    // The base renderer's clip box, inclusive, already cut to the surface; x1 > x2 admits
    // nothing.
    virtual void SetRendererClip(int x1, int y1, int x2, int y2) = 0;
    virtual agg::rect_i RendererClip() const = 0;
    // Renders what was added to the rasteriser.
    virtual void RenderSolid(const agg::rgba8& colour) = 0;
    virtual void RenderSpans(SpanSource& spans) = 0;
    // Direct pixel access; callers pass coordinates inside the surface.
    virtual Colour Get(int x, int y) const = 0;
    virtual void Put(int x, int y, Colour colour) = 0;
    // Put of len pixels from (x, y) rightward, all inside the surface.
    virtual void PutRow(int x, int y, int len, Colour colour) = 0;
    // Every pixel of the surface; colour 0 may zero-fill the memory.
    virtual void Fill(Colour colour) = 0;
    // The alpha plane, when the surface has one.
    virtual AlphaPlane* Alpha() { return nullptr; }
    // The 32-bit pixel memory in drawing coordinates; null for other layouts.
    virtual const Bgra32Pixels* Pixels32() const = 0;
    // Blends one pixel by the surface's rule (alpha plane included), whatever the clip; callers
    // pass coordinates inside the surface.
    virtual void BlendPixel(int x, int y, const agg::rgba8& colour, unsigned cover) = 0;
    // Blends the colour over a row of pixels with per-pixel coverage, through the clip box and
    // the clip region.
    virtual void BlendCoverSpan(int x, int y, int length, const agg::rgba8& colour,
                                const uint8_t* covers) = 0;

    const int width;
    const int height;
    ClipRegion region;
    bool regionActive = false;
    agg::rasterizer_scanline_aa<> rasteriser;
    agg::scanline_u8 scanline;
    CanvasPathSource path;
    OffsetStage offsetStage{&path};
    agg::conv_stroke<OffsetStage> solidStroke{offsetStage};
    agg::conv_dash<OffsetStage> dash{offsetStage};
    agg::conv_stroke<agg::conv_dash<OffsetStage>> dashedStroke{dash};
    // The vertices the outlines have handed the rasteriser: the work of the stroker.
    int64_t outlineVertices = 0;
};

}  // namespace Mirelon::Display::detail

namespace Mirelon::Display::detail {

// Renders what was added to the rasteriser with a 32-bit picture repeated endlessly in both
// directions: surface pixel (x, y) shows picture pixel ((x + ox) mod width, (y + oy) mod height),
// (ox, oy) being the brush origin truncated to whole pixels, picture rows read from the last row
// in memory upward. The picture's own colours and alpha are used as they are. Nothing for a
// picture that is not 32 bits per pixel or has no pixels.
void RenderPattern(RasterEngine& engine, const Bitmap& picture, const PointF& brushOrigin);

// Largest number of dash and gap lengths a dashed stroke uses (16 pairs).
inline constexpr size_t kMaxDashLengths = 32;

}  // namespace Mirelon::Display::detail
