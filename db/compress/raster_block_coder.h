// Code-block coefficient coding of the raster codec.
//
// Block (n x n values in raster order), fields in stream order:
//     R          1 bit: 1 = full precision, 0 = reduced (the lowest magnitude bit not sent)
//     s          3 bits; 7 is followed by one 1 bit per further step and a closing 0 bit
//                (s = 9: 111 1 1 0). A shift above 15 raises "wavelet stream: shift above 15".
//     F          1 bit: 0 = CJTree family, 1 = CJSubRefTree family
//     mode       F = 0: 1 bit (0 plain, 1 runs); F = 1: 2 bits (0 plain, 1 runs, 2 two tables
//                with the left neighbour as reference, 3 with the upper neighbour)
// Plain: the zero-present table, then every value as a code plus its extra bits.
// Runs: the non-zero table (two-table modes: table A without reference, table B with a
// non-zero reference, whose values are coded with the sign relative to the reference); w in 4
// bits; per context 0, 1, 2 a presence bit and, when set, the context's run table and its count
// of non-zero values N_k in w bits; the first run of each present context; then, in raster order,
// each non-zero value followed by the next run of its context while the context has values
// left. Positions after the last non-zero value read nothing.
// Context of a position: row 0: left neighbour non-zero; later rows: (upper non-zero) + (left
// non-zero); column 0 has no left neighbour.
#pragma once

#include "db/compress/raster_prefix_code.h"

#include <cstdint>

namespace kvd {

// Reads one block into out (n*n values). Damaged input raises the engine error.
void block_decode(std::int32_t* out, std::int32_t n, wavelet_stream_t& stream);

// Writes values (requantised at shift s: every non-zero value is its own reconstruction) in
// the cheapest mode.
void block_encode(std::int32_t n, const std::int32_t* values, std::int32_t s, bool full, wavelet_stream_t& stream);

// The block header fields R and s.
void block_write_header(wavelet_stream_t& stream, bool full, std::int32_t s);

}  // namespace kvd
