#include "db/runtime/number_text.h"

#include "core/tests/decimal_comma_locale.h"

#include <clocale>
#include <cmath>
#include <limits>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ParseDouble, ReadsTheNumberAtTheStart)
{
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"  -12.5e2x", -1250.0},
        {".5", 0.5},
        {"5.", 5.0},  // a final point is not read
        {"1e", 1.0},  // "e" without digits: exponent 0
        {"abc", 0.0},
        {"", 0.0},
        {"\t\n+7", 7.0},
        {"\v7", 0.0},  // vertical tab is not skipped
        {"2.5e-3", 0.0025},
        {"1E+2", 100.0},
        {"0.000123", 0.000123},
        {"123456789012345678901234", 1.2345678901234568e23},  // 17 digits kept, the 18th rounds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(kvd::parse_double(c.text), c.value);
    }
    EXPECT_EQ(kvd::parse_double(nullptr), 0.0);
}

TEST(ParseDouble, WideFormReadsOnly32Units)
{
    // 40 digits: only the first 32 are read, so the value is 1.2345...e31, not e39.
    const char16_t forty[] = u"1234567890123456789012345678901234567890";
    EXPECT_DOUBLE_EQ(kvd::parse_double_wide(forty), 1.2345678901234568e31);
    EXPECT_DOUBLE_EQ(kvd::parse_double_wide(u" 2.75"), 2.75);
    // Units are cut to their low byte: U+0131 becomes "1".
    EXPECT_DOUBLE_EQ(kvd::parse_double_wide(u"\u0131\u0132"), 12.0);
    EXPECT_EQ(kvd::parse_double_wide(nullptr), 0.0);
}

// Texts far outside the range of a double, or with more digits than any chunk or exponent can
// count, end at infinity, zero or the rounded value, never at an overflowed counter's answer.
TEST(ParseDouble, ExtremeTextsGiveInfinityZeroOrTheRoundedValue)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::string nines(200000, '9');
    const std::string zeros(200000, '0');
    const struct {
        std::string text;
        double value;
    } cases[] = {
        {"1e309", inf},
        {"1e999999999999", inf},
        {"-1e999999999999", -inf},
        {"1e-999999999999", 0.0},
        {"1e308", 1e308},
        {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
        {"0.000000000000000000000000000000001e330", 1e297},
        {nines, inf},                        // 200,000 integer digits
        {"1." + nines, 2.0},                 // the 18th digit rounds, the rest are skipped
        {"0." + zeros + "1", 0.0},           // 200,001 fraction positions
        {"1e" + nines, inf},                 // an exponent of 200,000 digits
        {"1e-" + nines, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(kvd::parse_double(c.text.c_str()), c.value);
    }
    EXPECT_TRUE(std::signbit(kvd::parse_double("-0")));
    EXPECT_TRUE(std::signbit(kvd::parse_double("-1e-999999999999")));
}

TEST(ScalePow10, ScalesBothWays)
{
    EXPECT_EQ(kvd::scale_pow10(1.5, 0), 1.5);
    EXPECT_EQ(kvd::scale_pow10(0.0, 300), 0.0);
    EXPECT_DOUBLE_EQ(kvd::scale_pow10(1.5, 3), 1500.0);
    EXPECT_DOUBLE_EQ(kvd::scale_pow10(1.5, -3), 0.0015);
    EXPECT_DOUBLE_EQ(kvd::scale_pow10(1.0, 22), 1e22);
}

TEST(FormatDouble, FormatsByItsGrammar)
{
    const struct {
        const char* format;
        double value;
        const char* text;
    } cases[] = {
        {"%.3e", 1234.56, "1.235e+03"},
        {"%e", 0.0, "0.000000e+00"},
        {"%E", 1234.5, "1.234500E+03"},
        {"%.0e", 5.0, "5e+00"},
        {"%#.0e", 5.0, "5.e+00"},
        {"%+.1e", 2.0, "+2.0e+00"},
        {"%012.2e", -1.5, "000-1.50e+00"},  // zeros go in front of the sign
        {"%-12.2e", -1.5, "-1.50e+00   "},
        {"%12.2e", -1.5, "   -1.50e+00"},
        {"%9.9e", 0.5, "5.000000000e-01"},  // every digit counts in width and precision
        {"%g", 0.5, "0.5"},
        {"%g", 100.0, "100."},
        {"%g", 0.05, "5.e-002"},
        {"%f", 1234567.0, "1.23457e+006"},  // f is the significant-digit form too
        {"%.0g", 7.0, "7"},     // no fraction digit, so no point
        {"%G", 1e-5, "1.E-005"},
        {"%+g", 3.0, "+3."},
        {"%.3lf", 2.5, "2.5"},  // characters between precision and conversion are ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::string text;
        EXPECT_TRUE(kvd::format_double(text, c.format, c.value));
        EXPECT_EQ(text, c.text);
    }
}

TEST(FormatDouble, RefusesOtherFormatsAndWritesNothing)
{
    for (const char* format : {"%d", "e", "%", "", "%s", "%5000e", "%.2000e", "x.2e"}) {
        SCOPED_TRACE(format);
        std::string text = "untouched";
        EXPECT_FALSE(kvd::format_double(text, format, 1.0));
        EXPECT_EQ(text, "untouched");
        char buffer[8] = "keep";
        EXPECT_FALSE(kvd::format_double(buffer, sizeof buffer, format, 1.0));
        EXPECT_STREQ(buffer, "keep");
    }
}

TEST(FormatDouble, BufferFormsNeverOverflow)
{
    char narrow[10];
    EXPECT_TRUE(kvd::format_double(narrow, sizeof narrow, "%.3e", 1234.56));  // 9 + terminator
    EXPECT_STREQ(narrow, "1.235e+03");
    EXPECT_FALSE(kvd::format_double(narrow, 9, "%.3e", 1234.56));

    // The widest accepted width still fits a buffer sized for it, and never more is written.
    std::u16string wide(kvd::max_double_format_field + 1, u'#');
    EXPECT_TRUE(kvd::format_double_wide(wide.data(), wide.size(), u"%1023.1e", 2.0));
    EXPECT_EQ(wide.substr(1015, 8), u" 2.0e+00");
    EXPECT_EQ(wide[1023], u'\0');
    char16_t small[8];
    EXPECT_FALSE(kvd::format_double_wide(small, 8, u"%1000e", 2.0));
    EXPECT_FALSE(kvd::format_double_wide(small, 8, u"%99999999999999999999e", 2.0));

    char16_t ok[16];
    EXPECT_TRUE(kvd::format_double_wide(ok, 16, u"%g", 0.25));
    EXPECT_EQ(std::u16string(ok), u"0.25");
    // "0.25" and its terminator take exactly five units.
    EXPECT_FALSE(kvd::format_double_wide(ok, 4, u"%g", 0.25));
    EXPECT_TRUE(kvd::format_double_wide(ok, 5, u"%g", 0.25));
    EXPECT_FALSE(kvd::format_double_wide(ok, 16, nullptr, 0.25));
    std::string untouched = "keep";
    EXPECT_FALSE(kvd::format_double(untouched, nullptr, 0.25));
    EXPECT_EQ(untouched, "keep");
}

// Values without digits to show and values at the ends of the double range.
TEST(FormatDouble, NonFiniteAndExtremeValues)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* format;
        double value;
        const char* text;
    } cases[] = {
        {"%e", inf, "inf"},
        {"%g", -inf, "-inf"},
        {"%E", nan, "nan"},
        {"%8g", -inf, "    -inf"},
        {"%-6e", inf, "inf   "},
        {"%.17g", 1.7976931348623157e308, "1.7976931348623157e+308"},
        {"%.17g", 4.9406564584124654e-324, "4.9406564584124654e-324"},
        {"%.0e", 1.7976931348623157e308, "2e+308"},
        {"%e", 4.9406564584124654e-324, "4.940656e-324"},
        {"%.3e", -2.2250738585072014e-308, "-2.225e-308"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::string text;
        EXPECT_TRUE(kvd::format_double(text, c.format, c.value));
        EXPECT_EQ(text, c.text);
    }
    // The widest precision: 1023 fraction digits and a three-digit exponent, exactly what a
    // buffer of 1031 bytes holds and one of 1030 does not.
    std::string widest;
    ASSERT_TRUE(kvd::format_double(widest, "%.1023e", -1.7976931348623157e308));
    EXPECT_EQ(widest.size(), 1031u);
    EXPECT_EQ(widest.substr(0, 19), "-1.7976931348623157");
    EXPECT_EQ(widest.substr(widest.size() - 5), "e+308");
    std::vector<char> buffer(1032, '#');
    EXPECT_TRUE(kvd::format_double(buffer.data(), 1032, "%.1023e", -1.7976931348623157e308));
    EXPECT_FALSE(kvd::format_double(buffer.data(), 1031, "%.1023e", -1.7976931348623157e308));
}

// "." is the decimal point whatever the process locale says.
TEST(NumberText, IgnoresTheProcessLocale)
{
    const ravel::test::decimal_comma_locale_t comma;
    if (!comma.active())
        GTEST_SKIP() << "no locale with a decimal comma can be had";
    char platform_text[16];
    std::snprintf(platform_text, sizeof platform_text, "%.1f", 2.5);
    EXPECT_STREQ(platform_text, "2,5");  // the locale really is in force

    std::string text;
    kvd::format_double(text, "%.2e", 1234.5);
    EXPECT_EQ(text, "1.23e+03");
    kvd::format_double(text, "%g", 2.25);
    EXPECT_EQ(text, "2.25");
    char16_t wide[16];
    kvd::format_double_wide(wide, 16, u"%G", 0.125);
    EXPECT_EQ(std::u16string(wide), u"0.125");
    EXPECT_EQ(kvd::parse_double("2.5"), 2.5);
    EXPECT_EQ(kvd::parse_double("2,5"), 2.0);
    EXPECT_EQ(kvd::parse_double_wide(u"-0.75"), -0.75);
}

}  // namespace
