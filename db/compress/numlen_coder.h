// kvd::NumlenCompressor, the length-class Huffman coder: signed integers of width W (32 or 64)
// coded as a Huffman-coded length class (symbol) plus the raw bits below the leading one.
//
// Symbols. A difference d (wrapped to W bits) has sign s = (d < 0), magnitude m = d or ~d, and
// n = bit length of m (0 for 0). Its symbol is s * W + n (2W symbols; n < W), its raw bits the
// n - 1 bits of m below the leading one (none for n <= 1). Examples, W = 32:
//     0 -> 0    1 -> 1    5 -> 3, raw 01    -1 -> 32    -6 -> 35, raw 01    INT32_MIN -> 63, 30 raw
//
// Block (bit stream order; C = 5 when W = 32, 6 when W = 64):
//     mode          1 bit     1: differences from the base; 0: from the previous value
//     base          absolute mode only: put_svarint (W = 32) / put_svarint64 (W = 64)
//     few symbols   1 bit     1: at most one symbol; then a presence bit, and when it is 1 the
//                             symbol in C + 1 bits (its code has length 0: values cost raw bits
//                             only); presence 0: an empty block
//     otherwise     0, then for the lower and the upper half: a presence bit, and when 1 the
//                   number of coded symbols of the half - 1 in C bits; then for each present
//                   half: the index of its first coded symbol in C bits and the code length of
//                   every symbol from there up to the half's last coded one, each length L as
//                   L / 7 groups of 3 bits of value 7 and one group of L mod 7 (0: no code)
//                       7 -> 7, 0        14 -> 7, 7, 0
//     values        per value: its symbol's code (canonical, shorter codes first, equal lengths
//                   in symbol order, sent most significant bit first), then the raw bits least
//                   significant first (64-bit: low 32 bits, then the rest of the high word)
//
// In delta mode both ends start from previous = 0 at the header (owners that store a first
// value apart set the previous value after the header). Codes never exceed 32 bits: a code that
// would is rebuilt from counts halved (rounding up) until it fits. Blocks are untrusted: the
// header reader raises the engine error for a symbol run leaving its half, a length above 32 or
// lengths that over-fill the code, and decoding a code word an incomplete code does not hold
// raises too.
#pragma once

#include "db/compress/bit_stream.h"
#include "db/compress/int_compressors.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kvd {

class NumlenCompressor : public generalIntCompressor {
public:
    struct code_entry_t {
        std::uint32_t code;           // bit-reversed, ready for a least-significant-first writer
        std::int16_t length;          // -1: no code
        std::int16_t bits_per_value;  // length + raw bits, -1: no code
    };
    enum class block_mode_t { cheaper, absolute, delta };

    // Of width 32 or 64 (anything else is 32), fresh as after resetAll.
    explicit NumlenCompressor(std::int32_t width = 32);
    NumlenCompressor(const NumlenCompressor&) = delete;
    NumlenCompressor& operator=(const NumlenCompressor&) = delete;
    ~NumlenCompressor() override = default;

    // 32 or 64; fresh statistics (not delta-ready). resetAll follows before use.
    void set_width(std::int32_t width);
    std::int32_t width() const { return width_; }

    // generalIntCompressor: the block header is read apart (readHeader); values as 32-bit.
    void read_header(bit_reader_t&) override {}
    void read_value(bit_reader_t& reader, std::int32_t& out) override { decodeValue(reader, out); }

    // Running statistics and estimates (sizes in bits of the whole block).
    void resetAll();
    void resetCounts();
    void copyFrom(const NumlenCompressor& other);
    void copyCounts(const NumlenCompressor& other);
    void setBaseFromMean(bool zero);
    void rebuildAbsolute();
    void initDelta();
    std::int32_t addAbsolute(std::int32_t v) { return addAbsolute64(v); }
    std::int32_t addAbsolute64(std::int64_t v);
    std::int32_t removeAbsolute64(std::int64_t v);
    std::int32_t addValue(std::int32_t v) { return addValue64(v); }
    std::int32_t addValue64(std::int64_t v);
    std::int32_t addValues(const void* values, std::int32_t count, std::ptrdiff_t stride, bool& stale);
    std::int32_t addValues64(const void* values, std::int32_t count, std::ptrdiff_t stride, bool& stale);
    // Symbols with a code in the lower and upper half of the current table.
    void countUsed(std::int32_t& lower, std::int32_t& upper) const;
    // The current estimate: absBits in absolute mode, else deltaBits.
    std::int32_t estimate() const { return absolute_ ? abs_bits_ : delta_bits_; }

    // Exact planning of one block from the values it will hold, in order: resetBlock, countValue
    // for each value, finishBlock. Both codes are built from the exact counts, the mode chosen
    // (the cheaper one, ties to delta; no values: delta), and the block's exact size returned.
    void resetBlock(std::int64_t base, std::int64_t previous);
    void countValue(std::int64_t v);
    std::int32_t finishBlock(block_mode_t mode = block_mode_t::cheaper);

    // Coding.
    void writeHeader(bit_writer_t& writer);
    void encodeValue(bit_writer_t& writer, std::int32_t v) { encodeValue64(writer, v); }
    void encodeValue64(bit_writer_t& writer, std::int64_t v);
    void encodeRun(bit_writer_t& writer, const void* values, std::int32_t count, std::ptrdiff_t stride);
    void encodeRun64(bit_writer_t& writer, const void* values, std::int32_t count, std::ptrdiff_t stride);
    void writeSymbol32(bit_writer_t& writer, std::int32_t d) { write_difference(writer, static_cast<std::uint64_t>(static_cast<std::int64_t>(d))); }
    void writeSymbol64(bit_writer_t& writer, std::int64_t d) { write_difference(writer, static_cast<std::uint64_t>(d)); }
    void readHeader(bit_reader_t& reader);
    void decodeValue(bit_reader_t& reader, std::int32_t& out) { out = static_cast<std::int32_t>(decodeValue64(reader)); }
    std::int64_t decodeValue64(bit_reader_t& reader);
    void decodeRun(bit_reader_t& reader, void* out, std::int32_t count, std::ptrdiff_t stride);
    // count values into a contiguous array (the fastest form).
    void decodeValues64(bit_reader_t& reader, std::int64_t* out, std::size_t count);
    // count values, each as 8 bytes into its own slot (which may be unaligned).
    void decodeIntoSlots64(bit_reader_t& reader, void* const* slots, std::size_t count);
    // rows rounds of one value from each of n coders in turn (as columns code their fields row
    // by row); value k of round r goes to out[r * n + k].
    static void decodeInterleaved64(bit_reader_t& reader, NumlenCompressor* const* coders, std::size_t n,
                                    std::size_t rows, std::int64_t* out);
    void decodeRun64(bit_reader_t& reader, void* out, std::int32_t count, std::ptrdiff_t stride);
    void skipValues(bit_reader_t& reader, std::int32_t count);

    static std::int32_t varintBits64(std::int64_t v);
    // Huffman code lengths for two or more counts above 0, in their order, at most 32 each.
    static std::vector<std::int32_t> code_lengths(const std::vector<std::int64_t>& counts);
    // The mean of n values truncated toward zero, wrapped to the width (0 for no values).
    static std::int64_t truncated_mean(const std::int64_t* values, std::size_t n, std::int32_t width);
    // The symbol of a difference and its raw-bit count, for width W.
    static std::int32_t symbol_of(std::int64_t d, std::int32_t width);
    static std::int32_t raw_bits_of(std::int32_t symbol, std::int32_t width);

    bool absolute() const { return absolute_; }
    void set_absolute(bool absolute) { absolute_ = absolute; }
    std::int64_t base() const { return base_; }
    void set_base(std::int64_t base) { base_ = wrap(base); }
    std::int64_t previous() const { return previous_; }
    void set_previous(std::int64_t previous) { previous_ = wrap(previous); }
    double sum() const { return sum_; }
    std::int64_t absolute_total() const;
    std::int32_t abs_bits() const { return abs_bits_; }
    std::int32_t delta_bits() const { return delta_bits_; }
    const code_entry_t& abs_entry(std::int32_t symbol) const { return abs_table_[static_cast<std::size_t>(symbol)]; }
    const code_entry_t& delta_entry(std::int32_t symbol) const { return delta_table_[static_cast<std::size_t>(symbol)]; }

private:
    struct decode_entry_t {
        std::uint8_t length;   // code length
        std::uint8_t raw;      // raw-bit count
        std::uint8_t symbol;
        std::uint64_t xor_value;  // all ones for an upper-half symbol, XOR the leading one
    };

    std::int32_t symbols() const { return 2 * width_; }
    std::int32_t half_bits() const { return width_ == 32 ? 5 : 6; }  // C
    std::int64_t wrap(std::int64_t v) const {
        return width_ == 32 ? static_cast<std::int64_t>(static_cast<std::int32_t>(v)) : v;
    }
    std::int64_t difference(std::int64_t v, std::int64_t reference) const {
        return wrap(static_cast<std::int64_t>(static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(reference)));
    }
    // Fills `table` from `counts`; returns the block size (table + values) or 0 without counts.
    std::int64_t build_code(const std::vector<std::int64_t>& counts, std::vector<code_entry_t>& table);
    void rebuild_delta();
    void write_difference(bit_writer_t& writer, std::uint64_t d);
    std::int32_t add_values(const void* values, std::int32_t count, std::ptrdiff_t stride, bool& stale, bool wide);
    void build_decode_tables();
    // The entry of the code word at the start of `peek`, and the word's length.
    const decode_entry_t& find_entry(std::uint32_t peek, std::int32_t& length) const;
    // The packed slot (as in lookup_) of the code longer than the root table at the start of
    // `peek`; 0 when no code begins there.
    std::uint32_t find_long(std::uint32_t peek) const;
    // The block has one symbol and it takes no bits (neither code nor raw bits): every value is
    // the same difference (object ids counting up by one, a column of one value), and a batch
    // fills its values without reading the stream.
    bool cost_free() const;
    // The next difference (raw bits XOR the entry's value), before adding its reference.
    std::uint64_t read_difference(bit_reader_t& reader);
    template <typename Store>
    void decode_batch(bit_reader_t& reader, std::size_t count, Store store);
    template <std::size_t N, typename Store>
    static void decode_interleaved(bit_reader_t& reader, NumlenCompressor* const* coders, std::size_t total,
                                   Store store);
    template <typename Store>
    static void decode_interleaved(bit_reader_t& reader, NumlenCompressor* const* coders, std::size_t n,
                                   std::size_t total, Store store);

    std::int32_t width_ = 32;
    bool delta_ready_ = false;
    bool absolute_ = false;
    std::int32_t abs_symbol_ = -1;
    std::int32_t delta_symbol_ = -1;
    std::int32_t last_symbol_ = -1;
    std::vector<code_entry_t> abs_table_;
    std::vector<code_entry_t> delta_table_;
    const std::vector<code_entry_t>* current_ = nullptr;
    std::vector<std::int64_t> abs_counts_;
    std::vector<std::int64_t> delta_counts_;
    double sum_ = 0;
    std::int64_t base_ = 0;
    std::int64_t previous_ = 0;
    std::int32_t delta_bits_ = 3;
    std::int32_t abs_bits_ = 3;
    std::int32_t table_bits_ = 0;
    std::int32_t abs_header_bits_ = 3;
    std::int32_t delta_header_bits_ = 3;
    // Decoding: entries in (length, symbol) order; a root table of `lookup_bits_` index bits,
    // each slot packing its entry (entry_flag | index << 16 | raw bits << 8 | code length), or
    // 0 for a word no code begins, or long_code for codes longer than the root; canonical first
    // codes per length for the long ones.
    static constexpr std::uint32_t entry_flag = 0x80000000u;
    static constexpr std::uint32_t long_code = 1;
    std::vector<decode_entry_t> entries_;
    std::vector<std::uint32_t> lookup_;
    std::int32_t lookup_bits_ = 0;
    std::uint64_t lookup_mask_ = 0;  // 2^lookup_bits_ - 1
    struct canonical_t {
        std::uint32_t first_code[33];   // per length, the first canonical code (most significant first)
        std::int32_t first_entry[33];   // its index in entries_
        std::int32_t count[33];         // entries of that length
        std::uint64_t limit[33];        // (first code + count) << (32 - length): left-justified words below it have a code of at most this length
    };
    std::unique_ptr<canonical_t> canonical_;
};

}  // namespace kvd
