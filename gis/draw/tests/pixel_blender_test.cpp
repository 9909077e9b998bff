#include "gis/draw/pixel_blender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Mirelon::Display {
namespace {

struct Rgba {
    int r, g, b, a;
};

// Worked by hand from the rule in pixel_blender.h; "a" below is the effective alpha
// alpha * (coverage + 1) / 256 and "den" the denominator (a + d) * 256 - a * d.
struct Blend32Case {
    Rgba source;
    int coverage;
    Rgba destination;
    Rgba expected;
} const kBlend32[] = {
    // Opaque at full coverage: a = 255 writes the colour with alpha 255.
    {{200, 100, 50, 255}, 255, {1, 2, 3, 4}, {200, 100, 50, 255}},
    // Transparent colour: a = 0 leaves the pixel.
    {{200, 100, 50, 0}, 255, {1, 2, 3, 4}, {1, 2, 3, 4}},
    // No coverage: a = 255 * 1 / 256 = 0, pixel unchanged.
    {{200, 100, 50, 255}, 0, {1, 2, 3, 4}, {1, 2, 3, 4}},
    // Red at a = 128 over opaque blue: den = 383 * 256 - 128 * 255 = 65408;
    // alpha 65408 / 256 = 255; r = 128 * 65280 / 65408 = 127;
    // b = (128 * -65025 + 255 * 255 * 256) / 65408 = 8323200 / 65408 = 127.
    {{255, 0, 0, 128}, 255, {0, 0, 255, 255}, {127, 0, 127, 255}},
    // Black at a = 128 over transparent white: den = 32768, alpha 128, channels
    // (128 * (0 - 255 * 0) + 0) / 32768 = 0: a transparent pixel does not tint.
    {{0, 0, 0, 128}, 255, {255, 255, 255, 0}, {0, 0, 0, 128}},
    // Opaque white, coverage 127: a = 255 * 128 / 256 = 127; over opaque black
    // den = 382 * 256 - 127 * 255 = 65407, alpha 255, r = 127 * 65280 / 65407 = 126.
    {{255, 255, 255, 255}, 127, {0, 0, 0, 255}, {126, 126, 126, 255}},
    // a = 200 over (100, 200, 0) with alpha 100: den = 300 * 256 - 20000 = 56800;
    // alpha 221; r = (200 * (12800 - 10000) + 2560000) / 56800 = 54;
    // g = (200 * -20000 + 5120000) / 56800 = 19; b = 200 * 64000 / 56800 = 225.
    {{50, 0, 250, 200}, 255, {100, 200, 0, 100}, {54, 19, 225, 221}},
    // Coverage 254: a = 255 * 255 / 256 = 254; over opaque black den = 130304 - 64770 = 65534,
    // alpha 255, r = 254 * 65280 / 65534 = 253.
    {{255, 0, 0, 255}, 254, {0, 0, 0, 255}, {253, 0, 0, 255}},
};

TEST(PixelBlender, Blend32FollowsTheNonPremultipliedRule)
{
    for (const Blend32Case& c : kBlend32) {
        uint8_t pixel[4] = {uint8_t(c.destination.b), uint8_t(c.destination.g),
                            uint8_t(c.destination.r), uint8_t(c.destination.a)};
        BlendPixel32(pixel, uint8_t(c.source.r), uint8_t(c.source.g), uint8_t(c.source.b),
                     EffectiveAlpha(uint32_t(c.source.a), uint32_t(c.coverage)));
        EXPECT_EQ(pixel[2], c.expected.r) << "case r " << c.source.r << "," << c.coverage;
        EXPECT_EQ(pixel[1], c.expected.g) << "case g " << c.source.r << "," << c.coverage;
        EXPECT_EQ(pixel[0], c.expected.b) << "case b " << c.source.r << "," << c.coverage;
        EXPECT_EQ(pixel[3], c.expected.a) << "case a " << c.source.r << "," << c.coverage;
    }
}

// Over opaque and empty pixels the blend takes shortcuts (a multiplication by a reciprocal, a
// copy); for every colour channel, alpha and destination channel they give what the rule's
// divisions give.
TEST(PixelBlender, Blend32ShortcutsAgreeWithTheRuleEverywhere)
{
    for (int d : {0, 255}) {
        for (int a = 1; a < 255; ++a) {
            const int den = (a + d) * 256 - a * d;
            for (int c = 0; c < 256; ++c) {
                for (int cd = 0; cd < 256; ++cd) {
                    uint8_t pixel[4] = {uint8_t(cd), uint8_t(cd), uint8_t(cd), uint8_t(d)};
                    BlendPixel32(pixel, uint8_t(c), uint8_t(c), uint8_t(c), uint32_t(a));
                    const int expected = (a * (c * 256 - cd * d) + cd * d * 256) / den;
                    if (pixel[0] != expected || pixel[3] != den / 256)
                        FAIL() << "a " << a << " c " << c << " over " << cd << "/" << d << ": "
                               << int(pixel[0]) << " not " << expected;
                }
            }
        }
    }
}

struct Blend565Case {
    Rgba source;  // its a is the effective alpha
    uint16_t destination;
    uint16_t expected;
} const kBlend565[] = {
    // Black at 128 over white (248, 252, 248): 248 - 124 = 124 -> 15; 252 - 126 = 126 -> 31.
    {{0, 0, 0, 128}, 0xffff, (15 << 11) | (31 << 5) | 15},
    // White at 100 over black: 255 * 100 / 256 = 99 -> red 12, green 24, blue 12.
    {{255, 255, 255, 100}, 0x0000, (12 << 11) | (24 << 5) | 12},
    // Black at 100 over white: -24800 / 256 truncates to -96, 248 - 96 = 152 -> 19;
    // -25200 / 256 -> -98, 252 - 98 = 154 -> 38 (flooring would give 18 and 38).
    {{0, 0, 0, 100}, 0xffff, (19 << 11) | (38 << 5) | 19},
    // 255 stores the converted colour, 0 leaves the pixel.
    {{255, 128, 7, 255}, 0x1234, (31 << 11) | (32 << 5) | 0},
    {{255, 128, 7, 0}, 0x1234, 0x1234},
};

TEST(PixelBlender, Blend565MovesWidenedChannelsTowardTheSource)
{
    for (const Blend565Case& c : kBlend565) {
        uint16_t pixel = c.destination;
        BlendPixel565(&pixel, uint8_t(c.source.r), uint8_t(c.source.g), uint8_t(c.source.b),
                      uint32_t(c.source.a));
        EXPECT_EQ(pixel, c.expected) << c.source.r << "," << c.source.a;
    }
}

TEST(PixelBlender, Rgb565WideningAndAlphaCombination)
{
    const uint16_t white = ToRgb565(255, 255, 255);
    EXPECT_EQ(white, 0xffff);
    EXPECT_EQ(Rgb565Red(white), 248);
    EXPECT_EQ(Rgb565Green(white), 252);
    EXPECT_EQ(Rgb565Blue(white), 248);
    // s + v - (s * v + 255) / 256
    EXPECT_EQ(CombineAlpha(0, 128), 128);
    EXPECT_EQ(CombineAlpha(128, 128), 192);
    EXPECT_EQ(CombineAlpha(255, 0), 255);
    EXPECT_EQ(CombineAlpha(0, 255), 255);
    EXPECT_EQ(CombineAlpha(100, 255), 255);
    EXPECT_EQ(EffectiveAlpha(255, 255), 255u);
    EXPECT_EQ(EffectiveAlpha(128, 255), 128u);
    EXPECT_EQ(EffectiveAlpha(255, 127), 127u);
}


// The row blends must give BlendPixel32's result for every pixel, whatever the row's length
// (groups of pixels and the tail), alphas 0 and 255 and every destination alpha included.
// Pixels of a test row: for each pair of effective alpha a and destination alpha d, eight
// pixels whose channels pair extreme and scattered source and destination values.
struct RowPixel {
    uint8_t source[4];  // blue, green, red, alpha
    uint8_t destination[4];
};

std::vector<RowPixel> RowPixels(const int* alphas, int alphaCount)
{
    std::vector<RowPixel> pixels;
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    const uint8_t extremes[4][2] = {{0, 255}, {255, 0}, {255, 255}, {0, 0}};
    for (int k = 0; k < alphaCount; ++k)
        for (int d = 0; d < 256; ++d)
            for (int i = 0; i < 8; ++i) {
                RowPixel p{};
                for (int c = 0; c < 3; ++c) {
                    const bool extreme = (i + c) % 2 == 0;
                    p.source[c] = extreme ? extremes[(i + c) / 2 % 4][0] : next();
                    p.destination[c] = extreme ? extremes[(i + c) / 2 % 4][1] : next();
                }
                p.source[3] = uint8_t(alphas[k]);
                p.destination[3] = uint8_t(d);
                pixels.push_back(p);
            }
    return pixels;
}

// Blends the pixels in rows of the given length, by the row function and pixel by pixel,
// and reports the first pixel where they differ.
template <class RowBlend, class PixelBlend>
void ExpectRowsMatchPixels(const std::vector<RowPixel>& pixels, int rowLength, RowBlend row,
                           PixelBlend single)
{
    std::vector<uint8_t> fast(pixels.size() * 4), slow(pixels.size() * 4);
    std::vector<uint8_t> source(pixels.size() * 4);
    for (size_t i = 0; i < pixels.size(); ++i) {
        std::memcpy(&fast[i * 4], pixels[i].destination, 4);
        std::memcpy(&source[i * 4], pixels[i].source, 4);
    }
    slow = fast;
    for (size_t start = 0; start < pixels.size(); start += size_t(rowLength)) {
        const int n = int(std::min(pixels.size() - start, size_t(rowLength)));
        row(&fast[start * 4], &source[start * 4], int(start), n);
        for (int i = 0; i < n; ++i)
            single(&slow[(start + size_t(i)) * 4], &source[(start + size_t(i)) * 4],
                   int(start) + i);
    }
    for (size_t i = 0; i < pixels.size(); ++i)
        if (std::memcmp(&fast[i * 4], &slow[i * 4], 4) != 0) {
            const RowPixel& p = pixels[i];
            FAIL() << "row length " << rowLength << ", pixel " << i << ": source bgra "
                   << int(p.source[0]) << "," << int(p.source[1]) << "," << int(p.source[2])
                   << "," << int(p.source[3]) << " over " << int(p.destination[0]) << ","
                   << int(p.destination[1]) << "," << int(p.destination[2]) << ","
                   << int(p.destination[3]) << " gives " << int(fast[i * 4]) << ","
                   << int(fast[i * 4 + 1]) << "," << int(fast[i * 4 + 2]) << ","
                   << int(fast[i * 4 + 3]) << " not " << int(slow[i * 4]) << ","
                   << int(slow[i * 4 + 1]) << "," << int(slow[i * 4 + 2]) << ","
                   << int(slow[i * 4 + 3]);
        }
}

std::vector<int> EveryAlpha()
{
    std::vector<int> alphas(256);
    for (int a = 0; a < 256; ++a)
        alphas[size_t(a)] = a;
    return alphas;
}

TEST(PixelBlender, RowOfPicturePixelsBlendsAsPixelByPixel)
{
    const std::vector<int> alphas = EveryAlpha();
    const std::vector<RowPixel> pixels = RowPixels(alphas.data(), int(alphas.size()));
    for (const uint32_t opacity : {255u, 128u, 1u})
        for (const int rowLength : {4096, 7}) {
            SCOPED_TRACE(opacity);
            ExpectRowsMatchPixels(
                pixels, rowLength,
                [&](uint8_t* d, const uint8_t* s, int, int n) { BlendRow32(d, s, n, opacity); },
                [&](uint8_t* d, const uint8_t* s, int) {
                    BlendPixel32(d, s[2], s[1], s[0], EffectiveAlpha(s[3], opacity));
                });
        }
}

TEST(PixelBlender, RowOfColoursBlendsAsPixelByPixel)
{
    const std::vector<int> alphas = EveryAlpha();
    const std::vector<RowPixel> pixels = RowPixels(alphas.data(), int(alphas.size()));
    // Colours as bytes red, green, blue, alpha; coverage per pixel or one for the row.
    std::vector<uint8_t> rgba(pixels.size() * 4), covers(pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint8_t* s = pixels[i].source;
        const uint8_t c[4] = {s[2], s[1], s[0], s[3]};
        std::memcpy(&rgba[i * 4], c, 4);
        covers[i] = uint8_t(i * 7 % 256);
    }
    for (const int rowLength : {4096, 6}) {
        ExpectRowsMatchPixels(
            pixels, rowLength,
            [&](uint8_t* d, const uint8_t*, int start, int n) {
                BlendColourRow32(d, &rgba[size_t(start) * 4], n, &covers[size_t(start)], 0);
            },
            [&](uint8_t* d, const uint8_t* s, int i) {
                BlendPixel32(d, s[2], s[1], s[0], EffectiveAlpha(s[3], covers[size_t(i)]));
            });
        for (const uint32_t cover : {255u, 100u, 0u})
            ExpectRowsMatchPixels(
                pixels, rowLength,
                [&](uint8_t* d, const uint8_t*, int start, int n) {
                    BlendColourRow32(d, &rgba[size_t(start) * 4], n, nullptr, cover);
                },
                [&](uint8_t* d, const uint8_t* s, int) {
                    BlendPixel32(d, s[2], s[1], s[0], EffectiveAlpha(s[3], cover));
                });
    }
}

TEST(PixelBlender, RowOfCoverageBlendsOneColourAsPixelByPixel)
{
    // Only the test pixels' destinations are used; the coverage runs through every value.
    const int alphas[] = {0, 255};
    const std::vector<RowPixel> pixels = RowPixels(alphas, 2);
    std::vector<uint8_t> covers(pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i)
        covers[i] = uint8_t(i * 13 % 256);
    for (const int colourAlpha : {255, 254, 128, 1, 0})
        for (const int rowLength : {4096, 5}) {
            SCOPED_TRACE(colourAlpha);
            const uint8_t r = 200, g = 17, b = 90, a = uint8_t(colourAlpha);
            ExpectRowsMatchPixels(
                pixels, rowLength,
                [&](uint8_t* d, const uint8_t*, int start, int n) {
                    BlendCoverRow32(d, n, r, g, b, a, &covers[size_t(start)]);
                },
                [&](uint8_t* d, const uint8_t*, int i) {
                    BlendPixel32(d, r, g, b, EffectiveAlpha(a, covers[size_t(i)]));
                });
        }
}

// The row blends divide in single precision; over the largest denominators, for every pair of
// source and destination channels, they still give the integer quotients.
TEST(PixelBlender, RowBlendIsExactForEveryChannelPairAtLargeDenominators)
{
    const int cases[][2] = {{254, 255}, {254, 254}, {1, 254}, {128, 200}, {253, 1}};
    for (const auto& [a, d] : cases) {
        std::vector<uint8_t> source(65536 * 4), fast(65536 * 4);
        for (int c = 0; c < 256; ++c)
            for (int cd = 0; cd < 256; ++cd) {
                uint8_t* s = &source[size_t(c * 256 + cd) * 4];
                uint8_t* p = &fast[size_t(c * 256 + cd) * 4];
                s[0] = s[1] = s[2] = uint8_t(c);
                s[3] = uint8_t(a);
                p[0] = p[1] = p[2] = uint8_t(cd);
                p[3] = uint8_t(d);
            }
        BlendRow32(fast.data(), source.data(), 65536, 255);
        const int den = (a + d) * 256 - a * d;
        for (int c = 0; c < 256; ++c)
            for (int cd = 0; cd < 256; ++cd) {
                const uint8_t* p = &fast[size_t(c * 256 + cd) * 4];
                const int expected = (a * (c * 256 - cd * d) + cd * d * 256) / den;
                if (p[0] != expected || p[2] != expected || p[3] != den / 256)
                    FAIL() << "a " << a << " c " << c << " over " << cd << "/" << d << ": "
                           << int(p[0]) << " not " << expected;
            }
    }
}

}  // namespace
}  // namespace Mirelon::Display
