// The blending rules of the raster canvases, one pixel at a time.
//
// 32-bit pixels are the bytes blue, green, red, alpha, alpha not premultiplied. rgb565 pixels
// are 16-bit words with red in bits 11-15, green in bits 5-10 and blue in bits 0-4; channels are
// widened by plain shifts (red << 3, green << 2, blue << 3) and narrowed by the reverse shifts,
// so white reads back as (248, 252, 248).
//
// Coverage is the rasteriser's 0-255 share of a pixel; the effective alpha of a colour over a
// pixel is its alpha x (coverage + 1) / 256, so that full coverage keeps the alpha.
#pragma once

#include <cstdint>

namespace Mirelon::Display {

constexpr uint32_t EffectiveAlpha(uint32_t alpha, uint32_t coverage)
{
    return alpha * (coverage + 1) >> 8;
}

// Blends a colour with effective alpha a over a 32-bit pixel whose alpha is d:
//   new alpha   = ((a + d) * 256 - a * d) / 256
//   new channel = (a * (c * 256 - c_d * d) + c_d * d * 256) / ((a + d) * 256 - a * d)
// (integer division). a = 255 writes the colour with alpha 255; a = 0 leaves the pixel.
void BlendPixel32(uint8_t* bgra, uint8_t red, uint8_t green, uint8_t blue, uint32_t alpha);

// Rows of n 32-bit pixels blended pixel by pixel as BlendPixel32 does, with the same results,
// several pixels at a time.
//
// Sources in 32-bit pixels (bytes blue, green, red, alpha), each at effective alpha
// EffectiveAlpha(its alpha, opacity).
void BlendRow32(uint8_t* bgra, const uint8_t* source, int n, uint32_t opacity);
// One colour at effective alpha EffectiveAlpha(alpha, covers[i]) over pixel i.
void BlendCoverRow32(uint8_t* bgra, int n, uint8_t red, uint8_t green, uint8_t blue,
                     uint8_t alpha, const uint8_t* covers);
// Colours given as bytes red, green, blue, alpha, each at effective alpha
// EffectiveAlpha(its alpha, covers[i]), or EffectiveAlpha(its alpha, cover) when covers is null.
void BlendColourRow32(uint8_t* bgra, const uint8_t* rgba, int n, const uint8_t* covers,
                      uint32_t cover);

// Stores the colour and its alpha unblended.
inline void CopyPixel32(uint8_t* bgra, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha)
{
    bgra[0] = blue;
    bgra[1] = green;
    bgra[2] = red;
    bgra[3] = alpha;
}

constexpr uint16_t ToRgb565(uint32_t red, uint32_t green, uint32_t blue)
{
    return uint16_t(((red >> 3) << 11) | ((green >> 2) << 5) | (blue >> 3));
}
constexpr uint8_t Rgb565Red(uint16_t p) { return uint8_t((p >> 11) << 3); }
constexpr uint8_t Rgb565Green(uint16_t p) { return uint8_t(((p >> 5) & 0x3f) << 2); }
constexpr uint8_t Rgb565Blue(uint16_t p) { return uint8_t((p & 0x1f) << 3); }

// Moves each widened channel toward the colour by (source - destination) * a / 256 (division
// truncating toward zero) and stores it narrowed. a = 255 stores the converted colour; a = 0
// leaves the pixel.
void BlendPixel565(uint16_t* pixel, uint8_t red, uint8_t green, uint8_t blue, uint32_t alpha);

// Combines an alpha value v into a stored alpha s: s + v - (s * v + 255) / 256.
constexpr uint8_t CombineAlpha(uint32_t stored, uint32_t value)
{
    return uint8_t(stored + value - ((stored * value + 255) >> 8));
}

}  // namespace Mirelon::Display
