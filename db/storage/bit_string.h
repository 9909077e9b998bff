// A growable array of bits. The storage keeps its free-page map in one: bit n set means page n is
// free. Setting, clearing or flipping a bit beyond the end grows the string; bits that come into
// the string by growing are always 0.
//
// Bit i is bit (i mod 32), counting from the least significant, of 32-bit word i / 32. The words
// live in one block whose size doubles as the string grows: for n bits the block is the smallest
// power of two of at least (n / 32) * 4 + 20 bytes (starting from 8), minus 4, and holds
// (block - 8) / 4 words.
#pragma once

#include <cstdint>
#include <memory>

namespace kvd {

class BitString {
public:
    BitString() noexcept = default;
    BitString(const BitString& other);
    BitString& operator=(const BitString& other);
    BitString(BitString&& other) noexcept;
    BitString& operator=(BitString&& other) noexcept;
    ~BitString() = default;

    // Number of bits in the string.
    uint32_t size() const noexcept { return count_; }
    // Number of 32-bit words the current block holds (0 while nothing was ever stored).
    uint32_t capacity_words() const noexcept { return capacity_; }
    const uint32_t* words() const noexcept { return words_.get(); }

    // Sets the bit count to n (n below 0 counts as 0). Bits at n and above in the last word are
    // cleared; words further on are left as they are, but bits that come back into the string by
    // a later growth are cleared then. False, with a message on the standard error stream, when
    // the block for n bits would not fit in 32 bits.
    bool resize(int64_t n);

    // Each grows the string to i + 1 bits when i is beyond the end. A negative index, and one
    // whose string would not fit a 32-bit bit count, is refused (false, with a message on the
    // standard error stream).
    bool set(int64_t i);
    bool clear(int64_t i);
    bool assign(int64_t i, bool value);

    // Inverts bits a to b inclusive, growing the string to b + 1 bits when needed. Refused when
    // a is negative or b is below a.
    bool flip_range(int64_t a, int64_t b);

    // The bit's value; bits beyond the end read as 0 and do not grow the string.
    bool test(int64_t i) const noexcept;

    // The lowest index above `after` and below the bit count whose bit equals `value`; -1 when
    // there is none.
    int64_t find_next(int64_t after, bool value) const noexcept;
    int64_t find_first(bool value) const noexcept { return find_next(-1, value); }

private:
    static constexpr uint64_t max_bits = 0xFFFFFFFFull;  // the bit count is a 32-bit word

    bool grow_for_index(int64_t i);

    std::unique_ptr<uint32_t[]> words_;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

}  // namespace kvd
