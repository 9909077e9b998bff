/*
 * Checks the position record by itself, with no source or thread: its defaults, how one record is
 * merged into another, copying, and the conversions of NMEA angles and calendar times. The merge
 * tests start from one fully filled record, merge a sparse one into it and compare the result with
 * a freshly built copy or with known numbers. Each test builds its own records, so the order of
 * the tests does not matter.
 */
#include "gps/gps_position.h"

#include <gtest/gtest.h>

namespace {

using Mirelon::GPS::GPSCalendar;
using Mirelon::GPS::GPSPosition;
using Mirelon::GPS::GPSSatelliteInView;

// The values derive from the number, so a slot shows which satellite it came from: 40 gives
// elevation 50, azimuth 140 and snr 70. With complete false the values are still filled in, but
// only the number's flag is set.
GPSSatelliteInView Satellite(int prn, bool complete)
{
    GPSSatelliteInView s;
    s.prn = prn;
    s.elevation = 10 + prn;
    s.azimuth = 100 + prn;
    s.snr = 30 + prn;
    s.prnPresent = true;
    s.elevationPresent = s.azimuthPresent = s.snrPresent = complete;
    return s;
}

GPSPosition Filled()
{
    GPSPosition p;
    p.valid = true;
    p.speed = 12.5;
    p.speedPresent = true;
    p.course = 45;
    p.coursePresent = true;
    p.satellitesUsed = 7;
    p.satellitesUsedPresent = true;
    p.utcTime.hour = 12;
    p.utcTime.dayOfMonth = 3;
    p.utcTimePresent = true;
    p.latitude = 48.1;
    p.longitude = 11.5;
    p.latitudePresent = p.longitudePresent = true;
    p.satellitesInViewCount = 9;
    p.satellitesInViewCountPresent = true;
    // Slot i holds satellite i + 1, which is why later checks expect 6 in slot 5 and 5 in slot 4.
    for (int i = 0; i < 12; ++i)
        p.satellitesInView[i] = Satellite(i + 1, true);
    p.usedSatellites = {1, 2, 3};
    return p;
}

TEST(GPSPosition, DefaultHasTwelveEmptySlotsAndNoFlags)
{
    const GPSPosition p;
    ASSERT_EQ(p.satellitesInView.size(), 12u);
    EXPECT_FALSE(p.satellitesInView[0].prnPresent);
    EXPECT_TRUE(p.usedSatellites.empty());
    EXPECT_FALSE(p.valid || p.speedPresent || p.coursePresent || p.satellitesUsedPresent ||
                 p.utcTimePresent || p.latitudePresent || p.longitudePresent ||
                 p.satellitesInViewCountPresent);
    // CastTo is called through a const_cast because p is const; an id the type does not answer to
    // gives null.
    EXPECT_EQ(const_cast<GPSPosition&>(p).CastTo(10002), &p);
    EXPECT_EQ(const_cast<GPSPosition&>(p).CastTo(10003), nullptr);
}

TEST(GPSPosition, MergingDefaultChangesOnlyValid)
{
    GPSPosition stored = Filled();
    stored.Merge(GPSPosition());
    GPSPosition expected = Filled();
    // The validity of the incoming record is taken even when false, so a lost fix shows while the
    // last known values stay.
    expected.valid = false;
    EXPECT_FALSE(stored.valid);
    EXPECT_EQ(stored.speed, expected.speed);
    EXPECT_EQ(stored.course, expected.course);
    EXPECT_EQ(stored.latitude, expected.latitude);
    EXPECT_EQ(stored.longitude, expected.longitude);
    EXPECT_EQ(stored.utcTime, expected.utcTime);
    EXPECT_EQ(stored.satellitesUsed, 7);
    EXPECT_EQ(stored.satellitesInViewCount, 9);
    EXPECT_EQ(stored.satellitesInView[5].prn, 6);
    EXPECT_EQ(stored.usedSatellites, expected.usedSatellites);
}

TEST(GPSPosition, MergeTakesOnlyPresentValues)
{
    GPSPosition stored = Filled();
    GPSPosition incoming;
    incoming.valid = true;
    incoming.latitude = -33.5;
    incoming.latitudePresent = true;
    incoming.longitude = 99;  // without its flag: ignored
    // The time is replaced as a whole: the stored hour 12 and day 3 must give way to the incoming
    // values, although only the second was set here.
    incoming.utcTime.second = 59;
    incoming.utcTimePresent = true;
    incoming.usedSatellites = {9, 9};  // never merged
    stored.Merge(incoming);
    EXPECT_TRUE(stored.valid);
    EXPECT_EQ(stored.latitude, -33.5);
    EXPECT_EQ(stored.longitude, 11.5);
    EXPECT_EQ(stored.utcTime, incoming.utcTime);  // all nine fields
    EXPECT_EQ(stored.usedSatellites, (std::vector<int32_t>{1, 2, 3}));
}

TEST(GPSPosition, MergeTakesOnlyCompleteSatelliteSlots)
{
    GPSPosition stored = Filled();
    GPSPosition incoming;
    incoming.satellitesInView[3] = Satellite(40, true);
    // One missing flag group is enough to reject the whole slot, so satellite 5 stays.
    incoming.satellitesInView[4] = Satellite(41, false);
    stored.Merge(incoming);
    EXPECT_EQ(stored.satellitesInView[3].prn, 40);
    EXPECT_EQ(stored.satellitesInView[3].snr, 70);
    EXPECT_EQ(stored.satellitesInView[4].prn, 5);
    EXPECT_EQ(stored.satellitesInView.size(), 12u);
}

TEST(GPSPosition, CopyIsIndependent)
{
    const GPSPosition original = Filled();
    GPSPosition copy = original;
    copy.satellitesInView[0].prn = 99;
    copy.usedSatellites.push_back(4);
    EXPECT_EQ(original.satellitesInView[0].prn, 1);
    EXPECT_EQ(original.usedSatellites.size(), 3u);
}

TEST(GPSPosition, NmeaToDegrees)
{
    // The last two digits before the point belong to the minutes: 4807.038 is 48 degrees and 7.038
    // minutes, and 7.038 / 60 = 0.1173. A negative value keeps its sign over both parts.
    EXPECT_NEAR(Mirelon::GPS::NmeaToDegrees(4807.038), 48.1173, 1e-9);
    EXPECT_NEAR(Mirelon::GPS::NmeaToDegrees(-3745.5), -37.758333333, 1e-8);
    EXPECT_NEAR(Mirelon::GPS::NmeaToDegrees(1131.0), 11.516666667, 1e-8);
}

TEST(GPSPosition, CalendarSecondsAreExact)
{
    GPSCalendar a;
    a.yearsSince1900 = 100;  // 2000-02-28 23:59:59
    // Months count from zero, so 1 is February.
    a.month = 1;
    a.dayOfMonth = 28;
    a.hour = 23;
    a.minute = 59;
    a.second = 59;
    GPSCalendar b = a;  // 2000-03-01 00:00:00, past a leap day
    b.month = 2;
    b.dayOfMonth = 1;
    b.hour = b.minute = b.second = 0;
    EXPECT_EQ(Mirelon::GPS::CalendarToUnixSeconds(a), 951782399);
    // One second reaches February 29 and that day adds 86400; without the leap day the difference
    // would be 1.
    EXPECT_EQ(Mirelon::GPS::CalendarToUnixSeconds(b) - Mirelon::GPS::CalendarToUnixSeconds(a), 86401);
}

}  // namespace
