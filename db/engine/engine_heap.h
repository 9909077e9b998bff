// The engine heap: zeroed blocks for engine objects and buffers of any lifetime.
#pragma once

#include <cstddef>

namespace kvd {

// n zeroed bytes, or null when n is 0 or the heap fails. Never raises.
void* kvd_alloc(std::size_t n);

// Gives back a block of kvd_alloc; null is ignored.
void kvd_free(void* block);

}  // namespace kvd
