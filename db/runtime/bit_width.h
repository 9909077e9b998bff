// Significant-bit counts of unsigned 64-bit patterns, for the code widths of the compressors.
#pragma once

#include <cstdint>

namespace kvd {

// Widths of the nibbles 0 to 15.
inline constexpr std::int32_t nibble_width[16] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4};

// Significant bits of a 32-bit pattern: 0 for 0, 32 when bit 31 is set. Found by halving tests
// (16, 8, 4 bits) and the nibble table.
constexpr std::int32_t bit_width32(std::uint32_t v) {
    std::int32_t bits = 0;
    if (v >> 16) {
        bits += 16;
        v >>= 16;
    }
    if (v >> 8) {
        bits += 8;
        v >>= 8;
    }
    if (v >> 4) {
        bits += 4;
        v >>= 4;
    }
    return bits + nibble_width[v];
}

// Significant bits of the unsigned 64-bit value whose 32-bit words are `low` and `high`: 0 for
// 0, 64 when the top bit is set.
constexpr std::int32_t bit_width64(std::uint32_t low, std::uint32_t high) {
    return high != 0 ? 32 + bit_width32(high) : bit_width32(low);
}

constexpr std::int32_t bit_width64(std::uint64_t v) {
    return bit_width64(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32));
}

}  // namespace kvd
