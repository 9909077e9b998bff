/*
 * Allocates pixel memory for surfaces and maps coordinates counted from the top onto it. The
 * factories all end in Make, which checks the size, works out the row stride and passes a zeroed
 * buffer to the private constructor. Pixel access goes through Row, which alone deals with the row
 * order, and then encodes or decodes bytes by format.
 */
#include "platform/surface.h"

#include <cstring>
#include <new>

#include "platform/object_counts.h"

namespace platform {

std::shared_ptr<Surface> Surface::Create(int width, int height, PixelFormat format, RowOrder order,
                                         SurfaceRole role) {
    return Make(width, height, format, order, role, true);
}

std::shared_ptr<Surface> Surface::CreateStock(int width, int height, PixelFormat format) {
    return Make(width, height, format, RowOrder::TopDown, SurfaceRole::CompatibleBitmap, false);
}

std::shared_ptr<Surface> Surface::Make(int width, int height, PixelFormat format, RowOrder order,
                                       SurfaceRole role, bool counted) {
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return nullptr;
    // The side limit keeps this arithmetic within int: 32767 * 32 + 31 is 1048575. Three 16-bit
    // pixels take 48 bits, which round up to two 32-bit words, a stride of 8 bytes.
    const int bits_per_pixel = format == PixelFormat::Bgra32 ? 32 : 16;
    // Rows padded to 32 bits.
    const int stride = ((width * bits_per_pixel + 31) / 32) * 4;
    // Multiplied as size_t because the largest product, 131068 * 32767, exceeds int; the kMaxBytes
    // check needs the true size.
    const std::size_t bytes = std::size_t(stride) * std::size_t(height);
    if (bytes > kMaxBytes) return nullptr;
    // With nothrow a failed allocation gives null instead of an exception, and the trailing ()
    // zeroes the bytes.
    std::unique_ptr<std::uint8_t[]> bits(new (std::nothrow) std::uint8_t[bytes]());
    if (!bits) return nullptr;
    return std::shared_ptr<Surface>(
        new Surface(width, height, format, order, role, stride, std::move(bits), counted));
}

Surface::Surface(int width, int height, PixelFormat format, RowOrder order, SurfaceRole role,
                 int stride, std::unique_ptr<std::uint8_t[]> bits, bool counted)
    : width_(width),
      height_(height),
      format_(format),
      order_(order),
      role_(role),
      stride_(stride),
      bits_(std::move(bits)),
      counted_(counted) {
    if (counted_) detail::CountCreated(ObjectKind::Surface);
}

Surface::~Surface() {
    // Tests the flag the constructor tested, so created and deleted counts stay paired.
    if (counted_) detail::CountDeleted(ObjectKind::Surface);
}

std::uint8_t* Surface::Row(int y) {
    return const_cast<std::uint8_t*>(static_cast<const Surface*>(this)->Row(y));
}

const std::uint8_t* Surface::Row(int y) const {
    if (y < 0 || y >= height_) return nullptr;
    // With height 4, row 0 of a BottomUp surface is memory row 3.
    const int memory_row = order_ == RowOrder::TopDown ? y : height_ - 1 - y;
    return bits_.get() + std::size_t(memory_row) * std::size_t(stride_);
}

bool Surface::ReadPixel(int x, int y, Argb* pixel) const {
    const std::uint8_t* row = Row(y);
    // Row has already rejected a bad y; x must pass before a pixel address is formed.
    if (!row || x < 0 || x >= width_) return false;
    if (format_ == PixelFormat::Bgra32) {
        const std::uint8_t* p = row + std::size_t(x) * 4;
        *pixel = MakeArgb(p[3], p[2], p[1], p[0]);
    } else {
        const std::uint8_t* p = row + std::size_t(x) * 2;
        *pixel = Rgb565ToArgb(std::uint16_t(p[0] | (p[1] << 8)));
    }
    return true;
}

bool Surface::WritePixel(int x, int y, Argb pixel) {
    std::uint8_t* row = Row(y);
    if (!row || x < 0 || x >= width_) return false;
    if (format_ == PixelFormat::Bgra32) {
        std::uint8_t* p = row + std::size_t(x) * 4;
        p[0] = std::uint8_t(pixel);
        p[1] = std::uint8_t(pixel >> 8);
        p[2] = std::uint8_t(pixel >> 16);
        p[3] = std::uint8_t(pixel >> 24);
    } else {
        const std::uint16_t v = ArgbToRgb565(pixel);
        std::uint8_t* p = row + std::size_t(x) * 2;
        p[0] = std::uint8_t(v);
        p[1] = std::uint8_t(v >> 8);
    }
    return true;
}

void Surface::Fill(Argb pixel) {
    for (int y = 0; y < height_; ++y) {
        // Padding bytes at the row ends are left as they were.
        for (int x = 0; x < width_; ++x) WritePixel(x, y, pixel);
    }
}

std::shared_ptr<Surface> CreateDibSection(int width, int height, PixelFormat format,
                                          RowOrder order) {
    return Surface::Create(width, height, format, order, SurfaceRole::DibSection);
}

}  // namespace platform
