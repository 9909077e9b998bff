// Coverage-guided fuzzing of typed coordinates and of the decimal digits of numbers. The first
// byte of the input picks how the rest becomes text: even, as UTF-8 (through both of the
// library's UTF-8 readers); odd, as UTF-16 code units, low byte first. The text is read as a
// coordinate; a value that came out is written back as text and read again, and is shown
// through a decimal number format.
//
// Findings are crashes, sanitizer reports, hangs, and broken promises:
//   - a coordinate is the no-value NaN (that very bit pattern) or a finite number;
//   - a text read as a coordinate has, in each of its first three pieces, one whole decimal
//     number and nothing else (no piece read only in part, as "12-5" or "1.2.3" would be);
//   - the shortest decimal text of a coordinate reads back as the same value, and negated by a
//     leading "-" or a trailing "W";
//   - the digits of a number, fixed or significant, are decimal digits without leading zeros and
//     stand for a value within half a unit of their last place of the number;
//   - a decimal number format shows a coordinate in text that reads back within half a unit of
//     its last decimal;
//   - a text of units outside the surrogate range, without a zero unit, comes back the same from
//     its UTF-8 form.
#include "core/str.h"
#include "gis/system/coord_text.h"
#include "gis/system/number_format.h"
#include "gis/system/number_text.h"
#include "platform/locale.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

using namespace Mirelon;

namespace {

[[noreturn]] void finding(const char* what, double value) {
    std::fprintf(stderr, "FUZZ FINDING: %s (%.17g)\n", what, value);
    std::abort();
}

// The text of a UTF-16 input: pairs of bytes, low byte first; an odd last byte is dropped.
ravel::str_t Utf16Text(const uint8_t* data, size_t size) {
    std::u16string units;
    for (size_t i = 0; i + 1 < size; i += 2) units.push_back(char16_t(data[i] | data[i + 1] << 8));
    return ravel::str_t(units.c_str(), int(units.size()));
}

// The shortest decimal text, without exponent, that reads back as the value.
std::string ShortestFixed(double value) {
    char text[400];
    const auto made = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, made.ptr);
}

double ReadBack(const std::string& text) { return ParseCoordinateText(ravel::str_t(text.c_str())); }

void CheckCoordinateReadsBack(double value) {
    const std::string text = ShortestFixed(std::fabs(value));
    if (ReadBack(text) != std::fabs(value)) finding("a coordinate's own text reads back otherwise", value);
    if (std::fabs(value) != 0 && ReadBack("-" + text) != -std::fabs(value))
        finding("a minus on a coordinate's text does not negate it", value);
    if (std::fabs(value) != 0 && ReadBack(text + " W") != -std::fabs(value))
        finding("a W after a coordinate's text does not negate it", value);
}

// The error of a decimal text read into a subnormal double.
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// The text "0.<digits>e<point>" of the digits, checked to be plain decimal digits.
std::string DigitsText(const System::DecimalDigits& d) {
    if (d.digits.find_first_not_of("0123456789") != std::string::npos || d.digits[0] == '0')
        finding("digits of a number that are not plain decimal digits", 0);
    return (d.negative ? "-0." : "0.") + d.digits + "e" + std::to_string(d.point);
}

// The value of the digits in extended precision, whose range holds a rounding past the largest
// double.
long double DigitsValue(const System::DecimalDigits& d) {
    if (d.digits.empty()) return 0;
    return std::strtold(DigitsText(d).c_str(), nullptr);
}

void CheckDigits(double value, int decimals, int significant) {
    const long double v = value;
    const long double fixed = DigitsValue(System::FixedDigits(value, decimals));
    // Half a unit of the last decimal, and the rounding of the number made from the digits.
    const long double fixedRoom = 0.5L * std::pow(10.0L, -decimals) + std::fabs(v) * 4e-16L + kTiny;
    if (!(std::fabs(fixed - v) <= fixedRoom)) finding("fixed digits stray from their number", value);

    const System::DecimalDigits sig = System::SignificantDigits(value, significant);
    if (int(sig.digits.size()) > significant) finding("more significant digits than asked for", value);
    const long double rounded = DigitsValue(sig);
    const long double sigRoom = std::fabs(v) * (0.5L * std::pow(10.0L, 1 - significant) + 4e-16L) + kTiny;
    if (!(std::fabs(rounded - v) <= sigRoom)) finding("significant digits stray from their number", value);
    if (significant >= 17 && !sig.digits.empty()) {
        // Seventeen digits name one double: read back exactly, they give the number.
        const std::string text = DigitsText(sig);
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        if (back != value) finding("17 significant digits do not give the number back", value);
    }
}

void CheckFormatted(double value, int decimals, bool plus) {
    System::LocaleNumberFormat format;
    format.digits = decimals;
    format.showPlusSign = plus;
    const ravel::str_t shown = format.FormatDouble(value);
    const double magnitude = std::fabs(value);
    if (magnitude > 1e14 || magnitude < 1e-9) return;  // exponent form, or "0"
    const double back = ParseCoordinateText(shown);
    const double room = 0.5 * std::pow(10.0, -decimals) + magnitude * 4e-16;
    if (!(std::fabs(back - value) <= room)) finding("a formatted number reads back otherwise", value);
}

// The pieces of an accepted coordinate text, split as the reader splits them, are each read whole
// by the standard reader (after one leading "+", which it does not take).
void CheckPiecesWhole(const ravel::str_t& text) {
    ravel::str_t work(text);
    work.replace(u',', u'.');
    for (const char16_t* letter : {u"E", u"W", u"N", u"S", u"e", u"w", u"n", u"s"})
        work.replace(ravel::str_t(letter), ravel::str_t());
    ravel::str_vector_t pieces;
    work.split(pieces, ravel::str_t(u" \t"),
               ravel::str_t::split_any_char | ravel::str_t::split_drop_empty | ravel::str_t::split_trim);
    for (size_t i = 0; i < pieces.size() && i < 3; ++i) {
        std::string narrow;
        for (const char16_t* p = pieces[i].c_str(); *p != 0; ++p) {
            if (*p >= 0x80) finding("an accepted coordinate has a piece that is not ASCII", 0);
            narrow += char(*p);
        }
        const size_t from = narrow.starts_with('+') ? 1 : 0;
        double value = 0;
        const auto read = std::from_chars(narrow.data() + from, narrow.data() + narrow.size(), value);
        // Out of range (far below the smallest double) still matched the whole piece.
        const bool matched = read.ec == std::errc() || read.ec == std::errc::result_out_of_range;
        if (!matched || read.ptr != narrow.data() + narrow.size())
            finding("an accepted coordinate has a piece that is not one whole number", double(i));
    }
}

void CheckUtf8RoundTrip(const ravel::str_t& text) {
    const char16_t* units = text.c_str();
    for (int i = 0; i < text.length(); ++i) {
        if (units[i] == 0 || (units[i] >= 0xD800 && units[i] <= 0xDFFF)) return;
    }
    const std::string utf8 = StrToUtf8String(text);
    if (Utf8ToStr(utf8.c_str()) != text) finding("a text's UTF-8 form converts back otherwise", 0);
    // The byte codec skips a leading byte-order mark, as a signature and not as text.
    if (text.length() > 0 && units[0] == 0xFEFF) return;
    if (DecodeUtf8String(utf8.c_str()) != text) finding("a text's UTF-8 form decodes otherwise", 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A fixed "." locale without grouping, whatever the machine's settings.
    static const platform::number_locale_t plain;
    platform::set_number_locale_override(&plain);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool utf16 = (data[0] & 1) != 0;
    const int decimals = data[0] >> 1;  // 0 to 127: the formats clamp what they use
    std::string narrow(reinterpret_cast<const char*>(data + 1), size - 1);
    narrow.resize(std::strlen(narrow.c_str()));  // the readers take zero-terminated text
    const ravel::str_t text = utf16 ? Utf16Text(data + 1, size - 1) : DecodeUtf8String(narrow.c_str());
    if (!utf16) (void)Utf8ToStr(narrow.c_str());

    const double value = ParseCoordinateText(text);
    if (std::isnan(value)) {
        if (!System::IsNoValue(value)) finding("a refused coordinate is a NaN other than no-value", value);
    } else {
        if (!std::isfinite(value)) finding("a coordinate that is not finite", value);
        CheckPiecesWhole(text);
        CheckCoordinateReadsBack(value);
        CheckDigits(value, std::min(decimals, 400), std::clamp(decimals, 1, 400));
        CheckFormatted(value, std::min(decimals, 30), (data[0] & 2) != 0);
    }
    CheckUtf8RoundTrip(text);

    // The first eight bytes after the first as a double: the whole range, subnormals and -0.
    if (size >= 9) {
        double raw = 0;
        std::memcpy(&raw, data + 1, sizeof raw);
        if (std::isfinite(raw)) {
            CheckDigits(raw, std::min(decimals, 400), std::clamp(decimals, 1, 400));
            CheckFormatted(raw, std::min(decimals, 30), (data[0] & 2) != 0);
        }
    }
    return 0;
}
