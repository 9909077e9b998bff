// The engine's conversions between numbers and text, independent of the process locale: "." is
// the decimal point on input and output whatever the locale says.
#pragma once

#include <cstddef>
#include <string>

namespace kvd {

// Reads a decimal number at the start of a zero-terminated narrow text: blanks (tab, line
// feed, form feed, carriage return, space), an optional sign, digits with at most one "." (not
// taken as the text's last character), then after a digit an optional exponent. At most 17
// significant digits are used, the 18th rounding the 17th. Text without a number gives 0;
// anything after the number is ignored. Null gives 0.
double parse_double(const char* text);
// The same over the first 32 units of a wide text, each cut to its low byte.
double parse_double_wide(const char16_t* text);

// value * 10^n, the power built by repeated squaring in extended precision.
double scale_pow10(double value, int n);

// Longest width or precision a double format may ask for; a larger one is refused.
inline constexpr int max_double_format_field = 1023;

// Formats one double by a printf-style format:
//     "%" ["#"] ["+"] ["-"] ["0"] [width] ["." precision] conversion
// with the conversion as the format's last character:
//   e, E        exponent form with precision + 1 significant digits, at least two exponent
//               digits ("1.235e+03");
//   f, F, g, G  the significant-digit form with `precision` digits (1 when 0): exponent form
//               with three exponent digits when the first digit's exponent is below -1 or at
//               least that many digits, else fixed; trailing fraction zeros removed, the point
//               kept ("100.", "5.e-002"). G writes "E". So "%f" does not print fixed decimals.
// Precision 6 when absent. The text is padded to the width: with "-" by blanks at the end,
// otherwise at the front (in front of the sign) by "0" with the "0" flag, else by blanks.
// Returns false and leaves `out` unchanged for a format it does not accept (no leading "%",
// another conversion, or a width or precision above max_double_format_field).
bool format_double(std::string& out, const char* format, double value);

// The same into a narrow buffer of `capacity` bytes, zero-terminated; false and nothing
// written when the format is refused or the result and its terminator do not fit.
bool format_double(char* buffer, std::size_t capacity, const char* format, double value);

// The same with a wide format (its first 32 units, each cut to its low byte) into a wide buffer
// of `capacity` units, zero-terminated.
bool format_double_wide(char16_t* buffer, std::size_t capacity, const char16_t* format, double value);

}  // namespace kvd
