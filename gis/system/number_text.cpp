/*
 * Prints doubles with std::to_chars and takes the text apart into digits, sign and point position.
 * FixedDigits parses the output of FixedText, while SignificantDigits parses the scientific form.
 * Both return empty digits for zero but keep its minus sign.
 */
#include "gis/system/number_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Mirelon::System {

namespace {

// Room for the longest fixed or scientific text of a double with up to 400 digits requested:
// 309 integer digits, the point, 400 decimals, sign and exponent.
constexpr size_t kTextRoom = 800;

}  // namespace

std::string FixedText(double value, int decimals)
{
    char text[kTextRoom];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return std::string(text, result.ptr);
}

DecimalDigits FixedDigits(double value, int decimals)
{
    const std::string text = FixedText(value, decimals);
    DecimalDigits d;
    size_t i = 0;
    if (text[i] == '-') {
        d.negative = true;
        ++i;
    }
    std::string all;
    int integer_digits = 0;
    for (; i < text.size() && text[i] != '.'; ++i, ++integer_digits)
        all += text[i];
    if (i < text.size())
        all.append(text, i + 1, std::string::npos);
    // Drop leading zeros, moving the point with them.
    size_t first = all.find_first_not_of('0');
    if (first == std::string::npos) {
        d.point = 0;
        return d;  // rounds to zero
    }
    d.digits = all.substr(first);
    // 0.05 with 2 decimals gives all = "005" and one integer digit; first is 2, so point is 1 - 2
    // = -1, meaning 0.5 x 10^-1.
    d.point = integer_digits - static_cast<int>(first);
    return d;
}

DecimalDigits SignificantDigits(double value, int count)
{
    char text[kTextRoom];
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, count - 1);
    const std::string form(text, result.ptr);
    DecimalDigits d;
    size_t i = 0;
    if (form[i] == '-') {
        d.negative = true;
        ++i;
    }
    const size_t e = form.find('e');
    for (; i < e; ++i) {
        if (form[i] != '.')
            d.digits += form[i];
    }
    int exponent = 0;
    const char* from = form.data() + e + 1;
    // std::from_chars accepts a minus sign but rejects the plus that std::to_chars writes before
    // exponents of zero and above.
    if (*from == '+')
        ++from;
    std::from_chars(from, form.data() + form.size(), exponent);
    if (d.digits.find_first_not_of('0') == std::string::npos) {
        d.digits.clear();
        d.point = 0;
        return d;
    }
    // The scientific form has one digit before its point, DecimalDigits none: 1500 to 3 digits
    // prints "1.50e+03", giving "150" and point 4.
    d.point = exponent + 1;
    return d;
}

}  // namespace Mirelon::System
