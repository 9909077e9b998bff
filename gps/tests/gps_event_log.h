// Test helper: records the events of a filter or of a data source as short lines of text, so
// that a test compares a whole sequence at once.
#pragma once

#include "gps/gps_filter.h"
#include "gps/gps_position.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace gps_test {

using Mirelon::GPS::GPSCalendar;
using Mirelon::GPS::GPSPosition;
using Mirelon::GPS::GPSSatelliteInView;

inline std::string FormatCalendar(const GPSCalendar& t)
{
    // The stored month starts at 0 and the year at 1900, so month 2 of year 194 prints as 2094-03.
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.yearsSince1900 + 1900,
                  t.month + 1, t.dayOfMonth, t.hour, t.minute, t.second);
    return text;
}

// "P v=1 lat=... lon=... spd=... crs=... t=..." with only the values whose flags are set.
inline std::string FormatPosition(const GPSPosition& p)
{
    std::string out = p.valid ? "P v=1" : "P v=0";
    char text[64];
    // Coordinates are printed in whatever form the record holds; nothing is converted, so a
    // filter's 4807.038 shows as 4807.038000. The fixed number of decimals lets tests compare text
    // exactly: 22.4 knots, held as km/h, prints as 41.4848.
    if (p.latitudePresent) {
        std::snprintf(text, sizeof text, " lat=%.6f", p.latitude);
        out += text;
    }
    if (p.longitudePresent) {
        std::snprintf(text, sizeof text, " lon=%.6f", p.longitude);
        out += text;
    }
    if (p.speedPresent) {
        std::snprintf(text, sizeof text, " spd=%.4f", p.speed);
        out += text;
    }
    if (p.coursePresent) {
        std::snprintf(text, sizeof text, " crs=%.4f", p.course);
        out += text;
    }
    if (p.utcTimePresent)
        out += " t=" + FormatCalendar(p.utcTime);
    return out;
}

inline std::string FormatSatellites(const GPSSatelliteInView* satellites, int32_t count)
{
    // The caller vouches that `count` entries can be read; a count of 0 reads none and gives "V
    // 0:". Each satellite prints as PRN/elevation/azimuth/SNR, without looking at its presence
    // flags.
    std::string out = "V " + std::to_string(count) + ":";
    for (int32_t i = 0; i < count; ++i) {
        const GPSSatelliteInView& s = satellites[i];
        out += " " + std::to_string(s.prn) + "/" + std::to_string(s.elevation) + "/" +
               std::to_string(s.azimuth) + "/" + std::to_string(s.snr);
    }
    return out;
}

inline std::string FormatUsed(const std::vector<int32_t>& used)
{
    // Empty slots are printed too, as their stored value 255, so a test also sees which slot a PRN
    // stood in.
    std::string out = "A";
    for (const int32_t prn : used)
        out += " " + std::to_string(prn);
    return out;
}

// Subscribes to a filter's four events for its lifetime.
class FilterLog {
public:
    // The filter must outlive this log, because the destructor reaches it again through the stored
    // reference. The handlers are bound to this object's address.
    explicit FilterLog(Mirelon::GPS::GPSFilter& filter) : filter_(filter)
    {
        filter_.OnPosition.Add(Mirelon::MakeDelegate(this, &FilterLog::Position));
        filter_.OnSatellitesUsed.Add(Mirelon::MakeDelegate(this, &FilterLog::Used));
        filter_.OnSatellitesInView.Add(Mirelon::MakeDelegate(this, &FilterLog::InView));
        filter_.OnUsedSatellites.Add(Mirelon::MakeDelegate(this, &FilterLog::UsedList));
    }
    ~FilterLog()
    {
        // Each delegate is rebuilt from the same object and method as in the constructor. A
        // handler left subscribed would be called on a destroyed log.
        filter_.OnPosition.Remove(Mirelon::MakeDelegate(this, &FilterLog::Position));
        filter_.OnSatellitesUsed.Remove(Mirelon::MakeDelegate(this, &FilterLog::Used));
        filter_.OnSatellitesInView.Remove(Mirelon::MakeDelegate(this, &FilterLog::InView));
        filter_.OnUsedSatellites.Remove(Mirelon::MakeDelegate(this, &FilterLog::UsedList));
    }

    // All four kinds of event go here in the order they fire, whereas `positions` gets position
    // events alone. The indexes of the two therefore match only while no other kind of event has
    // fired.
    std::vector<std::string> lines;
    std::vector<GPSPosition> positions;

private:
    void Position(Mirelon::GPS::GPSFilter*, const GPSPosition& p)
    {
        // The record is copied, so a test can check its values after the event, at full precision
        // rather than as rounded text.
        positions.push_back(p);
        lines.push_back(FormatPosition(p));
    }
    void Used(Mirelon::GPS::GPSFilter*, int32_t n) { lines.push_back("U " + std::to_string(n)); }
    void InView(Mirelon::GPS::GPSFilter*, const GPSSatelliteInView* s, int32_t n)
    {
        lines.push_back(FormatSatellites(s, n));
    }
    void UsedList(Mirelon::GPS::GPSFilter*, const std::vector<int32_t>& used)
    {
        lines.push_back(FormatUsed(used));
    }

    Mirelon::GPS::GPSFilter& filter_;
};

// "$" + body + "*" + the checksum of body.
inline std::string WithChecksum(const std::string& body)
{
    // `body` must come without '$' and '*', which the checksum excludes. For "AB" the sum is 41
    // xor 42 in hexadecimal, 03, and the result is "$AB*03".
    unsigned sum = 0;
    // The cast stops a negative char from being sign-extended, which would set high bits and print
    // more than two digits.
    for (const char c : body)
        sum ^= static_cast<unsigned char>(c);
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "*%02X", sum);
    return "$" + body + suffix;
}

}  // namespace gps_test
