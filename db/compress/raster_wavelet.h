// Wavelet and colour transforms of the raster codec.
//
// A plane is N x N coefficients, row-major, N a power of two. The encoder imports the pixels
// into planes (de-interleaving, a DC shift of the colour group and the reversible colour
// transform), runs L levels of the reversible 5/3 lifting filter with symmetric extension
// (columns before rows when analysing, rows before columns when synthesising), and codes the
// bands. Arithmetic runs in 32 bits; the stored coefficients are 16-bit, and the encoder
// refuses a plane with a coefficient beyond +-32767 (the decoder holds no larger magnitude).
//
// Band layout within a plane after L levels (the dyadic layout): level l (1 = finest) has
// bands of side b = N >> l; LL of level L sits at (0, 0); HL of level l at column b, row 0;
// LH at column 0, row b; HH at (b, b). HL is low-pass vertically and high-pass horizontally,
// LH the other way round. A band whose side exceeds 64 is cut into 64 x 64 code blocks taken
// in row-major order over the band; a smaller band is one code block.
//
// Colour mode (raster mode word 1, three or more channels): channels 0-2 form one group:
//     P1 = b0 - b1,  P2 = b2 - b1,  P0 = floor((P1 + P2) / 4) + b1 - 2^(D-1)
// with D = 8 for 8-bit samples; further channels are plain planes (unshifted).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvd {

inline constexpr std::int32_t wavelet_block_side = 64;

// Decomposition levels the encoder uses for side n: halvings of n until it is below 9.
std::int32_t wavelet_levels_for(std::int32_t n);

// Bit length of the largest of count unsigned 16-bit samples (0 when all are 0).
std::int32_t wavelet_sample_bits(const std::uint16_t* samples, std::size_t count);

// De-interleave n*n pixels of `channels` samples into planes[0..channels-1] (n*n each).
// Colour mode needs channels >= 3. shift is 2^(D-1) for 16-bit samples (0 when D = 0).
void wavelet_import_8bit(std::int32_t* const* planes, const std::uint8_t* pixels, bool colour,
                         std::int32_t n, std::int32_t channels);
void wavelet_import_16bit(std::int32_t* const* planes, const std::uint16_t* pixels, bool colour,
                          std::int32_t n, std::int32_t channels, std::int32_t shift);

// One analysis level on the top-left side x side square of a plane with row stride `stride`:
// the square is replaced by its LL, HL, LH and HH quadrants. scratch holds `side` values.
void wavelet_forward_level(std::int32_t* plane, std::int32_t stride, std::int32_t side, std::int32_t* scratch);
// One synthesis level: the four quadrants of side b at the top left become a square of side 2b.
// Absent bands are zeros; with zero details the result is the floor-of-mean interpolation of
// the LL, the last row and column repeating.
void wavelet_inverse_level(std::int32_t* plane, std::int32_t stride, std::int32_t b, std::int32_t* scratch);

// L levels of analysis / synthesis of an n x n plane in place (scratch of n values).
void wavelet_forward(std::int32_t* plane, std::int32_t n, std::int32_t levels, std::int32_t* scratch);
void wavelet_inverse(std::int32_t* plane, std::int32_t n, std::int32_t levels, std::int32_t* scratch);

// Interleave planes into n*n pixels. 8-bit samples are clamped to 0..255; in colour mode the
// colour group gets the DC shift back. 16-bit samples are clamped to 0..65535, with depth the
// bit length D used by the import.
void wavelet_export_8bit(std::int32_t channels, std::uint8_t* pixels, const std::int32_t* const* planes,
                         std::int32_t n, bool colour);
void wavelet_export_16bit(std::int32_t channels, std::uint16_t* pixels, const std::int32_t* const* planes,
                          std::int32_t n, bool colour, std::int32_t depth);

}  // namespace kvd
