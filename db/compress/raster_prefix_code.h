// The raster codec's bit stream and its prefix code tables.
//
// wavelet_stream_t: bits least significant first in 32-bit little-endian words (read byte by
// byte: least significant bit of each byte first); a field of n bits is placed low bit first.
// The writer grows as it writes. The reader knows the stream's end: taking bits beyond it
// raises "wavelet stream overrun"; looking ahead past it sees zero bits.
//
// Stored code table (fields in stream order):
//     kind            2 bits
//     kind 0          k zero bits, then a 1 bit: the only symbol is k; its code has no bits
//     kind 1          one presence bit per symbol 0, 1, 2, ... up to the second set bit; the
//                     first present symbol has the code 0, the second the code 1
//     kind 2          2-bit length fields
//     kind 3          1 bit: 1 = 3-bit fields, 0 = 4-bit fields
//     kinds 2, 3      1 bit M, then per symbol 0, 1, 2, ... a field v; length = v + M (0 = the
//                     symbol is unused). The list ends with the field that completes the code
//                     (Kraft sum 1); more than 128 fields without completion, or an over-full
//                     code, raise "int32_t tree (count)"; a length above 39 "int32_t tree (height)".
// Codes are canonical: used symbols sorted by (length, symbol), the first code 0, each next the
// previous plus 1 shifted left by the growth in length; a code is sent most significant bit
// first. The encoder limits lengths to 15 bits so that every table fits its fields.
//
// Symbol alphabets (m = |v| >> s, g = bit length of m, b2 = the bit below m's top bit):
//     CJTree, zero present:        0 = zero, 2g-1 = +m, 2g = -m; extra bits: g-1 low bits of m
//                                  (reduced precision: g-2 bits of m >> 1)
//     CJSubRefTree, zero present:  0 = zero, 1 = +1, 2 = -1, for g >= 2: 4g-5+2*b2 = +m,
//                                  4g-4+2*b2 = -m; extra bits: g-2 low bits of m (reduced: g-3
//                                  bits of m >> 1)
//     non-zero alphabets: the zero-present symbol minus 1.
// Reconstruction with h = 2^(s-1) (0 when s = 0): full precision (m << s) + h; reduced precision
// drops m's lowest bit and takes it as 1 ((m | 1) << s), m = 1 giving 2^s + h.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvd {

class wavelet_stream_t {
public:
    // Header fields (see raster_stream.h).
    std::int32_t kind = 2;
    std::int32_t side = 0;
    std::int32_t levels = 0;
    std::int32_t groups = 0;
    std::int32_t depth_byte = 8;
    std::vector<std::uint32_t> level_positions;  // per unit 0..L-1, per group: bytes of the bit stream

    // Writer.
    void put_bits(std::uint32_t v, std::int32_t n);  // n from 0 to 32
    void put_bit(std::uint32_t b) { put_bits(b, 1); }
    // Bytes of the bit stream: whole words plus the used bits of the current one, rounded up.
    std::size_t length() const { return static_cast<std::size_t>((position_ + 7) / 8); }
    // Header (kind 2) and bit stream bytes into out; the total length.
    std::size_t write_stream(std::vector<std::uint8_t>& out) const;

    // Reader over a copy of the bit stream bytes.
    void open_bits(const std::uint8_t* data, std::size_t length);
    // Parses the stream header of `data` and positions the reader at the first bit. Raises
    // "wavelet stream header" when the header is cut short or unknown.
    void read_header(const std::uint8_t* data, std::size_t length);
    std::uint32_t get_bits(std::int32_t n);  // n from 0 to 32
    std::uint32_t get_bit() { return get_bits(1); }
    std::uint32_t peek32() const;
    void skip(std::int32_t n);
    std::uint64_t bit_position() const { return position_; }

private:
    void grow(std::size_t words);

    std::vector<std::uint32_t> words_;
    std::uint64_t position_ = 0;
    std::uint64_t limit_ = 0;  // reader: bits in the stream
};

inline constexpr std::int32_t code_max_symbols = 128;
inline constexpr std::int32_t code_max_length = 15;

// A table's code lengths, built by code_lengths_and_cost and read by CJTree::build_codes.
struct code_lengths_t {
    std::int32_t used = 0;     // symbols with a non-zero count
    std::int32_t symbols = 0;  // one more than the last used symbol
    std::int64_t total = 0;    // sum of the counts
    std::uint8_t lengths[code_max_symbols] = {};
};

// Huffman lengths (limited to 15 bits) of counts[0..n) and the estimated bits of coding them
// together with their table.
std::int64_t code_lengths_and_cost(const std::uint32_t* counts, std::int32_t n, code_lengths_t& out);

// A value as a symbol plus extra bits (low bit first).
struct coded_value_t {
    std::int32_t symbol;
    std::int32_t extra_count;
    std::uint32_t extra;
};

// Zero-present symbols of a requantised value at shift s; full = all magnitude bits. Inline:
// the block encoder asks for both families of every value.
inline coded_value_t block_symbol_tree(std::int32_t value, std::int32_t s, bool full) {
    if (value == 0) return {0, 0, 0};
    const bool negative = value < 0;
    const std::uint32_t m = static_cast<std::uint32_t>(negative ? -value : value) >> s;
    const std::int32_t g = static_cast<std::int32_t>(std::bit_width(m));
    const std::int32_t symbol = 2 * g - 1 + (negative ? 1 : 0);
    if (full) return {symbol, g - 1, m & ((1u << (g - 1)) - 1u)};
    if (g < 2) return {symbol, 0, 0};
    return {symbol, g - 2, (m >> 1) & ((1u << (g - 2)) - 1u)};
}

inline coded_value_t block_symbol_subref(std::int32_t value, std::int32_t s, bool full) {
    if (value == 0) return {0, 0, 0};
    const bool negative = value < 0;
    const std::uint32_t m = static_cast<std::uint32_t>(negative ? -value : value) >> s;
    const std::int32_t g = static_cast<std::int32_t>(std::bit_width(m));
    if (g <= 1) return {negative ? 2 : 1, 0, 0};
    const std::int32_t b2 = static_cast<std::int32_t>((m >> (g - 2)) & 1u);
    const std::int32_t symbol = 4 * g - 5 + 2 * b2 + (negative ? 1 : 0);
    if (full) return {symbol, g - 2, m & ((1u << (g - 2)) - 1u)};
    if (g <= 3) return {symbol, 0, 0};
    return {symbol, g - 3, (m >> 1) & ((1u << (g - 3)) - 1u)};
}

class CJTree {
public:
    CJTree() = default;
    virtual ~CJTree() = default;
    CJTree(const CJTree&) = delete;
    CJTree& operator=(const CJTree&) = delete;

    void read_table(wavelet_stream_t& stream);
    void build_codes(const code_lengths_t& lengths);
    void write_table(wavelet_stream_t& stream) const;
    std::int32_t decode_symbol(wavelet_stream_t& stream) const;
    // A run-length integer: symbol c, c < 2 is c, else 2^(c-1) plus c-1 bits. Raises "wavelet
    // run past its block" above limit.
    std::int32_t decode_integer(wavelet_stream_t& stream, std::int32_t limit) const;
    void put_symbol(wavelet_stream_t& stream, std::int32_t symbol) const;
    // A symbol followed by `count` extra bits (count <= 16), in one write.
    void put_symbol_and_bits(wavelet_stream_t& stream, std::int32_t symbol, std::uint32_t extra,
                             std::int32_t count) const {
        const std::int32_t length = lengths_[symbol];
        stream.put_bits(codes_[symbol] | (extra << length), length + count);
    }
    void put_integer(wavelet_stream_t& stream, std::int32_t value) const;
    bool has_symbol(std::int32_t symbol) const {
        return symbol >= 0 && symbol < symbols_ && (lengths_[symbol] != 0 || single_ == symbol);
    }

    // Zero-present alphabet: count values into out.
    virtual void decode_block(std::int32_t* out, std::int32_t count, wavelet_stream_t& stream) const;
    virtual void decode_block_reduced(std::int32_t* out, std::int32_t count, wavelet_stream_t& stream) const;
    // Non-zero alphabet: one value.
    virtual std::int32_t decode_value(wavelet_stream_t& stream) const;
    virtual std::int32_t decode_value_reduced(wavelet_stream_t& stream) const;
    virtual void set_shift(std::int32_t s) { shift_ = s; }

protected:
    // The value of zero-present symbol c >= 1 with its extra bits read from the stream.
    virtual std::int32_t value_of(std::int32_t c, wavelet_stream_t& stream, bool full) const;
    std::int32_t shift_ = 0;

private:
    struct entry_t {
        std::uint8_t symbol;
        std::uint8_t length;  // 0xFF: no code
    };

    std::int32_t symbols_ = 0;
    std::int32_t used_ = 0;
    std::int32_t single_ = -1;  // the one symbol of a one-symbol table
    std::int32_t max_length_ = 0;
    std::uint8_t lengths_[code_max_symbols] = {};
    std::uint32_t codes_[code_max_symbols] = {};  // bit-reversed
    // Canonical decoding of long codes: per length the first code, the count and the index of
    // its first symbol in sorted_.
    std::uint32_t first_code_[40] = {};
    std::uint32_t length_count_[40] = {};
    std::uint32_t first_index_[40] = {};
    std::uint8_t sorted_[code_max_symbols] = {};
    entry_t lookup_[1024] = {};  // 2^max entries when the longest code has 10 bits or fewer
};

class CJSubRefTree : public CJTree {
protected:
    std::int32_t value_of(std::int32_t c, wavelet_stream_t& stream, bool full) const override;
};

}  // namespace kvd
