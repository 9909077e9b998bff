// Small value types shared by the drawing services of the platform layer: colours, integer points,
// sizes and rectangles in pixels.
#pragma once

#include <cstdint>

namespace platform {

// A colour as the device context takes it: red in bits 0-7, green in 8-15, blue in 16-23. The top
// byte is ignored on input and 0 on output; kInvalidColour (all bits set) reports "no pixel".
using Rgb = std::uint32_t;

constexpr Rgb kInvalidColour = 0xffffffffu;

constexpr Rgb MakeRgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return Rgb(red) | (Rgb(green) << 8) | (Rgb(blue) << 16);
}
constexpr std::uint8_t RedOf(Rgb c) { return std::uint8_t(c & 0xff); }
constexpr std::uint8_t GreenOf(Rgb c) { return std::uint8_t((c >> 8) & 0xff); }
constexpr std::uint8_t BlueOf(Rgb c) { return std::uint8_t((c >> 16) & 0xff); }

struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Pixels from (left, top) up to but excluding (right, bottom).
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The overlap of two rectangles; an empty rectangle when they do not overlap.
inline Rect Intersect(const Rect& a, const Rect& b) {
    Rect r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
           a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
    if (r.IsEmpty()) return Rect{};
    return r;
}

}  // namespace platform
