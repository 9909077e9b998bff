// Windows of the UI layer: top-level windows and owned popups are windows of the desktop; child
// windows are rectangles inside their top-level window, drawn into its retained surface. Every
// window receives its messages through its WindowProc on the UI thread.
//
// Handles carry a generation: once a window is destroyed its handle stays dead, and every call
// with it does nothing (IsWindow answers false), even after the slot is used again.
//
// Input delivery (the core's rules, the same over every backend):
//  - mouse messages go to the deepest visible child under the point, in its client coordinates;
//    while a window holds the capture they all go to it, in its client coordinates (negative
//    outside it);
//  - a second press of the same button within 500 ms and 2 px on the same window arrives as
//    MouseDoubleClick, so a double click reads: down, up, double, up;
//  - a press moves the focus to the pressed window, and the KillFocus/SetFocus pair comes before
//    the press;
//  - a window the pointer leaves gets one MouseLeave (none while the capture is held);
//  - keys go to the focus window with the virtual-key numbers of input.h; a key-up goes where its
//    key-down went; typed text arrives as Char messages of UTF-16 units;
//  - the wheel gives ±120 per notch with the pointer's screen point, to the focus window, and
//    when it does not handle it, on up its parent chain;
//  - during a modal session input for windows outside the dialog's tree (the dialog, its children
//    and its owned popups) is dropped, while paint, timers and posts go on.
//
// Thread rules: Invalidate, EndModal and IsWindow may be called from any thread; every other call
// here is made on the UI thread (message_loop.h).
#pragma once

#include "platform/device_context.h"
#include "platform/draw_types.h"
#include "platform/input.h"
#include "platform/surface.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Logical dots per inch of every window.
constexpr int LogicalDpi = 96;

// The farthest any side of a window's rectangle may lie from the origin, either way. Far beyond
// any desktop, and near enough that a window's position added to its ancestors' (and a side's to
// that) stays well within an int.
constexpr int MaxWindowCoordinate = 1 << 20;

struct WindowHandle {
    std::uint64_t value = 0;
    explicit operator bool() const { return value != 0; }
    friend bool operator==(const WindowHandle&, const WindowHandle&) = default;
};

enum class WindowKind { TopLevel, Popup, Child };

enum class MessageKind {
    Create,
    Size,  // rect: the new bounds (screen for top-levels and popups, parent client for children)
    Move,  // rect: as Size
    Paint, // rect: the invalid part in client coordinates; dc draws on the window, clipped to it
    Close, // the user asked to close; the window decides
    Destroy,
    MouseMove,
    MouseDown,
    MouseUp,
    MouseDoubleClick,
    MouseWheel,  // wheelDelta; point: screen coordinates
    MouseLeave,
    KeyDown,
    KeyUp,
    Char,
    SetFocus,     // other: the window that lost the focus
    KillFocus,    // other: the window that gets it
    CaptureLost,  // other: the new holder, or none
};

struct Message {
    MessageKind kind = MessageKind::Create;
    Point point;  // client coordinates, except for MouseWheel
    MouseButton button = MouseButton::None;
    unsigned modifiers = 0;  // KeyModifier bits
    int key = 0;             // virtual key
    char16_t character = 0;
    int wheelDelta = 0;
    Rect rect;
    DeviceContext* dc = nullptr;
    WindowHandle other;
};

// Answers true when the message was handled (only MouseWheel looks at the answer).
using WindowProc = std::function<bool(WindowHandle, const Message&)>;

struct WindowSpec {
    WindowKind kind = WindowKind::TopLevel;
    // A child's parent, or a popup's (or top-level's) owner; required for children and popups.
    WindowHandle parent;
    // Screen coordinates for top-levels and popups, parent client coordinates for children.
    Rect bounds;
    std::u16string title;
    bool visible = true;
    WindowProc proc;
};

// Creates a window; Create, Size and Move reach its proc before this returns. A none handle when
// `spec` is invalid (a child or popup without a live parent, a parent or owner being destroyed,
// an empty rectangle, one larger than a surface or with a side beyond MaxWindowCoordinate) or the
// desktop refuses the window.
WindowHandle CreateWindow(const WindowSpec& spec);
// Destroys the window, its children and its owned popups (Destroy reaches each once). False for a
// dead handle. Called for a window whose destruction is under way (from a Destroy handler), it
// leaves that destruction to finish and answers true.
bool DestroyWindow(WindowHandle window);
// Any thread.
bool IsWindow(WindowHandle window);

WindowHandle GetParent(WindowHandle window);
// Moves and sizes the window (coordinates as in WindowSpec); Move and Size follow when they
// changed. False, leaving the window as it was, for a dead handle or bounds CreateWindow would
// refuse.
bool SetWindowRect(WindowHandle window, const Rect& bounds);
// The window's rectangle in screen coordinates; empty for a dead handle.
Rect GetWindowRect(WindowHandle window);
// (0, 0, width, height).
Rect GetClientRect(WindowHandle window);
// A point of the window's client area in screen coordinates, and back; the point as it is for a
// dead handle. A coordinate beyond the int range is held at its end.
Point ClientToScreen(WindowHandle window, Point point);
Point ScreenToClient(WindowHandle window, Point point);
// The desktop's rectangle (the virtual screen under the headless backend).
Rect GetScreenRect();

enum class ShowCommand { Hide, Show, Minimise, Maximise, Restore };
bool ShowWindow(WindowHandle window, ShowCommand command);
bool IsWindowVisible(WindowHandle window);
bool IsZoomed(WindowHandle window);
bool IsMinimised(WindowHandle window);
bool SetWindowTitle(WindowHandle window, const std::u16string& title);

// Marks the rectangle (client coordinates; null: the whole window) for the next paint. Nothing
// for a dead handle. Any thread.
void Invalidate(WindowHandle window, const Rect* rect = nullptr);
// Paints the window now when it has an invalid part.
void UpdateWindow(WindowHandle window);

// A device context on the window outside of Paint; what is drawn reaches the screen when it is
// released (destroyed).
class WindowDc {
public:
    ~WindowDc();
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;
    DeviceContext& Dc() { return *dc_; }
    WindowHandle Window() const { return window_; }

private:
    friend std::unique_ptr<WindowDc> GetWindowDc(WindowHandle window);
    WindowDc(WindowHandle window, std::unique_ptr<DeviceContext> dc);
    WindowHandle window_;
    std::unique_ptr<DeviceContext> dc_;
};

// Null for a dead handle.
std::unique_ptr<WindowDc> GetWindowDc(WindowHandle window);

// Gives the capture to the window and returns the previous holder, which gets CaptureLost.
WindowHandle SetCapture(WindowHandle window);
// The holder gets CaptureLost.
void ReleaseCapture();
WindowHandle GetCapture();

// Moves the focus; returns the previous focus window. KillFocus reaches the old window before
// SetFocus reaches the new one.
WindowHandle SetFocus(WindowHandle window);
WindowHandle GetFocus();

// The pointer's last known screen position.
Point GetCursorPos();

// Runs a modal session for the dialog: a loop level in which input outside the dialog's tree is
// dropped. Returns EndModal's code; -1 when the dialog is destroyed first or the application
// quits.
int RunModal(WindowHandle dialog);
// Ends the dialog's session with the code. Any thread; called before RunModal, RunModal returns
// at once.
void EndModal(WindowHandle dialog, int code);

}  // namespace platform
