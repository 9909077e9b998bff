#include "db/compress/raster_wavelet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace kvd {
namespace {

TEST(RasterWavelet, LevelsHalveTheSideUntilBelowNine) {
    const std::int32_t cases[][2] = {{1, 0}, {8, 0}, {16, 1}, {32, 2}, {64, 3}, {128, 4}, {256, 5}, {9, 1}, {18, 2}};
    for (const auto& c : cases) EXPECT_EQ(wavelet_levels_for(c[0]), c[1]) << c[0];
}

TEST(RasterWavelet, ForwardThenInverseIsExactOnRandomPlanes) {
    std::mt19937 random(7);
    for (std::int32_t n = 8; n <= 256; n *= 2) {
        for (std::int32_t levels : {wavelet_levels_for(n), 1}) {
            std::vector<std::int32_t> plane(static_cast<std::size_t>(n * n));
            for (auto& v : plane) v = static_cast<std::int32_t>(random() % 512) - 256;
            std::vector<std::int32_t> work = plane;
            std::vector<std::int32_t> scratch(static_cast<std::size_t>(n));
            wavelet_forward(work.data(), n, levels, scratch.data());
            if (levels > 0) {
                EXPECT_NE(work, plane);
            }
            wavelet_inverse(work.data(), n, levels, scratch.data());
            EXPECT_EQ(work, plane) << "side " << n << " levels " << levels;
        }
    }
}

TEST(RasterWavelet, OneLevelOfTheFiveThreeFilterByHand) {
    // A 2 x 2 square [[10, 14], [6, 2]]: columns d = 6-10 = -4, 2-14 = -12;
    // s = 10 + floor((-8+2)/4) = 8, 14 + floor((-24+2)/4) = 8.
    // Rows: upper [8, 8]: d = 0, s = 8; lower [-4, -12]: d = -8, s = -4 + floor(-14/4) = -8.
    std::int32_t plane[4] = {10, 14, 6, 2};
    std::int32_t scratch[2];
    wavelet_forward_level(plane, 2, 2, scratch);
    const std::int32_t expected[4] = {8, 0, -8, -8};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(plane[i], expected[i]) << i;
}

TEST(RasterWavelet, AbsentDetailsInterpolateTheLowBand) {
    // LL 2 x 2 [[0, 4], [8, 12]] with zero details: even samples as they are, odd ones the
    // floor of the mean of their neighbours, the last row and column repeated.
    std::vector<std::int32_t> plane(16, 0);
    plane[0] = 0;
    plane[1] = 4;
    plane[4] = 8;
    plane[5] = 12;
    std::int32_t scratch[4];
    wavelet_inverse_level(plane.data(), 4, 2, scratch);
    const std::int32_t expected[16] = {0, 2, 4, 4, 4, 6, 8, 8, 8, 10, 12, 12, 8, 10, 12, 12};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(plane[static_cast<std::size_t>(i)], expected[i]) << i;
}

TEST(RasterWavelet, ConstantColourImageHasOnlyALowBand) {
    const std::int32_t n = 16;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(n * n * 3));
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = 200;
        pixels[i + 1] = 50;
        pixels[i + 2] = 90;
    }
    std::vector<std::int32_t> storage(static_cast<std::size_t>(n * n * 3));
    std::int32_t* planes[3] = {storage.data(), storage.data() + n * n, storage.data() + 2 * n * n};
    wavelet_import_8bit(planes, pixels.data(), true, n, 3);
    // P1 = 150, P2 = 40, P0 = floor(190 / 4) + 50 - 128 = -31.
    EXPECT_EQ(planes[0][0], -31);
    EXPECT_EQ(planes[1][0], 150);
    EXPECT_EQ(planes[2][0], 40);
    std::vector<std::int32_t> scratch(n);
    for (auto* p : planes) {
        wavelet_forward(p, n, 1, scratch.data());
        for (std::int32_t y = 0; y < n; ++y)
            for (std::int32_t x = 0; x < n; ++x)
                if (x >= n / 2 || y >= n / 2) {
                    ASSERT_EQ(p[y * n + x], 0);
                }
        wavelet_inverse(p, n, 1, scratch.data());
    }
    std::vector<std::uint8_t> back(pixels.size());
    wavelet_export_8bit(3, back.data(), planes, n, true);
    EXPECT_EQ(back, pixels);
}

TEST(RasterWavelet, ExportClampsEightBitAndOnlyRaisesNegativeSixteenBit) {
    // Colour group with P1 = P2 = 0: G = P0; -200 + 128 is below 0, 200 + 128 above 255.
    std::int32_t p0[2] = {-200, 200};
    std::int32_t zero[2] = {0, 0};
    std::int32_t extra[2] = {-5, 300};
    const std::int32_t* planes[4] = {p0, zero, zero, extra};
    std::uint8_t bytes[8];
    wavelet_export_8bit(4, bytes, planes, 1, true);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[3], 0);
    // Second pixel needs n = 1 per call; export the plain planes of a 1 x 1 second image.
    const std::int32_t* second[4] = {p0 + 1, zero, zero, extra + 1};
    wavelet_export_8bit(4, bytes, second, 1, true);
    EXPECT_EQ(bytes[1], 255);
    EXPECT_EQ(bytes[3], 255);
    // 16 bits, depth 12: G = P0 + 2048; -3000 gives 0, 50000 stays above 2^12.
    std::int32_t deep[1] = {50000 - 2048};
    std::int32_t low[1] = {-3000};
    const std::int32_t* deep_planes[1] = {deep};
    const std::int32_t* low_planes[1] = {low};
    std::uint16_t samples[1];
    wavelet_export_16bit(1, samples, deep_planes, 1, false, 12);
    EXPECT_EQ(samples[0], 50000 - 2048);
    wavelet_export_16bit(1, samples, low_planes, 1, false, 12);
    EXPECT_EQ(samples[0], 0);
}

// One 5/3 analysis of x = [3, 10, -4, 7, 0, -9, 13, 5] (b = 4), worked from the lifting formulas:
//   d0 = 10 - floor((3 - 4) / 2) = 11       d1 = 7 - floor((-4 + 0) / 2) = 9
//   d2 = -9 - floor((0 + 13) / 2) = -15     d3 = 5 - 13 = -8 (mirrored at the end)
//   s0 = 3 + floor((2 * 11 + 2) / 4) = 9    s1 = -4 + floor((11 + 9 + 2) / 4) = 1
//   s2 = 0 + floor((9 - 15 + 2) / 4) = -1   s3 = 13 + floor((-15 - 8 + 2) / 4) = 7
const std::int32_t lifting_input[8] = {3, 10, -4, 7, 0, -9, 13, 5};
const std::int32_t lifting_output[8] = {9, 1, -1, 7, 11, 9, -15, -8};

// One 5/3 synthesis of s = [5, -3, -8, 2], d = [1, -6, 0, 1] (d[-1] = d[0]):
//   e0 = 5 - floor((1 + 1 + 2) / 4) = 4     e1 = -3 - floor((1 - 6 + 2) / 4) = -2
//   e2 = -8 - floor((-6 + 0 + 2) / 4) = -7  e3 = 2 - floor((0 + 1 + 2) / 4) = 2
//   o0 = 1 + floor((4 - 2) / 2) = 2         o1 = -6 + floor((-2 - 7) / 2) = -11
//   o2 = 0 + floor((-7 + 2) / 2) = -3       o3 = 1 + 2 = 3 (the last odd sample takes the last even)
const std::int32_t synthesis_input[8] = {5, -3, -8, 2, 1, -6, 0, 1};
const std::int32_t synthesis_output[8] = {4, 2, -2, -11, -7, -3, 2, 3};

// An 8 x 8 plane whose every row (along_rows) or every column is the signal.
std::vector<std::int32_t> repeated(const std::int32_t* signal, bool along_rows) {
    std::vector<std::int32_t> plane(64);
    for (std::int32_t y = 0; y < 8; ++y)
        for (std::int32_t x = 0; x < 8; ++x) plane[static_cast<std::size_t>(y * 8 + x)] = signal[along_rows ? x : y];
    return plane;
}

TEST(RasterWavelet, AnalysisOfEightSamplesByHandAlongRowsAndColumns) {
    std::int32_t scratch[8];
    // Equal rows: the vertical pass leaves them (zero details), the horizontal pass filters each
    // row of the upper half; the lower half is zero.
    std::vector<std::int32_t> plane = repeated(lifting_input, true);
    wavelet_forward_level(plane.data(), 8, 8, scratch);
    for (std::int32_t y = 0; y < 8; ++y)
        for (std::int32_t x = 0; x < 8; ++x)
            EXPECT_EQ(plane[static_cast<std::size_t>(y * 8 + x)], y < 4 ? lifting_output[x] : 0) << y << "," << x;
    // Equal columns: the vertical pass filters each column; the rows it leaves are constant.
    plane = repeated(lifting_input, false);
    wavelet_forward_level(plane.data(), 8, 8, scratch);
    for (std::int32_t y = 0; y < 8; ++y)
        for (std::int32_t x = 0; x < 8; ++x)
            EXPECT_EQ(plane[static_cast<std::size_t>(y * 8 + x)], x < 4 ? lifting_output[y] : 0) << y << "," << x;
}

TEST(RasterWavelet, SynthesisOfEightSamplesByHandAlongRowsAndColumns) {
    std::int32_t scratch[8];
    // LL and HL rows [s | d] over zero LH and HH: every output row is the synthesised signal.
    std::vector<std::int32_t> plane(64, 0);
    for (std::int32_t y = 0; y < 4; ++y)
        for (std::int32_t x = 0; x < 8; ++x) plane[static_cast<std::size_t>(y * 8 + x)] = synthesis_input[x];
    wavelet_inverse_level(plane.data(), 8, 4, scratch);
    EXPECT_EQ(plane, repeated(synthesis_output, true));
    // LL columns s over LH columns d, zero HL and HH: every output column is the signal.
    plane.assign(64, 0);
    for (std::int32_t y = 0; y < 8; ++y)
        for (std::int32_t x = 0; x < 4; ++x) plane[static_cast<std::size_t>(y * 8 + x)] = synthesis_input[y];
    wavelet_inverse_level(plane.data(), 8, 4, scratch);
    EXPECT_EQ(plane, repeated(synthesis_output, false));
}

TEST(RasterWavelet, ALevelInsideALargerPlaneTouchesOnlyItsSquare) {
    // The decoder runs each level on the top-left square of a plane whose other samples hold the
    // finer bands: a level must neither read them (the mirrored ends stay inside the square) nor
    // write them.
    std::mt19937 random(11);
    std::vector<std::int32_t> square(64);
    for (auto& v : square) v = static_cast<std::int32_t>(random() % 200) - 100;
    std::vector<std::int32_t> plane(256);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = 5000 + static_cast<std::int32_t>(i);
    for (std::int32_t y = 0; y < 8; ++y)
        for (std::int32_t x = 0; x < 8; ++x) plane[static_cast<std::size_t>(y * 16 + x)] = square[static_cast<std::size_t>(y * 8 + x)];
    // The top-left 8 x 8 must equal `inside`, everything else its former value.
    auto expect_only_the_square = [&](const std::vector<std::int32_t>& inside, const char* step) {
        for (std::int32_t y = 0; y < 16; ++y)
            for (std::int32_t x = 0; x < 16; ++x) {
                const std::size_t i = static_cast<std::size_t>(y * 16 + x);
                const std::int32_t expected =
                    y < 8 && x < 8 ? inside[static_cast<std::size_t>(y * 8 + x)] : 5000 + static_cast<std::int32_t>(i);
                ASSERT_EQ(plane[i], expected) << step << " " << y << "," << x;
            }
    };
    std::vector<std::int32_t> scratch(16);
    std::vector<std::int32_t> alone = square;
    wavelet_forward_level(alone.data(), 8, 8, scratch.data());
    wavelet_forward_level(plane.data(), 16, 8, scratch.data());
    expect_only_the_square(alone, "forward");
    wavelet_inverse_level(plane.data(), 16, 4, scratch.data());
    expect_only_the_square(square, "inverse");
}

TEST(RasterWavelet, SampleBitsIsTheBitLengthOfTheLargestSample) {
    struct case_t {
        std::vector<std::uint16_t> samples;
        std::int32_t bits;
    };
    const case_t cases[] = {
        {{0, 0, 0}, 0}, {{1}, 1}, {{3, 0, 0, 300}, 9}, {{255, 256}, 9}, {{2, 65535}, 16}, {{4095, 7}, 12},
    };
    for (const case_t& c : cases) EXPECT_EQ(wavelet_sample_bits(c.samples.data(), c.samples.size()), c.bits) << c.bits;
}

TEST(RasterWavelet, ImportSplitsChannelsAndTransformsTheColourGroupByHand) {
    // Four pixels of four 8-bit channels; P1 = b0 - b1, P2 = b2 - b1,
    // P0 = floor((P1 + P2) / 4) + b1 - 128, the fourth channel unshifted:
    //   (10, 50, 20, 77):   P1 = -40,  P2 = -30,  P0 = floor(-70 / 4) + 50 - 128 = -18 - 78 = -96
    //   (255, 0, 255, 0):   P1 = 255,  P2 = 255,  P0 = 127 + 0 - 128 = -1
    //   (0, 255, 1, 9):     P1 = -255, P2 = -254, P0 = floor(-509 / 4) + 127 = -128 + 127 = -1
    //   (3, 3, 3, 255):     P1 = 0,    P2 = 0,    P0 = 3 - 128 = -125
    const std::uint8_t pixels[16] = {10, 50, 20, 77, 255, 0, 255, 0, 0, 255, 1, 9, 3, 3, 3, 255};
    std::vector<std::int32_t> storage(16, 12345);
    std::int32_t* planes[4] = {storage.data(), storage.data() + 4, storage.data() + 8, storage.data() + 12};
    wavelet_import_8bit(planes, pixels, true, 2, 4);
    EXPECT_EQ(storage, (std::vector<std::int32_t>{-96, -1, -1, -125, -40, 255, -255, 0, -30, 255, -254, 0, 77, 0, 9, 255}));
    // Export is the exact inverse: G = P0 + 128 - floor((P1 + P2) / 4), b1 = G, b0 = G + P1, b2 = G + P2.
    std::uint8_t back[16];
    wavelet_export_8bit(4, back, planes, 2, true);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(back[i], pixels[i]) << i;
    // Without colour mode, and in colour mode with fewer than three channels, every plane takes
    // its byte as it is.
    wavelet_import_8bit(planes, pixels, false, 2, 4);
    EXPECT_EQ(storage, (std::vector<std::int32_t>{10, 255, 0, 3, 50, 0, 255, 3, 20, 255, 1, 3, 77, 0, 9, 255}));
    const std::uint8_t two_channels[8] = {10, 50, 255, 0, 0, 255, 3, 3};
    storage.assign(16, 12345);
    wavelet_import_8bit(planes, two_channels, true, 2, 2);
    EXPECT_EQ(storage, (std::vector<std::int32_t>{10, 255, 0, 3, 50, 0, 255, 3, 12345, 12345, 12345, 12345, 12345, 12345,
                                                  12345, 12345}));
}

TEST(RasterWavelet, SixteenBitImportShiftsOnlyTheFirstColourPlane) {
    // One pixel (1000, 3000, 500, 4095), shift 2^11: P1 = -2000, P2 = -2500,
    // P0 = floor(-4500 / 4) + 3000 - 2048 = -173; the fourth channel unshifted.
    const std::uint16_t pixel[4] = {1000, 3000, 500, 4095};
    std::int32_t p[4] = {0, 0, 0, 0};
    std::int32_t* planes[4] = {p, p + 1, p + 2, p + 3};
    wavelet_import_16bit(planes, pixel, true, 1, 4, 2048);
    EXPECT_EQ(p[0], -173);
    EXPECT_EQ(p[1], -2000);
    EXPECT_EQ(p[2], -2500);
    EXPECT_EQ(p[3], 4095);
    std::uint16_t back[4] = {};
    wavelet_export_16bit(4, back, planes, 1, true, 12);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], pixel[i]) << i;
    // Plain planes are never shifted; the export raises negative samples to 0 and keeps the
    // rest up to 65535.
    wavelet_import_16bit(planes, pixel, false, 1, 4, 2048);
    EXPECT_EQ(p[0], 1000);
    EXPECT_EQ(p[3], 4095);
    std::int32_t plain[4] = {-1, 0, 65535, 70000};
    const std::int32_t* plain_planes[4] = {plain, plain + 1, plain + 2, plain + 3};
    wavelet_export_16bit(4, back, plain_planes, 1, false, 16);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], 0);
    EXPECT_EQ(back[2], 65535);
    EXPECT_EQ(back[3], 65535);
}

TEST(RasterWavelet, ExportShiftsTheColourGroupByHalfTheDepth) {
    // P1 = P2 = 0, so every colour sample is P0 + 2^(depth-1); depth 0 shifts by nothing.
    struct case_t {
        std::int32_t depth;
        std::int32_t p0;
        std::uint16_t sample;
    };
    const case_t cases[] = {{0, 7, 7}, {1, 7, 8}, {8, -100, 28}, {13, 10, 4106}, {16, 100, 32868}};
    for (const case_t& c : cases) {
        std::int32_t p0[1] = {c.p0};
        std::int32_t zero[1] = {0};
        const std::int32_t* planes[3] = {p0, zero, zero};
        std::uint16_t samples[3] = {};
        wavelet_export_16bit(3, samples, planes, 1, true, c.depth);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(samples[i], c.sample) << c.depth << " " << i;
    }
    // Plain 8-bit planes are clamped without a shift.
    std::int32_t plain[4] = {-3, 0, 255, 256};
    const std::int32_t* plain_planes[4] = {plain, plain + 1, plain + 2, plain + 3};
    std::uint8_t bytes[4];
    wavelet_export_8bit(4, bytes, plain_planes, 1, false);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 255);
    EXPECT_EQ(bytes[3], 255);
}

TEST(RasterWavelet, LevelsGoDownToASingleSample) {
    // The 2 x 2 square [[10, 14], [6, 2]] as the last level of a plane of side 2: analysis gives
    // [[8, 0], [-8, -8]] (see above); synthesis rows: [8 | 0] -> e = 8 - floor(2 / 4) = 8, o = 0 + 8;
    // [-8 | -8] -> e = -8 - floor(-14 / 4) = -4, o = -8 - 4 = -12; then columns [8 | -4] ->
    // e = 8 - floor(-6 / 4) = 10, o = -4 + 10 = 6 and [8 | -12] -> 14, 2.
    std::int32_t plane[4] = {10, 14, 6, 2};
    std::int32_t scratch[2];
    wavelet_forward(plane, 2, 1, scratch);
    EXPECT_EQ(std::vector<std::int32_t>(plane, plane + 4), (std::vector<std::int32_t>{8, 0, -8, -8}));
    wavelet_inverse(plane, 2, 1, scratch);
    EXPECT_EQ(std::vector<std::int32_t>(plane, plane + 4), (std::vector<std::int32_t>{10, 14, 6, 2}));
    // Every depth of a side-16 plane, down to an LL of one sample, is undone exactly.
    std::mt19937 random(3);
    std::vector<std::int32_t> original(256);
    for (auto& v : original) v = static_cast<std::int32_t>(random() % 1000) - 500;
    std::vector<std::int32_t> scratch16(16);
    for (std::int32_t levels = 1; levels <= 4; ++levels) {
        std::vector<std::int32_t> work = original;
        wavelet_forward(work.data(), 16, levels, scratch16.data());
        // The coarsest level's LL (side 16 >> levels) matches analysing level by level.
        std::vector<std::int32_t> stepwise = original;
        for (std::int32_t side = 16; side > (16 >> levels); side /= 2) wavelet_forward_level(stepwise.data(), 16, side, scratch16.data());
        EXPECT_EQ(work, stepwise) << levels;
        wavelet_inverse(work.data(), 16, levels, scratch16.data());
        EXPECT_EQ(work, original) << levels;
    }
}

}  // namespace
}  // namespace kvd
