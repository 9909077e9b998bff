#include "gis/draw/picture_sampler.h"

#include <algorithm>
#include <cmath>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// The four taps around a point: upper left, upper right, lower left, lower right, each null when
// it lies outside the picture and weighs nothing. wx and wy are the right and lower taps'
// weights in 1/256; tap k weighs its horizontal times its vertical weight, in 1/65536.

#if defined(__SSE2__)

// Lanes blue, green, red, alpha (each 0-255) as a colour, the alpha scaled by the opacity.
inline agg::rgba8 ToColour(__m128i bgra, unsigned opacity)
{
    const __m128i scale = _mm_setr_epi16(256, 256, 256, int16_t(opacity + 1), 0, 0, 0, 0);
    __m128i w = _mm_packs_epi32(bgra, bgra);
    w = _mm_srli_epi16(_mm_mullo_epi16(w, scale), 8);
    w = _mm_shufflelo_epi16(w, _MM_SHUFFLE(3, 0, 1, 2));  // red, green, blue, alpha
    const int32_t word = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
    static_assert(sizeof(agg::rgba8) == 4, "colours are stored as bytes red, green, blue, alpha");
    agg::rgba8 colour;
    std::memcpy(static_cast<void*>(&colour), &word, 4);
    return colour;
}

// The plain weighted mean of four taps of one alpha, the right taps beside the left ones in
// memory: each channel is (sum of tap x weight + 32768) >> 16, formed as a blend along the rows,
// (256 - wx) * left + wx * right, then down the column, which gives the same integer.
inline agg::rgba8 PlainMean(const uint8_t* const taps[4], uint32_t wx, uint32_t wy,
                            unsigned opacity)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i pairWeights = _mm_set1_epi32(int32_t(wx << 16 | (256 - wx)));
    // Left and right taps' channels side by side as 16-bit pairs (b, b', g, g', r, r', a, a'),
    // blended along the row by one multiply-add into 32-bit lanes of at most 255 * 256.
    auto alongRow = [&](const uint8_t* p) {
        const __m128i wide =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
        return _mm_cvtepi32_ps(
            _mm_madd_epi16(_mm_unpacklo_epi16(wide, _mm_srli_si128(wide, 8)), pairWeights));
    };
    // Down the column in single precision: every term is an integer below 2^24, so exact.
    const __m128 sum = _mm_add_ps(_mm_mul_ps(alongRow(taps[0]), _mm_set1_ps(float(256 - wy))),
                                  _mm_mul_ps(alongRow(taps[2]), _mm_set1_ps(float(wy))));
    return ToColour(
        _mm_srli_epi32(_mm_add_epi32(_mm_cvttps_epi32(sum), _mm_set1_epi32(32768)), 16), opacity);
}

// The alpha-weighted mean of the taps, so that transparent taps add no colour. Each tap's
// alpha weight is (weight x alpha) >> 8 and its colour terms (alpha weight x channel) >> 8; the
// colour is (sum of terms x 256 + alpha sum / 2) / alpha sum, the alpha (alpha sum + 128) >> 8.
// In single precision every product, sum and numerator is an integer below 2^24 and the alpha
// sum stays below 2^16, so the products are exact, multiplying by 1/256 and truncating shifts,
// and the correctly rounded quotients (below 256) truncate to the integer divisions' results.
inline agg::rgba8 WeightedMean(const uint8_t* const taps[4], uint32_t wx, uint32_t wy,
                               unsigned opacity)
{
    static constexpr uint8_t kNothing[4] = {};
    int32_t words[4];
    for (int k = 0; k < 4; ++k)
        std::memcpy(&words[k], taps[k] ? taps[k] : kNothing, 4);
    const __m128i pixels = _mm_setr_epi32(words[0], words[1], words[2], words[3]);
    const __m128i byte = _mm_set1_epi32(0xff);
    const __m128 oneIn256 = _mm_set1_ps(1.0f / 256);
    auto channel = [&](int shift) {
        return _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(pixels, shift), byte));
    };
    auto shifted = [&](__m128 product) {  // product >> 8, the product not negative
        return _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_mul_ps(product, oneIn256)));
    };
    const float fx = float(wx), fy = float(wy);
    const __m128 weights = _mm_mul_ps(_mm_setr_ps(256 - fx, fx, 256 - fx, fx),
                                      _mm_setr_ps(256 - fy, 256 - fy, fy, fy));
    __m128 alphaWeights = shifted(_mm_mul_ps(weights, channel(24)));
    __m128 blue = shifted(_mm_mul_ps(alphaWeights, channel(0)));
    __m128 green = shifted(_mm_mul_ps(alphaWeights, channel(8)));
    __m128 red = shifted(_mm_mul_ps(alphaWeights, channel(16)));
    // Lanes were taps; after the transpose they are channels, summed over the taps.
    _MM_TRANSPOSE4_PS(blue, green, red, alphaWeights);
    const __m128i sums = _mm_cvttps_epi32(
        _mm_add_ps(_mm_add_ps(blue, green), _mm_add_ps(red, alphaWeights)));
    const int32_t sumA = _mm_cvtsi128_si32(_mm_shuffle_epi32(sums, _MM_SHUFFLE(3, 3, 3, 3)));
    if (sumA == 0)
        return agg::rgba8(0, 0, 0, 0);
    const __m128i numerators = _mm_add_epi32(_mm_slli_epi32(sums, 8), _mm_set1_epi32(sumA / 2));
    __m128i colour = _mm_cvttps_epi32(
        _mm_div_ps(_mm_cvtepi32_ps(numerators), _mm_set1_ps(float(sumA))));
    // Quotients stay below 2^15, so the 16-bit minimum bounds the 32-bit lanes.
    colour = _mm_min_epi16(colour, byte);
    colour = _mm_insert_epi16(colour, std::min(255, (sumA + 128) >> 8), 6);
    return ToColour(colour, opacity);
}

#else

inline agg::rgba8 PlainMean(const uint8_t* const taps[4], uint32_t wx, uint32_t wy,
                            unsigned opacity)
{
    const uint32_t weights[4] = {(256 - wx) * (256 - wy), wx * (256 - wy), (256 - wx) * wy,
                                 wx * wy};
    uint32_t c[3];
    for (int k = 0; k < 3; ++k)
        c[k] = (taps[0][k] * weights[0] + taps[1][k] * weights[1] + taps[2][k] * weights[2] +
                taps[3][k] * weights[3] + 32768) >> 16;
    return agg::rgba8(c[2], c[1], c[0], taps[0][3] * (opacity + 1) >> 8);
}

inline agg::rgba8 WeightedMean(const uint8_t* const taps[4], uint32_t wx, uint32_t wy,
                               unsigned opacity)
{
    const uint32_t weights[4] = {(256 - wx) * (256 - wy), wx * (256 - wy), (256 - wx) * wy,
                                 wx * wy};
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
    return agg::rgba8(r, g, b, a * (opacity + 1) >> 8);
}

#endif

}  // namespace

PictureSampler::Axis PictureSampler::AxisOf(double t, int size)
{
    // Pixel centres lie at half coordinates.
    const double f = t - 0.5;
    const double low = std::floor(f);
    return Axis{int(std::clamp(low, -2.0, double(size) + 1)),
                uint32_t(std::clamp(f - low, 0.0, 1.0) * 256.0)};
}

[[gnu::always_inline]] inline agg::rgba8 PictureSampler::Sample(Axis x, Axis y) const
{
    const int x0 = x.low, y0 = y.low;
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
            return PlainMean(taps, x.weight, y.weight, opacity_);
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
    return WeightedMean(taps, x.weight, y.weight, opacity_);
}

[[gnu::always_inline]] inline agg::rgba8 PictureSampler::SampleAt(double u, double v) const
{
#if defined(__SSE2__)
    // Both axes at once. f = t - 0.5 as AxisOf forms it; f * 256 is exact, and its floor F
    // gives AxisOf's lower tap as F >> 8 and weight as F & 255 (f - floor(f) is exact too).
    // Far-out or undefined points take AxisOf itself.
    const __m128d scaled =
        _mm_mul_pd(_mm_sub_pd(_mm_setr_pd(u, v), _mm_set1_pd(0.5)), _mm_set1_pd(256.0));
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), scaled);
    if (_mm_movemask_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(1 << 30))) == 3) {
        const __m128i truncated = _mm_cvttpd_epi32(scaled);
        // Truncation rounds negative values up; there the floor is one less.
        const __m128i above = _mm_castpd_si128(_mm_cmplt_pd(scaled, _mm_cvtepi32_pd(truncated)));
        const __m128i floors =
            _mm_add_epi32(truncated, _mm_shuffle_epi32(above, _MM_SHUFFLE(3, 3, 2, 0)));
        const int32_t fx = _mm_cvtsi128_si32(floors);
        const int32_t fy = _mm_cvtsi128_si32(_mm_srli_si128(floors, 4));
        return Sample(Axis{std::clamp(fx >> 8, -2, picture_.width + 1), uint32_t(fx & 255)},
                      Axis{std::clamp(fy >> 8, -2, picture_.height + 1), uint32_t(fy & 255)});
    }
#endif
    return Sample(AxisOf(u, picture_.width), AxisOf(v, picture_.height));
}

agg::rgba8 PictureSampler::Sample(double u, double v) const { return SampleAt(u, v); }

void PictureSampler::Generate(agg::rgba8* span, int x, int y, unsigned length)
{
    double u = x + 0.5, v = y + 0.5;
    map_.Apply(&u, &v);
    if (map_.shy != 0 || map_.shx != 0) {
        for (unsigned i = 0; i < length; ++i, u += map_.sx, v += map_.shy)
            span[i] = SampleAt(u, v);
        return;
    }
    // Unturned and unsheared: v stays put along the row, and the columns' axes repeat for every
    // span that starts at the same x.
    if (columns_.size() < length || columnsX_ != x) {
        columns_.resize(length);
        columnWeights_.resize(size_t(length) * 8);
        columnsX_ = x;
        for (unsigned i = 0; i < length; ++i, u += map_.sx) {
            columns_[i] = AxisOf(u, picture_.width);
            std::fill_n(&columnWeights_[size_t(i) * 8], 4, float(256 - columns_[i].weight));
            std::fill_n(&columnWeights_[size_t(i) * 8 + 4], 4, float(columns_[i].weight));
        }
        // Columns run one way along a span, so its ends bound the picture columns it reaches.
        const int ends[2] = {columns_[0].low, columns_[length - 1].low};
        firstColumn_ = std::clamp(std::min(ends[0], ends[1]), 0, picture_.width - 1);
        const int last = std::clamp(std::max(ends[0], ends[1]) + 1, 0, picture_.width - 1);
        reachedColumns_ = last - firstColumn_ + 1;
        columnOffsets_.resize(length);
        for (unsigned i = 0; i < length; ++i) {
            const int offset = columns_[i].low - firstColumn_;
            columnOffsets_[i] = offset >= 0 && offset + 1 < reachedColumns_ ? offset
                                                                              : reachedColumns_ - 1;
        }
    }
    const Axis row = AxisOf(v, picture_.height);
    // Blending whole picture rows pays where the span reaches few more columns than it has
    // pixels; a picture shrunk further is sampled point by point.
    if (length > 0 && row.low >= 0 && row.low + 1 < picture_.height &&
        reachedColumns_ <= 2 * int64_t(length) + 2) {
        GenerateLevelRow(span, length, row);
        return;
    }
    for (unsigned i = 0; i < length; ++i)
        span[i] = Sample(columns_[i], row);
}

#if defined(__SSE2__)

// Four pixels at a time where all four have their taps inside the picture and of one alpha:
// the plain mean as PlainMean gives it, formed the other way round. The two picture rows are
// blended down each column once, top x (256 - wy) + bottom x wy (at most 255 x 256), and each
// pixel blends two such columns along the row, in single precision, exact as there.
void PictureSampler::GenerateLevelRow(agg::rgba8* span, unsigned length, Axis row)
{
    static_assert(sizeof(agg::rgba8) == 4, "colours are stored as bytes red, green, blue, alpha");
    const uint8_t* top = picture_.firstRow + row.low * picture_.stride;
    const uint8_t* bottom = top + picture_.stride;
    const int first = firstColumn_, count = reachedColumns_;
    // One column more than reached: a single column's blend stores a second, empty one.
    blendedRow_.resize(size_t(count + 1) * 4);
    blockAlpha_.resize(size_t(count) + 1);
    const __m128i zero = _mm_setzero_si128();
    const __m128i none = _mm_set1_epi32(-1);
    // Four columns at a time in 16-bit lanes: the weights sum to 256, so each blend is at
    // most 255 x 256 and fits; then widened to single precision for the pixels. Each column's
    // alpha when its two taps share one, else -1, goes to blockAlpha_ first.
    const __m128i upperWeight = _mm_set1_epi16(int16_t(256 - row.weight));
    const __m128i lowerWeight = _mm_set1_epi16(int16_t(row.weight));
    auto blendDown = [&](__m128i t, __m128i b, int k) {
        const __m128i blended = _mm_add_epi16(_mm_mullo_epi16(t, upperWeight),
                                              _mm_mullo_epi16(b, lowerWeight));
        _mm_storeu_ps(&blendedRow_[size_t(k) * 4],
                      _mm_cvtepi32_ps(_mm_unpacklo_epi16(blended, zero)));
        _mm_storeu_ps(&blendedRow_[size_t(k) * 4 + 4],
                      _mm_cvtepi32_ps(_mm_unpackhi_epi16(blended, zero)));
    };
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m128i t =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + ptrdiff_t(first + k) * 4));
        const __m128i b =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + ptrdiff_t(first + k) * 4));
        blendDown(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(b, zero), k);
        blendDown(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(b, zero), k + 2);
        const __m128i topAlpha = _mm_srli_epi32(t, 24);
        const __m128i same = _mm_cmpeq_epi32(topAlpha, _mm_srli_epi32(b, 24));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&blockAlpha_[size_t(k)]),
                         _mm_or_si128(_mm_and_si128(same, topAlpha), _mm_andnot_si128(same, none)));
    }
    for (; k < count; ++k) {
        const uint8_t* t = top + ptrdiff_t(first + k) * 4;
        const uint8_t* b = bottom + ptrdiff_t(first + k) * 4;
        int32_t words[2];
        std::memcpy(&words[0], t, 4);
        std::memcpy(&words[1], b, 4);
        blendDown(_mm_unpacklo_epi8(_mm_cvtsi32_si128(words[0]), zero),
                  _mm_unpacklo_epi8(_mm_cvtsi32_si128(words[1]), zero), k);
        blockAlpha_[size_t(k)] = t[3] == b[3] ? t[3] : -1;
    }
    // Then the alpha of each 2 x 2 block of one alpha, else -1; the last column has no right
    // neighbour in reach (the entry beyond it matches no column).
    blockAlpha_[size_t(count)] = -2;
    for (k = 0; k < count; ++k) {
        const int32_t alpha = blockAlpha_[size_t(k)];
        blockAlpha_[size_t(k)] = alpha == blockAlpha_[size_t(k) + 1] ? alpha : -1;
    }

    const int16_t opacity = int16_t(opacity_ + 1);
    const __m128i scale = _mm_setr_epi16(256, 256, 256, opacity, 256, 256, 256, opacity);
    const __m128 half = _mm_set1_ps(32768.0f);
    unsigned i = 0;
    for (; i + 4 <= length; i += 4) {
        const int* offsets = &columnOffsets_[i];
        const int32_t* alphas = blockAlpha_.data();
        if ((alphas[offsets[0]] | alphas[offsets[1]] | alphas[offsets[2]] | alphas[offsets[3]]) <
            0) {
            for (unsigned k = i; k < i + 4; ++k)
                span[k] = Sample(columns_[k], row);
            continue;
        }
        __m128i pixels[4];
        for (int k = 0; k < 4; ++k) {
            const float* left = &blendedRow_[size_t(offsets[k]) * 4];
            const float* weights = &columnWeights_[size_t(i + unsigned(k)) * 8];
            const __m128 sum =
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(left), _mm_loadu_ps(weights)),
                                      _mm_mul_ps(_mm_loadu_ps(left + 4), _mm_loadu_ps(weights + 4))),
                           half);
            pixels[k] = _mm_srli_epi32(_mm_cvttps_epi32(sum), 16);
        }
        // Channels to 16 bits, the alpha scaled by the opacity, reordered red, green, blue,
        // alpha, to bytes.
        auto twoPixels = [&](__m128i a, __m128i b) {
            const __m128i scaled = _mm_srli_epi16(_mm_mullo_epi16(_mm_packs_epi32(a, b), scale), 8);
            return _mm_shufflehi_epi16(_mm_shufflelo_epi16(scaled, _MM_SHUFFLE(3, 0, 1, 2)),
                                       _MM_SHUFFLE(3, 0, 1, 2));
        };
        // Taps of alpha 0 give a transparent black sample.
        const __m128i transparent = _mm_cmpeq_epi32(
            _mm_setr_epi32(alphas[offsets[0]], alphas[offsets[1]], alphas[offsets[2]],
                           alphas[offsets[3]]),
            zero);
        const __m128i colours = _mm_andnot_si128(
            transparent,
            _mm_packus_epi16(twoPixels(pixels[0], pixels[1]), twoPixels(pixels[2], pixels[3])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(span + i), colours);
    }
    for (; i < length; ++i)
        span[i] = Sample(columns_[i], row);
}

#else

void PictureSampler::GenerateLevelRow(agg::rgba8* span, unsigned length, Axis row)
{
    for (unsigned i = 0; i < length; ++i)
        span[i] = Sample(columns_[i], row);
}

#endif

}  // namespace Mirelon::Display::detail
