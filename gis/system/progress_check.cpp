/*
 * Measures intervals by subtracting a stored tick count from a fresh reading, for a stopwatch and
 * a throttled callback.
 */
#include "gis/system/progress_check.h"

#include "platform/clock.h"

namespace Mirelon::System {

std::uint32_t ElapsedTicks(std::uint32_t& lastTicks)
{
    const std::uint32_t now = platform::GetClock().Ticks32();
    const std::uint32_t elapsed = now - lastTicks;
    lastTicks = now;
    return elapsed;
}

bool ProgressCheck::Check()
{
    if (callback) {
        const std::uint32_t now = platform::GetClock().Ticks32();
        if (static_cast<std::uint32_t>(now - lastCall) >= interval) {
            callback(userData);
            // Taken before the callback ran, so its running time counts towards the next interval.
            lastCall = now;
        }
    }
    return goOn != 0;
}

}  // namespace Mirelon::System
