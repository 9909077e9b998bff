#include "db/compress/bwt_block.h"

#include "db/compress/bit_stream.h"
#include "db/compress/numlen_coder.h"
#include "db/compress/suffix_sort.h"
#include "db/runtime/error.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace kvd {
namespace {

// A context's probability for a count n, n * 65536 / (n + 1); the counts a block reaches (about
// the square root of twice its bytes) come from a table.
constexpr std::uint32_t probability_table_size = 1024;
constexpr std::array<std::uint32_t, probability_table_size> make_probabilities() {
    std::array<std::uint32_t, probability_table_size> table{};
    for (std::uint32_t n = 0; n < probability_table_size; ++n)
        table[n] = static_cast<std::uint32_t>(std::uint64_t{n} * 65536 / (n + 1));
    return table;
}
constexpr std::array<std::uint32_t, probability_table_size> probabilities = make_probabilities();

inline std::uint32_t probability(std::uint32_t n) {
    return n < probability_table_size ? probabilities[n] : static_cast<std::uint32_t>(std::uint64_t{n} * 65536 / (n + 1));
}

struct context_t {
    std::uint32_t mps = 1;
    std::uint32_t p = 0x8000;
    std::uint32_t n = 1;
    std::uint32_t k = 0;

    void on_mps() {
        if (k < n) {
            k += 1;
            return;
        }
        n += 1;
        k = 0;
        p = probability(n);
    }
    void on_other() {
        if (n == 1) {
            mps ^= 1;
            k = 0;
            return;
        }
        n -= 1;
        p = probability(n);
    }
};

// Contexts 0 to 2: is the rank 0, by the previous rank class; 3 to 5: is it 1.
using contexts_t = std::array<context_t, 6>;

// Zeros above the highest set bit of a 16-bit range (one instruction where the target has it).
std::int32_t leading_zeros16(std::uint32_t a) { return std::countl_zero(a) - 16; }

class range_encoder_t {
public:
    explicit range_encoder_t(std::vector<std::uint8_t>& out) : out_(out), start_(out.size()) {}

    void encode(context_t& c, std::uint32_t bit) {
        const std::uint32_t t = (c.p * a_) & 0xFFFF0000u;
        if (bit == c.mps) {
            a_ = t >> 16;
            c.on_mps();
            if (a_ < 0x8000) shift(1);
            return;
        }
        c.on_other();
        a_ -= t >> 16;
        low_ += t;
        carry();
        shift(leading_zeros16(a_));
    }
    // The range-coded bytes' count.
    std::size_t finish() {
        // A value inside the final range whose low 14 bits are 0.
        low_ = (low_ + 0x3FFF) & ~std::uint64_t{0x3FFF};
        carry();
        std::int32_t total = pending_ + 32;
        const std::int32_t pad = (8 - total % 8) % 8;
        const std::uint64_t value = low_ << pad;
        total += pad;
        const std::size_t tail = out_.size();
        for (std::int32_t i = total - 8; i >= 0; i -= 8) out_.push_back(static_cast<std::uint8_t>(value >> i));
        while (out_.size() > tail && out_.back() == 0) out_.pop_back();
        return out_.size() - start_;
    }

private:
    // A carry out of the bits held moves into the bytes already written.
    void carry() {
        const std::int32_t held = 32 + pending_;
        if ((low_ >> held) == 0) return;
        low_ &= (std::uint64_t{1} << held) - 1;
        std::size_t i = out_.size();
        while (i > start_ && out_[i - 1] == 0xFF) out_[--i] = 0;
        if (i > start_) out_[i - 1] += 1;
    }
    void shift(std::int32_t s) {
        low_ <<= s;
        a_ <<= s;
        pending_ += s;
        if (pending_ >= 16) {
            const std::int32_t at = 32 + pending_ - 16;
            const auto v = static_cast<std::uint32_t>((low_ >> at) & 0xFFFF);
            out_.push_back(static_cast<std::uint8_t>(v >> 8));
            out_.push_back(static_cast<std::uint8_t>(v));
            low_ &= (std::uint64_t{1} << at) - 1;
            pending_ -= 16;
        }
    }

    std::vector<std::uint8_t>& out_;
    std::size_t start_;
    std::uint64_t low_ = 0;  // 32 bits in the window, `pending_` shifted out above them
    std::uint32_t a_ = 0xFFFF;
    std::int32_t pending_ = 0;
};

class range_decoder_t {
public:
    range_decoder_t(const std::uint8_t* bytes, std::size_t m) : bytes_(bytes), m_(m) {
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
    }
    std::uint32_t decode(context_t& c) {
        const std::uint32_t t = (c.p * a_) & 0xFFFF0000u;
        if (code_ < t) {
            const std::uint32_t bit = c.mps;
            a_ = t >> 16;
            c.on_mps();
            if (a_ < 0x8000) shift(1);
            return bit;
        }
        const std::uint32_t bit = c.mps ^ 1;
        c.on_other();
        a_ -= t >> 16;
        code_ -= t;
        shift(leading_zeros16(a_));
        return bit;
    }

private:
    std::uint32_t next() { return pos_ < m_ ? bytes_[pos_++] : 0; }
    void shift(std::int32_t s) {
        code_ <<= s;
        a_ <<= s;
        bits_ -= s;
        if (bits_ <= 0) {
            code_ |= next() << (8 - bits_);
            code_ |= next() << (-bits_);
            bits_ += 16;
        }
    }

    const std::uint8_t* bytes_;
    std::size_t m_;
    std::size_t pos_ = 0;
    std::uint32_t code_ = 0;
    std::uint32_t a_ = 0xFFFF;
    std::int32_t bits_ = 16;
};

void put_byte_varint(std::vector<std::uint8_t>& out, std::uint32_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t get_byte_varint(const std::uint8_t* bytes, std::size_t length, std::size_t& pos) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        if (pos >= length) throw_engine_error("bwt block: cut short");
        const std::uint8_t b = bytes[pos++];
        v |= std::uint64_t{b & 0x7Fu} << shift;
        if ((b & 0x80) == 0) {
            if (v > 0xFFFFFFFFu) break;
            return static_cast<std::uint32_t>(v);
        }
    }
    throw_engine_error("bwt block: bad number");
}

// Codes the block's bytes through the move-to-front list, calling rank(r) for ranks of 2 or more.
template <typename Rank>
void code_ranks(range_encoder_t& coder, const std::vector<std::uint8_t>& column, std::vector<std::uint8_t> list,
                Rank rank) {
    contexts_t contexts;
    std::uint32_t w = 2;
    for (const std::uint8_t b : column) {
        if (list[0] == b) {
            coder.encode(contexts[w], 1);
            w = 0;
            continue;
        }
        coder.encode(contexts[w], 0);
        if (list[1] == b) {
            coder.encode(contexts[3 + w], 1);
            std::swap(list[0], list[1]);
            w = 1;
            continue;
        }
        coder.encode(contexts[3 + w], 0);
        const auto at = static_cast<std::size_t>(std::find(list.begin(), list.end(), b) - list.begin());
        std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(at), list.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        rank(static_cast<std::int32_t>(at));
        w = 2;
    }
}

}  // namespace

bwt_transform_t bwt_transform(const std::uint8_t* bytes, std::uint32_t n) {
    bwt_transform_t t;
    if (n == 0) return t;
    const std::vector<std::int32_t> order = sort_suffixes(bytes, static_cast<std::int32_t>(n));
    t.column.reserve(n);
    t.column.push_back(bytes[n - 1]);  // the empty suffix's row
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::uint32_t>(order[i]);
        if (k == 0)
            t.primary = i + 1;
        else
            t.column.push_back(bytes[k - 1]);
    }
    std::array<bool, 256> occurs{};
    for (std::uint32_t i = 0; i < n; ++i) occurs[bytes[i]] = true;
    std::vector<std::uint8_t> list;
    for (std::uint32_t v = 0; v < 256; ++v)
        if (occurs[v]) list.push_back(static_cast<std::uint8_t>(v));
    for (const std::uint8_t b : t.column) {
        const auto at = std::find(list.begin(), list.end(), b);
        t.ranks.push_back(static_cast<std::uint8_t>(at - list.begin()));
        std::rotate(list.begin(), at, at + 1);
    }
    return t;
}

std::uint32_t bwt_encode_block(const std::uint8_t* bytes, std::uint32_t n, std::vector<std::uint8_t>& out) {
    if (n > bwt_block_limit) throw_engine_error("bwt block: too many bytes");
    const std::size_t start = out.size();
    put_byte_varint(out, n);
    if (n == 0) return static_cast<std::uint32_t>(8 * (out.size() - start));
    std::array<std::uint32_t, 256> counts{};
    for (std::uint32_t i = 0; i < n; ++i) counts[bytes[i]] += 1;
    std::vector<std::uint8_t> list;
    for (std::uint32_t v = 0; v < 256; ++v)
        if (counts[v] != 0) list.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(list.size() & 0xFF));
    if (list.size() == 1) {
        out.push_back(list[0]);
        return static_cast<std::uint32_t>(8 * (out.size() - start));
    }

    const bwt_transform_t transform = bwt_transform(bytes, n);
    const std::uint32_t primary = transform.primary;
    const std::vector<std::uint8_t>& column = transform.column;

    std::vector<std::uint8_t> ranged;
    range_encoder_t coder(ranged);
    std::vector<std::int32_t> ranks;
    NumlenCompressor numlen;
    numlen.set_width(32);
    numlen.resetAll();
    numlen.resetBlock(0, 0);
    code_ranks(coder, column, list, [&](std::int32_t r) {
        ranks.push_back(r - 2);
        numlen.countValue(r - 2);
    });
    const std::size_t m = coder.finish();
    numlen.finishBlock(NumlenCompressor::block_mode_t::delta);
    put_byte_varint(out, static_cast<std::uint32_t>(m));
    out.insert(out.end(), ranged.begin(), ranged.end());

    std::vector<std::uint8_t> tail(std::size_t{n} * 6 + 4096);
    bit_writer_t writer(tail.data(), tail.size());
    writer.put_varint(primary);
    if (list.size() < 256) {
        writer.put_bits(counts[0] != 0 ? 1 : 0, 1);
        std::size_t named = counts[0] != 0 ? 1 : 0;
        const std::uint8_t smallest = list[named];
        writer.put_bits(smallest, 8);
        named += 1;
        for (std::uint32_t v = smallest + 1u; named < list.size(); ++v) {
            writer.put_bits(counts[v] != 0 ? 1 : 0, 1);
            named += counts[v] != 0 ? 1 : 0;
        }
    }
    numlen.writeHeader(writer);
    for (const std::int32_t r : ranks) numlen.encodeValue(writer, r);
    tail.resize(writer.finish());
    out.insert(out.end(), tail.begin(), tail.end());
    return static_cast<std::uint32_t>(8 * (out.size() - start));
}

std::vector<std::uint8_t> bwt_decode_block(const std::uint8_t* block, std::size_t length) {
    std::size_t pos = 0;
    const std::uint32_t n = get_byte_varint(block, length, pos);
    if (n > bwt_block_limit) throw_engine_error("bwt block: too many bytes");
    if (n == 0) return {};
    if (pos >= length) throw_engine_error("bwt block: cut short");
    const std::uint32_t distinct = block[pos] != 0 ? block[pos] : 256;
    pos += 1;
    if (distinct > n) throw_engine_error("bwt block: bad value count");
    if (distinct == 1) {
        if (pos >= length) throw_engine_error("bwt block: cut short");
        return std::vector<std::uint8_t>(n, block[pos]);
    }
    const std::uint32_t m = get_byte_varint(block, length, pos);
    if (m > length - pos) throw_engine_error("bwt block: cut short");
    const std::uint8_t* ranged = block + pos;
    bit_reader_t reader(block + pos + m, length - pos - m);
    const std::uint32_t primary = reader.get_varint();
    if (primary == 0 || primary > n) throw_engine_error("bwt block: bad primary index");
    std::vector<std::uint8_t> list;
    if (distinct < 256) {
        if (reader.get_bits(1) != 0) list.push_back(0);
        const std::uint32_t smallest = reader.get_bits(8);
        if (smallest == 0) throw_engine_error("bwt block: bad value set");
        list.push_back(static_cast<std::uint8_t>(smallest));
        for (std::uint32_t v = smallest + 1; list.size() < distinct; ++v) {
            if (v > 255) throw_engine_error("bwt block: bad value set");
            if (reader.get_bits(1) != 0) list.push_back(static_cast<std::uint8_t>(v));
        }
    } else {
        for (std::uint32_t v = 0; v < 256; ++v) list.push_back(static_cast<std::uint8_t>(v));
    }
    NumlenCompressor numlen;
    numlen.set_width(32);
    numlen.resetAll();
    numlen.readHeader(reader);

    // The rank classes first (0, 1, or 2 for a rank the length-class coder gives), then the ranks
    // in one batch, then the move-to-front list.
    range_decoder_t coder(ranged, m);
    contexts_t contexts;
    // Working arrays are left uninitialised: every entry read is written first (the primary row's
    // class and byte are never read; its link is set below).
    const std::unique_ptr<std::uint8_t[]> column(new std::uint8_t[std::size_t{n} + 1]);
    std::size_t coded = 0;
    std::uint32_t w = 2;
    for (std::uint32_t row = 0; row <= n; ++row) {
        if (row == primary) continue;
        if (coder.decode(contexts[w]) != 0)
            w = 0;
        else if (coder.decode(contexts[3 + w]) != 0)
            w = 1;
        else
            w = 2, ++coded;
        column[row] = static_cast<std::uint8_t>(w);
    }
    std::vector<std::int64_t> ranks(coded);
    numlen.decodeValues64(reader, ranks.data(), coded);
    std::array<std::uint8_t, 256> mtf{};
    std::copy(list.begin(), list.end(), mtf.begin());
    // The byte counts are taken on the way, in four tables: runs of one byte would otherwise
    // wait on each other's counts.
    std::array<std::array<std::uint32_t, 256>, 4> seen{};
    std::size_t next_rank = 0;
    for (std::uint32_t row = 0; row <= n; ++row) {
        if (row == primary) continue;
        const std::uint8_t kind = column[row];
        if (kind == 1) {
            std::swap(mtf[0], mtf[1]);
        } else if (kind == 2) {
            const std::int64_t r = static_cast<std::int32_t>(ranks[next_rank++]);
            if (r < 0 || static_cast<std::uint64_t>(r) + 2 >= list.size()) throw_engine_error("bwt block: bad rank");
            const auto at = static_cast<std::size_t>(r + 2);
            const std::uint8_t b = mtf[at];
            std::memmove(mtf.data() + 1, mtf.data(), at);
            mtf[0] = b;
        }
        column[row] = mtf[0];
        seen[row & 3][mtf[0]] += 1;
    }

    // Inverse transform: from the empty suffix's row back to the primary row. Each row's link is
    // the row of the suffix one byte longer, kept with the row's byte in one word (n < 2^24).
    std::array<std::uint32_t, 256> first{};
    std::uint32_t below = 1;
    for (std::uint32_t b = 0; b < 256; ++b) {
        first[b] = below;
        below += seen[0][b] + seen[1][b] + seen[2][b] + seen[3][b];
    }
    const std::unique_ptr<std::uint32_t[]> link(new std::uint32_t[std::size_t{n} + 1]);
    for (std::uint32_t row = 0; row <= n; ++row) {
        if (row == primary) continue;
        const std::uint8_t b = column[row];
        link[row] = (first[b]++ << 8) | b;
    }
    link[primary] = primary << 8;  // never followed: the walk stops or raises there
    // Two steps at a time: each row's pair holds the row two links on and both bytes. The pairs
    // are made in one pass whose loads do not depend on each other, so the walk, whose every
    // load waits for the one before, takes half as many of them. A pair whose first link is the
    // primary row is marked: a sound walk reaches that row only at its last step.
    constexpr std::uint64_t ends_early = std::uint64_t{1} << 48;
    const std::unique_ptr<std::uint64_t[]> pair(new std::uint64_t[std::size_t{n} + 1]);
    for (std::uint32_t row = 0; row <= n; ++row) {
        const std::uint32_t a = link[row];
        const std::uint32_t next = a >> 8;
        const std::uint32_t b = link[next];
        pair[row] = (next == primary ? ends_early : 0) | (std::uint64_t{a & 0xFF} << 32) |
                    (std::uint64_t{b & 0xFF} << 40) | (b >> 8);
    }
    std::vector<std::uint8_t> out(n);
    std::uint32_t row = 0;
    std::uint32_t step = 0;
    for (; step + 2 <= n; step += 2) {
        const std::uint64_t p = pair[row];
        if (row == primary || (p & ends_early) != 0) throw_engine_error("bwt block: broken walk");
        out[n - 1 - step] = static_cast<std::uint8_t>(p >> 32);
        out[n - 2 - step] = static_cast<std::uint8_t>(p >> 40);
        row = static_cast<std::uint32_t>(p);
    }
    if (step < n) {
        if (row == primary) throw_engine_error("bwt block: broken walk");
        const std::uint32_t l = link[row];
        out[0] = static_cast<std::uint8_t>(l);
        row = l >> 8;
    }
    if (row != primary) throw_engine_error("bwt block: broken walk");
    return out;
}

}  // namespace kvd
