// The engine's own conversions between UTF-8 and UTF-16, independent of any locale.
//
// Written form: each UTF-16 unit separately, 1 byte below 0x80, 2 bytes below 0x800, else 3
// bytes; surrogate units are encoded one by one, so any UTF-16 text survives a round trip.
// Read form: sequences of 1 to 6 bytes (lead 0xxxxxxx, 110xxxxx, 1110xxxx, 11110xxx, 111110xx,
// 1111110x, then 10xxxxxx continuation bytes). A value from 0x10000 to 0x10FFFF becomes a
// surrogate pair; any other value keeps its low 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvd {

// Returned by the decoder and the counters for a malformed or truncated sequence.
inline constexpr std::int64_t utf8_malformed = -1;

// Decodes until source_bytes are used, the output holds capacity_bytes / 2 units, or a zero
// character was decoded (the zero is written but not counted). Returns the bytes written, or
// utf8_malformed (the source pointer then stays where it was). A null output only counts and
// ignores the capacity. On success *source is advanced past what was read.
std::int64_t utf8_to_utf16(char16_t* output, const std::uint8_t** source, std::size_t source_bytes,
                           std::size_t capacity_bytes);

// UTF-16 units of the first `count` bytes, up to a zero character; utf8_malformed when malformed.
std::int64_t utf8_char_count(const std::uint8_t* bytes, std::size_t count);
// UTF-16 units before the zero of a zero-terminated text; utf8_malformed when malformed.
std::int64_t utf8_char_count_z(const std::uint8_t* bytes);

// Encodes up to `units` units. A one-byte unit is written while fewer than `capacity` bytes
// have been written; a unit of k > 1 bytes only while written + k stays below `capacity`.
// Stops at the first unit that does not fit and leaves *source at it. Writes no terminator.
// A null output or a capacity of 0 writes nothing. Returns the bytes written.
std::size_t utf16_to_utf8(std::uint8_t* output, const char16_t** source, std::size_t units, std::size_t capacity);

// UTF-8 byte count of a zero-terminated wide text (0 for null or empty).
std::size_t utf8_size(const char16_t* text);
// UTF-8 byte count of at most n units, stopping at a zero unit.
std::size_t utf8_size_n(const char16_t* text, std::size_t n);

}  // namespace kvd
