// Decimal digits of doubles for the number formats and value visitors, independent of the C
// library's locale.
#pragma once

#include "gis/system/no_value.h"

#include <string>

namespace Mirelon::System {

// Digits of a finite value, without sign and decimal point: value = 0.d1d2d3... x 10^point
// (so `point` is the number of digits before the decimal point, negative or zero for values
// below 0.1 and 1). `negative` is the sign of the value.
struct DecimalDigits {
    std::string digits;
    int point = 0;
    bool negative = false;
};

// Rounded to `decimals` digits after the decimal point, correctly rounded from the exact
// binary value (decimals 0 to 400). Leading zeros are not in `digits`; a value that rounds
// to zero gives no digits.
DecimalDigits FixedDigits(double value, int decimals);
// Rounded to `count` significant digits (1 to 400), correctly rounded.
DecimalDigits SignificantDigits(double value, int count);

// The exact value rounded to `decimals` digits after the point as plain text: "-1.50".
std::string FixedText(double value, int decimals);

}  // namespace Mirelon::System
