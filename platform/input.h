// Input values of the UI layer: mouse buttons, modifier bits, virtual-key numbers and cursors.
#pragma once

#include "platform/draw_types.h"
#include "platform/surface.h"

#include <memory>

namespace platform {

enum class MouseButton { None, Left, Right, Middle };

enum KeyModifier : unsigned {
    kModShift = 1u << 0,
    kModControl = 1u << 1,
    kModAlt = 1u << 2,
};

// Virtual-key numbers. Letters and digits are their upper-case ASCII codes ('A' = 65, '0' = 48).
namespace VirtualKey {
constexpr int Back = 8;
constexpr int Tab = 9;
constexpr int Return = 13;
constexpr int Shift = 16;
constexpr int Control = 17;
constexpr int Menu = 18;  // Alt
constexpr int Escape = 27;
constexpr int Space = 32;
constexpr int Prior = 33;  // Page Up
constexpr int Next = 34;   // Page Down
constexpr int End = 35;
constexpr int Home = 36;
constexpr int Left = 37;
constexpr int Up = 38;
constexpr int Right = 39;
constexpr int Down = 40;
constexpr int Insert = 45;
constexpr int Delete = 46;
constexpr int F1 = 112;  // F1..F12 are 112..123
constexpr int Add = 107;       // keypad +
constexpr int Subtract = 109;  // keypad -
}  // namespace VirtualKey

// The mouse's timing and distance for a double click.
constexpr unsigned kDoubleClickMs = 500;
constexpr int kDoubleClickDistance = 2;
// Wheel units per notch.
constexpr int kWheelDelta = 120;

enum class SystemCursor {
    Arrow, IBeam, Wait, Cross, Hand, SizeWE, SizeNS, SizeNWSE, SizeNESW, SizeAll, No
};

// A pointer shape: a system shape or a picture with its hot spot.
struct CursorShape {
    SystemCursor system = SystemCursor::Arrow;
    std::shared_ptr<const Surface> picture;  // null for a system shape
    Point hotSpot;
};
using Cursor = std::shared_ptr<const CursorShape>;

Cursor GetSystemCursor(SystemCursor shape);
// A cursor from a 32-bit picture (alpha is transparency); null for a null or non-32-bit surface
// or a hot spot outside it.
Cursor CreateCursor(std::shared_ptr<const Surface> picture, Point hotSpot);
// Shows the cursor and returns the one shown before. UI thread.
Cursor SetCursor(Cursor cursor);

}  // namespace platform
