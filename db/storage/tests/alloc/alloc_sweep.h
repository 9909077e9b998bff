// One step of an out-of-memory sweep: an action run with one chosen allocation failing.
#pragma once

#include "core/tests/alloc_support/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace alloc_sweep {

// Runs the action with its n-th allocation (0: the first) failing; true when it ran out of memory.
// `used` gets the allocations it made: a sweep ends once that is n or fewer. A text the engine
// raises passes on, as any other exception.
inline bool ran_out(std::int64_t n, const std::function<void()>& action, std::int64_t& used)
{
    const alloc_test::failing_run_t run = alloc_test::run_failing(n, action);
    used = run.used;
    if (run.text != nullptr)
        throw run.text;
    return run.out_of_memory;
}

// Ends failing on leaving, also when an assertion leaves early.
using no_failing_t = alloc_test::failing_off_t;

// Rounds n = 0, 1, ...: round(n, where, used) runs its operation with the n-th allocation failing
// (through ran_out), checks the state and answers whether memory ran out. The sweep stops after a
// round that failed a check or whose operation made n allocations or fewer; some round must have
// run out.
template <class Round> void sweep(Round round)
{
    std::int64_t failed = 0;
    alloc_test::for_each_round([&](std::int64_t n) {
        std::int64_t used = 0;
        failed += round(n, "allocation " + std::to_string(n), used);
        return !::testing::Test::HasFailure() && used > n;
    });
    EXPECT_GT(failed, 0);
}

}  // namespace alloc_sweep
