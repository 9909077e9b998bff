// Raster values stored in a column slot and read back, for the raster entry's tests.
#pragma once

#include "db/compress/compressor.h"
#include "db/engine/raster_value.h"
#include "db/engine/slots.h"

namespace kvd::testing {

// A raster value stored in a slot (the column copy codes it) and read back as a client gets it.
inline raster_t store_and_read(const raster_t& raster) {
    install_compressor_factory();
    raster_handle_t source;
    source.init();
    source.assign(raster);
    raster_handle_t slot;
    slot.init();
    slot.copy(source, nullptr, true);
    raster_t back;
    slot.decode(nullptr, nullptr, back);
    slot.clear();
    return back;
}

}  // namespace kvd::testing
