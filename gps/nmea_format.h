// NMEA 0183 as the filter reads it.
//
// A sentence is one line of printable ASCII ended by CR LF:
//
//   $TTSSS,field,field,...*HH<CR><LF>
//   |||   |                |
//   |||   |                +-- optional checksum: two hexadecimal digits, the exclusive-or of
//   |||   |                    every byte between '$' and '*' (both excluded)
//   |||   +-- ',' ends the 7-character header; the body (the fields) follows
//   ||+-- sentence type, three letters (RMC, GGA, GSV, GSA, ...)
//   |+-- talker, two letters ("GP" GPS, "GN" combined constellations, "GL" GLONASS, ...)
//   +-- start of sentence
//
// Fields read by the filter (0-based within the body):
//   RMC  0 UTC time hhmmss.ss, 1 status A/V, 2 latitude ddmm.mmmm, 3 N/S, 4 longitude
//        dddmm.mmmm, 5 E/W, 6 speed over ground (knots), 7 course over ground (degrees),
//        8 date ddmmyy
//   GGA  0 time, 1 latitude, 2 N/S, 3 longitude, 4 E/W, 5 fix quality, 6 satellites in use
//   GSV  0 messages in the group, 1 message number, 2 satellites in view, then blocks of four
//        fields per satellite: PRN, elevation (degrees), azimuth (degrees), SNR (dB)
//   GSA  0 selection mode M/A, 1 fix type, 2 to 13 PRNs of the satellites in use
#pragma once

namespace Mirelon::GPS::Nmea {

inline constexpr char kSentenceStart = '$';
inline constexpr char kChecksumMark = '*';
inline constexpr char kFieldSeparator = ',';

// Characters a line may hold, line end excluded; a longer line is dropped whole.
inline constexpr int kMaxLineLength = 256;
// "$", talker (2), type (3) and ','.
inline constexpr int kHeaderLength = 7;
// "*HH" at the end of a line.
inline constexpr int kChecksumSuffixLength = 3;

// Commas a body must hold before it is parsed.
inline constexpr int kMinRmcCommas = 10;
inline constexpr int kMinGsaCommas = 14;
// GSV: fields before the satellite blocks, fields per block, blocks in a full message.
inline constexpr int kGsvHeaderFields = 3;
inline constexpr int kGsvBlockFields = 4;
inline constexpr int kGsvBlocksPerMessage = 4;
// Largest satellites-in-view count a GSV group may announce.
inline constexpr int kGsvMaxAnnounced = 99;
// Largest satellite number (PRN) of GSV and GSA: three digits, the numbering of the widest
// receivers; 0 is no satellite.
inline constexpr int kMaxPrn = 999;
// Ranges of the other values of a GSV satellite block: elevation in degrees above the horizon,
// azimuth in whole degrees from true north, SNR in dB (0 when the satellite is not tracked).
inline constexpr int kGsvMaxElevation = 90;
inline constexpr int kGsvMaxAzimuth = 359;
inline constexpr int kGsvMaxSnr = 99;
// PRN slots of a GSA and the value of an empty slot.
inline constexpr int kGsaSlots = 12;
inline constexpr int kGsaEmptySlot = 255;

// Units.
inline constexpr double kKmhPerKnot = 1.852;
// Metres per degree of latitude used for course and speed between two fixes.
inline constexpr double kMetresPerDegree = 111100.0;

}  // namespace Mirelon::GPS::Nmea
