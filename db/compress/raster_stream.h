// The wavelet raster stream and the codec drivers.
//
// Stream = header bytes, then the bit stream (raster_prefix_code.h):
//     offset  size       field
//     0       1          kind: 2 is written; 0, 1 and 2 are read
//     1       2          N, the raster side, little-endian
//     3       1          L, decomposition levels
//     4       1          G, groups (kinds 1 and 2)
//     5       1          depth byte (kind 2): 8 for 8-bit samples, D + 128 for 16-bit samples
//                        whose largest has D bits
//     6       3 * L * G  per unit u = 0..L-1 and per group g: bytes of the bit stream once unit u
//                        of group g is written, 24-bit little-endian (kind 0: 2 * L bytes);
//                        readers skip them
// Groups: in colour mode the three colour planes form group 0 and every further plane is a
// group (G = channels - 2); otherwise every plane is a group.
//
// Bit stream: for unit u = 0 .. L, for each plane in channel order:
//     unit 0 (LL)   presence bit; when 1: band bit (1), block presence bit, block
//     unit u >= 1   (details of level L + 1 - u) level presence bit; when 1, for HL, LH, HH:
//                   band bit; when 1, for each code block of the band in block order: block
//                   presence bit, then the block (raster_block_coder.h)
// A decoder wanting a resolution reduced by k levels reads units 0 .. L - k only.
//
// The decoder holds at most 10 channels, 10 levels and 4 code blocks per band side (raster
// side up to 256, an LL band of at most 64); a header beyond that, or disagreeing with what the
// caller expects, raises "wavelet stream header".
#pragma once

#include "db/compress/raster_prefix_code.h"

#include <cstdint>
#include <vector>

namespace kvd {

inline constexpr std::int32_t wavelet_max_side = 256;
inline constexpr std::int32_t wavelet_max_channels = 10;
inline constexpr std::int32_t wavelet_max_levels = 10;

// Results of wavelet_encode besides a length.
inline constexpr std::int32_t wavelet_bad_side = -1;          // N <= 0
inline constexpr std::int32_t wavelet_not_power_of_two = -2;
inline constexpr std::int32_t wavelet_out_of_range = -3;      // a coefficient beyond +-32767
inline constexpr std::int32_t wavelet_unsupported = -4;       // beyond what the decoder holds

// Codes n x n pixels (channels samples of bits_per_sample 8 or 16, 16-bit ones native order)
// into out; the stream length, or one of the results above.
std::int32_t wavelet_encode(const std::uint8_t* pixels, std::int32_t n, std::int32_t channels,
                            std::int32_t bits_per_sample, std::int32_t levels, double quality, bool colour,
                            std::vector<std::uint8_t>& out);

// Raises "wavelet stream header" unless wavelet_decode can take the stream whose header
// `stream` has read with these arguments; callers check before sizing the output pixels.
void wavelet_check_decode(const wavelet_stream_t& stream, std::int32_t n, std::int32_t channels, std::int32_t levels,
                          std::int32_t bytes_per_sample);

// Decodes a stream whose header `stream` has read into n x n pixels of `channels` samples of
// bytes_per_sample bytes, n = N >> (L - levels); damaged input raises the engine error.
void wavelet_decode(std::uint8_t* out, std::int32_t n, std::int32_t channels, std::int32_t levels,
                    wavelet_stream_t& stream, std::int32_t bytes_per_sample, bool colour);

}  // namespace kvd
