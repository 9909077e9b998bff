// The longest output the int result still counts: INT_MAX units (2^31 - 1) is a count, not a
// failure. Widths are clamped at 2^24, so 127 fields of that width and one a unit narrower make
// it; a counting sink holds them without memory.
#include "core/format.h"
#include "core/tests/unit_counter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace ravel {
namespace {

TEST(FormatLengthMut39, OutputOfExactlyIntMaxUnitsIsCounted) {
    constexpr int widest = 1 << 24;
    std::u16string text;
    std::vector<format_arg_t> args;
    for (int i = 0; i < 128; ++i) {
        text += u"%*c";
        args.emplace_back(i == 0 ? widest - 1 : widest);
        args.emplace_back(static_cast<int>(u'x'));
    }
    int stored = 0;
    text += u"%n";
    args.emplace_back(&stored);
    testing::unit_counter_t counter;
    EXPECT_EQ(vformat(counter, text.c_str(), args), INT_MAX);
    EXPECT_EQ(counter.count, std::int64_t{INT_MAX});
    EXPECT_EQ(stored, INT_MAX);
}

}  // namespace
}  // namespace ravel
