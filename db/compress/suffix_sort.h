// Suffix sorting for the Burrows-Wheeler block coder.
#pragma once

#include <cstdint>
#include <vector>

namespace kvd {

// The start positions of the n suffixes of `bytes` in sorted order: bytes compared as unsigned,
// a suffix that is a prefix of another first.
std::vector<std::int32_t> sort_suffixes(const std::uint8_t* bytes, std::int32_t n);

}  // namespace kvd
