// The process clock: a monotonic millisecond count that every tick count, timer and timeout of
// the program reads. Tests put a manual clock in its place, so that timers and intervals are
// driven step by step instead of by real time.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start; never goes back.
    virtual std::uint64_t NowMs() const = 0;
    // Returns once at least `ms` milliseconds of this clock have passed.
    virtual void Sleep(std::uint64_t ms) = 0;
    // The low 32 bits of NowMs: a tick count that wraps after about 49.7 days. Differences of
    // two readings are taken as unsigned 32-bit values, so the wrap is harmless.
    std::uint32_t Ticks32() const { return static_cast<std::uint32_t>(NowMs()); }
};

// Time moves only when told. Safe to read and move from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t startMs = 0) : now_(startMs) {}
    std::uint64_t NowMs() const override { return now_.load(std::memory_order_acquire); }
    // The sleeper's own time passes: the clock moves forward by `ms`.
    void Sleep(std::uint64_t ms) override { Advance(ms); }
    void Advance(std::uint64_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }
    // Moves the clock to `ms`; a value before the present reading is ignored (the clock never
    // goes back).
    void Set(std::uint64_t ms);

private:
    std::atomic<std::uint64_t> now_;
};

// The clock in use: the system's monotonic clock unless a test installed another.
Clock& GetClock();

// Makes `clock` the clock GetClock returns (not owned; it must outlive its use); null puts the
// system clock back. Meant for tests, before the threads that read the clock start.
void SetClock(Clock* clock);

}  // namespace platform
