/*
 * Percent-codes byte strings into a bounded buffer and decodes them in place. Both public encoders
 * run the same loop and differ only in whether an existing escape is copied or has its "%" escaped
 * again. A false result leaves the destination without a terminator, so its content must not be
 * used then.
 */
#include "db/runtime/url_coding.h"

#include <string>

#include "core/str.h"
#include "db/runtime/number_text.h"

namespace kvd {

namespace {

bool is_unreserved(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '(': case ')':
        return true;
    default:
        return false;
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Longest output of double_to_url_text, terminator included.
constexpr std::size_t double_url_capacity = 64;

// keep_escapes: a "%" followed by two hexadecimal digits is copied as it stands.
bool encode(const char* source, char* destination, std::size_t capacity, bool keep_escapes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::size_t w = 0;
    for (const char* p = source; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // The tests run left to right, so p[2] is read only after p[1] proved to be a digit and
        // not the terminator. Only the "%" is copied here; the two digits follow as unreserved
        // bytes.
        const bool escape_already = keep_escapes && c == '%' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0;
        if (is_unreserved(c) || escape_already) {
            if (w + 1 >= capacity)  // keep room for the terminator
                return false;
            destination[w++] = static_cast<char>(c);
        } else {
            // Three bytes plus the terminator: from w = 0 a capacity of 4 is enough, 3 is not.
            if (w + 3 >= capacity)
                return false;
            destination[w++] = '%';
            destination[w++] = digits[c >> 4];
            destination[w++] = digits[c & 0x0F];
        }
    }
    // Reached with w equal to capacity only for an empty source and a capacity of 0.
    if (w >= capacity)
        return false;
    destination[w] = '\0';
    return true;
}

}  // namespace

bool url_encode(const char* source, char* destination, std::size_t capacity)
{
    return encode(source, destination, capacity, true);
}

bool url_encode_all(const char* source, char* destination, std::size_t capacity)
{
    return encode(source, destination, capacity, false);
}

char* url_decode(char* buffer, int* decoded, std::size_t* length)
{
    int any = 0;
    std::size_t r = 0;
    std::size_t w = 0;
    // A step reads at least as many bytes as it writes, so w never overtakes r and the buffer can
    // serve as both input and output.
    while (buffer[r] != '\0') {
        const char c = buffer[r];
        // Tested before the hexadecimal form: "%%41" becomes "%41", not "%A".
        if (c == '%' && buffer[r + 1] == '%') {
            buffer[w++] = '%';
            r += 2;
            any = 1;
        } else if (c == '%' && hex_value(buffer[r + 1]) >= 0 && hex_value(buffer[r + 2]) >= 0) {
            // "%00" puts a zero byte inside the result; the length output then still gives the
            // full count.
            buffer[w++] = static_cast<char>(hex_value(buffer[r + 1]) * 16 + hex_value(buffer[r + 2]));
            r += 3;
            any = 1;
        } else {
            buffer[w++] = c == '+' ? ' ' : c;
            ++r;
        }
    }
    buffer[w] = '\0';
    if (decoded != nullptr)
        *decoded = any;
    if (length != nullptr)
        *length = w;
    return buffer;
}

void double_to_url_text(double value, ravel::str_t& out)
{
    std::string text;
    char encoded[double_url_capacity];
    // A "+" in an exponent is escaped as "%2B", since url_decode would turn a bare one into a
    // blank.
    if (format_double(text, "%g", value) && url_encode(text.c_str(), encoded, sizeof encoded))
        out = encoded;
    else
        out = "";
}

}  // namespace kvd
