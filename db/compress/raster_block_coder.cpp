/*
 * Codes an n x n block of integers to and from a bit stream, with prefix codes for the values and,
 * in the run modes, for the zeros between them. block_encode() makes one counting pass that
 * gathers statistics for both table families and their modes, compares the costs, writes the
 * tables of the chosen mode and codes the values in a second pass. block_decode() reads the same
 * fields in the same order and fills the block in raster order, because contexts and references
 * come from values already decoded. Both sides share context_at() and reference_at(), so a change
 * to either changes the stream format.
 */
#include "db/compress/raster_block_coder.h"

#include "db/runtime/error.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace kvd {
namespace {

constexpr std::int32_t context_count = 3;
constexpr std::int32_t largest_shift = 15;

// The numbers are the mode field as it stands in the stream. The CJTree family sends one bit and
// so reaches just the first two.
enum mode_t : std::int32_t { mode_plain = 0, mode_runs = 1, mode_left = 2, mode_upper = 3 };

// The context of position i in column x.
std::int32_t context_at(const std::int32_t* values, std::int32_t n, std::int32_t i, std::int32_t x) {
    // In column 0 the value at i - 1 is the end of the row above, not a neighbour, so it does not
    // count.
    const std::int32_t left = x > 0 && values[i - 1] != 0 ? 1 : 0;
    // In row 0, i - n would lie before the block; the context there is 0 or 1.
    if (i < n) return left;
    return left + (values[i - n] != 0 ? 1 : 0);
}

std::int32_t context_at(const std::int32_t* values, std::int32_t n, std::int32_t i) {
    return context_at(values, n, i, i % n);
}

// The reference of position i in a two-table mode (0 when there is none).
std::int32_t reference_at(const std::int32_t* values, std::int32_t n, std::int32_t i, std::int32_t mode) {
    // A mode other than mode_left is taken as upper, so callers ask only in the two-table modes.
    if (mode == mode_left) return i % n > 0 ? values[i - 1] : 0;
    return i >= n ? values[i - n] : 0;
}

// Runs of 0 and 1 stand for themselves, longer ones share a class per bit width. A run of 5 gives
// class 3, charged with 2 extra bits in block_encode(), enough to tell 4, 5, 6 and 7 apart.
std::int32_t run_class(std::int32_t run) {
    return run < 2 ? run : static_cast<std::int32_t>(std::bit_width(static_cast<std::uint32_t>(run)));
}

}  // namespace

void block_write_header(wavelet_stream_t& stream, bool full, std::int32_t s) {
    stream.put_bit(full ? 1 : 0);
    stream.put_bits(static_cast<std::uint32_t>(std::min(s, 7)), 3);
    // s = 7 needs the closing 0 bit too, since the decoder goes on reading whenever the 3-bit
    // field is 7.
    if (s >= 7) {
        for (std::int32_t i = 7; i < s; ++i) stream.put_bit(1);
        stream.put_bit(0);
    }
}

// In the run modes a position takes a value only when its context has values left and its current
// run is used up. Example with n = 2 and values 0 5 0 0: context 0 has one value and a first run
// of 1, so position 0 uses up the run, position 1 reads the 5, and the last two positions are
// filled with zeros without reading.
void block_decode(std::int32_t* out, std::int32_t n, wavelet_stream_t& stream) {
    const std::int32_t count = n * n;
    const bool full = stream.get_bit() != 0;
    std::int32_t s = static_cast<std::int32_t>(stream.get_bits(3));
    // Eight 1 bits reach shift 15 and a ninth raises, so damaged input cannot keep this loop
    // going.
    if (s == 7) {
        while (stream.get_bit() != 0)
            if (++s > largest_shift) throw_engine_error("wavelet stream: shift above 15");
    }
    const bool subref = stream.get_bit() != 0;
    const std::int32_t mode = static_cast<std::int32_t>(stream.get_bits(subref ? 2 : 1));
    CJTree tree_a;
    CJSubRefTree subref_a;
    CJSubRefTree subref_b;
    // In the two-table modes this is table A, for positions without a reference; subref_b is table
    // B.
    CJTree& table = subref ? static_cast<CJTree&>(subref_a) : tree_a;
    table.read_table(stream);
    table.set_shift(s);
    if (mode == mode_plain) {
        if (full)
            table.decode_block(out, count, stream);
        else
            table.decode_block_reduced(out, count, stream);
        return;
    }
    const bool two_tables = mode == mode_left || mode == mode_upper;
    if (two_tables) {
        subref_b.read_table(stream);
        subref_b.set_shift(s);
    }
    const std::int32_t width = static_cast<std::int32_t>(stream.get_bits(4));
    CJTree runs_table[context_count];
    bool present[context_count] = {};
    std::int32_t left[context_count] = {};
    std::int32_t run[context_count] = {};
    std::int64_t remaining = 0;
    for (std::int32_t k = 0; k < context_count; ++k) {
        present[k] = stream.get_bit() != 0;
        if (!present[k]) continue;
        runs_table[k].read_table(stream);
        left[k] = static_cast<std::int32_t>(stream.get_bits(width));
        // This checks one context at a time. The sum over the contexts may still exceed the block,
        // which the check after the loop catches.
        if (left[k] > count) throw_engine_error("wavelet run past its block");
        remaining += left[k];
    }
    // The first runs follow the last of the run tables and counts, so they cannot be read in the
    // loop above.
    for (std::int32_t k = 0; k < context_count; ++k)
        if (present[k]) run[k] = runs_table[k].decode_integer(stream, count);
    std::int32_t i = 0;
    for (; i < count && remaining > 0; ++i) {
        const std::int32_t k = context_at(out, n, i);
        // After a context's last value its run counter stays at 0; without this test a further
        // value would be read from bits that belong to something else.
        if (left[k] == 0) {
            out[i] = 0;
            continue;
        }
        if (run[k] > 0) {
            --run[k];
            out[i] = 0;
            continue;
        }
        std::int32_t v;
        const std::int32_t reference = two_tables ? reference_at(out, n, i, mode) : 0;
        if (reference != 0) {
            v = full ? subref_b.decode_value(stream) : subref_b.decode_value_reduced(stream);
            // Table B holds the sign relative to the reference: with reference -3, a decoded 2
            // means -2.
            if (reference < 0) v = -v;
        } else {
            v = full ? table.decode_value(stream) : table.decode_value_reduced(stream);
        }
        out[i] = v;
        --remaining;
        // No run follows a context's last value. The bound is the number of positions left after
        // i.
        if (--left[k] > 0) run[k] = runs_table[k].decode_integer(stream, count - i - 1);
    }
    if (remaining > 0) throw_engine_error("wavelet run past its block");
    for (; i < count; ++i) out[i] = 0;
}

namespace {

using histogram_t = std::uint32_t[code_max_symbols];

// One set is kept per family. zero_present counts a zero as symbol 0; the other histograms hold
// non-zero values alone, with symbols moved down by one. The reference histograms are filled for
// the CJSubRefTree family only.
struct family_counts_t {
    histogram_t zero_present = {};
    histogram_t non_zero = {};
    histogram_t without_reference[2] = {};  // two-table modes (left, upper): table A
    histogram_t with_reference[2] = {};      // table B
    std::int64_t extra_bits = 0;
};

// The lengths are dropped here; built() computes them again for the tables that get written.
std::int64_t cost_of(const std::uint32_t* counts) {
    code_lengths_t lengths;
    return code_lengths_and_cost(counts, code_max_symbols, lengths);
}

CJTree& built(CJTree& table, const std::uint32_t* counts, std::int32_t s) {
    code_lengths_t lengths;
    code_lengths_and_cost(counts, code_max_symbols, lengths);
    table.build_codes(lengths);
    table.set_shift(s);
    return table;
}

// offset is 1 for tables without a zero symbol, matching the symbol - 1 used when counting, and 0
// for the plain table.
void put_value(wavelet_stream_t& stream, const CJTree& table, const coded_value_t& coded, std::int32_t offset) {
    table.put_symbol_and_bits(stream, coded.symbol - offset, coded.extra, coded.extra_count);
}

}  // namespace

void block_encode(std::int32_t n, const std::int32_t* values, std::int32_t s, bool full, wavelet_stream_t& stream) {
    const std::int32_t count = n * n;
    block_write_header(stream, full, s);

    family_counts_t tree;
    family_counts_t subref;
    histogram_t run_counts[context_count] = {};
    std::int64_t run_extra = 0;
    std::int32_t nonzero[context_count] = {};
    // runs[k] gets one entry per non-zero value of context k: the zeros met in that context since
    // its previous value. Its size therefore equals nonzero[k]. Zeros after the context's last
    // value stay in pending and are not sent.
    std::vector<std::int32_t> runs[context_count];
    std::int32_t pending[context_count] = {};
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t v = values[i];
        const std::int32_t x = i % n;
        if (v == 0) {
            ++tree.zero_present[0];
            ++subref.zero_present[0];
            ++pending[context_at(values, n, i, x)];
            continue;
        }
        const coded_value_t t = block_symbol_tree(v, s, true);
        const coded_value_t r = block_symbol_subref(v, s, true);
        ++tree.zero_present[t.symbol];
        ++subref.zero_present[r.symbol];
        const std::int32_t k = context_at(values, n, i, x);
        tree.extra_bits += t.extra_count;
        subref.extra_bits += r.extra_count;
        ++tree.non_zero[t.symbol - 1];
        ++subref.non_zero[r.symbol - 1];
        for (std::int32_t m = 0; m < 2; ++m) {
            const std::int32_t reference = m == 0 ? (x > 0 ? values[i - 1] : 0) : (i >= n ? values[i - n] : 0);
            if (reference == 0) {
                ++subref.without_reference[m][r.symbol - 1];
            } else {
                // Relative to a negative reference the sign flips: + and - of one magnitude are
                // the odd and the even symbol of a pair.
                const std::int32_t relative = reference > 0 ? r.symbol : ((r.symbol & 1) != 0 ? r.symbol + 1 : r.symbol - 1);
                // Symbol 5 is counted as 6 here, at index 5. The writing pass must reach the same
                // symbol by negating the value, or table B would lack a code for it.
                ++subref.with_reference[m][relative - 1];
            }
        }
        ++nonzero[k];
        runs[k].push_back(pending[k]);
        const std::int32_t c = run_class(pending[k]);
        ++run_counts[k][c];
        run_extra += c > 1 ? c - 1 : 0;
        pending[k] = 0;
    }
    // Runs depend on positions and not on the value tables, so this cost is shared by the run
    // modes of both families.
    std::int64_t runs_cost = run_extra;
    for (std::int32_t k = 0; k < context_count; ++k)
        if (nonzero[k] != 0) runs_cost += cost_of(run_counts[k]);

    const std::int64_t tree_plain = cost_of(tree.zero_present);
    const std::int64_t tree_runs = runs_cost + cost_of(tree.non_zero);
    // Run modes need a non-zero value, two-table modes a value on each side.
    const bool any_nonzero = nonzero[0] + nonzero[1] + nonzero[2] != 0;
    // A block of zeros stays plain; on a tie the run mode wins.
    const std::int32_t tree_mode = !any_nonzero || tree_plain < tree_runs ? mode_plain : mode_runs;
    const std::int64_t tree_total = (tree_mode == mode_plain ? tree_plain : tree_runs) + tree.extra_bits;

    std::int32_t subref_mode = mode_plain;
    // The extra bits are the same in each mode of a family, so they are added only when the two
    // families are compared.
    std::int64_t subref_best = cost_of(subref.zero_present);
    const std::int64_t candidates[3] = {
        runs_cost + cost_of(subref.non_zero),
        runs_cost + cost_of(subref.without_reference[0]) + cost_of(subref.with_reference[0]),
        runs_cost + cost_of(subref.without_reference[1]) + cost_of(subref.with_reference[1]),
    };
    auto used = [](const std::uint32_t* counts) {
        return std::any_of(counts, counts + code_max_symbols, [](std::uint32_t c) { return c != 0; });
    };
    const bool possible[3] = {
        any_nonzero,
        used(subref.without_reference[0]) && used(subref.with_reference[0]),
        used(subref.without_reference[1]) && used(subref.with_reference[1]),
    };
    // Candidate m is mode m + 1. The strict comparison keeps the lower mode on a tie.
    for (std::int32_t m = 0; m < 3; ++m) {
        if (possible[m] && candidates[m] < subref_best) {
            subref_best = candidates[m];
            subref_mode = m + 1;
        }
    }
    const bool use_subref = subref_best + subref.extra_bits < tree_total;
    const std::int32_t mode = use_subref ? subref_mode : tree_mode;
    stream.put_bit(use_subref ? 1 : 0);
    stream.put_bits(static_cast<std::uint32_t>(mode), use_subref ? 2 : 1);

    // Unlike the counting pass, this uses the precision asked for.
    auto symbol_of = [&](std::int32_t v) {
        return use_subref ? block_symbol_subref(v, s, full) : block_symbol_tree(v, s, full);
    };
    CJTree tree_table;
    CJSubRefTree subref_table;
    CJSubRefTree subref_b;
    CJTree& table = use_subref ? static_cast<CJTree&>(subref_table) : tree_table;
    if (mode == mode_plain) {
        built(table, use_subref ? subref.zero_present : tree.zero_present, s).write_table(stream);
        for (std::int32_t i = 0; i < count; ++i) put_value(stream, table, symbol_of(values[i]), 0);
        return;
    }
    const bool two_tables = mode == mode_left || mode == mode_upper;
    if (two_tables) {
        const std::int32_t m = mode - mode_left;
        built(table, subref.without_reference[m], s).write_table(stream);
        built(subref_b, subref.with_reference[m], s).write_table(stream);
    } else {
        built(table, use_subref ? subref.non_zero : tree.non_zero, s).write_table(stream);
    }
    std::int32_t most = 0;
    for (std::int32_t k = 0; k < context_count; ++k) most = std::max(most, nonzero[k]);
    // Bits needed for the largest count: most = 5 gives width 3. The 4-bit field holds widths up
    // to 15, so counts up to 32767, which covers n up to 181.
    std::int32_t width = 0;
    while ((most >> width) != 0) ++width;
    stream.put_bits(static_cast<std::uint32_t>(width), 4);
    CJTree runs_table[context_count];
    for (std::int32_t k = 0; k < context_count; ++k) {
        stream.put_bit(nonzero[k] != 0 ? 1 : 0);
        if (nonzero[k] == 0) continue;
        built(runs_table[k], run_counts[k], 0).write_table(stream);
        stream.put_bits(static_cast<std::uint32_t>(nonzero[k]), width);
    }
    std::size_t next_run[context_count] = {};
    for (std::int32_t k = 0; k < context_count; ++k)
        if (nonzero[k] != 0) runs_table[k].put_integer(stream, runs[k][next_run[k]++]);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t v = values[i];
        if (v == 0) continue;
        const std::int32_t k = context_at(values, n, i);
        const std::int32_t reference = two_tables ? reference_at(values, n, i, mode) : 0;
        if (reference != 0)
            put_value(stream, subref_b, symbol_of(reference < 0 ? -v : v), 1);
        else
            put_value(stream, table, symbol_of(v), 1);
        // Reads mirror this order: a value, then the next run of that same context, if it has one.
        if (next_run[k] < runs[k].size()) runs_table[k].put_integer(stream, runs[k][next_run[k]++]);
    }
}

}  // namespace kvd
