#include "db/compress/raster_wavelet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace kvd {
namespace {

TEST(RasterWavelet, LevelsHalveTheSideUntilBelowNine) {
    const std::int32_t cases[][2] = {{1, 0}, {8, 0}, {16, 1}, {32, 2}, {64, 3}, {128, 4}, {256, 5}};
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

}  // namespace
}  // namespace kvd
