#include "db/storage/bit_string.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace kvd {

namespace {

void report_illegal_index() { std::fputs("BitString (Illegal bit index)\n", stderr); }

void report_out_of_range() { std::fputs("BitString: Requested length out of range\n", stderr); }

// Block bytes for n bits: the smallest power of two, from 8 up, of at least (n / 32) * 4 + 20,
// minus 4 (the block's own allocation header). 0 when it does not fit in 32 bits.
uint64_t block_bytes_for(uint64_t n) {
    const uint64_t need = (n / 32) * 4 + 20;
    uint64_t size = 8;
    while (size < need) size <<= 1;
    size -= 4;
    return size > 0xFFFFFFFFull ? 0 : size;
}

// Clears bits [from, to) of the word array.
void clear_bits(uint32_t* words, uint64_t from, uint64_t to) {
    while (from < to) {
        const uint64_t word = from / 32;
        const unsigned bit = static_cast<unsigned>(from % 32);
        const uint64_t span = std::min<uint64_t>(32 - bit, to - from);
        const uint32_t mask = span == 32 ? ~0u : (((1u << span) - 1u) << bit);
        words[word] &= ~mask;
        from += span;
    }
}

}  // namespace

BitString::BitString(const BitString& other) : count_(other.count_), capacity_(other.capacity_) {
    if (other.words_) {
        words_ = std::make_unique<uint32_t[]>(capacity_);
        std::memcpy(words_.get(), other.words_.get(), capacity_ * sizeof(uint32_t));
    }
}

BitString& BitString::operator=(const BitString& other) {
    if (this != &other) {
        BitString copy(other);
        *this = std::move(copy);
    }
    return *this;
}

BitString::BitString(BitString&& other) noexcept
    : words_(std::move(other.words_)), count_(other.count_), capacity_(other.capacity_) {
    other.count_ = 0;
    other.capacity_ = 0;
}

BitString& BitString::operator=(BitString&& other) noexcept {
    words_ = std::move(other.words_);
    count_ = other.count_;
    capacity_ = other.capacity_;
    other.count_ = 0;
    other.capacity_ = 0;
    return *this;
}

bool BitString::resize(int64_t n) {
    if (n < 0) n = 0;
    if (static_cast<uint64_t>(n) > max_bits) {
        report_out_of_range();
        return false;
    }
    const uint64_t bits = static_cast<uint64_t>(n);
    const uint64_t words_needed = bits / 32 + 1;
    if (!words_ || capacity_ < words_needed) {
        const uint64_t block = block_bytes_for(bits);
        if (block == 0) {
            report_out_of_range();
            return false;
        }
        const uint32_t capacity = static_cast<uint32_t>((block - 8) / 4);
        auto fresh = std::make_unique<uint32_t[]>(capacity);  // zero-filled
        if (words_) {
            std::memcpy(fresh.get(), words_.get(), (count_ / 32 + 1) * sizeof(uint32_t));
        }
        words_ = std::move(fresh);
        capacity_ = capacity;
    }
    // Words past the old end may still hold bits from before a shrink: clear what comes back.
    if (bits > count_) clear_bits(words_.get(), count_, bits);
    count_ = static_cast<uint32_t>(bits);
    if (bits % 32 != 0) clear_bits(words_.get(), bits, (bits / 32 + 1) * 32);
    return true;
}

bool BitString::grow_for_index(int64_t i) {
    if (i < 0) {
        report_illegal_index();
        return false;
    }
    if (static_cast<uint64_t>(i) < count_) return true;
    // No index at or past max_bits can be held; refuse it here, before i + 1 could wrap.
    if (static_cast<uint64_t>(i) >= max_bits) {
        report_out_of_range();
        return false;
    }
    return resize(i + 1);
}

bool BitString::set(int64_t i) { return assign(i, true); }

bool BitString::clear(int64_t i) { return assign(i, false); }

bool BitString::assign(int64_t i, bool value) {
    if (!grow_for_index(i)) return false;
    const uint32_t mask = 1u << (i % 32);
    if (value)
        words_[i / 32] |= mask;
    else
        words_[i / 32] &= ~mask;
    return true;
}

bool BitString::flip_range(int64_t a, int64_t b) {
    if (a < 0 || b < a) {
        report_illegal_index();
        return false;
    }
    if (!grow_for_index(b)) return false;
    uint64_t word = static_cast<uint64_t>(a) / 32;
    const unsigned start = static_cast<unsigned>(a % 32);
    uint64_t length = static_cast<uint64_t>(b - a) + 1;
    if (start != 0) {
        if (start + length < 32) {
            words_[word] ^= ((1u << length) - 1u) << start;
            return true;
        }
        words_[word] ^= ~0u << start;
        length -= 32 - start;
        ++word;
    }
    for (uint64_t k = length / 32; k > 0; --k) words_[word++] ^= ~0u;
    if (length % 32 != 0) words_[word] ^= (1u << (length % 32)) - 1u;
    return true;
}

bool BitString::test(int64_t i) const noexcept {
    if (i < 0 || static_cast<uint64_t>(i) >= count_) return false;
    return (words_[i / 32] >> (i % 32)) & 1u;
}

int64_t BitString::find_next(int64_t after, bool value) const noexcept {
    if (after < -1) after = -1;
    // Nothing lies above an index at or past the bit count (this also keeps after + 1 in range).
    if (after >= static_cast<int64_t>(count_)) return -1;
    uint64_t i = static_cast<uint64_t>(after + 1);
    if (i >= count_) return -1;
    const uint32_t skip = value ? 0u : ~0u;  // a word that cannot hold a match
    uint64_t word = i / 32;
    const uint64_t last_word = (count_ - 1) / 32;
    // The first word may be entered in the middle: mask off the bits at and below `after`.
    uint32_t bits = value ? words_[word] : ~words_[word];
    bits &= ~0u << (i % 32);
    for (;;) {
        if (bits != 0) {
            const uint64_t found = word * 32 + static_cast<unsigned>(std::countr_zero(bits));
            return found < count_ ? static_cast<int64_t>(found) : -1;
        }
        if (word == last_word) return -1;
        ++word;
        while (word < last_word && words_[word] == skip) ++word;
        bits = value ? words_[word] : ~words_[word];
    }
}

}  // namespace kvd
