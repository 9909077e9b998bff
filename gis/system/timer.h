// Periodic callbacks of the engine and the code above it (animations, redraws, polling): a Timer
// emits its Tick event at a fixed interval on the UI thread, from whichever loop level runs,
// without owning a window.
//
// Every running Timer is entered in one process-wide table from platform timer identifier to
// Timer, under the timer lock; a tick looks its identifier up there and emits Tick after the lock
// is released, so a Tick handler may start and stop timers, its own included. A tick whose
// identifier is no longer in the table (the timer stopped after the tick was due) calls nothing.
//
// Threads: Start and Stop may be called from any thread. Destroying a Timer while its Tick runs
// on the UI thread waits for that Tick to return (destroying it from inside its own Tick is not
// allowed).
#pragma once

#include "gis/system/event.h"
#include "platform/timers.h"

#include <cstdint>

namespace Mirelon::System {

class Timer {
public:
    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    // Stops the timer, then frees every delegate of Tick.
    ~Timer();

    // Starts a platform timer of `interval` ms and enters it in the table. A running timer is
    // left as it is (a second platform timer would outlive its Timer in the table).
    void Start();
    // Stops the platform timer and removes it from the table; returns the identifier it had, 0
    // when the timer was not running.
    platform::TimerId Stop();

    bool Running() const;

    // The platform timer callback: emits Tick of the timer entered under `id`, if any.
    static void TimerProc(platform::TimerId id);

    // Emitted on the UI thread at every tick, with this timer.
    Event1<Timer*> Tick;
    // Milliseconds between ticks, set by the owner before Start.
    std::uint32_t interval = 0;
    // The platform identifier while running, 0 when stopped. Guarded by the timer lock.
    platform::TimerId timerId = 0;
};

}  // namespace Mirelon::System
