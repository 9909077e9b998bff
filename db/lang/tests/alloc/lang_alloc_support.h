// Failing allocations of either heap for the language's out-of-memory sweeps.
#pragma once

#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace kvd::test {

// The allocation functions (std::bad_alloc) or the C heap under the arenas and the scanner.
enum class heap_t { operator_new, c_heap };

// Fails the n-th allocation from now of `heap` (a negative n turns failing off).
inline void fail_in(heap_t heap, std::int64_t n)
{
    if (heap == heap_t::operator_new)
        alloc_test::fail_allocation_in(n);
    else
        alloc_test::fail_heap_allocation_in(n, 2);  // an arena tries twice
}

inline std::int64_t made(heap_t heap)
{
    return heap == heap_t::operator_new ? alloc_test::allocations_made() : alloc_test::heap_allocations_made();
}

// Runs `step` with the n-th allocation of `heap` from now failing, then turns failing off.
// Answers what the step raised ("out of memory" for std::bad_alloc, else the engine error's
// text) or null, and sets `used` to the allocations it made.
template <class Step>
const char* run_failing(heap_t heap, std::int64_t n, std::int64_t& used, Step&& step)
{
    const std::int64_t start = made(heap);
    const char* raised = nullptr;
    fail_in(heap, n);
    try {
        step();
    } catch (const std::bad_alloc&) {
        raised = "out of memory";
    } catch (const char* message) {
        raised = message;
    }
    fail_in(heap, -1);
    used = made(heap) - start;
    return raised;
}

inline const char* heap_name(const testing::TestParamInfo<heap_t>& info)
{
    return info.param == heap_t::operator_new ? "operator_new" : "c_heap";
}

}  // namespace kvd::test
