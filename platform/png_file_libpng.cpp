// PNG input and output through libpng. Output is written to memory first so that a failed encode
// leaves no file; input is read from memory.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// --- Reading.

// Gamma of pictures that state none, and of the screen they are shown on.
constexpr double kDefaultFileGamma = 0.45455;
constexpr double kScreenGamma = 2.2;

// The memory reader and what the decode has to release. Lives in the caller's frame, so that
// its members keep their values across libpng's longjmp.
struct ReadState {
    const std::uint8_t* start;
    const std::uint8_t* position;
    const std::uint8_t* end;
    bool animated;      // an animation control chunk came before the image data
    png_bytep* rows;    // row pointers, malloc'd
};

void ReadFromMemory(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
    if (length > std::size_t(state->end - state->position)) png_error(png, "PNG read error");
    std::memcpy(data, state->position, length);
    state->position += length;
}

// libpng hands every chunk it does not know to this function; "acTL" marks an animated picture,
// which this reader does not show (libpng would show only its default image).
int OnUnknownChunk(png_structp png, png_unknown_chunkp chunk) {
    if (std::memcmp(chunk->name, "acTL", 4) == 0) {
        static_cast<ReadState*>(png_get_user_chunk_ptr(png))->animated = true;
    }
    return 1;  // handled: nothing is kept
}

// Deflate writes a byte of output for at most every 1/1032 of a byte of input (a 258-byte match
// in two bits), so data of n bytes holds at most 1032 n bytes of image rows.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Whether data of `length` bytes can hold the rows of the picture its header describes: every
// pixel's bits at least, filter bytes and interlacing only add to that. A header claiming more
// is damage, refused before memory is asked for it.
bool DataCanHoldImage(png_structp png, png_infop info, std::size_t length) {
    const std::uint64_t bits = std::uint64_t(png_get_image_width(png, info)) *
                               png_get_image_height(png, info) * png_get_channels(png, info) *
                               png_get_bit_depth(png, info);
    return bits / 8 <= kMaxDeflateRatio * std::uint64_t(length);
}

// Asks the caller for the pixel memory. A callback that throws gets its exception back, after the
// read structures are released: no libpng frame lies between here and the caller.
std::uint8_t* AskForMemory(const PngRowMemory& memory, std::uint32_t width, std::uint32_t height,
                           int bytesPerPixel, png_structp* png, png_infop* info) {
    try {
        return memory(width, height, bytesPerPixel);
    } catch (...) {
        png_destroy_read_struct(png, info, nullptr);
        throw;
    }
}

// The whole libpng read, C-style: nothing with a destructor lives in this frame, so libpng's
// longjmp out of an error leaves nothing behind but what the error branch releases.
bool DecodeRows(ReadState* state, const PngRowMemory* memory) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::free(state->rows);
        state->rows = nullptr;
        return false;
    }
    png_set_user_limits(png, kMaxPngSide, kMaxPngSide);
    png_set_read_fn(png, state, ReadFromMemory);
    png_set_read_user_chunk_fn(png, state, OnUnknownChunk);
    png_read_info(png, info);
    if (!DataCanHoldImage(png, info, std::size_t(state->end - state->start))) {
        png_error(png, "image data too short for its size");
    }

    const png_byte colourType = png_get_color_type(png, info);
    const png_byte bitDepth = png_get_bit_depth(png, info);
    png_set_bgr(png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(png);
    }
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (bitDepth == 16) png_set_strip_16(png);
    if (bitDepth < 8) png_set_packing(png);
    double fileGamma = kDefaultFileGamma;
    if (!png_get_gAMA(png, info, &fileGamma)) fileGamma = kDefaultFileGamma;
    png_set_gamma(png, kScreenGamma, fileGamma);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    if (state->animated) png_error(png, "animated PNG");
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const png_size_t rowBytes = png_get_rowbytes(png, info);
    if (width == 0 || height == 0 || rowBytes % width != 0) png_error(png, "bad row size");
    const int bytesPerPixel = int(rowBytes / width);
    if (bytesPerPixel != 3 && bytesPerPixel != 4) png_error(png, "unexpected pixel size");
    // Device-independent rows: padded to 32 bits, the picture's first row last in memory.
    const std::size_t stride = (std::size_t(width) * std::size_t(bytesPerPixel) + 3) & ~std::size_t(3);
    std::uint8_t* pixels = AskForMemory(*memory, width, height, bytesPerPixel, &png, &info);
    if (!pixels) png_error(png, "no memory for the picture");
    state->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
    if (!state->rows) png_error(png, "no memory for the rows");
    for (png_uint_32 i = 0; i < height; ++i) {
        state->rows[i] = pixels + std::size_t(height - 1 - i) * stride;
    }
    png_read_image(png, state->rows);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(state->rows);
    state->rows = nullptr;
    return true;
}

}  // namespace

bool DecodePng(const std::uint8_t* data, std::size_t length, const PngRowMemory& memory) {
    constexpr std::size_t kSignatureBytes = 8;
    if (!data || length <= kSignatureBytes || png_sig_cmp(data, 0, kSignatureBytes) != 0) {
        return false;
    }
    ReadState state{data, data, data + length, false, nullptr};
    return DecodeRows(&state, &memory);
}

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
    // Close-on-exec ("e"): a program started while the file is written must not inherit it.
    std::FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const bool closed = std::fclose(f) == 0;
    return written && closed;
}

}  // namespace platform
