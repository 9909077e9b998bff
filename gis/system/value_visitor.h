// Visitors that turn a field value (kvd_variant_t) into display text, an integer or a double,
// for identify lists, labels, renderers keyed by value, scripts and the number formats.
#pragma once

#include "core/str.h"
#include "db/engine/variant.h"
#include "gis/system/number_text.h"

#include <cstdint>

namespace Mirelon {

// Display text of a value.
//   integers "%d"; floats and doubles with twenty decimals ("1.50000000000000000000");
//   strings as they are; shapes "<shape>"; blobs and blob streams "<blob>"; GUIDs
//   "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"; dates "5.3.2009" at midnight, else
//   "2009.03.05 00:00:01" (with ".07" or ".123" for milliseconds); rectangles
//   "{xmin;ymin;xmax;ymax}", empty for an empty one; the empty value and rasters: no text.
class ToStrVisitor : public kvd::BaseVisitor {
public:
    ToStrVisitor() = default;

    ravel::str_t GetText() const { return text; }

    void visit_blob_stream(const kvd::blob_io_t* value) override;
    void visit_raster(const kvd::raster_t* value) override;
    void visit_datetime(const ravel::datetime_t* value) override;
    void visit_rect(const kvd::visit_rect_t* value) override;
    void visit_guid(const kvd::guid_t* value) override;
    void visit_int64(const int64_t* value) override;
    void visit_blob(const ravel::blob_t* value) override;
    void visit_shape(const ravel::shp_t* value) override;
    void visit_string(const ravel::str_t* value) override;
    void visit_double(const double* value) override;
    void visit_float(const float* value) override;
    void visit_int(const int32_t* value) override;
    void visit_short(const int16_t* value) override;
    void visit_empty(const void* value) override;

    ravel::str_t text;
};

// An integer of a value: 0 for the empty value, the number for integers (the low 32 bits of a
// 64-bit one), floats and doubles truncated toward zero (limited to the range of T; a NaN
// leaves `value` as it was); other kinds leave `value` as it was, so the caller presets it.
template <class T>
class NumericVisitor;

template <>
class NumericVisitor<int> : public kvd::BaseVisitor {
public:
    explicit NumericVisitor(int preset = 0) : value(preset) {}

    void visit_blob_stream(const kvd::blob_io_t*) override {}
    void visit_raster(const kvd::raster_t*) override {}
    void visit_datetime(const ravel::datetime_t*) override {}
    void visit_rect(const kvd::visit_rect_t*) override {}
    void visit_guid(const kvd::guid_t*) override {}
    void visit_int64(const int64_t* v) override { value = static_cast<int32_t>(static_cast<uint32_t>(*v)); }
    void visit_blob(const ravel::blob_t*) override {}
    void visit_shape(const ravel::shp_t*) override {}
    void visit_string(const ravel::str_t*) override {}
    void visit_double(const double* v) override { FromReal(*v); }
    void visit_float(const float* v) override { FromReal(*v); }
    void visit_int(const int32_t* v) override { value = *v; }
    void visit_short(const int16_t* v) override { value = *v; }
    void visit_empty(const void*) override { value = 0; }

    int value;

private:
    void FromReal(double v);
};

// A double of a value: the no-value NaN for the empty value, the number for integers, floats and
// doubles; other kinds leave `value` as it was (the no-value NaN unless the caller set another).
class ToDoubleVisitor : public kvd::BaseVisitor {
public:
    ToDoubleVisitor() = default;

    void visit_blob_stream(const kvd::blob_io_t*) override {}
    void visit_raster(const kvd::raster_t*) override {}
    void visit_datetime(const ravel::datetime_t*) override {}
    void visit_rect(const kvd::visit_rect_t*) override {}
    void visit_guid(const kvd::guid_t*) override {}
    void visit_int64(const int64_t* v) override { value = static_cast<double>(*v); }
    void visit_blob(const ravel::blob_t*) override {}
    void visit_shape(const ravel::shp_t*) override {}
    void visit_string(const ravel::str_t*) override {}
    void visit_double(const double* v) override { value = *v; }
    void visit_float(const float* v) override { value = *v; }
    void visit_int(const int32_t* v) override { value = *v; }
    void visit_short(const int16_t* v) override { value = *v; }
    void visit_empty(const void*) override { value = System::NoValue(); }

    double value = System::NoValue();
};

// The double of a value by ToDoubleVisitor: the no-value NaN for non-numbers.
double ToDouble(const kvd_variant_t& value);
// The display text of a value by ToStrVisitor.
ravel::str_t ToText(const kvd_variant_t& value);

}  // namespace Mirelon
