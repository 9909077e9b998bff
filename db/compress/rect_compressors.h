// Rectangle column compressors and the point-pair coders of the shape compressors.
//
// A rectangle slot (spatial_key_t) is coded as four numbers per data row, in this order:
// first x, x span, first y, y span. Rectangle columns have no presence bitmap: every data row
// (the link entry excluded) must hold the column, and a row without it raises
// "rect column: row without a value". Decoding sets the four, second x = first x + x span and
// second y = first y + y span (modulo 2^32), the interleaved key, and the row's column present.
//
// Stored column, after the compressor index:
//     stdRcCompressor (rect, 1)   four value run headers (value_stats.h, 32-bit, width field 6),
//                                 then per data row its four entries
//     nlRcCompressor (rect, 2)    four length-class block headers (numlen_coder.h, W = 32),
//                                 then per data row its four differences, each through its coder
//                                 (v - base in absolute mode, else v - previous from 0)
//
// Point pairs (x, y as signed 64-bit numbers, x first, 16 bytes a pair):
//     xyCompressor         two 64-bit value runs (x, y): both headers, then x and y point by point
//     NumlenXYCompressor   two 64-bit length-class blocks: all x differences of a run of points,
//                          then all y differences, each from previous = 0 at the run's start
#pragma once

#include "db/compress/compressor.h"
#include "db/compress/numlen_coder.h"
#include "db/compress/value_stats.h"
#include "db/engine/spatial_key.h"

#include <cstdint>

namespace kvd {

class stdRcCompressor : public stdCompressor {
public:
    stdRcCompressor();

    std::int32_t index() const override { return 1; }
    std::int32_t append(std::uint32_t row) override;
    std::int32_t append_saved(std::uint32_t row) override;
    std::int32_t insert(std::uint32_t row) override;
    std::int32_t remove(std::uint32_t row) override;
    void undo_append(std::uint32_t row, bool restore) override;
    void clear() override { reset_statistics(); }
    // The statistics are rebuilt from the rows first, so the runs hold what the rows hold.
    void encode(bit_writer_t& writer) override;
    void decode(bit_reader_t& reader) override;
    void reset_statistics() override;
    // The coders refer to the last row's slots, which may have left the node: recounted.
    void rows_changed(std::uint32_t, bool) override { fullReCalc(); }
    std::int32_t final_size_bits() override { return fullReCalc(); }
    std::int32_t fullReCalc() override;

private:
    value_stats32_t coders_[4];
};

class nlRcCompressor : public stdCompressor {
public:
    nlRcCompressor();

    std::int32_t index() const override { return 2; }
    std::int32_t append(std::uint32_t row) override;
    std::int32_t append_saved(std::uint32_t row) override { return append(row); }
    std::int32_t insert(std::uint32_t row) override;
    std::int32_t remove(std::uint32_t row) override;
    void undo_append(std::uint32_t row, bool restore) override;
    void clear() override;
    // The four blocks are planned from the rows first (codes built in row order).
    void encode(bit_writer_t& writer) override;
    void decode(bit_reader_t& reader) override;
    void reset_statistics() override;
    void copy_statistics(const stdACompressor& other) override;
    std::int32_t final_size_bits() override { return fullReCalc(); }
    // The exact size of the column as encode would write it (the four blocks included).
    std::int32_t fullReCalc() override;

    const NumlenCompressor& coder(std::int32_t k) const { return coders_[k]; }

private:
    NumlenCompressor coders_[4];
    std::int32_t rows_ = 0;
};

// Where point decoding runs: the running point and the range it has covered.
struct xy_track_t {
    std::int64_t min_x, max_x, min_y, max_y;
    std::int64_t x, y;
};

class generalXYComp {
public:
    virtual ~generalXYComp() = default;
    virtual void read_header(bit_reader_t& reader) = 0;
    // count coded differences added to the running point, widening its range after each.
    virtual void read_deltas(bit_reader_t& reader, xy_track_t& track, std::int32_t count) = 0;
    // count pairs into out (2 * count numbers, x first).
    virtual void read_points(bit_reader_t& reader, std::int64_t* out, std::int32_t count) = 0;
    virtual void skip(bit_reader_t& reader, std::int32_t count) = 0;
    virtual void read_points2(bit_reader_t& reader_x, bit_reader_t& reader_y, std::int64_t* out, std::int32_t count) = 0;
};

class xyCompressor : public generalXYComp {
public:
    xyCompressor() { reset(); }

    void read_header(bit_reader_t& reader) override;
    void read_deltas(bit_reader_t& reader, xy_track_t& track, std::int32_t count) override;
    void read_points(bit_reader_t& reader, std::int64_t* out, std::int32_t count) override;
    void skip(bit_reader_t&, std::int32_t) override {}
    void read_points2(bit_reader_t& reader_x, bit_reader_t&, std::int64_t* out, std::int32_t count) override {
        read_points(reader_x, out, count);
    }

    void reset();
    std::int32_t add_points(const std::int64_t* pairs, std::int32_t count);
    std::int32_t remove_points(std::int32_t n);
    // Writing: both headers, then the pairs counted by add_points, x then y point by point.
    void write_header(bit_writer_t& writer);
    void write_points(bit_writer_t& writer, const std::int64_t* pairs, std::int32_t count);

private:
    value_stats64_t x_{6};
    value_stats64_t y_{6};
    // Decoded numbers land here first: the coders keep a reference to the last value's slot.
    std::int64_t last_x_ = 0;
    std::int64_t last_y_ = 0;
};

class NumlenXYCompressor : public generalXYComp {
public:
    NumlenXYCompressor();

    void read_header(bit_reader_t&) override {}
    void read_deltas(bit_reader_t& reader, xy_track_t& track, std::int32_t count) override;
    void read_points(bit_reader_t& reader, std::int64_t* out, std::int32_t count) override;
    // Skips count points: their x differences, then their y differences.
    void skip(bit_reader_t& reader, std::int32_t count) override;
    void read_points2(bit_reader_t& reader_x, bit_reader_t& reader_y, std::int64_t* out, std::int32_t count) override;

    // Running estimate of count more pairs; sets stale when a symbol had no code yet.
    std::int32_t add_points(const std::int64_t* pairs, std::int32_t count, bool& stale);
    void copyCounts(const NumlenXYCompressor& other);
    // Writing: plan both blocks from the pairs (returns their size), write both headers, then
    // the pairs' x differences and y differences.
    std::int32_t plan_points(const std::int64_t* pairs, std::int32_t count);
    void write_headers(bit_writer_t& writer);
    void write_points(bit_writer_t& writer, const std::int64_t* pairs, std::int32_t count);

    NumlenCompressor& x_coder() { return x_; }
    NumlenCompressor& y_coder() { return y_; }

private:
    NumlenCompressor x_;
    NumlenCompressor y_;
};

// Registers the two rectangle classes in the factory.
void register_rect_compressors();

}  // namespace kvd
