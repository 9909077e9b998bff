/*
 * Builds an empty colour raster, copies and compares rasters member by member, and looks up single
 * opacities.
 */
#include "db/engine/raster_value.h"

namespace kvd {

raster_t::raster_t() : words_{0, 0, 0, 0, 0, colour_mode, raw_pixels, 0} {}

raster_t::raster_t(const raster_t& other) = default;

raster_t& raster_t::operator=(const raster_t& other) = default;

raster_t::~raster_t() = default;

uint8_t raster_t::opacity_at(size_t i) const {
    if (alpha_.empty()) {
        return opaque;
    }
    // With 4 opacity bytes, index 3 reads the last and index 4 gives 0.
    return i < alpha_.size() ? alpha_.data()[i] : 0;
}

bool operator==(const raster_t& a, const raster_t& b) {
    return a.words_ == b.words_ && a.pixels_ == b.pixels_ && a.alpha_ == b.alpha_;
}

}  // namespace kvd
