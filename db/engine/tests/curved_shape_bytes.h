// A curved polyline whose curve record takes only its own bytes, as a buffer built by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace kvd::testing {

// A polyline with the curves flag: (0, 0), (2, 0) in one part and one circular arc through
// (1, 1), its record taking its own 28 bytes and none of the spare ones a fresh buffer reserves:
// 44 + 4 (part start) + 32 (points) + 4 (curve count) + 28 (start 0, type 1, x, y, bits 0).
inline std::vector<std::uint8_t> compact_curved_line() {
    std::vector<std::uint8_t> b(112, 0);
    const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
    const auto put64 = [&](std::size_t at, double v) { std::memcpy(&b[at], &v, 8); };
    put32(0, 0x20000032u);
    put64(20, 2);  // extent 0, 0 .. 2, 1
    put64(28, 1);
    put32(36, 1);  // parts
    put32(40, 2);  // points
    put64(64, 2);  // second point's x
    put32(80, 1);  // curve count
    put32(88, 1);  // circular arc
    put64(92, 1);
    put64(100, 1);
    return b;
}

}  // namespace kvd::testing
