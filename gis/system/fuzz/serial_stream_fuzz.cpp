// Coverage-guided fuzzing of the serialisation stream's readers: the objects of this library that
// load themselves from saved bytes (property sets and the number formats), the variants, strings
// and byte blocks they are made of, and the sections around them. The first byte of the input
// picks what is read:
//   0      a property set
//   1      a number format behind its kind byte (the reference an owner saves)
//   2..8   a number format of one class (locale, angle, currency, fraction, percent, scientific,
//          unit), without the kind byte
//   other  variants one after another, each in a section of its own, until the bytes run out
// and the rest of the input is the stream. A GisException is a fine end. Findings are crashes,
// sanitizer reports, hangs, allocations above the run's limit, any other exception, and an object
// or variant that loaded but does not come back the same: saved, loaded into a fresh object and
// saved again, the two saves must be equal bytes. A loaded number format also formats a few
// numbers.
//
// With SERIAL_FUZZ_SEEDS=<folder> set, the harness writes its seed corpus into that folder and
// exits.
#include "gis/system/gis_exception.h"
#include "gis/system/number_format.h"
#include "gis/system/property_set.h"
#include "gis/system/serial_stream.h"
#include "gis/system/variant_stream.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Mirelon::System;
using Mirelon::GisException;

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "FUZZ FINDING: %s\n", what);
    std::abort();
}

std::vector<uint8_t> saved(const StreamSerialize& object) {
    MemoryStream stream;
    object.Save(stream);
    return std::vector<uint8_t>(stream.Data(), stream.Data() + stream.Length());
}

ravel::blob_t to_blob(const std::vector<uint8_t>& bytes) { return ravel::blob_t(bytes.data(), bytes.size()); }

// What was loaded must save, load into a fresh object of its class and save again to the same
// bytes.
template <class T>
void check_round_trip(const T& loaded, std::unique_ptr<T> fresh) {
    const std::vector<uint8_t> first = saved(loaded);
    MemoryStream again(to_blob(first));
    try {
        fresh->Load(again);
    } catch (const GisException&) {
        finding("a loaded object's own save does not load");
    }
    if (again.Remaining() != 0) finding("a loaded object's own save is not read to its end");
    if (saved(*fresh) != first) finding("a loaded object saves otherwise after a second load");
}

void exercise_format(const NumberFormat& format) {
    for (const double x : {0.0, -1234.5678, 1e300, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()})
        (void)format.FormatNumber(x);
}

std::unique_ptr<NumberFormat> new_format(int which) {
    switch (which) {
    case 0: return std::make_unique<LocaleNumberFormat>();
    case 1: return std::make_unique<AngleNumberFormat>();
    case 2: return std::make_unique<CurrencyNumberFormat>();
    case 3: return std::make_unique<FractionNumberFormat>();
    case 4: return std::make_unique<PercentNumberFormat>();
    case 5: return std::make_unique<ScientificNumberFormat>();
    default: return std::make_unique<UnitNumberFormat>();
    }
}

// Saves a format into a fresh one of its own class.
std::unique_ptr<NumberFormat> same_class(const NumberFormat& format) {
    for (int which = 0; which < 7; ++which) {
        auto made = new_format(which);
        if (made->GetClassId() == format.GetClassId()) return made;
    }
    finding("a loaded number format of an unknown class");
}

void run(uint8_t mode, MemoryStream& stream) {
    if (mode == 0) {
        PropertySet set;
        set.Load(stream);
        check_round_trip(set, std::make_unique<PropertySet>());
        for (const auto& [name, value] : set.Properties()) (void)value.type();
    } else if (mode == 1) {
        const std::unique_ptr<NumberFormat> format = ReadNumberFormat(stream);
        if (format) {
            exercise_format(*format);
            check_round_trip(*format, same_class(*format));
        }
    } else if (mode <= 8) {
        const std::unique_ptr<NumberFormat> format = new_format(mode - 2);
        format->Load(stream);
        exercise_format(*format);
        check_round_trip(*format, new_format(mode - 2));
    } else {
        while (stream.Remaining() > 0) {
            const SectionHeader header = ReadSectionHeader(stream);
            const kvd_variant_t value = ReadVariant(stream);
            SkipSection(header);
            MemoryStream copy;
            WriteVariant(copy, value);
            copy.Seek(0, kSeekBegin);
            const kvd_variant_t back = ReadVariant(copy);
            if (back.type() != value.type()) finding("a variant reads back as another type");
            if (copy.Remaining() != 0) finding("a written variant is not read to its end");
            MemoryStream again;
            WriteVariant(again, back);
            if (again.ToBlob() != copy.ToBlob()) finding("a variant reads back as another value");
        }
    }
}

// ---- Seeds ---------------------------------------------------------------------------------

void write_seed(const std::string& folder, const std::string& name, uint8_t mode, const MemoryStream& body) {
    std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(mode));
    out.write(reinterpret_cast<const char*>(body.Data()), body.Length());
}

void write_seeds(const std::string& folder) {
    {
        PropertySet set;
        set.Set(u"EXTTYPE", kvd_variant_t(int32_t{7}));
        set.Set(u"Name", kvd_variant_t(ravel::str_t(u"Roads")));
        set.Set(u"Scale", kvd_variant_t(25000.5));
        set.Set(u"Blob", kvd_variant_t(ravel::blob_t("\1\2\3", 3)));
        set.Set(u"When", kvd_variant_t(ravel::datetime_t(int64_t{1234567890123})));
        set.Set(u"Big", kvd_variant_t(int64_t{-5}));
        set.Set(u"Short", kvd_variant_t(int16_t{3}));
        set.Set(u"Float", kvd_variant_t(1.5f));
        MemoryStream body;
        set.Save(body);
        write_seed(folder, "property_set", 0, body);
    }
    for (int which = 0; which < 7; ++which) {
        const std::unique_ptr<NumberFormat> format = new_format(which);
        if (auto* unit = dynamic_cast<UnitNumberFormat*>(format.get())) unit->unitText = u" km";
        MemoryStream body;
        format->Save(body);
        write_seed(folder, "format_" + std::to_string(which), static_cast<uint8_t>(2 + which), body);
        MemoryStream kind;
        WriteNumberFormat(format.get(), kind);
        write_seed(folder, "format_kind_" + std::to_string(which), 1, kind);
    }
    {
        MemoryStream body;
        // A point record (type 1, x 1.0, y 2.0) for the shape.
        const uint8_t point[20] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40};
        ravel::shp_t shape;
        shape.assign(point, sizeof point);
        kvd::guid_t guid;
        for (uint8_t i = 0; i < 16; ++i) guid.bytes[i] = i;
        for (const kvd_variant_t& value :
             {kvd_variant_t(ravel::str_t(u"text")), kvd_variant_t(int32_t{1}), kvd_variant_t(ravel::blob_t("ab", 2)),
              kvd_variant_t(), kvd_variant_t(int16_t{-2}), kvd_variant_t(int64_t{1} << 40), kvd_variant_t(0.25f),
              kvd_variant_t(-0.0), kvd_variant_t(shape), kvd_variant_t(guid),
              kvd_variant_t(ravel::datetime_t(int64_t{86400000}))}) {
            SectionWriter section(body);
            WriteVariant(body, value);
        }
        write_seed(folder, "variants", 9, body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("SERIAL_FUZZ_SEEDS")) {
        write_seeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    MemoryStream stream(ravel::blob_t(data + 1, size - 1));
    try {
        run(data[0], stream);
    } catch (const GisException&) {
        // Damaged bytes are refused with the stream's own error.
    }
    return 0;
}
