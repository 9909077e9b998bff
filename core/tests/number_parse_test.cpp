#include "core/number_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ravel {
namespace {

struct parse_case {
    const char* text;
    double expected;
};

const parse_case parse_cases[] = {
    {"  -12.5e2x", -1250.0},
    {".5", 0.5},
    {"5.", 5.0},  // a final point is not read
    {"1e", 1.0},
    {"abc", 0.0},
    {"", 0.0},
    {".", 0.0},
    {"-", 0.0},
    {"e5", 0.0},  // an exponent needs a number in front
    {"\t\n\f\r +3", 3.0},
    {"\v3", 0.0},  // vertical tab is not a blank here
    {"0012.50", 12.5},
    {"0.000125", 0.000125},
    {"1,5", 1.0},  // "," ends the number
    {"2.5E-3", 0.0025},
    {"7e+2", 700.0},
    {"3e-12", 3e-12},  // exponent digits in base ten
    {"1.5e", 1.5},
    {"4294967296", 4294967296.0},  // crosses a chunk fold
    {"123456789012345678901234", 1.2345678901234568e23},  // digits past the 18th raise the exponent
    {"99999999999999999.5", 1e17},  // a point after 17 significant digits skips the fraction
    {"1e400", std::numeric_limits<double>::infinity()},
    {"1e-400", 0.0},
    {"1e99999999999", std::numeric_limits<double>::infinity()},  // the exponent is clamped
};

TEST(StrToDouble, ParsesTable) {
    for (const parse_case& c : parse_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(str_to_double(c.text), c.expected);
    }
}

// Only 17 significant digits are used, and the 18th rounds the 17th (up above 5, and at 5 only
// when the 17th is odd).
TEST(StrToDouble, RoundsOnTheEighteenthSignificantDigit) {
    EXPECT_DOUBLE_EQ(str_to_double("0.12345678901234567890"), 0.12345678901234568);
    EXPECT_DOUBLE_EQ(str_to_double("1234567890123456749"), 12345678901234567e2);
    EXPECT_DOUBLE_EQ(str_to_double("1234567890123456759"), 12345678901234568e2);
    EXPECT_DOUBLE_EQ(str_to_double("1234567890123456659"), 12345678901234566e2);  // 5 after even
    EXPECT_DOUBLE_EQ(str_to_double("1234567890123456669"), 12345678901234567e2);  // 6 rounds up
    // Near 1 a unit of the 17th digit moves the double by about half a unit in its last place,
    // so the rounding shows in an exact comparison.
    EXPECT_EQ(str_to_double("1.00000000000000015"), 1.0000000000000002);  // 5 after odd: up
    EXPECT_EQ(str_to_double("1.00000000000000014"), 1.0);
    EXPECT_EQ(str_to_double("1.00000000000000125"), 1.0000000000000012);  // 5 after even: kept
    EXPECT_EQ(str_to_double("1.000000000000001169"), 1.0000000000000012);  // only the 18th rounds
    EXPECT_EQ(str_to_double("100000000000000015"), 1.0000000000000002e17);  // the same, whole
}

TEST(WcsToDouble, ReadsOnlyTheFirst32Units) {
    EXPECT_DOUBLE_EQ(wcs_to_double(u" -2.75"), -2.75);
    EXPECT_DOUBLE_EQ(wcs_to_double(u"12345678901234567890123456789012345678901"),
                     str_to_double("12345678901234567890123456789012"));
    EXPECT_DOUBLE_EQ(wcs_to_double(u"1\u01322"), 122.0);  // the unit 0x132 narrows to "2"
    EXPECT_DOUBLE_EQ(wcs_to_double(nullptr), 0.0);
}

TEST(ScalePow10, MultipliesOrDividesByAPowerOfTen) {
    EXPECT_DOUBLE_EQ(scale_pow10(1.5, 0), 1.5);
    EXPECT_DOUBLE_EQ(scale_pow10(0.0, 300), 0.0);
    EXPECT_DOUBLE_EQ(scale_pow10(1.5, 3), 1500.0);
    EXPECT_DOUBLE_EQ(scale_pow10(1.5, -3), 0.0015);
    EXPECT_EQ(scale_pow10(1.0, 22), 1e22);
    EXPECT_EQ(scale_pow10(1.0, -22), 1e-22);
    EXPECT_TRUE(std::isinf(scale_pow10(1.0, 400)));
    EXPECT_EQ(scale_pow10(1.0, std::numeric_limits<int>::min()), 0.0);
}

}  // namespace
}  // namespace ravel
