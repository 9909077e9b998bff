// The raster canvases the drawing harnesses draw on: one of three kinds chosen by an input byte,
// so that the 32-bit, the rgb565-with-alpha and the image surfaces all take the same input.
#pragma once

#include "gis/draw/raster_canvas.h"

#include <cstdint>
#include <memory>

namespace draw_fuzz {

inline std::unique_ptr<Mirelon::Display::RasterCanvas> MakeCanvas(uint8_t kind, float side)
{
    using namespace Mirelon::Display;
    switch (kind % 3) {
    case 0: return std::make_unique<RasterCanvas32>(side, side, false);
    case 1: return std::make_unique<RasterCanvas565A>(side, side, true);
    default: return std::make_unique<ImageCanvas>(side, side, false);
    }
}

}  // namespace draw_fuzz
