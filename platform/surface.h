// Pixel surfaces: rectangles of pixel memory that device contexts draw into and that callers may
// address directly.
//
// Memory layout: rows are padded to a multiple of 4 bytes (Stride()). Bgra32 pixels are the bytes
// blue, green, red, alpha; Rgb565 pixels are little-endian 16-bit words with red in bits 11-15,
// green in bits 5-10 and blue in bits 0-4. A TopDown surface keeps the top row first in memory, a
// BottomUp surface the bottom row (the device-independent bitmap order). Drawing coordinates always
// have row 0 at the top; Row(y) hides the memory order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

enum class PixelFormat { Bgra32, Rgb565 };
enum class RowOrder { TopDown, BottomUp };

// What a surface was made for. A compatible bitmap matches a device context's format and is only
// drawn on through device contexts; a DIB section has a format the caller chose and its pixels are
// also addressed directly by the caller. Both keep their pixels in process memory.
enum class SurfaceRole { CompatibleBitmap, DibSection };

// A pixel as one word 0xAARRGGBB: the four Bgra32 bytes read as a little-endian 32-bit value.
using Argb = std::uint32_t;

constexpr Argb MakeArgb(std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return (Argb(a) << 24) | (Argb(r) << 16) | (Argb(g) << 8) | Argb(b);
}

// rgb565 conversions: narrowing drops the low bits; widening shifts back without filling them, so
// white reads back as (248, 252, 248).
constexpr std::uint16_t ArgbToRgb565(Argb c) {
    return std::uint16_t((((c >> 16) & 0xff) >> 3) << 11 | (((c >> 8) & 0xff) >> 2) << 5 |
                         ((c & 0xff) >> 3));
}
constexpr Argb Rgb565ToArgb(std::uint16_t p) {
    return MakeArgb(0xff, std::uint8_t((p >> 11) << 3), std::uint8_t(((p >> 5) & 0x3f) << 2),
                    std::uint8_t((p & 0x1f) << 3));
}

class Surface {
public:
    // Largest width or height accepted, and the largest pixel memory, in bytes.
    static constexpr int kMaxSide = 32767;
    static constexpr std::size_t kMaxBytes = std::size_t(1) << 30;

    // A new surface with every byte 0, or null when a side is not in 1..kMaxSide or the memory
    // would exceed kMaxBytes.
    static std::shared_ptr<Surface> Create(int width, int height, PixelFormat format,
                                           RowOrder order, SurfaceRole role);
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    int Width() const { return width_; }
    int Height() const { return height_; }
    PixelFormat Format() const { return format_; }
    RowOrder Order() const { return order_; }
    SurfaceRole Role() const { return role_; }
    int BitsPerPixel() const { return format_ == PixelFormat::Bgra32 ? 32 : 16; }
    int Stride() const { return stride_; }  // bytes per row in memory, positive
    std::size_t ByteSize() const { return std::size_t(stride_) * std::size_t(height_); }

    // The first row in memory (the bottom row of a BottomUp surface).
    std::uint8_t* Bits() { return bits_.get(); }
    const std::uint8_t* Bits() const { return bits_.get(); }

    // Row y counted from the top, or null outside 0..Height()-1.
    std::uint8_t* Row(int y);
    const std::uint8_t* Row(int y) const;

    // The pixel at (x, y) (row 0 at the top); rgb565 pixels read with alpha 0xff. Outside the
    // surface: false, and nothing is read or written.
    bool ReadPixel(int x, int y, Argb* pixel) const;
    bool WritePixel(int x, int y, Argb pixel);

    // Every pixel set to the value (rgb565 surfaces take the narrowed colour).
    void Fill(Argb pixel);

    // As Create, but not counted among the live objects: the default surface each memory device
    // context holds until the caller selects one.
    static std::shared_ptr<Surface> CreateStock(int width, int height, PixelFormat format);

private:
    static std::shared_ptr<Surface> Make(int width, int height, PixelFormat format, RowOrder order,
                                         SurfaceRole role, bool counted);
    Surface(int width, int height, PixelFormat format, RowOrder order, SurfaceRole role, int stride,
            std::unique_ptr<std::uint8_t[]> bits, bool counted);

    int width_;
    int height_;
    PixelFormat format_;
    RowOrder order_;
    SurfaceRole role_;
    int stride_;
    std::unique_ptr<std::uint8_t[]> bits_;
    bool counted_;
};

// A surface whose pixels the caller addresses directly.
std::shared_ptr<Surface> CreateDibSection(int width, int height, PixelFormat format,
                                          RowOrder order);

}  // namespace platform
