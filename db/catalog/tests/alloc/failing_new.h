// Allocation failure on demand for the catalogue's out-of-memory tests. This binary replaces the
// global allocation functions, so it lives apart from the other catalogue tests.
#pragma once

#include <cstdint>

namespace alloc_test {

// Fails the allocation `n` allocations from now (0: the next one) on the calling thread, once;
// a negative value turns failing off.
void fail_allocation_in(std::int64_t n);
// Allocations made on the calling thread since the process started.
std::int64_t allocations_made();

}  // namespace alloc_test
