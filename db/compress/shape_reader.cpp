/*
 * Turns one shape value into a stream of integer grid points. A value coded on a grid comes
 * through a cursor as the integers its codec delivers, while any other is held as a shape and put
 * on the grid in next. coded_ selects the path, and a type_ of 0 makes next return null and the
 * part counts 0.
 */
#include "db/compress/shape_reader.h"

#include "db/compress/shape_value_checks.h"
#include "db/engine/shape_slot.h"

#include <cmath>

namespace kvd {

bool HuffShapeReader::open(const shape_handle_t& handle, double step, double origin_x, double origin_y) {
    coded_ = nullptr;
    cursor_.release();
    if (const gridInfo* info = gridInfo::of(handle); info != nullptr && info->hasGrid) {
        // The codec's grid points, without rebuilding the shape.
        shape_ = ravel::shp_t();
        delivered_ = 0;
        if (!cursor_.open(handle)) {
            type_ = 0;
            return false;
        }
        // Only the address is kept, and rewind opens the cursor from it again, so the handle must
        // stay alive while the reader uses it.
        coded_ = &handle;
        type_ = handle.shape_type;
        origin_x_ = info->originX;
        origin_y_ = info->originY;
        step_ = info->stepX;
        step_y_ = info->stepY;
        return type_ != 0;
    }
    ravel::shp_t shape;
    if (!handle.get_shape(shape, nullptr)) {
        shape_ = ravel::shp_t();
        type_ = 0;
        delivered_ = 0;
        return false;
    }
    return open_shape(shape, step, origin_x, origin_y);
}

bool HuffShapeReader::open_shape(const ravel::shp_t& shape, double step, double origin_x, double origin_y) {
    coded_ = nullptr;
    cursor_.release();
    shape_ = ravel::shp_t();
    type_ = 0;
    delivered_ = 0;
    // This can raise, so the state is cleared first and the reader is left empty rather than
    // holding the previous value.
    check_part_starts(shape);
    shape_ = shape;
    // A zero, negative, NaN or infinite step would spoil the division in next.
    step_ = step > 0 && std::isfinite(step) ? step : 1e-7;
    step_y_ = step_;
    origin_x_ = origin_x;
    origin_y_ = origin_y;
    type_ = shape_.type();
    return type_ != 0;
}

void HuffShapeReader::rewind() {
    delivered_ = 0;
    if (coded_ != nullptr && !cursor_.open(*coded_)) type_ = 0;
}

std::int32_t HuffShapeReader::part_count() const {
    if (coded_ != nullptr) return type_ != 0 ? cursor_.part_count : 0;
    return type_ != 0 ? shape_.num_parts() : 0;
}

std::int32_t HuffShapeReader::part_size(std::int32_t i) const {
    if (coded_ != nullptr) return type_ != 0 ? cursor_.part_size(i) : 0;
    return type_ != 0 ? shape_.part_size(i) : 0;
}

const std::int64_t* HuffShapeReader::next() {
    if (coded_ != nullptr) return type_ != 0 && cursor_.read(current_, -1) == 1 ? current_ : nullptr;
    if (type_ == 0 || delivered_ >= shape_.num_points()) return nullptr;
    const ravel::unaligned_double_t* p = shape_.point_at(delivered_);
    if (p == nullptr) return nullptr;
    const double x = p[0];
    const double y = p[1];
    // With origin 0 and step 0.5, x = 1.3 gives 3.1 and so 3, while x = -1.3 gives -2.1 and so -2.
    current_[0] = truncate_to_int64((x - origin_x_) / step_ + 0.5);
    current_[1] = truncate_to_int64((y - origin_y_) / step_ + 0.5);
    ++delivered_;
    return current_;
}

std::unique_ptr<IShapeReader> create_shape_reader() { return std::make_unique<HuffShapeReader>(); }

}  // namespace kvd
