/*
 * Sets a row up through its layout, which reads `present` and so runs after it is set, and frees
 * only heap data.
 */
#include "db/engine/row.h"

#include "db/runtime/engine_heap.h"
#include "db/engine/row_layout.h"

namespace kvd {

row_t::row_t(const row_layout_t& layout, arena_t* arena)
    : present(static_cast<std::uint8_t>(layout.count() & 0xFF)) {
    layout.init_row(*this, arena);
}

void row_t::free_data() {
    if (flags & on_heap) kvd_free(data);
    data = nullptr;
}

void row_t::reset() {
    free_data();
    size = 0;
    flags = on_heap;
    data = nullptr;
}

}  // namespace kvd
