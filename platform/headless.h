// Controls of the headless backend for tests: its manual clock, scripted idle steps and the idle
// guard. Only valid while StartUi(UiBackend::Headless) runs.
//
// Time passes only through Advance. A loop level that runs out of work takes the next scripted
// idle step; with none left it waits for a wake from another thread, and when 10 s of real time
// pass without any, the idle guard reports the loop stack and aborts (a test that would hang
// fails instead).
#pragma once

#include "platform/clock.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform::headless {

// The backend's clock (installed as the process clock while the backend runs).
ManualClock& Clock();

// Moves the clock forward by `ms`, stopping at each timer deadline on the way to run a loop round
// there, and runs a round at the end. UI thread.
void Advance(std::uint64_t ms);

// Runs loop rounds until one does nothing. UI thread.
void RunUntilIdle();

// Appends a step that a loop level runs when it has nothing else to do. UI thread.
void AddIdleStep(std::function<void()> step);

// The running loop levels, innermost first, e.g. "modal(window 3) < main".
std::string LoopStack();

// Real time a loop level may wait without step, timer or wake before the idle guard fires.
void SetIdleGuardMs(std::uint64_t ms);

}  // namespace platform::headless

#include "platform/input.h"
#include "platform/window.h"

namespace platform::headless {

// Synthetic input, delivered in the input step of the next loop round. Points are screen
// coordinates of the virtual screen; presses and releases happen at the pointer's position.
void MouseMove(Point screen, unsigned modifiers = 0);
void MouseDown(MouseButton button, unsigned modifiers = 0);
void MouseUp(MouseButton button, unsigned modifiers = 0);
void Wheel(int notches, unsigned modifiers = 0);
void KeyDown(int virtualKey, unsigned modifiers = 0);
void KeyUp(int virtualKey, unsigned modifiers = 0);
void TypeText(const std::u16string& text);
// The user asks to close the window (its close box).
void RequestClose(WindowHandle window);

// What reached the virtual screen: the window's last presented picture.
bool SnapshotPng(WindowHandle window, const std::string& path);
std::shared_ptr<const Surface> Presented(WindowHandle window);
int PresentCount();
// The cursor shown last; null before any.
const CursorShape* ShownCursor();

// The virtual screen's size (1920 x 1080).
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

}  // namespace platform::headless
