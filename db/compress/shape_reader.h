// kvd::IShapeReader: the points of one shape value in integer grid coordinates, whatever the
// form its slot holds, for the window clippers.
//
// A value coded on its compressor's grid is read through a point cursor in that grid's integers
// (the reader's grid is then the codec's). Any other value is rebuilt through its slot (a plain
// buffer is borrowed) and every point put on the grid given to open: grid = trunc((v - origin) /
// step + 0.5), truncated toward zero and clamped to the 64-bit range; a NaN coordinate raises,
// and so do part starts that do not begin at 0, go back or pass the points ("damaged shape
// value", at open). Each reader keeps its own state.
#pragma once

#include "core/shape.h"
#include "db/compress/shape_grid.h"
#include "db/compress/shape_grid_info.h"

#include <cstdint>
#include <memory>

namespace kvd {

struct shape_handle_t;

class IShapeReader {
public:
    virtual ~IShapeReader() = default;
    // Opens the slot's value with the grid to use (step on both axes). False when the slot holds
    // no shape; the shape type is then 0.
    virtual bool open(const shape_handle_t& handle, double step, double origin_x, double origin_y) = 0;
    // Back to the first point.
    virtual void rewind() = 0;
    virtual double originX() const = 0;
    virtual double originY() const = 0;
    virtual double stepX() const = 0;
    virtual double stepY() const = 0;
    // 0: nothing to read.
    virtual std::int32_t shape_type() const = 0;
    virtual std::int32_t part_count() const = 0;
    // Points of part i (bounded by the stored starts and the point count).
    virtual std::int32_t part_size(std::int32_t i) const = 0;
    // The next grid point (x, y), or null after the last point.
    virtual const std::int64_t* next() = 0;
};

class HuffShapeReader final : public IShapeReader {
public:
    bool open(const shape_handle_t& handle, double step, double origin_x, double origin_y) override;
    // The same over a shape the caller keeps alive while reading.
    bool open_shape(const ravel::shp_t& shape, double step, double origin_x, double origin_y);
    void rewind() override;
    double originX() const override { return origin_x_; }
    double originY() const override { return origin_y_; }
    double stepX() const override { return step_; }
    double stepY() const override { return step_y_; }
    std::int32_t shape_type() const override { return type_; }
    std::int32_t part_count() const override;
    std::int32_t part_size(std::int32_t i) const override;
    const std::int64_t* next() override;

private:
    ravel::shp_t shape_;
    shape_point_cursor_t cursor_;
    const shape_handle_t* coded_ = nullptr;  // a value read through the cursor
    std::int32_t type_ = 0;
    std::int32_t delivered_ = 0;
    double step_ = 1;
    double step_y_ = 1;
    double origin_x_ = 0;
    double origin_y_ = 0;
    std::int64_t current_[2] = {0, 0};
};

// A new reader with nothing open.
std::unique_ptr<IShapeReader> create_shape_reader();

}  // namespace kvd
