// A shape reader over grid points held in memory, for the window clipper's tests: a type, a grid
// (origin and step per axis), a part count and one size claimed for every part, whatever the
// points really number (a damaged coded value's cursor may end early).
#pragma once

#include "db/compress/shape_clipper.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace kvd::testing {

struct reader_grid_t {
    double origin_x = 0, step_x = 1, origin_y = 0, step_y = 1;
};

class grid_point_reader_t final : public IShapeReader {
public:
    grid_point_reader_t(std::int32_t type, std::vector<grid_point_t> points, std::int32_t parts,
                        std::int32_t part_size, reader_grid_t grid = {})
        : type_(type), points_(std::move(points)), parts_(parts), part_size_(part_size), grid_(grid) {}
    bool open(const shape_handle_t&, double, double, double) override { return true; }
    void rewind() override { at_ = 0; }
    double originX() const override { return grid_.origin_x; }
    double originY() const override { return grid_.origin_y; }
    double stepX() const override { return grid_.step_x; }
    double stepY() const override { return grid_.step_y; }
    std::int32_t shape_type() const override { return type_; }
    std::int32_t part_count() const override { return parts_; }
    std::int32_t part_size(std::int32_t) const override { return part_size_; }
    const std::int64_t* next() override {
        if (at_ >= points_.size()) return nullptr;
        xy_[0] = points_[at_].x;
        xy_[1] = points_[at_].y;
        ++at_;
        return xy_;
    }

private:
    std::int32_t type_;
    std::vector<grid_point_t> points_;
    std::int32_t parts_;
    std::int32_t part_size_;
    reader_grid_t grid_;
    std::size_t at_ = 0;
    std::int64_t xy_[2] = {0, 0};
};

}  // namespace kvd::testing
