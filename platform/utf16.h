// UTF-16 helpers of the platform layer (the layer sits below the core library's text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The code point that starts at text[*index], advancing *index past it. An unpaired surrogate
// gives U+FFFD and advances by one unit.
char32_t NextCodePoint(std::u16string_view text, std::size_t* index);

std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace platform
