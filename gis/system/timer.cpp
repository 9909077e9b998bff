#include "gis/system/timer.h"

#include "core/lock.h"

#include <map>

namespace Mirelon::System {

namespace {

// The timer table and its lock, made before main and never destroyed, so that timers of static
// objects may still stop during exit.
ravel::lock_t& TimerLock()
{
    static auto* lock = new ravel::lock_t;
    return *lock;
}

std::map<platform::TimerId, Timer*>& TimerTable()
{
    static auto* table = new std::map<platform::TimerId, Timer*>;
    return *table;
}

[[maybe_unused]] const bool timerTableMade = (TimerLock(), TimerTable(), true);

}  // namespace

Timer::~Timer()
{
    // The platform waits for a tick running on the UI thread before KillTimer returns, so no
    // tick is inside Tick once Stop is done.
    Stop();
    Tick.Clear();
}

void Timer::Start()
{
    ravel::scoped_lock_t guard(TimerLock());
    if (timerId != 0)
        return;
    // Under the lock, so that a first tick on the UI thread finds the entry.
    timerId = platform::SetTimer(interval, &Timer::TimerProc);
    TimerTable().emplace(timerId, this);
}

platform::TimerId Timer::Stop()
{
    platform::TimerId id;
    {
        ravel::scoped_lock_t guard(TimerLock());
        id = timerId;
        if (id == 0)
            return 0;
        TimerTable().erase(id);
        timerId = 0;
    }
    // Without the lock: KillTimer may wait for this timer's tick, which takes the lock.
    platform::KillTimer(id);
    return id;
}

bool Timer::Running() const
{
    ravel::scoped_lock_t guard(TimerLock());
    return timerId != 0;
}

void Timer::TimerProc(platform::TimerId id)
{
    Timer* timer = nullptr;
    {
        ravel::scoped_lock_t guard(TimerLock());
        auto it = TimerTable().find(id);
        if (it != TimerTable().end())
            timer = it->second;
    }
    if (timer && !timer->Tick.Empty())
        timer->Tick.Emit(timer);
}

}  // namespace Mirelon::System
