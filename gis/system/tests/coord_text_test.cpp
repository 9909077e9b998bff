#include "gis/system/coord_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Mirelon {
namespace {

struct ParseCase {
    const char16_t* text;
    double expected;  // NaN: the no-value double
};

const ParseCase kParseCases[] = {
    // Decimal degrees, with "." or "," as the decimal point.
    {u"55.75", 55.75},
    {u"55,75", 55.75},
    // Degrees and minutes, degrees minutes and seconds, separated by blanks or tabs.
    {u"55 45", 55.75},
    {u"55 45 0", 55.75},
    {u"55\t45  36", 55.76},
    {u"  55 45 36 99", 55.76},  // a fourth piece is neither checked nor used
    {u"55 45 36 x", 55.76},
    // A minus on the degrees applies to the whole value; on the minutes it does not count.
    {u"-55 45", -55.75},
    {u"55 -45", 55.75},
    // Also on zero degrees: a place just west of the meridian.
    {u"-0 30", -0.5},
    {u"-0 7 39", -(7.0 / 60 + 39.0 / 3600)},
    {u"-0.0 30", -0.5},
    {u"0 30", 0.5},
    // Hemisphere letters in front, behind, in either case; they and a minus cancel.
    {u"37 30 W", -37.5},
    {u"W 37 30", -37.5},
    {u"37 30 w", -37.5},
    {u"37 30W", -37.5},
    {u"12 30 S", -12.5},
    {u"12 30 N", 12.5},
    {u"n55", 55},
    {u"-37 30 W", 37.5},
    {u"-0 30 W", 0.5},
    {u"E 10.5", 10.5},
    // With both W and S present, W (examined earlier) gives the sign.
    {u"S 10 W", -10},
    {u"S 10 E", 10},
    {u"N 10 W", -10},
    // No pieces at all.
    {u"", 0},
    {u"   \t ", 0},
    // Anything but digits, ".", "-", "+" and the hemisphere letters makes it no coordinate.
    {u"55\u00B0 45", NAN},
    {u"55 45'", NAN},
    {u"12a", NAN},
    {u"55 x", NAN},
    {u"N 55 Q", NAN},
    // Each piece is one whole decimal number: none is read only in part.
    {u"12-5", NAN},
    {u"55.5.5", NAN},
    {u"55 30-", NAN},
    {u"- 55 30", NAN},
    {u"55 . 30", NAN},
    {u"+-55", NAN},
    {u"+55 30", 55.5},
    {u"55. 30", 55.5},
    {u".5", 0.5},
    // A piece is read whole, however long.
    {u"0000000000000000000000000000000055.5", 55.5},
    {u"55.000000000000000000000000000000000001 30", 55.5},
    // Digits past the largest double are no coordinate.
    {u"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     u"0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     u"0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     u"000000000000000000000000000000000000000000000000000000000000000000000000000000",
     NAN},
};

TEST(ParseCoordinateText, ReadsDegreesMinutesSecondsAndHemispheres) {
    for (const ParseCase& c : kParseCases) {
        const double value = ParseCoordinateText(ravel::str_t(c.text));
        const std::string shown = ravel::str_t(c.text).mb_str();
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(System::IsNoValue(value)) << shown << " gave " << value;
        } else {
            EXPECT_NEAR(value, c.expected, 1e-12) << shown;
        }
    }
}

TEST(IsNumericText, AcceptsDigitsPointAndSignsOnly) {
    EXPECT_TRUE(IsNumericText(ravel::str_t(u"")));
    EXPECT_TRUE(IsNumericText(ravel::str_t(u"+-0123456789.")));
    EXPECT_FALSE(IsNumericText(ravel::str_t(u"1,5")));
    EXPECT_FALSE(IsNumericText(ravel::str_t(u"1 5")));
    EXPECT_FALSE(IsNumericText(ravel::str_t(u"1e5")));
    EXPECT_FALSE(IsNumericText(ravel::str_t(u"\uFF11")));  // a full-width digit is no digit here
}

TEST(NoValue, IsTheEnginesNaNBitPattern) {
    EXPECT_TRUE(std::isnan(System::NoValue()));
    EXPECT_EQ(std::bit_cast<uint64_t>(System::NoValue()), 0x7FF0000000000001ull);
    EXPECT_FALSE(System::IsNoValue(std::nan("")));
}

TEST(Utf8Conversions, EncodeAndDecodeText) {
    // "Mir" in Cyrillic: three two-byte characters.
    const ravel::str_t cyrillic(u"\u041C\u0438\u0440");
    EXPECT_EQ(StrToUtf8String(cyrillic), "\xD0\x9C\xD0\xB8\xD1\x80");
    EXPECT_EQ(StrToUtf8String(ravel::str_t(u"\u20AC")), "\xE2\x82\xAC");
    EXPECT_EQ(StrToUtf8String(ravel::str_t()), "");
    EXPECT_TRUE(DecodeUtf8String("\xD0\x9C\xD0\xB8\xD1\x80") == cyrillic);
    EXPECT_TRUE(Utf8ToStr("\xD0\x9C\xD0\xB8\xD1\x80") == cyrillic);
}

TEST(Utf8Conversions, NullGivesTheEmptyString) {
    EXPECT_TRUE(DecodeUtf8String(nullptr).empty());
    EXPECT_TRUE(Utf8ToStr(nullptr).empty());
}

TEST(Utf8Conversions, ProgramConversionMakesSurrogatePairsAndReplacements) {
    // U+1F600 is four bytes of UTF-8 and a surrogate pair in UTF-16; a stray continuation byte
    // becomes U+FFFD.
    EXPECT_TRUE(Utf8ToStr("\xF0\x9F\x98\x80") == ravel::str_t(u"\xD83D\xDE00"));
    EXPECT_TRUE(Utf8ToStr("a\x80z") == ravel::str_t(u"a\xFFFDz"));
}

}  // namespace
}  // namespace Mirelon
