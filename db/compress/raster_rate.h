// Rate allocation of the raster encoder.
//
// Every code block is run through the bit-plane coding passes of the standard tier-1 coder
// (significance propagation, magnitude refinement, cleanup; stripes of four rows; the MQ
// arithmetic coder's state machine), whose output is only counted: the byte count after each
// pass is the pass's rate, and distortion tables give its weighted distortion decrease. A
// convex hull of (rate, distortion) points is kept per block; one slope threshold per group of
// planes is found by bisection so that the selected rates fit the group's byte budget. A sent
// block is then requantised to what its selected passes convey and coded with prefix codes.
//
// Weights are fixed point with 8192 = 1.0 and are applied squared.
#pragma once

#include <cstdint>
#include <vector>

namespace kvd {

// Band orientation of a block (decides the zero-coding contexts and the weights).
enum wavelet_band_t : std::int32_t { band_ll = 0, band_hl = 1, band_lh = 2, band_hh = 3 };

struct hull_point_t {
    std::int64_t rate;    // bytes, cumulative
    double distortion;    // weighted distortion decrease, cumulative
    double slope;
    std::int32_t plane;   // bit-plane p
    std::int32_t pass;    // pass index n: plane 3n... type n mod 3 (0 cleanup, 1 refinement, 2 significance)
};

struct rate_block_t {
    std::int32_t plane = 0;  // channel plane
    std::int32_t level = 0;  // 1 = finest; the LL block carries the level count L
    std::int32_t band = band_ll;
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t side = 0;
    std::vector<hull_point_t> hull;
    std::int32_t selected = -1;  // index of the last selected hull point; -1 = not sent
};

// The estimator's coder, contexts and per-block sample state: one object per encoding.
class rate_estimator_t {
public:
    rate_estimator_t();
    // The hull of one block of side n (values row-major). An all-zero block has none. The last
    // pass (cleanup of plane 0) always ends the hull, so that selecting every point is lossless.
    std::vector<hull_point_t> estimate_block(const std::int32_t* values, std::int32_t n, std::int32_t band,
                                             double weight);

private:
    struct context_t {
        std::uint8_t state;
        std::uint8_t mps;
    };
    void reset();
    void encode(std::int32_t context, std::uint32_t bit);
    void renormalise();
    void byte_out();
    std::int64_t rate() const;

    std::uint32_t a_ = 0;
    std::uint32_t c_ = 0;
    std::int32_t ct_ = 0;
    std::int32_t b_ = 0;
    std::int64_t count_ = 0;
    context_t contexts_[19] = {};
    std::vector<std::uint8_t> flags_;
    std::vector<std::uint32_t> magnitude_;
    std::vector<std::uint8_t> neighbours_;  // significant neighbours of each sample, one bit each
};

// The most bytes the estimator can give a block of side n (values row-major): every sample is
// coded once per bit-plane, plus its sign and at most three run-mode decisions per four
// samples, and one decision moves at most 15 bits out of the coder. 0 for an all-zero block.
std::int64_t rate_block_bound(const std::int32_t* values, std::int32_t n);

// When even the bounds of the blocks fit the budget, the selection would keep every pass of
// every block: marks each block with a non-zero bound as sent whole (its hull the last pass,
// cleanup of plane 0) without estimating, and gives true. False, nothing changed, otherwise.
bool rate_select_all_within(const std::vector<rate_block_t*>& blocks, const std::vector<std::int64_t>& bounds,
                            std::int64_t budget);

// Squared weight of a band: (plane weight)^2 * (band weight)^2 as a real factor.
double rate_block_weight(std::int32_t plane, bool colour, std::int32_t level, std::int32_t band, std::int32_t levels);

// Byte budget of a group: the colour group of three planes, or one plane.
std::int64_t rate_group_budget(std::int32_t n, bool colour_group, bool colour_mode, double quality, std::int32_t depth);

// Selects hull points of the blocks so that their rates fit the budget (see above).
void rate_select(const std::vector<rate_block_t*>& blocks, std::int64_t budget);

// Requantises a sent block's values in place to what its last selected pass conveys; gives the
// shift and precision the block is coded with.
void rate_requantise(std::int32_t* values, std::int32_t n, const hull_point_t& point, std::int32_t& shift, bool& full);

}  // namespace kvd
