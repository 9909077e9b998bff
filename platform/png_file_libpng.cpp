// PNG output through libpng, written to memory first so that a failed encode leaves no file.
#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "platform/png_file.h"

namespace platform {
namespace {

void AppendToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void NoFlush(png_structp) {}

// libpng reports errors by longjmp out of the error handler; warnings are dropped.
void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

// Encodes prepared RGBA rows. Kept free of C++ objects with destructors between setjmp and the
// possible longjmp.
bool EncodeRows(std::uint32_t width, std::uint32_t height, png_bytepp rows,
                std::vector<std::uint8_t>* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, AppendToVector, NoFlush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const Surface& surface, PngAlpha alpha) {
    const int width = surface.Width();
    const int height = surface.Height();
    std::vector<std::uint8_t> rgba(std::size_t(width) * std::size_t(height) * 4);
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        std::uint8_t* dst = rgba.data() + std::size_t(y) * std::size_t(width) * 4;
        rows[std::size_t(y)] = dst;
        for (int x = 0; x < width; ++x) {
            Argb p = 0;
            surface.ReadPixel(x, y, &p);
            dst[0] = std::uint8_t(p >> 16);
            dst[1] = std::uint8_t(p >> 8);
            dst[2] = std::uint8_t(p);
            dst[3] = alpha == PngAlpha::Opaque ? 0xff : std::uint8_t(p >> 24);
            dst += 4;
        }
    }
    std::vector<std::uint8_t> out;
    if (!EncodeRows(std::uint32_t(width), std::uint32_t(height), rows.data(), &out)) return {};
    return out;
}

bool WritePngFile(const Surface& surface, const std::string& path, PngAlpha alpha) {
    const std::vector<std::uint8_t> bytes = EncodePng(surface, alpha);
    if (bytes.empty()) return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const bool closed = std::fclose(f) == 0;
    return written && closed;
}

}  // namespace platform
