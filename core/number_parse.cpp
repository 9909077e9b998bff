#include "core/number_parse.h"

#include <cstdint>

namespace ravel {
namespace {

// At most this many significant digits are used; the next one rounds the last.
constexpr int max_significant = 17;
// A chunk above this could overflow 32 bits with one more digit, so it is folded first.
constexpr std::uint32_t chunk_limit = 429496728;
// Exponents beyond this overflow or underflow any double anyway; clamping keeps the sums in int.
constexpr int max_exponent = 100000;

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits of one part (integer or fraction): a double holding what was folded so far and a
// 32-bit chunk collecting the latest digits.
struct part_t {
    double folded = 0.0;
    std::uint32_t chunk = 0;
    int chunk_digits = 0;

    void add(int digit) {
        if (chunk > chunk_limit)
            fold();
        chunk = chunk * 10 + static_cast<std::uint32_t>(digit);
        ++chunk_digits;
    }
    void fold() {
        folded = scale_pow10(folded, chunk_digits) + chunk;
        chunk = 0;
        chunk_digits = 0;
    }
    double value() {
        fold();
        return folded;
    }
};

}  // namespace

double scale_pow10(double value, int power) {
    if (power == 0 || value == 0.0)
        return value;
    // 10^|power| by repeated squaring in extended precision.
    unsigned magnitude = power < 0 ? 0u - static_cast<unsigned>(power) : static_cast<unsigned>(power);
    long double factor = 10.0L;
    long double scale = 1.0L;
    for (;;) {
        if (magnitude & 1u)
            scale *= factor;
        magnitude >>= 1;
        if (magnitude == 0)
            break;
        factor *= factor;
    }
    return static_cast<double>(power > 0 ? value * scale : value / scale);
}

double str_to_double(const char* text) {
    if (!text)
        return 0.0;
    const char* p = text;
    while (is_blank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';

    part_t integer, fraction;
    int significant = 0;       // significant digits seen, the rounding one included
    int last_digit = 0;        // the latest digit added to a chunk
    int ignored_integer = 0;   // integer digits past the 17th: each raises the exponent
    int fraction_positions = 0;
    bool seen_number = false;  // a digit or a point was read

    // Adds one digit to a part; returns false when it was not used.
    auto take = [&](part_t& part, int digit) {
        if (significant < max_significant) {
            part.add(digit);
            last_digit = digit;
            ++significant;
            return true;
        }
        if (significant == max_significant) {
            // The 18th digit rounds the 17th, half to odd-up.
            if (digit > 5 || (digit == 5 && (last_digit & 1)))
                ++part.chunk;
            ++significant;
        }
        return false;
    };

    for (; is_digit(*p); ++p) {
        seen_number = true;
        const int digit = *p - '0';
        if (significant == 0 && digit == 0)
            continue;  // leading zero
        if (!take(integer, digit) && ignored_integer < max_exponent)
            ++ignored_integer;
    }
    // A point is read only when something follows it in the text.
    if (*p == '.' && p[1] != '\0') {
        seen_number = true;
        ++p;
        const bool skip_fraction = significant >= max_significant;
        for (; is_digit(*p); ++p) {
            if (skip_fraction)
                continue;
            const int digit = *p - '0';
            if (significant == 0 && digit == 0) {
                if (fraction_positions < max_exponent)
                    ++fraction_positions;  // zeros right after the point only shift
                continue;
            }
            if (take(fraction, digit))
                ++fraction_positions;
        }
    }

    int exponent = 0;
    if (seen_number && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exponent_negative = false;
        if (*p == '+' || *p == '-')
            exponent_negative = *p++ == '-';
        for (; is_digit(*p); ++p) {
            if (exponent < max_exponent)
                exponent = exponent * 10 + (*p - '0');
        }
        if (exponent_negative)
            exponent = -exponent;
    }

    const double result = scale_pow10(integer.value(), exponent + ignored_integer) +
                          scale_pow10(fraction.value(), exponent - fraction_positions);
    return negative ? -result : result;
}

double wcs_to_double(const char16_t* text) {
    if (!text)
        return 0.0;
    // Only the first 32 units are read, each narrowed to its low byte.
    char narrow[33];
    int n = 0;
    for (; n < 32 && text[n]; ++n)
        narrow[n] = static_cast<char>(text[n] & 0xFF);
    narrow[n] = '\0';
    return str_to_double(narrow);
}

}  // namespace ravel
