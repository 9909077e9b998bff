/*
 * Checks raster_t as a value made of eight 32-bit words, a pixel buffer and an opacity buffer.
 * Most tests start from one small sample raster, change a single part through a setter, a buffer
 * assignment or a get_buffer and release_buffer pair, and then look at which words and bytes
 * moved. Copies are expected to share both buffers until one side is written to, and equality to
 * cover the words and both buffers.
 */
#include "db/engine/raster_value.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using kvd::raster_t;

// A 2 x 1 colour raster: raw 8-bit samples, the second pixel half transparent.
raster_t small_colour_raster() {
    raster_t r;
    r.set_width(2);
    r.set_height(1);
    r.set_channels(3);
    r.set_bits_per_pixel(24);
    // Two pixels of three 8-bit channels (24 bits per pixel) need 2 * 3 = 6 samples, and one
    // opacity byte each.
    const uint8_t samples[] = {10, 20, 30, 40, 50, 60};
    r.pixels() = ravel::blob_t(samples, sizeof samples);
    const uint8_t opacity[] = {255, 128};
    r.alpha() = ravel::blob_t(opacity, sizeof opacity);
    return r;
}

TEST(RasterValue, NewRasterHasColourModeAndEveryOtherWordZero) {
    const raster_t r;
    const std::array<int32_t, 8> expected = {0, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(r.words(), expected);
    EXPECT_EQ(r.mode(), 1);
    EXPECT_TRUE(r.pixels().empty());
    EXPECT_TRUE(r.alpha().empty());
}

TEST(RasterValue, EachSetterWritesItsOwnWord) {
    struct case_t {
        void (raster_t::*set)(int32_t);
        int32_t (raster_t::*get)() const;
        int word;
    };
    const case_t cases[] = {
        {&raster_t::set_width, &raster_t::width, 0},
        {&raster_t::set_height, &raster_t::height, 1},
        {&raster_t::set_channels, &raster_t::channels, 2},
        {&raster_t::set_bits_per_pixel, &raster_t::bits_per_pixel, 3},
        {&raster_t::set_word4, &raster_t::word4, 4},
        {&raster_t::set_mode, &raster_t::mode, 5},
        {&raster_t::set_pixel_coding, &raster_t::pixel_coding, 6},
        {&raster_t::set_word7, &raster_t::word7, 7},
    };
    for (const auto& c : cases) {
        raster_t r;
        (r.*c.set)(-1000 - c.word);
        EXPECT_EQ((r.*c.get)(), -1000 - c.word);
        for (int i = 0; i < 8; ++i) {
            const int32_t untouched = i == raster_t::word_mode ? 1 : 0;
            EXPECT_EQ(r.words()[i], i == c.word ? -1000 - c.word : untouched) << c.word << " " << i;
        }
    }
    raster_t r;
    const std::array<int32_t, 8> all = {1, 2, 3, 4, 5, 6, 7, 8};
    r.set_words(all);
    EXPECT_EQ(r.word7(), 8);
    EXPECT_EQ(r.pixel_coding(), 7);
}

TEST(RasterValue, CopyTakesWordsAndSharesBuffers) {
    raster_t a = small_colour_raster();
    a.set_word4(44);
    a.set_word7(77);
    a.set_pixel_coding(2);

    const raster_t b(a);
    EXPECT_EQ(b.words(), a.words());
    EXPECT_EQ(b.pixels().data(), a.pixels().data());  // shared, copy-on-write
    EXPECT_EQ(b.alpha().data(), a.alpha().data());
    EXPECT_TRUE(a == b);

    raster_t c;
    c = a;
    EXPECT_EQ(c.words(), a.words());
    EXPECT_TRUE(c == a);
    // Going through the reference makes this a self-assignment, which must leave the words and
    // buffers intact.
    const raster_t& same = c;
    c = same;
    EXPECT_TRUE(c == a);
}

TEST(RasterValue, WritingACopysPixelsLeavesTheOriginal) {
    const raster_t original = small_colour_raster();
    raster_t copy(original);
    // The copy still shares its buffer here, so get_buffer has to separate it before giving out a
    // writable pointer; otherwise the 99 would appear in the original too.
    uint8_t* pixels = copy.pixels().get_buffer();
    pixels[0] = 99;
    copy.pixels().release_buffer();
    uint8_t* alpha = copy.alpha().get_buffer();
    alpha[1] = 0;
    copy.alpha().release_buffer();
    EXPECT_EQ(original.pixels().data()[0], 10);
    EXPECT_EQ(original.alpha().data()[1], 128);
    EXPECT_EQ(copy.pixels().data()[0], 99);
    EXPECT_FALSE(copy == original);
}

TEST(RasterValue, ComparisonSeesWordsAndBothBuffers) {
    const raster_t base = small_colour_raster();
    raster_t other_word = base;
    other_word.set_word4(1);
    raster_t other_pixels = base;
    const uint8_t samples[] = {10, 20, 30, 40, 50, 61};
    other_pixels.pixels() = ravel::blob_t(samples, sizeof samples);
    raster_t no_opacity = base;
    no_opacity.alpha().clear(true);
    EXPECT_FALSE(base == other_word);
    EXPECT_FALSE(base == other_pixels);
    EXPECT_FALSE(base == no_opacity);
    EXPECT_TRUE(raster_t() == raster_t());
}

TEST(RasterValue, EmptyOpacityMeansOpaque) {
    raster_t r = small_colour_raster();
    EXPECT_EQ(r.opacity_at(0), 255);
    EXPECT_EQ(r.opacity_at(1), 128);
    EXPECT_EQ(r.opacity_at(2), 0);  // beyond the opacity buffer
    // Pixel 1 now goes from 128 to 255: an empty buffer reads as opaque at any index asked here,
    // while an index past the end of a filled one reads 0.
    r.alpha().clear(true);
    EXPECT_EQ(r.opacity_at(0), 255);
    EXPECT_EQ(r.opacity_at(1), 255);
}

}  // namespace
