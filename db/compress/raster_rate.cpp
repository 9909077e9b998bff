/*
 * Estimates how many bytes a block of wavelet coefficients takes at each bit-plane coding pass,
 * then chooses where to cut each block so that a group fits its byte budget. The estimator runs an
 * MQ coder that counts its bytes instead of storing them, and turns the passes into a convex hull
 * of rate against weighted distortion. rate_select searches one slope threshold over the hulls of
 * a group and leaves its answer in each block's selected index; rate_requantise then takes the
 * hull point at that index. Coder state and sample arrays are reused, so one estimator handles one
 * block at a time.
 */
#include "db/compress/raster_rate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace kvd {
namespace {

// MQ coder probability states: Qe, next state after a more probable symbol, after a less
// probable symbol, and whether a less probable symbol swaps the sense of the more probable one.
struct mq_state_t {
    // Part of the interval a_ given to the less probable symbol; between decisions a_ lies in
    // 0x8000..0xFFFF.
    std::uint16_t qe;
    std::uint8_t next_mps;
    std::uint8_t next_lps;
    std::uint8_t swap;
};

// State 46 leads back to itself, so a context placed there never adapts. State 45 repeats on the
// more probable symbol.
constexpr mq_state_t mq_states[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

// Context numbers: 0 run-length, 1..9 zero coding labels 0..8, 10..12 magnitude refinement,
// 13..17 sign coding labels 9..13, 18 uniform.
constexpr std::int32_t ctx_run = 0;
constexpr std::int32_t ctx_zero = 1;
constexpr std::int32_t ctx_refine_first = 10;
constexpr std::int32_t ctx_refine_first_busy = 11;
constexpr std::int32_t ctx_refine_later = 12;
constexpr std::int32_t ctx_sign = 13;
constexpr std::int32_t ctx_uniform = 18;

// Sample flags.
constexpr std::uint8_t f_significant = 1;
constexpr std::uint8_t f_negative = 2;
constexpr std::uint8_t f_visited = 4;
constexpr std::uint8_t f_refined = 8;

// Zero-coding label from the counts of significant horizontal, vertical and diagonal neighbours.
std::int32_t zero_label(std::int32_t h, std::int32_t v, std::int32_t d, std::int32_t band) {
    // HL blocks use the same table with the axes exchanged: one horizontal and two diagonal
    // neighbours give label 6 in LL or LH, but 3 in HL.
    if (band == band_hl) std::swap(h, v);
    if (band != band_hh) {
        if (h == 2) return 8;
        if (h == 1) return v >= 1 ? 7 : (d >= 1 ? 6 : 5);
        if (v == 2) return 4;
        if (v == 1) return 3;
        return d >= 2 ? 2 : d;
    }
    // HH ranks the diagonal count first: h = 1, v = 1, d = 1 gives hv = 2 and label 5. Label 0 is
    // left for a sample with no significant neighbour, in this branch and the one above.
    const std::int32_t hv = h + v;
    if (d >= 3) return 8;
    if (d == 2) return hv >= 1 ? 7 : 6;
    if (d == 1) return hv >= 2 ? 5 : (hv == 1 ? 4 : 3);
    return hv >= 2 ? 2 : hv;
}

// Significant neighbours of a sample as 8 bits: left, right, up, down, then the four diagonals.
constexpr std::uint8_t n_left = 1, n_right = 2, n_up = 4, n_down = 8;
constexpr std::uint8_t n_up_left = 16, n_up_right = 32, n_down_left = 64, n_down_right = 128;

// Zero-coding labels of the 256 neighbour patterns per band orientation.
struct zero_labels_t {
    std::uint8_t label[4][256];

    zero_labels_t() {
        for (std::int32_t band = 0; band < 4; ++band)
            for (std::int32_t pattern = 0; pattern < 256; ++pattern) {
                auto has = [&](std::int32_t bit) { return (pattern & bit) != 0 ? 1 : 0; };
                const std::int32_t h = has(n_left) + has(n_right);
                const std::int32_t v = has(n_up) + has(n_down);
                const std::int32_t d = has(n_up_left) + has(n_up_right) + has(n_down_left) + has(n_down_right);
                label[band][pattern] = static_cast<std::uint8_t>(zero_label(h, v, d, band));
            }
    }
};

const zero_labels_t& zero_labels() {
    static const zero_labels_t labels;  // built once; thread-safe initialisation
    return labels;
}

// Distortion decreases in units of 1/8192 with 6 fraction bits, indexed by the magnitude's
// bits below the current plane (i = 0..127).
struct distortion_tables_t {
    std::int32_t sig[128];
    std::int32_t sig0[128];
    std::int32_t ref[128];
    std::int32_t ref0[128];

    distortion_tables_t() {
        for (std::int32_t i = 0; i < 128; ++i) {
            // With x = i / 64 as the magnitude in plane steps, a sample going from 0 to a rebuilt
            // 1.5 gains x² - (x - 1.5)² = 3x - 2.25, which times 8192 is this formula. For i = 96,
            // x is exactly 1.5 and the gain is 18432, that is 2.25.
            sig[i] = 128 * (3 * i - 144);
            sig0[i] = static_cast<std::int32_t>(std::floor(std::floor(i * i / 64.0 + 0.5) / 64.0));
            // Refinement moves the rebuilt value from the middle of a two-step range, x = 1, to
            // 0.5 or 1.5. The gain may be negative: i = 64 lay exactly on the old value and gives
            // 128 * -16 = -2048.
            ref[i] = i >= 64 ? 128 * (i - 80) : 128 * (48 - i);
            // Plane 0 makes the value exact. Index 0 (bit clear) gains 8192, one squared step;
            // index 64 (bit set) gains 0, since the earlier midpoint was already right.
            ref0[i] = 128 * static_cast<std::int32_t>(std::floor((i - 64) * (i - 64) / 64.0 + 0.5));
        }
    }
};

const distortion_tables_t& distortion_tables() {
    static const distortion_tables_t tables;  // built once; thread-safe initialisation
    return tables;
}

// Band weights by level (1 finest): HL/LH, HH; LL weight by level count.
constexpr std::int32_t detail_weights[10][2] = {
    {0, 0},           {8505, 5887},     {13041, 7551},     {23916, 12990},    {46716, 24927},
    {92850, 49307},   {185433, 98366},  {370683, 196574},  {741195, 392968},  {1482308, 785885},
};
constexpr std::int32_t ll_weights[10] = {0, 12287, 22525, 44030, 87551, 174843, 349565, 699005, 1398001, 2795873};

}  // namespace

rate_estimator_t::rate_estimator_t() { reset(); }

void rate_estimator_t::reset() {
    // Each block starts from the same contexts and registers, so its rate does not depend on the
    // blocks estimated before it.
    for (auto& c : contexts_) c = {0, 0};
    contexts_[ctx_uniform].state = 46;
    contexts_[ctx_run].state = 3;
    contexts_[ctx_zero].state = 4;
    a_ = 0x8000;
    c_ = 0;
    // The first byte leaves after 12 shifts, later ones after 7 or 8.
    ct_ = 12;
    b_ = 0;
    count_ = 0;
}

void rate_estimator_t::byte_out() {
    // After a 0xFF byte the next one takes only 7 new bits, which leaves room for a carry and
    // keeps it from running back through the 0xFF.
    if (b_ == 0xFF) {
        ++count_;
        b_ = static_cast<std::int32_t>(c_ >> 20);
        c_ &= 0xFFFFF;
        ct_ = 7;
    } else if (c_ < 0x8000000) {
        ++count_;
        b_ = static_cast<std::int32_t>(c_ >> 19);
        c_ &= 0x7FFFF;
        ct_ = 8;
    } else {
        // Bit 27 of c_ is a carry into the byte taken last, which may itself turn into 0xFF.
        ++b_;
        if (b_ == 0xFF) {
            c_ &= 0x7FFFFFF;
            ++count_;
            b_ = static_cast<std::int32_t>(c_ >> 20);
            c_ &= 0xFFFFF;
            ct_ = 7;
        } else {
            ++count_;
            b_ = static_cast<std::int32_t>(c_ >> 19);
            c_ &= 0x7FFFF;
            ct_ = 8;
        }
    }
}

inline void rate_estimator_t::renormalise() {
    // encode comes here only with a_ below 0x8000, so at least one shift is due. The smallest qe,
    // 0x0001, needs 15, the most one decision can cost.
    do {
        a_ <<= 1;
        c_ <<= 1;
        if (--ct_ == 0) byte_out();
    } while ((a_ & 0x8000) == 0);
}

// Inline: the estimator calls it once per coded decision.
inline void rate_estimator_t::encode(std::int32_t context, std::uint32_t bit) {
    context_t& cx = contexts_[context];
    const mq_state_t& st = mq_states[cx.state];
    a_ -= st.qe;
    if (bit == cx.mps) {
        // While a_ stays at 0x8000 or above nothing is shifted and the context keeps its state;
        // probabilities adapt only along with a renormalisation.
        if ((a_ & 0x8000) != 0) {
            c_ += st.qe;
            return;
        }
        // If the remainder is smaller than qe the two parts trade places, so the more probable
        // symbol keeps the larger. With a_ = 0x8000 and qe = 0x5601 the remainder is 0x29FF, and
        // the symbol takes 0x5601.
        if (a_ < st.qe)
            a_ = st.qe;
        else
            c_ += st.qe;
        cx.state = st.next_mps;
    } else {
        if (a_ < st.qe)
            c_ += st.qe;
        else
            a_ = st.qe;
        if (st.swap != 0) cx.mps ^= 1;
        cx.state = st.next_lps;
    }
    renormalise();
}

std::int64_t rate_estimator_t::rate() const {
    // The 4 to 6 bytes added stand for closing the stream, so the result can fall between passes:
    // count_ = c with b_ = 0xFF and ct_ below 5 gives c + 6, and one byte later it may be c + 5.
    // The hull loop in estimate_block allows for this.
    return count_ + (b_ == 0xFF ? 1 : 0) + (ct_ < 5 ? 5 : 4);
}

std::vector<hull_point_t> rate_estimator_t::estimate_block(const std::int32_t* values, std::int32_t n,
                                                           std::int32_t band, double weight) {
    std::vector<hull_point_t> hull;
    // A border of one cell on each side lets neighbours be read and marked without bounds tests;
    // border cells stay insignificant.
    const std::int32_t stride = n + 2;
    flags_.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(n + 2), 0);
    magnitude_.assign(flags_.size(), 0);
    neighbours_.assign(flags_.size(), 0);
    std::uint32_t largest = 0;
    for (std::int32_t y = 0; y < n; ++y)
        for (std::int32_t x = 0; x < n; ++x) {
            const std::int32_t v = values[y * n + x];
            const std::size_t i = static_cast<std::size_t>((y + 1) * stride + x + 1);
            magnitude_[i] = static_cast<std::uint32_t>(v < 0 ? -v : v);
            if (v < 0) flags_[i] = f_negative;
            largest = std::max(largest, magnitude_[i]);
        }
    std::int32_t planes = 0;
    while ((largest >> planes) != 0) ++planes;
    if (planes == 0) return hull;
    reset();
    const distortion_tables_t& tables = distortion_tables();
    std::uint8_t* f = flags_.data();
    const std::uint32_t* mag = magnitude_.data();
    std::uint8_t* around = neighbours_.data();
    const std::uint8_t* labels = zero_labels().label[band & 3];
    auto sign_context = [&](std::ptrdiff_t i, std::uint32_t& flip) {
        auto contribution = [&](std::ptrdiff_t j) {
            if ((f[j] & f_significant) == 0) return 0;
            return (f[j] & f_negative) != 0 ? -1 : 1;
        };
        // Two neighbours of opposite sign cancel, and two of equal sign count as one. A lone
        // negative left neighbour gives h = -1, v = 0: label 12, context 16 and flip 1, so a
        // negative sample is coded as the expected 0.
        const std::int32_t h = std::clamp(contribution(i - 1) + contribution(i + 1), -1, 1);
        const std::int32_t v = std::clamp(contribution(i - stride) + contribution(i + stride), -1, 1);
        static constexpr std::int32_t label[3][3] = {{13, 12, 11}, {10, 9, 10}, {11, 12, 13}};  // [h+1][v+1]
        static constexpr std::uint32_t flips[3][3] = {{1, 1, 1}, {1, 0, 0}, {0, 0, 0}};
        flip = flips[h + 1][v + 1];
        return ctx_sign + label[h + 1][v + 1] - 9;
    };
    // become_significant reads p and adds to sum, so both must be set before a pass starts
    // scanning.
    std::int64_t sum = 0;
    std::int32_t p = 0;
    auto become_significant = [&](std::ptrdiff_t i) {
        std::uint32_t flip;
        const std::int32_t context = sign_context(i, flip);
        encode(context, ((f[i] & f_negative) != 0 ? 1u : 0u) ^ flip);
        f[i] |= f_significant;
        // The sample is the right neighbour of the one on its left, and so on.
        around[i - 1] |= n_right;
        around[i + 1] |= n_left;
        around[i - stride] |= n_down;
        around[i + stride] |= n_up;
        around[i - stride - 1] |= n_down_right;
        around[i - stride + 1] |= n_down_left;
        around[i + stride - 1] |= n_up_right;
        around[i + stride + 1] |= n_up_left;
        // The index holds bit p and the six bits below it. For magnitude 12 at p = 3, 768 >> 3 =
        // 96. Bit p is set here, so the index is at least 64.
        sum += p >= 1 ? tables.sig[((std::uint64_t{mag[i]} << 6) >> p) & 127] : tables.sig0[64 * (mag[i] & 1)];
    };
    double distortion = 0;
    // The top plane has only a cleanup pass, as nothing is significant yet. A largest magnitude of
    // 5 has 3 planes, so passes run from 6 (plane 2, cleanup) down to 0.
    for (std::int32_t pass = 3 * planes - 3; pass >= 0; --pass) {
        p = pass / 3;
        const std::int32_t type = pass % 3;
        sum = 0;
        for (std::int32_t y0 = 0; y0 < n; y0 += 4) {
            const std::int32_t y1 = std::min(y0 + 4, n);
            for (std::int32_t x = 0; x < n; ++x) {
                std::int32_t y = y0;
                // A stripe cut short by the block's lower edge is coded sample by sample.
                if (type == 0 && y1 - y0 == 4) {
                    // Run mode: four samples with nothing coded and no significant neighbour.
                    bool quiet = true;
                    for (std::int32_t r = y0; r < y1 && quiet; ++r) {
                        const std::ptrdiff_t i = (r + 1) * stride + x + 1;
                        quiet = (f[i] & (f_significant | f_visited)) == 0 && around[i] == 0;
                    }
                    if (quiet) {
                        // Row of the first set bit in the column. Bits 0, 0, 1, 0 give 2, sent as
                        // uniform bits 1 and 0; that sample then needs only its sign, and the loop
                        // below goes on with the fourth row.
                        std::int32_t first = -1;
                        for (std::int32_t r = 0; r < 4 && first < 0; ++r)
                            if (((mag[(y0 + r + 1) * stride + x + 1] >> p) & 1) != 0) first = r;
                        if (first < 0) {
                            encode(ctx_run, 0);
                            continue;
                        }
                        encode(ctx_run, 1);
                        encode(ctx_uniform, static_cast<std::uint32_t>(first >> 1));
                        encode(ctx_uniform, static_cast<std::uint32_t>(first & 1));
                        become_significant((y0 + first + 1) * stride + x + 1);
                        y = y0 + first + 1;
                    }
                }
                for (; y < y1; ++y) {
                    const std::ptrdiff_t i = (y + 1) * stride + x + 1;
                    const std::uint32_t bit = (mag[i] >> p) & 1;
                    if (type == 2) {
                        if ((f[i] & f_significant) != 0) continue;
                        const std::int32_t label = labels[around[i]];
                        // Label 0 means no significant neighbour; such a sample is left, without
                        // the visited flag, for the cleanup pass.
                        if (label == 0) continue;
                        f[i] |= f_visited;
                        encode(ctx_zero + label, bit);
                        if (bit != 0) become_significant(i);
                    } else if (type == 1) {
                        // A visited sample that is significant became so in this plane's
                        // significance pass, which already conveyed its bit.
                        if ((f[i] & f_significant) == 0 || (f[i] & f_visited) != 0) continue;
                        std::int32_t context = ctx_refine_later;
                        if ((f[i] & f_refined) == 0) context = around[i] == 0 ? ctx_refine_first : ctx_refine_first_busy;
                        encode(context, bit);
                        f[i] |= f_refined;
                        sum += p >= 1 ? tables.ref[((std::uint64_t{mag[i]} << 6) >> p) & 127]
                                      : tables.ref0[64 * (mag[i] & 1)];
                    } else {
                        if ((f[i] & (f_significant | f_visited)) != 0) continue;
                        encode(ctx_zero + labels[around[i]], bit);
                        if (bit != 0) become_significant(i);
                    }
                }
            }
        }
        // Visited marks hold for one plane, and cleanup is its last pass.
        if (type == 0)
            for (auto& flag : flags_) flag &= static_cast<std::uint8_t>(~f_visited);
        // No hull point is made, but the coder has moved on, so the bytes of this pass are counted
        // in the next point's rate. Pass 0 is exempt so that the hull can end lossless.
        if (sum == 0 && pass != 0) continue;
        // The tables count in squared steps of plane p, so 4^p brings the passes to one scale.
        distortion += std::ldexp(static_cast<double>(sum), 2 * p) * weight;
        hull_point_t point{rate(), distortion, 0.0, p, pass};
        // Convex hull: drop retained points that lie below the line to the new point.
        for (;;) {
            const double base_rate = hull.empty() ? 0.0 : static_cast<double>(hull.back().rate);
            const double base_distortion = hull.empty() ? 0.0 : hull.back().distortion;
            const double d = static_cast<double>(point.rate) - base_rate;
            const double e = point.distortion - base_distortion;
            // Slopes along the hull must not rise, which select_at relies on. After (10 bytes,
            // 100) with slope 10, a point (12, 130) gains 30 / 2 = 15 per byte, so the first is
            // dropped and the new slope becomes 130 / 12 from the origin.
            if (!hull.empty() && (d <= 0 || e / d > hull.back().slope)) {
                hull.pop_back();
                continue;
            }
            point.slope = d > 0 ? e / d : std::numeric_limits<double>::max();
            break;
        }
        hull.push_back(point);
    }
    return hull;
}

std::int64_t rate_block_bound(const std::int32_t* values, std::int32_t n) {
    const std::int32_t count = n * n;
    std::uint32_t largest = 0;
    // OR has the same bit width as the maximum: 4 | 3 = 7 needs 3 bits, as 4 does.
    for (std::int32_t i = 0; i < count; ++i) largest |= static_cast<std::uint32_t>(values[i] < 0 ? -values[i] : values[i]);
    const std::int64_t planes = std::bit_width(largest);
    if (planes == 0) return 0;
    // Decisions: per plane one per sample and three per run of four; one sign per sample. The
    // coder starts with 12 bits before its first byte and gives a byte per 7 or 8 bits after
    // that, and the rate adds at most 6 closing bytes: bytes <= 15 * decisions / 7 + 7.
    const std::int64_t decisions = (2 * planes + 1) * count;
    return 3 * decisions + 7;
}

bool rate_select_all_within(const std::vector<rate_block_t*>& blocks, const std::vector<std::int64_t>& bounds,
                            std::int64_t budget) {
    std::int64_t total = 0;
    for (const std::int64_t bound : bounds) total += bound;
    if (total > budget) return false;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        rate_block_t* block = blocks[i];
        block->hull.clear();
        block->selected = -1;
        if (bounds[i] == 0) continue;
        // The rate here is the bound, not an estimate. Plane 0 with pass 0 makes rate_requantise
        // leave the values as they are.
        block->hull.push_back(hull_point_t{bounds[i], 0.0, std::numeric_limits<double>::max(), 0, 0});
        block->selected = 0;
    }
    return true;
}

double rate_block_weight(std::int32_t plane, bool colour, std::int32_t level, std::int32_t band, std::int32_t levels) {
    // Only plane 0 of a colour image gets the larger weight. Levels outside the tables give a band
    // weight of 0.
    const double plane_weight = (colour && plane == 0 ? 14188.0 : 6792.0) / 8192.0;
    double band_weight;
    if (band == band_ll)
        band_weight = levels >= 0 && levels < 10 ? ll_weights[levels] / 8192.0 : 0.0;
    else
        band_weight = level >= 1 && level < 10 ? detail_weights[level][band == band_hh ? 1 : 0] / 8192.0 : 0.0;
    return plane_weight * plane_weight * band_weight * band_weight;
}

// For n = 256 a colour group gets (196608 - 10240) * quality bytes, and a single plane without
// colour (65536 - 3413) * quality. A further plane beside a colour group gets one byte per pixel
// whatever the quality.
std::int64_t rate_group_budget(std::int32_t n, bool colour_group, bool colour_mode, double quality, std::int32_t depth) {
    const std::int64_t pixels = std::int64_t{n} * n;
    const std::int64_t eighths = std::int64_t{n / 8} * (n / 8);
    std::int64_t budget;
    if (colour_group)
        budget = static_cast<std::int64_t>(std::floor(static_cast<double>(3 * pixels - 10 * eighths) * quality));
    else if (colour_mode)
        budget = pixels;
    else
        budget = static_cast<std::int64_t>(std::floor(static_cast<double>(pixels - 10 * eighths / 3) * quality));
    if (budget <= 0) budget = 1;
    // Each bit of depth above 8 doubles the budget, so 12-bit samples get 16 times as much.
    if (depth > 8) budget <<= (depth - 8);
    return budget;
}

namespace {

// Selects in every block the points whose slope is not below the threshold; the total rate.
std::int64_t select_at(const std::vector<rate_block_t*>& blocks, double threshold) {
    std::int64_t total = 0;
    for (rate_block_t* block : blocks) {
        block->selected = -1;
        // Stopping at the first slope below the threshold is enough because hull slopes do not
        // rise.
        for (std::size_t i = 0; i < block->hull.size() && block->hull[i].slope >= threshold; ++i)
            block->selected = static_cast<std::int32_t>(i);
        if (block->selected >= 0) total += block->hull[static_cast<std::size_t>(block->selected)].rate;
    }
    return total;
}

}  // namespace

void rate_select(const std::vector<rate_block_t*>& blocks, std::int64_t budget) {
    std::vector<double> slopes;
    for (const rate_block_t* block : blocks)
        for (const hull_point_t& point : block->hull) slopes.push_back(point.slope);
    if (slopes.empty()) {
        for (rate_block_t* block : blocks) block->selected = -1;
        return;
    }
    std::sort(slopes.begin(), slopes.end(), std::greater<double>());
    // The most points (the lowest threshold) whose rate fits; the steepest slope when none does.
    std::size_t lo = 0;
    std::size_t hi = slopes.size();
    std::size_t best = 0;
    // A lower threshold can only add points, so the total rate grows with the index and bisection
    // works. With slopes 9, 5, 2 where 5 fits and 2 does not, the probes are 1 then 2, and best
    // stays 1.
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (select_at(blocks, slopes[mid]) <= budget) {
            best = mid;
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // Each probe overwrote the selections, and the last one may have been over budget, so the best
    // threshold is applied again.
    select_at(blocks, slopes[best]);
}

void rate_requantise(std::int32_t* values, std::int32_t n, const hull_point_t& point, std::int32_t& shift, bool& full) {
    const std::int32_t p = point.plane;
    const std::int32_t type = point.pass % 3;
    shift = p;
    full = type != 2;
    const std::int32_t count = n * n;
    const std::int32_t half = p > 0 ? (1 << (p - 1)) : 0;
    auto truncated = [&](std::int32_t v) {
        const std::int32_t m = (v < 0 ? -v : v);
        // Cuts the bits below plane p and rebuilds at the middle of the step: with p = 3, -29
        // becomes -(24 + 4) = -28, and magnitudes under 8 become 0.
        if (m < (1 << p)) return 0;
        const std::int32_t r = (m & ~((1 << p) - 1)) + half;
        return v < 0 ? -r : r;
    };
    if (type == 0) {
        if (p == 0) return;
        for (std::int32_t i = 0; i < count; ++i) values[i] = truncated(values[i]);
        return;
    }
    // Values next to one significant before this plane were visited by the pass.
    std::vector<std::uint8_t> flagged(static_cast<std::size_t>(count), 0);
    for (std::int32_t y = 0; y < n; ++y)
        for (std::int32_t x = 0; x < n; ++x) {
            const std::int32_t v = values[y * n + x];
            // A magnitude of at least 2 << p has a bit above plane p. The marks are finished
            // before any value is rewritten, since rounding in place would disturb this test for
            // later neighbours.
            if ((v < 0 ? -v : v) < (2 << p)) continue;
            for (std::int32_t yy = std::max(0, y - 1); yy <= std::min(n - 1, y + 1); ++yy)
                for (std::int32_t xx = std::max(0, x - 1); xx <= std::min(n - 1, x + 1); ++xx)
                    flagged[static_cast<std::size_t>(yy * n + xx)] = 1;
        }
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t v = values[i];
        const std::int32_t m = (v < 0 ? -v : v) >> p;
        if (flagged[static_cast<std::size_t>(i)] == 0 || m == 0) {
            values[i] = 0;
            continue;
        }
        // After refinement bit p is known for each kept value. After the significance pass it is
        // known only where m is 1; for larger m the middle of the two-step range is used: with p =
        // 2, both 17 (m = 4) and 21 (m = 5) become 5 << 2 = 20.
        std::int32_t r;
        if (type == 1)
            r = (m << p) + half;
        else
            r = m == 1 ? (1 << p) + half : ((m | 1) << p);
        values[i] = v < 0 ? -r : r;
    }
}

}  // namespace kvd
