#include "core/datetime.h"

#include <ctime>

namespace ravel {

datetime_t::datetime_t() : value_(0) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return;  // Outside the C runtime's range: keep the calendar's origin.
    }
    value_ = encode(local.tm_year + base_year, local.tm_mon, local.tm_mday - 1, local.tm_hour,
                    local.tm_min, local.tm_sec, 0);
}

datetime_t::datetime_t(int year, int month, int day, int hour, int minute, int second,
                       int millisecond)
    : value_(encode_fields(year, int64_t{month} - 1, int64_t{day} - 1, hour, minute, second,
                           millisecond)) {}

int64_t datetime_t::encode(int year, int month0, int day0, int hour, int minute, int second,
                           int millisecond) {
    return encode_fields(year, month0, day0, hour, minute, second, millisecond);
}

int64_t datetime_t::encode_fields(int64_t year, int64_t month0, int64_t day0, int64_t hour,
                                  int64_t minute, int64_t second, int64_t millisecond) {
    // The seconds inside the year fit 32 bits for any real date. Unvalidated field values may be
    // absurd (the constructor's month and day are counted from 1 and may be the smallest int), so
    // the sum is formed in unsigned 64-bit arithmetic, which wraps instead of overflowing.
    using u64 = uint64_t;
    const u64 seconds_in_year =
        (u64(month0) * 31 * 24 * 60 + u64(day0) * 24 * 60 + u64(hour) * 60 + u64(minute)) * 60 +
        u64(second);
    return static_cast<int64_t>((u64(year) - base_year) * u64(year_unit) +
                                seconds_in_year * u64(second_unit) + u64(millisecond));
}

int64_t datetime_t::offset_in_year() const {
    const int64_t r = value_ % year_unit;
    return r < 0 ? r + year_unit : r;
}

int datetime_t::year() const {
    int64_t q = value_ / year_unit;
    if (value_ % year_unit < 0) {
        --q;  // round toward negative infinity
    }
    return static_cast<int>(q + base_year);
}

int datetime_t::month() const { return static_cast<int>(offset_in_year() / month_unit) + 1; }
int datetime_t::day() const { return static_cast<int>(offset_in_year() % month_unit / day_unit) + 1; }
int datetime_t::hour() const { return static_cast<int>(offset_in_year() % day_unit / hour_unit); }
int datetime_t::minute() const { return static_cast<int>(offset_in_year() % hour_unit / minute_unit); }
int datetime_t::second() const { return static_cast<int>(offset_in_year() % minute_unit / second_unit); }
int datetime_t::millisecond() const { return static_cast<int>(offset_in_year() % second_unit); }

std::tm& datetime_t::to_tm(std::tm& out) const {
    out = std::tm{};
    out.tm_year = year() - base_year;
    out.tm_mon = month() - 1;
    out.tm_mday = day();
    out.tm_hour = hour();
    out.tm_min = minute();
    out.tm_sec = second();
    // timegm normalises the fields in place as a calendar date, with no daylight-saving shift
    // (mktime would move a summer time by an hour because tm_isdst is 0). Its result is not
    // needed; on overflow the fields stay as they were set.
    (void)timegm(&out);
    return out;
}

std::tm datetime_t::to_tm() const {
    std::tm out;
    return to_tm(out);
}

}  // namespace ravel
