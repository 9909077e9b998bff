// The records in which GPS knowledge travels: one satellite of a satellites-in-view report, and
// the position record that the sentence filter fills per RMC sentence and that every data source
// keeps merged over all sentences.
//
// Every value has its own presence flag; a value whose flag is clear means nothing. Coordinates
// are in NMEA form (degrees x 100 + minutes, negative south and west) in a record made by the
// filter, and in decimal degrees in the merged record of a data source and in every record that
// leaves a source.
#pragma once

#include "gis/system/class_ids.h"
#include "gis/system/class_registry.h"

#include <cstdint>
#include <vector>

namespace Mirelon::GPS {

// Class ids of the GPS family.
namespace GpsClassIds {
inline constexpr int32_t DataSource = 10000;
inline constexpr int32_t Filter = 10001;
inline constexpr int32_t Position = 10002;
inline constexpr int32_t SatelliteInView = 10003;
inline constexpr int32_t COMDataSource = 10004;
inline constexpr int32_t FileDataSource = 10005;
inline constexpr int32_t Main = 10006;
inline constexpr int32_t Config = 10007;
static_assert(DataSource == ClassIds::GpsFirst && Config == ClassIds::GpsLast);
}  // namespace GpsClassIds

// Satellite slots of every position record.
inline constexpr int kPositionSatelliteSlots = 12;

class GPSSatelliteInView : public System::ClassIdObject {
public:
    static constexpr int32_t kClassId = GpsClassIds::SatelliteInView;

    void* CastTo(int32_t id) override { return id == kClassId ? this : nullptr; }
    int32_t GetClassId() const override { return kClassId; }

    // True when all four values are present (a slot in use).
    bool Complete() const { return prnPresent && elevationPresent && azimuthPresent && snrPresent; }

    bool prnPresent = false;
    bool elevationPresent = false;
    bool azimuthPresent = false;
    bool snrPresent = false;
    int32_t prn = 0;        // satellite number
    int32_t elevation = 0;  // degrees above the horizon
    int32_t azimuth = 0;    // degrees from true north
    int32_t snr = 0;        // dB, 0 when not tracked
};

// UTC date and time as calendar fields. GPS fills the first six only.
struct GPSCalendar {
    int32_t second = 0;
    int32_t minute = 0;
    int32_t hour = 0;
    int32_t dayOfMonth = 0;
    int32_t month = 0;          // 0 to 11
    int32_t yearsSince1900 = 0;
    int32_t dayOfWeek = 0;
    int32_t dayOfYear = 0;
    int32_t daylightSaving = 0;

    bool operator==(const GPSCalendar&) const = default;
};

// Seconds since 1970-01-01 00:00:00 UTC of the first six fields, on the proleptic Gregorian
// calendar (exact for any date, so differences of two records are exact).
int64_t CalendarToUnixSeconds(const GPSCalendar& time);

// NMEA form (degrees x 100 + minutes, signed) to decimal degrees: t + (v - 100 t) / 60, where t
// is the whole part of v / 100 truncated towards zero.
double NmeaToDegrees(double value);

class GPSPosition : public System::ClassIdObject {
public:
    static constexpr int32_t kClassId = GpsClassIds::Position;

    // All flags clear, 12 empty satellite slots, no used satellites.
    GPSPosition();
    GPSPosition(const GPSPosition&) = default;
    GPSPosition& operator=(const GPSPosition&) = default;

    void* CastTo(int32_t id) override { return id == kClassId ? this : nullptr; }
    int32_t GetClassId() const override { return kClassId; }

    // Folds an incoming record into this one: valid always follows the incoming record; every
    // other value is taken, with its flag, only when the incoming record has it; a satellite
    // slot is taken only when the incoming slot has all four flags. The used-satellites list is
    // not merged (sources replace it directly) and the slot count never changes.
    void Merge(const GPSPosition& incoming);

    std::vector<GPSSatelliteInView> satellitesInView;  // always kPositionSatelliteSlots slots
    std::vector<int32_t> usedSatellites;  // PRNs as a GSA gives them, 255 = empty slot
    bool valid = false;
    double speed = 0;   // km/h
    bool speedPresent = false;
    double course = 0;  // degrees, north 0, clockwise
    bool coursePresent = false;
    int32_t satellitesUsed = 0;
    bool satellitesUsedPresent = false;
    GPSCalendar utcTime;
    bool utcTimePresent = false;
    double latitude = 0;
    double longitude = 0;
    bool latitudePresent = false;
    bool longitudePresent = false;
    int32_t satellitesInViewCount = 0;
    bool satellitesInViewCountPresent = false;
};

}  // namespace Mirelon::GPS
