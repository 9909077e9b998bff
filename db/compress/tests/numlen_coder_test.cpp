#include "db/compress/numlen_coder.h"

#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using bytes_t = std::vector<std::uint8_t>;

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();

struct block_t {
    bytes_t bytes;
    std::uint64_t bits = 0;
    std::int32_t planned = 0;
};

// Plans, writes and returns one block of values; `previous` is a first value kept apart, the
// previous value of the block's first one.
block_t write_block(std::int32_t width, const std::vector<std::int64_t>& values, std::int64_t base,
                    NumlenCompressor::block_mode_t mode = NumlenCompressor::block_mode_t::cheaper,
                    std::int64_t previous = 0) {
    NumlenCompressor c;
    c.set_width(width);
    c.resetAll();
    c.resetBlock(base, previous);
    for (const auto v : values) c.countValue(v);
    block_t b;
    b.planned = c.finishBlock(mode);
    b.bytes.assign(values.size() * 12 + 512, 0);
    bit_writer_t w(b.bytes.data(), b.bytes.size());
    c.writeHeader(w);
    if (previous != 0) c.set_previous(previous);
    for (const auto v : values) c.encodeValue64(w, v);
    b.bits = w.bit_position();
    b.bytes.resize(w.finish());
    return b;
}

std::vector<std::int64_t> read_block(std::int32_t width, const bytes_t& bytes, std::size_t count) {
    NumlenCompressor c;
    c.set_width(width);
    c.resetAll();
    bit_reader_t r(bytes.data(), bytes.size());
    c.readHeader(r);
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(c.decodeValue64(r));
    return out;
}

// The same block through the batch decoder (values taken from one look-ahead word at a time).
std::vector<std::int64_t> read_block_batch(std::int32_t width, const bytes_t& bytes, std::size_t count) {
    NumlenCompressor c;
    c.set_width(width);
    c.resetAll();
    bit_reader_t r(bytes.data(), bytes.size());
    c.readHeader(r);
    std::vector<std::int64_t> out(count);
    c.decodeValues64(r, out.data(), count);
    return out;
}

TEST(NumlenCoder, SymbolsAndRawBits) {
    struct case_t {
        std::int32_t width;
        std::int64_t value;
        std::int32_t symbol;
        std::int32_t raw_bits;
        std::uint64_t raw;  // the bits below the leading one of the magnitude
    };
    const case_t cases[] = {
        {32, 0, 0, 0, 0},        {32, 1, 1, 0, 0},          {32, 5, 3, 2, 0b01},
        {32, -1, 32, 0, 0},      {32, -2, 33, 0, 0},        {32, -6, 35, 2, 0b01},
        {32, i32_min, 63, 30, 0x3FFFFFFF},                  {64, i64_min, 127, 62, 0x3FFFFFFFFFFFFFFF},
        {64, (std::int64_t{1} << 32) | 0x12345678, 33, 32, 0x12345678},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(NumlenCompressor::symbol_of(c.value, c.width), c.symbol);
        EXPECT_EQ(NumlenCompressor::raw_bits_of(c.symbol, c.width), c.raw_bits);
        // A block of the value alone has a single symbol of code length 0: after the header
        // (mode 1, base 00, few 1, presence 1, symbol in C + 1 bits) come only the raw bits.
        const block_t b = write_block(c.width, {c.value}, 0, NumlenCompressor::block_mode_t::absolute);
        const std::int32_t header = 1 + 8 + 2 + (c.width == 32 ? 6 : 7);
        EXPECT_EQ(b.bits, static_cast<std::uint64_t>(header + c.raw_bits));
        EXPECT_EQ(b.planned, header + c.raw_bits);
        bit_reader_t r(b.bytes.data(), b.bytes.size());
        r.get_bits(header - (c.width == 32 ? 6 : 7));
        EXPECT_EQ(r.get_bits(c.width == 32 ? 6 : 7), static_cast<std::uint32_t>(c.symbol));
        if (c.raw_bits > 0) {
            EXPECT_EQ(r.get_bits64(c.raw_bits), c.raw);
        }
        EXPECT_EQ(read_block(c.width, b.bytes, 1), std::vector<std::int64_t>{c.value});
    }
}

TEST(NumlenCoder, ThirtyTwoBitDifferencesWrap) {
    // 0x7FFFFFFF - (-1) = 0x80000000: the most negative 32-bit difference, symbol 63.
    const block_t b = write_block(32, {0x7FFFFFFF, 0x7FFFFFFF}, -1, NumlenCompressor::block_mode_t::absolute);
    EXPECT_EQ(read_block(32, b.bytes, 2), (std::vector<std::int64_t>{0x7FFFFFFF, 0x7FFFFFFF}));
    NumlenCompressor c;
    c.resetBlock(-1, 0);
    c.countValue(0x7FFFFFFF);
    c.finishBlock(NumlenCompressor::block_mode_t::absolute);
    EXPECT_EQ(c.abs_entry(63).length, 0);
}

// Counts 1, 1, 2, 3, 5, ... 610 for symbols 0 to 14 (the values 0 and 2^(s-1)) make a chain of
// merges: symbols 0 and 1 get 14-bit codes, symbol s >= 2 gets 15 - s bits (symbol 8: 7 bits).
std::vector<std::int64_t> fibonacci_values() {
    std::vector<std::int64_t> values;
    std::int64_t a = 1, b = 1;
    for (std::int32_t s = 0; s <= 14; ++s) {
        const std::int64_t count = s == 0 ? 1 : a;
        if (s != 0) {
            const std::int64_t next = a + b;
            a = b;
            b = next;
        }
        for (std::int64_t i = 0; i < count; ++i) values.push_back(s == 0 ? 0 : std::int64_t{1} << (s - 1));
    }
    return values;
}

TEST(NumlenCoder, HeaderWritesLengthGroups) {
    const std::vector<std::int64_t> values = fibonacci_values();
    const block_t b = write_block(32, values, 0, NumlenCompressor::block_mode_t::absolute);
    // mode 1; base 0 (8 bits); few symbols 0; lower half present, 15 symbols (14 in 5 bits);
    // upper half absent; first symbol 0 (5 bits); then lengths 14, 14, 13, ..., 1 as groups:
    //     7 7 0 | 7 7 0 | 7 6 | 7 5 | 7 4 | 7 3 | 7 2 | 7 1 | 7 0 | 6 | 5 | 4 | 3 | 2 | 1
    // 22 + 26 * 3 = 100 bits. Byte 0: mode 1 -> 01. Byte 1: bit 10 presence, bits 11-15 the
    // count 01110 -> 74. Byte 2: bits 22-23 the first group 7 -> C0. The rest packs the groups.
    const bytes_t header = {0x01, 0x74, 0xC0, 0x8F, 0x1F, 0xF7, 0x7B, 0x7E, 0xD7, 0x73, 0xB8, 0x9C};
    ASSERT_GE(b.bytes.size(), header.size() + 1);
    EXPECT_EQ(bytes_t(b.bytes.begin(), b.bytes.begin() + 12), header);
    EXPECT_EQ(b.bytes[12] & 0x0F, 0x02);  // bits 96-99: the last group, 1, then values begin
    EXPECT_EQ(static_cast<std::uint64_t>(b.planned), b.bits);
    EXPECT_EQ(read_block(32, b.bytes, values.size()), values);
    EXPECT_EQ(read_block_batch(32, b.bytes, values.size()), values);
    // Values of a single symbol without raw bits cost nothing, in either decoder.
    const std::vector<std::int64_t> same(100, 42);
    const block_t free = write_block(32, same, 42, NumlenCompressor::block_mode_t::absolute);
    EXPECT_EQ(read_block_batch(32, free.bytes, same.size()), same);
}

TEST(NumlenCoder, EmptyDeltaBlockIsThreeBits) {
    const block_t b = write_block(32, {}, 0);
    EXPECT_EQ(b.bits, 3u);
    EXPECT_EQ(b.planned, 3);
    EXPECT_EQ(b.bytes, bytes_t{0x02});  // mode 0, few symbols 1, presence 0
}

TEST(NumlenCoder, PlannedSizeIsWhatIsWrittenAndReadsBack) {
    std::mt19937_64 random(7);
    for (const std::int32_t width : {32, 64}) {
        for (std::int32_t spread : {1, 4, 13, 31, 50, 63}) {
            if (width == 32 && spread > 31) continue;
            SCOPED_TRACE(std::to_string(width) + "/" + std::to_string(spread));
            std::vector<std::int64_t> values;
            std::int64_t x = 0;
            for (int i = 0; i < 500; ++i) {
                const std::int64_t step = static_cast<std::int64_t>(random() >> (64 - spread)) - (std::int64_t{1} << (spread - 1));
                x = i % 2 ? x + step : step;
                values.push_back(width == 32 ? static_cast<std::int32_t>(x) : x);
            }
            for (const auto mode : {NumlenCompressor::block_mode_t::cheaper, NumlenCompressor::block_mode_t::absolute,
                                    NumlenCompressor::block_mode_t::delta}) {
                const block_t b = write_block(width, values, 12345, mode);
                EXPECT_EQ(static_cast<std::uint64_t>(b.planned), b.bits);
                EXPECT_EQ(read_block(width, b.bytes, values.size()), values);
                EXPECT_EQ(read_block_batch(width, b.bytes, values.size()), values);
            }
        }
    }
}

// Counts reset and the block's values added again, one by one or as a run: every symbol still
// has its code, so the running estimate is the block's header plus each value's price (none for a
// one-symbol code without raw bits), the size the block was planned at, in its planned mode.
TEST(NumlenCoder, RecountWithTheBlocksOwnCodesGivesItsPlannedSize) {
    const std::vector<std::int64_t> value_sets[] = {{5, -6, 300, 300, -1, 0, 77, 5, 5, -1000, 12, 12}, {0, 0, 0, 0}};
    for (const auto& values : value_sets) {
        for (const std::int32_t width : {32, 64}) {
            for (const std::int64_t base : {0, 1000, -70000}) {
                for (const auto mode : {NumlenCompressor::block_mode_t::absolute, NumlenCompressor::block_mode_t::delta}) {
                    for (const int form : {0, 1}) {  // value by value, one run
                        SCOPED_TRACE(std::to_string(values.size()) + "/" + std::to_string(width) + "/" +
                                     std::to_string(base) + "/" + std::to_string(static_cast<int>(mode)) + "/" +
                                     std::to_string(form));
                        NumlenCompressor c;
                        c.set_width(width);
                        c.resetAll();
                        c.resetBlock(base, 0);
                        for (const auto v : values) c.countValue(v);
                        const std::int32_t planned = c.finishBlock(mode);
                        c.resetCounts();
                        std::int32_t recounted = c.estimate();
                        bool stale = false;
                        if (form == 0) {
                            for (const auto v : values) recounted = c.addValue64(v);
                        } else if (width == 64) {
                            recounted = c.addValues64(values.data(), static_cast<std::int32_t>(values.size()), 8, stale);
                        } else {
                            std::vector<std::int32_t> narrow(values.begin(), values.end());
                            recounted = c.addValues(narrow.data(), static_cast<std::int32_t>(narrow.size()), 4, stale);
                        }
                        EXPECT_EQ(recounted, planned);
                        EXPECT_FALSE(stale);
                    }
                }
            }
        }
    }
}

// Removed values leave the absolute counts and the sum: a code rebuilt after the removals is the
// code of the values kept. A value of a symbol never added takes no count below zero.
TEST(NumlenCoder, RemovedValuesLeaveTheAbsoluteCounts) {
    NumlenCompressor kept;
    kept.resetAll();
    for (const std::int32_t v : {3, 3, -2, 40}) kept.addAbsolute64(v);
    kept.rebuildAbsolute();
    NumlenCompressor edited;
    edited.resetAll();
    for (const std::int32_t v : {3, 900, 3, -2, 900, 40}) edited.addAbsolute64(v);
    for (const std::int32_t v : {900, 900, -70000}) edited.removeAbsolute64(v);
    EXPECT_EQ(edited.absolute_total(), 4);
    EXPECT_EQ(edited.sum(), kept.sum() + 70000);
    edited.rebuildAbsolute();
    EXPECT_EQ(edited.abs_bits(), kept.abs_bits());
    for (std::int32_t s = 0; s < 64; ++s) EXPECT_EQ(edited.abs_entry(s).length, kept.abs_entry(s).length) << s;
}

// Values of width `width` whose symbols take Fibonacci counts in a shuffled order: codes run from
// 1 bit to well past the decoder's 10-bit root table, and raw bits up to the width's widest.
std::vector<std::int64_t> skewed_values(std::int32_t width, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::int32_t> symbols;
    for (std::int32_t s = 0; s < 2 * width; ++s) symbols.push_back(s);
    std::shuffle(symbols.begin(), symbols.end(), random);
    symbols.resize(22);
    std::vector<std::int64_t> values;
    std::int64_t a = 1, b = 1;
    for (const std::int32_t symbol : symbols) {
        const std::int32_t n = symbol % width;
        for (std::int64_t i = 0; i < a; ++i) {
            const std::uint64_t low = n > 1 ? random() & ((std::uint64_t{1} << (n - 1)) - 1) : 0;
            const std::uint64_t m = n == 0 ? 0 : (std::uint64_t{1} << (n - 1)) | low;
            const auto v = static_cast<std::int64_t>(symbol >= width ? ~m : m);
            values.push_back(width == 32 ? static_cast<std::int32_t>(v) : v);
        }
        const std::int64_t next = a + b;
        a = b;
        b = next;
    }
    std::shuffle(values.begin(), values.end(), random);
    return values;
}

TEST(NumlenCoder, BatchDecoderMatchesValueDecoderOnLongCodesAndWideValues) {
    for (const std::int32_t width : {32, 64}) {
        for (const std::uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(width) + "/" + std::to_string(seed));
            const std::vector<std::int64_t> values = skewed_values(width, seed);
            NumlenCompressor planned;
            planned.set_width(width);
            planned.resetAll();
            planned.resetBlock(0, 0);
            for (const auto v : values) planned.countValue(v);
            planned.finishBlock(NumlenCompressor::block_mode_t::absolute);
            std::int32_t longest = 0;
            for (std::int32_t s = 0; s < 2 * width; ++s) longest = std::max<std::int32_t>(longest, planned.abs_entry(s).length);
            EXPECT_GT(longest, 16);
            const block_t b = write_block(width, values, 0, NumlenCompressor::block_mode_t::absolute);
            EXPECT_EQ(read_block(width, b.bytes, values.size()), values);
            EXPECT_EQ(read_block_batch(width, b.bytes, values.size()), values);
            // The batch leaves the reader where the block ends, also when the block is cut
            // just behind its last value.
            const bytes_t exact(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>((b.bits + 7) / 8));
            NumlenCompressor c;
            c.set_width(width);
            c.resetAll();
            bit_reader_t r(exact.data(), exact.size());
            c.readHeader(r);
            std::vector<std::int64_t> out(values.size());
            c.decodeValues64(r, out.data(), out.size());
            EXPECT_EQ(out, values);
            EXPECT_EQ(r.bit_position(), b.bits);
        }
    }
}

TEST(NumlenCoder, BatchOfOneCostFreeDifferenceReadsNoBits) {
    // Blocks whose only symbol has no code and no raw bits (differences 0, 1 or -1 from the
    // value before, as a first value kept apart starts them, or one value against the base)
    // decode without reading the stream: the values, the reader's place and the running previous
    // value must match the value-by-value decoder, with the 32-bit width wrapping.
    struct case_t {
        std::int32_t width;
        std::int64_t first;  // kept apart: the previous value of the block's first value
        std::int64_t step;   // 0 with mode absolute: every value is the base `first`
        NumlenCompressor::block_mode_t mode;
    };
    const auto delta = NumlenCompressor::block_mode_t::delta;
    const auto absolute = NumlenCompressor::block_mode_t::absolute;
    const case_t cases[] = {
        {64, 1, 1, delta},  {64, 500, -1, delta},   {32, 2147483630, 1, delta},
        {64, 77, 0, delta}, {64, -9, 0, absolute}, {32, 5, 0, absolute},
    };
    for (const case_t& k : cases) {
        SCOPED_TRACE(::testing::Message() << "width " << k.width << " first " << k.first << " step " << k.step);
        const auto wrapped = [&](std::int64_t v) {
            return k.width == 32 ? std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(v))} : v;
        };
        std::vector<std::int64_t> values;
        for (std::int64_t i = 1; i <= 40; ++i) values.push_back(wrapped(k.first + i * k.step));
        const block_t block = write_block(k.width, values, k.mode == absolute ? k.first : 0, k.mode, k.first);
        const bytes_t& bytes = block.bytes;
        const std::uint64_t bits = block.bits;
        for (const bool batch : {false, true}) {
            NumlenCompressor c;
            c.set_width(k.width);
            c.resetAll();
            bit_reader_t r(bytes.data(), bytes.size());
            c.readHeader(r);
            c.set_previous(k.first);
            const std::uint64_t after_header = r.bit_position();
            std::vector<std::int64_t> out(values.size());
            if (batch) {
                c.decodeValues64(r, out.data(), out.size());
            } else {
                for (auto& x : out) x = c.decodeValue64(r);
            }
            EXPECT_EQ(out, values);
            EXPECT_EQ(r.bit_position(), after_header);
            EXPECT_EQ(r.bit_position(), bits);
            EXPECT_EQ(c.previous(), values.back());
        }
    }
}

TEST(NumlenCoder, BatchOfOneSymbolWithRawBitsMatchesValueByValue) {
    // Blocks of one symbol whose values still carry raw bits (a steady step of many bits, values
    // of one bit length against the base, differences of 58 to 62 raw bits that one load does
    // not hold): the batch must give the values, the reader's place and the running previous
    // value of the value-by-value decoder, wrap at 32 bits, and raise on a cut stream.
    struct case_t {
        std::int32_t width;
        std::int64_t first;  // the previous value of the block's first value
        std::int64_t low;    // differences (delta) or values (absolute, base 0) from low to
        std::int64_t high;   // high, all of one symbol
        NumlenCompressor::block_mode_t mode;
    };
    const auto delta = NumlenCompressor::block_mode_t::delta;
    const auto absolute = NumlenCompressor::block_mode_t::absolute;
    const case_t cases[] = {
        {64, 1, 1000003, 1000003, delta},
        {64, 0, std::int64_t{1} << 19, (std::int64_t{1} << 20) - 1, absolute},
        {32, 2147483000, 4096, 8191, delta},
        {32, 0, -(std::int64_t{1} << 30), -(std::int64_t{1} << 29) - 1, absolute},
        {64, 5, std::int64_t{1} << 58, (std::int64_t{1} << 59) - 1, delta},
        {64, 0, -(std::int64_t{1} << 62), -(std::int64_t{1} << 61) - 1, absolute},
    };
    std::mt19937_64 random(7);
    for (const case_t& k : cases) {
        SCOPED_TRACE(::testing::Message() << "width " << k.width << " first " << k.first << " low " << k.low);
        const auto wrapped = [&](std::int64_t v) {
            return k.width == 32 ? std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(v))} : v;
        };
        std::vector<std::int64_t> values;
        std::int64_t v = k.first;
        for (int i = 0; i < 40; ++i) {
            const auto span = static_cast<std::uint64_t>(k.high - k.low) + 1;
            const std::int64_t d = k.low + static_cast<std::int64_t>(random() % span);
            v = wrapped(static_cast<std::int64_t>(static_cast<std::uint64_t>(k.mode == absolute ? 0 : v) + static_cast<std::uint64_t>(d)));
            values.push_back(v);
        }
        const block_t block = write_block(k.width, values, 0, k.mode, k.first);
        const bytes_t& bytes = block.bytes;
        const std::uint64_t bits = block.bits;
        for (const bool cut : {false, true}) {
            bytes_t image = bytes;
            if (cut) image.pop_back();
            for (const bool batch : {false, true}) {
                NumlenCompressor c;
                c.set_width(k.width);
                c.resetAll();
                bit_reader_t r(image.data(), image.size());
                c.readHeader(r);
                c.set_previous(k.first);
                std::vector<std::int64_t> out(values.size());
                const auto decode = [&] {
                    if (batch) {
                        c.decodeValues64(r, out.data(), out.size());
                    } else {
                        for (auto& x : out) x = c.decodeValue64(r);
                    }
                };
                if (cut) {
                    EXPECT_EQ(engine_error_of(decode), "bit stream overrun") << batch;
                    continue;
                }
                decode();
                EXPECT_EQ(out, values) << batch;
                EXPECT_EQ(r.bit_position(), bits) << batch;
                EXPECT_EQ(c.previous(), values.back()) << batch;
            }
        }
    }
}

TEST(NumlenCoder, InterleavedBatchMatchesValueByValue) {
    // Two coders of values alternate row by row, as real columns code k and the residual: the
    // first in delta mode, the second against the base 77. Skewed values need codes; ids counting
    // up by one and a column of the base alone are cost-free (no bits at all), alone or both.
    const std::vector<std::int64_t> skewed_first = skewed_values(64, 11);
    const std::vector<std::int64_t> skewed_second = skewed_values(64, 12);
    const std::size_t rows = std::min(skewed_first.size(), skewed_second.size());
    std::vector<std::int64_t> counting(rows);
    for (std::size_t i = 0; i < rows; ++i) counting[i] = static_cast<std::int64_t>(i) + 1;
    const std::vector<std::int64_t> base_only(rows, 77);
    const std::vector<std::int64_t>* cases[][2] = {
        {&skewed_first, &skewed_second}, {&counting, &base_only}, {&counting, &skewed_second}, {&skewed_first, &base_only}};
    for (const auto& columns : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&columns - cases));
        NumlenCompressor coders[2];
        for (int k = 0; k < 2; ++k) {
            coders[k].set_width(64);
            coders[k].resetAll();
            coders[k].resetBlock(k == 0 ? 0 : 77, 0);
            for (std::size_t i = 0; i < rows; ++i) coders[k].countValue((*columns[k])[i]);
            coders[k].finishBlock(k == 0 ? NumlenCompressor::block_mode_t::delta : NumlenCompressor::block_mode_t::absolute);
        }
        bytes_t bytes(rows * 40 + 512, 0);
        bit_writer_t w(bytes.data(), bytes.size());
        for (auto& c : coders) c.writeHeader(w);
        for (std::size_t i = 0; i < rows; ++i)
            for (int k = 0; k < 2; ++k) coders[k].encodeValue64(w, (*columns[k])[i]);
        const std::uint64_t bits = w.bit_position();
        bytes.resize(w.finish());
        NumlenCompressor readers[2];
        bit_reader_t r(bytes.data(), bytes.size());
        for (auto& c : readers) {
            c.set_width(64);
            c.resetAll();
            c.readHeader(r);
        }
        NumlenCompressor* pointers[2] = {&readers[0], &readers[1]};
        std::vector<std::int64_t> out(2 * rows);
        NumlenCompressor::decodeInterleaved64(r, pointers, 2, rows, out.data());
        for (std::size_t i = 0; i < rows; ++i) {
            ASSERT_EQ(out[2 * i], (*columns[0])[i]) << i;
            ASSERT_EQ(out[2 * i + 1], (*columns[1])[i]) << i;
        }
        EXPECT_EQ(r.bit_position(), bits);
        EXPECT_EQ(readers[0].previous(), (*columns[0])[rows - 1]);
    }
}

TEST(NumlenCoder, CodesStayWithinThirtyTwoBits) {
    // Fibonacci counts over 45 symbols would need a 44-bit code.
    std::vector<std::int64_t> counts{1, 1};
    while (counts.size() < 45) counts.push_back(counts[counts.size() - 1] + counts[counts.size() - 2]);
    const std::vector<std::int32_t> lengths = NumlenCompressor::code_lengths(counts);
    std::uint64_t kraft = 0;
    for (const auto length : lengths) {
        EXPECT_LE(length, 32);
        EXPECT_GE(length, 1);
        kraft += std::uint64_t{1} << (32 - length);
    }
    EXPECT_LE(kraft, std::uint64_t{1} << 32);
}

// A delta-mode header written field by field.
bytes_t header_of(const std::vector<std::pair<std::uint32_t, std::int32_t>>& fields) {
    bytes_t bytes(64, 0);
    bit_writer_t w(bytes.data(), bytes.size());
    for (const auto& [v, n] : fields) w.put_bits(v, n);
    bytes.resize(w.finish() + 8);
    return bytes;
}

TEST(NumlenCoder, DamagedBlocksRaise) {
    struct case_t {
        const char* what;
        bytes_t bytes;
        const char* error;
    };
    // mode 0, few 0, lower present with n - 1 in 5 bits, upper absent, first index, groups.
    const case_t cases[] = {
        {"over-full code", header_of({{0, 1}, {0, 1}, {1, 1}, {2, 5}, {0, 1}, {0, 5}, {1, 3}, {1, 3}, {1, 3}}),
         "numlen block: over-full code"},
        {"length 33", header_of({{0, 1}, {0, 1}, {1, 1}, {1, 5}, {0, 1}, {0, 5}, {7, 3}, {7, 3}, {7, 3}, {7, 3}, {5, 3}}),
         "numlen block: code length above 32"},
        {"run leaves its half", header_of({{0, 1}, {0, 1}, {1, 1}, {1, 5}, {0, 1}, {31, 5}, {1, 3}, {1, 3}}),
         "numlen block: symbol run leaves its half"},
        {"truncated", bytes_t{0x04}, "bit stream overrun"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NumlenCompressor coder;
        bit_reader_t r(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(engine_error_of([&] { coder.readHeader(r); }), c.error);
    }
    // An incomplete code (one symbol of length 2): the code words it leaves empty do not decode.
    const bytes_t incomplete = header_of({{0, 1}, {0, 1}, {1, 1}, {0, 5}, {0, 1}, {3, 5}, {2, 3}, {0b11, 2}});
    NumlenCompressor coder;
    bit_reader_t r(incomplete.data(), incomplete.size());
    coder.readHeader(r);
    EXPECT_EQ(engine_error_of([&] { coder.decodeValue64(r); }), "numlen block: bad code");
    // Codes of lengths 1 and 12 (0 and 100000000000): a word that starts like the long code
    // but is not it, a word no code begins, and the long code cut by the end of the buffer.
    const std::vector<std::pair<std::uint32_t, std::int32_t>> two_codes{
        {0, 1}, {0, 1}, {1, 1}, {1, 5}, {0, 1}, {0, 5}, {1, 3}, {7, 3}, {5, 3}};
    struct value_case_t {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::int32_t>> value;
        std::size_t cut;  // bytes left off the end
        const char* error;
    };
    const value_case_t value_cases[] = {
        {"not the long code", {{1, 1}, {0, 10}, {1, 1}}, 0, "numlen block: bad code"},
        {"no code begins", {{0b11, 2}}, 0, "numlen block: bad code"},
        {"long code cut", {{1, 1}, {0, 11}}, 9, "bit stream overrun"},
    };
    for (const auto& v : value_cases) {
        SCOPED_TRACE(v.what);
        std::vector<std::pair<std::uint32_t, std::int32_t>> fields = two_codes;
        fields.insert(fields.end(), v.value.begin(), v.value.end());
        bytes_t bytes = header_of(fields);
        bytes.resize(bytes.size() - v.cut);
        for (const bool batch : {false, true}) {
            NumlenCompressor c;
            bit_reader_t reader(bytes.data(), bytes.size());
            c.readHeader(reader);
            std::int64_t out = 0;
            EXPECT_EQ(engine_error_of([&] {
                          if (batch)
                              c.decodeValues64(reader, &out, 1);
                          else
                              c.decodeValue64(reader);
                      }),
                      v.error);
        }
    }
    // A block cut inside its values.
    const block_t b = write_block(64, fibonacci_values(), 0);
    const bytes_t cut(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(b.bytes.size() / 2));
    EXPECT_EQ(engine_error_of([&] { read_block(64, cut, fibonacci_values().size()); }), "bit stream overrun");
    EXPECT_EQ(engine_error_of([&] { read_block_batch(64, cut, fibonacci_values().size()); }), "bit stream overrun");
}

}  // namespace
}  // namespace kvd
