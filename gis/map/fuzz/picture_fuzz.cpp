// Coverage-guided fuzzing of pictures read from a map's bytes. The input is
//   one byte of options: bit 0 reads the rest as PNG data, else as a picture section as picture
//   symbols store it; bits 1-2 pick the symbol that draws it (picture marker, picture fill,
//   picture line, or the canvas's own transformed blit); bit 3 turns the map 30 degrees;
//   then the picture's bytes, whose last 12 bytes (when there are more than 12) also give a
//   transparent colour, a scale code and an angle code (scales and angles a symbol may hold,
//   infinite and not-a-number ones included).
// The picture is decoded; a GisException or a refused PNG is a fine end. A picture decoded is
// recoloured, prepared and drawn once onto a small raster canvas. Findings are crashes, sanitizer
// reports, leaks, hangs and allocations above the run's limit.
//
// With PICTURE_FUZZ_SEEDS=<folder> set, the harness writes its seed corpus (a picture section
// of every format and a few PNG pictures) into that folder and exits.
#include "gis/draw/bitmap_pixels.h"
#include "gis/draw/png_picture.h"
#include "gis/map/fuzz/draw_fuzz_support.h"
#include "gis/map/picture_symbols.h"
#include "gis/system/gis_exception.h"
#include "platform/png_file.h"
#include "platform/surface.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

using namespace Mirelon;
using namespace Mirelon::Mapping;

namespace {

double scale_of(uint8_t code)
{
    static const double scales[] = {1, 0.5, 2, 0.01, 3.7, 40, 0, -1, 1e-9, 1e9,
                                    std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()};
    return code < std::size(scales) ? scales[code] : code / 16.0;
}

double angle_of(uint8_t code)
{
    static const double angles[] = {0, 90, -45, 1e300, -1e18, std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()};
    return code < std::size(angles) ? angles[code] : code * 3.7;
}

uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void run(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    const uint8_t options = data[0];
    ++data;
    --size;
    Colour transparent = 0;
    double scaleX = 1, scaleY = 1, angle = 0;
    if (size > 12) {
        const uint8_t* tail = data + size - 12;
        transparent = get32(tail);
        scaleX = scale_of(tail[4]);
        scaleY = scale_of(tail[5]);
        angle = angle_of(tail[6]);
    }

    std::unique_ptr<Display::Bitmap> picture;
    if (options & 1) {
        picture = std::make_unique<Display::Bitmap>();
        if (!Display::LoadPngFromMemory(data, size, *picture))
            return;
    } else {
        const std::vector<uint8_t> bytes(data, data + size);
        System::MemoryStream stream(ravel::blob_t(bytes.data(), bytes.size()));
        try {
            picture = ReadPicture(stream);
        } catch (const GisException&) {
            return;
        }
    }

    draw_fuzz::stage_t stage;
    if (options & 8)
        stage.transformation->SetRotation(30);
    switch ((options >> 1) & 3) {
    case 0: {
        PictureMarkerSymbol marker;
        marker.SetSource(std::move(picture));
        marker.SetTransparentColor(transparent);
        marker.SetBackgroundColor(transparent ^ 0x00ffffff);
        marker.SetAngle(angle);
        marker.SetSize(std::isfinite(scaleX) ? 4 * scaleX : scaleX);
        Symbol::Draw(marker, stage.context, draw_fuzz::shapes()[0]);
        break;
    }
    case 1: {
        PictureFillSymbol fill;
        fill.Pattern().SetSource(std::move(picture));
        fill.Pattern().SetTransparentColor(transparent);
        fill.Pattern().SetScaleX(scaleX);
        fill.Pattern().SetScaleY(scaleY);
        Symbol::Draw(fill, stage.context, draw_fuzz::shapes()[2]);
        break;
    }
    case 2: {
        PictureLineSymbol line;
        line.Pattern().SetSource(std::move(picture));
        line.Pattern().SetForegroundColor(transparent);
        line.Pattern().SetScaleX(scaleX);
        line.Pattern().SetScaleY(scaleY);
        line.SetWidth(std::isfinite(scaleY) ? 3 * scaleY : scaleY);
        Symbol::Draw(line, stage.context, draw_fuzz::shapes()[1]);
        break;
    }
    default: {
        Display::Bitmap whole(picture->height, picture->width, Display::kBitmap32);
        if (!Display::ConvertBitmapTo32(whole, *picture))
            return;
        Display::TintBitmap(whole, transparent, ~transparent);
        stage.canvas.DrawBitmapTransformed(&whole, {32, 32}, angle, (options & 16) != 0, 200, scaleX,
                                           scaleY, (options & 32) != 0, (options & 64) != 0);
        stage.canvas.DrawBitmap(&whole, Display::RectF(4, 4, 60, 44), (options & 16) != 0, 255);
        break;
    }
    }
}

std::vector<uint8_t> section_bytes(const Display::Bitmap& picture, uint8_t options)
{
    System::MemoryStream stream;
    WritePicture(picture, stream);
    std::vector<uint8_t> bytes{options};
    bytes.insert(bytes.end(), stream.Data(), stream.Data() + stream.Length());
    return bytes;
}

void write_seeds(const std::filesystem::path& folder)
{
    int n = 0;
    for (int32_t format = Display::kBitmap1; format <= Display::kBitmap32; ++format) {
        Display::Bitmap picture(3, 5, format);
        for (size_t i = 0; i < picture.RowBytes() * 3; ++i)
            picture.pixels[i] = uint8_t(0x31 * i + format);
        for (int i = 0; i < Display::Bitmap::PaletteSize(format); ++i)
            picture.palette[i] = 0xff000000u | uint32_t(i * 0x10203);
        for (const uint8_t options : {0, 2, 4, 6, 0x1e})
            draw_fuzz::write_seed(folder, "section" + std::to_string(n++), section_bytes(picture, options));
    }
    for (const bool alpha : {false, true}) {
        auto surface = platform::Surface::Create(6, 4, platform::PixelFormat::Bgra32, platform::RowOrder::TopDown,
                                                 platform::SurfaceRole::DibSection);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x)
                surface->WritePixel(x, y, platform::MakeArgb(alpha ? uint8_t(40 * x) : 255, uint8_t(50 * x),
                                                             uint8_t(60 * y), 90));
        const std::vector<uint8_t> png =
            platform::EncodePng(*surface, alpha ? platform::PngAlpha::Keep : platform::PngAlpha::Opaque);
        for (const uint8_t options : {1, 3, 5, 7}) {
            std::vector<uint8_t> bytes{options};
            bytes.insert(bytes.end(), png.begin(), png.end());
            draw_fuzz::write_seed(folder, "png" + std::to_string(n++), bytes);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (const char* folder = std::getenv("PICTURE_FUZZ_SEEDS")) {
        write_seeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    run(data, size);
    return 0;
}
