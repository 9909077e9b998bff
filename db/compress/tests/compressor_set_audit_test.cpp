#include "db/compress/compressor.h"

#include "db/engine/compressor_set.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <new>

namespace kvd {
namespace {

stdACompressor* construct_out_of_memory(void*) { throw std::bad_alloc(); }

// Puts the real classes back whatever the test did to the factory.
struct factory_restorer_t {
    factory_restorer_t() { install_compressor_factory(); }
    ~factory_restorer_t() { install_compressor_factory(); }
};

// A class that fails to build (its own members run out of memory) gives the room made for it
// back: the leak sanitizer reports the block at exit otherwise.
TEST(CompressorSetAudit, AClassThatFailsToBuildGivesItsRoomBack) {
    factory_restorer_t restore;
    register_compressor_entry(family_shape, 2, &construct_out_of_memory);
    EXPECT_THROW(create_compressor(family_shape, 2), std::bad_alloc);

    // The same through a node's set: the compressors made before the failing one go with it.
    const std::int32_t types[] = {column_int, column_shape};
    row_layout_t layout(2, types);
    node_view_t view;
    EXPECT_THROW(layout.create_compressors(&view), std::bad_alloc);
}

}  // namespace
}  // namespace kvd
