// Coverage-guided fuzzing of the NMEA sentence filter and the position records behind it. The
// first input byte chooses how the rest is fed: bit 0 set puts a line end first (as the log-file
// source does, so that the first line is parsed); bit 1 set writes the right checksum into every
// line that ends in "*HH", so that mutated fields reach the parsers instead of failing the
// checksum; bits 2 to 7 seed the sizes of the pieces, from 1 to 256 bytes, in which the rest
// reaches GPSFilter::Feed, as a serial port's reads would.
// Every event is checked against what the filter promises its listeners:
//   - a valid position has both coordinates, finite and in range in NMEA form (degrees below
//     90 and 180, minutes below 60), not both zero, a speed of 0 or more, a course from -90 to
//     360, and a UTC time whose six fields form a real date and time of 2000 to 2099;
//   - a lost fix carries the last valid fix's coordinates and nothing else;
//   - a satellites-in-view report holds 0 to 99 complete satellites with a PRN, all readable;
//   - a used-satellites list has 12 slots; a satellites-used count lies from 0 to 99;
// and each position is converted and merged as a data source does, the merged coordinates being
// decimal degrees within -90..90 and -180..180. When the input holds no zero byte (a zero byte
// ends a chunk, so the pieces matter then), a second filter fed the same bytes in one piece must
// report the very same events. A third filter gets the same pieces with some of them preceded by
// a cut of the stream (GPSFilter::DropLine, as a serial source's reconnect does), and its events
// keep the same promises. Findings are crashes, sanitizer reports, hangs and a broken promise
// ("FUZZ FINDING: ..." on the error output).
#include "gps/gps_filter.h"
#include "gps/gps_position.h"
#include "gps/nmea_format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Mirelon;
using namespace Mirelon::GPS;

[[noreturn]] void finding(const char* what)
{
    std::fprintf(stderr, "FUZZ FINDING: %s\n", what);
    std::abort();
}

void check(bool holds, const char* what)
{
    if (!holds)
        finding(what);
}

bool nmea_in_range(double value, double max_degrees)
{
    if (!std::isfinite(value))
        return false;
    const double magnitude = std::fabs(value);
    return magnitude <= max_degrees * 100 && magnitude - 100 * std::trunc(magnitude / 100) < 60;
}

bool real_time(const GPSCalendar& t)
{
    static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.second < 0 || t.second > 60 || t.minute < 0 || t.minute > 59 || t.hour < 0 || t.hour > 23)
        return false;
    if (t.month < 0 || t.month > 11 || t.yearsSince1900 < 100 || t.yearsSince1900 > 199)
        return false;
    const int year = t.yearsSince1900 + 1900;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int days = t.month == 1 && !leap ? 28 : kDays[t.month];
    return t.dayOfMonth >= 1 && t.dayOfMonth <= days;
}

// Listens to one filter, checks every event and keeps a text log of them for comparison.
class Listener {
public:
    explicit Listener(GPSFilter& filter) : filter_(filter)
    {
        filter_.OnPosition.Add(MakeDelegate(this, &Listener::Position));
        filter_.OnSatellitesInView.Add(MakeDelegate(this, &Listener::InView));
        filter_.OnUsedSatellites.Add(MakeDelegate(this, &Listener::UsedList));
        filter_.OnSatellitesUsed.Add(MakeDelegate(this, &Listener::UsedCount));
    }
    ~Listener()
    {
        filter_.OnPosition.Remove(MakeDelegate(this, &Listener::Position));
        filter_.OnSatellitesInView.Remove(MakeDelegate(this, &Listener::InView));
        filter_.OnUsedSatellites.Remove(MakeDelegate(this, &Listener::UsedList));
        filter_.OnSatellitesUsed.Remove(MakeDelegate(this, &Listener::UsedCount));
    }

    std::string log;

private:
    void Position(GPSFilter*, const GPSPosition& p)
    {
        check(p.satellitesInView.size() == kPositionSatelliteSlots, "position without 12 satellite slots");
        check(!p.satellitesUsedPresent && !p.satellitesInViewCountPresent, "RMC set satellite counts");
        if (p.valid) {
            check(p.latitudePresent && p.longitudePresent, "valid fix without coordinates");
            check(nmea_in_range(p.latitude, 90) && nmea_in_range(p.longitude, 180),
                  "valid fix with coordinates out of range");
            check(std::fabs(p.latitude) >= 1e-6 || std::fabs(p.longitude) >= 1e-6, "fix at 0, 0 passed on");
            check(p.speedPresent && std::isfinite(p.speed) && p.speed >= 0, "valid fix without a speed");
            // Received: 0 to 360; derived from two fixes: -90 up to 270.
            check(p.coursePresent && p.course >= -90 && p.course <= 360, "valid fix without a course");
            check(p.utcTimePresent && real_time(p.utcTime), "valid fix without a real UTC time");
            hasFix_ = true;
            lastLatitude_ = p.latitude;
            lastLongitude_ = p.longitude;
        } else {
            check(!p.speedPresent && !p.coursePresent && !p.utcTimePresent, "lost fix with values");
            check(p.latitudePresent == hasFix_ && p.longitudePresent == hasFix_,
                  "lost fix coordinates do not follow the last fix");
            if (hasFix_)
                check(p.latitude == lastLatitude_ && p.longitude == lastLongitude_,
                      "lost fix with other coordinates than the last fix");
        }
        // What a data source does with it.
        GPSPosition incoming = p;
        if (incoming.latitudePresent)
            incoming.latitude = NmeaToDegrees(incoming.latitude);
        if (incoming.longitudePresent)
            incoming.longitude = NmeaToDegrees(incoming.longitude);
        merged_.Merge(incoming);
        if (merged_.latitudePresent)
            check(std::isfinite(merged_.latitude) && std::fabs(merged_.latitude) <= 90, "merged latitude out of range");
        if (merged_.longitudePresent)
            check(std::isfinite(merged_.longitude) && std::fabs(merged_.longitude) <= 180,
                  "merged longitude out of range");
        char text[160];
        std::snprintf(text, sizeof text, "P%d %a %a %a %a %d:%d:%d %d-%d-%d\n", p.valid ? 1 : 0, p.latitude,
                      p.longitude, p.speedPresent ? p.speed : 0.0, p.coursePresent ? p.course : 0.0,
                      p.utcTime.hour, p.utcTime.minute, p.utcTime.second, p.utcTime.dayOfMonth, p.utcTime.month,
                      p.utcTime.yearsSince1900);
        log += text;
    }

    void InView(GPSFilter*, const GPSSatelliteInView* satellites, int32_t n)
    {
        check(n >= 0 && n <= Nmea::kGsvMaxAnnounced, "satellites in view count out of range");
        check(n == 0 || satellites != nullptr, "satellites in view without their records");
        log += "V" + std::to_string(n);
        for (int32_t i = 0; i < n; ++i) {
            const GPSSatelliteInView& s = satellites[i];
            check(s.Complete() && s.prn != 0, "satellite in view without its values or PRN");
            check(s.prn > 0 && s.prn <= Nmea::kMaxPrn && s.elevation >= 0 &&
                      s.elevation <= Nmea::kGsvMaxElevation && s.azimuth >= 0 && s.azimuth <= Nmea::kGsvMaxAzimuth &&
                      s.snr >= 0 && s.snr <= Nmea::kGsvMaxSnr,
                  "satellite in view with a value out of range");
            log += " " + std::to_string(s.prn) + "/" + std::to_string(s.elevation) + "/" +
                   std::to_string(s.azimuth) + "/" + std::to_string(s.snr);
        }
        log += "\n";
    }

    void UsedList(GPSFilter*, const std::vector<int32_t>& used)
    {
        check(used.size() == Nmea::kGsaSlots, "used satellites list without 12 slots");
        log += "A";
        for (const int32_t prn : used) {
            check(prn == Nmea::kGsaEmptySlot || (prn >= 1 && prn <= Nmea::kMaxPrn), "used satellite out of range");
            log += " " + std::to_string(prn);
        }
        log += "\n";
    }

    void UsedCount(GPSFilter*, int32_t n)
    {
        check(n >= 0 && n <= Nmea::kGsvMaxAnnounced, "satellites used count out of range");
        log += "U" + std::to_string(n) + "\n";
    }

    GPSFilter& filter_;
    GPSPosition merged_;
    bool hasFix_ = false;
    double lastLatitude_ = 0;
    double lastLongitude_ = 0;
};

// Writes into every line "$...*HH" the checksum of its text between '$' and '*'.
void fix_checksums(std::vector<uint8_t>& bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    size_t start = 0;
    for (size_t at = 0; at <= bytes.size(); ++at) {
        if (at < bytes.size() && bytes[at] != '\r' && bytes[at] != '\n')
            continue;
        const size_t length = at - start;
        if (length > Nmea::kHeaderLength && bytes[start] == Nmea::kSentenceStart &&
            bytes[at - Nmea::kChecksumSuffixLength] == Nmea::kChecksumMark) {
            unsigned sum = 0;
            for (size_t i = start + 1; i < at - Nmea::kChecksumSuffixLength; ++i)
                sum ^= bytes[i];
            bytes[at - 2] = static_cast<uint8_t>(kHex[(sum >> 4) & 15]);
            bytes[at - 1] = static_cast<uint8_t>(kHex[sum & 15]);
        }
        start = at + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool leadingLineEnd = data[0] & 1;
    uint32_t state = data[0] >> 2;
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (data[0] & 2)
        fix_checksums(bytes);
    if (bytes.empty())
        return 0;
    const uint8_t* stream = bytes.data();
    const size_t length = bytes.size();

    GPSFilter pieces, cut;
    Listener piecesLog(pieces), cutLog(cut);
    if (leadingLineEnd) {
        pieces.Feed("\n", 1);
        cut.Feed("\n", 1);
    }
    for (size_t at = 0; at < length;) {
        state = state * 1103515245u + 12345u;
        const size_t piece = std::min<size_t>(length - at, 1 + (state >> 16) % 256);
        pieces.Feed(stream + at, static_cast<unsigned>(piece));
        if ((state >> 8) % 4 == 0)
            cut.DropLine();
        cut.Feed(stream + at, static_cast<unsigned>(piece));
        at += piece;
    }

    if (std::memchr(stream, 0, length) == nullptr) {
        GPSFilter whole;
        Listener wholeLog(whole);
        if (leadingLineEnd)
            whole.Feed("\n", 1);
        whole.Feed(stream, static_cast<unsigned>(length));
        check(wholeLog.log == piecesLog.log, "the pieces a stream comes in change its events");
    }
    return 0;
}
