#include "core/format.h"

#include "core/tests/decimal_comma_locale.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ravel {
namespace {

// Formats into a large buffer and checks that a counting stream agrees on the length.
template <class... A>
std::u16string format(const char16_t* fmt, const A&... args) {
    std::vector<char16_t> buffer(512);
    out_str_stream_buf out(buffer.data(), static_cast<int>(buffer.size()));
    const int written = format_to(out, fmt, args...);
    out_str_stream_count counter;
    EXPECT_EQ(format_to(counter, fmt, args...), written);
    EXPECT_EQ(counter.count, written);
    EXPECT_EQ(out.count, written);
    return std::u16string(buffer.data(), static_cast<std::size_t>(out.count));
}

struct format_case {
    const char16_t* format;
    std::function<std::u16string(const char16_t*)> run;
    const char16_t* expected;
};

template <class... A>
std::function<std::u16string(const char16_t*)> with(A... args) {
    return [=](const char16_t* fmt) { return format(fmt, args...); };
}

const format_case cases[] = {
    // Integers: width, justification, zero padding, precision, radix prefixes.
    {u"%5d", with(42), u"   42"},
    {u"%-5d", with(42), u"42   "},
    {u"%05d", with(-42), u"-0042"},
    {u"%.3d", with(7), u"007"},
    {u"%.0d", with(0), u""},
    {u"%#x", with(255), u"0xff"},
    {u"%#x", with(0), u"0"},
    {u"%#o", with(8), u"010"},
    {u"%#.3o", with(8), u"010"},  // precision zeros replace the octal prefix
    {u"%X", with(255), u"FF"},
    {u"%p", with(static_cast<std::uint32_t>(0x80000000u)), u"0XFFFFFFFF80000000"},
    {u"%p", with(0), u"0"},
    {u"%hd", with(0x18000), u"-32768"},
    {u"%hu", with(-1), u"65535"},
    {u"%u", with(-1), u"4294967295"},
    {u"%d", with(std::int64_t{0x100000005}), u"5"},  // without "l" a 32-bit value is read
    {u"%ld", with(std::int64_t{-9000000000}), u"-9000000000"},
    {u"%lu", with(~std::uint64_t{0}), u"18446744073709551615"},
    {u"%ld", with(-3), u"-3"},  // a narrower argument is widened by its own signedness
    {u"%+d|% d|%+d", with(5, 5, -5), u"+5| 5|-5"},
    {u"%*d|%-*d|", with(4, 1, -3, 2), u"   1|2  |"},
    {u"%.*d", with(3, 9), u"009"},
    {u"%08.3d", with(5), u"     005"},  // a precision turns zero padding into blanks
    {u"%05.1d", with(42), u"   42"},
    {u"% 5d", with(42), u"   42"},
    {u"%#10x", with(255), u"      0xff"},  // the prefix counts in the width
    {u"%ld", with(std::int64_t{-4611686018427387904}), u"-4611686018427387904"},
    {u"%ld", with(INT64_MIN), u"-9223372036854775808"},
    // Characters and texts.
    {u"%.2s", with(u"abc"), u"ab"},
    {u"%-4s|%4s", with(u"ab", u"cd"), u"ab  |  cd"},
    {u"%3c", with(0x41), u"  A"},
    {u"%-3c|", with(u'\u00E9'), u"\u00E9  |"},
    // Exponent form.
    {u"%e", with(1234.5), u"1.234500e+03"},
    {u"%.0e", with(5.0), u"5e+00"},
    {u"%#.0e", with(5.0), u"5.e+00"},
    {u"%e", with(0.0), u"0.000000e+00"},
    {u"%E", with(-0.000123), u"-1.230000E-04"},
    {u"%.3e", with(1234.56), u"1.235e+03"},
    {u"%.2e", with(9.999), u"1.00e+01"},  // rounding carries into the exponent
    {u"%.2e", with(1.234), u"1.23e+00"},
    {u"%.20e", with(0.1), u"1.00000000000000010000e-01"},  // digits past the 17th are 0
    {u"%012.2e", with(-1.5), u"000-1.50e+00"},  // zeros go in front of the sign
    {u"%-10.1e|", with(2.0), u"2.0e+00   |"},
    // Significant-digit form: "f" prints as "g" with width + precision digits.
    {u"%g", with(0.5), u"0.5"},
    {u"%g", with(100.0), u"100."},
    {u"%g", with(0.05), u"5.e-002"},
    {u"%f", with(1234567.0), u"1.23457e+006"},
    {u"%G", with(1234567.0), u"1.23457E+006"},
    {u"%g", with(123456.0), u"123456"},
    {u"%#g", with(123456.0), u"123456."},
    {u"%+g", with(2.5), u"+2.5"},
    {u"%g", with(-0.25), u"-0.25"},
    {u"%g", with(999999.5), u"1.e+006"},  // rounding to 6 digits moves the exponent
    {u"%20.20lf", with(0.1), u" 0.10000000000000001"},
    {u"%.3f", with(2), u"2."},  // an integer argument is converted to double
    // Literal units and unknown conversions.
    {u"%%", with(), u"%"},
    {u"%q", with(), u"q"},
    {u"100%", with(), u"100"},  // a lone trailing percent sign ends the format
    {u"a%5%b", with(), u"a%b"},  // flags and width before an unknown unit are dropped
    {u"a%\u0100d", with(1), u"a\u0100d"},  // a unit beyond one byte is no flag or modifier
    {u"\u00E9t\u00E9 %d", with(1), u"\u00E9t\u00E9 1"},
};

TEST(Format, ProducesTableResults) {
    for (const format_case& c : cases) {
        std::string name;
        for (const char16_t* p = c.format; *p; ++p)
            name += static_cast<char>(*p < 128 ? *p : '?');
        SCOPED_TRACE(name);
        EXPECT_EQ(c.run(c.format), std::u16string(c.expected));
    }
}

TEST(Format, EmptyFormatWritesNothing) {
    out_str_stream_count counter;
    EXPECT_EQ(format_to(counter, u""), 0);
    EXPECT_EQ(vformat(counter, nullptr, {}), 0);
    EXPECT_EQ(counter.count, 0);
}

// A conversion whose argument is missing or of another kind prints a defined text and never
// reads or writes through a pointer of the wrong type.
TEST(Format, MismatchedOrMissingArgumentsPrintDefinedText) {
    double untouched = 1.5;
    EXPECT_EQ(format(u"[%d]", u"text"), u"[0]");
    EXPECT_EQ(format(u"[%d]"), u"[0]");
    EXPECT_EQ(format(u"[%5s]", 7), u"[     ]");
    EXPECT_EQ(format(u"[%s]", static_cast<const char16_t*>(nullptr)), u"[]");
    EXPECT_EQ(format(u"[%c]", 2.5), u"[]");
    EXPECT_EQ(format(u"[%g]", u"x"), u"[0.]");
    EXPECT_EQ(format(u"[%d]", 42.9), u"[42]");
    EXPECT_EQ(format(u"[%d]", 1e300), u"[0]");  // beyond any integer
    EXPECT_EQ(format(u"ab%n|%d", &untouched, 3), u"ab|3");
    EXPECT_EQ(untouched, 1.5);
}

TEST(Format, StoresCountThroughTheArgumentsOwnType) {
    int as_int = -1;
    short as_short = -1;
    // "h" asks for a 16-bit target; an int target is still written as an int.
    EXPECT_EQ(format(u"abc%nde%hnf%hn", &as_int, &as_short, &as_int), u"abcdef");
    EXPECT_EQ(as_int, 6);
    EXPECT_EQ(as_short, 5);
}

TEST(Format, PrintsAddressesAtFullWidth) {
    const void* address = reinterpret_cast<const void*>(std::uintptr_t{0x12345678ABCull});
    EXPECT_EQ(format(u"%p", address), u"0X12345678ABC");
}

TEST(OutStrStreamBuf, KeepsOneUnitForTheTerminator) {
    char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
    out_str_stream_buf out(buffer, 4);
    EXPECT_EQ(format_to(out, u"%s!", u"abcdef"), 7);  // the formatter counts what it wrote
    EXPECT_EQ(out.count, 3);
    EXPECT_EQ(std::u16string(buffer, 3), u"abc");
    EXPECT_EQ(buffer[3], u'#');
    out.put(static_cast<const char16_t*>(nullptr));
    EXPECT_EQ(out.count, 3);
}

TEST(OutStrStreamCount, CountsUnitsOfTextsAndCharacters) {
    out_str_stream_count counter;
    counter.put(u"abc");
    counter.put(u'd');
    counter.put(static_cast<const char16_t*>(nullptr));
    EXPECT_EQ(counter.count, 4);
}

// The decimal point is "." whatever the process locale says.
TEST(Format, IgnoresTheProcessLocale) {
    const test::decimal_comma_locale_t comma;
    if (!comma.active())
        GTEST_SKIP() << "no locale with a decimal comma can be had";
    EXPECT_EQ(format(u"%e|%g|%f", 1234.5, 0.5, 2.25), u"1.234500e+03|0.5|2.25");
    EXPECT_EQ(str_to_double("2.5"), 2.5);
}

}  // namespace
}  // namespace ravel
