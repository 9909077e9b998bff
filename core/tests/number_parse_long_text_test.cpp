// Number parsing of very long texts: runs of zeros before or after the point that the exponent
// takes back must not lose the value. Each text is also read by strtod, which rounds correctly.
#include "core/number_parse.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace ravel {
namespace {

std::string zeros(std::size_t n) { return std::string(n, '0'); }

struct long_text_case {
    const char* name;
    std::string text;
    double expected;
};

TEST(NumberParseLongText, ZerosTakenBackByTheExponentKeepTheValue) {
    const double inf = std::numeric_limits<double>::infinity();
    const long_text_case cases[] = {
        {"integer zeros then a negative exponent", "1" + zeros(200000) + "e-200000", 1.0},
        {"fraction zeros then a positive exponent", "0." + zeros(100010) + "1e100011", 1.0},
        {"digits, zeros and a point", "25" + zeros(150000) + ".5e-150001", 2.5},
        {"leading fraction zeros past the old clamp", "0." + zeros(120000) + "75e120001", 7.5},
        {"integer zeros alone overflow", "1" + zeros(300000), inf},
        {"fraction zeros alone underflow", "0." + zeros(300000) + "1", 0.0},
        {"an exponent of more digits than any power", "1e" + std::string(40, '9'), inf},
        {"a negative exponent of more digits than any power", "1e-" + std::string(40, '9'), 0.0},
        {"huge exponent after many zeros", "0." + zeros(100000) + "1e" + std::string(30, '9'), inf},
    };
    for (const long_text_case& c : cases) {
        SCOPED_TRACE(c.name);
        const double read = str_to_double(c.text.c_str());
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(c.expected));
        EXPECT_EQ(read, std::strtod(c.text.c_str(), nullptr));
        EXPECT_EQ(str_to_double(("-" + c.text).c_str()), -c.expected);
    }
}

}  // namespace
}  // namespace ravel
