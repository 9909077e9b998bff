/*
 * Turns UTF-16 text into UTF-8 one code point at a time, with U+FFFD in place of an unpaired
 * surrogate so that no surrogate reaches the output.
 */
#include "platform/utf16.h"

namespace platform {

char32_t NextCodePoint(std::u16string_view text, std::size_t* index) {
    const char32_t c = NextCharacter(text, index);
    return IsSurrogate(c) ? 0xfffd : c;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // Enough for ASCII; other text grows it.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = NextCodePoint(text, &i);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            // U+20AC gives E2 82 AC: its top four bits, then two groups of six.
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

}  // namespace platform
