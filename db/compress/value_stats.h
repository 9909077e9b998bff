// The value statistics coder: a run of fixed-width signed numbers kept as statistics while rows
// change, and stored in the cheaper of two forms.
//
// Stored run (bit stream order; B = 32 for the 32-bit coder, 64 for the 64-bit coder):
//     escape flag   1 bit          1 when escapes are counted (used only with differences)
//     form          1 bit          1: offsets from the minimum; 0: differences
//     width         width_bits     bits per coded number, unsigned (6, or 7 in the 7-bit class)
//     base          B bits         offsets: min; differences: dmin, or dmin - 1 with escapes
// then one entry per value in row order:
//     offsets:      width bits of (v - min)
//     differences:  the first value whole (B bits); then with d = v - p (p the previous value
//                   that was not an escape):
//                     no escapes:         width bits of (d - dmin)
//                     escapes, d in range: width bits of (d - dmin + 1)
//                     escapes, otherwise:  width bits of 0, |v| as a variable-length integer
//                                          (put_varint / put_varint64), one bit: 1 when v < 0
// Entries wider than 32 bits are written with put_bits64; an entry of 65 bits (below) as its low
// 64 bits, then the 65th bit.
//
// Arithmetic is modulo 2^B throughout: differences wrap, and widths measure ranges as unsigned
// B-bit numbers, so a 32-bit run never needs more than 32 bits per entry and a 64-bit run never
// more than 64. With escapes the codes run up to dmax - dmin + 1, one more than the range: the
// width written is the one that holds that code, which may be B + 1 (33 or 65 bits). A width
// that does not fit the width field (64 or 65 in a 6-bit field) raises
// "value run too wide for its width field": such runs need the 7-bit class. The reader accepts
// widths up to B (B + 1 with escapes in the differences form) and raises "value run: bad width"
// otherwise; an escape whose magnitude does not fit B bits raises "value run: bad escape".
//
// The values stay in their slots; the coder refers to the slot of the previous value. Runs are
// given as a first slot, a count and a stride in bytes; slots may be unaligned.
#pragma once

#include "db/compress/bit_stream.h"

#include <cstddef>
#include <cstdint>

namespace kvd {

struct baseIntData {
    using value_t = std::int32_t;
    using unsigned_t = std::uint32_t;
    static constexpr std::int32_t bits = 32;
};

struct baseInt64Data {
    using value_t = std::int64_t;
    using unsigned_t = std::uint64_t;
    static constexpr std::int32_t bits = 64;
};

template <typename Data>
class baseIntCompressorImpl {
public:
    using value_t = typename Data::value_t;
    using unsigned_t = typename Data::unsigned_t;
    static constexpr std::int32_t B = Data::bits;

    explicit baseIntCompressorImpl(std::int32_t width_bits = 6) : width_bits_(width_bits) { reset(); }

    // Statistics.
    void reset();
    void add(const void* v);
    std::int32_t recompute();
    std::int32_t append(const void* v);
    std::int32_t append_saved(const void* v, bool save);
    std::int32_t insert(const void* v);
    std::int32_t remove();
    std::int32_t remove_n(std::int32_t n);
    void undo(std::int32_t n, bool restore);
    std::int32_t add_run(const void* first, std::int32_t count, std::ptrdiff_t stride);
    std::int32_t add_run_escapes(const void* first, std::int32_t count, std::ptrdiff_t stride);

    // Coding.
    void write_header(bit_writer_t& writer);
    void write_values(bit_writer_t& writer, const void* first, std::int32_t count, std::ptrdiff_t stride);
    void read_header(bit_reader_t& reader);
    void read_values(bit_reader_t& reader, void* out, std::int32_t count, std::ptrdiff_t stride);
    // The next value of the run, not counted into the statistics (for decoders that recount
    // from the rows afterwards).
    value_t read_value(bit_reader_t& reader);

    value_t min() const { return min_; }
    value_t max() const { return max_; }
    value_t dmin() const { return dmin_; }
    value_t dmax() const { return dmax_; }
    std::int32_t width() const { return width_; }
    bool by_offset() const { return by_offset_ != 0; }
    std::int32_t count() const { return count_; }
    std::int32_t escapes() const { return escapes_; }
    std::int32_t size() const { return size_; }
    std::int32_t width_bits() const { return width_bits_; }
    // Bits per entry the next write_header will use.
    std::int32_t coding_width() const;
    // Whether the width field holds that width (write_header raises otherwise).
    bool fits_width_field() const { return coding_width() < (1 << width_bits_); }

private:
    struct saved_t {
        value_t min, max, dmin, dmax;
        std::int32_t width;
        const void* prev;
        const void* base_ref;
        std::uint8_t by_offset;
    };

    static value_t load(const void* slot);
    static void store(void* slot, value_t v);
    static value_t wrap(unsigned_t u) { return static_cast<value_t>(u); }
    static unsigned_t range(value_t high, value_t low) {
        return static_cast<unsigned_t>(static_cast<unsigned_t>(high) - static_cast<unsigned_t>(low));
    }
    static std::int32_t bw(unsigned_t u);
    static unsigned_t magnitude(value_t v) {
        return v < 0 ? static_cast<unsigned_t>(0) - static_cast<unsigned_t>(v) : static_cast<unsigned_t>(v);
    }
    static std::int32_t groups(unsigned_t u);
    void widen_value(value_t v);
    void widen_difference(value_t d);
    void choose();
    void put_code(bit_writer_t& writer, unsigned_t code, bool carry, std::int32_t width);

    value_t min_, max_, dmin_, dmax_;
    std::int32_t width_;
    const void* prev_;
    const void* base_ref_;
    std::uint8_t by_offset_;
    std::int32_t count_;
    std::int32_t escapes_;
    std::int32_t size_;
    std::int32_t escape_bits_;
    // A header write or an undo without restore broke the chain of counted differences while
    // values remain: the next value added follows a gap no escape has been counted for yet.
    std::uint8_t unpriced_gap_ = 0;
    saved_t saved_{};
    // Decoding state, as read from the header.
    std::uint8_t read_escape_ = 0;
    std::uint8_t read_offsets_ = 1;
    std::int32_t read_width_ = 0;
    value_t read_base_ = 0;
    // Coding pass state: the previous coded value (not an escape) and whether one exists.
    value_t code_prev_ = 0;
    bool code_has_prev_ = false;
    bool code_escape_ = false;
    std::int32_t code_width_ = 0;
    std::int32_t width_bits_;
};

using value_stats32_t = baseIntCompressorImpl<baseIntData>;
using value_stats64_t = baseIntCompressorImpl<baseInt64Data>;

extern template class baseIntCompressorImpl<baseIntData>;
extern template class baseIntCompressorImpl<baseInt64Data>;

}  // namespace kvd
