// A format whose output is longer than the int result can count. Widths are clamped at 2^24, so
// 128 "%*c" of that width write 2^31 units, one past INT_MAX; a counting sink holds them all
// without memory, which keeps the test within what the sanitizers allow (one pass of 2^31 units
// takes some seconds; a string's format, which fails on a negative count as it does when memory
// runs out, is not run again over it).
#include "core/format.h"
#include "core/tests/unit_counter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace ravel {
namespace {

constexpr int widest_field = 1 << 24;  // the formatter's clamp on a width

// A format of `n` "%*c" conversions and their (width, unit) arguments, then "%n" and its target.
struct wide_format_t {
    explicit wide_format_t(int n, int* stored) {
        for (int i = 0; i < n; ++i) {
            text += u"%*c";
            args.emplace_back(widest_field);
            args.emplace_back(static_cast<int>(u'x'));
        }
        text += u"%n";
        args.emplace_back(stored);
    }
    std::u16string text;
    std::vector<format_arg_t> args;
};

TEST(FormatLength, OutputPastWhatAnIntCountsFailsInsteadOfWrapping) {
    int stored = 0;
    const wide_format_t over(128, &stored);  // 2^31 units
    testing::unit_counter_t counter;
    EXPECT_EQ(vformat(counter, over.text.c_str(), over.args), -1);
    EXPECT_EQ(counter.count, std::int64_t{1} << 31) << "every unit is still counted";
    EXPECT_EQ(stored, INT_MAX) << "the count so far, as far as an int holds it";
}

// The library's counting stream, which a string's format measures with, counts on past INT_MAX
// (started near it, as a format of that length is counted above without it).
TEST(FormatLength, CountingStreamCountsPastWhatAnIntHolds) {
    out_str_stream_count counter;
    counter.count = INT_MAX - 1;
    counter.put(u'x');
    counter.put(u"abc");
    EXPECT_EQ(counter.count, std::int64_t{INT_MAX} + 3);
}

}  // namespace
}  // namespace ravel
