// The core library's own UTF-8 codecs over 16-bit units.
//
// Decoding accepts lead bytes of up to six-byte sequences and keeps only the low 16 bits of the
// decoded value, so a character above U+FFFF comes out as one unit holding its low 16 bits.
// Overlong forms are accepted and surrogate values are not checked. Encoding works unit by unit:
// a surrogate unit becomes its own three-byte sequence (no pairing).
#pragma once

namespace ravel {

// Decode UTF-8 from *in (at most in_bytes bytes are read; a sequence that begins inside that
// limit but needs bytes beyond it is malformed) into out, whose capacity is out_capacity_bytes
// bytes (2 per unit). out may be null to count only (at most INT_MAX / 2 units are counted). A
// decoded zero is stored and ends decoding without being counted.
// Advances *in past what was read. Returns the bytes of UTF-16 produced (2 per unit), or -1 on a
// malformed sequence.
int utf8_decode(char16_t* out, const unsigned char** in, int in_bytes, int out_capacity_bytes);

// Number of characters of a zero-terminated UTF-8 text, or -1 on a malformed sequence.
int utf8_count(const char* text);

// Encode at most in_units units from *in into out without exceeding out_limit bytes; a multi-byte
// unit is written only when the total stays below out_limit, a one-byte unit may reach it. No
// terminator is written. Advances *in past the units written; returns the bytes written (0 when
// out is null or out_limit is not positive).
int utf8_encode(unsigned char* out, const char16_t** in, int in_units, int out_limit);

// Number of UTF-8 bytes of a zero-terminated wide text, terminator not counted (0 for null), or -1
// when that number does not fit in an int.
int utf8_length(const char16_t* text);

}  // namespace ravel
