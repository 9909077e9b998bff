#include "db/catalog/value_conversion.h"

#include "db/engine/connection.h"
#include "db/engine/request.h"
#include "db/engine/slots.h"
#include "db/runtime/column_types.h"
#include "db/runtime/error.h"
#include "db/runtime/utf8_coding.h"

#include <bit>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

namespace kvd {

namespace {

// The variant type a column travels as; 0 for a column type that is not transported.
kvd_value_type wire_variant(std::int32_t column_type)
{
    switch (column_type) {
    case column_short: return kvd_short;
    case column_int: return kvd_int;
    case column_int64:
    case column_int64_alt: return kvd_int64;
    case column_float: return kvd_float;
    case column_double: return kvd_double;
    case column_string: return kvd_string;
    case column_shape: return kvd_shape;
    case column_blob:
    case column_serialized_object: return kvd_blob;
    case column_raster: return kvd_raster;
    default: return kvd_empty;
    }
}

bool read_wire(cli_request_t& request, std::int32_t& value) { return request.read_int(value); }
bool read_wire(cli_request_t& request, std::int64_t& value) { return request.read_int64(value); }
bool read_wire(cli_request_t& request, double& value) { return request.read_double(value); }

// Reads one number as it travels (Wire) into the variant as T; empty when there is none.
template <class T, class Wire = T> void read_number(cli_request_t& request, kvd_variant_t& out)
{
    Wire value;
    if (read_wire(request, value))
        out = static_cast<T>(value);
    else
        out.clear();
}

// No byte with its high bit set and no zero byte: eight bytes at a time (a zero byte borrows in
// the subtraction and sets its high bit), then the rest one by one.
bool plain_ascii(const std::uint8_t* bytes, std::size_t n)
{
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    std::uint64_t bad = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        bad |= (word | (word - ones)) & highs;
    }
    for (; i < n; ++i)
        bad |= bytes[i] == 0 || bytes[i] >= 0x80 ? 1 : 0;
    return bad == 0;
}

// A text for a variant that holds a string: the held string takes it in place (a record set
// reads one per row). False, with nothing read, for another column type or variant.
bool read_held_text(cli_request_t& request, std::int32_t column_type, kvd_variant_t& out)
{
    if (column_type != column_string || out.type() != kvd_string)
        return false;
    if (!request.read_string(out.Get<ravel::str_t>()))
        out.clear();
    return true;
}

// A string slot's text converted through a buffer (on the stack for short texts). Kept out of
// write_text_value, whose plain ASCII texts need neither.
[[gnu::noinline]] void write_converted_text(cli_request_t& request, const str_value_t& text)
{
    // UTF-8 never has fewer bytes than UTF-16 units, so length + 1 units always suffice.
    const std::size_t capacity = static_cast<std::size_t>(text.length) + 1;
    char16_t small[256];
    std::u16string large;
    char16_t* wide = small;
    if (capacity > std::size(small)) {
        large.resize(capacity);
        wide = large.data();
    }
    request.write_units(wide, to_wide(text, wide, capacity));
}

// True when the reply ends before the value of the column type at its read position does: no
// byte is left, or the tag promises more bytes than remain. A null is one byte.
bool cut_short(const reply_stream_t& reply, std::int32_t column_type)
{
    const std::uint64_t left = reply.available();
    const std::uint8_t* bytes = reply.peek(1);
    if (bytes == nullptr)
        return true;
    if (bytes[0] == reply_null)
        return false;
    switch (column_type) {
    case column_string: {
        // Tag, then the unit count as a tagged 32-bit integer, then two bytes a unit.
        bytes = reply.peek(reply_stream_t::text_head);
        if (bytes == nullptr)
            return true;
        if (bytes[1] == reply_null)
            return false;  // no count: the text reads as null, with nothing cut
        std::uint64_t count = 0;
        for (int b = 3; b >= 0; --b)
            count = count << 8 | bytes[2 + b];  // little-endian
        return 2 * count > left - reply_stream_t::text_head;
    }
    case column_int64:
    case column_int64_alt:
    case column_float:
    case column_double: return left < 9;  // tag, 8 bytes
    case column_blob:
    case column_serialized_object:
        // A stream reference: tag, handle, 64-bit size; inline bytes: tag, index.
        return left < (bytes[0] == reply_blob_stream ? 13u : bytes[0] == reply_blob ? 5u : 1u);
    default: return left < 5;  // tag, then a 32-bit value or index
    }
}

}  // namespace

bool param_fits_column(std::int32_t column_type, const kvd_variant_t& value)
{
    const kvd_value_type wanted = wire_variant(column_type);
    if (wanted == kvd_empty)
        return false;
    return value.empty() || value.type() == wanted;
}

bool write_param_value(cli_request_t& request, std::int32_t column_type, const kvd_variant_t& value)
{
    if (value.empty()) {
        request.write_null();
        return true;
    }
    const kvd_value_type wanted = wire_variant(column_type);
    if (wanted == kvd_empty)
        throw_engine_error("unsupported type");
    if (value.type() != wanted)
        return false;
    switch (wanted) {
    case kvd_short: request.write_int(value.Get<std::int16_t>()); break;
    case kvd_int: request.write_int(value.Get<std::int32_t>()); break;
    case kvd_int64: request.write_int64(value.Get<std::int64_t>()); break;
    case kvd_float: request.write_double(static_cast<double>(value.Get<float>())); break;
    case kvd_double: request.write_double(value.Get<double>()); break;
    case kvd_string: request.write_string(value.Get<ravel::str_t>()); break;
    case kvd_shape: request.write_shape(value.Get<ravel::shp_t>()); break;
    case kvd_blob: request.write_blob(value.Get<ravel::blob_t>()); break;
    case kvd_raster: request.write_raster(value.Get<raster_t>()); break;
    default: return false;
    }
    return true;
}

void write_params(cli_request_t& request, const std::int32_t* types, const kvd_variant_t* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (!param_fits_column(types[i], values[i]) && !(values[i].empty() && types[i] == column_rect))
            throw_engine_error("Illegal parameter type");
    }
    for (std::size_t i = 0; i < count; ++i)
        write_param_value(request, types[i], values[i]);
}

void read_variant_value(cli_request_t& request, std::int32_t column_type, kvd_variant_t& out)
{
    if (read_held_text(request, column_type, out))
        return;
    switch (column_type) {
    case column_short:
    case column_int: read_number<std::int32_t>(request, out); return;
    case column_int64:
    case column_int64_alt: read_number<std::int64_t>(request, out); return;
    case column_float: read_number<float, double>(request, out); return;
    case column_double: read_number<double>(request, out); return;
    default: break;
    }
    out.clear();
    switch (column_type) {
    case column_string: {
        ravel::str_t v;
        if (request.read_string(v))
            out = std::move(v);
        break;
    }
    case column_shape: {
        ravel::shp_t v;
        if (request.read_shape(v))
            out = v;
        break;
    }
    case column_blob:
    case column_serialized_object: {
        ravel::blob_t v;
        if (request.read_blob(v))
            out = v;
        break;
    }
    case column_raster: {
        raster_t v;
        if (request.read_raster(v))
            out = v;
        break;
    }
    default:
        break;
    }
}

void read_param_cell(cli_request_t& request, std::int32_t column_type, param_cell_t& cell)
{
    cell.null = true;
    cell.object.clear();
    switch (column_type) {
    case column_short:
    case column_int: {
        std::int32_t v;
        if (request.read_int(v)) {
            cell.integer = v;
            cell.null = false;
        }
        return;
    }
    case column_int64:
    case column_int64_alt:
        cell.null = !request.read_int64(cell.integer);
        return;
    case column_float:
    case column_double:
        cell.null = !request.read_double(cell.real);
        return;
    case column_string:
    case column_shape:
    case column_blob:
    case column_serialized_object:
    case column_raster:
        read_variant_value(request, column_type, cell.object);
        cell.null = cell.object.empty();
        return;
    default:
        throw_engine_error("unsupported type");
    }
}

void read_row_value(cli_request_t& request, std::int32_t column_type, kvd_variant_t& out)
{
    // read_variant_value empties the variant itself (or reuses the string it holds); the plain
    // numbers, which most rows are made of, are read here directly.
    switch (column_type) {
    case column_short: read_number<std::int16_t, std::int32_t>(request, out); return;
    case column_int: read_number<std::int32_t>(request, out); return;
    case column_int64:
    case column_int64_alt: read_number<std::int64_t>(request, out); return;
    case column_double: read_number<double>(request, out); return;
    case column_blob:
    case column_serialized_object: {
        out.clear();
        blob_io_t stream;
        if (!request.read_blob_stream(stream))
            return;
        if (const ravel::blob_t* local = stream.local())
            out = *local;
        else
            out.set_blob_stream(stream);
        return;
    }
    default:
        read_variant_value(request, column_type, out);
        return;
    }
}

void read_row(cli_request_t& request, const std::int32_t* types, kvd_variant_t* row, std::size_t n)
{
    reply_stream_t* reply = request.memory_reply();
    for (std::size_t i = 0; i < n; ++i) {
        // A reply that ends before a travelling value, or inside one, lacks values of the row:
        // read as nulls they would pass for stored ones.
        if (reply != nullptr && wire_variant(types[i]) != kvd_empty && cut_short(*reply, types[i]))
            throw_bad_reply();
        // The plain numbers of a reply kept in memory are taken from it directly; a null and
        // every other type go through read_row_value.
        if (reply != nullptr) {
            std::uint32_t word;
            std::uint64_t bits;
            switch (types[i]) {
            case column_short:
                if (reply->get_tagged32(word)) {
                    row[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(word));
                    continue;
                }
                break;
            case column_int:
                if (reply->get_tagged32(word)) {
                    row[i] = static_cast<std::int32_t>(word);
                    continue;
                }
                break;
            case column_int64:
            case column_int64_alt:
                if (reply->get_tagged64(bits)) {
                    row[i] = static_cast<std::int64_t>(bits);
                    continue;
                }
                break;
            case column_double:
                if (reply->get_tagged64(bits)) {
                    row[i] = std::bit_cast<double>(bits);
                    continue;
                }
                break;
            default: break;
            }
        }
        if (!read_held_text(request, types[i], row[i]))
            read_row_value(request, types[i], row[i]);
    }
}

void write_text_value(cli_request_t& request, const str_value_t& text)
{
    write_text_value(request, request.memory_reply(), text);
}

void write_text_value(cli_request_t& request, reply_stream_t* reply, const str_value_t& text)
{
    // Plain ASCII goes straight into a reply kept in memory, widened on the way.
    if (reply != nullptr && text.data != nullptr) {
        if (reply->put_ascii(reinterpret_cast<const std::uint8_t*>(text.data), text.length))
            return;
    }
    write_converted_text(request, text);
}

std::size_t to_wide(const str_value_t& text, char16_t* buffer, std::size_t capacity)
{
    if (buffer == nullptr || capacity == 0)
        return 0;
    buffer[0] = u'\0';
    if (text.data == nullptr || capacity == 1)
        return 0;
    const auto* source = reinterpret_cast<const std::uint8_t*>(text.data);
    // Plain ASCII (no zero byte) is widened unit by unit; anything else goes through the
    // decoder, which checks the sequences.
    if (text.length < capacity && plain_ascii(source, text.length)) {
        for (std::uint32_t i = 0; i < text.length; ++i)
            buffer[i] = static_cast<char16_t>(source[i]);
        buffer[text.length] = u'\0';
        return text.length;
    }
    const std::int64_t written = utf8_to_utf16(buffer, &source, text.length, (capacity - 1) * 2);
    if (written < 0) {
        buffer[0] = u'\0';
        return 0;
    }
    const auto units = static_cast<std::size_t>(written) / 2;
    buffer[units] = u'\0';
    return units;
}

}  // namespace kvd
