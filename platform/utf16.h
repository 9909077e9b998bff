// UTF-16 helpers of the platform layer (the layer sits below the core library's text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Surrogates: a high one (D800-DBFF) followed by a low one (DC00-DFFF) is one character beyond
// the first plane; either half alone is a unit without a character.
constexpr bool IsHighSurrogate(char32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
constexpr bool IsLowSurrogate(char32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }
constexpr bool IsSurrogate(char32_t unit) { return unit >= 0xd800 && unit <= 0xdfff; }

// The character that starts at text[*index], advancing *index past it: a surrogate pair gives the
// character beyond the first plane; any other unit, an unpaired surrogate too, is itself and
// advances by one unit.
constexpr char32_t NextCharacter(std::u16string_view text, std::size_t* index) {
    const char32_t unit = text[*index];
    ++*index;
    if (IsHighSurrogate(unit) && *index < text.size() && IsLowSurrogate(text[*index])) {
        const char32_t low = text[*index];
        ++*index;
        return 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    }
    return unit;
}

// Appends the character as UTF-16: a surrogate pair for U+10000 to U+10FFFF, else the one unit
// (its low 16 bits), so that what NextCharacter read comes back unit for unit.
inline void AppendCharacter(char32_t c, std::u16string* out) {
    if (c >= 0x10000 && c <= 0x10ffff) {
        out->push_back(char16_t(0xd800 + ((c - 0x10000) >> 10)));
        out->push_back(char16_t(0xdc00 + ((c - 0x10000) & 0x3ff)));
    } else {
        out->push_back(char16_t(c));
    }
}

// The code point that starts at text[*index], advancing *index past it. An unpaired surrogate
// gives U+FFFD and advances by one unit.
char32_t NextCodePoint(std::u16string_view text, std::size_t* index);

std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace platform
