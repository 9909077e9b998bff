// The encoder's output bytes are pinned by checksum, so that speed work on the estimator, the
// block coder and the transform cannot change a single byte of what is stored.
#include "db/compress/raster_stream.h"
#include "db/compress/raster_wavelet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kvd {
namespace {

using bytes_t = std::vector<std::uint8_t>;

// Deterministic samples (a 32-bit LCG, not a library distribution): smooth gradients, a few
// sharp edges and some noise, like a scanned map.
std::vector<std::uint16_t> tile_samples(std::int32_t n, std::int32_t channels, std::int32_t bits) {
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * static_cast<std::size_t>(channels));
    std::uint32_t seed = 12345u + static_cast<std::uint32_t>(n * 31 + channels * 7 + bits);
    const std::uint32_t high = (1u << bits) - 1u;
    for (std::int32_t y = 0; y < n; ++y)
        for (std::int32_t x = 0; x < n; ++x)
            for (std::int32_t c = 0; c < channels; ++c) {
                seed = seed * 1664525u + 1013904223u;
                const std::uint32_t noise = (seed >> 24) & 15u;
                std::uint32_t v = static_cast<std::uint32_t>((x * (c + 2) + y * (3 - c % 3)) * 255 / (4 * n));
                if (((x / 16) + (y / 24)) % 3 == c % 3) v += 90;
                if (x > n / 2 && y < n / 3) v = 200 - static_cast<std::uint32_t>(c) * 40;
                v = v + noise;
                if (bits == 16) v = v * 13u + (seed >> 28);  // 13-bit samples: coefficients stay within 16 bits
                samples[static_cast<std::size_t>((y * n + x) * channels + c)] = static_cast<std::uint16_t>(std::min(v, high));
            }
    return samples;
}

std::uint64_t fnv1a(const bytes_t& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (const std::uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

TEST(RasterEncoderBytes, StreamsAreUnchanged) {
    struct case_t {
        std::int32_t n;
        std::int32_t channels;
        std::int32_t bits;
        double quality;
        bool colour;
        std::size_t size;
        std::uint64_t checksum;
    };
    const case_t cases[] = {
        {256, 3, 8, 1000.0, true, 114682, 0x8ced941dd953f182ull},   // every pass kept
        {256, 3, 8, 0.1, true, 20359, 0xae0d9b5c57704299ull},      // the entry's quality
        {128, 1, 8, 1000.0, false, 9463, 0xb4165ea9e6ad5062ull},
        {128, 3, 8, 2.0, true, 29956, 0xed812e7cb914c07aull},      // near lossless: the estimator decides
        {64, 4, 8, 0.5, true, 8003, 0x3cad03d6b39eba53ull},
        {64, 3, 16, 1000.0, true, 13886, 0x5da1dfcd585ddfacull},
        {32, 2, 8, 3.0, false, 1349, 0x890610b3ef64a2a9ull},
        {8, 3, 8, 0.1, true, 197, 0x4f6a89df3b285466ull},
    };
    for (const case_t& c : cases) {
        const std::vector<std::uint16_t> samples = tile_samples(c.n, c.channels, c.bits);
        bytes_t pixels;
        if (c.bits == 8) {
            pixels.assign(samples.begin(), samples.end());
        } else {
            pixels.resize(samples.size() * 2);
            std::memcpy(pixels.data(), samples.data(), pixels.size());
        }
        bytes_t stream;
        const std::int32_t length = wavelet_encode(pixels.data(), c.n, c.channels, c.bits, wavelet_levels_for(c.n),
                                                   c.quality, c.colour, stream);
        ASSERT_GT(length, 0);
        EXPECT_EQ(stream.size(), c.size) << c.n << " " << c.quality;
        EXPECT_EQ(fnv1a(stream), c.checksum) << c.n << " " << c.quality;
    }
}

}  // namespace
}  // namespace kvd
