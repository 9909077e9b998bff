/*
 * Decodes a PNG with libpng's simplified interface: the header read settles grey or RGB and the
 * buffer size, then the pixels are read.
 */
#include "png_tile.h"

#include <png.h>

namespace bench {

bool read_png_tile(const std::string& path, tile_t& tile) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
    const bool grey = (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
    // PNG_IMAGE_SIZE and the final read depend on this format.
    image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    tile.width = static_cast<std::int32_t>(image.width);
    tile.height = static_cast<std::int32_t>(image.height);
    tile.channels = grey ? 1 : 3;
    tile.pixels.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, tile.pixels.data(), 0, nullptr) != 0;
}

}  // namespace bench
