#include "core/utf8.h"

#include <climits>
#include <cstdint>

namespace ravel {
namespace {

// Decodes one character starting at p, reading no byte at or after end. Returns the position after
// it, or null when the sequence is malformed or runs past end. The value keeps its low 16 bits.
const unsigned char* decode_one(const unsigned char* p, const unsigned char* end, char16_t& out) {
    const unsigned c = *p++;
    if (c < 0x80) {
        out = static_cast<char16_t>(c);
        return p;
    }
    // Lead byte forms: the byte ANDed with `mask` equals `match`; `follow` continuation bytes
    // come after it and the bits outside the mask start the value.
    struct lead_form_t {
        unsigned char mask, match;
        int follow;
    };
    static constexpr lead_form_t forms[] = {
        {0xE0, 0xC0, 1}, {0xF0, 0xE0, 2}, {0xF8, 0xF0, 3}, {0xFC, 0xF8, 4}, {0xFE, 0xFC, 5},
    };
    int follow = 0;
    std::uint32_t value = 0;
    for (const lead_form_t& form : forms) {
        if ((c & form.mask) == form.match) {
            follow = form.follow;
            value = c & ~form.mask & 0xFFu;
            break;
        }
    }
    if (follow == 0)
        return nullptr;  // a continuation byte, 0xFE or 0xFF cannot start a character
    for (; follow > 0; --follow) {
        if (p == end || (*p & 0xC0) != 0x80)
            return nullptr;
        value = ((value << 6) | (*p++ & 0x3F)) & 0xFFFF;
    }
    out = static_cast<char16_t>(value);
    return p;
}

// UTF-8 byte count of one 16-bit unit.
int encoded_size(char16_t unit) {
    if (unit < 0x80)
        return 1;
    return unit < 0x800 ? 2 : 3;
}

// Writes the UTF-8 form of `unit` (encoded_size(unit) bytes) at out.
void encode_one(char16_t unit, int size, unsigned char* out) {
    static constexpr unsigned char lead_prefix[] = {0, 0, 0xC0, 0xE0};
    if (size == 1) {
        out[0] = static_cast<unsigned char>(unit);
        return;
    }
    unsigned value = unit;
    for (int i = size - 1; i > 0; --i) {
        out[i] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        value >>= 6;
    }
    out[0] = static_cast<unsigned char>(lead_prefix[size] | value);
}

}  // namespace

int utf8_decode(char16_t* out, const unsigned char** in, int in_bytes, int out_capacity_bytes) {
    const unsigned char* p = *in;
    const unsigned char* const end = p + (in_bytes > 0 ? in_bytes : 0);
    // Counting only stops at the largest count whose size in bytes the int result can hold.
    const int limit = out ? (out_capacity_bytes > 0 ? out_capacity_bytes / 2 : 0) : INT_MAX / 2;
    int units = 0;
    while (units < limit && p < end) {
        char16_t unit;
        p = decode_one(p, end, unit);
        if (!p)
            return -1;
        if (out)
            out[units] = unit;
        if (unit == 0)
            break;
        ++units;
    }
    *in = p;
    return units * 2;
}

int utf8_count(const char* text) {
    if (!text)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int count = 0;
    for (;;) {
        char16_t unit;
        // A zero byte is never a continuation byte, so a sequence never runs past the terminator.
        p = decode_one(p, nullptr, unit);
        if (!p)
            return -1;
        if (unit == 0)
            return count;
        ++count;
    }
}

int utf8_encode(unsigned char* out, const char16_t** in, int in_units, int out_limit) {
    if (!out || out_limit <= 0)
        return 0;
    const char16_t* p = *in;
    int total = 0;
    for (int i = 0; i < in_units; ++i) {
        const int size = encoded_size(*p);
        if (size > 1 && total + size >= out_limit)
            break;
        encode_one(*p++, size, out + total);
        total += size;
        if (total >= out_limit)
            break;
    }
    *in = p;
    return total;
}

int utf8_length(const char16_t* text) {
    if (!text)
        return 0;
    int total = 0;
    for (; *text; ++text) {
        const int size = encoded_size(*text);
        if (total > INT_MAX - size)
            return -1;  // the byte count would not fit the result
        total += size;
    }
    return total;
}

}  // namespace ravel
