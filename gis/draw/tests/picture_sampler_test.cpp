/*
 * Checks PictureSampler against a slow reference that works out each point on its own. A generated
 * picture is sampled through a range of maps, with both edge rules and three opacities, and each
 * pixel of a span has to equal the reference exactly. One sampler serves all rows and spans of a
 * combination, so anything it keeps between calls is tested too. Because the comparison has no
 * tolerance, the order of shifts, truncations and roundings in the reference is part of the rule.
 */
#include "gis/draw/picture_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Mirelon::Display::detail {
namespace {

// The sampling rule one point at a time, in plain integers: the four pixels around the point,
// weighted in 1/65536; a plain weighted mean when they share one alpha, else weighted by alpha
// with rounded divisions. Outside the picture taps are transparent or continue the edge.
agg::rgba8 Reference(const PictureRows& picture, double u, double v, bool transparentOutside,
                     unsigned opacity)
{
    // Pixel centres lie at half coordinates, so u = 3.5 falls wholly on column 3 with no share of
    // column 4.
    const double fx = u - 0.5, fy = v - 0.5;
    const double lowX = std::floor(fx), lowY = std::floor(fy);
    // The clamp keeps the conversion to int in range for points millions of pixels away. At -2 or
    // width + 1 both columns are still outside, so the choice of taps is unchanged.
    const int x0 = int(std::clamp(lowX, -2.0, double(picture.width) + 1));
    const int y0 = int(std::clamp(lowY, -2.0, double(picture.height) + 1));
    // The fraction comes from the unclamped floor and is cut to 1/256. The four weights add up to
    // 65536: wx = 64, wy = 128 gives 24576, 8192, 24576 and 8192.
    const uint32_t wx = uint32_t((fx - lowX) * 256.0), wy = uint32_t((fy - lowY) * 256.0);
    const uint32_t weights[4] = {(256 - wx) * (256 - wy), wx * (256 - wy), (256 - wx) * wy,
                                 wx * wy};
    const uint8_t* taps[4];
    for (int k = 0; k < 4; ++k) {
        // Bit 0 of k picks the right column, bit 1 the lower row.
        int px = x0 + (k & 1), py = y0 + (k >> 1);
        taps[k] = nullptr;
        if (px < 0 || py < 0 || px >= picture.width || py >= picture.height) {
            if (transparentOutside)
                continue;
            px = std::clamp(px, 0, picture.width - 1);
            py = std::clamp(py, 0, picture.height - 1);
        }
        taps[k] = picture.firstRow + py * picture.stride + ptrdiff_t(px) * 4;
    }
    // Tested first, since a tap outside may be null. Continued edges also take the weighted path
    // below, even where all alphas agree.
    const bool inside = x0 >= 0 && y0 >= 0 && x0 + 1 < picture.width && y0 + 1 < picture.height;
    if (inside && taps[1][3] == taps[0][3] && taps[2][3] == taps[0][3] &&
        taps[3][3] == taps[0][3]) {
        if (taps[0][3] == 0)
            return agg::rgba8(0, 0, 0, 0);
        uint32_t c[3];
        for (int k = 0; k < 3; ++k) {
            // Starting from half of 65536 makes the final shift round to nearest.
            uint32_t sum = 32768;
            for (int t = 0; t < 4; ++t)
                sum += taps[t][k] * weights[t];
            c[k] = sum >> 16;
        }
        // Opacity 255 leaves alpha as it is, 128 turns 255 into 128, and 0 gives 0 while the
        // colour stays.
        return agg::rgba8(c[2], c[1], c[0], taps[0][3] * (opacity + 1) >> 8);
    }
    uint32_t sumA = 0, sums[3] = {};
    for (int t = 0; t < 4; ++t) {
        if (taps[t] == nullptr)
            continue;
        // A missing tap's weight is not shared out among the others, so the border fades. With two
        // opaque taps of weight 16384, each wa is 16320, sumA is 32640 and alpha becomes 128,
        // while dividing by sumA keeps the colour undimmed.
        const uint32_t wa = weights[t] * taps[t][3] >> 8;
        sumA += wa;
        for (int k = 0; k < 3; ++k)
            sums[k] += wa * taps[t][k] >> 8;
    }
    // Also guards the division below; tiny weights can truncate to 0 even over visible pixels.
    if (sumA == 0)
        return agg::rgba8(0, 0, 0, 0);
    uint32_t c[3];
    for (int k = 0; k < 3; ++k)
        c[k] = std::min<uint32_t>(255, (sums[k] * 256 + sumA / 2) / sumA);
    const uint32_t a = std::min<uint32_t>(255, (sumA + 128) >> 8);
    return agg::rgba8(c[2], c[1], c[0], a * (opacity + 1) >> 8);
}

// A 13 x 9 picture: blocks of one alpha (0, 255, 90) where the plain mean applies, a band of
// scattered alphas (0 and 255 among them) where alpha weighting does, scattered colours.
std::vector<uint8_t> TestPicture(int width, int height)
{
    std::vector<uint8_t> pixels(size_t(width * height) * 4);
    // A fixed seed gives the same picture on every run.
    uint32_t seed = 99;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    const uint8_t blockAlphas[3] = {255, 0, 90};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[size_t(y * width + x) * 4];
            p[0] = next();
            p[1] = next();
            p[2] = next();
            const uint8_t scattered = next();
            // Blocks are 4 wide and 3 high: x = 5, y = 3 gives index 2, alpha 90. Points between
            // two blocks mix alphas and need the weighted path.
            p[3] = y >= 6 ? (scattered < 40 ? 0 : scattered > 200 ? 255 : scattered)
                          : blockAlphas[(x / 4 + y / 3) % 3];
        }
    return pixels;
}

bool SameColour(const agg::rgba8& a, const agg::rgba8& b)
{
    // Colour counts even at alpha 0, so opacity 0 must still deliver the reference's channels.
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

TEST(PictureSampler, SpansGiveTheRuleAtEveryPointOfTheMap)
{
    const int width = 13, height = 9;
    std::vector<uint8_t> pixels = TestPicture(width, height);
    const PictureRows picture{pixels.data(), width * 4, width, height};
    const double turn = 30 * std::acos(-1.0) / 180;
    struct MapCase {
        const char* name;
        // Leads from target pixels to picture coordinates, so a picture drawn doubled has steps of
        // 0.5.
        AffineMap map;
    } const maps[] = {
        {"doubled", {0.5, 0, 0, 0.5, -1.25, -0.75}},
        {"shrunk", {2.7, 0, 0, 1.9, -3.1, -2.2}},
        {"shrunk a little", {1.3, 0, 0, 1.2, -0.4, 0.1}},
        {"shifted by fractions", {1, 0, 0, 1, 0.3, -0.6}},
        {"identity", {1, 0, 0, 1, 0, 0}},
        {"turned", {std::cos(turn), std::sin(turn), -std::sin(turn), std::cos(turn), 2, -3}},
        {"sheared", {0.8, 0, 0.3, 0.7, -1, 0.5}},
        {"mirrored", {-0.6, 0, 0, -0.9, 12, 8}},
        // Far beyond the picture on both sides, where the edge pixels continue.
        {"far out, sheared", {1, 0, 0.25, 1, -5e7, 3}},
        {"far out, level", {1e-9, 0, 0, 1, 5e8, 2}},
    };
    // Must hold the longest span below, 40 pixels.
    std::vector<agg::rgba8> span(40);
    for (const MapCase& m : maps)
        for (const bool transparentOutside : {true, false})
            for (const int opacity : {255, 128, 0}) {
                PictureSampler sampler(picture, m.map, transparentOutside, opacity);
                // Spans from outside the picture to beyond it; the same start x again, a longer
                // span and a new start x, as the scan lines of a picture give them.
                struct Span {
                    int x, length;
                } const spans[] = {{-6, 30}, {-6, 30}, {-6, 40}, {-6, 12}, {3, 20}};
                for (int y = -4; y < 22; ++y)
                    for (const Span& s : spans) {
                        sampler.Generate(span.data(), s.x, y, unsigned(s.length));
                        double u = s.x + 0.5, v = y + 0.5;
                        m.map.Apply(&u, &v);
                        // Adding the step gathers rounding error along the span, and a tiny
                        // difference in u or v can move a weight by 1/256.
                        for (int i = 0; i < s.length; ++i, u += m.map.sx, v += m.map.shy) {
                            const agg::rgba8 expected =
                                Reference(picture, u, v, transparentOutside, unsigned(opacity));
                            if (!SameColour(span[size_t(i)], expected) ||
                                !SameColour(sampler.Sample(u, v), expected))
                                FAIL() << m.name << ", outside transparent " << transparentOutside
                                       << ", opacity " << opacity << ": pixel (" << s.x + i
                                       << ", " << y << ") gives " << int(span[size_t(i)].r) << ","
                                       << int(span[size_t(i)].g) << "," << int(span[size_t(i)].b)
                                       << "," << int(span[size_t(i)].a) << " not "
                                       << int(expected.r) << "," << int(expected.g) << ","
                                       << int(expected.b) << "," << int(expected.a);
                        }
                    }
            }
}

}  // namespace
}  // namespace Mirelon::Display::detail
