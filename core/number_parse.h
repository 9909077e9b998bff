// Locale-independent reading of decimal numbers: "." is the decimal point whatever the process
// locale, and at most 17 significant digits are used (the 18th rounds the 17th).
#pragma once

namespace ravel {

// Parse a decimal number at the start of a zero-terminated narrow text: leading blanks (tab, line
// feed, form feed, carriage return, space), an optional sign, digits with at most one ".", and an
// optional exponent. Anything after the number is ignored; text without a number gives 0. The
// result is the double nearest to the digits kept (ties to even), denormals included; past the
// largest double it is infinite, below half the smallest denormal zero, each with the sign.
double str_to_double(const char* text);

// The same over the first 32 units of a wide text, each narrowed to its low byte.
double wcs_to_double(const char16_t* text);

// value * 10^power; the power of ten is built by repeated squaring in extended precision and
// applied with one multiplication (power > 0) or division (power < 0). Power 0 or a zero value
// returns the value unchanged.
double scale_pow10(double value, int power);

}  // namespace ravel
