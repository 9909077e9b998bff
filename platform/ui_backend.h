// What the backend-neutral UI core asks of a backend (SDL, headless). Internal to platform/.
#pragma once

#include "platform/clock.h"
#include "platform/input.h"
#include "platform/surface.h"
#include "platform/window.h"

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

    // Native windows (top-levels and popups), borderless: the core places and sizes them.
    virtual bool CreateNative(WindowHandle window, const Rect& screenBounds, bool popup,
                              const std::u16string& title) = 0;
    virtual void DestroyNative(WindowHandle window) = 0;
    virtual void MoveNative(WindowHandle window, const Rect& screenBounds) = 0;
    virtual void ShowNative(WindowHandle window, bool visible) = 0;
    virtual void SetNativeTitle(WindowHandle window, const std::u16string& title) = 0;
    // Copies the rectangle (client coordinates) of the window's retained surface to the screen.
    virtual void Present(WindowHandle window, const Surface& surface, const Rect& rect) = 0;
    virtual void ShowCursor(const CursorShape& cursor) = 0;
    virtual Rect ScreenRect() = 0;
    virtual std::string DriverName() = 0;
};

// Input as a backend reports it, before the core routes it.
struct RawInput {
    // PointerLeft: the pointer left the program's native windows.
    enum class Kind {
        MouseMove, MouseDown, MouseUp, Wheel, KeyDown, KeyUp, Text, Close, PointerLeft
    };
    Kind kind = Kind::MouseMove;
    // The native window the input came from; none: the core finds it under the screen point.
    WindowHandle window;
    Point screen;  // pointer position in screen coordinates (mouse kinds)
    MouseButton button = MouseButton::None;
    unsigned modifiers = 0;
    int key = 0;      // virtual key
    int notches = 0;  // wheel: positive away from the user
    std::u16string text;
};

// Routes one input event to its window (the input step of a loop round). UI thread.
void DeliverInput(const RawInput& input);

std::unique_ptr<UiBackendImpl> MakeHeadlessBackend();
std::unique_ptr<UiBackendImpl> MakeNativeBackend();

// Aborts with the function's name when called off the UI thread (or before StartUi).
void RequireUiThread(const char* function);

// The core's view of the running backend for backend-specific controls; null when none runs.
UiBackendImpl* RunningBackend();

// The running loop levels, innermost first.
std::string DescribeLoopStack();

}  // namespace platform::detail
