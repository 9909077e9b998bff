/*
 * Serves shape slots in two ways: codec calls are forwarded to stored function pointers, and a
 * cursor walks the points of one value. Opening the cursor picks a source, either the bytes of a
 * plain buffer or the codec's callback, and read makes the same choice again from the slot. The
 * cursor keeps only the slot's address, so the slot must outlive the reading, and open must come
 * before read.
 */
#include "db/compress/shape_grid_info.h"

#include "core/bbox.h"
#include "core/shape.h"

#include <algorithm>
#include <cstring>

namespace kvd {

bool gridInfo::get_shape(const shape_handle_t& slot, ravel::shp_t& shape, arena_t* arena) {
    return getShape != nullptr && getShape(slot, shape, arena);
}

bool gridInfo::get_extent(const shape_handle_t& slot, ravel::bbox_t& box) {
    return getExtent != nullptr && getExtent(slot, box);
}

void gridInfo::set_grid(const shape_grid_t& g) {
    hasGrid = g.has_grid;
    originX = g.origin_x;
    stepX = g.step_x;
    originY = g.origin_y;
    stepY = g.step_y;
}

gridInfo* gridInfo::of(const shape_handle_t& slot) {
    return slot.codec != nullptr ? dynamic_cast<gridInfo*>(slot.codec) : nullptr;
}

bool shape_paged_on_grid(const shape_handle_t& slot) {
    const gridInfo* info = gridInfo::of(slot);
    return slot.stored != 0 && info != nullptr && info->hasGrid;
}

bool shape_point_cursor_t::open(const shape_handle_t& slot) {
    release();
    handle = &slot;
    gridInfo* info = gridInfo::of(slot);
    if (slot.codec == nullptr) {
        // A plain buffer: its points and part starts are read from it directly.
        if (slot.data == nullptr || slot.size < 4) return false;
        const ravel::shp_t shape(slot.data, slot.size);
        total_points = std::max(shape.num_points(), 0);
        part_count = std::max(shape.num_parts(), 0);
        data = reinterpret_cast<const std::uint8_t*>(shape.points());
        // Never more points than the buffer holds after the point array's start.
        const std::size_t offset = data != nullptr ? static_cast<std::size_t>(data - slot.data) : slot.size;
        // A point takes 16 bytes, so the stored count is cut to what fits: points starting at byte
        // 48 of a 100-byte buffer leave room for 52 / 16 = 3. A null point array gives room 0.
        const std::size_t room = offset < slot.size ? (slot.size - offset) / 16 : 0;
        total_points = static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(total_points), room));
        // The part starts lie from byte 44, 4 bytes each, so 3 parts need 56 bytes; when they do
        // not fit, a count of 0 makes part_size treat the value as one part.
        if (shape.parts() == nullptr || 44 + 4 * static_cast<std::size_t>(part_count) > slot.size) part_count = 0;
        starts.resize(static_cast<std::size_t>(part_count));
        for (std::int32_t i = 0; i < part_count; ++i) starts[static_cast<std::size_t>(i)] = shape.parts()[i];
        part_starts = starts.data();
        return true;
    }
    if (info == nullptr || info->openPointCursor == nullptr) return false;
    total_points = std::max(slot.point_count, 0);
    part_count = std::max(slot.part_count, 0);
    return info->openPointCursor(slot, *this);
}

std::int32_t shape_point_cursor_t::read(void* out, std::int32_t count) {
    if (handle == nullptr || count == 0) return 0;
    if (handle->codec == nullptr) {
        // Points of a plain buffer, as doubles only.
        if (count < 0 || data == nullptr) return 0;
        const std::int32_t n = std::min(count, remaining());
        std::memcpy(out, data + static_cast<std::size_t>(delivered) * 16, static_cast<std::size_t>(n) * 16);
        delivered += n;
        if (n > 0) {
            const double* last = static_cast<const double*>(out) + 2 * (n - 1);
            last_x = last[0];
            last_y = last[1];
        }
        return n;
    }
    gridInfo* info = gridInfo::of(*handle);
    if (info == nullptr || info->readPoints == nullptr) return 0;
    return info->readPoints(*handle, *this, out, count);
}

void shape_point_cursor_t::release() {
    handle = nullptr;
    total_points = 0;
    stream_size = 0;
    delivered = 0;
    data = nullptr;
    part_count = 0;
    part_starts = nullptr;
    last_x = last_y = 0;
    last_grid_x = last_grid_y = 0;
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<std::uint8_t>().swap(buffer);
    std::vector<std::int64_t>().swap(numbers);
    std::vector<std::int32_t>().swap(starts);
}

std::int32_t shape_point_cursor_t::part_size(std::int32_t i) const {
    if (part_count == 0) return i == 0 ? total_points : 0;
    if (i < 0 || i >= part_count || part_starts == nullptr) return 0;
    const std::int32_t start = part_starts[i];
    const std::int32_t end = i + 1 < part_count ? part_starts[i + 1] : total_points;
    // Starts 0 and 5 with 12 points give sizes 5 and 7. If open cut the total to 3, part 0 would
    // end past the total and part 1 before its own start, so both count as 0.
    if (start < 0 || end < start || end > total_points) return 0;
    return end - start;
}

}  // namespace kvd
