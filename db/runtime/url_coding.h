// URL coding of byte strings, as used inside parameter texts.
//
// Unreserved bytes A-Z a-z 0-9 - _ . ! ~ * ( ) stand for themselves; every other byte is "%"
// and its value as two upper-case hexadecimal digits. The encoder passes "%" followed by two
// hexadecimal digits (either case) through unchanged, so encoded text is not encoded again.
// The decoder also turns "+" into a blank and "%%" into "%".
#pragma once

#include <cstddef>

namespace ravel {
class str_t;
}

namespace kvd {

// Encodes a zero-terminated byte string into destination (capacity bytes, terminator
// included). False when the output and its terminator do not fit.
bool url_encode(const char* source, char* destination, std::size_t capacity);

// The same, but a "%" is always escaped, so that url_decode gives back exactly the source. The
// form for names and values that are already decoded: a value holding "%41" must not read back
// as "A".
bool url_encode_all(const char* source, char* destination, std::size_t capacity);

// Decodes a zero-terminated byte string in place and zero-terminates it. *decoded (when not
// null) becomes 1 when at least one "%" escape was decoded, else 0; *length (when not null)
// the decoded byte count. A "%" not followed by two hexadecimal digits stays as it is.
// Returns buffer.
char* url_decode(char* buffer, int* decoded, std::size_t* length);

// The value formatted with "%g" (the engine's significant-digit form, "." as decimal point),
// URL-encoded into at most 63 bytes.
void double_to_url_text(double value, ravel::str_t& out);

}  // namespace kvd
