#include "core/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using ravel::datetime_t;

struct fields_t {
    int year, month, day, hour, minute, second, millisecond;
};

void expect_fields(const datetime_t& t, const fields_t& f) {
    EXPECT_EQ(t.year(), f.year);
    EXPECT_EQ(t.month(), f.month);
    EXPECT_EQ(t.day(), f.day);
    EXPECT_EQ(t.hour(), f.hour);
    EXPECT_EQ(t.minute(), f.minute);
    EXPECT_EQ(t.second(), f.second);
    EXPECT_EQ(t.millisecond(), f.millisecond);
}

TEST(Datetime, UnitsAreThoseOfTheThirtyOneDayCalendar) {
    EXPECT_EQ(datetime_t::day_unit, 86400000);
    EXPECT_EQ(datetime_t::month_unit, 2678400000);
    EXPECT_EQ(datetime_t::year_unit, 32140800000);
}

// Values computed by hand:
// ((Y-1900)*32140800 + ((M-1)*44640 + (D-1)*1440 + h*60 + m)*60 + s)*1000 + ms.
TEST(Datetime, EncodesAndReadsBackFields) {
    struct case_t {
        int64_t value;
        fields_t fields;
    };
    const case_t cases[] = {
        {0, {1900, 1, 1, 0, 0, 0, 0}},
        {-1, {1899, 12, 31, 23, 59, 59, 999}},
        {3214080000000, {2000, 1, 1, 0, 0, 0, 0}},
        // 2024-02-31 12:00:00.000: (124*32140800 + (44640 + 43200 + 720)*60) s.
        {(int64_t{124} * 32140800 + (44640 + 30 * 1440 + 12 * 60) * 60) * 1000, {2024, 2, 31, 12, 0, 0, 0}},
        // 1999-12-31 23:59:59.999: one millisecond before 2000.
        {3214080000000 - 1, {1999, 12, 31, 23, 59, 59, 999}},
        // 1850-06-15 08:30:45.123: 50 years and some before the origin.
        {(int64_t{-50} * 32140800 + (5 * 44640 + 14 * 1440 + 8 * 60 + 30) * 60 + 45) * 1000 + 123,
         {1850, 6, 15, 8, 30, 45, 123}},
        // Exactly one year before the origin: the remainder is 0, no borrow.
        {-32140800000, {1899, 1, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const fields_t& f = c.fields;
        const datetime_t built(f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond);
        EXPECT_EQ(built.value(), c.value);
        EXPECT_EQ(datetime_t::encode(f.year, f.month - 1, f.day - 1, f.hour, f.minute, f.second,
                                     f.millisecond),
                  c.value);
        expect_fields(datetime_t(c.value), f);
    }
}

TEST(Datetime, FieldsAreNeverValidatedWhenBuilt) {
    // Day 31 exists in every month; hour 25 simply runs into the next day.
    const datetime_t feb31(2023, 2, 31, 0, 0, 0, 0);
    expect_fields(feb31, {2023, 2, 31, 0, 0, 0, 0});
    const datetime_t late(2023, 1, 1, 25, 0, 0, 0);
    expect_fields(late, {2023, 1, 2, 1, 0, 0, 0});
}

TEST(Datetime, AbsurdFieldsDoNotOverflow) {
    // Only shows that building from extreme fields is defined behaviour (checked under UBSan).
    const datetime_t t(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX);
    (void)t.year();
}

TEST(Datetime, ToTmNormalisesOnlyThere) {
    struct case_t {
        fields_t in;
        int year, mon, mday, wday, yday;  // tm fields expected after normalisation
    };
    const case_t cases[] = {
        // 31 February 2024 (leap year) is 2 March 2024, a Saturday, day 61 of the year (0-based).
        {{2024, 2, 31, 12, 0, 0, 0}, 124, 2, 2, 6, 61},
        // 31 February 2023 is 3 March 2023, a Friday.
        {{2023, 2, 31, 0, 0, 0, 0}, 123, 2, 3, 5, 61},
        // 31 April 2021 is 1 May 2021, a Saturday.
        {{2021, 4, 31, 23, 59, 59, 500}, 121, 4, 1, 6, 120},
        // A real date stays as it is: 1 January 1900 was a Monday.
        {{1900, 1, 1, 0, 0, 0, 0}, 0, 0, 1, 1, 0},
    };
    for (const auto& c : cases) {
        const fields_t& f = c.in;
        SCOPED_TRACE(std::to_string(f.year) + "-" + std::to_string(f.month) + "-" + std::to_string(f.day));
        const datetime_t t(f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond);
        EXPECT_EQ(t.month(), f.month);  // the value itself keeps the 31-day date
        EXPECT_EQ(t.day(), f.day);
        std::tm tm;
        std::tm& ret = t.to_tm(tm);
        EXPECT_EQ(&ret, &tm);
        EXPECT_EQ(tm.tm_year, c.year);
        EXPECT_EQ(tm.tm_mon, c.mon);
        EXPECT_EQ(tm.tm_mday, c.mday);
        EXPECT_EQ(tm.tm_hour, f.hour);
        EXPECT_EQ(tm.tm_min, f.minute);
        EXPECT_EQ(tm.tm_sec, f.second);
        EXPECT_EQ(tm.tm_wday, c.wday);
        EXPECT_EQ(tm.tm_yday, c.yday);
        EXPECT_EQ(tm.tm_isdst, 0);
    }
}

// Restores TZ when a test that changed it ends.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(Datetime, ToTmKeepsWallClockInADaylightSavingZone) {
    // A zone with summer time, written as a rule so that no zone database is needed.
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    const datetime_t summer(2024, 7, 1, 12, 0, 0, 0);
    const std::tm tm = summer.to_tm();
    EXPECT_EQ(tm.tm_hour, 12);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_mon, 6);
    // 02:30 on the last Sunday of March does not exist on this zone's clocks; the value is still
    // a plain calendar time.
    const std::tm gap = datetime_t(2024, 3, 31, 2, 30, 0, 0).to_tm();
    EXPECT_EQ(gap.tm_hour, 2);
    EXPECT_EQ(gap.tm_min, 30);
}

TEST(Datetime, DefaultIsNowInLocalTimeToTheSecond) {
    ScopedTimeZone tz("UTC0");
    const std::time_t before = std::time(nullptr);
    const datetime_t now;
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(now.millisecond(), 0);
    // The seconds since the epoch, read back through to_tm, lie between the two clock readings.
    std::tm tm = now.to_tm();
    const std::time_t seconds = timegm(&tm);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST(Datetime, ComparesByValue) {
    EXPECT_EQ(datetime_t(5), datetime_t(5));
    EXPECT_LT(datetime_t(-1), datetime_t(0));
    const datetime_t a(2020, 1, 1, 0, 0, 0, 0);
    datetime_t b(a);
    EXPECT_EQ(a, b);
    b.set_value(7);
    EXPECT_EQ(b.value(), 7);
}

}  // namespace
