/*
 * Converts between UTF-8 and UTF-16 and measures the result beforehand. Decoding and counting
 * share decode_one, and encoding and sizing share utf8_length_of, so a measured size agrees with
 * what the conversion produces. Callers can therefore count, allocate and then convert. The
 * converters work on a local copy of the source pointer and store it back at the end, which lets a
 * caller resume where the output ran full.
 */
#include "db/runtime/utf8_coding.h"

#include <limits>

namespace kvd {

namespace {

// Decodes one sequence of at most `available` bytes. False when the lead byte is no lead byte,
// a continuation byte is missing or the sequence runs past `available`. Reads no byte after
// the first one that is not a continuation byte, so a zero terminator stops it safely.
bool decode_one(const std::uint8_t* p, std::size_t available, std::uint32_t& value, std::size_t& length)
{
    // Read without looking at available, so callers must have at least one byte left.
    const std::uint8_t lead = p[0];
    if (lead < 0x80) {
        value = lead;
        length = 1;
        return true;
    }
    std::uint32_t v;
    // The lead byte gives the length and the top bits, and each continuation byte adds six more.
    // E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        v = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        v = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        v = lead & 0x07;
    } else if ((lead & 0xFC) == 0xF8) {
        length = 5;
        v = lead & 0x03;
    } else if ((lead & 0xFE) == 0xFC) {
        length = 6;
        v = lead & 0x01;
    } else {
        return false;  // a continuation byte or 0xFE, 0xFF in lead position
    }
    for (std::size_t i = 1; i < length; ++i) {
        // The bound is checked before p[i] is read.
        if (i >= available || (p[i] & 0xC0) != 0x80)
            return false;
        v = (v << 6) | (p[i] & 0x3F);
    }
    // Values outside the supplementary planes keep only their low 16 bits.
    value = (v >= 0x10000 && v <= 0x10FFFF) ? v : (v & 0xFFFF);
    return true;
}

bool needs_pair(std::uint32_t value)
{
    return value >= 0x10000 && value <= 0x10FFFF;
}

std::size_t units_of(std::uint32_t value)
{
    return needs_pair(value) ? 2 : 1;
}

std::size_t utf8_length_of(char16_t unit)
{
    // Three bytes carry 4 + 6 + 6 = 16 bits, enough for any single unit.
    return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
}

}  // namespace

std::int64_t utf8_to_utf16(char16_t* output, const std::uint8_t** source, std::size_t source_bytes,
                           std::size_t capacity_bytes)
{
    const std::uint8_t* p = *source;
    std::size_t left = source_bytes;
    // An odd last byte of capacity is left unused.
    const std::size_t capacity_units = capacity_bytes / 2;
    std::size_t written = 0;
    while (left > 0) {
        std::uint32_t value;
        std::size_t length;
        if (!decode_one(p, left, value, length))
            return utf8_malformed;
        const std::size_t need = units_of(value);
        if (output != nullptr) {
            // A pair is written whole or not at all: with one unit of room left the loop stops and
            // the source stays at the start of that sequence.
            if (written + need > capacity_units)
                break;
            if (need == 2) {
                // For U+1F600 v is 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200
                // give DE00.
                const std::uint32_t v = value - 0x10000;
                output[written] = static_cast<char16_t>(0xD800 + (v >> 10));
                output[written + 1] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
            } else {
                output[written] = static_cast<char16_t>(value & 0xFFFF);
            }
        }
        // Advancing before the zero test leaves the source behind the zero character.
        p += length;
        left -= length;
        if (value == 0)
            break;  // the zero is written but not counted
        written += need;
    }
    *source = p;
    return static_cast<std::int64_t>(written * 2);
}

std::int64_t utf8_char_count(const std::uint8_t* bytes, std::size_t count)
{
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < count) {
        std::uint32_t value;
        std::size_t length;
        if (!decode_one(bytes + at, count - at, value, length))
            return utf8_malformed;
        if (value == 0)
            break;
        units += units_of(value);
        at += length;
    }
    return static_cast<std::int64_t>(units);
}

std::int64_t utf8_char_count_z(const std::uint8_t* bytes)
{
    // decode_one stops at the terminator, which is no continuation byte.
    return utf8_char_count(bytes, std::numeric_limits<std::size_t>::max());
}

std::size_t utf16_to_utf8(std::uint8_t* output, const char16_t** source, std::size_t units, std::size_t capacity)
{
    if (output == nullptr || capacity == 0)
        return 0;
    const char16_t* p = *source;
    std::size_t written = 0;
    for (std::size_t i = 0; i < units; ++i, ++p) {
        const char16_t unit = *p;
        const std::size_t k = utf8_length_of(unit);
        // A longer unit must leave one byte spare, a one-byte unit may take the last one. With a
        // capacity of 3, three ASCII units fit, but a single three-byte unit needs 4.
        if (k == 1 ? written >= capacity : written + k >= capacity)
            break;
        if (k == 1) {
            output[written] = static_cast<std::uint8_t>(unit);
        } else if (k == 2) {
            output[written] = static_cast<std::uint8_t>(0xC0 | (unit >> 6));
            output[written + 1] = static_cast<std::uint8_t>(0x80 | (unit & 0x3F));
        } else {
            // 0x20AC splits into 2, 2 and 0x2C, giving E2 82 AC.
            output[written] = static_cast<std::uint8_t>(0xE0 | (unit >> 12));
            output[written + 1] = static_cast<std::uint8_t>(0x80 | ((unit >> 6) & 0x3F));
            output[written + 2] = static_cast<std::uint8_t>(0x80 | (unit & 0x3F));
        }
        written += k;
    }
    *source = p;
    return written;
}

std::size_t utf8_size(const char16_t* text)
{
    return utf8_size_n(text, std::numeric_limits<std::size_t>::max());
}

std::size_t utf8_size_n(const char16_t* text, std::size_t n)
{
    if (text == nullptr)
        return 0;
    std::size_t bytes = 0;
    // The index is checked first, so a text of n units needs no terminator.
    for (std::size_t i = 0; i < n && text[i] != 0; ++i)
        bytes += utf8_length_of(text[i]);
    return bytes;
}

}  // namespace kvd
