#include "db/compress/raster_entry.h"

#include "db/compress/compressor.h"
#include "db/compress/raster_stream.h"
#include "db/runtime/arena.h"
#include "db/engine/raster_value.h"
#include "db/engine/slots.h"
#include "db/engine/tests/engine_error_text.h"
#include "db/compress/tests/raster_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvd {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using testing::store_and_read;

raster_t make_raster(std::int32_t width, std::int32_t height, const bytes_t& mask) {
    raster_t raster;
    raster.set_width(width);
    raster.set_height(height);
    raster.set_channels(1);
    raster.set_bits_per_pixel(8);
    raster.set_mode(raster_t::colour_mode);
    bytes_t pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
    raster.pixels() = ravel::blob_t(pixels.data(), pixels.size());
    raster.alpha() = ravel::blob_t(mask.data(), mask.size());
    return raster;
}

bytes_t full_mask(const raster_t& raster) {
    raster_t level;
    raster_build_pyramid_level(raster, level, 0);
    return bytes_t(level.alpha().data(), level.alpha().data() + level.alpha().size());
}

// A value read back carries its opacity coded (shorter than its mask). Written back as it was
// read (a client copying a raster to another row or table), it must keep that mask: taken for a
// short raw opacity, the coded bytes were padded with transparent pixels and stored as the mask.
TEST(RasterEntryAudit, ValueReadBackAndStoredAgainKeepsItsMask) {
    struct case_t {
        const char* name;
        std::int32_t width;
        std::int32_t height;
        std::int32_t opaque_from;  // pixels x + y >= opaque_from are opaque
    };
    const case_t cases[] = {
        {"wavelet pixels, mixed mask", 16, 16, 9},
        {"raw pixels (not square), mixed mask", 24, 10, 7},
        {"wavelet pixels, all opaque", 16, 16, 0},
        {"raw pixels, all transparent", 12, 5, 1000},
    };
    for (const case_t& c : cases) {
        bytes_t mask(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height));
        for (std::int32_t y = 0; y < c.height; ++y)
            for (std::int32_t x = 0; x < c.width; ++x)
                mask[static_cast<std::size_t>(y * c.width + x)] = x + y >= c.opaque_from ? 255 : 0;
        const raster_t once = store_and_read(make_raster(c.width, c.height, mask));
        ASSERT_LT(once.alpha().size(), mask.size()) << c.name;
        ASSERT_EQ(full_mask(once), mask) << c.name;
        const raster_t twice = store_and_read(once);
        EXPECT_EQ(twice.pixel_coding(), once.pixel_coding()) << c.name;
        EXPECT_EQ(bytes_t(twice.pixels().data(), twice.pixels().data() + twice.pixels().size()),
                  bytes_t(once.pixels().data(), once.pixels().data() + once.pixels().size()))
            << c.name;
        EXPECT_EQ(full_mask(twice), mask) << c.name;
    }
}

// The slot a value read back is written into names its opacity coded, as the value carries it:
// the column stores it with the coded flag, and the bytes are those read, not a copy padded
// to the mask.
TEST(RasterEntryAudit, ValueWrittenBackAsReadKeepsItsOpacityCodedInTheSlot) {
    for (const std::int32_t width : {16, 24}) {
        const std::int32_t height = width == 16 ? 16 : 10;
        bytes_t mask(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (std::int32_t y = 0; y < height; ++y)
            for (std::int32_t x = 0; x < width; ++x)
                mask[static_cast<std::size_t>(y * width + x)] = x + y < 9 ? 255 : 0;
        const raster_t once = store_and_read(make_raster(width, height, mask));
        const bytes_t coded(once.alpha().data(), once.alpha().data() + once.alpha().size());
        ASSERT_LT(coded.size(), mask.size()) << width;
        raster_handle_t source;
        source.init();
        source.assign(once);
        raster_handle_t slot;
        slot.init();
        slot.copy(source, nullptr, true);
        EXPECT_EQ(slot.coded_opacity_size, static_cast<std::int32_t>(coded.size())) << width;
        EXPECT_EQ(slot.raw_opacity_size, 0u) << width;
        ASSERT_EQ(slot.total_size, slot.pixel_size + coded.size()) << width;
        EXPECT_EQ(bytes_t(slot.data + slot.pixel_size, slot.data + slot.total_size), coded) << width;
        slot.clear();
    }
}

// Raw pixels of fewer than 8 bits hold more pixels than bytes: a bilevel image of 64 x 32 pixels
// at one bit each is 256 bytes, and its mask of 2048 bytes is still its own size, not larger.
TEST(RasterEntryAudit, PyramidOfARasterOfFewerThanEightBitsKeepsItsMask) {
    for (const std::int32_t bits : {1, 2, 4}) {
        const std::int32_t width = 64;
        const std::int32_t height = 32;
        bytes_t mask(static_cast<std::size_t>(width * height), 255);
        for (std::int32_t y = 0; y < height; ++y)
            for (std::int32_t x = 0; x < y; ++x) mask[static_cast<std::size_t>(y * width + x)] = 0;
        raster_t raster = make_raster(width, height, mask);
        raster.set_bits_per_pixel(bits);
        const bytes_t pixels(static_cast<std::size_t>(width * height * bits / 8), 0x5A);
        raster.pixels() = ravel::blob_t(pixels.data(), pixels.size());
        const raster_t back = store_and_read(raster);
        ASSERT_LT(back.alpha().size(), mask.size()) << bits;
        raster_t level;
        raster_build_pyramid_level(back, level, 0);
        EXPECT_EQ(level.width(), width) << bits;
        EXPECT_EQ(level.height(), height) << bits;
        EXPECT_EQ(level.bits_per_pixel(), bits);
        EXPECT_EQ(bytes_t(level.pixels().data(), level.pixels().data() + level.pixels().size()), pixels) << bits;
        EXPECT_EQ(bytes_t(level.alpha().data(), level.alpha().data() + level.alpha().size()), mask) << bits;
        // Read back and stored again, it keeps pixels and mask.
        const raster_t twice = store_and_read(back);
        EXPECT_EQ(bytes_t(twice.pixels().data(), twice.pixels().data() + twice.pixels().size()), pixels) << bits;
        EXPECT_EQ(full_mask(twice), mask) << bits;
    }
}

// A short opacity that is no stream the bilevel coder writes stays raw opacity, padded with
// transparent pixels: a constant head followed by more bytes, or a mixed head that does not
// decode to the mask.
TEST(RasterEntryAudit, ShortOpacityThatIsNoCodedStreamStaysRaw) {
    const bytes_t cases[] = {
        {23, 9},
        {15, 255, 255},
        {27, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {59},
    };
    for (const bytes_t& opacity : cases) {
        const raster_t back = store_and_read(make_raster(8, 8, opacity));
        ASSERT_EQ(back.alpha().size(), 64u) << int(opacity[0]);
        for (std::size_t i = 0; i < 64; ++i)
            EXPECT_EQ(back.alpha().data()[i], i < opacity.size() ? opacity[i] : 0) << int(opacity[0]) << " " << i;
    }
}

// Values of up to 128 bytes (pixel part and opacity part) take their memory from the arena and
// are not owned; one byte more comes from the heap. Raw pixels of a raster that is not square
// keep their size, so the total is the pixel count.
TEST(RasterEntryAudit, ArenaTakesValuesUpTo128Bytes) {
    install_compressor_factory();
    arena_t arena;
    for (const std::int32_t height : {127, 128, 129}) {
        raster_t raster = make_raster(1, height, {});
        raster.alpha().clear();
        raster_handle_t source;
        source.init();
        source.assign(raster);
        raster_handle_t slot;
        slot.init();
        slot.copy(source, &arena, true);
        EXPECT_EQ(slot.total_size, static_cast<std::uint32_t>(height));
        EXPECT_EQ(slot.owned, height > 128 ? 1 : 0) << height;
        slot.clear();
    }
}

// Readers take stream kinds 0 and 1 as well as the kind 2 the encoder writes. The same bit
// stream under each header: kind 1 has no depth byte (6 - 1 header bytes, then 3 x L x G level
// positions), kind 0 neither G nor depth byte and 2 x L bytes in place of the positions; the
// pixels read back are those of kind 2, at full and at half resolution.
TEST(RasterEntryAudit, StreamKindsZeroAndOneReadTheSameBitStream) {
    const std::int32_t n = 64;
    bytes_t pixels(static_cast<std::size_t>(n * n * 3));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 13 + i / 200) % 256);
    bytes_t kind2;
    ASSERT_GT(wavelet_encode(pixels.data(), n, 3, 8, 3, 0.5, true, kind2), 0);
    ASSERT_EQ(kind2[0], 2);
    ASSERT_EQ(kind2[3], 3);  // L
    ASSERT_EQ(kind2[4], 1);  // G: the three colour planes
    ASSERT_EQ(kind2[5], 8);
    const std::size_t kind2_header = 6 + 3 * 3 * 1;
    const bytes_t bits(kind2.begin() + static_cast<std::ptrdiff_t>(kind2_header), kind2.end());
    bytes_t kind1 = {1, 64, 0, 3, 1};
    kind1.insert(kind1.end(), {0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xB3, 0xC1, 0xC2, 0xC3});
    kind1.insert(kind1.end(), bits.begin(), bits.end());
    bytes_t kind0 = {0, 64, 0, 3};
    kind0.insert(kind0.end(), {0xD1, 0xD2, 0xE1, 0xE2, 0xF1, 0xF2});
    kind0.insert(kind0.end(), bits.begin(), bits.end());
    for (const std::int32_t reduce : {0, 1}) {
        const std::int32_t side = n >> reduce;
        auto decode = [&](const bytes_t& stream) {
            wavelet_stream_t reader;
            reader.read_header(stream.data(), stream.size());
            bytes_t out(static_cast<std::size_t>(side * side * 3));
            wavelet_decode(out.data(), side, 3, 3 - reduce, reader, 1, true);
            return out;
        };
        const bytes_t expected = decode(kind2);
        EXPECT_EQ(decode(kind1), expected) << reduce;
        EXPECT_EQ(decode(kind0), expected) << reduce;
    }
}

// The encoder codes samples of 8 or 16 bits only; a wavelet value whose words claim another
// width per sample is refused rather than decoded into whole bytes under words that still claim
// it. Hand-made streams of an 8 x 8 raster with no levels: kind 2, N = 8, L = 0, G = the
// channels (no colour mode), the depth byte (8, or 128 + 16 for 16-bit samples), then one LL
// presence bit 0 per plane (an all-zero band).
TEST(RasterEntryAudit, WaveletValueOfNeither8Nor16BitsPerSampleIsRefused) {
    struct case_t {
        std::int32_t channels;
        std::int32_t bits_per_pixel;
        std::uint8_t depth_byte;
        std::size_t pixel_bytes;  // 0: refused
    };
    const case_t cases[] = {
        {1, 8, 8, 64},      {1, 16, 144, 128}, {2, 16, 8, 128}, {1, 9, 8, 0},  {1, 12, 8, 0},
        {1, 15, 8, 0},      {2, 24, 8, 0},     {1, 17, 144, 0}, {1, 20, 144, 0}, {1, 23, 144, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels of " + std::to_string(c.bits_per_pixel) + " bits");
        const bytes_t stream = {2, 8, 0, 0, static_cast<std::uint8_t>(c.channels), c.depth_byte, 0, 0, 0, 0};
        raster_t raster;
        raster.set_width(8);
        raster.set_height(8);
        raster.set_channels(c.channels);
        raster.set_bits_per_pixel(c.bits_per_pixel);
        raster.set_pixel_coding(raster_t::wavelet_pixels);
        raster.pixels() = ravel::blob_t(stream.data(), stream.size());
        raster_t level;
        if (c.pixel_bytes == 0) {
            EXPECT_EQ(kvd::testing::engine_error_of([&] { raster_build_pyramid_level(raster, level, 0); }),
                      "wavelet stream header");
        } else {
            raster_build_pyramid_level(raster, level, 0);
            EXPECT_EQ(level.pixels().size(), c.pixel_bytes);
            EXPECT_EQ(level.bits_per_pixel(), c.bits_per_pixel);
        }
    }
}

}  // namespace
}  // namespace kvd
