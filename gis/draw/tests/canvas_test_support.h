// Helpers of the canvas tests: white device contexts to draw on, colour words and pixel probes.
#pragma once

#include "gis/draw/canvas.h"
#include "platform/device_context.h"
#include "platform/surface.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Mirelon::Display::test_support {

// Device-context colours (0x00BBGGRR) of the colour words the tests draw with.
constexpr platform::Rgb kWhite = 0xffffff;
constexpr platform::Rgb kBlack = 0x000000;
constexpr platform::Rgb kRed = 0x0000ff;
constexpr platform::Rgb kGreen = 0x00ff00;
constexpr platform::Rgb kBlue = 0xff0000;

// A device context over a new top-down 32-bit surface painted opaque white.
inline std::unique_ptr<platform::DeviceContext> WhiteContext(int width, int height)
{
    auto surface = platform::CreateDibSection(width, height, platform::PixelFormat::Bgra32,
                                              platform::RowOrder::TopDown);
    surface->Fill(0xffffffffu);
    return platform::DeviceContext::CreateOver(surface);
}

// Pixels of a row as a string: '#' where the colour is found, '.' elsewhere.
inline std::string RowPattern(const platform::DeviceContext& dc, int y, int x0, int x1,
                              platform::Rgb colour)
{
    std::string s;
    for (int x = x0; x < x1; ++x)
        s += dc.GetPixel(x, y) == colour ? '#' : '.';
    return s;
}

// Whether any pixel of the box has the colour.
inline bool AnyPixel(const platform::DeviceContext& dc, const platform::Rect& box,
                     platform::Rgb colour)
{
    for (int y = box.top; y < box.bottom; ++y)
        for (int x = box.left; x < box.right; ++x)
            if (dc.GetPixel(x, y) == colour)
                return true;
    return false;
}

// A hash (FNV-1a over the colour words, row by row) of the canvas's pixels from (0, 0) to
// (width - 1, height - 1): goldens of whole pictures.
inline uint64_t PixelHash(Canvas& canvas, int width, int height)
{
    uint64_t hash = 1469598103934665603ull;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            hash ^= canvas.GetPixel(float(x), float(y));
            hash *= 1099511628211ull;
        }
    return hash;
}

}  // namespace Mirelon::Display::test_support
