// Every shipped receiver log replayed through the log-file source: the valid fixes must agree
// with the reference decoding recorded beside each log (its ".chk" file, whose "TPV" reports
// carry time, latitude and longitude), within the precision the log's sentences carry.
#include "gps/gps_data_source.h"
#include "gps/tests/gps_event_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Mirelon::GPS::GPSDataSource;
using Mirelon::GPS::GPSFileDataSource;
using Mirelon::GPS::GPSPosition;
using Mirelon::GPS::ReplayPace;

const fs::path kLogs = fs::path(ORTELLE_SOURCE_DIR) / "testdata" / "nmea";

struct Fix {
    double lat, lon;
    int64_t day = 0;  // days since 1970-01-01 of the reference's date
};

// Days since 1970-01-01 of "YYYY-MM-DD".
int64_t DayNumber(const std::string& date)
{
    Mirelon::GPS::GPSCalendar c;
    c.yearsSince1900 = std::atoi(date.substr(0, 4).c_str()) - 1900;
    c.month = std::atoi(date.substr(5, 2).c_str()) - 1;
    c.dayOfMonth = std::atoi(date.substr(8, 2).c_str());
    return Mirelon::GPS::CalendarToUnixSeconds(c) / 86400;
}

// The number after "key": in a JSON line, or false.
bool JsonNumber(const std::string& line, const std::string& key, double& out)
{
    const std::size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos)
        return false;
    out = std::strtod(line.c_str() + at + key.size() + 3, nullptr);
    return true;
}

// Reference fixes by their time of day "hh:mm:ss" (fractions of a second dropped). The date is
// left out: the reference moves the dates of old receivers by the GPS week roll-over, which the
// sentences themselves do not.
std::multimap<std::string, Fix> ReferenceFixes(const fs::path& chk)
{
    std::multimap<std::string, Fix> fixes;
    std::ifstream in(chk);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("{\"class\":\"TPV\"", 0) != 0)
            continue;
        const std::size_t at = line.find("\"time\":\"");
        Fix fix{};
        if (at == std::string::npos || !JsonNumber(line, "lat", fix.lat) || !JsonNumber(line, "lon", fix.lon))
            continue;
        fix.day = DayNumber(line.substr(at + 8, 10));
        fixes.emplace(line.substr(at + 8 + 11, 8), fix);
    }
    return fixes;
}

// What the log itself says, read apart from the filter: the GGA position of each second (the
// reference reports a GGA's position where a receiver's GGA and RMC of one second differ) and
// whether any RMC has status A.
struct LogFacts {
    std::map<std::string, Fix> ggaBySecond;
    bool anyValidRmc = false;
};

double Degrees(const std::string& value, const std::string& hemisphere)
{
    const double v = std::strtod(value.c_str(), nullptr);
    const double d = Mirelon::GPS::NmeaToDegrees(v);
    return hemisphere == "S" || hemisphere == "W" ? -d : d;
}

LogFacts ReadLog(const fs::path& log)
{
    LogFacts facts;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
            fields.push_back(line.substr(start, comma - start));
        fields.push_back(line.substr(start));
        if (fields.size() > 3 && fields[0].size() == 6 && fields[0].substr(3) == "RMC" && fields[2] == "A")
            facts.anyValidRmc = true;
        if (fields.size() > 5 && fields[0].size() == 6 && fields[0].substr(3) == "GGA" && fields[1].size() >= 6 &&
            !fields[2].empty() && !fields[4].empty()) {
            const std::string second = fields[1].substr(0, 2) + ":" + fields[1].substr(2, 2) + ":" + fields[1].substr(4, 2);
            facts.ggaBySecond[second] = Fix{Degrees(fields[2], fields[3]), Degrees(fields[4], fields[5])};
        }
    }
    return facts;
}

bool Near(const Fix& a, double lat, double lon)
{
    // Minutes with at least three decimals: 0.001' is under 2e-5 degrees.
    return std::fabs(a.lat - lat) < 2e-5 && std::fabs(a.lon - lon) < 2e-5;
}

class Collector {
public:
    void Position(GPSDataSource*, const GPSPosition& p)
    {
        std::lock_guard<std::mutex> guard(lock);
        positions.push_back(p);
    }
    std::mutex lock;
    std::vector<GPSPosition> positions;
};

std::vector<std::string> LogNames()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kLogs)) {
        if (entry.path().extension() == ".log")
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class LogReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(LogReplay, FixesAgreeWithReference)
{
    const fs::path log = kLogs / GetParam();
    const auto reference = ReferenceFixes(fs::path(log.string() + ".chk"));

    GPSFileDataSource source(ravel::str_t(log.string().c_str()), ReplayPace::AsFastAsPossible);
    Collector collector;
    source.OnPosition.Add(Mirelon::MakeDelegate(&collector, &Collector::Position));
    source.Start();
    ASSERT_TRUE(source.WaitFinished(20000));
    source.Stop();

    const LogFacts facts = ReadLog(log);
    int valid = 0, compared = 0, fromGga = 0;
    for (const GPSPosition& p : collector.positions) {
        if (!p.valid)
            continue;
        ++valid;
        ASSERT_TRUE(p.latitudePresent && p.longitudePresent && p.utcTimePresent);
        const std::string second = gps_test::FormatCalendar(p.utcTime).substr(11);
        const auto [first, last] = reference.equal_range(second);
        if (first == last)
            continue;  // the reference reported nothing for that second
        ++compared;
        bool agrees = false, referenceTookGga = false;
        for (auto it = first; it != last; ++it) {
            agrees = agrees || Near(it->second, p.latitude, p.longitude);
            const auto gga = facts.ggaBySecond.find(second);
            referenceTookGga = referenceTookGga ||
                               (gga != facts.ggaBySecond.end() && Near(it->second, gga->second.lat, gga->second.lon));
        }
        if (!agrees && referenceTookGga) {
            ++fromGga;  // positions come from RMC alone; the reference took that second's GGA
            continue;
        }
        EXPECT_TRUE(agrees) << gps_test::FormatPosition(p) << " vs " << first->second.lat << ","
                            << first->second.lon;
        // Same date, or one moved by whole GPS week roll-overs (1024 weeks) by the reference.
        const int64_t days = first->second.day - Mirelon::GPS::CalendarToUnixSeconds(p.utcTime) / 86400;
        EXPECT_EQ(days % (1024 * 7), 0) << gps_test::FormatPosition(p);
    }
    std::printf("%s: %d valid fixes, %d compared with the reference (%d where it took the GGA)\n",
                GetParam().c_str(), valid, compared, fromGga);
    // A log whose receiver never had a fix (every RMC void) gives none.
    EXPECT_EQ(valid > 0, facts.anyValidRmc);
    EXPECT_GE(compared * 10, valid * 8) << "most fixes must have a reference at the same second";
    EXPECT_LE(fromGga * 10, compared);
}

INSTANTIATE_TEST_SUITE_P(Shipped, LogReplay, ::testing::ValuesIn(LogNames()),
                         [](const auto& info) {
                             std::string name = info.param.substr(0, info.param.size() - 4);
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

}  // namespace
