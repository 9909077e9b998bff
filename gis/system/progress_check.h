// Interval checks over the process tick count (platform/clock.h): a stopwatch, and the progress
// check that long loops (drawing a layer) call to report progress at most once per interval and
// to learn whether to go on.
#pragma once

#include <cstdint>

namespace Mirelon::System {

// Milliseconds since `lastTicks`, which becomes the present tick count. The difference and the
// new value come from one reading, so no time falls between two measurements.
std::uint32_t ElapsedTicks(std::uint32_t& lastTicks);

struct ProgressCheck {
    // Whether the loop goes on; the callback clears it to stop the loop.
    std::uint8_t goOn = 1;
    void* userData = nullptr;
    // Called with userData at most once per interval; may be null.
    void (*callback)(void* userData) = nullptr;
    std::uint32_t interval = 0;  // milliseconds
    std::uint32_t lastCall = 0;  // tick count of the last call

    // Calls the callback when at least `interval` ms have passed since the last call (an
    // unsigned 32-bit difference, so the tick count's wrap is harmless); returns goOn.
    bool Check();
};

}  // namespace Mirelon::System
