/*
 * Packs an opacity mask of 0 and 255 bytes into a short bit stream and unpacks it again. The
 * encoder finds the pixels where the value changes, links the i-th change of a row to the i-th
 * change of the next row by an offset, and writes unlinked changes as plain positions; offsets go
 * through a Huffman code carried in the stream. The decoder rebuilds the change points in
 * ascending order, then flips a running value at each one. Fields are read in exactly the order
 * they are written, so a format change must be made on both sides. A mask not worth coding gives
 * false; damaged input raises the engine error.
 */
#include "db/compress/raster_opacity.h"

#include "db/compress/bit_stream.h"
#include "db/compress/raster_prefix_code.h"
#include "db/runtime/error.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

namespace kvd {
namespace {

// The decoder tests single bits of these heads. Bit 4 marks a constant mask, whose value is 0 if
// bit 8 is set (15) and 255 if only bit 16 is (23). Without bit 4 the mask is mixed, and bit 32
// gives its first pixel: 59 = 27 + 32 starts with 255.
constexpr std::uint32_t head_all_clear = 15;
constexpr std::uint32_t head_all_opaque = 23;
constexpr std::uint32_t head_mixed_clear = 27;
constexpr std::uint32_t head_mixed_opaque = 59;
// Symbols run from 0 to 65: two for each bit length from 0 to 32, one per sign. The largest, 65,
// needs 7 bits.
constexpr std::uint32_t largest_symbol_count = 66;
constexpr std::uint32_t widest_symbol = 7;

[[noreturn]] void damaged() { throw_engine_error("opacity stream damaged"); }

// Position of the highest set bit, counted from 1, and 0 for zero: 5 gives 3. Called with over - 1
// it is the width that holds every position below over, so 10 positions take 4 bits and a single
// one takes none.
std::int32_t bit_length(std::uint64_t v) {
    std::int32_t bits = 0;
    while (v != 0) {
        ++bits;
        v >>= 1;
    }
    return bits;
}

// --- writing (onto the growing codec stream, whose bit order is that of bit_writer_t) ---

void put_varint(wavelet_stream_t& out, std::uint32_t u) {
    // Seven bits go out at a time, lowest first, with 0x80 set while more follow: 300 becomes
    // 0xAC, 0x02.
    while (u >= 0x80) {
        out.put_bits((u & 0x7F) | 0x80, 8);
        u >>= 7;
    }
    out.put_bits(u, 8);
}

void put_positions(wavelet_stream_t& out, const std::vector<std::uint32_t>& positions, std::uint64_t over) {
    put_varint(out, static_cast<std::uint32_t>(positions.size()));
    // A 1 here selects fixed-width positions, the only form written; read_positions also takes a
    // gap-coded form after a 0. Since the width comes from over - 1, over must be at least 1.
    out.put_bit(1);
    const std::int32_t bits = bit_length(over - 1);
    for (const std::uint32_t p : positions) out.put_bits(p, bits);
}

// An offset split into a Huffman-coded symbol (bit length and sign) and the low bits that follow
// it uncoded.
struct symbol_code_t {
    std::int32_t symbol;
    std::int32_t extra_count;
    std::uint32_t extra;
};

symbol_code_t symbol_of(std::int32_t value) {
    const std::int32_t sign = value < 0 ? 1 : 0;
    // Negative values are shifted by one, so -1 and 0 both have magnitude 0 and differ only in
    // sign, and the smallest integer does not overflow. 5 gives u = 5, c = 3, symbol 6 and two
    // extra bits holding 1; -5 gives u = 4, symbol 7 and extra 0. The top bit of u is implied by c
    // and is not written.
    const std::uint32_t u = static_cast<std::uint32_t>(value < 0 ? -(value + 1) : value);
    if (u == 0) return {sign, 0, 0};
    const std::int32_t c = bit_length(u);
    return {2 * c + sign, c - 1, u - (1u << (c - 1))};
}

// Huffman tree over the used symbols; paths as bit strings (first bit first).
struct value_code_t {
    std::map<std::int32_t, std::vector<std::uint8_t>> paths;
};

// Writes the symbol count, the symbol width and the tree, and returns the paths put_value needs.
// It must be given the symbols of every value written later, since put_value looks its path up
// with at(), which throws for an unknown one.
value_code_t write_value_code(wavelet_stream_t& out, const std::vector<std::int32_t>& symbols) {
    std::map<std::int32_t, std::uint64_t> counts;
    for (const std::int32_t s : symbols) ++counts[s];
    value_code_t code;
    put_varint(out, static_cast<std::uint32_t>(counts.size()));
    if (counts.empty()) return code;
    std::int32_t largest = 0;
    for (const auto& [s, c] : counts) largest = std::max(largest, s);
    const std::int32_t width = std::max(1, bit_length(static_cast<std::uint32_t>(largest)));
    put_varint(out, static_cast<std::uint32_t>(width));
    if (counts.size() == 1) {
        out.put_bits(static_cast<std::uint32_t>(counts.begin()->first), width);
        // A lone symbol gets an empty path, so each value costs only its extra bits; the reader
        // keeps such a symbol in single and walks no tree.
        code.paths[counts.begin()->first] = {};
        return code;
    }
    struct node_t {
        std::uint64_t count;
        std::int32_t symbol;  // -1 for inner nodes
        std::int32_t left;
        std::int32_t right;
    };
    std::vector<node_t> nodes;
    std::vector<std::int32_t> list;  // node indices by count ascending
    for (const auto& [s, c] : counts) nodes.push_back({c, s, -1, -1});
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(nodes.size()); ++i) list.push_back(i);
    std::stable_sort(list.begin(), list.end(), [&](std::int32_t a, std::int32_t b) { return nodes[a].count < nodes[b].count; });
    while (list.size() > 1) {
        const std::int32_t first = list[0];
        const std::int32_t second = list[1];
        list.erase(list.begin(), list.begin() + 2);
        // The rarer node becomes the right child. Counts 5, 1 and 2 for symbols 0, 2 and 4 first
        // join 4 (left) and 2 (right) into a node of 3, then put 0 to its left: the paths are 0
        // for symbol 0, 10 for 4 and 11 for 2.
        nodes.push_back({nodes[first].count + nodes[second].count, -1, second, first});
        const std::int32_t merged = static_cast<std::int32_t>(nodes.size()) - 1;
        auto at = std::upper_bound(list.begin(), list.end(), merged, [&](std::int32_t a, std::int32_t b) {
            return nodes[a].count < nodes[b].count;
        });
        list.insert(at, merged);
    }
    // Breadth-first from the root, as the reader builds it.
    std::deque<std::pair<std::int32_t, std::vector<std::uint8_t>>> queue;
    queue.push_back({list[0], {}});
    while (!queue.empty()) {
        auto [index, path] = queue.front();
        queue.pop_front();
        for (std::int32_t side = 0; side < 2; ++side) {
            const std::int32_t child = side == 0 ? nodes[index].left : nodes[index].right;
            std::vector<std::uint8_t> child_path = path;
            child_path.push_back(static_cast<std::uint8_t>(side));
            if (nodes[child].symbol >= 0) {
                // A leaf is a 1 and its symbol, an inner node a 0 whose children come later, in
                // queue order. The root is not written: with two or more symbols it has to be an
                // inner node.
                out.put_bit(1);
                out.put_bits(static_cast<std::uint32_t>(nodes[child].symbol), width);
                code.paths[nodes[child].symbol] = child_path;
            } else {
                out.put_bit(0);
                queue.push_back({child, child_path});
            }
        }
    }
    return code;
}

void put_value(wavelet_stream_t& out, const value_code_t& code, std::int32_t value) {
    const symbol_code_t s = symbol_of(value);
    for (const std::uint8_t bit : code.paths.at(s.symbol)) out.put_bit(bit);
    out.put_bits(s.extra, s.extra_count);
}

// --- reading ---

struct value_reader_t {
    // Symbol of a one-symbol code; -1 means values are read through the tree, whose root is
    // nodes[0].
    std::int32_t single = -1;
    struct node_t {
        std::int32_t child[2];
        std::int32_t symbol;
    };
    std::vector<node_t> nodes;

    // A code of no symbols (k = 0) ends at k; it is sound only when no value follows.
    void read(bit_reader_t& in, bool values_follow = true) {
        const std::uint32_t k = in.get_varint();
        if (k == 0 && !values_follow) return;
        if (k == 0 || k > largest_symbol_count) damaged();
        const std::uint32_t width = in.get_varint();
        if (width > widest_symbol) damaged();
        const auto w = static_cast<std::int32_t>(width);
        auto symbol = [&] { return w == 0 ? 0 : static_cast<std::int32_t>(in.get_bits(w)); };
        if (k == 1) {
            single = symbol();
            return;
        }
        nodes.push_back({{-1, -1}, -1});
        std::deque<std::int32_t> queue{0};
        std::uint32_t leaves = 0;
        while (!queue.empty()) {
            const std::int32_t index = queue.front();
            queue.pop_front();
            for (std::int32_t side = 0; side < 2; ++side) {
                if (in.get_bits(1) != 0) {
                    if (++leaves > k) damaged();
                    nodes.push_back({{-1, -1}, symbol()});
                } else {
                    // Every inner node has two children, so a tree with k leaves has 2k - 1 nodes.
                    // This limit stops a damaged stream of inner nodes from growing the tree
                    // without end.
                    if (nodes.size() >= 2 * k) damaged();
                    nodes.push_back({{-1, -1}, -1});
                    queue.push_back(static_cast<std::int32_t>(nodes.size()) - 1);
                }
                // The parent is reached by index only after the push, because push_back may move
                // the nodes.
                nodes[static_cast<std::size_t>(index)].child[side] = static_cast<std::int32_t>(nodes.size()) - 1;
            }
        }
    }

    // Inverse of symbol_of: symbol 6 with extra bits 1 gives c = 3 and u = 4 + 1 = 5, and an odd
    // symbol turns u into -u - 1. The result is 64 bits wide because c may be 32 in a stream,
    // beyond what the encoder's 32-bit offsets produce.
    std::int64_t value(bit_reader_t& in) const {
        std::int32_t s = single;
        if (s < 0) {
            std::int32_t at = 0;
            while (nodes[static_cast<std::size_t>(at)].symbol < 0)
                at = nodes[static_cast<std::size_t>(at)].child[in.get_bits(1)];
            s = nodes[static_cast<std::size_t>(at)].symbol;
        }
        const std::int32_t c = s >> 1;
        std::int64_t u = 0;
        if (c >= 1) {
            if (c > 32) damaged();
            u = (std::int64_t{1} << (c - 1)) + (c > 1 ? in.get_bits64(c - 1) : 0);
        }
        return (s & 1) != 0 ? -u - 1 : u;
    }
};

// Reads a position list over `over`, setting out[p] = 1 for each listed position.
void read_positions(bit_reader_t& in, std::uint64_t over, std::vector<std::uint8_t>& out) {
    const std::uint32_t count = in.get_varint();
    if (count > over) damaged();
    if (in.get_bits(1) != 0) {
        const std::int32_t bits = bit_length(over - 1);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t p = bits == 0 ? 0 : in.get_bits64(bits);
            if (p >= over) damaged();
            out[static_cast<std::size_t>(p)] = 1;
        }
        return;
    }
    in.get_bits(1);
    value_reader_t code;
    code.read(in, count > 0);
    // Gap form: each value is the number of positions skipped, so starting from -1 the gaps 3, 0
    // give positions 3 and 4. A negative gap would step back and is refused.
    std::int64_t p = -1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t g = code.value(in);
        if (g < 0) damaged();
        p += g + 1;
        if (p >= static_cast<std::int64_t>(over)) damaged();
        out[static_cast<std::size_t>(p)] = 1;
    }
}

}  // namespace

// Returns false and leaves out untouched when a side is not positive, a byte is neither 0 nor 255,
// or the stream would not be shorter than the mask. The caller then keeps the raw bytes.
bool opacity_encode_mask(const std::uint8_t* mask, std::int32_t width, std::int32_t height,
                         std::vector<std::uint8_t>& out) {
    if (width <= 0 || height <= 0) return false;
    const std::uint64_t count = std::uint64_t(width) * std::uint64_t(height);
    bool seen[2] = {false, false};
    for (std::uint64_t i = 0; i < count; ++i) {
        if (mask[i] != 0 && mask[i] != 255) return false;
        seen[mask[i] == 255 ? 1 : 0] = true;
    }
    wavelet_stream_t stream;
    if (!(seen[0] && seen[1])) {
        stream.put_bits(seen[1] ? head_all_opaque : head_all_clear, 8);
    } else {
        // Change points per row.
        std::vector<std::vector<std::int32_t>> rows(static_cast<std::size_t>(height));
        for (std::int32_t y = 0; y < height; ++y) {
            const std::uint8_t* row = mask + std::uint64_t(y) * std::uint64_t(width);
            for (std::int32_t x = 0; x < width; ++x) {
                // The very first pixel has nothing before it; its value travels in the head.
                // Elsewhere in column 0 the pixel above is the reference, as the decoder restarts
                // each row from it.
                if (x == 0 && y == 0) continue;
                const std::uint8_t before = x > 0 ? row[x - 1] : row[x - static_cast<std::ptrdiff_t>(width)];
                if (row[x] != before) rows[static_cast<std::size_t>(y)].push_back(x);
            }
        }
        // Last row that has changes together with the row above it. No change from this row on can
        // have a successor, so flags stop before it; if it stays -1 there are no flags and every
        // change is written as a position.
        std::int32_t last_pair = -1;  // R
        for (std::int32_t y = 1; y < height; ++y)
            if (!rows[static_cast<std::size_t>(y)].empty() && !rows[static_cast<std::size_t>(y - 1)].empty()) last_pair = y;
        // Flagged list: the change points of rows 0 .. R-1 with their offsets (when paired).
        std::vector<bool> has_successor;
        std::vector<std::int32_t> offsets;
        std::vector<std::vector<bool>> is_successor(static_cast<std::size_t>(height));
        for (std::int32_t y = 0; y < height; ++y) is_successor[static_cast<std::size_t>(y)].assign(rows[static_cast<std::size_t>(y)].size(), false);
        for (std::int32_t y = 0; y < last_pair; ++y) {
            const auto& here = rows[static_cast<std::size_t>(y)];
            const auto& next = rows[static_cast<std::size_t>(y + 1)];
            // Changes are paired by rank, not by nearness. Row changes 3, 9, 12 above 4, 8 give
            // offsets +1 and -1, and 12 has no successor; a surplus change in the lower row is
            // written as a position instead.
            for (std::size_t i = 0; i < here.size(); ++i) {
                const bool paired = i < next.size();
                has_successor.push_back(paired);
                if (paired) {
                    offsets.push_back(next[i] - here[i]);
                    is_successor[static_cast<std::size_t>(y + 1)][i] = true;
                }
            }
        }
        // Changes no pair leads to, which the decoder cannot derive. Positions are 32 bits wide;
        // raster_encode_handle passes masks whose size equals a 32-bit opacity size.
        std::vector<std::uint32_t> positioned;
        for (std::int32_t y = 0; y < height; ++y)
            for (std::size_t i = 0; i < rows[static_cast<std::size_t>(y)].size(); ++i)
                if (!is_successor[static_cast<std::size_t>(y)][i])
                    positioned.push_back(static_cast<std::uint32_t>(std::uint64_t(y) * std::uint64_t(width)) +
                                         static_cast<std::uint32_t>(rows[static_cast<std::size_t>(y)][i]));
        // A list that cannot be shorter than the mask is not worth writing.
        if (positioned.size() * static_cast<std::uint64_t>(bit_length(count - 1)) / 8 >= count) return false;
        stream.put_bits(mask[0] == 255 ? head_mixed_opaque : head_mixed_clear, 8);
        const std::size_t n = has_successor.size();
        put_varint(stream, static_cast<std::uint32_t>(n));
        put_positions(stream, positioned, count);
        if (n > 0) {
            const std::size_t with = offsets.size();
            if (with == 0) {
                stream.put_bits(0b10, 2);  // 0 then 1: no flag set
            } else if (with == n) {
                stream.put_bit(1);
            } else {
                stream.put_bits(0, 2);
                // Only the rarer flag value is listed and the decoder gives the rest the other
                // one: with 7 of 10 flags set, v is 0 and 3 indices are written. A tie lists the
                // clear flags.
                const std::uint32_t v = with < n - with ? 1 : 0;
                stream.put_bit(v);
                std::vector<std::uint32_t> listed;
                for (std::size_t i = 0; i < n; ++i)
                    if ((has_successor[i] ? 1u : 0u) == v) listed.push_back(static_cast<std::uint32_t>(i));
                put_positions(stream, listed, n);
            }
            if (with > 0) {
                std::vector<std::int32_t> symbols;
                for (const std::int32_t o : offsets) symbols.push_back(symbol_of(o).symbol);
                const value_code_t code = write_value_code(stream, symbols);
                for (const std::int32_t o : offsets) put_value(stream, code, o);
            }
        }
    }
    std::vector<std::uint8_t> all;
    stream.write_stream(all);
    const std::size_t length = stream.length();
    // The strict limit matters to raster_build_pyramid_level, which takes an opacity of exactly
    // width x height bytes as raw. A one-pixel mask is therefore never coded, as even its one-byte
    // head is too long.
    if (length == 0 || length >= count) return false;
    // Only the last length() bytes are kept; anything write_stream puts ahead of them is left out.
    out.assign(all.end() - static_cast<std::ptrdiff_t>(length), all.end());
    return true;
}

// The mask must have room for width x height bytes. It is written only after all the fields have
// been read, so a refusal by damaged() leaves it as it was.
void opacity_decode(const std::uint8_t* coded, std::size_t length, std::int32_t width, std::int32_t height,
                    std::uint8_t* mask) {
    if (width <= 0 || height <= 0) damaged();
    const std::uint64_t count = std::uint64_t(width) * std::uint64_t(height);
    bit_reader_t in(coded, length);
    const std::uint32_t head = in.get_bits(8);
    // Besides the two constant heads the encoder writes, a head with bits 8 and 16 both clear is
    // accepted; its value follows in 8 bits.
    if ((head & 4) != 0) {
        std::uint8_t value = 0;
        if ((head & 8) != 0)
            value = 0;
        else if ((head & 16) != 0)
            value = 255;
        else
            value = static_cast<std::uint8_t>(in.get_bits(8));
        std::memset(mask, value, static_cast<std::size_t>(count));
        return;
    }
    const std::uint8_t initial = (head & 32) != 0 ? 255 : 0;
    const std::uint32_t n = in.get_varint();
    // There cannot be more flags than pixels; checking here also bounds the flag arrays allocated
    // below.
    if (n > count) damaged();
    std::vector<std::uint8_t> change(static_cast<std::size_t>(count), 0);
    read_positions(in, count, change);
    if (n > 0) {
        std::vector<std::uint8_t> flags(n, 0);
        if (in.get_bits(1) != 0) {
            std::fill(flags.begin(), flags.end(), 1);
        } else if (in.get_bits(1) == 0) {
            const std::uint8_t v = static_cast<std::uint8_t>(in.get_bits(1));
            std::vector<std::uint8_t> listed(n, 0);
            read_positions(in, n, listed);
            for (std::uint32_t i = 0; i < n; ++i) flags[i] = listed[i] != 0 ? v : static_cast<std::uint8_t>(1 - v);
        }
        // The offset code is present only if some flag is set, matching the encoder, which leaves
        // it out when no change has a successor.
        if (std::find(flags.begin(), flags.end(), 1) != flags.end()) {
            value_reader_t code;
            code.read(in);
            std::uint32_t met = 0;
            // A successor lies in the next row, always ahead of p, so the walk meets it later and
            // gives it the next flag in turn. This reproduces the encoder's row-by-row order. At
            // width 100, a flagged change at 203 is column 3 of row 2; offset +1 marks column 4 of
            // row 3, position 304.
            for (std::uint64_t p = 0; p < count && met < n; ++p) {
                if (change[static_cast<std::size_t>(p)] == 0) continue;
                if (flags[met++] == 0) continue;
                const std::int64_t x = static_cast<std::int64_t>(p % static_cast<std::uint64_t>(width)) + code.value(in);
                const std::int64_t y = static_cast<std::int64_t>(p / static_cast<std::uint64_t>(width)) + 1;
                if (x < 0 || x >= width || y >= height) damaged();
                change[static_cast<std::size_t>(y * width + x)] = 1;
            }
            // Flags left over mean the stream promised more changes than its positions and offsets
            // produced.
            if (met < n) damaged();
        }
    }
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = mask + std::uint64_t(y) * std::uint64_t(width);
        const std::uint8_t* flags = change.data() + std::uint64_t(y) * std::uint64_t(width);
        // Each row starts from the first pixel of the row above, not from the last pixel before
        // it, so rows must be filled from top to bottom.
        std::uint8_t value = y == 0 ? initial : row[-static_cast<std::ptrdiff_t>(width)];
        for (std::int32_t x = 0; x < width; ++x) {
            if (flags[x] != 0) value = static_cast<std::uint8_t>(255 - value);
            row[x] = value;
        }
    }
}

}  // namespace kvd
