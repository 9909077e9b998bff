/*
 * Keeps one process-wide pointer to the clock in use, which starts at the steady-clock
 * implementation defined here and can be swapped atomically while other code reads it.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace platform {

namespace {

class SystemClock final : public Clock {
public:
    std::uint64_t NowMs() const override
    {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
    void Sleep(std::uint64_t ms) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

SystemClock systemClock;
std::atomic<Clock*> currentClock{&systemClock};

}  // namespace

void ManualClock::Set(std::uint64_t ms)
{
    std::uint64_t seen = now_.load(std::memory_order_acquire);
    // A failed exchange reloads `seen`, so the loop ends once `ms` is stored or the clock already
    // stands at or past it: Set(5) at 9 changes nothing.
    while (seen < ms && !now_.compare_exchange_weak(seen, ms, std::memory_order_acq_rel)) {
    }
}

Clock& GetClock()
{
    return *currentClock.load(std::memory_order_acquire);
}

void SetClock(Clock* clock)
{
    currentClock.store(clock ? clock : &systemClock, std::memory_order_release);
}

}  // namespace platform
