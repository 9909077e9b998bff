#include "tools/mapwriter/message_text.h"

#include <cstdint>
#include <cstdio>

namespace mapwriter {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point; 0 when
// the first byte begins none (a lone continuation byte, an overlong form, a surrogate, a value
// past U+10FFFF, or a sequence cut short).
std::size_t utf8_sequence(std::string_view text, char32_t& code)
{
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Characters that change how the rest of a line shows: C1 controls, the line and paragraph
// separators, and the bidirectional embeddings, overrides, isolates and marks.
bool is_hidden_control(char32_t code)
{
    return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 || (code >= 0x200E && code <= 0x200F) ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) || code == 0x061C;
}

void append_byte_escape(std::string& out, std::uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned>(byte));
    out += text;
}

// Appends at most `characters` characters of `text`, escaped; true when all of it fitted.
bool append_escaped(std::string& out, std::string_view text, std::size_t characters)
{
    std::size_t at = 0;
    for (std::size_t n = 0; at < text.size(); ++n) {
        if (n == characters)
            return false;
        char32_t code = 0;
        const std::size_t length = utf8_sequence(text.substr(at), code);
        if (length == 0 || code < 0x20 || code == 0x7F) {
            append_byte_escape(out, static_cast<std::uint8_t>(text[at]));
            ++at;
        } else if (is_hidden_control(code)) {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u{%X}", static_cast<unsigned>(code));
            out += escape;
            at += length;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return true;
}

}  // namespace

std::string escaped(std::string_view text)
{
    std::string out;
    append_escaped(out, text, text.size());
    return out;
}

std::string shown(std::string_view text)
{
    std::string out;
    if (!append_escaped(out, text, quoted_characters))
        out += "\xE2\x80\xA6";  // U+2026, the horizontal ellipsis
    return out;
}

}  // namespace mapwriter
