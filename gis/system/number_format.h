// Number formats: how a field value is shown in identify results, labels and attribute lists.
// A format is attached to a field description and saved with it through a kind byte
// (WriteNumberFormat / ReadNumberFormat). Separators, grouping and currency follow the user's
// regional settings (platform/locale.h).
//
// Field values are turned into doubles first (value_visitor.h); a value that is not a number
// becomes the no-value NaN (number_text.h) and shows as the empty text in the locale, angle,
// percent and unit formats.
#pragma once

#include "core/str.h"
#include "db/engine/variant.h"
#include "gis/system/class_registry.h"
#include "platform/locale.h"

#include <cstdint>
#include <memory>

namespace Mirelon::System {

// Kind bytes of the number-format reference an owner saves before a format's own form.
enum NumberFormatKind : uint8_t {
    kNoNumberFormat = 0,
    kScientificKind = 1,
    kPercentKind = 2,
    kFractionKind = 3,
    kCurrencyKind = 4,
    kAngleKind = 5,
    kUnitKind = 6,
    kLocaleKind = 7,
};

// The abstract format (class id 1003). Number formats are saveable but do not answer 1002.
class NumberFormat : public StreamSerialize {
public:
    static constexpr int32_t kClassId = ClassIds::NumberFormat;

    void* CastTo(int32_t id) override { return id == kClassId ? this : nullptr; }
    int32_t GetClassId() const override { return kClassId; }

    // The text of a field value: integers, floats and doubles by their number; the empty value
    // and other types as the no-value NaN.
    ravel::str_t Format(const kvd_variant_t& value) const;
    // The text of a value already converted to double.
    virtual ravel::str_t FormatNumber(double value) const = 0;
};

// A decimal number by the user's settings (class id 1004; kind 7).
class LocaleNumberFormat : public NumberFormat {
public:
    static constexpr int32_t kClassId = ClassIds::LocaleNumberFormat;

    void* CastTo(int32_t id) override { return id == kClassId ? this : NumberFormat::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }

    void Save(BinaryStream& stream) const override;
    void Load(BinaryStream& stream) override;
    ravel::str_t FormatNumber(double value) const override { return FormatDouble(value); }

    // The shared decimal formatting of the locale, angle, percent and unit formats.
    ravel::str_t FormatDouble(double x) const;

    int32_t alignment = 1;      // 1: right-aligned in `width` characters; else unpadded
    int32_t width = 12;
    int32_t precisionMode = 0;  // 0: `digits` after the point; 1: `digits` significant digits
    int32_t digits = 6;
    bool showPlusSign = false;
    bool useGrouping = false;
    bool keepTrailingZeros = false;
};

// An angle in degrees or radians (class id 1005; kind 5).
class AngleNumberFormat : public LocaleNumberFormat {
public:
    static constexpr int32_t kClassId = ClassIds::AngleNumberFormat;

    void* CastTo(int32_t id) override { return id == kClassId ? this : LocaleNumberFormat::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }

    void Save(BinaryStream& stream) const override;
    void Load(BinaryStream& stream) override;
    ravel::str_t FormatNumber(double value) const override;

    bool valueInDegrees = true;  // the value is in degrees (else radians)
    bool showDegrees = true;     // show degrees with the degree sign (else radians)
};

// An amount of money in the user's currency (class id 1006; kind 4). It has no fields and
// saves nothing at all.
class CurrencyNumberFormat : public NumberFormat {
public:
    static constexpr int32_t kClassId = ClassIds::CurrencyNumberFormat;

    void* CastTo(int32_t id) override { return id == kClassId ? this : NumberFormat::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }

    void Save(BinaryStream&) const override {}
    void Load(BinaryStream&) override {}
    ravel::str_t FormatNumber(double value) const override;
};

// A whole part and a fraction "n/d" (class id 1007; kind 3).
class FractionNumberFormat : public NumberFormat {
public:
    static constexpr int32_t kClassId = ClassIds::FractionNumberFormat;

    void* CastTo(int32_t id) override { return id == kClassId ? this : NumberFormat::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }

    void Save(BinaryStream& stream) const override;
    void Load(BinaryStream& stream) override;
    ravel::str_t FormatNumber(double value) const override;

    // 0: the best fraction whose denominator has at most `fractionValue` digits;
    // 1: a fraction over the fixed denominator `fractionValue`.
    int32_t fractionMode = 0;
    int32_t fractionValue = 2;
};

// A percentage (class id 1008; kind 2).
class PercentNumberFormat : public LocaleNumberFormat {
public:
    static constexpr int32_t kClassId = ClassIds::PercentNumberFormat;

    void* CastTo(int32_t id) override { return id == kClassId ? this : LocaleNumberFormat::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }

    void Save(BinaryStream& stream) const override;
    void Load(BinaryStream& stream) override;
    ravel::str_t FormatNumber(double value) const override;

    bool valueIsRatio = false;  // the value is a ratio (0.25 shows as 25%)
};

// Exponent form "1.500000e+03" (class id 1009; kind 1).
class ScientificNumberFormat : public NumberFormat {
public:
    static constexpr int32_t kClassId = ClassIds::ScientificNumberFormat;

    void* CastTo(int32_t id) override { return id == kClassId ? this : NumberFormat::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }

    void Save(BinaryStream& stream) const override;
    void Load(BinaryStream& stream) override;
    ravel::str_t FormatNumber(double value) const override;

    int32_t digits = 6;  // after the point
};

// A number with a unit (class id 1010; kind 6). FormatNumber shows the plain number;
// FormatWithUnit divides by the factor and appends the unit text; a factor that cannot divide
// (0, NaN, infinite) shows the value as one that is not a number: the empty text.
class UnitNumberFormat : public LocaleNumberFormat {
public:
    static constexpr int32_t kClassId = ClassIds::UnitNumberFormat;

    void* CastTo(int32_t id) override { return id == kClassId ? this : LocaleNumberFormat::CastTo(id); }
    int32_t GetClassId() const override { return kClassId; }

    void Save(BinaryStream& stream) const override;
    void Load(BinaryStream& stream) override;
    virtual ravel::str_t FormatWithUnit(double value) const;
    ravel::str_t FormatWithUnit(const kvd_variant_t& value) const;

    ravel::str_t unitText;
    double unitFactor = 1000.0;
};

// Writes the kind byte of the format (0 for none) and then the format's own saved form.
void WriteNumberFormat(const NumberFormat* format, BinaryStream& stream);
// Reads a kind byte and builds the format of that kind from its saved form; null for kind 0
// and for unknown kinds (nothing more is read then).
std::unique_ptr<NumberFormat> ReadNumberFormat(BinaryStream& stream);

}  // namespace Mirelon::System
