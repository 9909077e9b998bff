// Variable-length unsigned integers and strings on engine byte streams.
//
// vluint7: the value in groups of 7 bits, least significant group first, one group per byte
// in bits 0 to 6; bit 7 is set in every byte but the last.
//     0 -> 00    127 -> 7F    128 -> 80 01    300 -> AC 02    2^63 -> 80 x9, 01
// A 64-bit value takes at most 10 bytes.
//
// Serialised wide string: its UTF-8 byte length as a vluint7, then those bytes, no terminator.
// An empty or null string is the single byte 00. UTF-8 as written by utf8_coding.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "db/runtime/byte_stream.h"

namespace kvd {

inline constexpr std::size_t vluint_max_bytes = 10;

// Encodes value into out (room for vluint_max_bytes); returns the bytes used.
std::size_t encode_vluint64(std::uint64_t value, std::uint8_t* out);

// Each writes the whole number in one stream write.
void write_vluint32(std::uint32_t value, sess_t& stream);
void write_vluint64(std::uint64_t value, sess_t& stream);

// Reads a vluint7 byte by byte. Raises "readVluint7: corrupted value" when the stream ends
// inside the number or a tenth byte still has bit 7 set.
std::uint64_t readVluint7(sess_t& stream);

// readVluint7 into out (the 32-bit form keeps the low 32 bits); both return 0.
int read_uint32(sess_t& stream, std::uint32_t& out);
int read_uint64(sess_t& stream, std::uint64_t& out);
// write_vluint32 / write_vluint64; both return 0.
int write_uint32(sess_t& stream, std::uint32_t value);
int write_uint64(sess_t& stream, std::uint64_t value);

// Writes the serialised form of a zero-terminated wide text (null writes the empty form).
// Returns 0.
int write_wide_string(sess_t& stream, const char16_t* text);

// Reads a serialised wide string into a new zero-terminated text on the engine heap (the caller
// frees it with kvd_free). Null when the stored length has bit 31 set (the null marker).
// Raises the engine error when the length is more than the stream still holds (checked before
// anything is allocated) or when the bytes are not UTF-8.
char16_t* read_wide_string(sess_t& stream);

}  // namespace kvd
