// The pixel format of the screen, as code that makes back buffers for it asks for it.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct ScreenFormat {
    int bitsPerPixel = 32;
    // Channel masks of a 16-bit screen (5-6-5: 0xf800, 0x07e0, 0x001f); 0 for other depths.
    std::uint32_t redMask = 0;
    std::uint32_t greenMask = 0;
    std::uint32_t blueMask = 0;
    friend bool operator==(const ScreenFormat&, const ScreenFormat&) = default;
};

ScreenFormat GetScreenFormat();

// Replaces what GetScreenFormat reports, so that tests reach the code paths of other screens;
// nullopt goes back to the real screen.
void SetScreenFormatOverride(std::optional<ScreenFormat> format);

}  // namespace platform
