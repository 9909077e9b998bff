/*
 * Converts calendar fields to seconds and NMEA coordinates to decimal degrees, and folds one
 * position record into another. The date is first reduced to a day number, to which the time of
 * day is added. Ranges are not checked here, and no state is kept outside the records.
 */
#include "gps/gps_position.h"

#include <cmath>

namespace Mirelon::GPS {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1 to 12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
    // Years run from March, so the leap day comes last: 1970-01-01 is day 306 of year 1969, and
    // the final subtraction gives 0.
    year -= month <= 2 ? 1 : 0;
    // Division truncates towards zero; the 399 rounds negative years down, keeping yearOfEra
    // within 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// A value with its presence flag is taken only when the incoming record has it.
template <class T>
void TakePresent(T& value, bool& present, const T& incoming, bool incomingPresent)
{
    if (incomingPresent) {
        value = incoming;
        present = true;
    }
}

}  // namespace

int64_t CalendarToUnixSeconds(const GPSCalendar& time)
{
    const int64_t days =
        DaysFromCivil(int64_t{time.yearsSince1900} + 1900, int64_t{time.month} + 1, time.dayOfMonth);
    return days * 86400 + int64_t{time.hour} * 3600 + int64_t{time.minute} * 60 + time.second;
}

double NmeaToDegrees(double value)
{
    // Truncation keeps both parts the same sign: -3745.5 splits into -37 degrees and -45.5
    // minutes, giving -37.7583.
    const double whole = std::trunc(value / 100);
    return whole + (value - 100 * whole) / 60;
}

GPSPosition::GPSPosition() : satellitesInView(kPositionSatelliteSlots) {}

void GPSPosition::Merge(const GPSPosition& incoming)
{
    // No presence flag guards this one, so a void record clears it while the older coordinates
    // stay.
    valid = incoming.valid;
    TakePresent(course, coursePresent, incoming.course, incoming.coursePresent);
    TakePresent(speed, speedPresent, incoming.speed, incoming.speedPresent);
    TakePresent(latitude, latitudePresent, incoming.latitude, incoming.latitudePresent);
    TakePresent(longitude, longitudePresent, incoming.longitude, incoming.longitudePresent);
    TakePresent(utcTime, utcTimePresent, incoming.utcTime, incoming.utcTimePresent);
    TakePresent(satellitesUsed, satellitesUsedPresent, incoming.satellitesUsed,
                incoming.satellitesUsedPresent);
    TakePresent(satellitesInViewCount, satellitesInViewCountPresent, incoming.satellitesInViewCount,
                incoming.satellitesInViewCountPresent);
    // A slot that arrives incomplete keeps its earlier satellite, so a shorter report does not
    // clear the slots after it.
    for (std::size_t i = 0; i < satellitesInView.size() && i < incoming.satellitesInView.size(); ++i) {
        if (incoming.satellitesInView[i].Complete())
            satellitesInView[i] = incoming.satellitesInView[i];
    }
}

}  // namespace Mirelon::GPS
