#include "gps/gps_filter.h"
#include "gps/tests/gps_event_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Mirelon::GPS::GPSFilter;
using gps_test::FilterLog;
using gps_test::WithChecksum;

// The reference fix: 12:35:19 UTC, 48 07.038' N, 11 31.000' E, 22.4 knots, course 84.4,
// 23 March (20)94; checksum 6A computed over everything between '$' and '*'.
const std::string kRmc = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
const std::string kRmcFix =
    "P v=1 lat=4807.038000 lon=1131.000000 spd=41.4848 crs=84.4000 t=2094-03-23 12:35:19";
// GGA without a fix (checksum 66): empty position fields, so nobody is in use.
const std::string kGgaNoFix = "$GPGGA,,,,,,0,00,,,M,,M,,*66";
const std::string kGgaFix8 =
    WithChecksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");

std::string Pad(std::string body, std::size_t length)
{
    // Widens field 10 (magnetic variation, not read) until the line holds `length` characters.
    const std::size_t at = body.find(",003.1,");
    body.insert(at + 1, std::string(length - body.size(), '0'));
    return body;
}

struct FilterCase {
    const char* name;
    std::vector<std::string> chunks;  // fed in order, each as one Feed call
    std::vector<std::string> expected;
    bool seen;
};

// A case prints as its name: without a printer the test framework shows a parameter as its raw
// bytes, padding included, and reads memory that was never written.
void PrintTo(const FilterCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<FilterCase>& Cases()
{
    static const std::vector<FilterCase> cases = {
        {"RmcAfterLineEnd", {"\n" + kRmc + "\r\n"}, {kRmcFix}, true},
        {"FirstLineDropped", {kRmc + "\r\n"}, {}, false},
        {"FirstLineDroppedThenParsed", {kRmc + "\r\n", kRmc + "\r\n"}, {kRmcFix}, true},
        {"WrongChecksum", {"\n" + kRmc.substr(0, kRmc.size() - 2) + "6B\n"}, {}, false},
        {"ChecksumNotHex", {"\n" + kRmc.substr(0, kRmc.size() - 2) + "6G\n"}, {}, false},
        {"ChecksumLowerCaseHex", {"\n" + kRmc.substr(0, kRmc.size() - 2) + "6a\n"}, {kRmcFix}, true},
        {"NoChecksumAccepted", {"\n" + kRmc.substr(0, kRmc.size() - 3) + "\n"}, {kRmcFix}, true},
        {"TalkerGnAccepted",
         {"\n" + WithChecksum("GNRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W") + "\n"},
         {kRmcFix},
         true},
        {"TalkerGlRmcIgnored",
         {"\n" + WithChecksum("GLRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W") + "\n"},
         {},
         false},
        {"ProprietaryIgnored", {"\n$PORZD,A,022.8*34\n"}, {}, false},
        {"ShortLineIgnored", {"\n$GPRMC,\n$GPGGA\n"}, {}, false},
        {"VoidBeforeFix", {"\n" + WithChecksum("GPRMC,123519,V,,,,,,,230394,,,N") + "\n"}, {"P v=0"}, true},
        {"VoidAfterFixKeepsLastCoordinates",
         {"\n" + kRmc + "\n" + WithChecksum("GPRMC,123520,V,,,,,,,230394,,,N") + "\n"},
         {kRmcFix, "P v=0 lat=4807.038000 lon=1131.000000"},
         true},
        {"EmptyRmcIsVoid", {"\n" + WithChecksum("GPRMC,,V,,,,,,,,,,N") + "\n"}, {"P v=0"}, true},
        {"FixAtZeroZeroIgnored",
         {"\n" + WithChecksum("GPRMC,123519,A,0000.000,N,00000.000,E,0,0,230394,,,A") + "\n"},
         {},
         true},
        {"SouthWestNegative",
         {"\n" + WithChecksum("GPRMC,010203,A,3745.500,S,12230.000,W,0,90.0,010100,,") + "\n"},
         {"P v=1 lat=-3745.500000 lon=-12230.000000 spd=0.0000 crs=90.0000 t=2000-01-01 01:02:03"},
         true},
        {"MissingLongitudeRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,N,,E,022.4,084.4,230394,003.1,W") + "\n"},
         {},
         true},
        {"MissingHemisphereRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,,01131.000,E,022.4,084.4,230394,003.1,W") + "\n"},
         {},
         true},
        {"MissingDateRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,,003.1,W") + "\n"},
         {},
         true},
        {"LatitudeOutOfRangeRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,9107.038,N,01131.000,E,022.4,084.4,230394,003.1,W") + "\n"},
         {},
         true},
        {"MinutesOutOfRangeRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,4867.038,N,01131.000,E,022.4,084.4,230394,003.1,W") + "\n"},
         {},
         true},
        {"LongitudeOutOfRangeRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,N,18131.000,E,022.4,084.4,230394,003.1,W") + "\n"},
         {},
         true},
        {"HourOutOfRangeRefused",
         {"\n" + WithChecksum("GPRMC,243519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W") + "\n"},
         {},
         true},
        // The hemisphere letters carry the sign; speed over ground and course are never negative,
        // and a course lies within a turn. A sentence that says otherwise is damaged.
        {"SignedLatitudeRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,-4807.038,S,01131.000,E,022.4,084.4,230394,003.1,W") + "\n"},
         {},
         true},
        {"SignedLongitudeRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,N,-01131.000,E,022.4,084.4,230394,003.1,W") + "\n"},
         {},
         true},
        {"NegativeSpeedRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,N,01131.000,E,-022.4,084.4,230394,003.1,W") + "\n"},
         {},
         true},
        {"CourseBeyondATurnRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,360.1,230394,003.1,W") + "\n"},
         {},
         true},
        {"NegativeCourseRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,-84.4,230394,003.1,W") + "\n"},
         {},
         true},
        // A full turn is still within one: the fix comes through with its course as received.
        {"CourseOfAFullTurnAccepted",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,360.0,230394,003.1,W") + "\n"},
         {"P v=1 lat=4807.038000 lon=1131.000000 spd=41.4848 crs=360.0000 t=2094-03-23 12:35:19"},
         true},
        {"TimeTooLargeForAnyClockRefused",
         {"\n" + WithChecksum("GPRMC,99999999999999999999,A,4807.038,N,01131.000,E,022.4,084.4,230394,,") + "\n"},
         {},
         true},
        // The time has six whole digits: a seventh, even one whose hours, minutes and seconds
        // would each read in range (100 hours is 00 when taken mod 100), and a sign are damage.
        {"TimeOfSevenDigitsRefused",
         {"\n" + WithChecksum("GPRMC,1000000,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W") + "\n"},
         {},
         true},
        {"NegativeTimeRefused",
         {"\n" + WithChecksum("GPRMC,-123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W") + "\n"},
         {},
         true},
        {"DayOutOfRangeRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,310494,003.1,W") + "\n"},
         {},
         true},
        {"NumberWithLetterRefused",
         {"\n" + WithChecksum("GPRMC,123519,A,48O7.038,N,01131.000,E,022.4,084.4,230394,003.1,W") + "\n"},
         {},
         true},
        {"TooFewRmcFieldsIgnored",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394") + "\n"},
         {},
         true},
        {"CourseAndSpeedFromTwoFixes",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,N,01131.000,E,000.0,084.4,230394,,") + "\n" +
          WithChecksum("GPRMC,123520,A,4807.039,N,01131.000,E,000.0,084.4,230394,,") + "\n"},
         {"P v=1 lat=4807.038000 lon=1131.000000 spd=0.0000 crs=84.4000 t=2094-03-23 12:35:19",
          "P v=1 lat=4807.039000 lon=1131.000000 spd=6.6660 crs=0.0000 t=2094-03-23 12:35:20"},
         true},
        {"CourseTowardsDecreasingLongitude",
         {"\n" + WithChecksum("GPRMC,123519,A,4807.038,N,01131.000,E,0,0,230394,,") + "\n" +
          WithChecksum("GPRMC,123520,A,4807.038,N,01130.999,E,0,0,230394,,") + "\n"},
         {"P v=1 lat=4807.038000 lon=1131.000000 spd=0.0000 crs=0.0000 t=2094-03-23 12:35:19",
          "P v=1 lat=4807.038000 lon=1130.999000 spd=4.4503 crs=-90.0000 t=2094-03-23 12:35:20"},
         true},
        {"GgaWithoutFix", {"\n" + kGgaNoFix + "\n"}, {"U 0"}, true},
        {"GgaWithFix", {"\n" + kGgaFix8 + "\n"}, {"U 8"}, true},
        {"GgaTalkerGn",
         {"\n" + WithChecksum("GNGGA,123519,4807.038,N,01131.000,E,1,12,0.9,545.4,M,46.9,M,,") + "\n"},
         {"U 12"},
         true},
        {"GsaPartialList",
         {"\n" + WithChecksum("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1") + "\n"},
         {"A 4 5 255 255 255 255 255 255 255 255 255 255"},
         true},
        // Numbers that are no satellite's leave their slots empty; the PRNs after them are read.
        {"GsaPrnsOutOfRangeLeftEmpty",
         {"\n" + WithChecksum("GPGSA,A,3,04,00,-7,1000,999,,,,,,,,2.5,1.3,2.1") + "\n"},
         {"A 4 255 255 255 999 255 255 255 255 255 255 255"},
         true},
        // The lowest satellite number is one.
        {"GsaLowestPrnKept",
         {"\n" + WithChecksum("GPGSA,A,3,01,02,,,,,,,,,,,2.5,1.3,2.1") + "\n"},
         {"A 1 2 255 255 255 255 255 255 255 255 255 255"},
         true},
        {"GsaAnyTalker",
         {"\n" + WithChecksum("GLGSA,A,3,65,66,67,68,69,70,71,72,73,74,75,76,2.5,1.3,2.1") + "\n"},
         {"A 65 66 67 68 69 70 71 72 73 74 75 76"},
         true},
        {"GsvGroupOfThree",
         {"\n" + WithChecksum("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00") + "\n" +
          WithChecksum("GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00") + "\n" +
          WithChecksum("GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,") + "\n"},
         {"V 11: 3/3/111/0 4/15/270/0 6/1/10/0 13/6/292/0 14/25/170/0 16/57/208/39 18/67/296/40 "
          "19/40/246/0 22/42/67/42 24/14/311/43 27/5/244/0"},
         true},
        {"GsvShortMiddleMessageLosesItsSatellites",
         {"\n" + WithChecksum("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00") + "\n" +
          WithChecksum("GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40") + "\n" +
          WithChecksum("GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,") + "\n"},
         {"V 7: 3/3/111/0 4/15/270/0 6/1/10/0 13/6/292/0 22/42/67/42 24/14/311/43 27/5/244/0"},
         true},
        {"GsvOutOfOrderDropsGroup",
         {"\n" + WithChecksum("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00") + "\n" +
          WithChecksum("GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,") + "\n" +
          WithChecksum("GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00") + "\n"},
         {},
         true},
        {"GsvWithoutMessageOneFiresNothing",
         {"\n" + WithChecksum("GPGSV,2,2,05,22,42,067,42") + "\n"},
         {},
         true},
        {"GsvGroupsOfTwoTalkersApart",
         {"\n" + WithChecksum("GPGSV,2,1,05,01,10,100,30,02,20,200,31,03,30,300,32,04,40,040,33") + "\n" +
          WithChecksum("GLGSV,1,1,02,65,11,101,20,66,12,102,21") + "\n" +
          WithChecksum("GPGSV,2,2,05,05,50,050,34") + "\n"},
         {"V 2: 65/11/101/20 66/12/102/21",
          "V 5: 1/10/100/30 2/20/200/31 3/30/300/32 4/40/40/33 5/50/50/34"},
         true},
        {"GsvCountOverNinetyNineDropped",
         {"\n" + WithChecksum("GPGSV,1,1,100,01,10,100,30,02,20,200,31,03,30,300,32,04,40,040,33") + "\n"},
         {},
         true},
        {"GsvZeroPrnSkipped",
         {"\n" + WithChecksum("GPGSV,1,1,02,00,10,100,30,07,20,200,") + "\n"},
         {"V 1: 7/20/200/0"},
         true},
        // A block with a value out of its range is damaged: it is left out, the others stay.
        // The blocks in range sit at the edges: PRN 999, elevation 90, azimuth 359, SNR 99.
        {"GsvBlocksOutOfRangeSkipped",
         {"\n" + WithChecksum("GPGSV,3,1,09,-5,10,100,30,1000,10,100,30,999,90,359,99,08,91,100,30") + "\n" +
          WithChecksum("GPGSV,3,2,09,09,-1,100,30,10,10,360,30,11,10,-1,30,12,10,100,100") + "\n" +
          WithChecksum("GPGSV,3,3,09,13,10,100,-1") + "\n"},
         {"V 1: 999/90/359/99"},
         true},
        // A zero byte ends its chunk, line end included: the head of the line before it is no
        // sentence with what the next chunk brings.
        {"ZeroByteDropsTheLineUnderWay",
         {"\n$GPRMC,123519,A,48" + std::string(1, '\0') + "\r\n",
          "17.000,N,00100.000,E,0.0,0.0,230394,,\r\n" + kRmc + "\r\n"},
         {kRmcFix},
         true},
        // A satellite on the horizon, due north, untracked, with the lowest number, is in range.
        {"GsvBlocksAtTheirLowestKept",
         {"\n" + WithChecksum("GPGSV,1,1,02,01,00,000,00,02,00,090,45") + "\n"},
         {"V 2: 1/0/0/0 2/0/90/45"},
         true},
    };
    return cases;
}

class FilterVectors : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterVectors, FiresExpectedEvents)
{
    const FilterCase& c = GetParam();
    GPSFilter filter;
    FilterLog log(filter);
    for (const std::string& chunk : c.chunks)
        filter.Feed(chunk.data(), static_cast<unsigned>(chunk.size()));
    EXPECT_EQ(log.lines, c.expected);
    EXPECT_EQ(filter.SentenceSeen(), c.seen);
}

INSTANTIATE_TEST_SUITE_P(Nmea, FilterVectors, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GPSFilter, LineOf256CharactersParsedAnd257Dropped)
{
    const std::string body = kRmc.substr(0, kRmc.size() - 3);
    for (const std::size_t length : {std::size_t{256}, std::size_t{257}, std::size_t{400}}) {
        const std::string line = Pad(body, length);
        ASSERT_EQ(line.size(), length);
        // Fed in pieces of 100 bytes, so the limit is passed across chunks.
        const std::string stream = "\n" + line + "\n" + kGgaFix8 + "\n";
        GPSFilter filter;
        FilterLog log(filter);
        for (std::size_t at = 0; at < stream.size(); at += 100) {
            const std::string piece = stream.substr(at, 100);
            filter.Feed(piece.data(), static_cast<unsigned>(piece.size()));
        }
        const std::vector<std::string> expected =
            length == 256 ? std::vector<std::string>{kRmcFix, "U 8"} : std::vector<std::string>{"U 8"};
        EXPECT_EQ(log.lines, expected) << length;
    }
}

TEST(GPSFilter, ZeroByteEndsChunk)
{
    std::string chunk = "\n" + kGgaFix8 + "\n" + kGgaNoFix + "\n";
    chunk[kGgaFix8.size() + 2] = '\0';  // the first byte of the second sentence
    GPSFilter filter;
    FilterLog log(filter);
    filter.Feed(chunk.data(), static_cast<unsigned>(chunk.size()));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"U 8"}));
}

TEST(GPSFilter, ResetForgetsLastFixAndDropsLineUnderWay)
{
    GPSFilter filter;
    FilterLog log(filter);
    const std::string first = "\n" + kRmc + "\n";
    filter.Feed(first.data(), static_cast<unsigned>(first.size()));
    filter.Reset();
    EXPECT_FALSE(filter.SentenceSeen());
    const std::string again = kRmc + "\n" + WithChecksum("GPRMC,123520,V,,,,,,,230394,,,N") + "\n";
    filter.Feed(again.data(), static_cast<unsigned>(again.size()));
    // The first line after the reset is dropped, and the void fix no longer knows a position.
    EXPECT_EQ(log.lines, (std::vector<std::string>{kRmcFix, "P v=0"}));
}

TEST(GPSFilter, SentenceSplitAtEveryByte)
{
    const std::string stream = "\n" + kRmc + "\r\n" + kGgaFix8 + "\r\n";
    GPSFilter filter;
    FilterLog log(filter);
    for (const char c : stream)
        filter.Feed(&c, 1);
    EXPECT_EQ(log.lines, (std::vector<std::string>{kRmcFix, "U 8"}));
}

// Damaged input must neither crash nor grow memory: random bytes (with and without line ends and
// '$') and a long stream without a line end.
TEST(GPSFilter, SurvivesRandomBytesAndEndlessLine)
{
    GPSFilter filter;
    FilterLog log(filter);
    std::mt19937 random(20240601);
    std::vector<unsigned char> chunk(4096);
    const char alphabet[] = "$GPRMCGSVA0123456789,.*\r\nNSEW-";
    for (int round = 0; round < 400; ++round) {
        for (unsigned char& b : chunk) {
            const unsigned r = random();
            b = round % 2 ? static_cast<unsigned char>(r) : static_cast<unsigned char>(alphabet[r % (sizeof alphabet - 1)]);
        }
        filter.Feed(chunk.data(), static_cast<unsigned>(chunk.size()));
    }
    const std::vector<unsigned char> endless(10 * 1024 * 1024, 'A');
    filter.Feed(endless.data(), static_cast<unsigned>(endless.size()));
    // After all that, a clean sentence still comes through once a line end resynchronises.
    log.lines.clear();
    const std::string tail = "\n" + kGgaFix8 + "\n";
    filter.Feed(tail.data(), static_cast<unsigned>(tail.size()));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"U 8"}));
}

// Line noise or a log of many talkers may start more GSV groups than the filter keeps apart;
// the receiver's own reports must still come through afterwards.
TEST(GPSFilter, GsvOfManyTalkersDoesNotLockOutAnother)
{
    std::string stream = "\n";
    for (char second = 'A'; second < 'A' + 12; ++second) {
        // Message 1 of 2: a group left under way.
        stream += WithChecksum(std::string("Q") + second +
                               "GSV,2,1,08,01,10,100,30,02,20,200,31,03,30,300,32,04,40,040,33") +
                  "\n";
    }
    stream += WithChecksum("GPGSV,1,1,01,05,10,100,30") + "\n";
    GPSFilter filter;
    FilterLog log(filter);
    filter.Feed(stream.data(), static_cast<unsigned>(stream.size()));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"V 1: 5/10/100/30"}));
}

// When every GSV slot is taken, a newcomer takes the slot of the talker heard from the longest
// ago, and starts there afresh: a talker still in the middle of its group keeps it, and a
// newcomer never continues the group of the talker it replaced.
TEST(GPSFilter, GsvNewcomerTakesTheSlotHeardFromLongestAgo)
{
    // Message 1 of 2 announcing 5 satellites, from a talker of noise: a group left under way.
    const auto noise = [](char second) {
        return WithChecksum(std::string("Q") + second +
                            "GSV,2,1,05,01,10,100,30,02,20,200,31,03,30,300,32,04,40,040,33") +
               "\n";
    };
    std::string sevenNoiseTalkers;
    for (char second = 'A'; second < 'A' + 7; ++second)
        sevenNoiseTalkers += noise(second);
    const struct {
        const char* name;
        std::string stream;
        std::vector<std::string> expected;
    } cases[] = {
        // GP takes the first slot, seven talkers the others; GP is heard again, so the eighth
        // newcomer replaces the first talker of noise and GP's group completes.
        {"RecentTalkerKeepsItsGroup",
         "\n" + WithChecksum("GPGSV,3,1,09,01,10,100,30,02,20,200,31,03,30,300,32,04,40,040,33") + "\n" +
             sevenNoiseTalkers +
             WithChecksum("GPGSV,3,2,09,05,50,050,34,06,60,060,35,07,70,070,36,08,80,080,37") + "\n" +
             noise('H') + WithChecksum("GPGSV,3,3,09,09,15,150,38") + "\n",
         {"V 9: 1/10/100/30 2/20/200/31 3/30/300/32 4/40/40/33 5/50/50/34 6/60/60/35 7/70/70/36 "
          "8/80/80/37 9/15/150/38"}},
        // Eight talkers of noise take every slot, each with a group under way that GP's message 2
        // of 2 would match: GP's message is not the end of a group of its own.
        {"NewcomerStartsAfresh",
         "\n" + sevenNoiseTalkers + noise('H') + WithChecksum("GPGSV,2,2,05,05,50,050,34") + "\n",
         {}},
    };
    for (const auto& c : cases) {
        GPSFilter filter;
        FilterLog log(filter);
        filter.Feed(c.stream.data(), static_cast<unsigned>(c.stream.size()));
        EXPECT_EQ(log.lines, c.expected) << c.name;
    }
}

// Random GSV headers: whatever the numbers, a group never reports more satellites than it
// announced, and never more than 99.
TEST(GPSFilter, GsvGroupsNeverExceedTheirAnnouncement)
{
    GPSFilter filter;
    int32_t largest = 0;
    struct Watch {
        int32_t* largest;
        void InView(GPSFilter*, const Mirelon::GPS::GPSSatelliteInView*, int32_t n)
        {
            *largest = std::max(*largest, n);
        }
    } watch{&largest};
    filter.OnSatellitesInView.Add(Mirelon::MakeDelegate(&watch, &Watch::InView));
    std::mt19937 random(7);
    std::string stream = "\n";
    for (int i = 0; i < 20000; ++i) {
        const int messages = static_cast<int>(random() % 4) + 1;
        const int number = static_cast<int>(random() % 5);
        const int announced = static_cast<int>(random() % 8);
        std::string body = "GPGSV," + std::to_string(messages) + "," + std::to_string(number) + "," +
                           std::to_string(announced);
        const int blocks = static_cast<int>(random() % 5);
        for (int b = 0; b < blocks; ++b) {
            body += ',';
            body += std::to_string(random() % 40 + 1);
            body += ",10,100,20";
        }
        stream += WithChecksum(body) + "\n";
    }
    filter.Feed(stream.data(), static_cast<unsigned>(stream.size()));
    EXPECT_LE(largest, 7);
    filter.OnSatellitesInView.Clear();
}

// Speed between fixes. A segment is a train of RMC fixes moving north at a steady rate, placed
// in time from a clock of milliseconds since the first day's midnight (past 24 h the second day's
// date is sent). Every fix carries a received speed of 5 knots (9.26 km/h), so a fix that keeps
// the receiver's speed shows apart from one whose speed was derived from the positions.
struct SpeedSegment {
    int64_t firstMillis;   // time of the first fix
    int count;             // fixes
    int periodMillis;      // between fixes
    int64_t originMillis;  // the motion: latitude originMinutes at originMillis...
    double originMinutes;  // ...NMEA form, 4807.000 is 48 07.000' N
    double minutesPerSecond;
    int keepReceived;      // leading fixes of the segment that keep the received speed
};

struct SpeedCase {
    const char* name;
    std::vector<SpeedSegment> segments;
    double toleranceKmh;  // allowed error of a derived speed
};

void PrintTo(const SpeedCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr double kReceivedKmh = 5.0 * 1.852;
// Minutes of latitude per second to km/h: 1' is 111100 / 60 metres.
constexpr double kKmhPerMinutePerSecond = 111100.0 / 60 * 3.6;
constexpr int64_t kDayMillis = 86400000;

std::string SpeedFix(int64_t millis, double latitudeMinutes)
{
    const int64_t ofDay = millis % kDayMillis;
    const int64_t seconds = ofDay / 1000;
    char body[128];
    std::snprintf(body, sizeof body, "GPRMC,%02d%02d%02d.%02d,A,%08.3f,N,01131.000,E,005.0,000.0,%s,,",
                  static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60), static_cast<int>(ofDay % 1000 / 10), latitudeMinutes,
                  millis < kDayMillis ? "311226" : "010127");
    return WithChecksum(body) + "\n";
}

const std::vector<SpeedCase>& SpeedCases()
{
    // 0.0162' a second is 30 m/s (108 km/h); 0.010' a second lands every 1 Hz fix on whole
    // thousandths of a minute, so their speed is exact.
    constexpr int64_t kNoon = 12 * 3600000LL;
    constexpr int64_t kMidnight = kDayMillis;
    // Positions come in thousandths of a minute (1.85 m): over one second a derived speed may
    // be off by up to 1.85 m/s, 6.67 km/h.
    constexpr double kCoarse = 6.7;
    static const std::vector<SpeedCase> cases = {
        // One fix a second: the speed of each step, exactly as with whole seconds.
        {"OneHertz", {{kNoon, 5, 1000, kNoon, 4807.0, 0.010, 1}}, 1e-6},
        {"OneHertzWithFractions", {{kNoon + 500, 5, 1000, kNoon, 4807.0, 0.010, 1}}, 1e-6},
        {"OneHertzAcrossMidnight", {{kMidnight - 2000, 5, 1000, kMidnight, 4807.0, 0.010, 1}}, 1e-6},
        {"OneHertzGap",
         {{kNoon, 3, 1000, kNoon, 4807.0, 0.010, 1}, {kNoon + 6000, 3, 1000, kNoon, 4807.0, 0.010, 0}},
         1e-6},
        // Ten fixes a second: the receiver's speed until a fix a second older exists, then the
        // speed over that second.
        {"TenHertz", {{kNoon, 40, 100, kNoon, 4807.0, 0.0162, 10}}, kCoarse},
        {"TenHertzWithOddHundredths", {{kNoon + 30, 40, 100, kNoon, 4807.0, 0.0162, 10}}, kCoarse},
        // Five seconds without a fix: the first fix after the gap measures across it.
        {"TenHertzGap",
         {{kNoon, 20, 100, kNoon, 4807.0, 0.0162, 10}, {kNoon + 7000, 20, 100, kNoon, 4807.0, 0.0162, 0}},
         kCoarse},
        // Time goes back (out of order, or a new stream) at a place 1.5 km away: nothing from
        // before the jump is measured against, so no spike, and the receiver's speed stands for
        // a second.
        {"TenHertzTimeBackwards",
         {{kNoon + 10000, 20, 100, kNoon, 4807.0, 0.0162, 10},
          {kNoon + 11500, 20, 100, kNoon + 11500, 4808.0, 0.0162, 10}},
         kCoarse},
        {"TenHertzAcrossMidnight", {{kMidnight - 1500, 40, 100, kMidnight, 4807.0, 0.0162, 10}}, kCoarse},
    };
    return cases;
}

class SpeedBetweenFixes : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedBetweenFixes, MeasuresOverAtLeastOneSecond)
{
    const SpeedCase& c = GetParam();
    std::string stream = "\n";
    std::vector<double> expected;  // km/h, kReceivedKmh for a fix that keeps the receiver's speed
    for (const SpeedSegment& segment : c.segments) {
        for (int i = 0; i < segment.count; ++i) {
            const int64_t millis = segment.firstMillis + int64_t{i} * segment.periodMillis;
            const double seconds = static_cast<double>(millis - segment.originMillis) / 1000;
            stream += SpeedFix(millis, segment.originMinutes + segment.minutesPerSecond * seconds);
            expected.push_back(i < segment.keepReceived ? kReceivedKmh
                                                        : segment.minutesPerSecond * kKmhPerMinutePerSecond);
        }
    }
    GPSFilter filter;
    FilterLog log(filter);
    filter.Feed(stream.data(), static_cast<unsigned>(stream.size()));
    ASSERT_EQ(log.positions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(log.positions[i].speedPresent);
        const double tolerance = expected[i] == kReceivedKmh ? 1e-9 : c.toleranceKmh;
        EXPECT_NEAR(log.positions[i].speed, expected[i], tolerance) << "fix " << i << ": " << log.lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Nmea, SpeedBetweenFixes, ::testing::ValuesIn(SpeedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
