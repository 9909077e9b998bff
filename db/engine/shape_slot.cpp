#include "db/engine/shape_slot.h"

#include "core/bbox.h"
#include "core/shape.h"
#include "core/shape_format.h"
#include "db/runtime/arena.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"

#include <cstring>

namespace kvd {

namespace {

// Smallest buffer that holds a shape: its type word.
constexpr std::uint32_t shape_type_bytes = 4;

struct header_counts_t {
    bool valid = false;
    std::int32_t type = 0;
    std::uint32_t points = 0;
    std::uint32_t parts = 0;
};

header_counts_t read_counts(const std::uint8_t* buffer, std::size_t available) {
    header_counts_t h;
    if (buffer == nullptr || available < shape_type_bytes) return h;
    h.type = ravel::shape_bytes::read_i32(buffer);
    std::int32_t general = 0;
    ravel::split_shape_type(h.type, &general, nullptr, nullptr, nullptr, nullptr);
    std::int32_t n = 0, p = 0;
    switch (general) {
    case ravel::shape_general_point:
        n = 1;
        break;
    case ravel::shape_general_multipoint:
        if (available < ravel::shape_offset::multipoint_count + 4) return h;
        n = ravel::shape_bytes::read_i32(buffer + ravel::shape_offset::multipoint_count);
        break;
    case ravel::shape_general_polyline:
    case ravel::shape_general_polygon:
    case ravel::shape_general_multipatch:
        if (available < ravel::shape_offset::point_count + 4) return h;
        p = ravel::shape_bytes::read_i32(buffer + ravel::shape_offset::part_count);
        n = ravel::shape_bytes::read_i32(buffer + ravel::shape_offset::point_count);
        break;
    default:
        break;
    }
    if (n < 0 || p < 0) return h;
    h.points = static_cast<std::uint32_t>(n);
    h.parts = static_cast<std::uint32_t>(p);
    h.valid = true;
    return h;
}

// A copy of `length` bytes for a deep copy: the arena up to 128 bytes, else the heap (owned).
std::uint8_t* copy_shape_bytes(const void* bytes, std::uint32_t length, arena_t* arena, std::uint8_t& owned) {
    return slot_copy_bytes(bytes, length, arena, owned);
}

// The first point, grid point, type and counts: what every copy of a shape slot takes.
void take_description(shape_handle_t& target, const shape_handle_t& source) {
    target.first_x = source.first_x;
    target.first_y = source.first_y;
    target.grid_x = source.grid_x;
    target.grid_y = source.grid_y;
    target.shape_type = source.shape_type;
    target.point_count = source.point_count;
    target.part_count = source.part_count;
}

}  // namespace

std::uint32_t shape_buffer_byte_size(const std::uint8_t* buffer, std::size_t available) {
    const header_counts_t h = read_counts(buffer, available);
    if (!h.valid) return 0;
    // Curve records are left out: each has the size of its own segment type, while the layout
    // reserves the largest for every one, so counting them would refuse a buffer that holds its
    // records without spare bytes. Readers of the records bound each one by the buffer.
    const std::size_t bytes = ravel::shape_buffer_size(h.type, static_cast<std::int32_t>(h.points),
                                                       static_cast<std::int32_t>(h.parts), 0);
    return bytes > UINT32_MAX ? 0 : static_cast<std::uint32_t>(bytes);
}

std::uint8_t* shape_points(std::uint8_t* buffer, std::size_t available) {
    const header_counts_t h = read_counts(buffer, available);
    if (!h.valid || available == 0) return nullptr;
    const ravel::shape_layout_t layout = ravel::shape_layout(h.type, h.points, h.parts);
    return layout.points != 0 ? buffer + layout.points : nullptr;
}

std::uint8_t* shape_parts(std::uint8_t* buffer, std::size_t available) {
    const header_counts_t h = read_counts(buffer, available);
    if (!h.valid) return nullptr;
    std::int32_t general = 0;
    ravel::split_shape_type(h.type, &general, nullptr, nullptr, nullptr, nullptr);
    if (general == ravel::shape_general_polyline || general == ravel::shape_general_polygon ||
        general == ravel::shape_general_multipatch)
        return buffer + ravel::shape_offset::part_starts;
    return nullptr;
}

void shape_handle_t::assign(const ravel::shp_t& shape) {
    // A shape taken from this slot without a copy (get_shape without an arena) may be given back.
    const std::uint8_t kept = keep_own_bytes(data, owned, shape.buffer());
    free_data();
    shape_type = shape.type();
    point_count = shape.num_points();
    part_count = shape.num_parts();
    data = const_cast<std::uint8_t*>(shape.buffer());
    size = static_cast<std::uint32_t>(shape.size());
    owned = kept;
    stored = 0;
    codec = nullptr;
    pages = page_ref_t{};
    const ravel::unaligned_double_t* xy = shape.points();
    if (point_count > 0 && xy != nullptr) {
        first_x = xy[0];
        first_y = xy[1];
    } else {
        first_x = 0;
        first_y = 0;
    }
}

bool shape_handle_t::get_shape(ravel::shp_t& shape, arena_t* arena) const {
    if (codec != nullptr) return codec->get_shape(*this, shape, arena);
    if (data == nullptr || size < shape_type_bytes) return false;
    if (arena == nullptr) {
        shape.attach(data, size);
        return true;
    }
    std::uint8_t owned_copy = 0;
    std::uint8_t* copy = arena_copy_bytes(data, size, arena, owned_copy);
    shape.attach(copy, size);
    return true;
}

bool shape_handle_t::get_extent(ravel::bbox_t& box) const {
    if (codec != nullptr) return codec->get_extent(*this, box);
    if (data == nullptr || size < shape_type_bytes) return false;
    const ravel::shp_t shape(data, size);
    shape.get_extent(box);
    return true;
}

void shape_handle_t::copy(const shape_handle_t& source, arena_t* arena, bool deep) {
    if (&source == this) return;
    if (!deep) {
        const std::uint8_t kept = keep_own_bytes(data, owned, source.data);
        free_data();
        take_description(*this, source);
        pages = source.pages;
        size = source.size;
        data = source.data;
        stored = source.stored;
        codec = source.codec;
        owned = kept;
        return;
    }
    // The source may share this slot's own buffer (a shallow view of it): the copy is made before
    // that buffer is freed. A copy refused or failed leaves the slot as it was: emptied, a row
    // would lose its shape to a copy that never happened.
    std::uint8_t* copy = nullptr;
    std::uint32_t copy_size = 0;
    std::uint8_t copy_owned = 0;
    // A coded buffer may hold the compressor's own form (grid points, coded part lengths), so any
    // coded or stored source is rebuilt into a plain buffer before it is copied.
    if (source.codec != nullptr || source.stored) {
        ravel::shp_t shape;
        if (!source.get_shape(shape, nullptr) || shape.size() < shape_type_bytes)
            throw_engine_error("can not copy shape handle");
        copy_size = static_cast<std::uint32_t>(shape.size());
        copy = copy_shape_bytes(shape.buffer(), copy_size, arena, copy_owned);
    } else {
        if (source.data == nullptr || source.size == 0) throw_engine_error("can not copy shape handle");
        copy_size = source.size;
        copy = copy_shape_bytes(source.data, copy_size, arena, copy_owned);
    }
    free_data();
    take_description(*this, source);
    pages = page_ref_t{};
    stored = 0;
    codec = nullptr;
    size = copy_size;
    data = copy;
    owned = copy_owned;
}

void shape_handle_t::copy_to_arena(const shape_handle_t& source, arena_t* arena) {
    if (&source == this) return;
    // Copied before this slot's own buffer is freed: the source may be a shallow view of it.
    std::uint8_t copy_owned = 0;
    std::uint8_t* copy = !source.stored && source.data != nullptr
                             ? arena_copy_bytes(source.data, source.size, arena, copy_owned)
                             : nullptr;
    free_data();
    take_description(*this, source);
    codec = source.codec;
    size = source.size;
    stored = source.stored;
    if (source.stored) {
        pages = source.pages;
        return;
    }
    pages = page_ref_t{};
    data = copy;
    owned = copy_owned;
}

void shape_handle_t::free_data() {
    if (owned) kvd_free(data);
    data = nullptr;
    owned = 0;
    size = 0;
}

void shape_handle_t::clear() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

}  // namespace kvd
