// The state of the UI core shared by its source files. Internal to platform/.
#pragma once

#include "platform/message_loop.h"
#include "platform/timers.h"
#include "platform/ui_backend.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::detail {

struct TimerEntry {
    std::uint64_t dueMs = 0;
    std::uint32_t intervalMs = 0;
    std::shared_ptr<TimerCallback> callback;
};

// One running loop: the main loop or a modal session.
struct LoopLevel {
    std::uint64_t modalWindow = 0;  // the dialog's handle value; 0 for the main loop
    bool ended = false;
    int code = 0;
};

struct UiState {
    // Guards what other threads touch: posts, timers, the wake and quit flags, the backend
    // pointer (for Wake) and the set of ended modal sessions.
    std::mutex mutex;
    std::condition_variable timerDone;  // signalled when a timer callback returns

    std::deque<std::function<void()>> posts;  // guarded by mutex
    std::map<TimerId, TimerEntry> timers;     // guarded by mutex
    TimerId nextTimerId = 1;                  // guarded by mutex
    // guarded by mutex: the timers whose callbacks run, outermost first. A callback that runs a
    // loop of its own stays here while that loop fires others.
    std::vector<TimerId> firingTimers;
    bool wakePending = false;                 // guarded by mutex
    bool quitting = false;                    // guarded by mutex
    int quitCode = 0;                         // guarded by mutex
    std::map<std::uint64_t, int> endedModals;  // guarded by mutex: window -> code
    std::unique_ptr<UiBackendImpl> backend;   // replaced under mutex, on the UI thread
    // UI thread only: backends stopped from inside a loop round or wait. Their calls may still
    // be on the stack, and the headless driver holds on to its own, so they live until a start
    // made outside any round.
    std::vector<std::unique_ptr<UiBackendImpl>> retired;
    int backendDepth = 0;  // UI thread only: loop rounds and waits under way

    std::atomic<std::thread::id> uiThread{};
    std::vector<LoopLevel*> levels;  // UI thread only, innermost last
};

UiState& State();

// Wakes the loop unless a wake is already pending. Takes the state's mutex.
void WakeLoop();
// One loop round: posts, input, paint, timers; true when it did something.
bool RunRound();
// Runs one loop level until quit or until `level.ended`.
void RunLevel(LoopLevel& level);
// Window half of a loop round, defined with the windows: paints every invalid window once;
// true when one was painted.
bool PaintInvalidWindows();
// Destroys every window (StopUi).
void DestroyAllWindows();

}  // namespace platform::detail
