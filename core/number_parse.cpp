#include "core/number_parse.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace ravel {
namespace {

// At most this many significant digits are used; the next one rounds the last.
constexpr int max_significant = 17;
// A power of ten beyond this overflows or underflows any 18-digit integer's double anyway, so the
// final power is clamped to it. The counts that make the power are 64-bit: a text of any length
// (hundreds of thousands of zeros before an exponent that takes them back) keeps its value.
constexpr std::int64_t max_power = 100000;
// Exponent digits stop counting past this; far beyond any power a text can take back.
constexpr std::int64_t max_exponent = 1000000000000000;

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The kept significant digits as one integer: 17 digits, plus one when the 18th rounds the
// 17th up, stay below 2^57.
struct digits_t {
    std::uint64_t value = 0;
    int last_digit = 0;  // the latest digit added

    void add(int digit) {
        value = value * 10 + static_cast<std::uint64_t>(digit);
        last_digit = digit;
    }
};

// The double nearest to value * 10^power (ties to even), ±0 or ±infinity past the range.
double nearest_double(std::uint64_t value, int power) {
    if (value == 0)
        return 0.0;
    char text[48];
    char* end = std::to_chars(text, text + 24, value).ptr;
    const int digits = static_cast<int>(end - text);
    *end++ = 'e';
    end = std::to_chars(end, text + sizeof text, power).ptr;
    double result = 0.0;
    if (std::from_chars(text, end, result).ec == std::errc::result_out_of_range) {
        // The first digit's power of ten tells overflow from underflow.
        return power + digits - 1 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return result;
}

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

    // The significant digits, integer part then fraction, make one integer; the value is that
    // integer times 10 to (exponent + ignored integer digits - fraction positions), converted
    // once, so that it is the double nearest to the digits kept (denormals and values near the
    // largest double included).
    digits_t digits;
    int significant = 0;       // significant digits seen, the rounding one included
    std::int64_t ignored_integer = 0;   // integer digits past the 17th: each raises the exponent
    std::int64_t fraction_positions = 0;
    bool seen_number = false;  // a digit or a point was read

    // Adds one digit; returns false when it was not used.
    auto take = [&](int digit) {
        if (significant < max_significant) {
            digits.add(digit);
            ++significant;
            return true;
        }
        if (significant == max_significant) {
            // The 18th digit rounds the 17th, half to odd-up.
            if (digit > 5 || (digit == 5 && (digits.last_digit & 1)))
                ++digits.value;
            ++significant;
        }
        return false;
    };

    for (; is_digit(*p); ++p) {
        seen_number = true;
        const int digit = *p - '0';
        if (significant == 0 && digit == 0)
            continue;  // leading zero
        if (!take(digit))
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
                ++fraction_positions;  // zeros right after the point only shift
                continue;
            }
            if (take(digit))
                ++fraction_positions;
        }
    }

    std::int64_t exponent = 0;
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

    std::int64_t power = exponent + ignored_integer - fraction_positions;
    if (power > max_power)
        power = max_power;
    else if (power < -max_power)
        power = -max_power;
    const double result = nearest_double(digits.value, static_cast<int>(power));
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
