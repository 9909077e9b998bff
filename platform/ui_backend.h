// What the backend-neutral UI core asks of a backend (SDL, headless). Internal to platform/.
#pragma once

#include "platform/clock.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform::detail {

class UiBackendImpl {
public:
    virtual ~UiBackendImpl() = default;
    virtual bool Start() = 0;
    // Called after every window is gone.
    virtual void Stop() = 0;
    // A clock the backend installs as the process clock while it runs; null for the system's.
    virtual Clock* OwnClock() { return nullptr; }
    // Blocks until input arrives, Wake is called, or `timeoutMs` of the clock have passed
    // (negative: no limit). May return early.
    virtual void Wait(std::int64_t timeoutMs) = 0;
    // Makes a running or the next Wait return. Any thread; the core calls it at most once per
    // wait (only when no wake is pending).
    virtual void Wake() = 0;
    // Hands the pending input to the core (the input delivery of a loop round); true when there
    // was any.
    virtual bool PumpInput() = 0;
};

std::unique_ptr<UiBackendImpl> MakeHeadlessBackend();
std::unique_ptr<UiBackendImpl> MakeNativeBackend();

// Aborts with the function's name when called off the UI thread (or before StartUi).
void RequireUiThread(const char* function);

// The core's view of the running backend for backend-specific controls; null when none runs.
UiBackendImpl* RunningBackend();

// The running loop levels, innermost first.
std::string DescribeLoopStack();

}  // namespace platform::detail
