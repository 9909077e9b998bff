/*
 * Packs bits into 32-bit words and reads them back, and builds, stores and applies the prefix
 * codes carried in that bit stream. When writing, code_lengths_and_cost turns symbol counts into
 * code lengths, build_codes derives codes from them, and write_table stores the lengths ahead of
 * the symbols. When reading, read_table restores the lengths and calls the same build_codes, so
 * both sides derive identical codes. A table must be built or read before symbols are coded, and
 * the shift set before values are decoded.
 */
#include "db/compress/raster_prefix_code.h"

#include "db/runtime/error.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kvd {
namespace {

// 2^10 is the 1024 entries of lookup_, so a larger value here needs a larger array there.
constexpr std::int32_t lookup_bits = 10;
// Reconstructed values are 16-bit coefficients; a larger one can only come from a damaged stream.
constexpr std::int64_t largest_coefficient = 32767;

[[noreturn]] void overrun() { throw_engine_error("wavelet stream overrun"); }
[[noreturn]] void bad_value() { throw_engine_error("wavelet stream: coefficient out of range"); }

// Canonical codes are sent top bit first while put_bits places the low bit first, so codes are
// kept reversed: 110 (6) of length 3 becomes 011 (3).
std::uint32_t reverse_bits(std::uint32_t code, std::int32_t length) {
    std::uint32_t out = 0;
    for (std::int32_t i = 0; i < length; ++i) {
        out = (out << 1) | (code & 1u);
        code >>= 1;
    }
    return out;
}

std::int32_t bit_length(std::uint32_t v) { return static_cast<std::int32_t>(std::bit_width(v)); }

// Half of the quantising step 2^s, added to land in the middle of the interval: s = 3 gives 4. At
// s = 0 nothing was dropped.
std::int32_t half_step(std::int32_t s) { return s > 0 ? (1 << (s - 1)) : 0; }

std::int32_t checked(std::int64_t magnitude, bool negative) {
    if (magnitude > largest_coefficient) bad_value();
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace

// --- wavelet_stream_t ---

void wavelet_stream_t::grow(std::size_t words) {
    // At least doubling keeps many small writes cheap. Added words are zero, which put_bits relies
    // on because it ORs its bits in.
    if (words_.size() < words) words_.resize(std::max(words, words_.size() * 2 + 64), 0);
}

void wavelet_stream_t::put_bits(std::uint32_t v, std::int32_t n) {
    if (n <= 0) return;
    if (n < 32) v &= (1u << n) - 1u;
    const std::size_t word = static_cast<std::size_t>(position_ / 32);
    const std::int32_t bit = static_cast<std::int32_t>(position_ % 32);
    grow(word + 2);
    words_[word] |= v << bit;
    // A 5-bit field at bit 30 leaves 2 bits in this word and puts v >> 2 in the next. With bit = 0
    // the test fails for n up to 32, so the undefined shift by 32 is not reached.
    if (bit + n > 32) words_[word + 1] |= v >> (32 - bit);
    position_ += static_cast<std::uint64_t>(n);
}

void wavelet_stream_t::open_bits(const std::uint8_t* data, std::size_t length) {
    // Two spare words: peek32 looks one word past the current one.
    words_.assign(length / 4 + 3, 0);
    for (std::size_t i = 0; i < length; ++i) words_[i / 4] |= std::uint32_t{data[i]} << (8 * (i % 4));
    position_ = 0;
    limit_ = static_cast<std::uint64_t>(length) * 8;
}

// Looks ahead without checking limit_, so a short code near the end can be looked up with zeros
// after it. The check comes when get_bits or skip takes the bits.
std::uint32_t wavelet_stream_t::peek32() const {
    const std::size_t word = static_cast<std::size_t>(position_ / 32);
    const std::int32_t bit = static_cast<std::int32_t>(position_ % 32);
    if (word >= words_.size()) return 0;
    std::uint64_t both = words_[word];
    if (word + 1 < words_.size()) both |= std::uint64_t{words_[word + 1]} << 32;
    return static_cast<std::uint32_t>(both >> bit);
}

std::uint32_t wavelet_stream_t::get_bits(std::int32_t n) {
    if (n <= 0) return 0;
    if (position_ + static_cast<std::uint64_t>(n) > limit_) overrun();
    std::uint32_t v = peek32();
    if (n < 32) v &= (1u << n) - 1u;
    position_ += static_cast<std::uint64_t>(n);
    return v;
}

void wavelet_stream_t::skip(std::int32_t n) {
    if (position_ + static_cast<std::uint64_t>(n) > limit_) overrun();
    position_ += static_cast<std::uint64_t>(n);
}

// --- code lengths ---

std::int64_t code_lengths_and_cost(const std::uint32_t* counts, std::int32_t n, code_lengths_t& out) {
    out = code_lengths_t{};
    n = std::min(n, code_max_symbols);
    std::int32_t symbols[code_max_symbols];
    std::int32_t used = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        out.total += counts[i];
        if (counts[i] != 0) {
            symbols[used++] = i;
            out.symbols = i + 1;
        }
    }
    out.used = used;
    // One table bit is counted per symbol up to the last used, and one bit per occurrence when two
    // symbols share the code: counts 0, 5, 0, 3 cost 2 + 4 + 8 = 14. With no counts the cost is 2
    // and the lengths stay 0.
    if (used < 3) {
        for (std::int32_t i = 0; i < used; ++i) out.lengths[symbols[i]] = 1;
        return 2 + out.symbols + (used == 2 ? out.total : 0);
    }
    // Huffman over the used symbols: repeatedly merge the two smallest nodes.
    struct node_t {
        std::uint64_t count;
        std::int32_t parent;
    };
    node_t nodes[2 * code_max_symbols];
    std::int32_t live[code_max_symbols];
    for (std::int32_t i = 0; i < used; ++i) {
        nodes[i] = {counts[symbols[i]], -1};
        live[i] = i;
    }
    std::int32_t node_count = used;
    std::int32_t live_count = used;
    // The two smallest by (count, node number): ties go to the older node, which keeps the
    // lengths (and so the stored tables) stable.
    auto smaller = [&](std::int32_t a, std::int32_t b) {
        return nodes[a].count != nodes[b].count ? nodes[a].count < nodes[b].count : a < b;
    };
    // Counts 1, 1, 2, 4 merge as 1 + 1, 2 + 2 and 4 + 4, which gives the lengths 3, 3, 2, 1.
    while (live_count > 1) {
        std::int32_t first = smaller(live[0], live[1]) ? 0 : 1;
        std::int32_t second = 1 - first;
        for (std::int32_t i = 2; i < live_count; ++i) {
            if (smaller(live[i], live[first])) {
                second = first;
                first = i;
            } else if (smaller(live[i], live[second])) {
                second = i;
            }
        }
        const std::int32_t a = live[first];
        const std::int32_t b = live[second];
        nodes[node_count] = {nodes[a].count + nodes[b].count, -1};
        nodes[a].parent = node_count;
        nodes[b].parent = node_count;
        // This write must precede the move of the last live entry: when first is the last slot,
        // the next line then carries the merged node into second's slot.
        live[first] = node_count++;
        live[second] = live[--live_count];
    }
    std::int32_t length_of[code_max_symbols];
    std::int32_t per_length[64] = {};
    for (std::int32_t i = 0; i < used; ++i) {
        std::int32_t depth = 0;
        for (std::int32_t p = nodes[i].parent; p >= 0; p = nodes[p].parent) ++depth;
        length_of[i] = depth;
        ++per_length[std::min(depth, code_max_length)];
    }
    // Length limit: codes longer than the limit are cut to it, then codes are lengthened one at
    // a time until the code is complete again (Kraft sum exactly 1).
    std::int32_t longest = 0;
    for (std::int32_t i = 0; i < used; ++i) longest = std::max(longest, length_of[i]);
    if (longest > code_max_length) {
        std::uint64_t kraft = 0;
        for (std::int32_t l = 1; l <= code_max_length; ++l)
            kraft += std::uint64_t(per_length[l]) << (code_max_length - l);
        // Kraft is in units of 2^-15. Each round drops one 15-bit code (1 unit less) and splits a
        // code of length l into two of length l + 1 (same sum), so the number of codes is kept and
        // the excess shrinks by one.
        while (kraft > (std::uint64_t{1} << code_max_length)) {
            --per_length[code_max_length];
            for (std::int32_t l = code_max_length - 1; l > 0; --l) {
                if (per_length[l] != 0) {
                    --per_length[l];
                    per_length[l + 1] += 2;
                    break;
                }
            }
            --kraft;
        }
        // Shortest lengths to the most frequent symbols.
        std::int32_t order[code_max_symbols];
        for (std::int32_t i = 0; i < used; ++i) order[i] = i;
        std::stable_sort(order, order + used,
                         [&](std::int32_t a, std::int32_t b) { return nodes[a].count > nodes[b].count; });
        std::int32_t k = 0;
        for (std::int32_t l = 1; l <= code_max_length; ++l)
            for (std::int32_t c = 0; c < per_length[l]; ++c) length_of[order[k++]] = l;
        longest = code_max_length;
    }
    std::int64_t cost = 2;
    for (std::int32_t i = 0; i < used; ++i) {
        out.lengths[symbols[i]] = static_cast<std::uint8_t>(length_of[i]);
        cost += std::int64_t{length_of[i]} * counts[symbols[i]];
    }
    // The table is estimated at w bits per symbol up to the last used: longest 5 gives w = 3.
    // write_table chooses its real width from 2, 3 or 4.
    std::int32_t w = 0;
    while ((1 << w) < longest) ++w;
    return cost + std::int64_t{out.symbols} * w;
}

// --- CJTree ---

void CJTree::build_codes(const code_lengths_t& lengths) {
    symbols_ = std::min(lengths.symbols, code_max_symbols);
    used_ = 0;
    single_ = -1;
    max_length_ = 0;
    std::memset(lengths_, 0, sizeof lengths_);
    std::memset(codes_, 0, sizeof codes_);
    std::memset(length_count_, 0, sizeof length_count_);
    std::int32_t last = -1;
    for (std::int32_t i = 0; i < symbols_; ++i) {
        if (lengths.lengths[i] == 0) continue;
        lengths_[i] = lengths.lengths[i];
        ++used_;
        last = i;
        max_length_ = std::max<std::int32_t>(max_length_, lengths_[i]);
    }
    if (used_ == 1) {
        // A one-symbol table: the symbol costs no bits.
        single_ = last;
        // With length 0 put_symbol writes nothing; decode_symbol and has_symbol recognise the
        // symbol by single_.
        lengths_[last] = 0;
        max_length_ = 0;
        return;
    }
    // Canonical codes in (length, symbol) order.
    std::int32_t k = 0;
    for (std::int32_t l = 1; l <= max_length_; ++l)
        for (std::int32_t i = 0; i < symbols_; ++i)
            if (lengths_[i] == l) {
                sorted_[k++] = static_cast<std::uint8_t>(i);
                ++length_count_[l];
            }
    // Lengths 1, 2, 3, 3 give the first codes 0, 2 and 6, so the symbols get 0, 10, 110 and 111,
    // with first_index_ 0, 1, 2.
    std::uint32_t code = 0;
    std::uint32_t index = 0;
    for (std::int32_t l = 1; l <= max_length_; ++l) {
        first_code_[l] = code;
        first_index_[l] = index;
        for (std::uint32_t c = 0; c < length_count_[l]; ++c) {
            const std::int32_t symbol = sorted_[index + c];
            codes_[symbol] = reverse_bits(code + c, l);
        }
        code = (code + length_count_[l]) << 1;
        index += length_count_[l];
    }
    if (max_length_ <= lookup_bits) {
        const std::uint32_t size = 1u << max_length_;
        for (std::uint32_t i = 0; i < size; ++i) lookup_[i] = {0, 0xFF};
        for (std::int32_t i = 0; i < symbols_; ++i) {
            if (lengths_[i] == 0) continue;
            // Bits above a short code belong to whatever follows it, so every combination of them
            // gets the same entry: with a longest code of 3, the reversed code 01 fills entries 1
            // and 5.
            for (std::uint32_t fill = codes_[i]; fill < size; fill += 1u << lengths_[i])
                lookup_[fill] = {static_cast<std::uint8_t>(i), lengths_[i]};
        }
    }
}

void CJTree::read_table(wavelet_stream_t& stream) {
    code_lengths_t lengths;
    const std::uint32_t kind = stream.get_bits(2);
    if (kind == 0) {
        std::int32_t k = 0;
        while (stream.get_bit() == 0)
            if (++k >= code_max_symbols) throw_engine_error("int32_t tree (count)");
        lengths.used = 1;
        lengths.symbols = k + 1;
        lengths.lengths[k] = 1;
    } else if (kind == 1) {
        std::int32_t found = 0;
        for (std::int32_t i = 0; i < code_max_symbols && found < 2; ++i) {
            if (stream.get_bit() != 0) {
                lengths.lengths[i] = 1;
                lengths.symbols = i + 1;
                ++found;
            }
        }
        if (found < 2) throw_engine_error("int32_t tree (count)");
        lengths.used = 2;
    } else {
        const std::int32_t width = kind == 2 ? 2 : (stream.get_bit() != 0 ? 3 : 4);
        const std::uint32_t plus = stream.get_bit();
        std::int32_t longest = 0;
        std::uint64_t kraft = 0;  // sum of 2^(longest - length)
        bool complete = false;
        for (std::int32_t i = 0; i < code_max_symbols && !complete; ++i) {
            const std::int32_t length = static_cast<std::int32_t>(stream.get_bits(width) + plus);
            if (length == 0) continue;
            if (length > 39) throw_engine_error("int32_t tree (height)");
            // The sum is rescaled to the new longest length. Lengths 1, 2, 2 go through 1 of 2, 3
            // of 4 and 4 of 4, where the list ends without a stored count.
            if (length > longest) {
                kraft <<= (length - longest);
                longest = length;
            }
            kraft += std::uint64_t{1} << (longest - length);
            if (kraft > (std::uint64_t{1} << longest)) throw_engine_error("int32_t tree (count)");
            lengths.lengths[i] = static_cast<std::uint8_t>(length);
            lengths.symbols = i + 1;
            ++lengths.used;
            complete = kraft == (std::uint64_t{1} << longest);
        }
        if (!complete) throw_engine_error("int32_t tree (count)");
    }
    build_codes(lengths);
}

void CJTree::write_table(wavelet_stream_t& stream) const {
    if (used_ == 1) {
        stream.put_bits(0, 2);
        for (std::int32_t k = 0; k < single_; ++k) stream.put_bit(0);
        stream.put_bit(1);
        return;
    }
    if (used_ == 2) {
        stream.put_bits(1, 2);
        std::int32_t found = 0;
        for (std::int32_t i = 0; found < 2; ++i) {
            const bool present = lengths_[i] != 0;
            stream.put_bit(present ? 1 : 0);
            found += present ? 1 : 0;
        }
        return;
    }
    // When each symbol up to the last used has a code, no field has to mean unused, so lengths are
    // stored less 1: a longest length of 4 then fits 2 bits.
    std::uint32_t plus = 1;
    for (std::int32_t i = 0; i < symbols_; ++i)
        if (lengths_[i] == 0) plus = 0;
    const std::int32_t widest = max_length_ - static_cast<std::int32_t>(plus);
    std::int32_t width = 2;
    if (widest <= 3) {
        stream.put_bits(2, 2);
    } else {
        stream.put_bits(3, 2);
        width = widest <= 7 ? 3 : 4;
        stream.put_bit(width == 3 ? 1 : 0);
    }
    stream.put_bit(plus);
    // The last field belongs to a used symbol and completes the code, which is where read_table
    // stops.
    for (std::int32_t i = 0; i < symbols_; ++i)
        stream.put_bits(lengths_[i] == 0 ? 0 : lengths_[i] - plus, width);
}

std::int32_t CJTree::decode_symbol(wavelet_stream_t& stream) const {
    if (single_ >= 0) return single_;
    if (used_ < 2) throw_engine_error("int32_t tree (count)");
    if (max_length_ <= lookup_bits) {
        const entry_t entry = lookup_[stream.peek32() & ((1u << max_length_) - 1u)];
        if (entry.length == 0xFF) throw_engine_error("wavelet stream: no such code");
        stream.skip(entry.length);
        return entry.symbol;
    }
    // Long codes are matched bit by bit against the range of codes of each length. With lengths 1,
    // 2, 3, 3 the bits 111 fail as 1 and as 3, then 7 - 6 = 1 selects sorted_[2 + 1]. The unsigned
    // offset wraps below first_code_, hence the separate comparison.
    std::uint32_t code = 0;
    for (std::int32_t l = 1; l <= max_length_; ++l) {
        code = (code << 1) | stream.get_bit();
        const std::uint32_t offset = code - first_code_[l];
        if (code >= first_code_[l] && offset < length_count_[l]) return sorted_[first_index_[l] + offset];
    }
    throw_engine_error("wavelet stream: no such code");
}

std::int32_t CJTree::decode_integer(wavelet_stream_t& stream, std::int32_t limit) const {
    const std::int32_t c = decode_symbol(stream);
    if (c < 2) return c;
    // Tested before the extra bits are read: c above 31 would not fit the result, and a power of
    // two beyond limit can only grow.
    if (c > 31 || (std::int64_t{1} << (c - 1)) > limit) throw_engine_error("wavelet run past its block");
    const std::int64_t value = (std::int64_t{1} << (c - 1)) + stream.get_bits(c - 1);
    if (value > limit) throw_engine_error("wavelet run past its block");
    return static_cast<std::int32_t>(value);
}

void CJTree::put_symbol(wavelet_stream_t& stream, std::int32_t symbol) const {
    stream.put_bits(codes_[symbol], lengths_[symbol]);
}

// Counterpart of decode_integer for values from 0 up: 13 has 4 bits, so symbol 4 is followed by 13
// - 8 = 5 in 3 bits.
void CJTree::put_integer(wavelet_stream_t& stream, std::int32_t value) const {
    if (value < 2) {
        put_symbol(stream, value);
        return;
    }
    const std::int32_t c = bit_length(static_cast<std::uint32_t>(value));
    put_symbol(stream, c);
    stream.put_bits(static_cast<std::uint32_t>(value) - (1u << (c - 1)), c - 1);
}

// Odd symbols are positive, even ones negative. At s = 2, symbol 5 has g = 3 and two extra bits;
// if these hold 1, m = 5 and the value is (5 << 2) + 2 = 22.
std::int32_t CJTree::value_of(std::int32_t c, wavelet_stream_t& stream, bool full) const {
    const std::int32_t g = (c + 1) / 2;
    const bool negative = (c & 1) == 0;
    if (g > 16) bad_value();
    const std::int32_t s = shift_;
    if (full) {
        const std::int64_t m = (std::int64_t{1} << (g - 1)) | stream.get_bits(g - 1);
        return checked((m << s) + half_step(s), negative);
    }
    if (g == 1) return checked((std::int64_t{1} << s) + half_step(s), negative);
    const std::int64_t x = stream.get_bits(g - 2);
    // The unsent lowest bit is taken as 1, which already lands in the middle, so no half step is
    // added. At s = 2, symbol 5 with x = 0 covers magnitudes 16 to 23 and gives 20.
    return checked(((std::int64_t{1} << (g - 1)) + 2 * x + 1) << s, negative);
}

// From symbol 3 on, the symbol also carries the bit below the top one, which saves an extra bit.
// Symbol 9 gives j = 5, g = 3 and top = 3; with extra bit 0, m = 6.
std::int32_t CJSubRefTree::value_of(std::int32_t c, wavelet_stream_t& stream, bool full) const {
    const bool negative = (c & 1) == 0;
    const std::int32_t s = shift_;
    if (c <= 2) return checked((std::int64_t{1} << s) + half_step(s), negative);
    const std::int32_t j = (c + 1) >> 1;
    const std::int32_t g = j / 2 + 1;
    const std::int64_t top = 2 + (j & 1);
    if (g > 16) bad_value();
    if (full) {
        const std::int64_t m = (top << (g - 2)) | stream.get_bits(g - 2);
        return checked((m << s) + half_step(s), negative);
    }
    if (g == 2) return checked(std::int64_t{3} << s, negative);
    const std::int64_t m = (top << (g - 2)) | (std::int64_t{stream.get_bits(g - 3)} << 1) | 1;
    return checked(m << s, negative);
}

// value_of is virtual, so this loop serves both alphabets. Zero has no extra bits and must not
// reach value_of, which expects c >= 1.
void CJTree::decode_block(std::int32_t* out, std::int32_t count, wavelet_stream_t& stream) const {
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t c = decode_symbol(stream);
        out[i] = c == 0 ? 0 : value_of(c, stream, true);
    }
}

// The writer must have used the reduced form too: the number of extra bits differs, so mixing the
// forms puts the reader out of step.
void CJTree::decode_block_reduced(std::int32_t* out, std::int32_t count, wavelet_stream_t& stream) const {
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t c = decode_symbol(stream);
        out[i] = c == 0 ? 0 : value_of(c, stream, false);
    }
}

// Adding 1 maps the non-zero alphabet onto the zero-present one, so the result is never 0.
std::int32_t CJTree::decode_value(wavelet_stream_t& stream) const {
    return value_of(decode_symbol(stream) + 1, stream, true);
}

std::int32_t CJTree::decode_value_reduced(wavelet_stream_t& stream) const {
    return value_of(decode_symbol(stream) + 1, stream, false);
}

}  // namespace kvd
