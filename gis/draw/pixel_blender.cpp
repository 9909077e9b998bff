#include "gis/draw/pixel_blender.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Mirelon::Display {

namespace {

// Over an opaque pixel (d = 255) the denominator of the blend is 255 * 256 + a. Its numerators
// stay below 2^24, so multiplying by ceil(2^41 / denominator) and shifting right by 41 gives the
// exact integer quotient (the shift exceeds 24 plus the denominator's 16 bits), as the division
// would.
constexpr int kReciprocalShift = 41;

constexpr std::array<uint64_t, 256> OpaqueReciprocals()
{
    std::array<uint64_t, 256> table{};
    for (uint64_t a = 0; a < 256; ++a) {
        const uint64_t denominator = 255 * 256 + a;
        table[a] = ((uint64_t(1) << kReciprocalShift) + denominator - 1) / denominator;
    }
    return table;
}

constexpr std::array<uint64_t, 256> kOpaqueReciprocals = OpaqueReciprocals();

#if defined(__SSE2__)

// Blends four pixels: the source colours' blue, green and red in the low three bytes of each
// 32-bit lane (the top byte ignored), their effective alphas (0-255) in the lanes of a, over the
// destination pixels d.
//
// The rule's quotients are formed in single precision. Every term is an integer below 2^24 (a
// numerator is a weighted mean of two channels, at most 255 times its denominator, which stays
// below 2^16), so operands, products and sums are exact. A correctly rounded quotient below 256
// lies within 2^-17 of the true one, closer than the 1/denominator that separates a fraction
// from the next integer, so truncating it gives the integer division's result.
inline __m128i Blend4(__m128i s, __m128i a, __m128i d)
{
    const __m128i byte = _mm_set1_epi32(0xff);
    const __m128 k256 = _mm_set1_ps(256.0f);
    const __m128 fa = _mm_cvtepi32_ps(a);
    const __m128 fd = _mm_cvtepi32_ps(_mm_srli_epi32(d, 24));
    const __m128 sourceWeight = _mm_mul_ps(fa, k256);                   // a * 256
    const __m128 destinationWeight = _mm_mul_ps(fd, _mm_sub_ps(k256, fa));  // d * (256 - a)
    const __m128 denominator = _mm_add_ps(sourceWeight, destinationWeight);
    // a = d = 0 gives 0; such lanes keep the destination below, the divisor only stays defined.
    const __m128 divisor = _mm_max_ps(denominator, _mm_set1_ps(1.0f));
    auto channel = [&](int shift) {
        const __m128 c = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(s, shift), byte));
        const __m128 cd = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(d, shift), byte));
        const __m128 numerator =
            _mm_add_ps(_mm_mul_ps(c, sourceWeight), _mm_mul_ps(cd, destinationWeight));
        return _mm_slli_epi32(_mm_cvttps_epi32(_mm_div_ps(numerator, divisor)), shift);
    };
    const __m128i alpha = _mm_slli_epi32(_mm_srli_epi32(_mm_cvttps_epi32(denominator), 8), 24);
    const __m128i blended =
        _mm_or_si128(_mm_or_si128(channel(0), channel(8)), _mm_or_si128(channel(16), alpha));
    // a = 255 writes the colour with alpha 255, a = 0 leaves the pixel.
    const __m128i opaque = _mm_cmpeq_epi32(a, byte);
    const __m128i none = _mm_cmpeq_epi32(a, _mm_setzero_si128());
    const __m128i colour = _mm_or_si128(s, _mm_set1_epi32(int32_t(0xff000000u)));
    const __m128i kept = _mm_or_si128(_mm_and_si128(none, d), _mm_andnot_si128(none, blended));
    return _mm_or_si128(_mm_and_si128(opaque, colour), _mm_andnot_si128(opaque, kept));
}

// Four bytes widened to the 32-bit lanes.
inline __m128i Widen4(const uint8_t* bytes)
{
    int32_t word;
    std::memcpy(&word, bytes, 4);
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
}

// EffectiveAlpha lane by lane; both factors fit 16 bits and so does their product.
inline __m128i EffectiveAlpha4(__m128i alpha, __m128i coveragePlusOne)
{
    return _mm_srli_epi32(_mm_mullo_epi16(alpha, coveragePlusOne), 8);
}

// Blends a row four pixels at a time: group(i, &s, &a) gives the colours and effective alphas
// of pixels i..i+3 as Blend4 takes them, single(i) blends pixel i alone (the row's tail).
template <class Group, class Single>
void BlendRow(uint8_t* bgra, int n, Group group, Single single)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi32(0xff);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128i s, a;
        group(i, &s, &a);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(a, zero)) == 0xffff)
            continue;
        uint8_t* p = bgra + size_t(i) * 4;
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(a, full)) == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                             _mm_or_si128(s, _mm_set1_epi32(int32_t(0xff000000u))));
            continue;
        }
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), Blend4(s, a, d));
    }
    for (; i < n; ++i)
        single(i);
}

#else

template <class Group, class Single>
void BlendRow(uint8_t*, int n, Group, Single single)
{
    for (int i = 0; i < n; ++i)
        single(i);
}

#endif

}  // namespace

void BlendPixel32(uint8_t* bgra, uint8_t red, uint8_t green, uint8_t blue, uint32_t alpha)
{
    if (alpha == 0)
        return;
    if (alpha >= 255) {
        CopyPixel32(bgra, red, green, blue, 255);
        return;
    }
    const int32_t a = int32_t(alpha);
    const int32_t d = bgra[3];
    if (d == 0) {
        // Nothing beneath: the formula gives the colour itself with alpha a.
        CopyPixel32(bgra, red, green, blue, uint8_t(a));
        return;
    }
    if (d == 255) {
        const uint64_t reciprocal = kOpaqueReciprocals[std::size_t(a)];
        auto channel = [&](int32_t c, int32_t cd) {
            const uint64_t numerator = uint64_t(a * (c * 256 - cd * 255) + cd * 255 * 256);
            return uint8_t((numerator * reciprocal) >> kReciprocalShift);
        };
        bgra[0] = channel(blue, bgra[0]);
        bgra[1] = channel(green, bgra[1]);
        bgra[2] = channel(red, bgra[2]);
        bgra[3] = 255;
        return;
    }
    // Both terms are at most 255 * 256, so the denominator is positive whenever a > 0.
    const int32_t denominator = (a + d) * 256 - a * d;
    auto channel = [&](int32_t c, int32_t cd) {
        return uint8_t((a * (c * 256 - cd * d) + cd * d * 256) / denominator);
    };
    bgra[0] = channel(blue, bgra[0]);
    bgra[1] = channel(green, bgra[1]);
    bgra[2] = channel(red, bgra[2]);
    bgra[3] = uint8_t(denominator / 256);
}

void BlendRow32(uint8_t* bgra, const uint8_t* source, int n, uint32_t opacity)
{
#if defined(__SSE2__)
    const __m128i opacityPlusOne = _mm_set1_epi32(int32_t(opacity + 1));
    auto group = [&](int i, __m128i* s, __m128i* a) {
        *s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + size_t(i) * 4));
        *a = EffectiveAlpha4(_mm_srli_epi32(*s, 24), opacityPlusOne);
    };
#else
    const int group = 0;
#endif
    BlendRow(bgra, n, group, [&](int i) {
        const uint8_t* p = source + size_t(i) * 4;
        BlendPixel32(bgra + size_t(i) * 4, p[2], p[1], p[0], EffectiveAlpha(p[3], opacity));
    });
}

void BlendCoverRow32(uint8_t* bgra, int n, uint8_t red, uint8_t green, uint8_t blue,
                     uint8_t alpha, const uint8_t* covers)
{
#if defined(__SSE2__)
    const __m128i colour = _mm_set1_epi32(int32_t(uint32_t(blue) | uint32_t(green) << 8 |
                                                  uint32_t(red) << 16));
    const __m128i alphas = _mm_set1_epi32(alpha);
    const __m128i one = _mm_set1_epi32(1);
    auto group = [&](int i, __m128i* s, __m128i* a) {
        *s = colour;
        *a = EffectiveAlpha4(alphas, _mm_add_epi32(Widen4(covers + i), one));
    };
#else
    const int group = 0;
#endif
    BlendRow(bgra, n, group, [&](int i) {
        BlendPixel32(bgra + size_t(i) * 4, red, green, blue, EffectiveAlpha(alpha, covers[i]));
    });
}

void BlendColourRow32(uint8_t* bgra, const uint8_t* rgba, int n, const uint8_t* covers,
                      uint32_t cover)
{
#if defined(__SSE2__)
    const __m128i byte = _mm_set1_epi32(0xff);
    const __m128i coverPlusOne = _mm_set1_epi32(int32_t(cover + 1));
    const __m128i one = _mm_set1_epi32(1);
    auto group = [&](int i, __m128i* s, __m128i* a) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + size_t(i) * 4));
        // Red and blue change places.
        *s = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(c, byte), 16),
                                       _mm_and_si128(_mm_srli_epi32(c, 16), byte)),
                          _mm_and_si128(c, _mm_set1_epi32(0xff00)));
        *a = EffectiveAlpha4(_mm_srli_epi32(c, 24),
                             covers ? _mm_add_epi32(Widen4(covers + i), one) : coverPlusOne);
    };
#else
    const int group = 0;
#endif
    BlendRow(bgra, n, group, [&](int i) {
        const uint8_t* c = rgba + size_t(i) * 4;
        BlendPixel32(bgra + size_t(i) * 4, c[0], c[1], c[2],
                     EffectiveAlpha(c[3], covers ? covers[i] : cover));
    });
}

void BlendPixel565(uint16_t* pixel, uint8_t red, uint8_t green, uint8_t blue, uint32_t alpha)
{
    if (alpha == 0)
        return;
    if (alpha >= 255) {
        *pixel = ToRgb565(red, green, blue);
        return;
    }
    const uint16_t p = *pixel;
    const int32_t a = int32_t(alpha);
    auto toward = [&](int32_t source, int32_t destination) {
        return uint32_t(destination + (source - destination) * a / 256);
    };
    *pixel = ToRgb565(toward(red, Rgb565Red(p)), toward(green, Rgb565Green(p)),
                      toward(blue, Rgb565Blue(p)));
}

}  // namespace Mirelon::Display
