#include "gis/draw/pixel_blender.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace Mirelon::Display
