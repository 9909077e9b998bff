/*
 * Stores integers in groups of seven bits and, on top of them, wide strings as a byte length
 * followed by UTF-8. Writing encodes into a local buffer first; reading takes single bytes,
 * because the end of a number shows only in its last byte. Damaged input is reported through
 * throw_engine_error, while the int results are 0 on every return.
 */
#include "db/runtime/varint.h"

#include <string>
#include <vector>

#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/runtime/utf8_coding.h"

namespace kvd {

std::size_t encode_vluint64(std::uint64_t value, std::uint8_t* out)
{
    // The caller's buffer must hold up to ten bytes, as 64 bits do not fit in nine groups of
    // seven. Zero skips the loop and still yields one byte.
    std::size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<std::uint8_t>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(value);
    return n;
}

void write_vluint32(std::uint32_t value, sess_t& stream)
{
    write_vluint64(value, stream);
}

void write_vluint64(std::uint64_t value, sess_t& stream)
{
    std::uint8_t bytes[vluint_max_bytes];
    stream.write(bytes, encode_vluint64(value, bytes));
}

std::uint64_t readVluint7(sess_t& stream)
{
    std::uint64_t result = 0;
    unsigned shift = 0;
    for (;;) {
        std::uint8_t byte;
        if (stream.read(&byte, 1) != 1)
            throw_engine_error("readVluint7: corrupted value");
        if (byte < 0x80) {
            // The tenth byte lands at bit 63: only its lowest bit fits in 64 bits.
            if (shift == 63 && byte > 1)
                throw_engine_error("readVluint7: corrupted value");
            return result + (static_cast<std::uint64_t>(byte) << shift);
        }
        result += static_cast<std::uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        // After nine bytes shift is 63 and one more byte may follow; a tenth with bit 7 set brings
        // it to 70 and is refused before any shift by 64 or more.
        if (shift >= 64)
            throw_engine_error("readVluint7: corrupted value");
    }
}

int read_uint32(sess_t& stream, std::uint32_t& out)
{
    // Keeps the low 32 bits without an error: 2^32 + 5 reads as 5.
    out = static_cast<std::uint32_t>(readVluint7(stream));
    return 0;
}

int read_uint64(sess_t& stream, std::uint64_t& out)
{
    out = readVluint7(stream);
    return 0;
}

int write_uint32(sess_t& stream, std::uint32_t value)
{
    write_vluint32(value, stream);
    return 0;
}

int write_uint64(sess_t& stream, std::uint64_t value)
{
    write_vluint64(value, stream);
    return 0;
}

int write_wide_string(sess_t& stream, const char16_t* text)
{
    // Null also measures 0, so it reads back as an empty text and not as nullptr.
    const std::size_t n = utf8_size(text);
    if (n == 0) {
        const std::uint8_t empty = 0;
        stream.write(&empty, 1);
        return 0;
    }
    // The spare byte is needed by utf16_to_utf8: a lone two-byte character has n = 2 and would not
    // be written with a capacity of 2.
    std::vector<std::uint8_t> bytes(n + 1);
    const char16_t* source = text;
    utf16_to_utf8(bytes.data(), &source, std::char_traits<char16_t>::length(text), n + 1);
    write_vluint64(n, stream);
    stream.write(bytes.data(), n);
    return 0;
}

char16_t* read_wide_string(sess_t& stream)
{
    const std::uint64_t length = readVluint7(stream);
    // No writer stores a length past 32 bits: keeping only its low bits would read another,
    // shorter text out of damaged bytes and go on reading the rest as what follows.
    if (length > 0xFFFFFFFFu)
        throw_engine_error("read_wide_string: length beyond the end of the stream");
    const std::uint32_t n = static_cast<std::uint32_t>(length);
    if ((n & 0x80000000u) != 0)
        return nullptr;
    if (n > stream.available())
        throw_engine_error("read_wide_string: length beyond the end of the stream");
    // The extra zero byte ends the text for utf8_char_count_z and stops a sequence cut off at the
    // end.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n) + 1, 0);
    read_exact(stream, bytes.data(), n);
    // Counting ends at the first zero byte, so a text with a zero inside is cut there, although
    // all n bytes have left the stream.
    const std::int64_t units = utf8_char_count_z(bytes.data());
    if (units < 0)
        throw_engine_error("read_wide_string: malformed UTF-8");
    // The block passes to the caller, who releases it with kvd_free.
    auto* text = static_cast<char16_t*>(kvd_alloc(static_cast<std::size_t>(units) * 2 + 2));
    if (text == nullptr)
        throw_engine_error("read_wide_string: out of memory");
    const std::uint8_t* source = bytes.data();
    utf8_to_utf16(text, &source, n, static_cast<std::size_t>(units) * 2);
    text[units] = 0;
    return text;
}

}  // namespace kvd
