/*
 * Converts between UTF-8 and UTF-16 in one pass over the input, keeping no state between calls.
 * Decoding takes one sequence at a time from decode_one, which reports either a code point or how
 * many bad bytes to skip; encoding joins surrogate pairs itself. Both directions count output even
 * when the output pointer is null, so a caller can measure first, then convert the same input into
 * a buffer of that size.
 */
#include "core/narrow.h"

#include <cstdint>

namespace ravel {

namespace {

// Length of the well-formed sequence starting at text[0] and its code point; 0 when the bytes
// there do not start a well-formed sequence, with *bad set to the length of the maximal
// ill-formed subsequence to replace by one U+FFFD.
size_t decode_one(const unsigned char* text, size_t available, char32_t* code, size_t* bad) {
    const unsigned char lead = text[0];
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    size_t need;
    char32_t value;
    // The second byte's range depends on the lead byte: it excludes overlong forms (E0, F0),
    // encoded surrogates (ED) and values above U+10FFFF (F4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t i = 1; i <= need; ++i) {
        // Input ending inside a sequence is one bad run: a final E2 82 gives 2, hence one U+FFFD.
        if (i >= available) {
            *bad = i;
            return 0;
        }
        const unsigned char byte = text[i];
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        // The offending byte stays out of the bad run and is decoded afresh as a possible lead: E2
        // 41 gives U+FFFD, then "A".
        if (byte < lo || byte > hi) {
            *bad = i;
            return 0;
        }
        // Each continuation byte appends six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (byte & 0x3F);
    }
    *code = value;
    return need + 1;
}

}  // namespace

size_t utf8_to_utf16(const char* text, size_t length, char16_t* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t pos = 0, units = 0;
    while (pos < length) {
        char32_t code = 0;
        size_t bad = 0;
        const size_t used = decode_one(bytes + pos, length - pos, &code, &bad);
        // On failure bad is at least 1, so the loop still advances.
        if (used == 0) {
            code = replacement_unit;
            pos += bad;
        } else {
            pos += used;
        }
        if (code >= 0x10000) {
            if (out) {
                // U+1F600 leaves 0xF600 after the subtraction, giving D83D and DE00.
                out[units] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
                out[units + 1] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
            }
            units += 2;
        } else {
            if (out)
                out[units] = static_cast<char16_t>(code);
            ++units;
        }
    }
    return units;
}

size_t utf16_to_utf8(const char16_t* text, size_t length, char* out) {
    size_t bytes = 0;
    auto put = [&](uint32_t byte) {
        if (out)
            out[bytes] = static_cast<char>(byte);
        ++bytes;
    };
    for (size_t i = 0; i < length; ++i) {
        char32_t code = text[i];
        // The bounds test must precede the reads of text[i + 1]; a high surrogate in last place
        // falls through to the replacement.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // Skips the low half, which would otherwise come out again as U+FFFD.
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = replacement_unit;
        }
        if (code < 0x80) {
            put(code);
        } else if (code < 0x800) {
            put(0xC0 | (code >> 6));
            put(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            put(0xE0 | (code >> 12));
            put(0x80 | ((code >> 6) & 0x3F));
            put(0x80 | (code & 0x3F));
        } else {
            put(0xF0 | (code >> 18));
            put(0x80 | ((code >> 12) & 0x3F));
            put(0x80 | ((code >> 6) & 0x3F));
            put(0x80 | (code & 0x3F));
        }
    }
    return bytes;
}

}  // namespace ravel
