#include "db/compress/raster_entry.h"

#include "db/compress/compressor.h"
#include "db/compress/raster_stream.h"
#include "db/runtime/arena.h"
#include "db/engine/raster_value.h"
#include "db/engine/slots.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using bytes_t = std::vector<std::uint8_t>;

bytes_t picture(std::int32_t width, std::int32_t height, std::int32_t channels) {
    bytes_t pixels(static_cast<std::size_t>(width * height * channels));
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            for (std::int32_t c = 0; c < channels; ++c)
                pixels[static_cast<std::size_t>((y * width + x) * channels + c)] =
                    static_cast<std::uint8_t>((x * 3 + y * 2 + c * 40 + ((x / 8 + y / 8) % 2) * 60) % 256);
    return pixels;
}

raster_t make_raster(std::int32_t width, std::int32_t height, std::int32_t channels, const bytes_t& pixels,
                     const bytes_t& mask = {}) {
    raster_t raster;
    raster.set_width(width);
    raster.set_height(height);
    raster.set_channels(channels);
    raster.set_bits_per_pixel(8 * channels);
    raster.set_mode(raster_t::colour_mode);
    raster.set_word7(77);
    raster.pixels() = ravel::blob_t(pixels.data(), pixels.size());
    if (!mask.empty()) raster.alpha() = ravel::blob_t(mask.data(), mask.size());
    return raster;
}

// A raster copied into a slot as the column copy does it, then read back as decode does.
struct stored_t {
    raster_handle_t slot;
    raster_t back;

    stored_t(const raster_t& raster, arena_t* arena = nullptr) {
        install_compressor_factory();
        raster_handle_t source;
        source.init();
        source.assign(raster);
        slot.init();
        slot.copy(source, arena, true);
        slot.decode(nullptr, nullptr, back);
    }
    ~stored_t() { slot.clear(); }
};

TEST(RasterEntry, EightByEightRasterIsLossless) {
    const bytes_t pixels = picture(8, 8, 3);
    stored_t stored(make_raster(8, 8, 3, pixels));
    EXPECT_EQ(stored.back.pixel_coding(), raster_t::wavelet_pixels);
    EXPECT_EQ(stored.slot.pixel_size, stored.back.pixels().size());
    raster_t level;
    raster_build_pyramid_level(stored.back, level, 0);
    EXPECT_EQ(level.width(), 8);
    EXPECT_EQ(level.pixel_coding(), raster_t::raw_pixels);
    EXPECT_EQ(level.word7(), 77);
    EXPECT_EQ(bytes_t(level.pixels().data(), level.pixels().data() + level.pixels().size()), pixels);
}

TEST(RasterEntry, ColourRasterOfSide256HasFiveLevelsAndAHalfResolutionLevel) {
    const bytes_t pixels = picture(256, 256, 3);
    stored_t stored(make_raster(256, 256, 3, pixels));
    ASSERT_EQ(stored.back.pixel_coding(), raster_t::wavelet_pixels);
    // About the budget of the entry quality: 0.1 x (3 x 65536 - 10 x 1024) bytes.
    EXPECT_LT(stored.back.pixels().size(), 19000u);
    EXPECT_GT(stored.back.pixels().size(), 15000u);
    EXPECT_EQ(stored.back.pixels().data()[3], 5);  // L
    raster_t full;
    raster_build_pyramid_level(stored.back, full, 0);
    double error = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) error += std::pow(pixels[i] - full.pixels().data()[i], 2.0);
    EXPECT_GT(10 * std::log10(255.0 * 255.0 * static_cast<double>(pixels.size()) / error), 24.0);

    raster_t half;
    raster_build_pyramid_level(stored.back, half, 1);
    EXPECT_EQ(half.width(), 128);
    EXPECT_EQ(half.height(), 128);
    EXPECT_EQ(half.channels(), 3);
    EXPECT_EQ(half.bits_per_pixel(), 24);
    ASSERT_EQ(half.pixels().size(), 128u * 128u * 3u);
    // The same as decoding units 0 to 4 of the stream directly.
    wavelet_stream_t stream;
    stream.read_header(stored.back.pixels().data(), stored.back.pixels().size());
    bytes_t direct(128 * 128 * 3);
    wavelet_decode(direct.data(), 128, 3, 4, stream, 1, true);
    EXPECT_EQ(bytes_t(half.pixels().data(), half.pixels().data() + half.pixels().size()), direct);
    // A k beyond the level count is clamped: the LL band alone, side 8.
    raster_t tiny;
    raster_build_pyramid_level(stored.back, tiny, 9);
    EXPECT_EQ(tiny.width(), 8);
}

TEST(RasterEntry, RastersTheDecoderCannotHoldKeepRawPixels) {
    struct case_t {
        const char* name;
        std::int32_t width;
        std::int32_t height;
        std::int32_t channels;
    };
    for (const case_t c : {case_t{"not a power of two", 24, 24, 3}, case_t{"not square", 16, 8, 3},
                           case_t{"side above 256", 512, 512, 1}, case_t{"eleven channels", 8, 8, 11}}) {
        const bytes_t pixels = picture(c.width, c.height, c.channels);
        stored_t stored(make_raster(c.width, c.height, c.channels, pixels));
        EXPECT_EQ(stored.back.pixel_coding(), raster_t::raw_pixels) << c.name;
        EXPECT_EQ(bytes_t(stored.back.pixels().data(), stored.back.pixels().data() + stored.back.pixels().size()), pixels)
            << c.name;
        raster_t level;
        raster_build_pyramid_level(stored.back, level, 1);
        EXPECT_EQ(level.width(), c.width) << c.name;
        EXPECT_EQ(level.height(), c.height) << c.name;
        EXPECT_EQ(level.pixels(), stored.back.pixels()) << c.name;
    }
}

// Raw pixels are handed on with the header's size; a damaged header claiming more pixels than
// the bytes hold, or a coding that is neither raw nor a wavelet stream, is refused.
TEST(RasterEntry, RawPixelsSmallerThanTheirHeaderOrAnUnknownCodingAreRefused) {
    struct case_t {
        const char* name;
        std::int32_t width;
        std::int32_t height;
        std::int32_t bits;
        std::int32_t coding;
        const char* error;  // null: the level is built
    };
    const char* small = "raster pixels smaller than their raster";
    const case_t cases[] = {
        {"exactly its bytes", 24, 24, 24, raster_t::raw_pixels, nullptr},
        {"one row more", 24, 25, 24, raster_t::raw_pixels, small},
        {"more bits per pixel", 24, 24, 32, raster_t::raw_pixels, small},
        {"sides whose product overflows", 0x40000000, 0x40000000, 24, raster_t::raw_pixels, small},
        {"huge bits per pixel", 24, 24, 0x7FFFFFFF, raster_t::raw_pixels, small},
        {"negative height", 24, -1, 24, raster_t::raw_pixels, small},
        {"coding 1", 24, 24, 24, 1, "wavelet stream header"},
        {"coding 7", 24, 24, 24, 7, "wavelet stream header"},
    };
    const bytes_t pixels = picture(24, 24, 3);
    for (const case_t& c : cases) {
        raster_t source = make_raster(24, 24, 3, pixels);
        source.set_width(c.width);
        source.set_height(c.height);
        source.set_bits_per_pixel(c.bits);
        source.set_pixel_coding(c.coding);
        raster_t level;
        if (c.error == nullptr) {
            raster_build_pyramid_level(source, level, 1);
            EXPECT_EQ(level.pixels(), source.pixels()) << c.name;
        } else {
            EXPECT_EQ(engine_error_of([&] { raster_build_pyramid_level(source, level, 1); }), c.error) << c.name;
        }
    }
}

TEST(RasterEntry, BilevelMaskIsCodedAndHalvedByThePyramid) {
    bytes_t mask(16 * 16, 255);
    for (std::int32_t y = 0; y < 16; ++y)
        for (std::int32_t x = 0; x < 16; ++x)
            if (x + y < 9) mask[static_cast<std::size_t>(y * 16 + x)] = 0;
    const raster_t raster = make_raster(16, 16, 3, picture(16, 16, 3), mask);
    stored_t stored(raster);
    ASSERT_GE(stored.slot.coded_opacity_size, 1);
    EXPECT_EQ(stored.slot.raw_opacity_size, 0u);
    EXPECT_EQ(stored.slot.total_size, stored.slot.pixel_size + static_cast<std::uint32_t>(stored.slot.coded_opacity_size));
    EXPECT_LT(stored.back.alpha().size(), mask.size());

    // Twice from the same source: the source is not changed by the first.
    for (int round = 0; round < 2; ++round) {
        raster_t half;
        raster_build_pyramid_level(stored.back, half, 1);
        ASSERT_EQ(half.alpha().size(), 64u) << round;
        for (std::int32_t y = 0; y < 8; ++y)
            for (std::int32_t x = 0; x < 8; ++x)
                EXPECT_EQ(half.alpha().data()[y * 8 + x], mask[static_cast<std::size_t>(2 * y * 16 + 2 * x)]) << x << "," << y;
        raster_t full;
        raster_build_pyramid_level(stored.back, full, 0);
        EXPECT_EQ(bytes_t(full.alpha().data(), full.alpha().data() + full.alpha().size()), mask);
    }

    // A slot whose opacity is already coded is copied without coding it again.
    raster_handle_t copy;
    copy.init();
    copy.copy(stored.slot, nullptr, true);
    EXPECT_EQ(copy.coded_opacity_size, stored.slot.coded_opacity_size);
    EXPECT_EQ(0, std::memcmp(copy.data + copy.pixel_size, stored.slot.data + stored.slot.pixel_size,
                             static_cast<std::size_t>(copy.coded_opacity_size)));
    copy.clear();
}

TEST(RasterEntry, HalfTransparentPixelInRowZeroKeepsTheMaskRaw) {
    bytes_t mask(8 * 8, 255);
    mask[2] = 128;
    mask[40] = 0;
    stored_t stored(make_raster(8, 8, 3, picture(8, 8, 3), mask));
    EXPECT_EQ(stored.slot.coded_opacity_size, -1);
    EXPECT_EQ(stored.slot.raw_opacity_size, 64u);
    EXPECT_EQ(bytes_t(stored.back.alpha().data(), stored.back.alpha().data() + stored.back.alpha().size()), mask);
    raster_t half;
    raster_build_pyramid_level(stored.back, half, 1);
    EXPECT_EQ(half.width(), 8);  // L = 0: k is clamped
    EXPECT_EQ(bytes_t(half.alpha().data(), half.alpha().data() + half.alpha().size()), mask);
}

TEST(RasterEntry, SixteenBitSamplesAreCodedUnlessACoefficientLeavesSixteenBits) {
    const std::int32_t n = 16;
    std::vector<std::uint16_t> samples(n * n);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(1000 + (i * 37) % 3000);
    for (const std::uint16_t extreme : {std::uint16_t{4000}, std::uint16_t{65000}}) {
        samples[17] = extreme;
        raster_t raster;
        raster.set_width(n);
        raster.set_height(n);
        raster.set_channels(1);
        raster.set_bits_per_pixel(16);
        raster.pixels() = ravel::blob_t(samples.data(), samples.size() * 2);
        stored_t stored(raster);
        // A plain plane holds samples unshifted: 65000 does not fit a 16-bit coefficient.
        EXPECT_EQ(stored.back.pixel_coding(), extreme == 4000 ? raster_t::wavelet_pixels : raster_t::raw_pixels);
        raster_t level;
        raster_build_pyramid_level(stored.back, level, 1);
        EXPECT_EQ(level.width(), extreme == 4000 ? 8 : 16);
        EXPECT_EQ(level.pixels().size(), static_cast<std::size_t>(level.width() * level.width() * 2));
    }
}

TEST(RasterEntry, ShortRawOpacityIsPaddedTransparent) {
    // 60 of 64 bytes, one of them grey: kept raw, one byte per pixel, the rest transparent.
    bytes_t mask(60, 255);
    mask[5] = 9;
    stored_t stored(make_raster(8, 8, 3, picture(8, 8, 3), mask));
    EXPECT_EQ(stored.slot.coded_opacity_size, -1);
    ASSERT_EQ(stored.back.alpha().size(), 64u);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(stored.back.alpha().data()[i], i < 60 ? mask[i] : 0) << i;
}

TEST(RasterEntry, ShortOpacityOfAMaskLargerThanItsPixelsIsRefused) {
    // 16 pixel bytes whose words claim 4096 x 4096 pixels: padding four opacity bytes to the
    // claimed mask would size memory by the words alone (a stored value's words are untrusted),
    // for a mask no pyramid level could use.
    install_compressor_factory();
    raster_t raster = make_raster(4096, 4096, 1, bytes_t(16, 7), bytes_t(4, 255));
    raster_handle_t source;
    source.init();
    source.assign(raster);
    raster_handle_t slot;
    slot.init();
    EXPECT_EQ(engine_error_of([&] { slot.copy(source, nullptr, true); }), "raster opacity larger than its raster");
    slot.clear();
}

TEST(RasterEntry, PyramidLevelsOfTinyRastersKeepPixelsAndMasks) {
    // Sides up to 8 have no decomposition level (k is clamped to 0, losslessly); rasters one
    // pixel wide or high keep raw pixels. Every level keeps the mask's matching pixels.
    struct case_t {
        std::int32_t width;
        std::int32_t height;
    };
    for (const case_t c : {case_t{1, 1}, case_t{2, 2}, case_t{8, 8}, case_t{1, 5}, case_t{5, 1}, case_t{16, 16}}) {
        const bytes_t pixels = picture(c.width, c.height, 3);
        bytes_t mask(static_cast<std::size_t>(c.width * c.height));
        for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i % 2 == 0 ? 0 : 255;
        stored_t stored(make_raster(c.width, c.height, 3, pixels, mask));
        const bool square = c.width == c.height;
        EXPECT_EQ(stored.back.pixel_coding(), square ? raster_t::wavelet_pixels : raster_t::raw_pixels) << c.width;
        for (const std::int32_t k : {0, 1, 2}) {
            raster_t level;
            raster_build_pyramid_level(stored.back, level, k);
            const std::int32_t reduced = square && c.width > 8 ? std::min(k, 1) : 0;
            const std::int32_t width = c.width >> reduced;
            const std::int32_t height = c.height >> reduced;
            ASSERT_EQ(level.width(), width) << c.width << " x " << c.height << " k " << k;
            ASSERT_EQ(level.height(), height) << c.width << " x " << c.height << " k " << k;
            ASSERT_EQ(level.pixels().size(), static_cast<std::size_t>(width * height * 3));
            if (!square || c.width <= 8) {
                EXPECT_EQ(bytes_t(level.pixels().data(), level.pixels().data() + level.pixels().size()), pixels)
                    << c.width << " x " << c.height << " k " << k;
            }
            ASSERT_EQ(level.alpha().size(), static_cast<std::size_t>(width * height));
            for (std::int32_t y = 0; y < height; ++y)
                for (std::int32_t x = 0; x < width; ++x)
                    EXPECT_EQ(level.alpha().data()[y * width + x],
                              mask[static_cast<std::size_t>((y << reduced) * c.width + (x << reduced))])
                        << c.width << " x " << c.height << " k " << k << " at " << x << ", " << y;
        }
    }
}

TEST(RasterEntry, CopyOfAValueWithoutPixelsFailsItsReadInsteadOfReadingNoMemory) {
    // A value read back from a column whose sizes say no pixel part and three bytes of coded
    // opacity (a damaged node): its deep copy codes nothing and holds no memory, so reading it
    // back must fail, not copy the opacity from nowhere.
    install_compressor_factory();
    bytes_t parts = {0x1B, 0x00, 0x00};
    raster_handle_t source;
    source.init();
    source.header[raster_t::word_width] = 2;
    source.header[raster_t::word_height] = 2;
    source.header[raster_t::word_channels] = 1;
    source.header[raster_t::word_bits_per_pixel] = 8;
    source.header[raster_t::word_pixel_coding] = raster_t::wavelet_pixels;
    source.data = parts.data();
    source.total_size = 3;
    source.pixel_size = 0;
    source.coded_opacity_size = 3;
    source.raw_opacity_size = 0;
    raster_handle_t slot;
    slot.init();
    slot.copy(source, nullptr, true);
    raster_t back;
    EXPECT_EQ(engine_error_of([&] { slot.decode(nullptr, nullptr, back); }), "decompress Raster failed");
    slot.clear();
}

TEST(RasterEntry, SmallValuesComeFromTheArena) {
    arena_t arena;
    // 1 x 1 grey pixel: a tiny stream, well below 129 bytes.
    stored_t small(make_raster(1, 1, 1, {200}), &arena);
    EXPECT_LT(small.slot.total_size, 129u);
    EXPECT_EQ(small.slot.owned, 0);
    stored_t large(make_raster(64, 64, 3, picture(64, 64, 3)), &arena);
    EXPECT_EQ(large.slot.owned, 1);
}

TEST(RasterEntry, DamagedStreamsAndMasksRaise) {
    stored_t stored(make_raster(16, 16, 3, picture(16, 16, 3), bytes_t(256, 0)));
    raster_t bad = stored.back;
    bad.set_width(32);
    bad.set_height(32);
    raster_t level;
    EXPECT_EQ(engine_error_of([&] { raster_build_pyramid_level(bad, level, 0); }), "wavelet stream header");
    // A height word short of the stream's side, with a raw mask of that many rows: the level
    // would read mask rows the value does not hold.
    raster_t short_rows = stored.back;
    short_rows.set_height(8);
    const bytes_t rows8(16 * 8, 255);
    short_rows.alpha() = ravel::blob_t(rows8.data(), rows8.size());
    EXPECT_EQ(engine_error_of([&] { raster_build_pyramid_level(short_rows, level, 0); }), "wavelet stream header");
    raster_t cut = stored.back;
    cut.pixels() = ravel::blob_t(stored.back.pixels().data(), 20);
    EXPECT_NE(engine_error_of([&] { raster_build_pyramid_level(cut, level, 0); }), "");
    raster_t mask = stored.back;
    const bytes_t damaged = {0x1B, 0x05, 0x01};
    mask.alpha() = ravel::blob_t(damaged.data(), damaged.size());
    EXPECT_NE(engine_error_of([&] { raster_build_pyramid_level(mask, level, 0); }), "");
    // Header and words agreeing on a side and sample size the decoder cannot hold are refused
    // before the output pixels are allocated (here 2^48 bytes).
    const bytes_t vast_stream = {0x02, 0xFF, 0xFF, 0x00, 0x01, 0x08, 0x00, 0x00};
    raster_t vast = stored.back;
    vast.set_width(0xFFFF);
    vast.set_height(0xFFFF);
    vast.set_channels(1 << 16);
    vast.set_bits_per_pixel(8 << 16);
    vast.pixels() = ravel::blob_t(vast_stream.data(), vast_stream.size());
    vast.alpha().clear();
    EXPECT_EQ(engine_error_of([&] { raster_build_pyramid_level(vast, level, 0); }), "wavelet stream header");
    // Raw pixels whose words claim far more pixels than they hold, with a coded opacity.
    raster_t huge = stored.back;
    huge.set_pixel_coding(raster_t::raw_pixels);
    huge.set_width(1 << 20);
    huge.set_height(1 << 20);
    EXPECT_EQ(engine_error_of([&] { raster_build_pyramid_level(huge, level, 0); }), "raster pixels smaller than their raster");
}

// Header words are untrusted: the pixels a stored value claims must be refused before memory is
// sized by them.
TEST(RasterEntry, WaveletHeaderWordsBeyondTheDecoderRaiseBeforeSizingPixels) {
    stored_t stored(make_raster(16, 16, 1, picture(16, 16, 1)));
    ASSERT_EQ(stored.back.pixel_coding(), raster_t::wavelet_pixels);
    struct case_t {
        std::int32_t channels;
        std::int32_t bits_per_pixel;
    };
    const case_t cases[] = {
        {1, 1 << 30},          // 2^27 bytes per sample
        {1 << 27, 1 << 30},    // 2^27 channels
        {1, -8},               // a negative sample size
        {1, 4},                // no whole byte per sample
    };
    for (const case_t& c : cases) {
        raster_t bad = stored.back;
        bad.set_channels(c.channels);
        bad.set_bits_per_pixel(c.bits_per_pixel);
        raster_t level;
        EXPECT_EQ(engine_error_of([&] { raster_build_pyramid_level(bad, level, 0); }), "wavelet stream header")
            << c.channels << " channels, " << c.bits_per_pixel << " bits";
    }
    // A stream whose side is beyond the decoder, matching the raster's words.
    bytes_t wide(stored.back.pixels().data(), stored.back.pixels().data() + stored.back.pixels().size());
    wide[1] = 0x00;
    wide[2] = 0x80;  // N = 32768
    raster_t big = stored.back;
    big.pixels() = ravel::blob_t(wide.data(), wide.size());
    big.set_width(32768);
    big.set_height(32768);
    big.set_channels(10);
    big.set_bits_per_pixel(160);
    raster_t level;
    EXPECT_EQ(engine_error_of([&] { raster_build_pyramid_level(big, level, 0); }), "wavelet stream header");
}

}  // namespace
}  // namespace kvd
