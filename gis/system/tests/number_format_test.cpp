/*
 * Checks how number formats turn doubles and field values into text, and how they are saved and
 * loaded. The text tests run in a fixture that installs a fixed locale, since separators, currency
 * style and the leading zero are taken from the locale. The saved-form tests write a format with
 * WriteNumberFormat, compare the result with bytes laid out by hand, and load it again with
 * ReadNumberFormat. A saved format starts with a byte for its kind; the sections that follow carry
 * a length that counts its own four bytes, which lets a reader skip fields it does not know.
 */
#include "gis/system/number_format.h"

#include "gis/system/gis_exception.h"
#include "gis/system/number_text.h"
#include "gis/system/serial_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace Mirelon::System;
using Bytes = std::vector<uint8_t>;

std::string Utf8(const ravel::str_t& text)
{
    return text.mb_str();
}

// A locale like en-US: "." and "," in groups of three, "$" before the amount, negative amounts
// in parentheses.
platform::number_locale_t DotLocale()
{
    platform::number_locale_t l;
    l.decimal_point = ".";
    l.thousands_sep = ",";
    // The last group size repeats, so 1234567 becomes 1,234,567.
    l.grouping = {3};
    l.currency_symbol = "$";
    l.mon_decimal_point = ".";
    l.mon_thousands_sep = ",";
    l.mon_grouping = {3};
    l.frac_digits = 2;
    l.p_cs_precedes = l.n_cs_precedes = true;
    l.p_sep_by_space = l.n_sep_by_space = 0;
    l.p_sign_posn = 1;
    // As in the C library's lconv, 0 puts parentheses around amount and symbol, and 1 puts the
    // sign before both.
    l.n_sign_posn = 0;
    return l;
}

// A locale with "," as decimal point, a no-break space between groups of three, and "€" after
// the amount with a space.
platform::number_locale_t CommaLocale()
{
    platform::number_locale_t l;
    l.decimal_point = ",";
    l.thousands_sep = "\xc2\xa0";
    l.grouping = {3};
    l.currency_symbol = "\xe2\x82\xac";
    l.mon_decimal_point = ",";
    l.mon_thousands_sep = "\xc2\xa0";
    l.mon_grouping = {3};
    l.frac_digits = 2;
    l.p_cs_precedes = l.n_cs_precedes = false;
    l.p_sep_by_space = l.n_sep_by_space = 1;
    l.p_sign_posn = l.n_sign_posn = 1;
    return l;
}

class NumberFormatTest : public ::testing::Test {
protected:
    void SetUp() override { UseLocale(DotLocale()); }
    // The override is not held by the fixture object, so it is taken back here rather than left to
    // the tests that follow.
    void TearDown() override { platform::set_number_locale_override(nullptr); }
    static void UseLocale(const platform::number_locale_t& locale) { platform::set_number_locale_override(&locale); }
};

// ----- decimal formatting -----

struct LocaleCase {
    const char* name;
    // Changes just the fields the case is about; the rest keep their defaults.
    std::function<void(LocaleNumberFormat&)> setup;
    double value;
    // Null means that only the length of the text is checked.
    const char* expected;
};

TEST_F(NumberFormatTest, LocaleFormatFormatsRepresentativeValues)
{
    // Turns off padding. By default a number is filled with spaces on the left to 12 characters:
    // 2.5 gets nine of them. Zero and a missing value are not padded.
    auto unaligned = [](LocaleNumberFormat& f) { f.alignment = 0; };
    // In precision mode 0 digits counts decimals, and in mode 1 significant digits: with 3 of them
    // 123456 becomes 123000 and 0.000123456 becomes 0.000123. The sign is dropped when the rounded
    // digits are all zero, so -0.004 with two kept decimals is 0.00 and not -0.00.
    const LocaleCase cases[] = {
        {"defaults 2.5", [](LocaleNumberFormat&) {}, 2.5, "         2.5"},
        {"defaults 3.0", [](LocaleNumberFormat&) {}, 3.0, "           3"},
        {"huge uses %e", [](LocaleNumberFormat&) {}, 1e15, "1.000000e+15"},
        {"zero unpadded", [](LocaleNumberFormat&) {}, 0.0, "0"},
        {"tiny positive", [](LocaleNumberFormat&) {}, 1e-10, "0"},
        {"tiny negative", [](LocaleNumberFormat&) {}, -1e-10, "0"},
        {"no value", [](LocaleNumberFormat&) {}, NoValue(), ""},
        {"rounds to zero", [](LocaleNumberFormat& f) { f.alignment = 0; f.digits = 2; }, -0.001, "0"},
        {"plus sign", [](LocaleNumberFormat& f) { f.alignment = 0; f.showPlusSign = true; }, 2.5, "+2.5"},
        {"no plus on negative", [](LocaleNumberFormat& f) { f.alignment = 0; f.showPlusSign = true; }, -2.5, "-2.5"},
        {"six decimals rounded", unaligned, 3.14159265, "3.141593"},
        {"no grouping by default", unaligned, 1234567.891, "1234567.891"},
        {"grouping", [](LocaleNumberFormat& f) { f.alignment = 0; f.useGrouping = true; }, -1234567.891, "-1,234,567.891"},
        {"trailing zeros kept", [](LocaleNumberFormat& f) { f.alignment = 0; f.digits = 2; f.keepTrailingZeros = true; }, 2.5, "2.50"},
        {"trailing zeros kept at zero", [](LocaleNumberFormat& f) { f.alignment = 0; f.digits = 2; f.keepTrailingZeros = true; }, 0.001, "0.00"},
        {"trailing zeros kept, negative at zero", [](LocaleNumberFormat& f) { f.alignment = 0; f.digits = 2; f.keepTrailingZeros = true; }, -0.004, "0.00"},
        {"no decimals", [](LocaleNumberFormat& f) { f.alignment = 0; f.digits = 0; }, 2.6, "3"},
        {"significant digits", [](LocaleNumberFormat& f) { f.alignment = 0; f.precisionMode = 1; f.digits = 3; }, 3.14159, "3.14"},
        {"significant keeps magnitude", [](LocaleNumberFormat& f) { f.alignment = 0; f.precisionMode = 1; f.digits = 3; }, 123456.0, "123000"},
        {"significant small", [](LocaleNumberFormat& f) { f.alignment = 0; f.precisionMode = 1; f.digits = 3; }, 0.000123456, "0.000123"},
        {"unknown mode gives no digits", [](LocaleNumberFormat& f) { f.alignment = 0; f.precisionMode = 7; }, 42.0, "0"},
        {"stored width is bounded", [](LocaleNumberFormat& f) { f.width = 2000000000; }, 1.0, nullptr},
    };
    for (const LocaleCase& c : cases) {
        // A new format for each case, so that no setup leaks into the next.
        LocaleNumberFormat format;
        c.setup(format);
        const std::string text = Utf8(format.FormatNumber(c.value));
        // The case without expected text asks for a width of 2000000000. The padding must stop at
        // 256 characters, whatever width was stored.
        if (c.expected)
            EXPECT_EQ(text, c.expected) << c.name;
        else
            EXPECT_EQ(text.size(), 256u) << c.name;
    }
}

TEST_F(NumberFormatTest, NumbersBelowOneWithoutLeadingZero)
{
    platform::number_locale_t locale = DotLocale();
    // Without the leading zero 0.5 is written .5. A value that rounds to nothing still needs a
    // digit: 0.001 gives "0", or ".00" when trailing zeros are kept.
    locale.leading_zero = false;
    UseLocale(locale);
    const struct {
        double value;
        bool keepTrailingZeros;
        const char* expected;
    } cases[] = {
        {0.5, false, ".5"},     {-0.25, false, "-.25"}, {0.5, true, ".50"},
        {0.001, false, "0"},    {0.001, true, ".00"},   {1.5, false, "1.5"},
    };
    for (const auto& c : cases) {
        LocaleNumberFormat format;
        format.alignment = 0;
        format.digits = 2;
        format.keepTrailingZeros = c.keepTrailingZeros;
        EXPECT_EQ(Utf8(format.FormatNumber(c.value)), c.expected) << c.value << " " << c.keepTrailingZeros;
    }
}

TEST_F(NumberFormatTest, FieldValuesFormatByTheirNumber)
{
    // Integers and floats of each listed width go through the same number formatting; 5000000000
    // does not fit in 32 bits and so shows that nothing is cut on the way. A variant that is empty
    // or holds text gives an empty string, even for the text "12", which is not parsed.
    LocaleNumberFormat format;
    format.alignment = 0;
    const struct {
        kvd_variant_t value;
        const char* text;
    } cases[] = {
        {kvd_variant_t(int16_t{-4}), "-4"},
        {kvd_variant_t(int32_t{12}), "12"},
        {kvd_variant_t(int64_t{5000000000}), "5000000000"},
        {kvd_variant_t(0.5f), "0.5"},
        {kvd_variant_t(2.25), "2.25"},
        {kvd_variant_t(), ""},
        {kvd_variant_t(ravel::str_t(u"12")), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8(format.Format(c.value)), c.text) << c.value.type();
    // Format on a field value ends in the formatting of the derived class, here the fraction.
    FractionNumberFormat fraction;
    EXPECT_EQ(Utf8(fraction.Format(kvd_variant_t(1.5))), "1 1/2");
    UnitNumberFormat unit;
    unit.alignment = 0;
    unit.unitText = ravel::str_t(u"k");
    // The default factor is 1000: 2500 / 1000 = 2.5, followed by the unit text.
    EXPECT_EQ(Utf8(unit.FormatWithUnit(kvd_variant_t(int32_t{2500}))), "2.5k");
}

TEST_F(NumberFormatTest, LocaleFormatUsesUserSeparators)
{
    UseLocale(CommaLocale());
    LocaleNumberFormat format;
    format.alignment = 0;
    format.useGrouping = true;
    // The literal is split because a hex escape takes in all hex digits that follow: \xa0 directly
    // before 234 would be read as one overlong escape.
    EXPECT_EQ(Utf8(format.FormatNumber(1234567.5)), "1\xc2\xa0" "234\xc2\xa0" "567,5");
    platform::number_locale_t indian = DotLocale();
    // The group next to the decimal point has three digits and the ones before it two: 678, then
    // 45, 23 and 1.
    indian.grouping = {3, 2};
    UseLocale(indian);
    // The same format object now gives other separators, so the locale is looked up at each call
    // and not when the format is made.
    EXPECT_EQ(Utf8(format.FormatNumber(12345678.0)), "1,23,45,678");
}

TEST_F(NumberFormatTest, PercentAngleAndUnitFormats)
{
    PercentNumberFormat percent;
    // A ratio is multiplied by 100 before it is formatted; 0.25 gives 25.
    percent.valueIsRatio = true;
    percent.alignment = 0;
    EXPECT_EQ(Utf8(percent.FormatNumber(0.25)), "25%");
    percent.alignment = 1;
    // The number alone is padded to 12 characters and the percent sign comes after it, as the
    // thirteenth.
    EXPECT_EQ(Utf8(percent.FormatNumber(0.25)), "          25%");
    // A missing value must not leave a lone percent sign.
    EXPECT_EQ(Utf8(percent.FormatNumber(NoValue())), "");

    AngleNumberFormat angle;
    angle.alignment = 0;
    EXPECT_EQ(Utf8(angle.FormatNumber(45.5)), "45.5\xc2\xb0");
    // Two flags tell the unit of the value and the unit shown, and a conversion takes place only
    // where they differ. The degree sign follows the unit shown, so radians carry none.
    angle.showDegrees = false;  // degrees shown as radians
    EXPECT_EQ(Utf8(angle.FormatNumber(180)), "3.141593");
    angle.valueInDegrees = false;
    angle.showDegrees = true;  // radians shown as degrees
    EXPECT_EQ(Utf8(angle.FormatNumber(M_PI)), "180\xc2\xb0");

    UnitNumberFormat unit;
    unit.alignment = 0;
    unit.unitText = ravel::str_t(u" km");
    // FormatNumber ignores factor and unit text; only FormatWithUnit applies them, here 1500 /
    // 1000 = 1.5.
    EXPECT_EQ(Utf8(unit.FormatNumber(1500)), "1500");  // no division, no unit
    EXPECT_EQ(Utf8(unit.FormatWithUnit(1500)), "1.5 km");
}

TEST_F(NumberFormatTest, UnitFactorThatCannotDivideShowsNoNumber)
{
    // A stored factor of 0, NaN or infinity, or one so small that the quotient overflows, has no
    // meaningful quotient: the value shows as a value that is not a number does, not as "inf"
    // or a false 0 followed by the unit.
    struct factor_case_t {
        double factor;
        double value;
    };
    // 1500 over infinity would be the false 0, and 1e10 / 5e-324 overflows to infinity. It takes
    // both a look at the factor and one at the quotient to catch all of these.
    const factor_case_t cases[] = {
        {0.0, 1500},
        {-0.0, -1500},
        {std::nan(""), 1500},
        {HUGE_VAL, 1500},
        {-HUGE_VAL, 1500},
        {5e-324, 1e10},
        {0.0, HUGE_VAL},  // infinity over 0 is infinity again, not a quotient
    };
    UnitNumberFormat unit;
    unit.alignment = 0;
    unit.unitText = ravel::str_t(u" km");
    for (const factor_case_t& c : cases) {
        unit.unitFactor = c.factor;
        EXPECT_EQ(Utf8(unit.FormatWithUnit(c.value)), "") << c.factor << " " << c.value;
    }
    unit.unitFactor = 5e-324;  // a tiny factor is still a factor
    EXPECT_EQ(Utf8(unit.FormatWithUnit(0.0)), "0 km");
    // A negative factor is valid and flips the sign.
    unit.unitFactor = -1000;
    EXPECT_EQ(Utf8(unit.FormatWithUnit(1500)), "-1.5 km");
    // An infinite value over a sound factor shows as the plain number does.
    unit.unitFactor = 1000;
    EXPECT_EQ(Utf8(unit.FormatWithUnit(HUGE_VAL)), Utf8(unit.FormatNumber(HUGE_VAL)) + " km");
}

TEST_F(NumberFormatTest, ScientificFormat)
{
    ScientificNumberFormat format;
    EXPECT_EQ(Utf8(format.FormatNumber(1234.5)), "1.234500e+03");
    format.digits = 2;
    EXPECT_EQ(Utf8(format.FormatNumber(-0.000123)), "-1.23e-04");
    // The negative count acts as 0, so 1.2345 is rounded to 1 and no decimal point is written.
    format.digits = -5;  // a damaged field: no digits after the point
    EXPECT_EQ(Utf8(format.FormatNumber(1234.5)), "1e+03");
}

TEST_F(NumberFormatTest, FractionFormat)
{
    // In mode 0 the value is the greatest number of digits the denominator may have: 0.3183 gives
    // 7/22 with two. For 0.377 the simple 3/8 is off by 0.002, but 23/61 by only 0.00005, so 23/61
    // has to win. In mode 1 the value is the denominator itself: 0.3 * 8 = 2.4 rounds to 2/8, and
    // 0.99 * 8 = 7.92 rounds to 8/8, which is carried into the whole part as 1.
    const struct {
        int32_t mode, value;
        double x;
        const char* expected;
    } cases[] = {
        {0, 2, 1.5, "1 1/2"},  {0, 2, 0.25, "1/4"},  {0, 2, 0.75, "3/4"},     {0, 2, 2.0, "2"},
        {0, 2, -1.5, "-1 1/2"},
        // The closest fraction under the limit, not merely the largest semiconvergent.
        {0, 2, 0.1, "1/10"}, {0, 2, 0.333, "1/3"}, {0, 2, 0.3183, "7/22"}, {0, 3, 0.14159265, "16/113"},
        {0, 2, 0.377, "23/61"}, {0, 1, 0.0938, "1/9"}, {0, 1, 0.001, "0"},
        {0, 2, -0.5, "-1/2"},  // the sign of a value below one is kept
        {0, 1, 0.333, "1/3"},
        {1, 8, 0.3, "2/8"},    // not reduced
        {1, 8, -0.5, "-4/8"},  // rounded on the magnitude
        {1, 8, 0.99, "1"},     // rounds up to a whole one
        {1, 8, 1.25, "1 2/8"},
        {1, 0, 1.25, "1"},     // no denominator
        {2, 2, 1.7, "1"},      // unknown mode: whole part
        {0, 2, 1e20, "100000000000000000000"},  // no fraction bits left
    };
    for (const auto& c : cases) {
        FractionNumberFormat format;
        format.fractionMode = c.mode;
        format.fractionValue = c.value;
        EXPECT_EQ(Utf8(format.FormatNumber(c.x)), c.expected) << c.mode << " " << c.value << " " << c.x;
    }
}

TEST_F(NumberFormatTest, CurrencyFormatFollowsUserCurrency)
{
    CurrencyNumberFormat format;
    EXPECT_EQ(Utf8(format.FormatNumber(1234.5)), "$1,234.50");
    EXPECT_EQ(Utf8(format.FormatNumber(-1234.5)), "($1,234.50)");
    // 0.125 is exact in binary, so this is a true tie; rounding to even would give $0.12.
    EXPECT_EQ(Utf8(format.FormatNumber(0.125)), "$0.13");  // half up
    // Rounding carries into a new digit, so grouping must be done after it.
    EXPECT_EQ(Utf8(format.FormatNumber(999.999)), "$1,000.00");
    EXPECT_EQ(Utf8(format.FormatNumber(NoValue())), "");
    // The same format object follows the new locale in symbol position, spacing and sign.
    UseLocale(CommaLocale());
    EXPECT_EQ(Utf8(format.FormatNumber(1234.5)), "1\xc2\xa0" "234,50 \xe2\x82\xac");
    EXPECT_EQ(Utf8(format.FormatNumber(-2)), "-2,00 \xe2\x82\xac");
}

// ----- class ids -----

TEST(NumberFormat, CastsAnswerOwnAndBaseIdsButNotSaveableId)
{
    const struct {
        std::function<std::unique_ptr<NumberFormat>()> make;
        // The format's own id comes first, followed by the base ids it answers. The percent, angle
        // and unit formats also answer 1004, as they build on the locale format.
        std::vector<int32_t> answers;
    } cases[] = {
        {[] { return std::make_unique<LocaleNumberFormat>(); }, {1004, 1003}},
        {[] { return std::make_unique<AngleNumberFormat>(); }, {1005, 1003, 1004}},
        {[] { return std::make_unique<CurrencyNumberFormat>(); }, {1006, 1003}},
        {[] { return std::make_unique<FractionNumberFormat>(); }, {1007, 1003}},
        {[] { return std::make_unique<PercentNumberFormat>(); }, {1008, 1003, 1004}},
        {[] { return std::make_unique<ScientificNumberFormat>(); }, {1009, 1003}},
        {[] { return std::make_unique<UnitNumberFormat>(); }, {1010, 1003, 1004}},
    };
    for (const auto& c : cases) {
        auto format = c.make();
        EXPECT_EQ(format->GetClassId(), c.answers[0]);
        // The range runs past the ids in use on both sides, so a cast that answers too much is
        // caught as well as one that answers too little.
        for (int32_t id = 1000; id <= 1011; ++id) {
            const bool answers = std::find(c.answers.begin(), c.answers.end(), id) != c.answers.end();
            EXPECT_EQ(format->CastTo(id) != nullptr, answers) << c.answers[0] << " cast to " << id;
        }
    }
}

// ----- saved forms, golden bytes by hand -----

Bytes Saved(const NumberFormat* format)
{
    // A null format is allowed here and is saved as the single kind byte 0.
    MemoryStream stream;
    WriteNumberFormat(format, stream);
    return Bytes(stream.Data(), stream.Data() + stream.Length());
}

// The default locale section: length 23 = 4 + four int32 + three bytes.
const Bytes kDefaultLocaleSection = {
    0x01, 0x17, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00,  // alignment 1
    0x0C, 0x00, 0x00, 0x00,  // width 12
    0x00, 0x00, 0x00, 0x00,  // precisionMode 0
    0x06, 0x00, 0x00, 0x00,  // digits 6
    0x00, 0x00, 0x00,        // showPlusSign, useGrouping, keepTrailingZeros
};

// Lets the expected forms reuse the locale section, which percent, angle and unit formats nest
// inside their own.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(NumberFormat, EachKindSavesItsGoldenBytesAndLoadsBack)
{
    auto unit = std::make_unique<UnitNumberFormat>();
    unit->unitText = ravel::str_t(u"km");
    auto fraction = std::make_unique<FractionNumberFormat>();
    fraction->fractionMode = 1;
    fraction->fractionValue = 8;
    auto locale = std::make_unique<LocaleNumberFormat>();
    locale->showPlusSign = true;
    locale->digits = 2;
    auto percent = std::make_unique<PercentNumberFormat>();
    percent->valueIsRatio = true;
    auto angle = std::make_unique<AngleNumberFormat>();
    angle->showDegrees = false;

    Bytes locale_bytes = kDefaultLocaleSection;
    // Offset 17 is the low byte of digits: 1 + 4 bytes of section head, then three int32 for
    // alignment, width and precision mode. The first flag follows digits at 21.
    locale_bytes[17] = 0x02;  // digits 2
    locale_bytes[21] = 0x01;  // showPlusSign

    // An outer length covers the nested section whole. For percent it is 4 + 24 + 1 = 29, or 0x1D.
    // For the unit it is 4 + 24 + 5 + 8 = 41, or 0x29, where the 5 are a count byte and two UTF-16
    // units.
    const struct {
        const NumberFormat* format;
        Bytes bytes;
    } cases[] = {
        {nullptr, {0x00}},
        {new ScientificNumberFormat, {0x01, 0x01, 0x08, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00}},
        {percent.get(), Concat({{0x02, 0x01, 0x1D, 0x00, 0x00, 0x00}, kDefaultLocaleSection, {0x01}})},
        {fraction.get(), {0x03, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}},
        {new CurrencyNumberFormat, {0x04}},  // no section at all
        {angle.get(), Concat({{0x05, 0x01, 0x1E, 0x00, 0x00, 0x00}, kDefaultLocaleSection, {0x01, 0x00}})},
        {unit.get(), Concat({{0x06, 0x01, 0x29, 0x00, 0x00, 0x00},
                             kDefaultLocaleSection,
                             {0x02, 0x6B, 0x00, 0x6D, 0x00},                           // "km"
                             {0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x8F, 0x40}})},    // 1000.0
        {locale.get(), Concat({{0x07}, locale_bytes})},
    };
    // Takes over the two formats the table makes with new; the others belong to their own pointers
    // above. The indices 1 and 4 depend on the order of the rows, so a row put in before them
    // means changing these too.
    std::vector<std::unique_ptr<const NumberFormat>> owned;
    owned.emplace_back(cases[1].format);
    owned.emplace_back(cases[4].format);

    for (const auto& c : cases) {
        const Bytes saved = Saved(c.format);
        EXPECT_EQ(saved, c.bytes) << (c.format ? c.format->GetClassId() : 0);

        Bytes followed = saved;
        followed.push_back(0xEE);  // what the owner writes next
        MemoryStream reader(ravel::blob_t(followed.data(), followed.size()));
        const std::unique_ptr<NumberFormat> loaded = ReadNumberFormat(reader);
        EXPECT_EQ(ReadByte(reader), 0xEE) << "the format read exactly its own bytes";
        // Kind byte 0 loads as null, which leaves nothing further to compare.
        if (!c.format) {
            EXPECT_EQ(loaded, nullptr);
            continue;
        }
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->GetClassId(), c.format->GetClassId());
        EXPECT_TRUE(SerialisedEqual(*loaded, *c.format));
    }
}

TEST(NumberFormat, UnknownKindReadsNothingMore)
{
    MemoryStream reader(ravel::blob_t(Bytes{0x09, 0x01}.data(), 2));
    EXPECT_EQ(ReadNumberFormat(reader), nullptr);
    // Just the kind byte is used up, so one of the two bytes remains.
    EXPECT_EQ(reader.Remaining(), 1u);
}

TEST(NumberFormat, NewerWriterFieldsAreSkipped)
{
    // A scientific section carrying one field more than this reader knows.
    const Bytes bytes = {0x01, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    // The length 0x0C is 12: 4 for itself, 4 for digits and 4 for the unknown field. The reader
    // must go to the end given by the length, or it would take AA for the byte that follows the
    // format.
    MemoryStream reader(ravel::blob_t(bytes.data(), bytes.size()));
    const auto format = ReadNumberFormat(reader);
    ASSERT_NE(format, nullptr);
    // The cast relies on kind byte 1, which stands for the scientific format.
    EXPECT_EQ(static_cast<ScientificNumberFormat*>(format.get())->digits, 3);
    EXPECT_EQ(ReadByte(reader), 0xEE);
}

TEST(NumberFormat, TruncatedFormatThrows)
{
    Bytes bytes = Saved(std::make_unique<UnitNumberFormat>().get());
    // Every shorter length is tried, so the cut falls in turn inside the section heads, the nested
    // locale fields and the factor at the end. None of them may yield a half-filled format.
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        MemoryStream reader(ravel::blob_t(bytes.data(), cut));
        EXPECT_THROW(ReadNumberFormat(reader), Mirelon::GisException) << cut;
    }
}

}  // namespace
