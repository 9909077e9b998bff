// The UI thread and its message loop. One thread of the program (the one that calls StartUi)
// owns every window and runs the loop; other threads hand it work with PostToUi and wake it.
//
// A loop round does, in this order: the closures posted so far (in the order they were posted),
// the pending input, the paint of every invalid window (each once), and the timers that are due.
// A round that finds nothing to do sleeps until input, a wake from another thread or the next
// timer.
//
// Loops nest (a modal dialog runs its own, see window.h). QuitApplication unwinds every level:
// each running loop returns, and the outermost RunMessageLoop returns the code.
//
// An exception thrown by a posted closure, a handler or a timer callback leaves the loop round
// and every loop level it passes, and reaches the caller of the loop; the loop state stays sound
// (closures posted after a throwing one stay queued, the timer keeps running and KillTimer does
// not wait for it) and loops may be run again.
//
// Thread rules: PostToUi, QuitApplication, the timers of timers.h, the clock, Invalidate,
// EndModal and IsWindow may be called from any thread. Every other call of the UI layer is made on
// the UI thread; a call from another thread aborts with the name of the function.
#pragma once

#include <functional>
#include <string>

namespace platform {

// The backend is chosen once, at start-up; nothing above asks which one runs.
//  - Native: windows on the desktop the system offers.
//  - Headless: a virtual screen, a manual clock and synthetic input for tests (headless.h).
enum class UiBackend { Native, Headless };

// Makes the calling thread the UI thread and starts the backend. False when the backend cannot
// start (no display) or the UI layer already runs.
bool StartUi(UiBackend backend);
// Destroys every window, drops posted closures and timers and stops the backend. UI thread.
// Called from inside a loop (a closure, a handler, a timer), it also ends every loop level as
// QuitApplication does; the loops return the quit code.
void StopUi();
bool UiRunning();
// The name of the desktop driver under the running backend ("x11", "wayland", "headless"), for
// logs and tests; empty when the UI layer does not run.
std::string UiDriverName();
bool IsUiThread();

// Queues a closure to run on the UI thread in the next loop round. Any thread.
void PostToUi(std::function<void()> task);

// Runs loop rounds until QuitApplication. Returns the quit code. UI thread.
int RunMessageLoop();
// Ends every running loop level; the outermost RunMessageLoop returns `code`. Any thread; also
// before the loop runs, in which case the next RunMessageLoop returns at once.
void QuitApplication(int code);

// One loop round without waiting; true when it did something. UI thread.
bool RunLoopRound();

}  // namespace platform
