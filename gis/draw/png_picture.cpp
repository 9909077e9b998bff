/*
 * Turns PNG data into a Bitmap, and redraws a bitmap scaled and turned into a new 32-bit one.
 * Decoding fills a local bitmap through an allocation callback and hands it over only on success.
 * The redraw builds the map from source to result pixels, inverts it and rasterises a rectangle as
 * large as the result, with the sampler supplying the colours of the covered pixels.
 */
#include "gis/draw/png_picture.h"

#include "gis/draw/picture_sampler.h"
#include "platform/png_file.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace Mirelon::Display {

bool LoadPngFromMemory(const uint8_t* data, size_t length, Bitmap& bitmap)
{
    Bitmap decoded;
    const bool ok = platform::DecodePng(
        data, length, [&decoded](uint32_t width, uint32_t height, int bytesPerPixel) -> uint8_t* {
            // The bitmap can only be made once the decoder reports size and depth. If the
            // allocation fails, pixels is null and the check after the call gives false.
            decoded = Bitmap(height, width, bytesPerPixel == 4 ? kBitmap32 : kBitmap24);
            return decoded.pixels;
        });
    if (!ok || decoded.pixels == nullptr)
        return false;
    bitmap = std::move(decoded);
    return true;
}

std::unique_ptr<Bitmap> ScaleRotateBitmap(const Bitmap& bitmap, double scaleX, double scaleY,
                                          double angle)
{
    const detail::PictureRows source = detail::RowsOf(bitmap, false);
    if (source.firstRow == nullptr || !std::isfinite(scaleX) || !std::isfinite(scaleY) ||
        !(scaleX > 0) || !(scaleY > 0) || !std::isfinite(angle))
        return nullptr;
    constexpr double kMaxSide = platform::kMaxPngSide;
    // A 10 pixel side scaled by 0.05 truncates to 0 and is refused below, before the conversion to
    // uint32_t.
    const double w = std::trunc(source.width * scaleX), h = std::trunc(source.height * scaleY);
    if (!(w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide))
        return nullptr;
    auto result = std::make_unique<Bitmap>(uint32_t(h), uint32_t(w), kBitmap32);
    if (result->pixels == nullptr)
        return nullptr;
    std::memset(result->pixels, 0, result->RowBytes() * result->height);

    // Source pixels to result pixels: scale, then turn about the result's centre.
    detail::AffineMap toResult{scaleX, 0, 0, scaleY, 0, 0};
    if (std::fabs(angle) > 0.00001) {
        const double a = angle * std::numbers::pi / 180.0;
        const double c = std::cos(a), s = std::sin(a);
        const double cx = w / 2, cy = h / 2;
        // The offsets keep the centre (cx, cy) in place. With w = 100, h = 50 and 90 degrees they
        // are 75 and -25, so source corner (0, 0) lands at (75, -25), outside the result: the
        // bitmap does not grow to hold turned corners.
        toResult = detail::AffineMap{scaleX * c, scaleX * s, -scaleY * s, scaleY * c,
                                     cx - cx * c + cy * s, cy - cx * s - cy * c};
    }
    // Spans are generated per result pixel, so the sampler needs the way back to the source.
    detail::AffineMap toSource = toResult;
    if (!toSource.Invert())
        return nullptr;

    const detail::PictureRows target = detail::RowsOf(*result, false);
    detail::Bgra32Pixels pixels{const_cast<uint8_t*>(target.firstRow), target.stride};
    const ClipRegion noRegion;
    const bool regionActive = false;
    detail::ClippedPixelFormat<detail::Bgra32Pixels> format(pixels, target.width, target.height,
                                                            noRegion, regionActive);
    agg::renderer_base<detail::ClippedPixelFormat<detail::Bgra32Pixels>> base(format);
    agg::rasterizer_scanline_aa<> rasteriser;
    agg::scanline_u8 scanline;
    rasteriser.move_to_d(0, 0);
    rasteriser.line_to_d(w, 0);
    rasteriser.line_to_d(w, h);
    rasteriser.line_to_d(0, h);
    detail::PictureSampler sampler(source, toSource, true, 255);
    struct Generator {
        detail::PictureSampler* sampler;
        void prepare() {}
        void generate(agg::rgba8* span, int x, int y, unsigned length)
        {
            sampler->Generate(span, x, y, length);
        }
    } generator{&sampler};
    agg::span_allocator<agg::rgba8> allocator;
    agg::render_scanlines_aa(rasteriser, scanline, base, allocator, generator);
    return result;
}

}  // namespace Mirelon::Display
