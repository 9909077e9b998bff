// Bilevel opacity coder: a W x H mask of bytes 0 (transparent) and 255 (opaque) coded by its
// change points.
//
// Change point: a pixel whose value differs from the one before it: its left neighbour, or for
// column 0 the pixel above; pixel (0, 0) never is one and holds the initial value. Rows are
// paired: R is the last row with change points whose previous row has some too; for y < R the
// i-th change point of row y is paired with the i-th of row y + 1 (its successor) while row y + 1
// has points left. The change points of rows 0 .. R-1 form the flagged list (scan order).
// Positioned change points are all those that are not a successor.
//
// Coded form (bit_stream.h bit order; "varint" = 8-bit groups of 7 value bits):
//     head      8 bits: 15 all 0, 23 all 255 (bit 2 set: constant; bit 3: 0, else bit 4: 255,
//               else 8 more bits give the value); 27 mixed from 0, 59 mixed from 255 (bit 5)
//     n         varint, the length of the flagged list (mixed masks only)
//     positions the positioned change points, a position list over W*H
//     flags     when n > 0: 1 = every entry has a successor; 0 1 = none; 0 0 v then a position
//               list over n of the entries whose flag is v (the others have 1 - v)
//     offsets   when a flag is set: a value code, then per entry with a successor, in list
//               order, (successor column - own column) in that code
// Position list over N: count (varint), mode bit. Mode 1: count positions of bitlen(N-1) bits.
// Mode 0: one ignored bit, a value code, count gaps g (each advances g + 1 from -1).
// Value code: k (varint, used symbols; 0 = none), f (varint, symbol width); k = 1: the symbol in
// f bits, values cost no bits; k >= 2: the tree breadth-first, per inner node a bit for the left
// then the right child (1 leaf + its symbol in f bits, 0 inner). A value's code is its path,
// 0 = left. Symbol 2c + sign: c = 0 codes 0 or -1; c >= 1 is followed by c - 1 bits x and codes
// 2^(c-1) + x or its one's complement -(2^(c-1) + x) - 1.
//
// Damaged input raises "opacity stream damaged": positions past their list, successors outside
// the next row, more than 66 symbols, symbol fields wider than 7 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvd {

// Codes a mask into out. False (out untouched) when a byte is neither 0 nor 255, or when the
// coded form would not be shorter than the mask.
bool opacity_encode_mask(const std::uint8_t* mask, std::int32_t width, std::int32_t height,
                         std::vector<std::uint8_t>& out);

// Decodes `length` coded bytes into width x height mask bytes.
void opacity_decode(const std::uint8_t* coded, std::size_t length, std::int32_t width, std::int32_t height,
                    std::uint8_t* mask);

}  // namespace kvd
