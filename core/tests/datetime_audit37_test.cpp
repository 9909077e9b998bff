#include "core/datetime.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

using ravel::datetime_t;

// Fields are taken unchecked, and the constructor counts month and day from 1: the smallest int
// there is one below what an int holds once counted from 0. The value is still the encoding's
// (these products fit 64 bits), and reading it back gives fields inside their ranges.
TEST(DateTimeAudit37, SmallestMonthOrDayIsEncodedWithoutOverflow) {
    struct case_t {
        const char* what;
        int month, day;
        int64_t value;
    };
    const case_t cases[] = {
        {"month", INT_MIN, 1, (int64_t{INT_MIN} - 1) * datetime_t::month_unit},
        {"day", 1, INT_MIN, (int64_t{INT_MIN} - 1) * datetime_t::day_unit},
        {"both", INT_MIN, INT_MIN,
         (int64_t{INT_MIN} - 1) * datetime_t::month_unit + (int64_t{INT_MIN} - 1) * datetime_t::day_unit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const datetime_t d(1900, c.month, c.day, 0, 0, 0, 0);
        EXPECT_EQ(d.value(), c.value);
        EXPECT_GE(d.month(), 1);
        EXPECT_LE(d.month(), 12);
        EXPECT_GE(d.day(), 1);
        EXPECT_LE(d.day(), 31);
    }
}

}  // namespace
