// Double and float column compressors: a null bitmap (the plain presence bitmap, index 1), then
// either the raw values or, when the column's values lie on an arithmetic grid (origin + k *
// step), each value as its grid index k plus a correction.
//
// Stored column, after the compressor index (fields least significant bit first):
//     null bitmap with its index      (presence_bits.h; every row null: the column ends here)
//     grid bit                        1: a grid is in force
//     no grid: per non-null row its value, 64 bits (low word first); the float class stores
//              the value as a 32-bit float
//     grid:    origin (64 bits), step (64 bits), then
//       stdDblCompressor (double 1, float 1):   index run header, residual run header
//                                               (value_stats.h, 64-bit, width field 6), then per
//                                               non-null row: k, a bit (residual not 0), and the
//                                               residual when the bit is 1
//       NumlenDblCompressor (double 2):          index block header, residual block header
//                                               (numlen_coder.h, W = 64), then per non-null row
//                                               k and the residual
//
// Residuals. Full form (stdDblCompressor): r = k * step + origin; residual = significand(v),
// shifted to r's exponent, minus significand(r) (53-bit significands with the leading one).
// A value goes on the grid only when reconstruction gives it back bit for bit; if any value of
// the node cannot (another sign than its grid point, bits lost in the shift, |k| beyond 2^53,
// not finite), the node is stored raw. Simple form (NumlenDblCompressor): residual = the 64-bit
// pattern of v minus that of r, exact for every value (k = 0 when the quotient is not a finite
// number in range). Both classes store a grid only when it is smaller than the raw values.
#pragma once

#include "db/compress/compressor.h"
#include "db/compress/numlen_coder.h"
#include "db/compress/presence_bits.h"
#include "db/compress/value_stats.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvd {

struct real_slot_t;

struct gridData {
    double origin = 0;
    double step = 0;
};

// Searches finite values for a grid (tolerance 1e-7): true with the grid set on success.
bool findGrid(const double* values, std::size_t n, gridData& grid, double tolerance = 1e-7);
// b / a as a fraction N / D from a continued fraction of the significands; false when it fails.
bool ratioOf(double a, double b, std::int64_t& numerator, std::int64_t& denominator);
// Full form: false when v cannot be rebuilt bit for bit from (k, residual).
bool quantize_full(double v, const gridData& grid, std::int64_t& k, std::int64_t& residual);
// Raises "real column: bad residual" for a residual no value can have.
double reconstruct_full(std::int64_t k, std::int64_t residual, const gridData& grid);
void quantize_simple(double v, const gridData& grid, std::int64_t& k, std::int64_t& residual);
double reconstruct_simple(std::int64_t k, std::int64_t residual, const gridData& grid);

struct baseDoubleData {
    static constexpr compressor_family_t family = family_double;
    static constexpr std::int32_t raw_bits = 64;
};
struct dbl2FloatData {
    static constexpr compressor_family_t family = family_float;
    static constexpr std::int32_t raw_bits = 32;
};

// Shared bookkeeping of the real classes: the null bitmap and the walk over non-null rows.
class real_column_base : public stdCompressor {
public:
    using stdCompressor::stdCompressor;
    void set_column(std::uint32_t column) override;
    void set_section(node_view_t* section) override;
    std::int32_t append(std::uint32_t row) override { return count_row(row, true); }
    std::int32_t append_saved(std::uint32_t row) override { return count_row(row, true); }
    std::int32_t insert(std::uint32_t row) override { return count_row(row, true); }
    std::int32_t remove(std::uint32_t row) override { return count_row(row, false); }
    std::int32_t size_without(std::uint32_t row) override;
    void undo_append(std::uint32_t row, bool restore) override;
    void clear() override { reset_statistics(); }
    std::int32_t final_size_bits() override { return fullReCalc(); }

    bool has_grid() const { return has_grid_; }
    const gridData& grid() const { return grid_; }

protected:
    real_slot_t* slot(std::uint32_t row) const;
    // Counts the rows into the bitmap and returns the non-null slots in row order.
    std::vector<real_slot_t*> gather();
    // Raw estimate kept by the row operations; fullReCalc finds the exact size (and the grid).
    std::int32_t count_row(std::uint32_t row, bool add);
    virtual std::int32_t raw_bits() const = 0;
    // The number of values from which a grid is searched.
    virtual std::int32_t first_grid_count() const = 0;
    // Bits of everything before the values: index, bitmap and, when values follow, the grid bit.
    std::int32_t head_bits() const;
    bool values_follow() const;
    void reset_base();

    presence_bits_t presence_{1};
    gridData grid_;
    std::int32_t raw_count_ = 0;
    bool has_grid_ = false;
};

template <typename D>
class stdDblCompressor : public real_column_base {
public:
    stdDblCompressor();

    std::int32_t index() const override { return 1; }
    void encode(bit_writer_t& writer) override;
    void decode(bit_reader_t& reader) override;
    void reset_statistics() override;
    // The exact size: the grid is searched (100 or more values) and kept only when every value
    // is exact on it and it is smaller than the raw values.
    std::int32_t fullReCalc() override;

protected:
    std::int32_t raw_bits() const override { return D::raw_bits; }
    std::int32_t first_grid_count() const override { return 100; }

private:
    value_stats64_t index_coder_{6};
    value_stats64_t residual_coder_{6};
};

class NumlenDblCompressor : public real_column_base {
public:
    NumlenDblCompressor();

    std::int32_t index() const override { return 2; }
    void encode(bit_writer_t& writer) override;
    void decode(bit_reader_t& reader) override;
    void reset_statistics() override;
    void copy_statistics(const stdACompressor& other) override;
    std::int32_t fullReCalc() override;

protected:
    std::int32_t raw_bits() const override { return 64; }
    std::int32_t first_grid_count() const override { return 2; }

private:
    NumlenCompressor index_coder_;
    NumlenCompressor residual_coder_;
    // Decoding scratch, kept from node to node.
    std::vector<real_slot_t*> decode_slots_;
    std::vector<std::int64_t> decoded_;
};

extern template class stdDblCompressor<baseDoubleData>;
extern template class stdDblCompressor<dbl2FloatData>;

// Registers the three classes in the factory.
void register_real_compressors();

}  // namespace kvd
