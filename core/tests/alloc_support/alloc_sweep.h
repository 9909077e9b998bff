// The loop every out-of-memory sweep runs: an operation run once per allocation it makes, with
// that allocation failing, until a run makes no more allocations than the one chosen to fail.
// The sweeps of each subsystem build their fixtures and checks on these pieces.
#pragma once

#include "core/tests/alloc_support/failing_new.h"

#include <cstdint>
#include <new>
#include <utility>

namespace alloc_test {

// Ends failing on leaving, also when an assertion or an exception leaves early.
struct failing_off_t {
    failing_off_t() = default;
    failing_off_t(const failing_off_t&) = delete;
    failing_off_t& operator=(const failing_off_t&) = delete;
    ~failing_off_t() { fail_allocation_in(-1); }
};

// How one run with a chosen allocation failing ended. What was raised is kept without
// allocating: the failure may not have come yet when it is caught.
struct failing_run_t {
    std::int64_t used = 0;       // allocations the action made
    bool out_of_memory = false;  // it raised std::bad_alloc
    const char* text = nullptr;  // the engine's text it raised (never null when raised, "" for a null text)

    bool raised() const { return out_of_memory || text != nullptr; }
    // Whether the run met its failing allocation: it made more than the n chosen.
    bool reached(std::int64_t n) const { return used > n; }
};

// Runs `action` with its n-th allocation (0: the first) failing, catching std::bad_alloc and the
// engine's raised texts; failing is off again when it answers. Anything else raised passes on.
template <class Action> failing_run_t run_failing(std::int64_t n, Action&& action)
{
    failing_run_t run;
    const std::int64_t start = allocations_made();
    {
        failing_off_t off;
        fail_allocation_in(n);
        try {
            std::forward<Action>(action)();
        } catch (const std::bad_alloc&) {
            run.out_of_memory = true;
        } catch (const char* text) {
            run.text = text != nullptr ? text : "";
        }
    }
    run.used = allocations_made() - start;
    return run;
}

// Rounds n = 0, 1, ... of a sweep: `round(n)` answers whether to go on (its run reached the
// failing allocation and its checks allow). A bound ends a sweep that never settles.
inline constexpr std::int64_t sweep_round_limit = 100000;

template <class Round> void for_each_round(Round&& round)
{
    failing_off_t off;
    for (std::int64_t n = 0; n < sweep_round_limit; ++n)
        if (!round(n))
            break;
}

}  // namespace alloc_test
