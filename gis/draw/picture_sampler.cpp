#include "gis/draw/picture_sampler.h"

#include <algorithm>
#include <cmath>

namespace Mirelon::Display::detail {

bool AffineMap::Invert()
{
    const double det = sx * sy - shy * shx;
    if (!std::isfinite(det) || std::fabs(det) < 1e-300)
        return false;
    const double d = 1.0 / det;
    const AffineMap m = *this;
    sx = m.sy * d;
    sy = m.sx * d;
    shy = -m.shy * d;
    shx = -m.shx * d;
    tx = -m.tx * sx - m.ty * shx;
    ty = -m.tx * shy - m.ty * sy;
    return std::isfinite(tx) && std::isfinite(ty);
}

PictureRows RowsOf(const Bitmap& bitmap, bool topDownRows)
{
    if (bitmap.format != kBitmap32 || bitmap.pixels == nullptr || bitmap.width == 0 ||
        bitmap.height == 0 || bitmap.width > 0x7fffffffu || bitmap.height > 0x7fffffffu)
        return {};
    const ptrdiff_t rowBytes = ptrdiff_t(bitmap.RowBytes());
    PictureRows rows;
    rows.width = int(bitmap.width);
    rows.height = int(bitmap.height);
    rows.firstRow = topDownRows ? bitmap.pixels : bitmap.pixels + (rows.height - 1) * rowBytes;
    rows.stride = topDownRows ? rowBytes : -rowBytes;
    return rows;
}

PictureSampler::PictureSampler(const PictureRows& picture, const AffineMap& toPicture,
                               bool transparentOutside, int opacity)
    : picture_(picture),
      map_(toPicture),
      transparentOutside_(transparentOutside),
      opacity_(unsigned(std::clamp(opacity, 0, 255)))
{
}

agg::rgba8 PictureSampler::Sample(double u, double v) const
{
    // Pixel centres lie at half coordinates; the four pixels around the point share it, with
    // weights in 1/256.
    const double fx = u - 0.5, fy = v - 0.5;
    const double lowX = std::floor(fx), lowY = std::floor(fy);
    const int x0 = int(std::clamp(lowX, -2.0, double(picture_.width) + 1));
    const int y0 = int(std::clamp(lowY, -2.0, double(picture_.height) + 1));
    const uint32_t wx = uint32_t(std::clamp(fx - lowX, 0.0, 1.0) * 256.0);
    const uint32_t wy = uint32_t(std::clamp(fy - lowY, 0.0, 1.0) * 256.0);
    const uint32_t weights[4] = {(256 - wx) * (256 - wy), wx * (256 - wy), (256 - wx) * wy,
                                 wx * wy};
    const uint8_t* taps[4];
    if (x0 >= 0 && y0 >= 0 && x0 + 1 < picture_.width && y0 + 1 < picture_.height) {
        const uint8_t* p = picture_.firstRow + y0 * picture_.stride + ptrdiff_t(x0) * 4;
        taps[0] = p;
        taps[1] = p + 4;
        taps[2] = p + picture_.stride;
        taps[3] = p + picture_.stride + 4;
        const uint8_t alpha = taps[0][3];
        if (taps[1][3] == alpha && taps[2][3] == alpha && taps[3][3] == alpha) {
            // One alpha over the neighbourhood: alpha weighting cancels, a plain weighted mean.
            if (alpha == 0)
                return agg::rgba8(0, 0, 0, 0);
            uint32_t c[3];
            for (int k = 0; k < 3; ++k)
                c[k] = (taps[0][k] * weights[0] + taps[1][k] * weights[1] +
                        taps[2][k] * weights[2] + taps[3][k] * weights[3] + 32768) >> 16;
            return agg::rgba8(c[2], c[1], c[0], alpha * (opacity_ + 1) >> 8);
        }
    } else {
        for (int k = 0; k < 4; ++k) {
            int px = x0 + (k & 1), py = y0 + (k >> 1);
            if (px < 0 || py < 0 || px >= picture_.width || py >= picture_.height) {
                if (transparentOutside_) {
                    taps[k] = nullptr;
                    continue;
                }
                px = std::clamp(px, 0, picture_.width - 1);
                py = std::clamp(py, 0, picture_.height - 1);
            }
            taps[k] = picture_.firstRow + py * picture_.stride + ptrdiff_t(px) * 4;
        }
    }
    uint32_t sumA = 0, sumR = 0, sumG = 0, sumB = 0;
    for (int k = 0; k < 4; ++k) {
        const uint8_t* p = taps[k];
        if (weights[k] == 0 || p == nullptr)
            continue;
        const uint32_t wa = (weights[k] * p[3]) >> 8;  // at most 255 * 256
        sumA += wa;
        sumB += wa * p[0] >> 8;
        sumG += wa * p[1] >> 8;
        sumR += wa * p[2] >> 8;
    }
    if (sumA == 0)
        return agg::rgba8(0, 0, 0, 0);
    // sumA is alpha * 256; the colour sums carry the same factor divided by 256 once more.
    const uint32_t r = std::min<uint32_t>(255, (sumR * 256 + sumA / 2) / sumA);
    const uint32_t g = std::min<uint32_t>(255, (sumG * 256 + sumA / 2) / sumA);
    const uint32_t b = std::min<uint32_t>(255, (sumB * 256 + sumA / 2) / sumA);
    const uint32_t a = std::min<uint32_t>(255, (sumA + 128) >> 8);
    return agg::rgba8(r, g, b, a * (opacity_ + 1) >> 8);
}

void PictureSampler::Generate(agg::rgba8* span, int x, int y, unsigned length)
{
    double u = x + 0.5, v = y + 0.5;
    map_.Apply(&u, &v);
    for (unsigned i = 0; i < length; ++i) {
        span[i] = Sample(u, v);
        u += map_.sx;
        v += map_.shy;
    }
}

}  // namespace Mirelon::Display::detail
