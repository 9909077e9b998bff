/*
 * Converts archive entry names between stored bytes and text. Decoding picks the character set
 * from the flag bit or, without it, from whether the bytes pass the UTF-8 check, and falls back to
 * the code page table. Encoding sets the same flag bit as soon as one byte lies outside ASCII, so
 * such names decode without guessing.
 */
#include "gis/system/zip_name.h"

#include "gis/system/zip_format.h"

#include <new>
#include <vector>

namespace Mirelon::System {

namespace {

// Code page 437, bytes 0x80 to 0xFF; bytes below 0x80 are ASCII.
constexpr char16_t kCodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

bool IsValidUtf8(const uint8_t* bytes, size_t length) {
    size_t i = 0;
    while (i < length) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t value;
        uint32_t minimum;
        // The lead byte's high bits give the number of continuation bytes, its low bits start the
        // value, and `minimum` is the smallest value that needs this length. A stray continuation
        // byte (0x80 to 0xBF) or a lead from 0xF8 up matches no form and is refused.
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, value = lead & 0x1Fu, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, value = lead & 0x0Fu, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, value = lead & 0x07u, minimum = 0x10000;
        } else {
            return false;
        }
        // `i` is below `length`, so the subtraction cannot wrap. A three-byte lead with two bytes
        // left gives 2 <= 2 and is refused before the loop reads past the end.
        if (length - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            value = (value << 6) | (next & 0x3Fu);
        }
        // C0 AF, for example, yields 0x2F, which is below the two-byte minimum of 0x80.
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

ravel::str_t DecodeZipName(const uint8_t* bytes, size_t length, uint16_t flags) {
    if (length == 0) return ravel::str_t();
    // A flagged name is not checked. An unflagged one that happens to be valid UTF-8 is taken as
    // such: C3 A9 becomes one character, not two from the code page.
    if ((flags & ZipFormat::kFlagUtf8Name) != 0 || IsValidUtf8(bytes, length))
        return ravel::str_t(reinterpret_cast<const char*>(bytes), static_cast<int>(length));
    std::vector<char16_t> units(length);
    // Every byte becomes exactly one UTF-16 unit, so `units` has the name's length. Byte 0x82
    // takes table index 2, U+00E9.
    for (size_t i = 0; i < length; ++i)
        units[i] = bytes[i] < 0x80 ? char16_t{bytes[i]} : kCodePage437High[bytes[i] - 0x80];
    return ravel::str_t(units.data(), static_cast<int>(length));
}

EncodedZipName EncodeZipName(const ravel::str_t& name) {
    EncodedZipName encoded;
    encoded.bytes = name.mb_str();
    // The narrow copy is empty for a non-empty text only when memory for it could not be had.
    if (encoded.bytes.empty() && !name.empty()) throw std::bad_alloc();
    for (const char c : encoded.bytes) {
        // Plain char may be signed, and 0xC3 would then be negative and never reach 0x80; hence
        // the cast.
        if (static_cast<unsigned char>(c) >= 0x80) {
            encoded.flags = ZipFormat::kFlagUtf8Name;
            break;
        }
    }
    return encoded;
}

}  // namespace Mirelon::System
