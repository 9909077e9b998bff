#include "gps/gps_filter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numbers>

namespace Mirelon::GPS {

namespace {

// Reads the comma-separated fields of a body in order, the way a formatted scanner does: the
// first field that does not match its format (an empty field included) stops the scan, and
// every later read fails too. Numbers are read without the locale.
class FieldScanner {
public:
    explicit FieldScanner(std::string_view body) : rest_(body) {}

    bool Double(double& out)
    {
        std::string_view field;
        return Take(field) && Keep(ParseDecimal(field, out));
    }

    bool Int(int32_t& out)
    {
        std::string_view field;
        return Take(field) && Keep(ParseInteger(field, out));
    }

    // A one-character field.
    bool Char(char& out)
    {
        std::string_view field;
        if (!Take(field) || !Keep(field.size() == 1))
            return false;
        out = field[0];
        return true;
    }

    // Digits, an optional sign and at most one '.', at least one digit; 20 characters at most.
    static bool ParseDecimal(std::string_view field, double& out)
    {
        if (field.empty() || field.size() > 20)
            return false;
        bool negative = false;
        if (field[0] == '-' || field[0] == '+') {
            negative = field[0] == '-';
            field.remove_prefix(1);
        }
        int digits = 0, points = 0;
        for (const char c : field) {
            if (c >= '0' && c <= '9')
                ++digits;
            else if (c == '.')
                ++points;
            else
                return false;
        }
        if (digits == 0 || points > 1)
            return false;
        double value = 0;
        const auto [end, error] =
            std::from_chars(field.data(), field.data() + field.size(), value, std::chars_format::fixed);
        if (error != std::errc() || end != field.data() + field.size())
            return false;
        out = negative ? -value : value;
        return true;
    }

    // An optional sign and 1 to 9 digits.
    static bool ParseInteger(std::string_view field, int32_t& out)
    {
        if (field.empty())
            return false;
        bool negative = false;
        if (field[0] == '-' || field[0] == '+') {
            negative = field[0] == '-';
            field.remove_prefix(1);
        }
        if (field.empty() || field.size() > 9)
            return false;
        int32_t value = 0;
        for (const char c : field) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        out = negative ? -value : value;
        return true;
    }

private:
    bool Take(std::string_view& field)
    {
        if (stopped_ || atEnd_)
            return false;
        const std::size_t comma = rest_.find(Nmea::kFieldSeparator);
        if (comma == std::string_view::npos) {
            field = rest_;
            atEnd_ = true;
        } else {
            field = rest_.substr(0, comma);
            rest_.remove_prefix(comma + 1);
        }
        return true;
    }

    bool Keep(bool matched)
    {
        stopped_ = stopped_ || !matched;
        return matched;
    }

    std::string_view rest_;
    bool stopped_ = false;
    bool atEnd_ = false;
};

int CountCommas(std::string_view text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), Nmea::kFieldSeparator));
}

// The field at an index (0-based), or an empty view past the last field.
std::string_view FieldAt(std::string_view body, int index)
{
    for (; index > 0; --index) {
        const std::size_t comma = body.find(Nmea::kFieldSeparator);
        if (comma == std::string_view::npos)
            return {};
        body.remove_prefix(comma + 1);
    }
    return body.substr(0, body.find(Nmea::kFieldSeparator));
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool IsUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}

bool TalkerIs(const char* talker, const char* expected)
{
    return talker[0] == expected[0] && talker[1] == expected[1];
}

// A coordinate in NMEA form: degrees at most `maxDegrees`, minutes below 60.
bool CoordinateInRange(double value, double maxDegrees)
{
    const double magnitude = std::fabs(value);
    if (!(magnitude <= maxDegrees * 100))
        return false;
    return magnitude - 100 * std::trunc(magnitude / 100) < 60;
}

bool SatelliteInRange(const GPSSatelliteInView& s)
{
    return s.prn >= 1 && s.prn <= Nmea::kMaxPrn && s.elevation >= 0 && s.elevation <= Nmea::kGsvMaxElevation &&
           s.azimuth >= 0 && s.azimuth <= Nmea::kGsvMaxAzimuth && s.snr >= 0 && s.snr <= Nmea::kGsvMaxSnr;
}

constexpr double kRadiansPerDegree = std::numbers::pi / 180;

// Metres east (dx) and north (dy) from one fix to another (NMEA form), on a sphere flattened
// at the second fix's latitude: good for the short steps between fixes.
struct Displacement {
    double dx;
    double dy;
};

Displacement DisplacementBetween(double fromLatitude, double fromLongitude, double toLatitude, double toLongitude)
{
    const double toLat = NmeaToDegrees(toLatitude);
    const double deltaLat = toLat - NmeaToDegrees(fromLatitude);
    const double deltaLon = NmeaToDegrees(toLongitude) - NmeaToDegrees(fromLongitude);
    return {deltaLon * std::cos(toLat * kRadiansPerDegree) * Nmea::kMetresPerDegree,
            deltaLat * Nmea::kMetresPerDegree};
}

// The fraction of the second of a time hhmmss.sss, in whole milliseconds (the decimal digits
// of the field, not the binary rounding of the number read).
int64_t FractionMillis(double time)
{
    const int64_t millis = std::llround((time - std::trunc(time)) * 1000);
    return std::min<int64_t>(millis, 999);
}

int DaysInMonth(int month, int year)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

GPSFilter::GPSFilter() = default;

void GPSFilter::Reset()
{
    DropLine();
    sentenceSeen_ = false;
    hasLastFix_ = false;
    historyCount_ = 0;
}

void GPSFilter::DropLine()
{
    discard_ = true;
    pending_ = 0;
}

void GPSFilter::Feed(const void* data, unsigned count)
{
    if (!data)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        if (c == 0) {
            // A zero byte ends the chunk, and with it any line end that followed: a line under
            // way has lost bytes and would be joined to what the next chunk brings.
            if (pending_ > 0)
                DropLine();
            break;
        }
        if (c == '\r' || c == '\n') {
            if (discard_) {
                discard_ = false;
            } else if (pending_ > 0) {
                line_[static_cast<std::size_t>(pending_)] = 0;
                const int length = pending_;
                pending_ = 0;
                ParseSentence(line_.data(), length);
            }
            pending_ = 0;
            continue;
        }
        if (discard_)
            continue;
        if (pending_ >= Nmea::kMaxLineLength) {
            discard_ = true;  // too long: the whole line goes at its end
            pending_ = 0;
            continue;
        }
        line_[static_cast<std::size_t>(pending_++)] = static_cast<char>(c);
    }
}

void GPSFilter::ParseSentence(const char* line, int length)
{
    if (length <= Nmea::kHeaderLength || line[0] != Nmea::kSentenceStart)
        return;
    const char talker[2] = {line[1], line[2]};
    if (!IsUpper(talker[0]) || !IsUpper(talker[1]) || line[6] != Nmea::kFieldSeparator)
        return;
    const std::string_view type(line + 3, 3);
    const bool gpsTalker = TalkerIs(talker, "GP") || TalkerIs(talker, "GN");
    const bool anyTalkerType = type == "GSA" || type == "GSV";
    if (!gpsTalker && !anyTalkerType)
        return;

    int bodyEnd = length;
    if (line[length - Nmea::kChecksumSuffixLength] == Nmea::kChecksumMark) {
        const int high = HexDigit(line[length - 2]);
        const int low = HexDigit(line[length - 1]);
        if (high < 0 || low < 0)
            return;
        unsigned sum = 0;
        for (int i = 1; i < length - Nmea::kChecksumSuffixLength; ++i)
            sum ^= static_cast<unsigned char>(line[i]);
        if (sum != static_cast<unsigned>(high * 16 + low))
            return;
        bodyEnd = length - Nmea::kChecksumSuffixLength;
    }
    sentenceSeen_ = true;

    const std::string_view body(line + Nmea::kHeaderLength,
                                static_cast<std::size_t>(std::max(0, bodyEnd - Nmea::kHeaderLength)));
    try {
        if (type == "RMC") {
            if (CountCommas(body) >= Nmea::kMinRmcCommas)
                ParseRMC(body);
        } else if (type == "GGA") {
            ParseGGA(body);
        } else if (type == "GSV") {
            ParseGSV(talker, body);
        } else if (type == "GSA") {
            if (CountCommas(body) >= Nmea::kMinGsaCommas)
                ParseGSA(body);
        }
    } catch (...) {
        // A failure inside one sentence (out of memory, a throwing listener) loses that
        // sentence only; the stream goes on with the next line.
    }
}

void GPSFilter::ParseRMC(std::string_view body)
{
    FieldScanner scan(body);
    double time = 0, latitude = 0, longitude = 0, knots = 0, course = 0;
    char status = 0, northSouth = 0, eastWest = 0;
    const bool haveTime = scan.Double(time);
    scan.Char(status);
    const bool havePosition = scan.Double(latitude) && scan.Char(northSouth) &&
                              scan.Double(longitude) && scan.Char(eastWest);
    scan.Double(knots);
    scan.Double(course);
    int32_t date = 0;
    const bool haveDate = FieldScanner::ParseInteger(FieldAt(body, 8), date);

    if (status != 'A') {
        // The fix is lost: listeners learn it with the last known coordinates.
        GPSPosition lost;
        if (hasLastFix_) {
            lost.latitude = lastLatitude_;
            lost.longitude = lastLongitude_;
            lost.latitudePresent = lost.longitudePresent = true;
        }
        OnPosition.Emit(this, lost);
        return;
    }

    // A valid fix needs its time, both coordinates with their hemispheres and the date, each in
    // range; anything else is a damaged sentence, not a position.
    // The time (hhmmss.ss: six whole digits) is checked before it becomes a whole number: a field
    // of 20 digits is a double that no 64-bit integer holds.
    if (!haveTime || !havePosition || !haveDate || !(time >= 0 && time < 1000000) || date < 0)
        return;
    if ((northSouth != 'N' && northSouth != 'S') || (eastWest != 'E' && eastWest != 'W'))
        return;
    if (!CoordinateInRange(latitude, 90) || !CoordinateInRange(longitude, 180))
        return;
    // The hemisphere letters carry the signs of the coordinates; speed and course over ground
    // are never negative, and a course lies within one turn (degrees).
    if (latitude < 0 || longitude < 0 || knots < 0 || course < 0 || course > 360)
        return;
    GPSCalendar fixTime;
    const auto wholeTime = static_cast<int64_t>(time);
    fixTime.second = static_cast<int32_t>(wholeTime % 100);
    fixTime.minute = static_cast<int32_t>(wholeTime / 100 % 100);
    fixTime.hour = static_cast<int32_t>(wholeTime / 10000 % 100);
    if (fixTime.hour > 23 || fixTime.minute > 59 || fixTime.second > 60)
        return;
    const int day = date / 10000, month = date / 100 % 100, year = 2000 + date % 100;
    if (date >= 1000000 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(month, year))
        return;
    fixTime.dayOfMonth = day;
    fixTime.month = month - 1;
    fixTime.yearsSince1900 = year - 1900;

    if (northSouth == 'S')
        latitude = -latitude;
    if (eastWest == 'W')
        longitude = -longitude;
    if (std::isnan(latitude) || std::isnan(longitude))
        return;
    if (std::fabs(latitude) < 1e-6 && std::fabs(longitude) < 1e-6)
        return;  // 0 degrees, 0 degrees: a receiver without a fix that still says A

    if (hasLastFix_ && (latitude != lastLatitude_ || longitude != lastLongitude_)) {
        const Displacement step = DisplacementBetween(lastLatitude_, lastLongitude_, latitude, longitude);
        // Not normalised: from -90 up to 270 degrees, north 0, east 90.
        course = 90 - std::atan2(step.dy, step.dx) / kRadiansPerDegree;
    }
    const int64_t fixMillis = CalendarToUnixSeconds(fixTime) * 1000 + FractionMillis(time);
    const double speed = SpeedFromHistory(latitude, longitude, fixMillis, knots * Nmea::kKmhPerKnot);

    GPSPosition position;
    position.valid = true;
    position.course = course;
    position.coursePresent = true;
    position.latitude = latitude;
    position.longitude = longitude;
    position.latitudePresent = position.longitudePresent = true;
    position.speed = speed;
    position.speedPresent = true;
    position.utcTime = fixTime;
    position.utcTimePresent = true;

    lastLatitude_ = latitude;
    lastLongitude_ = longitude;
    hasLastFix_ = true;
    OnPosition.Emit(this, position);
}

double GPSFilter::SpeedFromHistory(double latitude, double longitude, int64_t millis, double received)
{
    // Time going back means a new stream (a log replayed again, a receiver restarted): the fixes
    // before it say nothing about the speed now.
    if (historyCount_ > 0 && millis < history_[static_cast<std::size_t>(historyCount_ - 1)].millis)
        historyCount_ = 0;

    double speed = received;
    int reference = historyCount_ - 1;
    while (reference >= 0 && millis - history_[static_cast<std::size_t>(reference)].millis < kSpeedSpanMillis)
        --reference;
    if (reference >= 0) {
        const TimedFix& from = history_[static_cast<std::size_t>(reference)];
        // Without movement over the span the receiver's own speed stands.
        if (latitude != from.latitude || longitude != from.longitude) {
            const Displacement d = DisplacementBetween(from.latitude, from.longitude, latitude, longitude);
            const double seconds = static_cast<double>(millis - from.millis) / 1000;
            speed = std::sqrt(d.dx * d.dx + d.dy * d.dy) / (seconds / 3600) / 1000;
        }
        // Later fixes are later still, so none of them reaches past this one.
        std::copy(history_.begin() + reference, history_.begin() + historyCount_, history_.begin());
        historyCount_ -= reference;
    }
    if (historyCount_ == kSpeedHistory) {
        std::copy(history_.begin() + 1, history_.end(), history_.begin());
        --historyCount_;
    }
    history_[static_cast<std::size_t>(historyCount_++)] = TimedFix{latitude, longitude, millis};
    return speed;
}

void GPSFilter::ParseGGA(std::string_view body)
{
    FieldScanner scan(body);
    double time = 0, latitude = 0, longitude = 0;
    char northSouth = 0, eastWest = 0;
    int32_t quality = 0, satellites = 0;
    const bool scanned = scan.Double(time) && scan.Double(latitude) && scan.Char(northSouth) &&
                         scan.Double(longitude) && scan.Char(eastWest) && scan.Int(quality) &&
                         scan.Int(satellites);
    if (!scanned)
        satellites = 0;  // without a fix the position fields are empty: nobody in use
    if (satellites < 0 || satellites > Nmea::kGsvMaxAnnounced)
        return;
    OnSatellitesUsed.Emit(this, satellites);
}

GPSFilter::GsvGroup* GPSFilter::GroupOf(const char* talker)
{
    ++useClock_;
    for (GsvGroup& group : gsvGroups_) {
        if (group.inUse && TalkerIs(group.talker, talker)) {
            group.lastUse = useClock_;
            return &group;
        }
    }
    // A newcomer takes a free slot or, when every slot is taken (line noise, or more talkers than
    // slots), the slot of the talker heard from the longest ago: that group is started afresh
    // by its talker's next message 1, so talkers that stay are never locked out.
    GsvGroup* slot = &gsvGroups_[0];
    for (GsvGroup& group : gsvGroups_) {
        if (!group.inUse) {
            slot = &group;
            break;
        }
        if (group.lastUse < slot->lastUse)
            slot = &group;
    }
    *slot = GsvGroup();
    slot->inUse = true;
    slot->talker[0] = talker[0];
    slot->talker[1] = talker[1];
    slot->lastUse = useClock_;
    return slot;
}

void GPSFilter::ParseGSV(const char* talker, std::string_view body)
{
    const int fields = CountCommas(body) + 1;
    if (body.empty() || fields < 4)
        return;
    GsvGroup* group = GroupOf(talker);

    FieldScanner scan(body);
    int32_t messages = 0, number = 0, announced = 0;
    if (!scan.Int(messages) || !scan.Int(number) || !scan.Int(announced))
        return;
    const int32_t maxMessages =
        (Nmea::kGsvMaxAnnounced + Nmea::kGsvBlocksPerMessage - 1) / Nmea::kGsvBlocksPerMessage;
    const bool sane = announced >= 0 && announced <= Nmea::kGsvMaxAnnounced && messages >= 1 &&
                      messages <= maxMessages && number >= 1 && number <= messages;
    if (number == 1 && sane) {
        group->satellites.clear();
        group->collecting = true;
        group->messages = messages;
        group->announced = announced;
    } else if (!sane || !group->collecting || number != group->nextMessage ||
               messages != group->messages || announced != group->announced) {
        // Out of order or inconsistent: the group is dropped until its next message 1.
        group->satellites.clear();
        group->collecting = false;
        return;
    }
    group->nextMessage = number + 1;
    const bool last = number == messages;
    if (last)
        group->collecting = false;

    int blocks = Nmea::kGsvBlocksPerMessage;
    if (last && announced % Nmea::kGsvBlocksPerMessage != 0)
        blocks = announced % Nmea::kGsvBlocksPerMessage;
    if (fields != Nmea::kGsvHeaderFields + Nmea::kGsvBlockFields * blocks)
        return;  // a short or long message: its satellites are missing from the group

    // The satellite blocks follow the third comma; each is four integers preset to 0.
    std::string_view rest = body;
    for (int i = 0; i < Nmea::kGsvHeaderFields; ++i)
        rest.remove_prefix(rest.find(Nmea::kFieldSeparator) + 1);
    for (int block = 0; block < blocks; ++block) {
        FieldScanner blockScan(rest);
        GPSSatelliteInView satellite;
        int32_t values[4] = {0, 0, 0, 0};
        for (int32_t& value : values) {
            if (!blockScan.Int(value))
                break;
        }
        satellite.prn = values[0];
        satellite.elevation = values[1];
        satellite.azimuth = values[2];
        satellite.snr = values[3];
        satellite.prnPresent = satellite.elevationPresent = satellite.azimuthPresent =
            satellite.snrPresent = true;
        // PRN 0 is an unused block; a value out of its range is a damaged block. Either is left
        // out of the group, the other blocks stay.
        if (SatelliteInRange(satellite) && static_cast<int32_t>(group->satellites.size()) < group->announced)
            group->satellites.push_back(satellite);
        for (int comma = 0; comma < Nmea::kGsvBlockFields; ++comma) {
            const std::size_t at = rest.find(Nmea::kFieldSeparator);
            rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
        }
    }

    if (last) {
        const auto count = static_cast<int32_t>(
            std::min<std::size_t>(static_cast<std::size_t>(group->announced), group->satellites.size()));
        OnSatellitesInView.Emit(this, count > 0 ? group->satellites.data() : nullptr, count);
    }
}

void GPSFilter::ParseGSA(std::string_view body)
{
    FieldScanner scan(body);
    std::vector<int32_t> used(Nmea::kGsaSlots, Nmea::kGsaEmptySlot);
    char mode = 0, fixType = 0;
    if (scan.Char(mode) && scan.Char(fixType)) {
        for (int32_t& prn : used) {
            int32_t value = 0;
            if (!scan.Int(value))
                break;
            // A number that is no satellite's leaves its slot empty.
            if (value >= 1 && value <= Nmea::kMaxPrn)
                prn = value;
        }
    }
    OnUsedSatellites.Emit(this, used);
}

}  // namespace Mirelon::GPS
