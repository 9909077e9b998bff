// Writing a surface as a PNG picture (8-bit red, green, blue, alpha), so that tests and people can
// look at what was drawn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/surface.h"

namespace platform {

// Keep writes each pixel's stored alpha (rgb565 surfaces are opaque); Opaque writes alpha 0xff
// everywhere, which shows device-context drawing on a fresh (all zero) surface as it is meant.
enum class PngAlpha { Keep, Opaque };

// The PNG bytes of the surface; empty on failure.
std::vector<std::uint8_t> EncodePng(const Surface& surface, PngAlpha alpha = PngAlpha::Keep);

// Writes EncodePng's bytes to the file; false when encoding or writing fails.
bool WritePngFile(const Surface& surface, const std::string& path, PngAlpha alpha = PngAlpha::Keep);

}  // namespace platform
