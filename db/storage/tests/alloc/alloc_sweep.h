// One step of an out-of-memory sweep: an action run with one chosen allocation failing.
#pragma once

#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>

namespace alloc_sweep {

// Runs the action with its n-th allocation (0: the first) failing; true when it ran out of memory.
// `used` gets the allocations it made: a sweep ends once that is n or fewer.
inline bool ran_out(std::int64_t n, const std::function<void()>& action, std::int64_t& used)
{
    const std::int64_t start = alloc_test::allocations_made();
    bool failed = false;
    alloc_test::fail_allocation_in(n);
    try {
        action();
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    alloc_test::fail_allocation_in(-1);
    used = alloc_test::allocations_made() - start;
    return failed;
}

// Ends failing on leaving, also when an assertion leaves early.
struct no_failing_t {
    ~no_failing_t() { alloc_test::fail_allocation_in(-1); }
};

// Rounds n = 0, 1, ...: round(n, where, used) runs its operation with the n-th allocation failing
// (through ran_out), checks the state and answers whether memory ran out. The sweep stops after a
// round that failed a check or whose operation made n allocations or fewer; some round must have
// run out.
template <class Round> void sweep(Round round)
{
    no_failing_t guard;
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        std::int64_t used = 0;
        failed += round(n, "allocation " + std::to_string(n), used);
        if (::testing::Test::HasFailure() || used <= n)
            break;
    }
    EXPECT_GT(failed, 0);
}

}  // namespace alloc_sweep
