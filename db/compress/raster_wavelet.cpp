/*
 * Turns interleaved pixels into integer planes and back, and runs a reversible lifting filter over
 * them. Coding goes through the import and then wavelet_forward, which repeats one level on the
 * shrinking top-left low-pass quadrant; decoding goes through wavelet_inverse, coarsest level
 * first, and then the export. Each inverse undoes the steps of its forward twin in the opposite
 * order with the same floor roundings, which makes the round trip exact. Planes are transformed in
 * place, so each pass first copies its input aside.
 */
#include "db/compress/raster_wavelet.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kvd {
namespace {

// Floor division by 2^k of a signed value (an arithmetic shift).
constexpr std::int32_t floor_shift(std::int32_t v, int k) { return v >> k; }

// One 5/3 analysis of `count` = 2b values spaced `step` apart: low outputs to the first b
// places, high outputs to the last b.
void analyse(std::int32_t* x, std::int32_t step, std::int32_t count, std::int32_t* tmp) {
    const std::int32_t b = count / 2;
    // The input is copied first, so the outputs can be written over it.
    for (std::int32_t i = 0; i < count; ++i) tmp[i] = x[i * step];
    const std::int32_t* in = tmp;
    // A high output is the odd sample less the floored mean of its even neighbours. For 10, 12,
    // 14, 20 that is 12 - 12 = 0 and 20 - 14 = 6; the last odd sample has no right neighbour and
    // counts the left one twice.
    for (std::int32_t n = 0; n < b; ++n) {
        const std::int32_t left = in[2 * n];
        const std::int32_t right = n + 1 < b ? in[2 * n + 2] : in[2 * n];
        x[(b + n) * step] = in[2 * n + 1] - floor_shift(left + right, 1);
    }
    for (std::int32_t n = 0; n < b; ++n) {
        const std::int32_t dn = x[(b + n) * step];
        // The missing high output before the first is mirrored from d[0]. In the example the low
        // outputs are 10 + 0 = 10 and 14 + floor((0 + 6 + 2) / 4) = 16, so the result is 10, 16,
        // 0, 6.
        const std::int32_t dp = n > 0 ? x[(b + n - 1) * step] : dn;
        x[n * step] = in[2 * n] + floor_shift(dp + dn + 2, 2);
    }
}

// The inverse of analyse: s in the first b places, d in the last b.
void synthesise(std::int32_t* x, std::int32_t step, std::int32_t b, std::int32_t* tmp) {
    std::int32_t* s = tmp;
    std::int32_t* d = tmp + b;
    for (std::int32_t i = 0; i < 2 * b; ++i) tmp[i] = x[i * step];
    // Even samples come back first because the odd ones were predicted from them: 10 - 0 = 10 and
    // 16 - 2 = 14.
    for (std::int32_t n = 0; n < b; ++n) {
        const std::int32_t dp = n > 0 ? d[n - 1] : d[0];
        x[2 * n * step] = s[n] - floor_shift(dp + d[n] + 2, 2);
    }
    // Uses the even sample after each odd one, so it cannot be merged into the loop above. The
    // example ends with 0 + 12 = 12 and 6 + 14 = 20.
    for (std::int32_t n = 0; n < b; ++n) {
        const std::int32_t e0 = x[2 * n * step];
        const std::int32_t e1 = n + 1 < b ? x[(2 * n + 2) * step] : e0;
        x[(2 * n + 1) * step] = d[n] + floor_shift(e0 + e1, 1);
    }
}

// analyse over the first `side` columns at once, row by row (a column at a time walks the
// plane with a stride and defeats the cache and vectorisation). Same arithmetic, same results.
void analyse_columns(std::int32_t* plane, std::int32_t stride, std::int32_t side, std::vector<std::int32_t>& copy) {
    const std::int32_t b = side / 2;
    const std::size_t width = static_cast<std::size_t>(side);
    copy.resize(width * width);
    for (std::int32_t r = 0; r < side; ++r)
        std::memcpy(copy.data() + r * width, plane + static_cast<std::ptrdiff_t>(r) * stride, width * 4);
    auto in = [&](std::int32_t r) { return copy.data() + r * width; };
    auto row = [&](std::int32_t r) { return plane + static_cast<std::ptrdiff_t>(r) * stride; };
    for (std::int32_t n = 0; n < b; ++n) {
        const std::int32_t* left = in(2 * n);
        const std::int32_t* right = n + 1 < b ? in(2 * n + 2) : left;
        const std::int32_t* odd = in(2 * n + 1);
        std::int32_t* out = row(b + n);
        for (std::int32_t c = 0; c < side; ++c) out[c] = odd[c] - floor_shift(left[c] + right[c], 1);
    }
    // The high rows are read back from the plane, where the loop above has written them; the even
    // rows come from the copy because the plane no longer holds them.
    for (std::int32_t n = 0; n < b; ++n) {
        const std::int32_t* dn = row(b + n);
        const std::int32_t* dp = n > 0 ? row(b + n - 1) : dn;
        const std::int32_t* even = in(2 * n);
        std::int32_t* out = row(n);
        for (std::int32_t c = 0; c < side; ++c) out[c] = even[c] + floor_shift(dp[c] + dn[c] + 2, 2);
    }
}

// synthesise over the first 2b columns at once, row by row.
void synthesise_columns(std::int32_t* plane, std::int32_t stride, std::int32_t b, std::vector<std::int32_t>& copy) {
    const std::int32_t side = 2 * b;
    const std::size_t width = static_cast<std::size_t>(side);
    copy.resize(width * width);
    for (std::int32_t r = 0; r < side; ++r)
        std::memcpy(copy.data() + r * width, plane + static_cast<std::ptrdiff_t>(r) * stride, width * 4);
    auto s = [&](std::int32_t n) { return copy.data() + n * width; };
    auto d = [&](std::int32_t n) { return copy.data() + (b + n) * width; };
    auto row = [&](std::int32_t r) { return plane + static_cast<std::ptrdiff_t>(r) * stride; };
    for (std::int32_t n = 0; n < b; ++n) {
        const std::int32_t* dn = d(n);
        const std::int32_t* dp = n > 0 ? d(n - 1) : d(0);
        const std::int32_t* sn = s(n);
        std::int32_t* out = row(2 * n);
        for (std::int32_t c = 0; c < side; ++c) out[c] = sn[c] - floor_shift(dp[c] + dn[c] + 2, 2);
    }
    for (std::int32_t n = 0; n < b; ++n) {
        const std::int32_t* e0 = row(2 * n);
        // Row 2n + 2 was rebuilt by the first loop; the last odd row has no even row below it and
        // uses e0 twice.
        const std::int32_t* e1 = n + 1 < b ? row(2 * n + 2) : e0;
        const std::int32_t* dn = d(n);
        std::int32_t* out = row(2 * n + 1);
        for (std::int32_t c = 0; c < side; ++c) out[c] = dn[c] + floor_shift(e0[c] + e1[c], 1);
    }
}

}  // namespace

// Side 256 passes 128, 64, 32, 16 and 8, giving 5 levels; a side of 8 or less gives 0.
std::int32_t wavelet_levels_for(std::int32_t n) {
    std::int32_t levels = 0;
    while (n >= 9) {
        n >>= 1;
        ++levels;
    }
    return levels;
}

std::int32_t wavelet_sample_bits(const std::uint16_t* samples, std::size_t count) {
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i < count; ++i) largest = std::max<std::uint32_t>(largest, samples[i]);
    std::int32_t bits = 0;
    while (largest != 0) {
        ++bits;
        largest >>= 1;
    }
    return bits;
}

namespace {

template <typename sample_t>
void import_planes(std::int32_t* const* planes, const sample_t* pixels, bool colour, std::int32_t n,
                   std::int32_t channels, std::int32_t shift) {
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    const std::size_t pixel_step = static_cast<std::size_t>(channels);
    const std::int32_t first_plain = colour ? 3 : 0;
    for (std::size_t i = 0; i < count; ++i) {
        const sample_t* p = pixels + i * pixel_step;
        if (colour) {
            const std::int32_t b0 = p[0];
            const std::int32_t b1 = p[1];
            const std::int32_t b2 = p[2];
            const std::int32_t p1 = b0 - b1;
            const std::int32_t p2 = b2 - b1;
            // Pixel 100, 50, 60 with shift 128 gives P1 = 50, P2 = 10 and P0 = 15 + 50 - 128 =
            // -63. Negative sums round down too, and the export must round the same way to get b1
            // back.
            planes[0][i] = floor_shift(p1 + p2, 2) + b1 - shift;
            planes[1][i] = p1;
            planes[2][i] = p2;
        }
        for (std::int32_t c = first_plain; c < channels; ++c) planes[c][i] = p[c];
    }
}

}  // namespace

void wavelet_import_8bit(std::int32_t* const* planes, const std::uint8_t* pixels, bool colour, std::int32_t n,
                         std::int32_t channels) {
    // Fewer than three channels switch colour off, since the transform reads p[0] to p[2]; the
    // export applies the same test so that both sides agree.
    import_planes(planes, pixels, colour && channels >= 3, n, channels, 128);
}

void wavelet_import_16bit(std::int32_t* const* planes, const std::uint16_t* pixels, bool colour, std::int32_t n,
                          std::int32_t channels, std::int32_t shift) {
    import_planes(planes, pixels, colour && channels >= 3, n, channels, shift);
}

void wavelet_forward_level(std::int32_t* plane, std::int32_t stride, std::int32_t side, std::int32_t* scratch) {
    if (side < 2) return;
    std::vector<std::int32_t> copy;
    // The floors make the result depend on the order of the two directions, so the inverse has to
    // take rows before columns.
    analyse_columns(plane, stride, side, copy);
    for (std::int32_t r = 0; r < side; ++r) analyse(plane + static_cast<std::ptrdiff_t>(r) * stride, 1, side, scratch);
}

void wavelet_inverse_level(std::int32_t* plane, std::int32_t stride, std::int32_t b, std::int32_t* scratch) {
    if (b < 1) return;
    const std::int32_t side = 2 * b;
    for (std::int32_t r = 0; r < side; ++r) synthesise(plane + static_cast<std::ptrdiff_t>(r) * stride, 1, b, scratch);
    std::vector<std::int32_t> copy;
    synthesise_columns(plane, stride, b, copy);
}

void wavelet_forward(std::int32_t* plane, std::int32_t n, std::int32_t levels, std::int32_t* scratch) {
    std::int32_t side = n;
    // The stride stays n while side halves, so each level reworks the low-pass quadrant of the one
    // before. A side of 1 ends the loop even when more levels were asked for.
    for (std::int32_t l = 0; l < levels && side >= 2; ++l, side >>= 1) wavelet_forward_level(plane, n, side, scratch);
}

void wavelet_inverse(std::int32_t* plane, std::int32_t n, std::int32_t levels, std::int32_t* scratch) {
    // The coarsest level goes first because its output is the low-pass quadrant of the next finer
    // one. Levels the forward pass left out have b = 0 and do nothing: n = 4 with 3 levels skips l
    // = 3, then uses b = 1 and b = 2.
    for (std::int32_t l = levels; l >= 1; --l) {
        const std::int32_t b = n >> l;
        wavelet_inverse_level(plane, n, b, scratch);
    }
}

namespace {

// Changed coefficients can push a sample out of range, where a bare cast would wrap: 260 would
// become 4 in 8 bits.
constexpr std::int32_t clamp_to(std::int32_t v, std::int32_t high) { return v < 0 ? 0 : (v > high ? high : v); }

template <typename sample_t>
void export_planes(std::int32_t channels, sample_t* pixels, const std::int32_t* const* planes, std::int32_t n,
                   bool colour, std::int32_t shift, std::int32_t high) {
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    const std::int32_t first_plain = colour ? 3 : 0;
    for (std::size_t i = 0; i < count; ++i) {
        sample_t* p = pixels + i * static_cast<std::size_t>(channels);
        if (colour) {
            const std::int32_t p1 = planes[1][i];
            const std::int32_t p2 = planes[2][i];
            // b1 is needed first because the other two are differences from it, and they use g
            // before clamping. The import example gives -63 + 128 - 15 = 50, then 50 + 50 = 100
            // and 50 + 10 = 60.
            const std::int32_t g = planes[0][i] + shift - floor_shift(p1 + p2, 2);
            p[1] = static_cast<sample_t>(clamp_to(g, high));
            p[0] = static_cast<sample_t>(clamp_to(g + p1, high));
            p[2] = static_cast<sample_t>(clamp_to(g + p2, high));
        }
        for (std::int32_t c = first_plain; c < channels; ++c) p[c] = static_cast<sample_t>(clamp_to(planes[c][i], high));
    }
}

}  // namespace

void wavelet_export_8bit(std::int32_t channels, std::uint8_t* pixels, const std::int32_t* const* planes, std::int32_t n,
                         bool colour) {
    export_planes(channels, pixels, planes, n, colour && channels >= 3, 128, 255);
}

void wavelet_export_16bit(std::int32_t channels, std::uint16_t* pixels, const std::int32_t* const* planes,
                          std::int32_t n, bool colour, std::int32_t depth) {
    // Has to equal the shift given to the import: depth 10 gives 512. Depth 0 is handled apart
    // because a shift by -1 is undefined.
    const std::int32_t shift = depth > 0 ? (1 << (depth - 1)) : 0;
    export_planes(channels, pixels, planes, n, colour && channels >= 3, shift, 65535);
}

}  // namespace kvd
