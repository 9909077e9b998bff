#include "db/engine/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

namespace {

using namespace std::chrono;

// The moment 2024-01-05 06:07:08 local time plus `extra`.
system_clock::time_point local_moment(nanoseconds extra)
{
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 6;
    t.tm_min = 7;
    t.tm_sec = 8;
    t.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&t)) + duration_cast<system_clock::duration>(extra);
}

TEST(LogStamp, SecondsAndMillisecondsComeFromOneMoment)
{
    // The last instants of a second keep that second: a stamp read across a boundary must not
    // pair the old second with the new second's milliseconds (a stamp 999 ms early).
    struct case_t {
        nanoseconds extra;
        const char16_t* stamp;
    };
    const case_t cases[] = {
        {nanoseconds(0), u"[05/Jan/2024:06:07:08:000] "},
        {milliseconds(1), u"[05/Jan/2024:06:07:08:001] "},
        {microseconds(999999), u"[05/Jan/2024:06:07:08:999] "},
        {milliseconds(1000), u"[05/Jan/2024:06:07:09:000] "},
        {milliseconds(61250), u"[05/Jan/2024:06:08:09:250] "},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.extra.count());
        EXPECT_EQ(kvd::log_time_stamp(local_moment(c.extra)), c.stamp);
    }
}

}  // namespace
