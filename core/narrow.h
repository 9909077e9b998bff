// Conversion between narrow text (UTF-8) and UTF-16 text.
//
// Both directions handle the whole of Unicode: characters above U+FFFF are surrogate pairs in
// UTF-16 and four-byte sequences in UTF-8. Invalid input is replaced, never dropped silently and
// never an error: each maximal ill-formed subsequence of UTF-8 (a stray continuation byte, a
// truncated sequence, an overlong form, an encoded surrogate, a value above U+10FFFF, the bytes
// C0, C1, F5..FF) becomes one U+FFFD, and a lone surrogate unit becomes U+FFFD (EF BF BD).
//
// This is the conversion of the program's narrow text. The byte codec of core/utf8.h, used for
// the engine's stored UTF-8, is a different one.
#pragma once

#include <cstddef>

namespace ravel {

inline constexpr char16_t replacement_unit = 0xFFFD;

// Decodes length bytes of UTF-8 into out (null: count only) and returns the number of UTF-16
// units, never more than length. No terminator is written.
size_t utf8_to_utf16(const char* text, size_t length, char16_t* out);

// Encodes length UTF-16 units into out (null: count only) and returns the number of bytes, never
// more than 3 * length. No terminator is written.
size_t utf16_to_utf8(const char16_t* text, size_t length, char* out);

}  // namespace ravel
