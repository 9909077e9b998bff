// Allocation failure on demand for the out-of-memory tests. A binary that links this replaces the
// global allocation functions (and wraps malloc and calloc), so such tests live in binaries of
// their own (tests/alloc/).
#pragma once

#include <cstddef>
#include <cstdint>

namespace alloc_test {

// Fails the allocation `n` allocations from now (0: the next one) on the calling thread, once;
// a negative value turns failing off.
void fail_allocation_in(std::int64_t n);
// Allocations made on the calling thread since the process started.
std::int64_t allocations_made();

// The largest operator new request made on the calling thread since the last reset (0: none).
void reset_largest_allocation();
std::size_t largest_allocation();

// The same for the C heap (malloc, which the engine heap and arenas use), as called from the
// project's own code: the binary is linked with malloc wrapped. `count` allocations in a row fail
// (an arena tries twice before it gives up).
void fail_heap_allocation_in(std::int64_t n, std::int64_t count = 1);
std::int64_t heap_allocations_made();

// The same for calloc (the interface registry's instance blocks), with a countdown of its own:
// the n-th call from now fails, once; a negative value turns failing off.
void fail_zeroed_allocation_in(std::int64_t n);
std::int64_t zeroed_allocations_made();

}  // namespace alloc_test
