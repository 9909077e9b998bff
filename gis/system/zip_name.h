// Entry names of ZIP archives as bytes and as text.
//
// Reading: a name flagged as UTF-8 (flag bit 11) or whose bytes are valid UTF-8 is UTF-8; any
// other name is code page 437, the archive format's original character set. Writing: a name of
// ASCII characters only is written as it is, without the flag; any other name is written in
// UTF-8 with flag bit 11 set.
#pragma once

#include "core/str.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Mirelon::System {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool IsValidUtf8(const uint8_t* bytes, size_t length);

// The text of a stored name. Zero bytes are not expected here (the reader refuses them).
ravel::str_t DecodeZipName(const uint8_t* bytes, size_t length, uint16_t flags);

// The bytes to store for a name and the flag bits they need (0 or the UTF-8 flag). Throws
// std::bad_alloc when memory for them cannot be had.
struct EncodedZipName {
    std::string bytes;
    uint16_t flags = 0;
};
EncodedZipName EncodeZipName(const ravel::str_t& name);

}  // namespace Mirelon::System
