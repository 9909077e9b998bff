// PNG pictures: writing a surface as a PNG picture (8-bit red, green, blue, alpha), so that tests
// and people can look at what was drawn, and reading PNG data from memory into device-independent
// bitmap rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Largest width and height a decoded picture may have; larger pictures are refused.
inline constexpr std::uint32_t kMaxPngSide = 16384;

// Receives the decoded picture's size and its bytes per pixel (3: blue, green, red; 4: blue,
// green, red, alpha not premultiplied) and returns memory for all rows in the device-independent
// layout: rows padded to a multiple of 4 bytes, picture row i at memory row height - 1 - i
// (bottom-up). Returning null refuses the picture. The memory stays the caller's; after a failed
// decode its contents are undefined.
using PngRowMemory =
    std::function<std::uint8_t*(std::uint32_t width, std::uint32_t height, int bytesPerPixel)>;

// Decodes PNG data: grey and palette pictures become blue, green, red; a transparency chunk
// becomes alpha; 16-bit samples are cut to 8 bits; the picture's gamma (0.45455 when it states
// none) is corrected to a screen gamma of 2.2. False for data that is not a complete, undamaged
// PNG, for animated PNG (an animation control chunk before the image data), for a side above
// kMaxPngSide, and when `memory` refuses; `memory` is not called for data refused at its header,
// nor when the data is too short to hold the pixels its header claims. An exception thrown by
// `memory` reaches the caller with the decoder's own state released.
bool DecodePng(const std::uint8_t* data, std::size_t length, const PngRowMemory& memory);

}  // namespace platform
