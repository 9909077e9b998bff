// The Burrows-Wheeler block coder of string columns: the bytes of a block are transformed,
// their move-to-front ranks 0 and 1 coded as adaptive binary decisions and the higher ranks by
// the length-class coder (numlen_coder.h).
//
// Block (bytes; a varint is 7-bit groups, least significant first, 0x80 on every byte but the
// last):
//     n         varint    bytes coded
//     count     1 byte    distinct byte values (256 stored as 0)
//     count 1:  the value (1 byte); the block ends
//     else:     m varint, m range-coded bytes, then a bit stream (bit_stream.h) from the next byte:
//                 put_varint(primary index)
//                 fewer than 256 values: 1 bit (0 occurs), the smallest other value in 8 bits,
//                   then a bit per value above it, 1 when it occurs, until all are named
//                 the length-class coder's header (delta mode) and rank - 2 for every rank >= 2
//
// Transform table: the empty suffix (row 0), then the n suffixes sorted (unsigned bytes, a
// prefix first). A row's byte is the one before its suffix (row 0: the last byte); the row of
// the suffix at 0 is the primary index and has none. The move-to-front list starts as the
// occurring values in ascending order. Per byte, with w the previous rank class (2 at the
// start): rank 0 codes 1 in context w (w = 0); otherwise 0 in context w, then rank 1 codes 1 in
// context 3 + w (the first two swap, w = 1), any other 0 in context 3 + w (the byte moves to the
// front, w = 2).
//
// Range coder: 16-bit range A, contexts {mps, p, n, k} starting {1, 0x8000, 1, 0}; a bit splits
// A at t = (p * A) with its low 16 bits cleared, the mps below. On mps k grows until it reaches
// n, then n grows, k = 0 and p = n * 65536 / (n + 1); on the other symbol n = 1 flips mps, else
// n falls and p is recomputed. The decoder starts from the first four bytes, most significant
// first, and reads zeros past the m bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace kvd {

// Largest block the coder makes (and a decoder accepts).
inline constexpr std::uint32_t bwt_block_limit = 81920;

// The transform of a block of two or more distinct values: the primary index, the last column
// without the primary row, and the move-to-front rank of each of its bytes.
struct bwt_transform_t {
    std::uint32_t primary = 0;
    std::vector<std::uint8_t> column;
    std::vector<std::uint8_t> ranks;
};
bwt_transform_t bwt_transform(const std::uint8_t* bytes, std::uint32_t n);

// Appends the block of `n` bytes to `out`; returns the block's size in bits (8 per byte).
std::uint32_t bwt_encode_block(const std::uint8_t* bytes, std::uint32_t n, std::vector<std::uint8_t>& out);
// The bytes of a block of `length` bytes. Raises the engine error for a damaged block: a byte
// count above the limit, a primary index beyond n, presence bits naming too few values, codes
// that do not decode, or an inverse walk that does not end in n steps.
std::vector<std::uint8_t> bwt_decode_block(const std::uint8_t* block, std::size_t length);

}  // namespace kvd
