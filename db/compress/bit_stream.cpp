/*
 * Packs bit fields into a byte buffer and unpacks them again, holding the less frequent operations
 * behind the inline put_bits and get_bits of the header. The writer gathers bits in pending_ and
 * moves them to the buffer from the low end, so bytes_ * 8 + used_ is its stream position
 * throughout. The reader keeps a window of bits that starts at position_; whatever moves position_
 * without get_bits goes through seek, which drops the window. Values must be read back in the
 * order and with the widths they were written, as the stream carries no tags.
 */
#include "db/compress/bit_stream.h"

#include "db/runtime/error.h"

#include <cstring>

namespace kvd {

namespace {

// Four groups carry 28 bits, so 32 bits need a fifth; nine carry 63, so 64 bits need a tenth.
constexpr std::int32_t max_groups32 = 5;
constexpr std::int32_t max_groups64 = 10;
// The last group may carry only the bits that are left: 4 of 32 (bits 28-31), 1 of 64 (bit 63).
constexpr std::uint32_t last_group_limit32 = 0x0F;
constexpr std::uint32_t last_group_limit64 = 0x01;

[[noreturn]] void bad_varint() { throw_engine_error("bit stream: bad variable-length integer"); }

}  // namespace

void throw_bit_stream_overflow() { throw_engine_error("bit stream overflow"); }
void throw_bit_stream_overrun() { throw_engine_error("bit stream overrun"); }

// --- writer ---

bit_writer_t::bit_writer_t(void* buffer, std::size_t capacity)
    : start_(static_cast<std::uint8_t*>(buffer)), capacity_(buffer != nullptr ? capacity : 0) {}

// Moving a byte out raises bytes_ by 1 and lowers used_ by 8, so the stream position stays the
// same.
void bit_writer_t::store_whole_bytes() {
    while (used_ >= 8) {
        if (bytes_ >= capacity_) throw_bit_stream_overflow();
        start_[bytes_++] = static_cast<std::uint8_t>(pending_);
        pending_ >>= 8;
        used_ -= 8;
    }
}

void bit_writer_t::put_u64(std::uint64_t v) {
    put_bits(static_cast<std::uint32_t>(v), 32);
    put_bits(static_cast<std::uint32_t>(v >> 32), 32);
}

void bit_writer_t::put_bits64(std::uint64_t v, std::int32_t n) {
    if (n <= 32) {
        put_bits(static_cast<std::uint32_t>(v), n);
        return;
    }
    put_bits(static_cast<std::uint32_t>(v), 32);
    put_bits(static_cast<std::uint32_t>(v >> 32), n - 32);
}

void bit_writer_t::put_bytes(const void* source, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    store_whole_bytes();
    // On a byte boundary the bytes can be copied whole; otherwise each one straddles two buffer
    // bytes and has to go through put_bits.
    if (used_ == 0) {
        if (count > capacity_ - bytes_) throw_engine_error("bit stream overflow");
        if (count != 0) std::memcpy(start_ + bytes_, bytes, count);
        bytes_ += count;
        return;
    }
    for (std::size_t i = 0; i < count; ++i) put_bits(bytes[i], 8);
}

void bit_writer_t::put_aligned_bytes(const void* source, std::size_t count) {
    // bytes_ counts whole bytes, so used_ alone gives the offset: with 13 bits pending, 3 zero
    // bits bring it to 16.
    if (used_ % 8 != 0) put_bits(0, 8 - used_ % 8);
    put_bytes(source, count);
}

void bit_writer_t::put_varint(std::uint32_t u) { put_varint64(u); }

void bit_writer_t::put_svarint(std::int32_t v) {
    // Complementing instead of negating keeps the lowest value in range: -2147483648 gives
    // 0x7FFFFFFF, which still fits after the shift and folds to 0xFFFFFFFF.
    const std::uint32_t magnitude = v < 0 ? ~static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    put_varint((magnitude << 1) | (v < 0 ? 1u : 0u));
}

void bit_writer_t::put_varint64(std::uint64_t u) {
    while (u >= 0x80) {
        put_bits(static_cast<std::uint32_t>(u & 0x7F) | 0x80, 8);
        u >>= 7;
    }
    put_bits(static_cast<std::uint32_t>(u), 8);
}

void bit_writer_t::put_svarint64(std::int64_t v) {
    const std::uint64_t magnitude = v < 0 ? ~static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    put_varint64((magnitude << 1) | (v < 0 ? 1u : 0u));
}

std::size_t bit_writer_t::finish() {
    store_whole_bytes();
    if (used_ == 0) return bytes_;
    if (bytes_ >= capacity_) throw_engine_error("bit stream overflow");
    // The partial byte is stored with its unused bits zero but stays pending, so that more
    // fields may follow it.
    start_[bytes_] = static_cast<std::uint8_t>(pending_ & ((1u << used_) - 1));
    // bytes_ is not advanced: after 13 bits it is 1 and the result is 2, and the next store writes
    // byte 1 again with the later bits added.
    return bytes_ + 1;
}

// --- reader ---

bit_reader_t::bit_reader_t(const void* buffer, std::size_t length)
    : start_(static_cast<const std::uint8_t*>(buffer)),
      length_(buffer != nullptr ? length : 0),
      limit_(std::uint64_t{buffer != nullptr ? length : 0} * 8) {}

// Gathers the bytes one by one up to length_, where an eight-byte copy would pass the end; the
// missing high bytes stay zero.
std::uint64_t bit_reader_t::load_tail(std::uint64_t position) const {
    const std::size_t first = static_cast<std::size_t>(position / 8);
    std::uint64_t word = 0;
    for (std::size_t i = 0; first + i < length_; ++i) word |= std::uint64_t{start_[first + i]} << (8 * i);
    return word >> (position % 8);
}

void bit_reader_t::refill(std::int32_t n) {
    // Checked before the window changes, so a failed read leaves the reader where it was.
    require(static_cast<std::uint64_t>(n));
    window_ = load(position_);
    const std::uint64_t loaded = 64 - position_ % 8;
    const std::uint64_t left = limit_ - position_;
    // Zeros loaded past the end must not count as stream bits: in a 3-byte buffer at position 5,
    // 59 bits are loaded but only 19 are valid.
    window_bits_ = static_cast<std::int32_t>(loaded < left ? loaded : left);
}

std::uint64_t bit_reader_t::get_u64() {
    // Asking for both halves at once makes a short stream fail before the low half is consumed.
    require(64);
    const std::uint64_t low = get_bits(32);
    return low | (std::uint64_t{get_bits(32)} << 32);
}

std::uint64_t bit_reader_t::get_split_bits64(std::int32_t n) {
    require(static_cast<std::uint64_t>(n));
    const std::uint64_t low = get_bits(32);
    return low | (std::uint64_t{get_bits(n - 32)} << 32);
}

void bit_reader_t::get_bytes(void* destination, std::size_t count) {
    // Dividing the bits left, rather than multiplying count by 8, keeps a huge count from wrapping
    // around.
    if (count > (limit_ - position_) / 8) throw_engine_error("bit stream overrun");
    auto* out = static_cast<std::uint8_t*>(destination);
    if (position_ % 8 == 0) {
        if (count != 0) std::memcpy(out, start_ + position_ / 8, count);
        seek(position_ + std::uint64_t{count} * 8);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(get_bits(8));
}

void bit_reader_t::get_aligned_bytes(void* destination, std::size_t count) {
    // The outer remainder makes the skip 0 on a boundary: position 13 skips 3, position 16 skips
    // 0.
    const std::uint64_t skip = (8 - position_ % 8) % 8;
    require(skip);
    seek(position_ + skip);
    get_bytes(destination, count);
}

std::uint32_t bit_reader_t::get_varint() {
    std::uint32_t value = 0;
    for (std::int32_t k = 0; k < max_groups32; ++k) {
        const std::uint32_t field = get_bits(8);
        // The limit also rejects a fifth field with 0x80 set, so that field either ends the number
        // or raises.
        if (k == max_groups32 - 1 && field > last_group_limit32) bad_varint();
        value |= (field & 0x7F) << (7 * k);
        if (field < 0x80) return value;
    }
    bad_varint();
}

std::int32_t bit_reader_t::get_svarint() {
    const std::uint32_t u = get_varint();
    // Undoes put_svarint: 0xFFFFFFFF has bit 0 set, and ~0x7FFFFFFF is -2147483648 again.
    return static_cast<std::int32_t>((u & 1) ? ~(u >> 1) : (u >> 1));
}

std::uint64_t bit_reader_t::get_varint64() {
    std::uint64_t value = 0;
    for (std::int32_t k = 0; k < max_groups64; ++k) {
        const std::uint32_t field = get_bits(8);
        if (k == max_groups64 - 1 && field > last_group_limit64) bad_varint();
        // The field is widened before the shift, which reaches 63 for the tenth group.
        value |= std::uint64_t{field & 0x7F} << (7 * k);
        if (field < 0x80) return value;
    }
    bad_varint();
}

std::int64_t bit_reader_t::get_svarint64() {
    const std::uint64_t u = get_varint64();
    return static_cast<std::int64_t>((u & 1) ? ~(u >> 1) : (u >> 1));
}

}  // namespace kvd
