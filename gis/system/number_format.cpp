#include "gis/system/number_format.h"

#include "gis/system/number_text.h"
#include "gis/system/serial_stream.h"
#include "gis/system/units.h"
#include "gis/system/value_visitor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace Mirelon::System {

namespace {

// Bounds of fields that come from a stored project: they limit the work and the text a
// damaged or hostile field description can ask for.
constexpr int32_t kMaxDecimals = 30;
constexpr int32_t kMaxSignificant = 30;
constexpr int32_t kMaxWidth = 256;
constexpr int32_t kMaxScientificDigits = 30;
constexpr int32_t kMaxCurrencyDigits = 10;
constexpr int32_t kMaxFractionDigits = 18;  // 10^18 - 1 still fits 64 bits
constexpr int kDefaultCurrencyDigits = 2;


std::u16string Utf16(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const ravel::str_t text(utf8.c_str());
    return std::u16string(text.c_str(), static_cast<size_t>(text.length()));
}

std::u16string Utf16Digits(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

ravel::str_t ToStr(const std::u16string& text)
{
    return ravel::str_t(text.c_str(), static_cast<int>(text.size()));
}

// Puts the separator between digit groups counted from the right: sizes[0] first, the last size
// repeating; no sizes, or an empty separator, means no grouping.
std::u16string GroupDigits(const std::string& digits, const std::vector<int>& sizes, const std::u16string& sep)
{
    const std::u16string plain = Utf16Digits(digits);
    if (sizes.empty() || sep.empty())
        return plain;
    std::vector<size_t> cuts;  // positions from the right where a separator goes
    size_t at = 0;
    for (size_t i = 0;; ++i) {
        const int size = sizes[std::min(i, sizes.size() - 1)];
        if (size <= 0)
            break;
        at += static_cast<size_t>(size);
        if (at >= digits.size())
            break;
        cuts.push_back(at);
    }
    std::u16string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        const size_t from_right = digits.size() - i;
        if (i > 0 && std::find(cuts.begin(), cuts.end(), from_right) != cuts.end())
            out += sep;
        out += plain[i];
    }
    return out;
}

// A number split into its sign, integer digits and fraction digits.
struct PlainNumber {
    bool negative = false;
    std::string integer = "0";
    std::string fraction;
};

PlainNumber ToPlain(const DecimalDigits& d)
{
    PlainNumber p;
    p.negative = d.negative;
    if (d.point >= 1) {
        p.integer = d.digits.substr(0, std::min<size_t>(d.digits.size(), static_cast<size_t>(d.point)));
        // More integer digits than significant ones: keep the magnitude with zeros.
        if (static_cast<size_t>(d.point) > d.digits.size())
            p.integer.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
        else
            p.fraction = d.digits.substr(static_cast<size_t>(d.point));
    } else {
        p.fraction = std::string(static_cast<size_t>(-d.point), '0') + d.digits;
    }
    if (p.integer.find_first_not_of('0') == std::string::npos &&
        p.fraction.find_first_not_of('0') == std::string::npos)
        p.negative = false;  // no "-0"
    return p;
}

// Rounds the fraction of a plain number to `decimals` digits, half up, padding with zeros.
void RoundFraction(PlainNumber& p, size_t decimals)
{
    if (p.fraction.size() <= decimals) {
        p.fraction.append(decimals - p.fraction.size(), '0');
        return;
    }
    const bool up = p.fraction[decimals] >= '5';
    p.fraction.resize(decimals);
    if (!up)
        return;
    std::string all = p.integer + p.fraction;
    size_t i = all.size();
    while (i > 0 && all[i - 1] == '9')
        all[--i] = '0';
    if (i > 0)
        ++all[i - 1];
    else
        all.insert(all.begin(), '1');
    p.integer = all.substr(0, all.size() - decimals);
    p.fraction = all.substr(all.size() - decimals);
}

// The digits of the invariant "%30lf" text of a finite value.
PlainNumber InvariantPlain(double x)
{
    ravel::str_t text;
    text.format_invariant(u"%30lf", x);
    text.trim();
    const char* narrow = text.mb_str();
    PlainNumber p;
    std::string s(narrow);
    if (!s.empty() && s[0] == '-') {
        p.negative = true;
        s.erase(0, 1);
    }
    if (s.find_first_not_of("0123456789.") != std::string::npos)
        return ToPlain(FixedDigits(x, 6));  // exponent form of a huge value
    const size_t point = s.find('.');
    p.integer = s.substr(0, point);
    if (p.integer.empty())
        p.integer.assign(1, '0');
    if (point != std::string::npos)
        p.fraction = s.substr(point + 1);
    return p;
}

}  // namespace

ravel::str_t NumberFormat::Format(const kvd_variant_t& value) const
{
    return FormatNumber(ToDouble(value));
}

// ----- LocaleNumberFormat -----

ravel::str_t LocaleNumberFormat::FormatDouble(double x) const
{
    if (std::isnan(x))
        return ravel::str_t();
    if (std::fabs(x) > 1e14) {
        ravel::str_t text;
        text.format_invariant(u"%e", x);
        return text;
    }
    if (std::fabs(x) < 1e-9)
        return ravel::str_t(u"0");

    PlainNumber p;
    if (precisionMode == 0) {
        const int decimals = std::clamp(digits, 0, kMaxDecimals);
        p = ToPlain(FixedDigits(x, decimals));
        // A value that rounds to zero comes back without digits; it still has its decimals, so
        // that kept trailing zeros show 0.00 as they show 1.00.
        if (p.fraction.size() < static_cast<size_t>(decimals))
            p.fraction.append(static_cast<size_t>(decimals) - p.fraction.size(), '0');
    } else if (precisionMode == 1) {
        p = ToPlain(SignificantDigits(x, std::clamp(digits, 1, kMaxSignificant)));
    } else {
        p.negative = false;  // no digits at all
    }

    const platform::number_locale_t locale = platform::user_number_locale();
    std::u16string text;
    std::string fraction = p.fraction;
    if (!keepTrailingZeros) {
        const size_t keep = fraction.find_last_not_of('0');
        fraction.resize(keep == std::string::npos ? 0 : keep + 1);
    }
    if (p.negative)
        text += u'-';
    // Without a leading zero the decimals alone show a number below 1, when there are any left.
    if (!(p.integer == "0" && !locale.leading_zero && !fraction.empty()))
        text += GroupDigits(p.integer, useGrouping ? locale.grouping : std::vector<int>(),
                            Utf16(locale.thousands_sep));
    if (!fraction.empty()) {
        text += Utf16(locale.decimal_point);
        text += Utf16Digits(fraction);
    }
    if (showPlusSign && x > 0)
        text.insert(text.begin(), u'+');
    const size_t width_wanted = static_cast<size_t>(std::clamp(width, 0, kMaxWidth));
    if (alignment == 1 && text.size() < width_wanted)
        text.insert(0, width_wanted - text.size(), u' ');
    return ToStr(text);
}

void LocaleNumberFormat::Save(BinaryStream& stream) const
{
    SectionWriter section(stream);
    WriteInt32(stream, alignment);
    WriteInt32(stream, width);
    WriteInt32(stream, precisionMode);
    WriteInt32(stream, digits);
    WriteBool(stream, showPlusSign);
    WriteBool(stream, useGrouping);
    WriteBool(stream, keepTrailingZeros);
}

void LocaleNumberFormat::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    alignment = ReadInt32(stream);
    width = ReadInt32(stream);
    precisionMode = ReadInt32(stream);
    digits = ReadInt32(stream);
    showPlusSign = ReadBool(stream);
    useGrouping = ReadBool(stream);
    keepTrailingZeros = ReadBool(stream);
    SkipSection(header);
}

// ----- AngleNumberFormat -----

ravel::str_t AngleNumberFormat::FormatNumber(double x) const
{
    if (valueInDegrees && !showDegrees)
        x *= kDegreesToRadians;
    else if (!valueInDegrees && showDegrees)
        x *= kRadiansToDegrees;
    ravel::str_t text = FormatDouble(x);
    if (showDegrees && !text.empty())
        text += u'\u00B0';
    return text;
}

void AngleNumberFormat::Save(BinaryStream& stream) const
{
    SectionWriter section(stream);
    LocaleNumberFormat::Save(stream);
    WriteBool(stream, valueInDegrees);
    WriteBool(stream, showDegrees);
}

void AngleNumberFormat::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    LocaleNumberFormat::Load(stream);
    valueInDegrees = ReadBool(stream);
    showDegrees = ReadBool(stream);
    SkipSection(header);
}

// ----- PercentNumberFormat -----

ravel::str_t PercentNumberFormat::FormatNumber(double x) const
{
    ravel::str_t text = FormatDouble(valueIsRatio ? x * 100 : x);
    if (!text.empty())
        text += u'%';
    return text;
}

void PercentNumberFormat::Save(BinaryStream& stream) const
{
    SectionWriter section(stream);
    LocaleNumberFormat::Save(stream);
    WriteBool(stream, valueIsRatio);
}

void PercentNumberFormat::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    LocaleNumberFormat::Load(stream);
    valueIsRatio = ReadBool(stream);
    SkipSection(header);
}

// ----- UnitNumberFormat -----

ravel::str_t UnitNumberFormat::FormatWithUnit(double x) const
{
    // The factor comes from a stored field description. One that cannot divide (0, NaN,
    // infinite, or so small that a finite value overflows) gives no meaningful quotient: the
    // value shows as one that is not a number, instead of "inf" or a false 0 with the unit.
    const double quotient = x / unitFactor;
    if (unitFactor == 0 || !std::isfinite(unitFactor) || (std::isfinite(x) && !std::isfinite(quotient)))
        return ravel::str_t();
    ravel::str_t text = FormatDouble(quotient);
    if (!text.empty())
        text += unitText;
    return text;
}

ravel::str_t UnitNumberFormat::FormatWithUnit(const kvd_variant_t& value) const
{
    return FormatWithUnit(ToDouble(value));
}

void UnitNumberFormat::Save(BinaryStream& stream) const
{
    SectionWriter section(stream);
    LocaleNumberFormat::Save(stream);
    WriteString(stream, unitText);
    WriteDouble(stream, unitFactor);
}

void UnitNumberFormat::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    LocaleNumberFormat::Load(stream);
    unitText = ReadString(stream);
    unitFactor = ReadDouble(stream);
    SkipSection(header);
}

// ----- ScientificNumberFormat -----

ravel::str_t ScientificNumberFormat::FormatNumber(double x) const
{
    ravel::str_t text;
    text.format_invariant(u"%.*e", std::clamp(digits, 0, kMaxScientificDigits), x);
    return text;
}

void ScientificNumberFormat::Save(BinaryStream& stream) const
{
    SectionWriter section(stream);
    WriteInt32(stream, digits);
}

void ScientificNumberFormat::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    digits = ReadInt32(stream);
    SkipSection(header);
}

// ----- CurrencyNumberFormat -----

ravel::str_t CurrencyNumberFormat::FormatNumber(double x) const
{
    if (!std::isfinite(x))
        return ravel::str_t();
    const platform::number_locale_t locale = platform::user_number_locale();
    PlainNumber p = InvariantPlain(x);
    const int decimals = locale.frac_digits < 0 ? kDefaultCurrencyDigits
                                                : std::min(locale.frac_digits, kMaxCurrencyDigits);
    RoundFraction(p, static_cast<size_t>(decimals));
    if (p.integer.find_first_not_of('0') == std::string::npos &&
        p.fraction.find_first_not_of('0') == std::string::npos)
        p.negative = false;

    std::u16string amount;
    if (!(p.integer == "0" && !locale.leading_zero && !p.fraction.empty()))
        amount = GroupDigits(p.integer, locale.mon_grouping, Utf16(locale.mon_thousands_sep));
    if (!p.fraction.empty())
        amount += Utf16(locale.mon_decimal_point) + Utf16Digits(p.fraction);

    const std::u16string symbol = Utf16(locale.currency_symbol);
    const std::u16string sign = Utf16(p.negative ? locale.negative_sign : locale.positive_sign);
    const bool precedes = p.negative ? locale.n_cs_precedes : locale.p_cs_precedes;
    const int sep_by_space = p.negative ? locale.n_sep_by_space : locale.p_sep_by_space;
    const int sign_posn = p.negative ? locale.n_sign_posn : locale.p_sign_posn;
    if (symbol.empty()) {
        switch (sign_posn) {
        case 0: return ToStr(p.negative ? u"(" + amount + u")" : amount);
        case 2: case 4: return ToStr(amount + sign);
        default: return ToStr(sign + amount);
        }
    }
    const std::u16string space = sep_by_space == 1 ? u" " : u"";
    const std::u16string sign_space = sep_by_space == 2 && !sign.empty() ? u" " : u"";
    std::u16string text;
    switch (sign_posn) {
    case 0:  // parentheses around amount and symbol
        text = precedes ? symbol + space + amount : amount + space + symbol;
        if (p.negative)
            text = u"(" + text + u")";
        break;
    case 2:  // the sign after amount and symbol
        text = (precedes ? symbol + space + amount : amount + space + symbol) + sign_space + sign;
        break;
    case 3:  // the sign just before the symbol
        text = precedes ? sign + sign_space + symbol + space + amount
                        : amount + space + sign + sign_space + symbol;
        break;
    case 4:  // the sign just after the symbol
        text = precedes ? symbol + sign_space + sign + space + amount
                        : amount + space + symbol + sign_space + sign;
        break;
    default:  // 1: the sign before amount and symbol
        text = sign + sign_space + (precedes ? symbol + space + amount : amount + space + symbol);
        break;
    }
    return ToStr(text);
}

// ----- FractionNumberFormat -----

namespace {

struct Fraction {
    int64_t numerator;
    int64_t denominator;
};

// The best approximation of f (0 < f < 1, given as n / 2^52) whose denominator stays below
// `limit`, by continued fractions: when the next convergent's denominator would reach the
// limit, the answer is the closer of the last convergent and the largest semiconvergent
// below the limit.
Fraction BestFraction(uint64_t n, int64_t limit)
{
    constexpr uint64_t kOne = uint64_t{1} << 52;
    // Convergents h/k and the previous ones, starting from 0/1 (the whole part is gone).
    __int128 h = 0, previous_h = 1, k = 1, previous_k = 0;
    uint64_t num = kOne, den = n;  // the remainders: f = den / num at the start
    while (den != 0) {
        const uint64_t q = num / den;
        const uint64_t r = num % den;
        if (static_cast<__int128>(q) * k + previous_k >= limit) {
            // The largest semiconvergent under the limit, unless the last convergent is closer.
            const __int128 m = (limit - previous_k) / k;
            const __int128 semi_h = previous_h + m * h, semi_k = previous_k + m * k;
            const long double f = static_cast<long double>(n) / static_cast<long double>(kOne);
            const long double semi_error =
                std::fabs(f - static_cast<long double>(semi_h) / static_cast<long double>(semi_k));
            const long double convergent_error =
                std::fabs(f - static_cast<long double>(h) / static_cast<long double>(k));
            if (convergent_error <= semi_error)
                return {static_cast<int64_t>(h), static_cast<int64_t>(k)};
            return {static_cast<int64_t>(semi_h), static_cast<int64_t>(semi_k)};
        }
        const __int128 next_h = q * h + previous_h;
        const __int128 next_k = q * k + previous_k;
        previous_h = h;
        previous_k = k;
        h = next_h;
        k = next_k;
        num = den;
        den = r;
    }
    return {static_cast<int64_t>(h), static_cast<int64_t>(k)};
}

}  // namespace

ravel::str_t FractionNumberFormat::FormatNumber(double x) const
{
    ravel::str_t text;
    if (!std::isfinite(x))
        return text;
    if (std::fabs(x) >= 9007199254740992.0) {  // 2^53: no fraction bits left
        return ravel::str_t(FixedText(x, 0).c_str());
    }
    int64_t whole = static_cast<int64_t>(std::trunc(x));
    const bool negative = x < 0;
    const double fraction = std::fabs(x - static_cast<double>(whole));
    int64_t numerator = 0, denominator = 1;

    if (fractionMode == 1 && fractionValue > 0) {
        denominator = fractionValue;
        // Rounded half away from zero on the magnitude, so -0.5 over 8 is -4/8.
        numerator = static_cast<int64_t>(fraction * static_cast<double>(denominator) + 0.5);
    } else if (fractionMode == 0 && fraction != 0) {
        int64_t limit = 1;
        for (int i = 0; i < std::clamp(fractionValue, 1, kMaxFractionDigits); ++i)
            limit *= 10;
        --limit;
        // The fraction's exact binary value as a count of 2^-52 units.
        const auto units = static_cast<uint64_t>(std::ldexp(fraction, 52));
        if (units != 0) {
            const Fraction best = BestFraction(units, limit);
            numerator = best.numerator;
            denominator = best.denominator;
        }
    }

    if (numerator != 0 && numerator == denominator) {
        // The fraction rounded up to a whole one.
        whole += negative ? -1 : 1;
        numerator = 0;
    }
    if (numerator == 0) {
        text.format_invariant(u"%lld", static_cast<long long>(whole));
    } else if (whole == 0) {
        text.format_invariant(negative ? u"-%lld/%lld" : u"%lld/%lld", static_cast<long long>(numerator),
                              static_cast<long long>(denominator));
    } else {
        text.format_invariant(u"%lld %lld/%lld", static_cast<long long>(whole), static_cast<long long>(numerator),
                              static_cast<long long>(denominator));
    }
    return text;
}

void FractionNumberFormat::Save(BinaryStream& stream) const
{
    SectionWriter section(stream);
    WriteInt32(stream, fractionMode);
    WriteInt32(stream, fractionValue);
}

void FractionNumberFormat::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    fractionMode = ReadInt32(stream);
    fractionValue = ReadInt32(stream);
    SkipSection(header);
}

// ----- the number-format reference -----

void WriteNumberFormat(const NumberFormat* format, BinaryStream& stream)
{
    // Most derived kinds first: an angle, percent or unit format is also a locale format.
    static constexpr struct {
        int32_t id;
        NumberFormatKind kind;
    } kKinds[] = {
        {ClassIds::ScientificNumberFormat, kScientificKind}, {ClassIds::PercentNumberFormat, kPercentKind},
        {ClassIds::FractionNumberFormat, kFractionKind},     {ClassIds::CurrencyNumberFormat, kCurrencyKind},
        {ClassIds::AngleNumberFormat, kAngleKind},           {ClassIds::UnitNumberFormat, kUnitKind},
        {ClassIds::LocaleNumberFormat, kLocaleKind},
    };
    NumberFormatKind kind = kNoNumberFormat;
    if (format) {
        // CastTo only inspects the object.
        auto* object = const_cast<NumberFormat*>(format);
        for (const auto& k : kKinds) {
            if (object->CastTo(k.id)) {
                kind = k.kind;
                break;
            }
        }
    }
    WriteByte(stream, kind);
    if (format)
        format->Save(stream);
}

std::unique_ptr<NumberFormat> ReadNumberFormat(BinaryStream& stream)
{
    std::unique_ptr<NumberFormat> format;
    switch (ReadByte(stream)) {
    case kScientificKind: format = std::make_unique<ScientificNumberFormat>(); break;
    case kPercentKind: format = std::make_unique<PercentNumberFormat>(); break;
    case kFractionKind: format = std::make_unique<FractionNumberFormat>(); break;
    case kCurrencyKind: format = std::make_unique<CurrencyNumberFormat>(); break;
    case kAngleKind: format = std::make_unique<AngleNumberFormat>(); break;
    case kUnitKind: format = std::make_unique<UnitNumberFormat>(); break;
    case kLocaleKind: format = std::make_unique<LocaleNumberFormat>(); break;
    default: return nullptr;
    }
    format->Load(stream);
    return format;
}

}  // namespace Mirelon::System
