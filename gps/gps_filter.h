// The NMEA sentence filter: turns the raw bytes of a receiver (a serial port or a log file) into
// typed notifications.
//
// It cuts the byte stream into lines, checks each sentence's talker and checksum, parses RMC,
// GGA, GSV and GSA sentences and fires one event per sentence it understood. Between sentences
// it keeps the last fix (to derive the course), the fixes of about the last second with their
// exact times (to derive the speed over at least a second, however often the receiver reports),
// the satellites collected over each GSV message group, and whether any acceptable sentence has
// arrived (port probes ask).
//
// Accepted talkers: "GP" and "GN" for RMC, GGA and the sentence types not parsed; GSA and GSV
// from any talker, the GSV groups of each talker collected apart.
//
// Input is untrusted: a line over 256 characters is dropped whole, numbers are read without the
// locale and refused out of range, and a GSV group never holds more satellites than it
// announced (at most 99).
//
// Not thread-safe: one thread at a time calls Feed, and the events fire on it, inside Feed.
#pragma once

#include "gis/system/class_registry.h"
#include "gis/system/event.h"
#include "gps/gps_position.h"
#include "gps/nmea_format.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Mirelon::GPS {

class GPSFilter : public System::ClassIdObject {
public:
    static constexpr int32_t kClassId = GpsClassIds::Filter;

    GPSFilter();
    GPSFilter(const GPSFilter&) = delete;
    GPSFilter& operator=(const GPSFilter&) = delete;

    void* CastTo(int32_t id) override { return id == kClassId ? this : nullptr; }
    int32_t GetClassId() const override { return kClassId; }

    // Cuts lines out of the bytes, parses them and fires the events. The chunk ends at its first
    // zero byte, which also drops a line under way. A line may span chunks. The first line after
    // construction or Reset is dropped, complete or not, because reading may begin in the middle
    // of a sentence.
    void Feed(const void* data, unsigned count);

    // Starts over: the line under way is dropped and the last fix and the sentence-seen flag are
    // forgotten. GSV groups under way are kept.
    void Reset();

    // The stream was cut (its port reopened): the line under way is dropped, and so is the
    // first line of what follows, which may begin in the middle of a sentence. The last fix
    // stays, so course and speed still follow the receiver across the cut.
    void DropLine();

    // True once a sentence of an accepted talker with a right (or no) checksum has arrived.
    bool SentenceSeen() const { return sentenceSeen_; }

    // Every accepted GSA: the PRNs of the satellites in use, 12 slots, 255 for an empty one.
    Event2<GPSFilter*, const std::vector<int32_t>&> OnUsedSatellites;
    // The last message of a GSV group: the satellites collected and their count.
    Event3<GPSFilter*, const GPSSatelliteInView*, int32_t> OnSatellitesInView;
    // Every accepted RMC: a fresh record in NMEA form (void RMC: valid false, last fix kept).
    Event2<GPSFilter*, const GPSPosition&> OnPosition;
    // Every accepted GGA: the number of satellites in use (0 without a fix).
    Event2<GPSFilter*, int32_t> OnSatellitesUsed;

private:
    // One GSV message group under way, per talker.
    struct GsvGroup {
        char talker[2] = {0, 0};
        bool inUse = false;        // this slot belongs to the talker
        bool collecting = false;   // message 1 arrived and the group is still in order
        int32_t messages = 0;      // messages the group announced
        int32_t nextMessage = 0;   // number the next message must carry
        int32_t announced = 0;     // satellites in view the group announced
        uint64_t lastUse = 0;      // useClock_ at this talker's last GSV
        std::vector<GPSSatelliteInView> satellites;
    };
    static constexpr int kGsvTalkers = 8;

    void ParseSentence(const char* line, int length);
    void ParseRMC(std::string_view body);
    void ParseGGA(std::string_view body);
    void ParseGSV(const char* talker, std::string_view body);
    void ParseGSA(std::string_view body);
    GsvGroup* GroupOf(const char* talker);

    bool discard_ = true;       // the line under way is dropped at its end
    bool sentenceSeen_ = false;
    bool hasLastFix_ = false;
    double lastLongitude_ = 0;  // NMEA form, sign applied
    double lastLatitude_ = 0;
    // Recent fixes with their exact times, oldest first, for the speed between fixes. Fixes of a
    // fast receiver (ten a second) are too close, and their three-decimal minutes too coarse, for
    // a speed between neighbours: the speed is taken over at least kSpeedSpanMillis. Only the
    // newest fix at least that old is ever needed again, so older ones are dropped; the count is
    // bounded as well, for receivers sending more fixes a second than the history holds.
    struct TimedFix {
        double latitude = 0;   // NMEA form, sign applied
        double longitude = 0;
        int64_t millis = 0;    // UTC milliseconds since 1970, fraction of the second kept
    };
    static constexpr int kSpeedHistory = 64;
    static constexpr int64_t kSpeedSpanMillis = 1000;
    double SpeedFromHistory(double latitude, double longitude, int64_t millis, double received);
    std::array<TimedFix, kSpeedHistory> history_{};
    int historyCount_ = 0;
    std::array<GsvGroup, kGsvTalkers> gsvGroups_;
    uint64_t useClock_ = 0;  // counts GSV sentences, to find the group unused the longest
    std::array<char, Nmea::kMaxLineLength + 1> line_{};  // the line under way, zero-terminated
    int pending_ = 0;                                     // bytes of it held in line_
};

}  // namespace Mirelon::GPS
