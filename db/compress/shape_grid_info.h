// kvd::gridInfo: the shape codec of the shape compressors, and the point cursor over a slot.
//
// A shape compressor keeps the values of its block coded in their slots (grid deltas, part
// lengths, or a stream in a page chain) and sets each slot's codec to its gridInfo. The grid
// (origin and step per axis) is the block's; the four callbacks are plain functions the
// compressor stores at construction. Each receives the slot first and finds its compressor
// through the slot's codec, so one function serves every block of its class:
//
//     getShape(slot, shape, arena)          the value as a plain shape (its buffer from the arena
//                                           when one is given, else owned by the shape)
//     getExtent(slot, box)                  false without points; else the x and y range
//     openPointCursor(slot, cursor)         prepares the cursor (part starts, points) for reading
//     readPoints(slot, cursor, out, count)  count > 0: up to count next points as x, y doubles;
//                                           count < 0: the next single point as two int64 grid
//                                           coordinates (grid forms only); returns the points
//                                           delivered (0 at the end)
//
// The cursor is the state of one reader of one value: callbacks keep nothing of a read in the
// compressor, so readers of different values do not disturb one another.
#pragma once

#include "db/compress/shape_grid.h"
#include "db/engine/shape_slot.h"

#include <cstdint>
#include <vector>

namespace ravel {
class shp_t;
struct bbox_t;
}  // namespace ravel

namespace kvd {

class arena_t;
struct shape_point_cursor_t;

class gridInfo : public shape_codec_t {
public:
    using get_shape_fn = bool (*)(const shape_handle_t& slot, ravel::shp_t& shape, arena_t* arena);
    using get_extent_fn = bool (*)(const shape_handle_t& slot, ravel::bbox_t& box);
    using open_point_cursor_fn = bool (*)(const shape_handle_t& slot, shape_point_cursor_t& cursor);
    using read_points_fn = std::int32_t (*)(const shape_handle_t& slot, shape_point_cursor_t& cursor, void* out,
                                            std::int32_t count);

    bool hasGrid = false;
    double originX = 0;
    double stepX = shape_grid_tolerance;
    double originY = 0;
    double stepY = shape_grid_tolerance;
    get_shape_fn getShape = nullptr;
    get_extent_fn getExtent = nullptr;
    open_point_cursor_fn openPointCursor = nullptr;
    read_points_fn readPoints = nullptr;

    // shape_codec_t, through the callbacks (false when one is missing).
    bool get_shape(const shape_handle_t& slot, ravel::shp_t& shape, arena_t* arena) override;
    bool get_extent(const shape_handle_t& slot, ravel::bbox_t& box) override;
    bool codes_on_grid() const override { return hasGrid; }

    shape_grid_t grid() const { return shape_grid_t{hasGrid, originX, stepX, originY, stepY}; }
    void set_grid(const shape_grid_t& g);

    // The gridInfo of a slot's codec; null for a plain slot or a codec of another kind.
    static gridInfo* of(const shape_handle_t& slot);

protected:
    gridInfo() = default;
    gridInfo(const gridInfo&) = default;
    gridInfo& operator=(const gridInfo&) = default;
    ~gridInfo() = default;
};

// True when the slot's value lies in pages under a codec with a grid.
bool shape_paged_on_grid(const shape_handle_t& slot);

// Reads the points of one value. The codec's openPointCursor fills it; readPoints advances it.
struct shape_point_cursor_t {
    const shape_handle_t* handle = nullptr;
    std::int32_t total_points = 0;
    std::int32_t stream_size = 0;   // bytes of a value read from pages; 0 for a value in memory
    std::int32_t delivered = 0;
    const std::uint8_t* data = nullptr;  // the value's coded points (in memory or in `buffer`)
    std::int32_t part_count = 0;
    const std::int32_t* part_starts = nullptr;  // part_count entries
    // The last point delivered, as doubles and as grid integers.
    double last_x = 0;
    double last_y = 0;
    std::int64_t last_grid_x = 0;
    std::int64_t last_grid_y = 0;
    // Memory the cursor owns for the codec: bytes (a stream read from pages), decoded numbers
    // and the part starts.
    std::vector<std::uint8_t> buffer;
    std::vector<std::int64_t> numbers;
    std::vector<std::int32_t> starts;

    shape_point_cursor_t() = default;
    shape_point_cursor_t(const shape_point_cursor_t&) = delete;
    shape_point_cursor_t& operator=(const shape_point_cursor_t&) = delete;

    // Frees what a previous value left and starts on the slot's value. A slot without a codec
    // answers whether it holds a shape buffer of at least 4 bytes (its points are then read from
    // the buffer); otherwise the counts come from the slot and the codec's openPointCursor runs.
    bool open(const shape_handle_t& slot);
    // count > 0: up to count next points into out as x, y doubles; count < 0: the next point as
    // two grid integers (coded values on a grid only). Returns the points delivered.
    std::int32_t read(void* out, std::int32_t count);
    // Frees the memory the cursor owns; the cursor is then empty.
    void release();
    // Points not yet delivered.
    std::int32_t remaining() const { return total_points > delivered ? total_points - delivered : 0; }
    // Points of part i (0 outside the parts; a shape without parts is one part of every point).
    std::int32_t part_size(std::int32_t i) const;
};

}  // namespace kvd
