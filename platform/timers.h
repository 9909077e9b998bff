// Thread timers: a callback called on the UI thread at a fixed interval, from every loop level
// (main or modal), whichever thread started the timer.
//
//  - Identifiers are never 0 and never given twice in a process.
//  - A timer that is late (the loop was busy for several intervals) fires once, and its next tick
//    is one interval after that.
//  - Once KillTimer has returned, the callback is never called again; called on another thread
//    while the callback runs on the UI thread, KillTimer waits for it to return.
//  - Callbacks may start and stop timers, their own included.
//
// Times are read from the process clock (clock.h), so a manual clock drives them in tests.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

using TimerId = std::uint64_t;
using TimerCallback = std::function<void(TimerId)>;

// Intervals below this are raised to it, so that a timer cannot keep the loop from sleeping.
constexpr std::uint32_t kMinTimerIntervalMs = 1;

// Starts a timer whose first tick is `intervalMs` from now. Any thread. 0, and no timer, for an
// empty callback.
TimerId SetTimer(std::uint32_t intervalMs, TimerCallback callback);
// Stops the timer; false when no such timer runs. Any thread.
bool KillTimer(TimerId id);

}  // namespace platform
