#include "gis/system/coord_text.h"

#include <cmath>
#include <string>

#include "core/number_parse.h"

namespace Mirelon {

namespace {

struct Hemisphere {
    const char16_t* letter;
    double sign;
};

// Examined in this order; the first letter present gives the sign, every one present is removed.
constexpr Hemisphere kHemispheres[] = {
    {u"E", 1}, {u"W", -1}, {u"N", 1}, {u"S", -1}, {u"e", 1}, {u"w", -1}, {u"n", 1}, {u"s", -1},
};

// True for a decimal number and nothing else: an optional sign, then digits with at most one
// point, at least one digit. The characters IsNumericText lets through also make texts such as
// "12-5", "1.2.3", "-" or "." that the decimal parser would read only in part (as 12, 1.2 or 0);
// a typed coordinate of that kind is a mistake to report, not a number to guess at.
bool IsDecimalNumber(const ravel::str_t& piece) {
    const char16_t* p = piece.c_str();
    if (*p == u'-' || *p == u'+') ++p;
    bool digit = false, point = false;
    for (; *p != 0; ++p) {
        if (*p >= u'0' && *p <= u'9') {
            digit = true;
        } else if (*p == u'.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digit;
}

// The value of a piece that IsDecimalNumber accepted, read whole: a piece longer than the wide
// parser's 32 characters (leading zeros, say) must not lose its digits.
double PieceValue(const ravel::str_t& piece) {
    std::string narrow;
    for (const char16_t* p = piece.c_str(); *p != 0; ++p) narrow += char(*p);  // ASCII only
    return ravel::str_to_double(narrow.c_str());
}

}  // namespace

bool IsNumericText(const ravel::str_t& text) {
    for (const char16_t* p = text.c_str(); *p != 0; ++p) {
        const char16_t c = *p;
        if (!((c >= u'0' && c <= u'9') || c == u'.' || c == u'-' || c == u'+')) return false;
    }
    return true;
}

double ParseCoordinateText(const ravel::str_t& text) {
    ravel::str_t work(text);
    work.replace(u',', u'.');

    double sign = 0;
    for (const Hemisphere& h : kHemispheres) {
        if (work.find(h.letter) < 0) continue;
        if (sign == 0) sign = h.sign;
        work.replace(ravel::str_t(h.letter), ravel::str_t());
    }
    if (sign == 0) sign = 1;

    ravel::str_vector_t pieces;
    work.split(pieces, ravel::str_t(u" \t"),
               ravel::str_t::split_any_char | ravel::str_t::split_drop_empty |
                   ravel::str_t::split_trim);

    double total = 0;
    double divisor = 1;  // 60^i for degrees, minutes, seconds
    for (size_t i = 0; i < pieces.size() && i < 3; ++i, divisor *= 60) {
        if (!IsDecimalNumber(pieces[i])) return System::NoValue();
        const double value = PieceValue(pieces[i]);
        if (!std::isfinite(value)) return System::NoValue();  // digits past the largest double
        // A minus on the degrees counts also on a zero: "-0 7 39" lies west of the meridian.
        if (i == 0 && std::signbit(value)) sign = -sign;
        total += std::fabs(value) / divisor;
    }
    return total * sign;
}

std::string StrToUtf8String(const ravel::str_t& text) {
    const int bytes = text.utf8_length();
    if (bytes <= 0) return std::string();
    // The codec writes a multi-byte character only when it ends below its byte limit, so the
    // buffer has room for one more character than the measured length.
    std::string out(size_t(bytes) + 4, '\0');
    const int written = text.to_utf8(out.data(), int(out.size()));
    out.resize(size_t(written));
    return out;
}

ravel::str_t DecodeUtf8String(const char* bytes) {
    ravel::str_t out;
    if (bytes != nullptr) out.from_utf8(bytes);
    return out;
}

ravel::str_t Utf8ToStr(const char* bytes) {
    if (bytes == nullptr) return ravel::str_t();
    return ravel::str_t(bytes);
}

}  // namespace Mirelon
