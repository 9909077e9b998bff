#include "gis/draw/pixel_blender.h"

#include <array>
#include <cstddef>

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
