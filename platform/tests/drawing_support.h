// Helpers of the drawing tests: white surfaces to draw on and pixel probes.
#pragma once

#include <memory>
#include <string>

#include "platform/device_context.h"

namespace platform::test_support {

constexpr Rgb kWhite = MakeRgb(255, 255, 255);
constexpr Rgb kBlack = MakeRgb(0, 0, 0);
constexpr Rgb kRed = MakeRgb(255, 0, 0);
constexpr Rgb kBlue = MakeRgb(0, 0, 255);

// A device context over a new surface painted opaque white.
inline std::unique_ptr<DeviceContext> WhiteContext(int width, int height,
                                                   RowOrder order = RowOrder::TopDown,
                                                   PixelFormat format = PixelFormat::Bgra32) {
    auto surface = CreateDibSection(width, height, format, order);
    surface->Fill(MakeArgb(0xff, 0xff, 0xff, 0xff));
    return DeviceContext::CreateOver(surface);
}

// Pixels of a row as a string: '#' where the colour is found, '.' elsewhere.
inline std::string RowPattern(const DeviceContext& dc, int y, int x0, int x1, Rgb colour) {
    std::string s;
    for (int x = x0; x < x1; ++x) s += dc.GetPixel(x, y) == colour ? '#' : '.';
    return s;
}

inline std::string ColumnPattern(const DeviceContext& dc, int x, int y0, int y1, Rgb colour) {
    std::string s;
    for (int y = y0; y < y1; ++y) s += dc.GetPixel(x, y) == colour ? '#' : '.';
    return s;
}

}  // namespace platform::test_support
