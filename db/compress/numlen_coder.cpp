/*
 * Codes runs of 32-bit or 64-bit integers as differences, either from one base (absolute mode) or
 * from the value before (delta mode): a Huffman code gives the sign and bit length of a
 * difference, and its remaining bits follow raw. On the encoding side values are counted by
 * symbol, rebuildAbsolute and rebuild_delta turn the counts into code tables and sizes in bits,
 * and finishBlock picks the mode. writeHeader stores the mode, the base and the code lengths, and
 * must come before the values. readHeader rebuilds the same canonical codes from those lengths
 * into lookup tables for the decode methods. Both sides carry base_ and previous_ along, so values
 * must be read in the order they were written.
 */
#include "db/compress/numlen_coder.h"

#include "db/runtime/bit_width.h"
#include "db/runtime/error.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace kvd {

namespace {

// The limit lets a code be held left-aligned in 32 bits while codes are assigned, and be found
// from a single 32-bit look-ahead. code_lengths enforces it when encoding and readHeader when
// decoding.
constexpr std::int32_t max_code_length = 32;
// Root decode table index bits at most; longer codes are found by their canonical first codes.
constexpr std::int32_t max_lookup_bits = 10;

// Canonical codes are built most significant bit first, but the decoder indexes its table with the
// low bits of the look-ahead, so the first bit of a code must be its lowest. For example 110 with
// length 3 becomes 011. Bits of code above length are ignored.
std::uint32_t reverse_bits(std::uint32_t code, std::int32_t length) {
    std::uint32_t r = 0;
    for (std::int32_t i = 0; i < length; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// All 32 bits reversed.
std::uint32_t reverse32(std::uint32_t x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
    return (x >> 16) | (x << 16);
}

// Sizes are summed in 64 bits and saturate here, so a very large block compares as expensive
// instead of wrapping to a small or negative size. Only the upper end is clamped.
std::int32_t clamp_bits(std::int64_t bits) {
    return bits > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                           : static_cast<std::int32_t>(bits);
}

// Code lengths of a Huffman tree over counts (all above 0, at least two), in the order given.
// Leaves are chained by ascending count (ties in the order given) and closed by a sentinel; each
// merge takes the chain's first two nodes and links their sum in after the last node of a
// smaller count, walking on from the previous insertion point.
std::vector<std::int32_t> huffman_lengths(const std::vector<std::int64_t>& counts) {
    // Worked example: counts 1, 1, 2 are nodes 0 to 2. The first merge makes node 3 with weight 2,
    // placed before node 2 because an equal count does not count as smaller. The second merges
    // nodes 3 and 2 into the root, node 4. The lengths come out as 2, 2, 1.
    const std::size_t n = counts.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] < counts[b]; });
    const std::size_t nodes = 2 * n;  // n leaves, n - 1 merges, the sentinel
    const std::size_t sentinel = nodes - 1;
    std::vector<std::int64_t> weight(nodes);
    std::vector<std::size_t> next(nodes), left(nodes), right(nodes);
    for (std::size_t i = 0; i < n; ++i) {
        weight[i] = counts[order[i]];
        next[i] = i + 1 < n ? i + 1 : sentinel;
    }
    // The largest possible weight stops the walk below at the end of the chain, so the loop needs
    // no separate end test.
    weight[sentinel] = std::numeric_limits<std::int64_t>::max();
    std::size_t head = 0;
    // Sums never shrink from one merge to the next, so a later insertion point is never before an
    // earlier one. Resuming from it keeps all the walks together linear in the number of nodes.
    std::size_t point = 1;
    for (std::size_t m = 0; m + 1 < n; ++m) {
        const std::size_t a = head;
        const std::size_t b = next[a];
        const std::size_t k = n + m;
        weight[k] = weight[a] + weight[b];
        left[k] = a;
        right[k] = b;
        // As counts are above 0, the sum is larger than the weight of b, so the walk gets at least
        // as far as b. That is why next[b] below is a valid new head even when the sum lands
        // directly behind b. Merged nodes keep their links, so the walk may pass over them.
        std::size_t p = point;
        while (weight[next[p]] < weight[k]) p = next[p];
        next[k] = next[p];
        next[p] = k;
        point = p;
        head = next[b];
    }
    std::vector<std::int32_t> depth(nodes, 0);
    std::vector<std::int32_t> lengths(n, 0);
    // Node 2n - 2 is the last merge and so the root. An explicit stack replaces recursion, and
    // each parent sets the depth of its children before they are pushed.
    std::vector<std::size_t> stack{2 * n - 2};
    while (!stack.empty()) {
        const std::size_t x = stack.back();
        stack.pop_back();
        if (x < n) {
            // Leaves were numbered by ascending count, so order maps a leaf back to its place in
            // the caller's list.
            lengths[order[x]] = depth[x];
            continue;
        }
        depth[left[x]] = depth[right[x]] = depth[x] + 1;
        stack.push_back(left[x]);
        stack.push_back(right[x]);
    }
    return lengths;
}

}  // namespace

// The symbol is the bit length of the difference, shifted up by width for negative ones, whose
// complement is measured instead. At width 32, 5 gives symbol 3 and -6 gives 35, as ~(-6) is 5.
// Zero gives 0 and -1 gives 32. Using the complement instead of the negation means the smallest
// integer needs no special case.
std::int32_t NumlenCompressor::symbol_of(std::int64_t d, std::int32_t width) {
    const bool negative = d < 0;
    const std::uint64_t m = static_cast<std::uint64_t>(negative ? ~d : d);
    return (negative ? width : 0) + bit_width64(m);
}

// The highest set bit is implied by the bit length, so it is not written. A length of 3 leaves 2
// raw bits, while lengths 0 and 1 leave none.
std::int32_t NumlenCompressor::raw_bits_of(std::int32_t symbol, std::int32_t width) {
    const std::int32_t n = symbol % width;
    return n > 1 ? n - 1 : 0;
}

// Size in bits of a signed varint: the first byte holds 6 bits of the magnitude and each further
// byte 7. So 63 takes 8 bits, 64 takes 16 and 8192 takes 24. Negative values are measured by their
// complement, so -64 still takes 8.
std::int32_t NumlenCompressor::varintBits64(std::int64_t v) {
    std::uint64_t m = static_cast<std::uint64_t>(v < 0 ? ~v : v) >> 6;
    std::int32_t bits = 8;
    while (m != 0) {
        bits += 8;
        m >>= 7;
    }
    return bits;
}

// The sum is kept in 128 bits because 64-bit values could overflow a 64-bit one. Division
// truncates toward zero, so -3 and -4 give -3. An empty input gives 0.
std::int64_t NumlenCompressor::truncated_mean(const std::int64_t* values, std::size_t n, std::int32_t width) {
    if (n == 0) return 0;
    __int128 sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += values[i];
    const auto mean = static_cast<std::int64_t>(sum / static_cast<__int128>(n));
    return width == 32 ? static_cast<std::int32_t>(mean) : mean;
}

namespace {

// A table of no codes, for the widest coder: tables are set from it with one copy each (a new
// coder, every node a decoder reads) instead of entry by entry.
using code_entry_t = NumlenCompressor::code_entry_t;
// Two halves of 64 symbols, for non-negative and negative differences of the 64-bit coder.
constexpr std::size_t max_symbols = 128;
constexpr auto no_codes = [] {
    std::array<code_entry_t, max_symbols> table{};
    // Length -1 means the symbol has no code. It differs from length 0, which is a real code of no
    // bits, used when a block has just one symbol. Tests for a code therefore compare with 0 and
    // not with "greater than 0".
    for (code_entry_t& e : table) e = code_entry_t{0, -1, -1};
    return table;
}();
constexpr std::array<std::int64_t, max_symbols> no_counts{};

}  // namespace

// set_width leaves every table, count and estimate as resetAll would (the members start as
// resetAll sets them), so a new coder fills its tables once.
NumlenCompressor::NumlenCompressor(std::int32_t width) { set_width(width); }

// A width other than 64 is taken as 32. The tables are resized and emptied, while the base and the
// mode stay as they are. copyFrom sets both after calling this.
void NumlenCompressor::set_width(std::int32_t width) {
    width_ = width == 64 ? 64 : 32;
    const auto n = static_cast<std::size_t>(symbols());
    abs_table_.assign(no_codes.begin(), no_codes.begin() + static_cast<std::ptrdiff_t>(n));
    delta_table_.assign(no_codes.begin(), no_codes.begin() + static_cast<std::ptrdiff_t>(n));
    abs_counts_.assign(no_counts.begin(), no_counts.begin() + static_cast<std::ptrdiff_t>(n));
    delta_counts_.assign(no_counts.begin(), no_counts.begin() + static_cast<std::ptrdiff_t>(n));
    current_ = &delta_table_;
    delta_ready_ = false;
}

void NumlenCompressor::resetAll() {
    delta_ready_ = false;
    absolute_ = false;
    current_ = &delta_table_;
    // Three bits is what writeHeader spends on a coder without codes in delta mode: the mode bit,
    // the few-symbols bit and a zero for "no symbol".
    abs_header_bits_ = delta_header_bits_ = abs_bits_ = delta_bits_ = 3;
    resetCounts();
    std::copy_n(no_codes.begin(), abs_table_.size(), abs_table_.begin());
    std::copy_n(no_codes.begin(), delta_table_.size(), delta_table_.begin());
    abs_symbol_ = delta_symbol_ = -1;
    base_ = 0;
    previous_ = 0;
}

// Starts a new count while keeping the code tables and the base. The estimates go back to the
// header sizes, so that values added next are priced with the codes already built.
void NumlenCompressor::resetCounts() {
    std::fill(abs_counts_.begin(), abs_counts_.end(), 0);
    std::fill(delta_counts_.begin(), delta_counts_.end(), 0);
    sum_ = 0;
    previous_ = 0;
    delta_ready_ = false;
    delta_bits_ = delta_header_bits_;
    abs_bits_ = abs_header_bits_;
}

// Takes over the codes, base and mode of the other coder but none of its counts. resetCounts has
// to come last, since it starts the estimates from the header sizes copied just before.
void NumlenCompressor::copyFrom(const NumlenCompressor& other) {
    if (other.width_ != width_) set_width(other.width_);
    abs_table_ = other.abs_table_;
    delta_table_ = other.delta_table_;
    base_ = other.base_;
    abs_header_bits_ = other.abs_header_bits_;
    delta_header_bits_ = other.delta_header_bits_;
    absolute_ = other.absolute_;
    abs_symbol_ = other.abs_symbol_;
    delta_symbol_ = other.delta_symbol_;
    resetCounts();
}

// The counterpart of copyFrom: counts and their sum are taken over, code tables are not. The base
// has to come along because the absolute counts are of differences from it. Codes and sizes follow
// at the next rebuild.
void NumlenCompressor::copyCounts(const NumlenCompressor& other) {
    if (other.width_ != width_) set_width(other.width_);
    base_ = other.base_;
    abs_counts_ = other.abs_counts_;
    delta_counts_ = other.delta_counts_;
    sum_ = other.sum_;
    previous_ = 0;
}

std::int64_t NumlenCompressor::absolute_total() const {
    std::int64_t total = 0;
    for (const auto c : abs_counts_) total += c;
    return total;
}

// Only the base changes here. Absolute counts gathered before were taken against the earlier base,
// so values must be counted again before the absolute table is rebuilt for the new one.
void NumlenCompressor::setBaseFromMean(bool zero) {
    const std::int64_t total = absolute_total();
    if (zero || total < 1) {
        base_ = 0;
        return;
    }
    const double mean = std::trunc(sum_ / static_cast<double>(total));
    // Converting a double outside the integer's range is undefined, so such a mean, or one that is
    // not a number, falls back to base 0. The upper test includes equality because 2^63 is exact
    // as a double but one above the largest 64-bit integer.
    const double limit = width_ == 32 ? 2147483648.0 : 9223372036854775808.0;
    base_ = mean >= limit || mean < -limit || std::isnan(mean) ? 0 : wrap(static_cast<std::int64_t>(mean));
}

std::vector<std::int32_t> NumlenCompressor::code_lengths(const std::vector<std::int64_t>& counts) {
    // Codes stay within 32 bits: a longer one is rebuilt from halved counts (rounded up).
    std::vector<std::int64_t> scaled = counts;
    // Very uneven counts make long codes. Halving with rounding up keeps each count at 1 or more,
    // as huffman_lengths requires, and evens them out. The loop ends because the counts approach
    // all ones, which give at most 7 bits for 128 symbols.
    std::vector<std::int32_t> lengths = huffman_lengths(scaled);
    while (*std::max_element(lengths.begin(), lengths.end()) > max_code_length) {
        for (auto& c : scaled) c = (c + 1) / 2;
        lengths = huffman_lengths(scaled);
    }
    return lengths;
}

// Fills table with canonical codes for the symbols counted and returns the bits of the code table
// plus all values, or 0 when nothing was counted. The mode bit and the base are not included; the
// callers add them. It also leaves table_bits_ and last_symbol_ for the callers to pick up.
std::int64_t NumlenCompressor::build_code(const std::vector<std::int64_t>& counts, std::vector<code_entry_t>& table) {
    for (auto& e : table) e = code_entry_t{0, -1, -1};
    std::vector<std::int64_t> leaf_counts;
    std::vector<std::int32_t> leaf_symbols;
    for (std::int32_t s = 0; s < symbols(); ++s) {
        if (counts[static_cast<std::size_t>(s)] > 0) {
            leaf_counts.push_back(counts[static_cast<std::size_t>(s)]);
            leaf_symbols.push_back(s);
        }
    }
    last_symbol_ = -1;
    if (leaf_counts.empty()) {
        table_bits_ = 0;
        return 0;
    }
    // A single symbol needs no code, as the header names it and each value costs only its raw
    // bits. Ten differences of 5 at width 32 have symbol 3 with 2 raw bits, so the result is 10 *
    // 2 + 8 = 28.
    if (leaf_counts.size() == 1) {
        const std::int32_t x = leaf_symbols[0];
        const std::int32_t raw = raw_bits_of(x, width_);
        last_symbol_ = x;
        table[static_cast<std::size_t>(x)] = code_entry_t{0, 0, static_cast<std::int16_t>(raw)};
        table_bits_ = width_ == 32 ? 8 : 9;  // few-symbols bit, presence bit, symbol in C + 1 bits
        return leaf_counts[0] * raw + table_bits_;
    }
    const std::vector<std::int32_t> lengths = code_lengths(leaf_counts);
    // Canonical codes: by (length, symbol), a running value over 32 bits.
    std::vector<std::size_t> order(leaf_symbols.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
    // Each code is the top of the running value, which then advances by the share of the code
    // space that code takes. Lengths 1, 2, 2 give 0, then 10, then 11. The value can reach 2^32
    // after the last code, hence 64 bits.
    std::uint64_t running = 0;
    for (const std::size_t i : order) {
        const std::int32_t length = lengths[i];
        const auto code = static_cast<std::uint32_t>(running >> (max_code_length - length));
        running += std::uint64_t{1} << (max_code_length - length);
        const std::int32_t raw = raw_bits_of(leaf_symbols[i], width_);
        table[static_cast<std::size_t>(leaf_symbols[i])] =
            code_entry_t{reverse_bits(code, length), static_cast<std::int16_t>(length), static_cast<std::int16_t>(length + raw)};
    }
    // Table: few-symbols bit, a presence bit per half; per present half its count and first
    // index (C bits each) and the length groups from its first to its last coded symbol.
    const std::int32_t c = half_bits();
    // This count must agree with what writeHeader emits, as it decides between the modes.
    std::int64_t bits = 3;
    for (std::int32_t half = 0; half < 2; ++half) {
        std::int32_t first = -1, last = -1;
        for (std::int32_t s = half * width_; s < (half + 1) * width_; ++s) {
            if (table[static_cast<std::size_t>(s)].length >= 0) {
                if (first < 0) first = s;
                last = s;
            }
        }
        if (first < 0) continue;
        bits += 2 * c;
        for (std::int32_t s = first; s <= last; ++s) {
            const std::int32_t length = std::max<std::int32_t>(table[static_cast<std::size_t>(s)].length, 0);
            // A length is written in groups of 3 bits, where 7 means another group follows. Length
            // 6 takes 3 bits, and 7 takes 6 since a closing 0 is needed. A symbol without a code
            // between coded ones costs 3 bits.
            bits += 3 + 3 * (length / 7);
        }
    }
    table_bits_ = static_cast<std::int32_t>(bits);
    std::int64_t size = bits;
    for (std::size_t i = 0; i < leaf_symbols.size(); ++i)
        size += leaf_counts[i] * table[static_cast<std::size_t>(leaf_symbols[i])].bits_per_value;
    return size;
}

// Prices the absolute counts from scratch. The one extra bit is the mode bit, and the base is
// added as writeHeader stores it in this mode. abs_header_bits_ keeps the part that does not
// depend on the number of values, for resetCounts to start from.
void NumlenCompressor::rebuildAbsolute() {
    current_ = &abs_table_;
    const std::int64_t size = build_code(abs_counts_, abs_table_);
    if (size > 0) {
        const std::int32_t base_bits = varintBits64(base_);
        abs_header_bits_ = table_bits_ + base_bits + 1;
        abs_symbol_ = last_symbol_;
        abs_bits_ = clamp_bits(size + base_bits + 1);
    } else {
        abs_header_bits_ = abs_bits_ = 3;
    }
}

// As rebuildAbsolute, but delta mode stores no base, so only the mode bit is added to the size of
// the table and values.
void NumlenCompressor::rebuild_delta() {
    current_ = &delta_table_;
    const std::int64_t size = build_code(delta_counts_, delta_table_);
    if (size > 0) {
        delta_bits_ = clamp_bits(size + 1);
        delta_header_bits_ = table_bits_ + 1;
        delta_symbol_ = last_symbol_;
    } else {
        delta_bits_ = delta_header_bits_ = 3;
    }
}

// Raising each count by one gives every delta symbol a code. The absolute-only methods call this
// once per count, as they do not count deltas themselves.
void NumlenCompressor::initDelta() {
    delta_ready_ = true;
    for (auto& c : delta_counts_) c += 1;
    rebuild_delta();
}

// Counts a value for absolute mode alone and forces that mode. The count is raised before the
// price is looked up, so that a rebuild for a symbol without a code already includes this value.
// In the other case the known price is added without rebuilding.
std::int32_t NumlenCompressor::addAbsolute64(std::int64_t v) {
    v = wrap(v);
    sum_ += static_cast<double>(v);
    if (!delta_ready_) initDelta();
    absolute_ = true;
    const std::int32_t s = symbol_of(difference(v, base_), width_);
    abs_counts_[static_cast<std::size_t>(s)] += 1;
    if (abs_table_[static_cast<std::size_t>(s)].bits_per_value < 0)
        rebuildAbsolute();
    else
        abs_bits_ = clamp_bits(std::int64_t{abs_bits_} + abs_table_[static_cast<std::size_t>(s)].bits_per_value);
    return abs_bits_;
}

// Lowers the symbol's count, but not below 0. The size returned stays as it was until a rebuild
// prices the counts anew.
std::int32_t NumlenCompressor::removeAbsolute64(std::int64_t v) {
    v = wrap(v);
    sum_ -= static_cast<double>(v);
    if (!delta_ready_) initDelta();
    absolute_ = true;
    auto& count = abs_counts_[static_cast<std::size_t>(symbol_of(difference(v, base_), width_))];
    if (count > 0) count -= 1;
    return abs_bits_;
}

// Counts one value for both modes, so that either can still be chosen. Each mode rebuilds its own
// table when it meets a symbol without a code, and otherwise adds the known price.
std::int32_t NumlenCompressor::addValue64(std::int64_t v) {
    v = wrap(v);
    sum_ += static_cast<double>(v);
    const std::int32_t a = symbol_of(difference(v, base_), width_);
    abs_counts_[static_cast<std::size_t>(a)] += 1;
    if (abs_table_[static_cast<std::size_t>(a)].bits_per_value < 0)
        rebuildAbsolute();
    else
        abs_bits_ = clamp_bits(std::int64_t{abs_bits_} + abs_table_[static_cast<std::size_t>(a)].bits_per_value);
    const std::int32_t d = symbol_of(difference(v, previous_), width_);
    // The reference moves on only after the difference has been taken from the old one.
    previous_ = v;
    delta_counts_[static_cast<std::size_t>(d)] += 1;
    if (delta_table_[static_cast<std::size_t>(d)].bits_per_value < 0)
        rebuild_delta();
    else
        delta_bits_ = clamp_bits(std::int64_t{delta_bits_} + delta_table_[static_cast<std::size_t>(d)].bits_per_value);
    return estimate();
}

// Batch form of addValue64 that does not rebuild tables. A symbol without a code is charged a flat
// 33 or 65 bits, and the counts are kept complete so that the caller can rebuild later. The caller
// keeps stale across calls: the first batch with such a symbol sets it and still returns an
// estimate, a further one returns 0.
std::int32_t NumlenCompressor::add_values(const void* values, std::int32_t count, std::ptrdiff_t stride, bool& stale,
                                          bool wide) {
    const std::int32_t missing = width_ + 1;  // the price of a symbol without a code
    bool met_missing = false;
    for (std::int32_t i = 0; i < count; ++i) {
        const auto* p = static_cast<const std::uint8_t*>(values) + static_cast<std::ptrdiff_t>(i) * stride;
        std::int64_t v;
        if (wide) {
            // Copied byte by byte because a caller's stride need not leave the values aligned.
            std::memcpy(&v, p, sizeof v);
        } else {
            std::int32_t x;
            std::memcpy(&x, p, sizeof x);
            v = x;
        }
        v = wrap(v);
        sum_ += static_cast<double>(v);
        const std::int32_t a = symbol_of(difference(v, base_), width_);
        abs_counts_[static_cast<std::size_t>(a)] += 1;
        const std::int32_t abs_price = abs_table_[static_cast<std::size_t>(a)].bits_per_value;
        met_missing |= abs_price < 0;
        abs_bits_ = clamp_bits(std::int64_t{abs_bits_} + (abs_price < 0 ? missing : abs_price));
        const std::int32_t d = symbol_of(difference(v, previous_), width_);
        previous_ = v;
        delta_counts_[static_cast<std::size_t>(d)] += 1;
        const std::int32_t delta_price = delta_table_[static_cast<std::size_t>(d)].bits_per_value;
        met_missing |= delta_price < 0;
        delta_bits_ = clamp_bits(std::int64_t{delta_bits_} + (delta_price < 0 ? missing : delta_price));
    }
    if (met_missing) {
        // The counts and both sizes have already been updated at this point, so a return of 0 does
        // not mean that the batch was left out.
        if (stale) return 0;
        stale = true;
    }
    return estimate();
}

std::int32_t NumlenCompressor::addValues(const void* values, std::int32_t count, std::ptrdiff_t stride, bool& stale) {
    return add_values(values, count, stride, stale, false);
}

std::int32_t NumlenCompressor::addValues64(const void* values, std::int32_t count, std::ptrdiff_t stride, bool& stale) {
    return add_values(values, count, stride, stale, true);
}

// Counts coded symbols in the table current_ points to, so that pointer must be set first, as
// writeHeader does.
void NumlenCompressor::countUsed(std::int32_t& lower, std::int32_t& upper) const {
    lower = upper = 0;
    for (std::int32_t s = 0; s < symbols(); ++s)
        if ((*current_)[static_cast<std::size_t>(s)].length >= 0) (s < width_ ? lower : upper) += 1;
}

// Starts the two-pass way to code a block: resetBlock, countValue for each value, then
// finishBlock. The base has to be known here because countValue measures against it. The sizes are
// not reset, since finishBlock computes them from the counts.
void NumlenCompressor::resetBlock(std::int64_t base, std::int64_t previous) {
    std::fill(abs_counts_.begin(), abs_counts_.end(), 0);
    std::fill(delta_counts_.begin(), delta_counts_.end(), 0);
    sum_ = 0;
    base_ = wrap(base);
    previous_ = wrap(previous);
}

// Only counts and does not price, which avoids rebuilding codes while the block is still being
// gathered.
void NumlenCompressor::countValue(std::int64_t v) {
    v = wrap(v);
    sum_ += static_cast<double>(v);
    abs_counts_[static_cast<std::size_t>(symbol_of(difference(v, base_), width_))] += 1;
    delta_counts_[static_cast<std::size_t>(symbol_of(difference(v, previous_), width_))] += 1;
    previous_ = v;
}

// Builds both tables and settles the mode. An empty block goes to delta whatever was asked for,
// which avoids storing a base. In the automatic case equal sizes also go to delta.
std::int32_t NumlenCompressor::finishBlock(block_mode_t mode) {
    delta_ready_ = true;
    rebuildAbsolute();
    rebuild_delta();
    const bool empty = absolute_total() == 0;
    if (empty || mode == block_mode_t::delta)
        absolute_ = false;
    else if (mode == block_mode_t::absolute)
        absolute_ = true;
    else
        absolute_ = abs_bits_ < delta_bits_;
    // The pointer has to be set again, because rebuild_delta left it on the delta table even if
    // absolute mode won.
    current_ = absolute_ ? &abs_table_ : &delta_table_;
    return estimate();
}

void NumlenCompressor::writeHeader(bit_writer_t& writer) {
    writer.put_bits(absolute_ ? 1 : 0, 1);
    if (absolute_) {
        if (width_ == 32)
            writer.put_svarint(static_cast<std::int32_t>(base_));
        else
            writer.put_svarint64(base_);
    } else {
        // Counting left the last value here. The reader starts from 0 after its header, so the
        // first delta must be taken from 0 as well.
        previous_ = 0;
    }
    current_ = absolute_ ? &abs_table_ : &delta_table_;
    const std::vector<code_entry_t>& table = *current_;
    std::int32_t lower = 0, upper = 0;
    countUsed(lower, upper);
    const std::int32_t c = half_bits();
    // Short form for blocks with at most one symbol: a one, then a bit telling whether there is a
    // symbol, then the symbol itself. The symbol spans both halves, hence one bit more than an
    // index within a half.
    if (lower + upper <= 1) {
        writer.put_one();
        if (lower + upper == 0) {
            writer.put_zero();
            return;
        }
        writer.put_one();
        for (std::int32_t s = 0; s < symbols(); ++s)
            if (table[static_cast<std::size_t>(s)].length >= 0) writer.put_bits(static_cast<std::uint32_t>(s), c + 1);
        return;
    }
    writer.put_zero();
    const std::int32_t used[2] = {lower, upper};
    for (const std::int32_t n : used) {
        writer.put_bits(n > 0 ? 1 : 0, 1);
        // The count is stored less one, so that a full half of 32 symbols still fits 5 bits as 31.
        if (n > 0) writer.put_bits(static_cast<std::uint32_t>(n - 1), c);
    }
    for (std::int32_t half = 0; half < 2; ++half) {
        if (used[half] == 0) continue;
        std::int32_t first = -1, last = -1;
        for (std::int32_t s = half * width_; s < (half + 1) * width_; ++s) {
            if (table[static_cast<std::size_t>(s)].length >= 0) {
                if (first < 0) first = s;
                last = s;
            }
        }
        // Lengths run from the first coded symbol to the last. No end mark is needed, because the
        // reader stops once it has seen as many non-zero lengths as the count above.
        writer.put_bits(static_cast<std::uint32_t>(first - half * width_), c);
        for (std::int32_t s = first; s <= last; ++s) {
            std::int32_t length = std::max<std::int32_t>(table[static_cast<std::size_t>(s)].length, 0);
            while (length >= 7) {
                writer.put_bits(7, 3);
                length -= 7;
            }
            // The closing group is below 7, even when that leaves 0. Length 9 is written as 7, 2
            // and length 7 as 7, 0.
            writer.put_bits(static_cast<std::uint32_t>(length), 3);
        }
    }
}

void NumlenCompressor::write_difference(bit_writer_t& writer, std::uint64_t d) {
    const std::int64_t x = wrap(static_cast<std::int64_t>(d));
    const std::int32_t s = symbol_of(x, width_);
    const code_entry_t& e = (*current_)[static_cast<std::size_t>(s)];
    // The table only covers symbols that were counted before it was built, so a value that was not
    // counted can end up here. Nothing has been written for it yet.
    if (e.length < 0) throw_engine_error("numlen coder: symbol without a code");
    if (e.length > 0) writer.put_bits(e.code, e.length);
    const std::int32_t raw = raw_bits_of(s, width_);
    if (raw > 0) {
        const std::uint64_t m = static_cast<std::uint64_t>(x < 0 ? ~x : x);
        // Only the bits below the highest set one are written. For 5 (101) and for -6, whose
        // complement is 5, these are 01.
        writer.put_bits64(m & ((std::uint64_t{1} << raw) - 1), raw);
    }
}

// Uses the table current_ points to, so the header or a run method must have set it. previous_
// moves only in delta mode, as absolute differences do not depend on it.
void NumlenCompressor::encodeValue64(bit_writer_t& writer, std::int64_t v) {
    v = wrap(v);
    std::int64_t d;
    if (absolute_) {
        d = difference(v, base_);
    } else {
        d = difference(v, previous_);
        previous_ = v;
    }
    write_difference(writer, static_cast<std::uint64_t>(d));
}

void NumlenCompressor::encodeRun(bit_writer_t& writer, const void* values, std::int32_t count, std::ptrdiff_t stride) {
    // The pointer is derived from the mode again because copyFrom changes the mode without moving
    // it.
    current_ = absolute_ ? &abs_table_ : &delta_table_;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t v;
        std::memcpy(&v, static_cast<const std::uint8_t*>(values) + static_cast<std::ptrdiff_t>(i) * stride, sizeof v);
        encodeValue64(writer, v);
    }
}

void NumlenCompressor::encodeRun64(bit_writer_t& writer, const void* values, std::int32_t count, std::ptrdiff_t stride) {
    current_ = absolute_ ? &abs_table_ : &delta_table_;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int64_t v;
        std::memcpy(&v, static_cast<const std::uint8_t*>(values) + static_cast<std::ptrdiff_t>(i) * stride, sizeof v);
        encodeValue64(writer, v);
    }
}

void NumlenCompressor::readHeader(bit_reader_t& reader) {
    absolute_ = reader.get_bits(1) != 0;
    // The base is read only when the writer stored one. In delta mode base_ keeps its earlier
    // value and is not used for decoding.
    if (absolute_) base_ = width_ == 32 ? reader.get_svarint() : reader.get_svarint64();
    previous_ = 0;
    entries_.clear();
    const std::int32_t c = half_bits();
    auto add_entry = [&](std::int32_t symbol, std::int32_t length) {
        const std::int32_t n = symbol % width_;
        // One XOR restores both the implied top bit and the sign. For 5, raw 01 XOR 100 gives 101.
        // For -6 the mask is ~100, and 01 XOR that gives ...11010, which is -6.
        std::uint64_t xor_value = n > 0 ? std::uint64_t{1} << (n - 1) : 0;
        if (symbol >= width_) xor_value ^= ~std::uint64_t{0};
        entries_.push_back(decode_entry_t{static_cast<std::uint8_t>(length),
                                          static_cast<std::uint8_t>(raw_bits_of(symbol, width_)),
                                          static_cast<std::uint8_t>(symbol), xor_value});
    };
    if (reader.get_bits(1) != 0) {
        // With neither a symbol here nor lengths below, the entry list stays empty and reading any
        // value raises an error. The symbol gets length 0, since its values carry raw bits only.
        if (reader.get_bits(1) != 0) add_entry(static_cast<std::int32_t>(reader.get_bits(c + 1)), 0);
        build_decode_tables();
        return;
    }
    std::int32_t used[2] = {0, 0};
    for (auto& n : used)
        if (reader.get_bits(1) != 0) n = static_cast<std::int32_t>(reader.get_bits(c)) + 1;
    std::uint64_t kraft = 0;  // sum of 2^(32 - length): at most 2^32 for a prefix code
    for (std::int32_t half = 0; half < 2; ++half) {
        if (used[half] == 0) continue;
        std::int32_t s = static_cast<std::int32_t>(reader.get_bits(c));
        for (std::int32_t got = 0; got < used[half]; ++s) {
            // The count may promise more symbols than the lengths that follow supply. This test
            // ends the loop at the end of the half.
            if (s >= width_) throw_engine_error("numlen block: symbol run leaves its half");
            std::int32_t length = 0;
            for (;;) {
                const auto group = static_cast<std::int32_t>(reader.get_bits(3));
                length += group;
                // Tested after each group, so a long series of sevens ends after a few groups.
                if (length > max_code_length) throw_engine_error("numlen block: code length above 32");
                if (group != 7) break;
            }
            if (length == 0) continue;
            // Each code takes 2^(32 - length) of the code space. Beyond 2^32 codes would overlap
            // and the tables built below would be ambiguous. Less than 2^32 is accepted: the table
            // slots left over stay 0 and are reported when a value hits them.
            kraft += std::uint64_t{1} << (max_code_length - length);
            if (kraft > (std::uint64_t{1} << max_code_length)) throw_engine_error("numlen block: over-full code");
            add_entry(half * width_ + s, length);
            ++got;
        }
    }
    build_decode_tables();
}

void NumlenCompressor::build_decode_tables() {
    lookup_.clear();
    lookup_bits_ = 0;
    lookup_mask_ = 0;
    if (entries_.empty()) return;
    // A slot packs the entry's index from bit 16 on, the raw bit count in bits 8 to 15 and the
    // code length in the low 8 bits. The flag keeps it different from 0, the mark for "no code",
    // even for entry 0 with no code and no raw bits.
    auto packed = [&](std::size_t i) {
        const decode_entry_t& e = entries_[i];
        return entry_flag | static_cast<std::uint32_t>(i) << 16 | std::uint32_t{e.raw} << 8 | e.length;
    };
    // One slot with a mask of 0: whatever the next bits are, the lookup finds this entry.
    if (entries_.size() == 1 && entries_[0].length == 0) {
        lookup_.push_back(packed(0));
        return;
    }
    // Entries come in symbol order: a stable bucket pass by length gives (length, symbol) order.
    std::int32_t per_length[max_code_length + 2] = {};
    // Counting one place higher makes the sums below the start position of each length, not its
    // end.
    for (const decode_entry_t& e : entries_) ++per_length[e.length + 1];
    for (std::int32_t n = 1; n <= max_code_length + 1; ++n) per_length[n] += per_length[n - 1];
    decode_entry_t sorted[128];
    if (entries_.size() > std::size(sorted)) throw_engine_error("numlen block: too many symbols");
    for (const decode_entry_t& e : entries_) sorted[per_length[e.length]++] = e;
    std::copy(sorted, sorted + entries_.size(), entries_.begin());
    if (!canonical_) canonical_ = std::make_unique<canonical_t>();
    canonical_t& k = *canonical_;
    std::memset(&k, 0, sizeof k);
    // The entries are sorted by length now, so the last one is the longest. Short codes thus get a
    // table smaller than the 10-bit maximum.
    const std::int32_t longest = entries_.back().length;
    lookup_bits_ = std::min(longest, max_lookup_bits);
    lookup_.assign(std::size_t{1} << lookup_bits_, 0);
    lookup_mask_ = (std::uint64_t{1} << lookup_bits_) - 1;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const std::int32_t length = entries_[i].length;
        const auto code = static_cast<std::uint32_t>(running >> (max_code_length - length));
        running += std::uint64_t{1} << (max_code_length - length);
        if (k.count[length]++ == 0) {
            k.first_code[length] = code;
            k.first_entry[length] = static_cast<std::int32_t>(i);
        }
        // The limit is the first left-aligned 32-bit word beyond the codes of this length.
        // find_long compares against it.
        k.limit[length] = running;
        if (length <= lookup_bits_) {
            const std::uint32_t reversed = reverse_bits(code, length);
            // A code shorter than the index fills each slot whose low bits match it, whatever bits
            // follow. With 3 index bits, code 10 is reversed to 01 and fills slots 1 and 5.
            for (std::uint32_t j = reversed; j < lookup_.size(); j += std::uint32_t{1} << length) lookup_[j] = packed(i);
        } else {
            // Long codes that share their first bits also share this slot. It only sends the
            // reader on to find_long.
            lookup_[reverse_bits(code >> (length - lookup_bits_), lookup_bits_)] = long_code;
        }
    }
}

// Looks up the code at the start of peek, first stream bit lowest, and returns its length through
// the argument. A slot of 0 means that no code begins with these bits, which an incomplete code
// allows.
const NumlenCompressor::decode_entry_t& NumlenCompressor::find_entry(std::uint32_t peek, std::int32_t& length) const {
    if (lookup_.empty()) throw_engine_error("numlen block: value without a code");
    std::uint32_t slot = lookup_[peek & lookup_mask_];
    if (slot == long_code) slot = find_long(peek);
    if (slot == 0) throw_engine_error("numlen block: bad code");
    length = static_cast<std::int32_t>(slot & 0xFF);
    return entries_[(slot >> 16) & 0x7FFF];
}

std::uint32_t NumlenCompressor::find_long(std::uint32_t peek) const {
    // Canonical codes in (length, symbol) order: the word's code has the shortest length whose
    // running limit lies above the word read most significant bit first.
    const canonical_t& k = *canonical_;
    // Reversed so that the first stream bit is the highest, which makes words compare in the same
    // order as canonical codes.
    const std::uint64_t word = reverse32(peek);
    for (std::int32_t n = lookup_bits_ + 1; n <= max_code_length; ++n) {
        if (k.count[n] == 0 || word >= k.limit[n]) continue;
        const std::uint32_t code = static_cast<std::uint32_t>(word >> (max_code_length - n));
        // Codes of one length are consecutive, and so are their entries, so the distance from the
        // first code is also the distance from the first entry.
        const auto i = static_cast<std::uint32_t>(k.first_entry[n]) + (code - k.first_code[n]);
        return entry_flag | i << 16 | std::uint32_t{entries_[i].raw} << 8 | static_cast<std::uint32_t>(n);
    }
    // The word lies beyond the last code. The callers treat 0 as a bad code.
    return 0;
}

// Reads one code with its raw bits and returns the difference as a 64-bit pattern. The caller adds
// it to the base or to the previous value.
std::uint64_t NumlenCompressor::read_difference(bit_reader_t& reader) {
    const std::uint32_t peek = reader.peek32();
    std::int32_t length = 0;
    const decode_entry_t& e = find_entry(peek, length);
    std::uint64_t raw;
    if (length + e.raw <= 32) {
        // Code and raw bits from the one look-ahead: the reader only moves on.
        raw = (std::uint64_t{peek} >> length) & ((std::uint64_t{1} << e.raw) - 1);
        if (length + e.raw != 0) reader.get_bits(length + e.raw);
    } else {
        if (length != 0) reader.get_bits(length);
        // A 64-bit difference can have up to 62 raw bits, more than the look-ahead holds, so the
        // code is consumed first and the raw bits are read separately.
        raw = reader.get_bits64(e.raw);
    }
    return raw ^ e.xor_value;
}

// True when values take no bits at all. This happens when the only symbol has bit length 0 or 1,
// so each difference is the same one of 0, 1, -1 or -2.
bool NumlenCompressor::cost_free() const {
    return entries_.size() == 1 && entries_[0].length == 0 && entries_[0].raw == 0;
}

std::int64_t NumlenCompressor::decodeValue64(bit_reader_t& reader) {
    const std::uint64_t d = read_difference(reader);
    const std::int64_t reference = absolute_ ? base_ : previous_;
    // Added as unsigned numbers, where overflow wraps as defined, and then cut to the width. This
    // undoes a difference that wrapped when it was encoded.
    previous_ = wrap(static_cast<std::int64_t>(static_cast<std::uint64_t>(reference) + d));
    return previous_;
}

namespace {

// A coder's decoding state held in locals for the batch loop.
struct batch_coder_t {
    const std::uint32_t* lookup;
    std::uint64_t mask;
    const void* entries;
    std::int64_t base;
    std::int64_t previous;
    bool absolute;
    bool narrow;  // 32-bit
};

// Stands in for the empty table of a coder without codes. Its single 0 slot sends the value to the
// general way, which raises the error.
constexpr std::uint32_t no_lookup[1] = {0};

// low_bits[n]: the n low bits set (raw-bit counts stay below 64).
constexpr auto low_bits = [] {
    std::array<std::uint64_t, 64> masks{};
    for (std::size_t n = 0; n < masks.size(); ++n) masks[n] = (std::uint64_t{1} << n) - 1;
    return masks;
}();

}  // namespace

// Value i belongs to coder i mod N, all sharing one bit stream. Each coder keeps its own reference
// value, and store receives the value with its index i.
template <std::size_t N, typename Store>
void NumlenCompressor::decode_interleaved(bit_reader_t& reader, NumlenCompressor* const* coders, std::size_t total,
                                          Store store) {
    // The stream's bits are read from 64-bit loads of the buffer (zero beyond its end) into a
    // word of our own, holding at least the root table's index bits ahead of every code (32 for
    // a long one), and the reader moves once at the end. A value is taken here only when its code is in the tables and all its bits lie within
    // the buffer; anything else (a slot no code begins, a value past the end) goes the general
    // way, which raises the engine error.
    batch_coder_t state[N];
    for (std::size_t j = 0; j < N; ++j) {
        const NumlenCompressor& c = *coders[j];
        state[j] = batch_coder_t{c.lookup_.empty() ? no_lookup : c.lookup_.data(), c.lookup_mask_, c.entries_.data(),
                                 c.base_, c.previous_, c.absolute_, c.width_ == 32};
    }
    const std::uint64_t limit = reader.bit_limit();
    std::uint64_t position = reader.bit_position();  // the stream bit at the start of word
    std::uint64_t word = 0;
    // Bits of word loaded that lie within the stream: a code and raw bits fewer than these are
    // taken from the word with no further check.
    std::int32_t valid = 0;
    const auto reload = [&]() {
        word = reader.load(position);
        const std::uint64_t left = limit - position;
        // A load starts at the byte holding the position, so between 57 and 64 bits of it are
        // usable. At the end of the stream the bits that remain are the tighter limit.
        const auto loaded = static_cast<std::uint64_t>(64 - position % 8);
        valid = static_cast<std::int32_t>(left < loaded ? left : loaded);
    };
    reload();
    std::size_t k = 0;  // i mod N: the coder of value i
    for (std::size_t i = 0; i < total; ++i) {
        batch_coder_t& c = state[k];
        const std::size_t coder = k;
        if (++k == N) k = 0;
        // Near the end this may still leave fewer bits than the index needs. The lookup then sees
        // zeros past the end, and the bit count tests below decide whether the value really lies
        // in the stream.
        if (valid < max_lookup_bits) reload();
        std::uint32_t slot = c.lookup[word & c.mask];
        if (slot == long_code) {
            // Long codes are found from 32 bits.
            if (valid < max_code_length) reload();
            slot = coders[coder]->find_long(static_cast<std::uint32_t>(word));
        }
        const auto length = static_cast<std::int32_t>(slot & 0xFF);
        const auto raw_bits = static_cast<std::int32_t>((slot >> 8) & 0xFF);
        const std::int32_t bits = length + raw_bits;
        std::uint64_t raw;
        // The comparison is strict, so bits stays below 64 and the shift of the word is defined. A
        // value using exactly the bits left takes the next branch.
        if ((slot & entry_flag) && bits < valid) {
            raw = (word >> length) & low_bits[raw_bits];
            word >>= bits;
            valid -= bits;
            position += static_cast<std::uint64_t>(bits);
        } else if ((slot & entry_flag) && static_cast<std::uint64_t>(bits) <= limit - position) {
            // A value beyond the word: its raw bits from a load of their own (two when they are
            // more than one load holds), and the word loaded again after them.
            const std::uint64_t at = position + static_cast<std::uint64_t>(length);
            // A load is certain to give 57 bits at any position. Longer raw parts are put together
            // from the low 32 bits and the rest, for example 32 and 30 for 62.
            if (raw_bits <= 56) {
                raw = reader.load(at) & low_bits[raw_bits];
            } else {
                const std::uint64_t high = reader.load(at + 32) & low_bits[raw_bits - 32];
                raw = (reader.load(at) & 0xFFFFFFFFu) | (high << 32);
            }
            position += static_cast<std::uint64_t>(bits);
            reload();
        } else {
            NumlenCompressor& general = *coders[coder];
            // The coder's own reference value is out of date during the loop, so it is brought up
            // to date before the general way uses it and copied back afterwards.
            general.previous_ = c.previous;
            reader.skip_to(position);
            store(i, general.decodeValue64(reader));
            c.previous = general.previous_;
            position = reader.bit_position();
            // The word no longer matches the new position. Zero valid bits force a load before the
            // next lookup.
            valid = 0;
            continue;
        }
        const auto* entry = static_cast<const decode_entry_t*>(c.entries) + ((slot >> 16) & 0x7FFF);
        const std::uint64_t sum = static_cast<std::uint64_t>(c.absolute ? c.base : c.previous) + (raw ^ entry->xor_value);
        c.previous = c.narrow ? static_cast<std::int64_t>(static_cast<std::int32_t>(sum)) : static_cast<std::int64_t>(sum);
        store(i, c.previous);
    }
    reader.skip_to(position);
    // Hands the reference values back, so that later calls on the coders continue from the last
    // values read.
    for (std::size_t j = 0; j < N; ++j) coders[j]->previous_ = state[j].previous;
}

// Fixes the number of coders at compile time for up to four. Larger numbers decode value by value
// in the same order, with the same results.
template <typename Store>
void NumlenCompressor::decode_interleaved(bit_reader_t& reader, NumlenCompressor* const* coders, std::size_t n,
                                          std::size_t total, Store store) {
    switch (n) {
    case 1: return decode_interleaved<1>(reader, coders, total, store);
    case 2: return decode_interleaved<2>(reader, coders, total, store);
    case 3: return decode_interleaved<3>(reader, coders, total, store);
    case 4: return decode_interleaved<4>(reader, coders, total, store);
    default:
        for (std::size_t i = 0; i < total; ++i) store(i, coders[i % n]->decodeValue64(reader));
    }
}

// Decodes count values of one coder by the cheapest way its code allows: no bits per value, a
// fixed number of raw bits, or the general table loop. Each way leaves previous_ at the last
// value, and a count of 0 leaves it alone.
template <typename Store>
void NumlenCompressor::decode_batch(bit_reader_t& reader, std::size_t count, Store store) {
    // The width in a local as well: a store through `store` could otherwise make every round
    // read it again.
    const bool narrow = width_ == 32;
    const auto wrap_to = [narrow](std::uint64_t v) {
        return narrow ? static_cast<std::int64_t>(static_cast<std::int32_t>(v)) : static_cast<std::int64_t>(v);
    };
    if (cost_free()) {
        // The running value in a local: the stores cannot then make the loop reload it.
        const std::uint64_t d = entries_[0].xor_value;
        // Without bits to read, absolute mode repeats one value and delta mode counts in equal
        // steps. The values 1, 2, 3 have difference 1 throughout, starting from 0, and cost
        // nothing beyond the header.
        if (absolute_) {
            const std::int64_t v = wrap_to(static_cast<std::uint64_t>(base_) + d);
            for (std::size_t i = 0; i < count; ++i) store(i, v);
            if (count != 0) previous_ = v;
        } else {
            std::int64_t v = previous_;
            for (std::size_t i = 0; i < count; ++i) {
                v = wrap_to(static_cast<std::uint64_t>(v) + d);
                store(i, v);
            }
            previous_ = v;
        }
        return;
    }
    if (entries_.size() == 1 && entries_[0].length == 0) {
        // One symbol and no code: every value is its raw bits alone, a fixed count of them (a
        // steady step that needs raw bits, values of one length against the base). The bits are
        // checked once for all, each value read at its own position, and the reader moved once.
        const std::int32_t raw_bits = entries_[0].raw;
        const std::uint64_t x = entries_[0].xor_value;
        const std::uint64_t mask = (std::uint64_t{1} << raw_bits) - 1;  // raw_bits below 64
        reader.require(static_cast<std::uint64_t>(raw_bits) * count);
        std::uint64_t at = reader.bit_position();
        const bool absolute = absolute_;
        const std::int64_t base = base_;
        std::int64_t v = previous_;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint64_t raw;
            if (raw_bits <= 56) {
                raw = reader.load(at) & mask;
            } else {
                const std::uint64_t high = reader.load(at + 32) & (mask >> 32);
                raw = (reader.load(at) & 0xFFFFFFFFu) | (high << 32);
            }
            at += static_cast<std::uint64_t>(raw_bits);
            v = wrap_to(static_cast<std::uint64_t>(absolute ? base : v) + (raw ^ x));
            store(i, v);
        }
        if (count != 0) previous_ = v;
        // The loads above do not move the reader, so it is set behind the last value here.
        reader.skip_to(at);
        return;
    }
    NumlenCompressor* self = this;
    decode_interleaved<1>(reader, &self, count, store);
}

// The output is row by row: with n coders, value i is row i / n of coder i mod n. For n = 3,
// out[7] is row 2 of coder 1. It needs room for rows * n values.
void NumlenCompressor::decodeInterleaved64(bit_reader_t& reader, NumlenCompressor* const* coders, std::size_t n,
                                           std::size_t rows, std::int64_t* out) {
    if (n == 0) return;
    decode_interleaved(reader, coders, n, rows * n, [out](std::size_t i, std::int64_t v) { out[i] = v; });
}

void NumlenCompressor::decodeValues64(bit_reader_t& reader, std::int64_t* out, std::size_t count) {
    decode_batch(reader, count, [out](std::size_t i, std::int64_t v) { out[i] = v; });
}

// Writes each value to its own address, in the order of slots. Every slot must have room for 8
// bytes.
void NumlenCompressor::decodeIntoSlots64(bit_reader_t& reader, void* const* slots, std::size_t count) {
    decode_batch(reader, count, [slots](std::size_t i, std::int64_t v) { std::memcpy(slots[i], &v, sizeof v); });
}

void NumlenCompressor::decodeRun(bit_reader_t& reader, void* out, std::int32_t count, std::ptrdiff_t stride) {
    // A negative count would turn into a huge one when converted to the unsigned type below.
    if (count <= 0) return;
    decode_batch(reader, static_cast<std::size_t>(count), [out, stride](std::size_t i, std::int64_t v) {
        const auto x = static_cast<std::int32_t>(v);
        // stride is in bytes, so values can go straight into a field of consecutive records. Only
        // the 4 bytes of each value are written.
        std::memcpy(static_cast<std::uint8_t*>(out) + static_cast<std::ptrdiff_t>(i) * stride, &x, sizeof x);
    });
}

void NumlenCompressor::decodeRun64(bit_reader_t& reader, void* out, std::int32_t count, std::ptrdiff_t stride) {
    if (count <= 0) return;
    decode_batch(reader, static_cast<std::size_t>(count), [out, stride](std::size_t i, std::int64_t v) {
        std::memcpy(static_cast<std::uint8_t*>(out) + static_cast<std::ptrdiff_t>(i) * stride, &v, sizeof v);
    });
}

// Moves the reader past values without working them out. previous_ does not move, so in delta mode
// the values behind the skipped ones cannot be continued from it.
void NumlenCompressor::skipValues(bit_reader_t& reader, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) read_difference(reader);
}

}  // namespace kvd
