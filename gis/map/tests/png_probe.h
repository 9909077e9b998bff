// Raster canvases written out as PNG and read back, for the probe-pixel tests of rendered
// symbols.
#pragma once

#include "gis/draw/raster_canvas.h"

#include <png.h>

#include "gis/draw/png_picture.h"
#include "gis/map/symbol.h"
#include "gis/map/tests/symbol_test_support.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Mirelon::Mapping::test {

using Display::Bitmap;
using Display::RasterCanvas32;

inline void Append(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

inline void NoFlush(png_structp) {}

// The canvas's pixels as an RGBA PNG.
inline std::vector<uint8_t> EncodePng(RasterCanvas32& canvas)
{
    const int w = canvas.Width(), h = canvas.Height();
    std::vector<std::vector<uint8_t>> rows(size_t(h), std::vector<uint8_t>(size_t(w) * 4));
    std::vector<png_bytep> pointers;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Colour c = canvas.GetPixel(float(x), float(y));  // 0xAABBGGRR
            uint8_t* p = &rows[size_t(y)][size_t(x) * 4];
            p[0] = uint8_t(c);
            p[1] = uint8_t(c >> 8);
            p[2] = uint8_t(c >> 16);
            p[3] = 0xff;
        }
        pointers.push_back(rows[size_t(y)].data());
    }
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, Append, NoFlush);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Red, green, blue of a decoded 32-bit bitmap (bytes blue, green, red, alpha; rows bottom-up).
struct Rgb {
    int r, g, b;
};

inline Rgb PixelAt(const Bitmap& bitmap, int x, int y)
{
    const uint8_t* p = bitmap.pixels + (bitmap.height - 1 - uint32_t(y)) * bitmap.RowBytes() +
                       size_t(x) * 4;
    return {p[2], p[1], p[0]};
}

// Writes the canvas as a PNG file at path (for a look by eye) and decodes the PNG bytes into
// image; false when encoding or decoding failed.
inline bool WriteAndReadPng(RasterCanvas32& canvas, const std::string& path, Bitmap& image)
{
    const std::vector<uint8_t> png = EncodePng(canvas);
    if (png.empty())
        return false;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(png.data(), 1, png.size(), f);
        std::fclose(f);
    }
    return Display::LoadPngFromMemory(png.data(), png.size(), image);
}

// A raster canvas cleared to white, showing map (0, 0)-(w, h) one map unit per pixel.
struct WhiteCanvas {
    WhiteCanvas(int w, int h) : canvas(float(w), float(h), false), t(UnitTransformation(w, h))
    {
        canvas.Clear(Display::kOpaqueWhite, nullptr);
    }
    RasterCanvas32 canvas;
    std::unique_ptr<Display::DisplayTransformation> t;
    DrawContext context{&canvas, t.get()};
};

// The pixels a drawing inked on a canvas cleared to white, and how many of them lie wholly
// outside the bounds (pixel (x, y) covers the device square from (x - 0.5, y - 0.5) to
// (x + 0.5, y + 0.5)).
struct InkAgainstBounds {
    int inked = 0;
    int outside = 0;
};

inline InkAgainstBounds CompareInk(RasterCanvas32& canvas, const Display::RectF& bounds)
{
    InkAgainstBounds ink;
    for (int y = 0; y < canvas.Height(); ++y)
        for (int x = 0; x < canvas.Width(); ++x) {
            if ((canvas.GetPixel(float(x), float(y)) & 0xffffff) == 0xffffff)
                continue;
            ++ink.inked;
            if (x + 0.5f < bounds.x1 || x - 0.5f > bounds.x2 || y + 0.5f < bounds.y1 ||
                y - 0.5f > bounds.y2)
                ++ink.outside;
        }
    return ink;
}

}  // namespace Mirelon::Mapping::test
