// Date and time value: a signed 64-bit count of milliseconds since 1900-01-01 00:00:00.000 local
// time (no time zone), on a calendar where every month has 31 days and every year 12 such
// months (372 days). Fields therefore convert by plain division; no date is validated or
// normalised when it is built, so "31 February" is a valid value. A real calendar date only
// appears when the value is turned into a C struct tm (to_tm), whose normalisation moves day
// overflow into the following month.
//
// The 64-bit value is a stored format: date-and-time columns and serialised objects hold it as is.
#pragma once

#include <compare>
#include <cstdint>
#include <ctime>

namespace ravel {

class datetime_t {
public:
    // Units of the 31-day-month calendar, in milliseconds.
    static constexpr int64_t millisecond_unit = 1;
    static constexpr int64_t second_unit = 1000;
    static constexpr int64_t minute_unit = 60 * second_unit;
    static constexpr int64_t hour_unit = 60 * minute_unit;
    static constexpr int64_t day_unit = 24 * hour_unit;
    static constexpr int64_t month_unit = 31 * day_unit;    // 2678400000
    static constexpr int64_t year_unit = 12 * month_unit;   // 32140800000
    static constexpr int base_year = 1900;

    // The current local time, to the whole second (millisecond 0).
    datetime_t();
    explicit constexpr datetime_t(int64_t value) : value_(value) {}
    // month 1-12, day 1-31; no field is checked or normalised.
    datetime_t(int year, int month, int day, int hour, int minute, int second, int millisecond);
    datetime_t(const datetime_t&) = default;
    datetime_t& operator=(const datetime_t&) = default;
    ~datetime_t() = default;

    // As the constructor, with month and day counted from 0.
    static int64_t encode(int year, int month0, int day0, int hour, int minute, int second,
                          int millisecond);

    int64_t value() const { return value_; }
    void set_value(int64_t value) { value_ = value; }

    // Fields of the 31-day-month calendar. A negative value lies before 1900: the year is rounded
    // toward negative infinity and the offset inside the year is never negative.
    int year() const;
    int month() const;        // 1-12
    int day() const;          // 1-31
    int hour() const;         // 0-23
    int minute() const;       // 0-59
    int second() const;       // 0-59
    int millisecond() const;  // 0-999

    // Fills `out` with the fields (every other member 0) and normalises it to a real calendar
    // date, filling the weekday and day of the year. Normalisation is pure calendar arithmetic,
    // independent of the time zone and of daylight saving time; tm_isdst is 0.
    std::tm& to_tm(std::tm& out) const;
    std::tm to_tm() const;

    friend bool operator==(const datetime_t& a, const datetime_t& b) { return a.value_ == b.value_; }
    friend auto operator<=>(const datetime_t& a, const datetime_t& b) { return a.value_ <=> b.value_; }

private:
    static int64_t encode_fields(int64_t year, int64_t month0, int64_t day0, int64_t hour,
                                 int64_t minute, int64_t second, int64_t millisecond);
    int64_t offset_in_year() const;

    int64_t value_;
};

}  // namespace ravel
