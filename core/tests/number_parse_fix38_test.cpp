// Number parsing against the C library's strtod, which rounds correctly: every text a double is
// written as (its shortest form and the formatter's 17 significant digits) reads back as that
// double, bit for bit, denormals and the values next to the limits included.
#include "core/format.h"
#include "core/number_parse.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ravel {
namespace {

std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }

// The shortest text that reads back as the value.
std::string shortest_text(double value) {
    char text[40];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// The formatter's "%.17g" (ASCII only).
std::string formatter_text(double value) {
    char16_t wide[64];
    out_str_stream_buf out(wide, 64);
    format_to(out, u"%.17g", value);
    return std::string(wide, wide + out.count);
}

// Both texts of the value and its negation read back as it, and as strtod reads them.
void expect_round_trip(double value) {
    for (const double v : {value, -value}) {
        for (const std::string& text : {shortest_text(v), formatter_text(v)}) {
            const double read = str_to_double(text.c_str());
            ASSERT_EQ(bits_of(read), bits_of(v)) << text;
            ASSERT_EQ(bits_of(read), bits_of(std::strtod(text.c_str(), nullptr))) << text;
        }
    }
}

TEST(NumberParseRounding, EveryDenormalPowerOfTwoAndTheLimitsReadBack) {
    std::vector<double> values;
    for (int k = 0; k < 52; ++k)
        values.push_back(std::bit_cast<double>(std::uint64_t{1} << k));  // 2^-1074 .. 2^-1023
    const double limits[] = {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::max(), 1.0};
    for (const double limit : limits) {
        values.push_back(limit);
        values.push_back(std::nextafter(limit, 0.0));
        values.push_back(std::nextafter(limit, std::numeric_limits<double>::infinity()));
    }
    for (const double value : values) {
        if (std::isfinite(value) && value != 0.0)  // the formatter writes -0 as "0."
            expect_round_trip(value);
    }
}

TEST(NumberParseRounding, SeededDenormalsAndFiniteDoublesReadBack) {
    std::mt19937_64 random(38);
    for (int i = 0; i < 20000; ++i) {
        // A denormal: any nonzero 52-bit fraction under a zero exponent.
        std::uint64_t fraction = random() & ((std::uint64_t{1} << 52) - 1);
        expect_round_trip(std::bit_cast<double>(fraction != 0 ? fraction : 1));
        // Any finite double.
        const double any = std::bit_cast<double>(random() & ~(std::uint64_t{1} << 63));
        if (std::isfinite(any) && any != 0.0)
            expect_round_trip(any);
    }
}

// Texts at the edges, where the nearest double is zero, the smallest denormal, the largest
// double or infinity: as strtod reads them.
TEST(NumberParseRounding, TextsAtTheEdgesReadAsStrtodReadsThem) {
    const char* const texts[] = {
        "4.9406564584124654e-324",  // the smallest denormal
        "2.4703282292062328e-324",  // just above half of it: rounds up to it
        "2.4703282292062327e-324",  // just below half of it: zero
        "2e-324",
        "7.4109846876186982e-324",  // 1.5 times the smallest: ties to the even 2 times
        "2.2250738585072011e-308",  // the largest denormal
        "2.2250738585072014e-308",  // the smallest normal
        "1.7976931348623157e308",   // the largest double
        "1.7976931348623158e308",   // below the halfway point above it: still the largest
        "1.7976931348623159e308",   // past it: infinity
        "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000049406564584124654",  // the smallest denormal, written out
        "4940656458412465441765687928682213723651e-363",  // more than 17 digits
    };
    for (const char* text : texts) {
        EXPECT_EQ(bits_of(str_to_double(text)), bits_of(std::strtod(text, nullptr))) << text;
    }
}

}  // namespace
}  // namespace ravel
