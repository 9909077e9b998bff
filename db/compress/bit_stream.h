// Bit streams: the stored form of every column of the database engine.
//
// Bit order: fields least significant bit first in little-endian 32-bit words. Counting stream
// bit k from the start, bit k is bit (k mod 8) of byte (k div 8), so a field of n bits with
// value v placed at stream bit p has bit i of v at stream bit p + i; the first field of a stream
// occupies the low bits of its first byte. A stream may start at any address.
//
// Variable-length integers are written as 8-bit fields at the current bit position (not
// byte-aligned unless the position is): 7-bit groups, least significant first, 0x80 added to
// every group but the last. Unsigned 32-bit takes at most 5 fields, 64-bit at most 10.
//     127 -> 7F      128 -> 80 01      300 -> AC 02
// Signed values are folded first: u = (v < 0 ? ~v : v) * 2 + (v < 0), so bit 0 of the first
// field is the sign.
//     0 -> 00   -1 -> 01   1 -> 02   -64 -> 7F   64 -> 80 01
//
// Bounds: both ends know the real end of their buffer. A writer that would pass it and a reader
// asked for bits beyond it raise the engine error ("bit stream overflow", "bit stream overrun");
// stored columns are untrusted, so nothing here reads or writes outside the buffer, and no
// padding is needed after it. A variable-length integer with more groups than its width holds
// raises "bit stream: bad variable-length integer".
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvd {

[[noreturn]] void throw_bit_stream_overflow();
[[noreturn]] void throw_bit_stream_overrun();

// 8 x the number of 7-bit groups of x: the bits of the variable-length form of x.
constexpr std::int32_t varint_bits(std::uint32_t x) {
    std::int32_t bits = 8;
    while (x >= 0x80) {
        x >>= 7;
        bits += 8;
    }
    return bits;
}

// Number of 7-bit groups of a 64-bit value (1 for 0).
constexpr std::int32_t varint_groups64(std::uint64_t x) {
    std::int32_t groups = 1;
    while (x >= 0x80) {
        x >>= 7;
        ++groups;
    }
    return groups;
}

class bit_writer_t {
public:
    // A writer over `capacity` bytes from `buffer`. Bytes before the buffer are never touched;
    // bits after the last field written are zero in the final byte.
    bit_writer_t(void* buffer, std::size_t capacity);

    // The low n bits of v, n from 1 to 32; higher bits of v are ignored. Bits gather in a
    // 64-bit word and go to the buffer 32 at a time, so the capacity is checked once per word.
    void put_bits(std::uint32_t v, std::int32_t n)
    {
        const std::uint64_t field = n >= 32 ? v : (v & ((1u << n) - 1));
        pending_ |= field << used_;
        used_ += n;
        if (used_ >= 32) {
            if (capacity_ - bytes_ < 4) throw_bit_stream_overflow();
            const std::uint32_t word = static_cast<std::uint32_t>(pending_);
            const std::uint8_t out[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                         static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
            std::memcpy(start_ + bytes_, out, 4);
            bytes_ += 4;
            pending_ >>= 32;
            used_ -= 32;
        }
    }
    void put_word(std::uint32_t v) { put_bits(v, 32); }
    void put_one() { put_bits(1, 1); }
    void put_zero() { put_bits(0, 1); }
    // Low 32 bits, then high 32 bits.
    void put_u64(std::uint64_t v);
    // The low n bits of v, n from 1 to 64.
    void put_bits64(std::uint64_t v, std::int32_t n);
    // count bytes at the current bit position, in stream order (not aligned).
    void put_bytes(const void* source, std::size_t count);
    // Zero bits up to the next byte boundary, then the bytes verbatim.
    void put_aligned_bytes(const void* source, std::size_t count);
    void put_varint(std::uint32_t u);
    void put_svarint(std::int32_t v);
    void put_varint64(std::uint64_t u);
    void put_svarint64(std::int64_t v);

    // Stores the last partial byte (its unused bits zero) and returns the stream's length in
    // bytes. The writer may go on after it.
    std::size_t finish();
    void flush() { finish(); }

    // Bits written so far.
    std::uint64_t bit_position() const { return std::uint64_t{bytes_} * 8 + used_; }

private:
    // Stores the whole bytes of pending_, leaving fewer than 8 bits there.
    void store_whole_bytes();

    std::uint8_t* start_;
    std::size_t capacity_;
    std::size_t bytes_ = 0;      // whole bytes stored
    std::uint64_t pending_ = 0;  // bits placed after them, not yet stored
    std::int32_t used_ = 0;      // bits in pending_, below 32 between operations
};

class bit_reader_t {
public:
    // A reader over `length` bytes from `buffer`.
    bit_reader_t(const void* buffer, std::size_t length);

    // The next n bits (n from 1 to 32), the first stream bit as bit 0. The bits come from a
    // 64-bit window loaded a word at a time; the end of the buffer is checked at each load.
    std::uint32_t get_bits(std::int32_t n)
    {
        if (window_bits_ < n) refill(n);
        const std::uint32_t v = static_cast<std::uint32_t>(n >= 32 ? window_ : window_ & ((std::uint64_t{1} << n) - 1));
        window_ >>= n;  // n is at most 32
        window_bits_ -= n;
        position_ += static_cast<std::uint64_t>(n);
        return v;
    }
    std::uint32_t get_word() { return get_bits(32); }
    void get_u32(std::uint32_t& out) { out = get_bits(32); }
    // The next 32 bits without consuming them; bits beyond the end read as 0 (a look-ahead only).
    std::uint32_t peek32() const
    {
        return static_cast<std::uint32_t>(window_bits_ >= 32 ? window_ : load(position_));
    }
    std::uint64_t get_u64();
    // n from 1 to 64: low 32 bits first.
    std::uint64_t get_bits64(std::int32_t n)
    {
        if (n <= 32) return get_bits(n);
        if (window_bits_ < n) return get_split_bits64(n);
        const std::uint64_t v = n == 64 ? window_ : window_ & ((std::uint64_t{1} << n) - 1);
        window_ = n == 64 ? 0 : window_ >> n;
        window_bits_ -= n;
        position_ += static_cast<std::uint64_t>(n);
        return v;
    }
    void get_bytes(void* destination, std::size_t count);
    // Skips to the next byte boundary, then copies the bytes.
    void get_aligned_bytes(void* destination, std::size_t count);
    std::uint32_t get_varint();
    std::int32_t get_svarint();
    std::uint64_t get_varint64();
    std::int64_t get_svarint64();

    // Bytes consumed so far, counting a partly read byte.
    std::size_t finish() const { return static_cast<std::size_t>((position_ + 7) / 8); }

    std::uint64_t bit_position() const { return position_; }
    std::uint64_t bits_left() const { return limit_ - position_; }
    // Raises "bit stream overrun" unless n more bits lie within the buffer.
    void require(std::uint64_t n) const
    {
        if (n > limit_ - position_) throw_bit_stream_overrun();
    }
    std::uint64_t bit_limit() const { return limit_; }

    // For batch decoders, which read fields at positions of their own and then move the reader
    // once: at least 57 stream bits from `position` (64 minus its bit offset in the byte), bits
    // beyond the end as zero. Never reads outside the buffer.
    std::uint64_t load(std::uint64_t position) const
    {
        const std::size_t first = static_cast<std::size_t>(position / 8);
        if (first + 8 > length_) return load_tail(position);
        std::uint64_t word;
        std::memcpy(&word, start_ + first, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        return word >> (position % 8);
    }
    // Moves the reader to a position a batch decoder reached; raises "bit stream overrun"
    // beyond the end.
    void skip_to(std::uint64_t position)
    {
        if (position > limit_) throw_bit_stream_overrun();
        seek(position);
    }

private:
    // get_bits64 of more bits than the window holds: 32, then the rest.
    std::uint64_t get_split_bits64(std::int32_t n);
    // load() for the last eight bytes of the buffer.
    std::uint64_t load_tail(std::uint64_t position) const;
    // Loads the window at the position; raises "bit stream overrun" unless n bits lie there.
    void refill(std::int32_t n);
    // Moves the position (bytes read past the window), emptying the window.
    void seek(std::uint64_t position)
    {
        position_ = position;
        window_ = 0;
        window_bits_ = 0;
    }

    const std::uint8_t* start_;
    std::size_t length_;
    std::uint64_t position_ = 0;  // bits consumed
    std::uint64_t limit_;         // 8 x length
    std::uint64_t window_ = 0;    // the stream's bits from position_ on
    std::int32_t window_bits_ = 0;  // how many of them are valid (within the buffer)
};

}  // namespace kvd
