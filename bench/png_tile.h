// Reading the benchmark's PNG tiles: the one file that sees libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct tile_t {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;  // 1 grey, 3 RGB
    std::vector<std::uint8_t> pixels;
};

// The tile at path as 8-bit grey or RGB samples; false when it cannot be read.
bool read_png_tile(const std::string& path, tile_t& tile);

}  // namespace bench
