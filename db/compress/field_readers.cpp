#include "db/compress/field_readers.h"

#include "core/str.h"
#include "db/compress/shape_clipper.h"
#include "db/compress/shape_reader.h"
#include "db/engine/row_layout.h"
#include "db/engine/shape_slot.h"
#include "db/engine/slots.h"
#include "db/engine/variant.h"
#include "db/runtime/arena.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/utf8_coding.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace kvd {
namespace {

constexpr std::uint32_t value_column = 1;

void make_empty(kvd_variant_t& out) { out = kvd_variant_t(); }

void read_nothing(field_reader_context_t&, kvd_variant_t&) {}

template <typename T>
void read_integer(field_reader_context_t& c, kvd_variant_t& out) {
    std::int64_t* slot = nullptr;
    if (!c.layout->get_int(*c.row, value_column, &slot)) return make_empty(out);
    out = static_cast<T>(*slot);
}

template <typename T>
void read_real(field_reader_context_t& c, kvd_variant_t& out) {
    real_slot_t* slot = nullptr;
    if (!c.layout->get_double(*c.row, value_column, &slot)) return make_empty(out);
    out = static_cast<T>(slot->value);
}

void read_string(field_reader_context_t& c, kvd_variant_t& out) {
    str_value_t* slot = nullptr;
    if (!c.layout->get_string(*c.row, value_column, &slot)) return make_empty(out);
    const std::size_t n = slot->data != nullptr ? slot->length : 0;
    // UTF-16 never needs more units than the UTF-8 has bytes; room for a terminator besides.
    std::vector<char16_t> heap;
    char16_t* text = nullptr;
    if (c.arena != nullptr) {
        text = static_cast<char16_t*>(c.arena->alloc(2 * n + 4));
    } else {
        heap.resize(n + 2);
        text = heap.data();
    }
    const auto* source = reinterpret_cast<const std::uint8_t*>(slot->data);
    const std::int64_t written = n != 0 ? utf8_to_utf16(text, &source, n, 2 * n) : 0;
    text[written > 0 ? static_cast<std::size_t>(written) / 2 : 0] = u'\0';
    out = ravel::str_t(text);
    if (c.arena != nullptr) c.arena->undo_last();
}

void read_shape(field_reader_context_t& c, kvd_variant_t& out) {
    shape_handle_t* slot = nullptr;
    if (!c.layout->get_shape(*c.row, value_column, &slot)) return make_empty(out);
    // Values without a grid of their own are read on a grid of a third of the tolerance, with
    // its origin at the window's lower left corner; a side without bound has no corner, and
    // an infinite origin would put every point at the grid's end (or make the window's own
    // grid coordinates not a number), so the grid starts at 0 on that axis.
    const double step = c.tolerance > 0 ? c.tolerance / 3 : shape_grid_tolerance;
    const double origin_x = std::isfinite(c.window.xmin) ? c.window.xmin : 0;
    const double origin_y = std::isfinite(c.window.ymin) ? c.window.ymin : 0;
    HuffShapeReader reader;
    reader.open(*slot, step, origin_x, origin_y);
    shape_window_clipper_t clipper;
    ravel::shp_t clipped;
    if (!clipper.clip(reader, c.window, c.tolerance > 0 ? c.tolerance : 0, clipped) || clipped.type() == 0)
        return make_empty(out);
    out = clipped;
}

void read_blob(field_reader_context_t& c, kvd_variant_t& out) {
    blob_handle_t* slot = nullptr;
    if (!c.layout->get_blob(*c.row, value_column, &slot)) return make_empty(out);
    std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    if (!slot->read_all(c.store, c.trx, &bytes, &length, c.arena)) return make_empty(out);
    out.set_blob(ravel::blob_t(bytes, length));
    if (c.arena == nullptr) kvd_free(bytes);
}

void read_raster(field_reader_context_t& c, kvd_variant_t& out) {
    raster_handle_t* slot = nullptr;
    if (!c.layout->get_raster(*c.row, value_column, &slot)) return make_empty(out);
    raster_t raster;
    if (!slot->decode(c.store, c.trx, raster)) return make_empty(out);
    out.set_raster(raster);
}

}  // namespace

const field_reader_t field_readers[field_reader_count] = {
    &read_nothing,                  // 0 none
    &read_integer<std::int16_t>,    // 1 short
    &read_integer<std::int32_t>,    // 2 int
    &read_integer<std::int64_t>,    // 3 64-bit integer
    &read_integer<std::int64_t>,    // 4 64-bit integer (object ids)
    &read_real<float>,              // 5 float
    &read_real<double>,             // 6 double
    &read_string,                   // 7 string
    &read_shape,                    // 8 shape
    &read_blob,                     // 9 blob
    &read_raster,                   // 10 raster
    &read_nothing,                  // 11 rect
    &read_nothing,                  // 12 serialized object
};

}  // namespace kvd
