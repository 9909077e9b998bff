#include "db/compress/raster_opacity.h"

#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using bytes_t = std::vector<std::uint8_t>;

bytes_t decoded(const bytes_t& coded, std::int32_t width, std::int32_t height) {
    bytes_t mask(static_cast<std::size_t>(width * height), 0x11);
    opacity_decode(coded.data(), coded.size(), width, height, mask.data());
    return mask;
}

TEST(RasterOpacity, ConstantMasksAreOneByte) {
    bytes_t coded;
    ASSERT_TRUE(opacity_encode_mask(bytes_t(64, 255).data(), 8, 8, coded));
    EXPECT_EQ(coded, (bytes_t{23}));
    ASSERT_TRUE(opacity_encode_mask(bytes_t(64, 0).data(), 8, 8, coded));
    EXPECT_EQ(coded, (bytes_t{15}));
    EXPECT_EQ(decoded({23}, 8, 8), bytes_t(64, 255));
    EXPECT_EQ(decoded({15}, 8, 8), bytes_t(64, 0));
    // Bit 2 set, bits 3 and 4 clear: the value follows in 8 bits.
    EXPECT_EQ(decoded({0x04, 0x80}, 2, 2), bytes_t(4, 0x80));
}

TEST(RasterOpacity, HalfAndHalfMaskCodesOnePositionAndOffsetsOfZero) {
    // 4 x 2, left half 0, right half 255. Change points (2, 0) and (2, 1); rows 0 and 1 pair, so
    // (2, 1) is the successor of (2, 0) with offset 0. Bits:
    //   head 27 = 0x1B; n = 1: 0x01; positions: count 1 (0x01), mode bit 1, position 2 in
    //   bitlen(7) = 3 bits (0 1 0); flags: 1 (every entry has a successor); value code: k = 1
    //   (varint 0x01), f = 1 (varint 0x01), symbol 0 in 1 bit; the offset costs no bits.
    //   bits 24-31: 1 0 1 0 1 1 0 0 = 0x35; bits 32-39: f's first bits at 37 = 0x20; bits 40-45 = 0.
    const bytes_t mask = {0, 0, 255, 255, 0, 0, 255, 255};
    const bytes_t golden = {0x1B, 0x01, 0x01, 0x35, 0x20, 0x00};
    bytes_t coded;
    ASSERT_TRUE(opacity_encode_mask(mask.data(), 4, 2, coded));
    EXPECT_EQ(coded, golden);
    EXPECT_EQ(decoded(golden, 4, 2), mask);
}

TEST(RasterOpacity, GapCodedPositionListReadsBack) {
    // 4 x 1 starting transparent; positions in mode 0: count 2, mode 0, ignored bit, value code
    // k = 1, f = 2, symbol 2 (c = 1: the value 1) in 2 bits; two gaps of 1: positions 1 and 3.
    //   0x1B, n = 0x00, count 0x02; bit 24 mode 0, bit 25 ignored, k = 1 at bits 26-33 (0x04),
    //   f = 2 at bits 34-41 (bit 35: 0x08), symbol 2 at bits 42-43 (bit 43: 0x08).
    EXPECT_EQ(decoded({0x1B, 0x00, 0x02, 0x04, 0x08, 0x08}, 4, 1), (bytes_t{0, 255, 255, 0}));
}

TEST(RasterOpacity, EmptyGapCodedListStillCarriesItsValueCode) {
    // 2 x 2, columns 0 and 255 in both rows: (1, 0) positioned, (1, 1) its successor, offset 0.
    // The flags are sent as 0 0, v = 0 and an empty list over n = 1 in mode 0, whose value code
    // says k = 0 (no symbols): the one flag is 1 - v = 1. Bits:
    //   0x1B; n = 0x01; positions: count 0x01, bit 24 mode 1, position 1 in 2 bits (bit 25);
    //   bits 27, 28: 0 0; bit 29: v = 0; count 0 at bits 30-37; bit 38 mode 0; bit 39 ignored;
    //   k = 0 at bits 40-47; then the offset code: k = 1 (0x01), f = 1 (0x01), symbol 0 in bit 64.
    const bytes_t coded = {0x1B, 0x01, 0x01, 0x03, 0x00, 0x00, 0x01, 0x01, 0x00};
    EXPECT_EQ(decoded(coded, 2, 2), (bytes_t{0, 255, 0, 255}));
}

TEST(RasterOpacity, MasksRoundTrip) {
    struct case_t {
        const char* name;
        std::int32_t width;
        std::int32_t height;
        std::function<bool(std::int32_t, std::int32_t)> opaque;
    };
    const case_t cases[] = {
        {"single hole", 16, 16, [](std::int32_t x, std::int32_t y) { return !(x == 5 && y == 7); }},
        {"hole at row end", 16, 16, [](std::int32_t x, std::int32_t y) { return !(x == 15 && y == 3); }},
        {"disc", 64, 64, [](std::int32_t x, std::int32_t y) { return (x - 30) * (x - 30) + (y - 33) * (y - 33) < 400; }},
        {"stripes", 32, 32, [](std::int32_t x, std::int32_t) { return (x / 3) % 2 == 0; }},
        {"edge at column 0", 8, 8, [](std::int32_t, std::int32_t y) { return y >= 4; }},
        {"diagonal", 40, 24, [](std::int32_t x, std::int32_t y) { return x > y + 3; }},
        {"two shapes", 50, 30, [](std::int32_t x, std::int32_t y) { return (x < 10 && y > 5) || (x > 20 && x < 35 && y < 20); }},
    };
    for (const auto& c : cases) {
        bytes_t mask(static_cast<std::size_t>(c.width * c.height));
        for (std::int32_t y = 0; y < c.height; ++y)
            for (std::int32_t x = 0; x < c.width; ++x) mask[static_cast<std::size_t>(y * c.width + x)] = c.opaque(x, y) ? 255 : 0;
        bytes_t coded;
        ASSERT_TRUE(opacity_encode_mask(mask.data(), c.width, c.height, coded)) << c.name;
        EXPECT_LT(coded.size(), mask.size()) << c.name;
        EXPECT_EQ(decoded(coded, c.width, c.height), mask) << c.name;
    }
}

TEST(RasterOpacity, ThinAndAlternatingMasksRoundTripOrStayRaw) {
    // Masks one pixel wide or high, alternating every pixel, row or column, and masks with a
    // single differing pixel at either end: coded ones come back exactly; the rest stay raw.
    struct shape_t {
        const char* name;
        std::function<bool(std::int32_t, std::int32_t, std::int32_t, std::int32_t)> opaque;
    };
    const shape_t shapes[] = {
        {"all clear", [](std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return false; }},
        {"all opaque", [](std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return true; }},
        {"alternate columns", [](std::int32_t x, std::int32_t, std::int32_t, std::int32_t) { return x % 2 == 1; }},
        {"alternate rows", [](std::int32_t, std::int32_t y, std::int32_t, std::int32_t) { return y % 2 == 0; }},
        {"checkerboard", [](std::int32_t x, std::int32_t y, std::int32_t, std::int32_t) { return (x + y) % 2 == 1; }},
        {"first pixel only", [](std::int32_t x, std::int32_t y, std::int32_t, std::int32_t) { return x == 0 && y == 0; }},
        {"last pixel only",
         [](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) { return x == w - 1 && y == h - 1; }},
    };
    std::int32_t coded_count = 0;
    for (const std::int32_t width : {1, 2, 3, 33})
        for (const std::int32_t height : {1, 2, 40})
            for (const auto& shape : shapes) {
                bytes_t mask(static_cast<std::size_t>(width * height));
                for (std::int32_t y = 0; y < height; ++y)
                    for (std::int32_t x = 0; x < width; ++x)
                        mask[static_cast<std::size_t>(y * width + x)] = shape.opaque(x, y, width, height) ? 255 : 0;
                bytes_t coded;
                if (!opacity_encode_mask(mask.data(), width, height, coded)) continue;
                ++coded_count;
                EXPECT_LT(coded.size(), mask.size()) << shape.name << " " << width << " x " << height;
                EXPECT_EQ(decoded(coded, width, height), mask) << shape.name << " " << width << " x " << height;
            }
    EXPECT_GT(coded_count, 40);
    // One pixel cannot be coded in fewer bytes than itself.
    bytes_t coded;
    const bytes_t one = {255};
    EXPECT_FALSE(opacity_encode_mask(one.data(), 1, 1, coded));
}

TEST(RasterOpacity, GreyOrNoisyMasksStayRaw) {
    bytes_t grey(64, 255);
    grey[3] = 128;  // row 0
    bytes_t coded = {1, 2, 3};
    EXPECT_FALSE(opacity_encode_mask(grey.data(), 8, 8, coded));
    EXPECT_EQ(coded, (bytes_t{1, 2, 3}));
    grey[3] = 255;
    grey[60] = 1;
    EXPECT_FALSE(opacity_encode_mask(grey.data(), 8, 8, coded));
    // A checkerboard of a 1 x 2 mask: two positions cost more than the two bytes.
    const bytes_t tiny = {0, 255};
    EXPECT_FALSE(opacity_encode_mask(tiny.data(), 2, 1, coded));
}

TEST(RasterOpacity, DamagedStreamsRaise) {
    struct case_t {
        const char* name;
        bytes_t coded;
        const char* error;
    };
    // Masks of 4 x 2 pixels.
    const case_t cases[] = {
        // A position count of 9 over 8 pixels.
        {"count past the mask", {0x1B, 0x00, 0x09, 0x01}, "opacity stream damaged"},
        // n = 1; positions: count 1, mode 1, position 3 (bits 1 1 0); flags 1; value code k = 1,
        // f = 2, symbol 2 (c = 1: offset +1): the successor of (3, 0) would be column 4.
        {"successor outside its row", {0x1B, 0x01, 0x01, 0x37, 0x40, 0x40}, "opacity stream damaged"},
        // Gap-coded positions whose value code claims k = 67 symbols (0x43 from bit 26).
        {"too many symbols", {0x1B, 0x00, 0x02, 0x0C, 0x01}, "opacity stream damaged"},
        // The same with k = 1 and an 8-bit symbol field.
        {"wide symbols", {0x1B, 0x00, 0x02, 0x04, 0x20, 0x00}, "opacity stream damaged"},
        // Gap-coded positions whose value code (k = 1, f = 2) has symbol 3 (c = 1, negative):
        // a gap of -2 would mark a pixel before the mask.
        {"negative gap", {0x1B, 0x00, 0x02, 0x04, 0x08, 0x0C}, "opacity stream damaged"},
        {"cut", {0x1B, 0x01}, "bit stream overrun"},
    };
    for (const auto& c : cases) {
        bytes_t mask(8);
        EXPECT_EQ(engine_error_of([&] { opacity_decode(c.coded.data(), c.coded.size(), 4, 2, mask.data()); }), c.error)
            << c.name;
    }
    // A mask of no pixels, or a negative side, is refused before anything is read or written.
    for (const auto& [width, height] : {std::pair{0, 2}, std::pair{4, 0}, std::pair{-1, 2}, std::pair{4, -3}}) {
        bytes_t mask(8, 0x11);
        const bytes_t opaque = {23};
        EXPECT_EQ(engine_error_of([&] { opacity_decode(opaque.data(), opaque.size(), width, height, mask.data()); }),
                  "opacity stream damaged")
            << width << " x " << height;
        EXPECT_EQ(mask, bytes_t(8, 0x11));
    }
    // Damaged real streams decode to some mask or raise; they never read or write out of bounds.
    bytes_t disc(48 * 40);
    for (std::int32_t y = 0; y < 40; ++y)
        for (std::int32_t x = 0; x < 48; ++x) disc[static_cast<std::size_t>(y * 48 + x)] = (x - 20) * (x - 20) + (y - 18) * (y - 18) < 200 ? 255 : 0;
    bytes_t coded;
    ASSERT_TRUE(opacity_encode_mask(disc.data(), 48, 40, coded));
    std::mt19937 random(4);
    for (int trial = 0; trial < 300; ++trial) {
        bytes_t bad = coded;
        bad[random() % bad.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
        if (trial % 3 == 0) bad.resize(random() % bad.size());
        bytes_t mask(48 * 40);
        engine_error_of([&] { opacity_decode(bad.data(), bad.size(), 48, 40, mask.data()); });
    }
}

}  // namespace
}  // namespace kvd
