#include "core/datetime.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using ravel::datetime_t;

// Fields are taken unchecked and each counts its own unit, so a field one below its range
// borrows from the next larger field: the value is one unit below the date with that field at
// its start, and it reads back as the last moment before it.
TEST(DateTimeMut38, FieldOneBelowItsRangeIsOneUnitEarlier) {
    struct case_t {
        const char* what;
        int month, day, hour, minute, second, millisecond;
        int64_t unit;
    };
    const case_t cases[] = {
        {"millisecond", 1, 1, 0, 0, 0, -1, datetime_t::millisecond_unit},
        {"second", 1, 1, 0, 0, -1, 0, datetime_t::second_unit},
        {"minute", 1, 1, 0, -1, 0, 0, datetime_t::minute_unit},
        {"hour", 1, 1, -1, 0, 0, 0, datetime_t::hour_unit},
        {"day", 1, 0, 0, 0, 0, 0, datetime_t::day_unit},
        {"month", 0, 1, 0, 0, 0, 0, datetime_t::month_unit},
    };
    const datetime_t start(2020, 1, 1, 0, 0, 0, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const datetime_t d(2020, c.month, c.day, c.hour, c.minute, c.second, c.millisecond);
        EXPECT_EQ(d.value(), start.value() - c.unit);
        EXPECT_EQ(d.year(), 2019);
        EXPECT_EQ(d.month(), 12);
    }
    const datetime_t last(2020, 1, 1, 0, 0, 0, -1);
    EXPECT_EQ(last.day(), 31);
    EXPECT_EQ(last.hour(), 23);
    EXPECT_EQ(last.minute(), 59);
    EXPECT_EQ(last.second(), 59);
    EXPECT_EQ(last.millisecond(), 999);
}

// Years are counted from the origin with a sign: years before year 0 keep their distance from
// it in whole year units and read back as themselves.
TEST(DateTimeMut38, YearsBeforeYearZeroReadBack) {
    for (const int year : {-1, -44, -4000, -2000000}) {
        SCOPED_TRACE(year);
        const datetime_t d(year, 3, 15, 12, 0, 0, 0);
        EXPECT_EQ(d.value() - datetime_t(1900, 3, 15, 12, 0, 0, 0).value(),
                  (int64_t{year} - 1900) * datetime_t::year_unit);
        EXPECT_EQ(d.year(), year);
        EXPECT_EQ(d.month(), 3);
        EXPECT_EQ(d.day(), 15);
    }
}

}  // namespace
