// kvd::shape_handle_t: the slot of a shape column.
//
// A slot holds a shape in one of three forms: a plain shape buffer in memory (given by a caller
// or copied; no codec), a buffer in a shape compressor's coded form, or a reference to the
// value's bytes in page chains. In the last two forms `codec` leads to the compressor's shape
// codec, which rebuilds the shape or its extent on demand.
#pragma once

#include "db/engine/slots.h"

#include <cstddef>
#include <cstdint>

namespace ravel {
class shp_t;
struct bbox_t;
}  // namespace ravel

namespace kvd {

struct shape_handle_t;

// What a slot needs of the shape compressor that coded it. The compressors implement it (their
// grid information); the engine knows only this interface.
class shape_codec_t {
public:
    // Rebuilds the slot's shape into `shape` (into the arena when one is given, so that it
    // outlives the row); false when it cannot.
    virtual bool get_shape(const shape_handle_t& slot, ravel::shp_t& shape, arena_t* arena) = 0;
    virtual bool get_extent(const shape_handle_t& slot, ravel::bbox_t& box) = 0;
    // True when the coded points lie on the compressor's grid (a copy must rebuild them).
    virtual bool codes_on_grid() const = 0;

protected:
    ~shape_codec_t() = default;
};

struct shape_handle_t {
    // The fields of blob_handle_t, in its order.
    page_ref_t pages;
    std::uint32_t size;
    std::uint8_t* data;
    std::uint8_t owned;
    std::uint8_t stored;
    shape_codec_t* codec;   // null for a plain buffer
    // The first point, and the same on the compressor's grid (kept by the shape compressors).
    double first_x;
    double first_y;
    std::int64_t grid_x;
    std::int64_t grid_y;
    std::int32_t shape_type;
    std::int32_t point_count;
    std::int32_t part_count;

    // Frees owned data; then the shape's type and counts, its buffer (not owned, not stored, no
    // codec) and its first point, or (0, 0) for a shape without points.
    void assign(const ravel::shp_t& shape);
    // With a codec the codec's rebuild. Otherwise, with at least 4 bytes of data: without an
    // arena the shape borrows the slot's buffer, with one it gets an arena copy; true. Else false.
    bool get_shape(ravel::shp_t& shape, arena_t* arena) const;
    // With a codec the codec's extent; otherwise the extent of a buffer of at least 4 bytes.
    bool get_extent(ravel::bbox_t& box) const;
    // Always the first point, grid point, type and counts. Shallow: the page reference, size,
    // data, stored flag and codec, not owned. Deep: a plain buffer and no codec, rebuilt through
    // the codec whenever the source has one or lies in pages; a source without bytes raises
    // "can not copy shape handle". Copying a slot onto itself does nothing.
    void copy(const shape_handle_t& source, arena_t* arena, bool deep);
    // The first point, grid point, type and counts, and the codec (so a coded value can still be
    // rebuilt); a stored source gives its page reference, one in memory an arena copy.
    void copy_to_arena(const shape_handle_t& source, arena_t* arena);
    // Frees owned data; data null, owned 0, size 0.
    void free_data();
    // Every field 0.
    void clear();
};

// Bytes the shape buffer layout gives for the type and counts in the buffer's header, curve
// records not counted (their sizes vary by segment type); 0 for a null buffer or one whose
// header does not lie within its `available` bytes.
std::uint32_t shape_buffer_byte_size(const std::uint8_t* buffer, std::size_t available);
// The point array of a buffer; null for a null buffer, a size of 0 or a type without points.
std::uint8_t* shape_points(std::uint8_t* buffer, std::size_t available);
// The part-start array of a buffer; null when the type has none.
std::uint8_t* shape_parts(std::uint8_t* buffer, std::size_t available);

}  // namespace kvd
