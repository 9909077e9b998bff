// The engine heap: zeroed blocks for engine objects and buffers of any lifetime.
//
// While the engine allocator (a ravel::BasicChildAllocator over the process-wide
// CRTGeneralAllocator) is alive, the heap allocates through it; before it is first used and
// after it was destroyed at exit, through the C runtime heap. Both end in the same C heap, so a
// block may be freed in either state.
#pragma once

#include <cstddef>

namespace ravel {
class ChildAllocator;
}

namespace kvd {

// n zeroed bytes, or null when n is 0 or the heap fails. Never raises.
void* kvd_alloc(std::size_t n);

// Gives back a block of kvd_alloc; null is ignored.
void kvd_free(void* block);

// The engine allocator, for code that needs a ravel::ChildAllocator. Built on first use.
ravel::ChildAllocator* engine_allocator();

// A copy of a zero-terminated wide text on the engine heap (free it with kvd_free); null for
// null or when the heap fails.
char16_t* dup_wide_string(const char16_t* text);

}  // namespace kvd
