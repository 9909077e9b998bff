// The engine's "no value" double: a NaN with the bit pattern 0x7FF0000000000001 stands for a
// missing number (an empty or non-numeric field value, text that is no coordinate). Other NaNs
// are not it.
#pragma once

#include <bit>
#include <cstdint>

namespace Mirelon::System {

inline constexpr uint64_t kNoValueBits = 0x7FF0000000000001ull;

inline double NoValue() { return std::bit_cast<double>(kNoValueBits); }
inline bool IsNoValue(double value) { return std::bit_cast<uint64_t>(value) == kNoValueBits; }

}  // namespace Mirelon::System
