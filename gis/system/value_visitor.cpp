#include "gis/system/value_visitor.h"

#include <climits>
#include <cmath>

namespace Mirelon {

namespace {

// Twenty decimals of the exact binary value, without padding.
ravel::str_t TwentyDecimals(double value)
{
    return ravel::str_t(System::FixedText(value, 20).c_str());
}

uint16_t LittleEndian16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint32_t LittleEndian32(const uint8_t* bytes)
{
    // Each byte is widened to unsigned 32 bits before its shift; as a plain int, a byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

}  // namespace

void ToStrVisitor::visit_blob_stream(const kvd::blob_io_t*)
{
    text = u"<blob>";
}

// Leaves `text` untouched instead of clearing it, so a visitor used for several values still holds
// the previous text after a raster.
void ToStrVisitor::visit_raster(const kvd::raster_t*) {}

void ToStrVisitor::visit_datetime(const ravel::datetime_t* value)
{
    const ravel::datetime_t& d = *value;
    if (d.hour() == 0 && d.minute() == 0 && d.second() == 0 && d.millisecond() == 0)
        text.format_invariant(u"%d.%d.%d", d.day(), d.month(), d.year());
    else if (d.millisecond() != 0)
        text.format_invariant(u"%04d.%02d.%02d %02d:%02d:%02d.%02d", d.year(), d.month(), d.day(), d.hour(),
                              d.minute(), d.second(), d.millisecond());
    else
        text.format_invariant(u"%04d.%02d.%02d %02d:%02d:%02d", d.year(), d.month(), d.day(), d.hour(),
                              d.minute(), d.second());
}

void ToStrVisitor::visit_rect(const kvd::visit_rect_t* value)
{
    if (value->state == 0) {
        text = ravel::str_t();
        return;
    }
    text = u"{";
    text += TwentyDecimals(value->xmin);
    text += u";";
    text += TwentyDecimals(value->ymin);
    text += u";";
    text += TwentyDecimals(value->xmax);
    text += u";";
    text += TwentyDecimals(value->ymax);
    text += u"}";
}

void ToStrVisitor::visit_guid(const kvd::guid_t* value)
{
    const uint8_t* b = value->bytes;
    // The first three groups are little-endian integers and the last eight bytes print in stored
    // order: 33 22 11 00 55 44 77 66 88 99 ... gives {00112233-4455-6677-8899-...}.
    text.format_invariant(u"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", LittleEndian32(b),
                          LittleEndian16(b + 4), LittleEndian16(b + 6), b[8], b[9], b[10], b[11], b[12], b[13],
                          b[14], b[15]);
}

void ToStrVisitor::visit_int64(const int64_t* value)
{
    text.format_invariant(u"%lld", static_cast<long long>(*value));
}

void ToStrVisitor::visit_blob(const ravel::blob_t*)
{
    text = u"<blob>";
}

void ToStrVisitor::visit_shape(const ravel::shp_t*)
{
    text = u"<shape>";
}

void ToStrVisitor::visit_string(const ravel::str_t* value)
{
    text = *value;
}

void ToStrVisitor::visit_double(const double* value)
{
    text = TwentyDecimals(*value);
}

void ToStrVisitor::visit_float(const float* value)
{
    // Widening to double is exact, so the digits show the float's own rounding: 0.1f gives
    // 0.10000000149011611938.
    text = TwentyDecimals(*value);
}

void ToStrVisitor::visit_int(const int32_t* value)
{
    text.format_invariant(u"%d", *value);
}

void ToStrVisitor::visit_short(const int16_t* value)
{
    text.format_invariant(u"%d", *value);
}

void ToStrVisitor::visit_empty(const void*)
{
    text = ravel::str_t();
}

void NumericVisitor<int>::FromReal(double v)
{
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(v))
        return;
    // The limits are tested before the cast because converting an out-of-range double to int is
    // undefined. 3e9 becomes 2147483647, and -2.7 becomes -2.
    if (v <= static_cast<double>(INT_MIN))
        value = INT_MIN;
    else if (v >= static_cast<double>(INT_MAX))
        value = INT_MAX;
    else
        value = static_cast<int>(v);  // truncates toward zero
}

double ToDouble(const kvd_variant_t& value)
{
    ToDoubleVisitor visitor;
    value.Accept(visitor);
    return visitor.value;
}

ravel::str_t ToText(const kvd_variant_t& value)
{
    ToStrVisitor visitor;
    value.Accept(visitor);
    return visitor.GetText();
}

}  // namespace Mirelon
