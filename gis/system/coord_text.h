// A coordinate typed by the user, read into decimal degrees, and the conversions between the
// engine's wide strings and UTF-8 text (shapefile attributes, the XML project description).
#pragma once

#include <cstdint>
#include <string>

#include "core/str.h"
#include "gis/system/no_value.h"

namespace Mirelon {

// One coordinate in decimal degrees from text such as "55.75", "55,75", "55 45", "55 45 36",
// "37 30 W" or "S 12 30": up to three pieces separated by blanks or tabs (degrees, minutes,
// seconds; further pieces are ignored), "," read as the decimal point, and the hemisphere letters
// E, N (+) and W, S (-) in either case anywhere in the text. A minus on the degrees makes the
// whole value negative. Each of the first three pieces must be one decimal number (an optional
// sign, digits with at most one point); text with anything else in them ("12a", "12-5", "1.2.3",
// a lone "-") gives System::NoValue(); no pieces give 0.
double ParseCoordinateText(const ravel::str_t& text);

// True when every unit is a decimal digit, ".", "-" or "+" (so also for the empty text).
bool IsNumericText(const ravel::str_t& text);

// The UTF-8 encoding of a string by the core library's byte codec (1 to 3 bytes per unit).
std::string StrToUtf8String(const ravel::str_t& text);

// A string from zero-terminated UTF-8 through the core library's byte codec; empty for null or
// for malformed text.
ravel::str_t DecodeUtf8String(const char* bytes);

// A string from zero-terminated UTF-8 through the program's narrow-text conversion (characters
// above U+FFFF become surrogate pairs, ill-formed bytes U+FFFD); empty for null.
ravel::str_t Utf8ToStr(const char* bytes);

}  // namespace Mirelon
