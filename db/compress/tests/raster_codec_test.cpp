#include "db/compress/raster_block_coder.h"
#include "db/compress/raster_prefix_code.h"
#include "db/compress/raster_stream.h"
#include "db/compress/raster_wavelet.h"

#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using bytes_t = std::vector<std::uint8_t>;

// The bit stream bytes of a writer (no header).
bytes_t bits_of(const wavelet_stream_t& writer) {
    bytes_t all;
    writer.write_stream(all);
    return bytes_t(all.begin() + 6, all.end());  // kind-2 header with L = 0: 6 bytes
}

wavelet_stream_t reader_of(const bytes_t& bytes) {
    wavelet_stream_t reader;
    reader.open_bits(bytes.data(), bytes.size());
    return reader;
}

TEST(RasterPrefixCode, OneSymbolTableIsKindZeroAndCostsNoBits) {
    std::uint32_t counts[8] = {0, 0, 0, 5};
    code_lengths_t lengths;
    code_lengths_and_cost(counts, 8, lengths);
    CJTree table;
    table.build_codes(lengths);
    wavelet_stream_t writer;
    table.write_table(writer);
    table.put_symbol(writer, 3);
    // kind 00, then 0 0 0 1 (symbol 3): bits 2-5 = 0001 -> only bit 5 set.
    EXPECT_EQ(bits_of(writer), (bytes_t{0x20}));
    wavelet_stream_t reader = reader_of({0x20});
    CJTree back;
    back.read_table(reader);
    EXPECT_EQ(back.decode_symbol(reader), 3);
    EXPECT_EQ(back.decode_symbol(reader), 3);
    EXPECT_EQ(reader.bit_position(), 6u);
}

TEST(RasterPrefixCode, KindOneTableNamesItsTwoSymbolsByPresenceBits) {
    // kind 1 (bits 1 0), presence 0 0 1 0 1: symbols 2 (code 0) and 4 (code 1); then the codes
    // 1, 0: bits 0-8 = 1 0 0 0 1 0 1 1 0 -> 0xD1, 0x00.
    const bytes_t bytes = {0xD1, 0x00};
    wavelet_stream_t reader = reader_of(bytes);
    CJTree table;
    table.read_table(reader);
    EXPECT_EQ(table.decode_symbol(reader), 4);
    EXPECT_EQ(table.decode_symbol(reader), 2);

    std::uint32_t counts[5] = {0, 0, 7, 0, 3};
    code_lengths_t lengths;
    code_lengths_and_cost(counts, 5, lengths);
    CJTree built;
    built.build_codes(lengths);
    wavelet_stream_t writer;
    built.write_table(writer);
    built.put_symbol(writer, 4);
    built.put_symbol(writer, 2);
    EXPECT_EQ(bits_of(writer), bytes);
}

TEST(RasterPrefixCode, KindThreeWithFourBitFieldsAndEveryLengthPlusOne) {
    // Lengths 1 2 3 4 5 6 7 8 9 9 (a complete code, every symbol used): M = 1, fields 0..8, 8;
    // 8 > 7 needs 4-bit fields. Bits: kind 3 (1 1), width bit 0, M 1, then ten 4-bit fields
    // 0 1 2 3 4 5 6 7 8 8 low bit first:
    //   byte 0: 1 1 0 1 | 0 0 0 0        = 0x0B
    //   byte 1: field 1 = 1000, field 2 = 0100 -> 1 0 0 0 0 1 0 0 = 0x21
    //   byte 2: fields 3, 4 -> 1 1 0 0 0 0 1 0 = 0x43
    //   byte 3: fields 5, 6 -> 1 0 1 0 0 1 1 0 = 0x65
    //   byte 4: fields 7, 8 -> 1 1 1 0 0 0 0 1 = 0x87
    //   byte 5: field 8 -> 0 0 0 1 = 0x08
    const bytes_t bytes = {0x0B, 0x21, 0x43, 0x65, 0x87, 0x08};
    std::uint32_t counts[10] = {512, 256, 128, 64, 32, 16, 8, 4, 2, 1};
    code_lengths_t lengths;
    code_lengths_and_cost(counts, 10, lengths);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(lengths.lengths[i], i + 1);
    EXPECT_EQ(lengths.lengths[9], 9);
    CJTree table;
    table.build_codes(lengths);
    wavelet_stream_t writer;
    table.write_table(writer);
    EXPECT_EQ(bits_of(writer), bytes);

    // Symbol 1 has the canonical code 10, sent most significant bit first: stream bits 1, 0.
    bytes_t with_code = bytes;
    with_code.back() |= 0x10;  // bit 44 = 1, bit 45 = 0
    wavelet_stream_t reader = reader_of(with_code);
    CJTree back;
    back.read_table(reader);
    EXPECT_EQ(reader.bit_position(), 44u);
    EXPECT_EQ(back.decode_symbol(reader), 1);
}

TEST(RasterPrefixCode, CodesBeyondFifteenBitsAreLimitedAndStayComplete) {
    // Fibonacci counts give the deepest Huffman trees (a code of n symbols reaches n - 1 bits);
    // the lengths must fit the 4-bit table fields, form a complete code (the reader stops at
    // completion) and decode back every symbol they code.
    for (const std::int32_t n : {3, 17, 20, 40, 128}) {
        std::uint32_t counts[code_max_symbols] = {};
        std::uint64_t a = 1;
        std::uint64_t b = 1;
        for (std::int32_t i = 0; i < n; ++i) {
            counts[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(a, std::uint64_t{1} << 30));
            const std::uint64_t next = a + b;
            a = b;
            b = next;
        }
        code_lengths_t lengths;
        const std::int64_t cost = code_lengths_and_cost(counts, code_max_symbols, lengths);
        std::uint64_t kraft = 0;
        std::int64_t coded = 0;
        std::int32_t longest = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            ASSERT_GE(lengths.lengths[i], 1) << n << " symbols, symbol " << i;
            ASSERT_LE(lengths.lengths[i], code_max_length) << n << " symbols, symbol " << i;
            kraft += std::uint64_t{1} << (code_max_length - lengths.lengths[i]);
            coded += std::int64_t{lengths.lengths[i]} * counts[i];
            longest = std::max<std::int32_t>(longest, lengths.lengths[i]);
        }
        EXPECT_EQ(kraft, std::uint64_t{1} << code_max_length) << n << " symbols";
        // The table's fields are as wide as the longest code that is stored, not the unlimited one.
        const std::int32_t field = std::bit_width(static_cast<std::uint32_t>(longest - 1));
        EXPECT_EQ(cost, coded + 2 + std::int64_t{n} * field) << n << " symbols";
        CJTree table;
        table.build_codes(lengths);
        wavelet_stream_t writer;
        table.write_table(writer);
        for (std::int32_t i = 0; i < n; ++i) table.put_symbol(writer, i);
        const bytes_t bytes = bits_of(writer);
        wavelet_stream_t reader = reader_of(bytes);
        CJTree back;
        back.read_table(reader);
        for (std::int32_t i = 0; i < n; ++i) EXPECT_EQ(back.decode_symbol(reader), i) << n << " symbols";
    }
}

TEST(RasterPrefixCode, DamagedTablesRaise) {
    struct case_t {
        const char* name;
        bytes_t bytes;
        const char* error;
    };
    const case_t cases[] = {
        // kind 0 with 128 zero bits.
        {"kind 0 without end", bytes_t(17, 0x00), "int32_t tree (count)"},
        // kind 1 with a single presence bit in 128.
        {"kind 1 one symbol", [] { bytes_t b(17, 0); b[0] = 0x01 | 0x04; return b; }(), "int32_t tree (count)"},
        // kind 0 with 128 zero bits before its 1 (bit 130): no symbol 128 in the alphabet.
        {"kind 0 past the alphabet", [] { bytes_t b(17, 0); b[16] = 0x04; return b; }(), "int32_t tree (count)"},
        // kind 1: symbol 0 present, the second presence bit falls on symbol 128 (bit 130).
        {"kind 1 past the alphabet", [] { bytes_t b(17, 0); b[0] = 0x01 | 0x04; b[16] = 0x04; return b; }(), "int32_t tree (count)"},
        // kind 2 (0 1), M = 0, lengths 2 2 2 (fields 0 1 each) then 1 (1 0): 3/4 + 1/2 over-fills.
        {"over-full", {0x52, 0x03}, "int32_t tree (count)"},
        // kind 2 (0 1), M = 0, one length of 1 (field 1 0) and 127 unused symbols: half a code.
        {"never complete", [] { bytes_t b(33, 0); b[0] = 0x0A; return b; }(), "int32_t tree (count)"},
        // kind 2, M = 0, then the stream ends before the code is complete.
        {"cut short", {0x02}, "wavelet stream overrun"},
    };
    for (const auto& c : cases) {
        wavelet_stream_t reader = reader_of(c.bytes);
        CJTree table;
        EXPECT_EQ(engine_error_of([&] { table.read_table(reader); }), c.error) << c.name;
    }
}

TEST(RasterPrefixCode, CodesEndingOnTheLastBitDecodeAndOneMoreRaises) {
    // kind 1 (1 0), symbols 0 and 1 present (1 1), then the codes 1 0 1 1: one whole byte.
    wavelet_stream_t reader = reader_of({0xDD});
    CJTree table;
    table.read_table(reader);
    for (const std::int32_t symbol : {1, 0, 1, 1}) EXPECT_EQ(table.decode_symbol(reader), symbol);
    EXPECT_EQ(reader.bit_position(), 8u);
    EXPECT_EQ(engine_error_of([&] { table.decode_symbol(reader); }), "wavelet stream overrun");
}

TEST(RasterPrefixCode, TablesNameSymbolsUpToTheLastOfTheAlphabet) {
    // kind 0: 127 zero bits then a 1 (bit 129) name symbol 127.
    bytes_t bytes(17, 0);
    bytes[16] = 0x02;
    wavelet_stream_t reader = reader_of(bytes);
    CJTree single;
    single.read_table(reader);
    EXPECT_EQ(single.decode_symbol(reader), 127);
    // kind 1 (bits 1 0): presence of symbols 0 (bit 2) and 127 (bit 129), then the codes 1, 0
    // (bits 130, 131).
    bytes.assign(17, 0);
    bytes[0] = 0x01 | 0x04;
    bytes[16] = 0x02 | 0x04;
    reader = reader_of(bytes);
    CJTree pair;
    pair.read_table(reader);
    EXPECT_EQ(pair.decode_symbol(reader), 127);
    EXPECT_EQ(pair.decode_symbol(reader), 0);
}

TEST(RasterPrefixCode, MagnitudesBeyondSixteenBitsAreRefused) {
    // A one-symbol table (kind 00, k zero bits, a 1) followed by the value's extra bits: the
    // largest magnitude a 16-bit coefficient holds decodes, one more is damage.
    struct case_t {
        const char* name;
        bool subref;
        bool full;
        std::int32_t shift;
        std::int32_t symbol;
        std::int32_t extra_count;
        std::uint32_t extra;
        std::int32_t value;  // 0: refused
    };
    const case_t cases[] = {
        // CJTree 2g-1 = +m: g = 15, m = 0x7FFF; g = 16, m = 0x8000.
        {"tree full 32767", false, true, 0, 29, 14, 0x3FFF, 32767},
        {"tree full 32768", false, true, 0, 31, 15, 0, 0},
        {"tree full -32768", false, true, 0, 32, 15, 0, 0},
        // At s = 1 (half step 1): m = 0x3FFF gives 0x7FFE + 1 = 32767; m = 0x4000 gives 32769.
        {"tree full shifted 32767", false, true, 1, 27, 13, 0x1FFF, 32767},
        {"tree full shifted 32769", false, true, 1, 29, 14, 0, 0},
        {"tree class 17", false, true, 0, 33, 16, 0, 0},
        // The last symbol of the alphabet, class 64: its magnitude does not even fit 64 bits.
        {"tree class 64", false, true, 0, 127, 63, 0, 0},
        // Reduced: (2^(g-1) + 2x + 1) << s.
        {"tree reduced 32767", false, false, 0, 29, 13, 0x1FFF, 32767},
        {"tree reduced 32769", false, false, 0, 31, 14, 0, 0},
        // CJSubRefTree 4g-5+2*b2 = +m: g = 15, b2 = 1, m = 0x7FFF; g = 16, b2 = 0, m = 0x8000.
        {"subref full 32767", true, true, 0, 57, 13, 0x1FFF, 32767},
        {"subref full 32768", true, true, 0, 59, 14, 0, 0},
        {"subref reduced 32767", true, false, 0, 57, 12, 0xFFF, 32767},
        {"subref reduced 32769", true, false, 0, 59, 13, 0, 0},
        {"subref class 17", true, true, 0, 63, 15, 0, 0},
    };
    for (const auto& c : cases) {
        wavelet_stream_t writer;
        writer.put_bits(0, 2);
        for (std::int32_t k = 0; k < c.symbol; ++k) writer.put_bit(0);
        writer.put_bit(1);
        writer.put_bits(c.extra, std::min(c.extra_count, 32));
        if (c.extra_count > 32) writer.put_bits(0, c.extra_count - 32);
        const bytes_t bytes = bits_of(writer);
        wavelet_stream_t reader = reader_of(bytes);
        CJTree tree;
        CJSubRefTree subref;
        CJTree& table = c.subref ? static_cast<CJTree&>(subref) : tree;
        table.read_table(reader);
        table.set_shift(c.shift);
        std::int32_t value = 0;
        const std::string error = engine_error_of([&] {
            if (c.full)
                table.decode_block(&value, 1, reader);
            else
                table.decode_block_reduced(&value, 1, reader);
        });
        if (c.value == 0) {
            EXPECT_EQ(error, "wavelet stream: coefficient out of range") << c.name;
        } else {
            EXPECT_EQ(error, "") << c.name;
            EXPECT_EQ(value, c.value) << c.name;
            EXPECT_EQ(reader.bit_position(), static_cast<std::uint64_t>(3 + c.symbol + c.extra_count)) << c.name;
        }
    }
}

TEST(RasterPrefixCode, SubRefSymbolNineWithBitOneIsThirty) {
    // kind 0 table of symbol 9 (00, nine 0 bits, 1 at bit 11), then the extra bit 1 at bit 12.
    const bytes_t bytes = {0x00, 0x18};
    wavelet_stream_t reader = reader_of(bytes);
    CJSubRefTree table;
    table.read_table(reader);
    table.set_shift(2);
    std::int32_t value = 0;
    table.decode_block(&value, 1, reader);
    EXPECT_EQ(value, 30);  // m = 7 at s = 2, reconstructed at 7.5 steps
    const coded_value_t coded = block_symbol_subref(30, 2, true);
    EXPECT_EQ(coded.symbol, 9);
    EXPECT_EQ(coded.extra_count, 1);
    EXPECT_EQ(coded.extra, 1u);
}

TEST(RasterPrefixCode, ReducedPrecisionAtShiftZeroKeepsPlusMinusOne) {
    // kind 1 table of symbols 1 (+1) and 2 (-1), then codes 0 and 1.
    // bits: 1 0 | 0 1 1 | 0 1 -> 0x59
    wavelet_stream_t reader = reader_of({0x59});
    CJTree table;
    table.read_table(reader);
    table.set_shift(0);
    std::int32_t values[2];
    table.decode_block_reduced(values, 2, reader);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], -1);
}

TEST(RasterBlockCoder, ShiftNineIsWrittenAsSevenThenUnary) {
    wavelet_stream_t writer;
    block_write_header(writer, true, 9);
    // R = 1, then 111, 1, 1, 0: seven bits 1111110.
    EXPECT_EQ(bits_of(writer), (bytes_t{0x3F}));
    // Shift 15 is the largest a block holds; a plain block of zeros there (F 0, mode 0, a
    // one-symbol table of symbol 0) decodes.
    wavelet_stream_t deep;
    block_write_header(deep, true, 15);
    deep.put_bits(0, 2);
    deep.put_bits(0b100, 3);
    const bytes_t bytes = bits_of(deep);
    wavelet_stream_t reader = reader_of(bytes);
    std::vector<std::int32_t> out(64, 77);
    EXPECT_EQ(engine_error_of([&] { block_decode(out.data(), 8, reader); }), "");
    EXPECT_EQ(out, std::vector<std::int32_t>(64, 0));
}

// A requantised value of magnitude class m at shift s, as the rate allocation leaves it.
std::int32_t reconstruction(std::int32_t m, std::int32_t s, bool full) {
    const std::int32_t h = s > 0 ? 1 << (s - 1) : 0;
    if (full || m == 1) return (m << s) + h;
    return (m | 1) << s;
}

TEST(RasterBlockCoder, BlocksRoundTripInEveryShapeOfData) {
    std::mt19937 random(11);
    struct shape_t {
        const char* name;
        std::int32_t n;
        double density;
        std::int32_t largest;
    };
    const shape_t shapes[] = {
        {"dense small", 8, 1.0, 20}, {"dense wide", 64, 1.0, 3000}, {"sparse", 64, 0.02, 40},
        {"very sparse", 32, 0.002, 5}, {"all zero", 16, 0.0, 1}, {"ones", 16, 0.5, 1},
    };
    for (const auto& shape : shapes) {
        for (std::int32_t s : {0, 2, 9}) {
            for (bool full : {true, false}) {
                const std::int32_t count = shape.n * shape.n;
                std::vector<std::int32_t> values(static_cast<std::size_t>(count), 0);
                for (auto& v : values) {
                    if (std::uniform_real_distribution<double>(0, 1)(random) >= shape.density) continue;
                    const std::int32_t m = 1 + static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(shape.largest));
                    const std::int32_t r = reconstruction(m, s, full);
                    if (r > 32767) continue;
                    v = (random() & 1) != 0 ? -r : r;
                }
                wavelet_stream_t writer;
                block_encode(shape.n, values.data(), s, full, writer);
                writer.put_bits(0x5A, 8);  // the next block starts right after
                const bytes_t bytes = bits_of(writer);
                wavelet_stream_t reader = reader_of(bytes);
                std::vector<std::int32_t> back(static_cast<std::size_t>(count), 77);
                block_decode(back.data(), shape.n, reader);
                EXPECT_EQ(back, values) << shape.name << " s " << s << " full " << full;
                EXPECT_EQ(reader.get_bits(8), 0x5Au) << shape.name;
            }
        }
    }
}

TEST(RasterBlockCoder, DamagedBlocksRaise) {
    // R 1, s = 7 followed by nine 1 bits: a shift above 15.
    EXPECT_EQ(engine_error_of([] {
                  wavelet_stream_t reader = reader_of({0xFF, 0xFF, 0xFF});
                  std::int32_t out[64];
                  block_decode(out, 8, reader);
              }),
              "wavelet stream: shift above 15");
    // Truncated streams never read past their end.
    std::mt19937 random(3);
    std::vector<std::int32_t> values(256);
    for (auto& v : values) v = static_cast<std::int32_t>(random() % 64) - 32;
    wavelet_stream_t writer;
    block_encode(16, values.data(), 0, true, writer);
    const bytes_t bytes = bits_of(writer);
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
        const bytes_t part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        std::vector<std::int32_t> out(256);
        EXPECT_NE(engine_error_of([&] {
                      wavelet_stream_t reader = reader_of(part);
                      block_decode(out.data(), 16, reader);
                  }),
                  "")
            << cut;
    }
}

// A 2 x 2 run-mode block written field by field: R = 1, s = 0, the CJTree family in run mode,
// a one-symbol coefficient table (symbol 0: +1), w = 2, context 0 present with a one-symbol
// run table and `claimed` non-zero values, contexts 1 and 2 absent. Every run is 0 and every
// value +1, so nothing more follows: positions 0 and 3 fall into context 0 (1 and 2 have a
// non-zero neighbour once position 0 is decoded).
bytes_t run_block(std::uint32_t run_symbol, std::uint32_t claimed, std::int32_t width) {
    wavelet_stream_t writer;
    block_write_header(writer, true, 0);
    writer.put_bit(0);  // CJTree family
    writer.put_bit(1);  // run mode
    writer.put_bits(0b100, 3);  // kind 0, symbol 0
    writer.put_bits(static_cast<std::uint32_t>(width), 4);
    writer.put_bit(1);  // context 0 present
    writer.put_bits(0, 2);  // kind 0 run table: run_symbol zeros, then 1
    for (std::uint32_t k = 0; k < run_symbol; ++k) writer.put_bit(0);
    writer.put_bit(1);
    writer.put_bits(claimed, width);
    writer.put_bit(0);
    writer.put_bit(0);
    return bits_of(writer);
}

TEST(RasterBlockCoder, RunModeCountsAndRunsBeyondTheBlockRaise) {
    struct case_t {
        const char* name;
        std::uint32_t run_symbol;
        std::uint32_t claimed;
        const char* error;
    };
    const case_t cases[] = {
        {"two values", 0, 2, ""},
        // The third value would need a fourth position of context 0.
        {"more values than positions", 0, 3, "wavelet run past its block"},
        // Run class 4: at least 8 zeros before the first value of a 4-value block.
        {"first run past the block", 4, 2, "wavelet run past its block"},
    };
    for (const auto& c : cases) {
        const bytes_t bytes = run_block(c.run_symbol, c.claimed, 2);
        wavelet_stream_t reader = reader_of(bytes);
        std::vector<std::int32_t> out(4, 77);
        EXPECT_EQ(engine_error_of([&] { block_decode(out.data(), 2, reader); }), c.error) << c.name;
        if (*c.error == 0) {
            EXPECT_EQ(out, (std::vector<std::int32_t>{1, 0, 0, 1})) << c.name;
        }
    }
}

// A smooth colour test picture with some edges.
bytes_t test_picture(std::int32_t n, std::int32_t channels) {
    bytes_t pixels(static_cast<std::size_t>(n * n * channels));
    for (std::int32_t y = 0; y < n; ++y)
        for (std::int32_t x = 0; x < n; ++x)
            for (std::int32_t c = 0; c < channels; ++c) {
                std::int32_t v = (x * (c + 1) * 255 / n + y * 128 / n) % 256;
                if ((x / 16 + y / 16) % 3 == c) v = 255 - v;
                pixels[static_cast<std::size_t>((y * n + x) * channels + c)] = static_cast<std::uint8_t>(v);
            }
    return pixels;
}

double psnr(const bytes_t& a, const bytes_t& b) {
    double error = 0;
    for (std::size_t i = 0; i < a.size(); ++i) error += (a[i] - b[i]) * double(a[i] - b[i]);
    if (error == 0) return 99.0;
    return 10 * std::log10(255.0 * 255.0 / (error / static_cast<double>(a.size())));
}

bytes_t decoded(const bytes_t& stream_bytes, std::int32_t n, std::int32_t channels, std::int32_t reduce,
                std::int32_t bytes_per_sample, bool colour) {
    wavelet_stream_t reader;
    reader.read_header(stream_bytes.data(), stream_bytes.size());
    const std::int32_t side = n >> reduce;
    bytes_t out(static_cast<std::size_t>(side * side * channels * bytes_per_sample));
    wavelet_decode(out.data(), side, channels, reader.levels - reduce, reader, bytes_per_sample, colour);
    return out;
}

TEST(RasterStream, EightByEightIsLosslessAtTheEntryQuality) {
    const bytes_t pixels = test_picture(8, 3);
    bytes_t stream;
    ASSERT_GT(wavelet_encode(pixels.data(), 8, 3, 8, 0, 0.1, true, stream), 0);
    EXPECT_EQ(stream[3], 0);  // L = 0
    EXPECT_EQ(decoded(stream, 8, 3, 0, 1, true), pixels);
}

TEST(RasterStream, EveryPassKeptIsLossless) {
    struct case_t {
        std::int32_t n;
        std::int32_t channels;
        bool colour;
    };
    for (const case_t c : {case_t{64, 3, true}, case_t{32, 1, false}, case_t{128, 4, true}, case_t{16, 2, false}}) {
        const bytes_t pixels = test_picture(c.n, c.channels);
        bytes_t stream;
        ASSERT_GT(wavelet_encode(pixels.data(), c.n, c.channels, 8, wavelet_levels_for(c.n), 1000.0, c.colour, stream), 0);
        EXPECT_EQ(decoded(stream, c.n, c.channels, 0, 1, c.colour), pixels) << c.n;
    }
}

TEST(RasterStream, SixteenBitSamplesAreLossless) {
    const std::int32_t n = 32;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(n * n * 3));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>((i * 37) % 4096);
    bytes_t pixels(samples.size() * 2);
    std::memcpy(pixels.data(), samples.data(), pixels.size());
    bytes_t stream;
    ASSERT_GT(wavelet_encode(pixels.data(), n, 3, 16, wavelet_levels_for(n), 1000.0, true, stream), 0);
    EXPECT_EQ(stream[5], 12 + 128);  // depth byte: 12-bit samples
    EXPECT_EQ(decoded(stream, n, 3, 0, 2, true), pixels);
}

TEST(RasterStream, CoefficientsBeyondPlusMinus32767AreRefused) {
    // A constant 16-bit colour picture: b0 = 0, b1 = b2 = t gives P1 = -t in every sample, the
    // LL of plane 1 at every level. The decoder holds magnitudes up to 32767 only, so -32768
    // must be refused by the encoder (the entry then keeps the pixels raw), not stored.
    const std::int32_t n = 16;
    for (const std::uint16_t t : {std::uint16_t{32767}, std::uint16_t{32768}}) {
        std::vector<std::uint16_t> samples(static_cast<std::size_t>(n * n * 3));
        for (std::size_t i = 0; i < samples.size(); i += 3) {
            samples[i + 1] = t;
            samples[i + 2] = t;
        }
        bytes_t pixels(samples.size() * 2);
        std::memcpy(pixels.data(), samples.data(), pixels.size());
        for (const double quality : {0.1, 1000.0}) {
            bytes_t stream;
            const std::int32_t length = wavelet_encode(pixels.data(), n, 3, 16, wavelet_levels_for(n), quality, true, stream);
            if (t == 32768) {
                EXPECT_EQ(length, wavelet_out_of_range) << quality;
                if (length > 0) {
                    EXPECT_EQ(engine_error_of([&] { decoded(stream, n, 3, 0, 2, true); }), "") << quality;
                }
                continue;
            }
            ASSERT_GT(length, 0);
            EXPECT_EQ(decoded(stream, n, 3, 0, 2, true), pixels) << quality;
        }
    }
}

TEST(RasterStream, ColourRasterAtTheEntryQualityAndItsHalfResolution) {
    const std::int32_t n = 256;
    const bytes_t pixels = test_picture(n, 4);
    bytes_t stream;
    const std::int32_t length = wavelet_encode(pixels.data(), n, 4, 8, 5, 0.1, true, stream);
    ASSERT_GT(length, 0);
    // Header: kind 2, N = 256 little-endian, L = 5, G = 2 (colour group + one plane), depth 8,
    // then 3 * 5 * 2 position bytes: 36 bytes before the first bit.
    const bytes_t head(stream.begin(), stream.begin() + 6);
    EXPECT_EQ(head, (bytes_t{0x02, 0x00, 0x01, 0x05, 0x02, 0x08}));
    wavelet_stream_t reader;
    reader.read_header(stream.data(), stream.size());
    ASSERT_EQ(reader.level_positions.size(), 10u);
    for (std::size_t i = 1; i < 10; ++i) EXPECT_LE(reader.level_positions[i - 1], reader.level_positions[i]);
    EXPECT_LE(36 + reader.level_positions.back(), stream.size());

    const bytes_t full = decoded(stream, n, 4, 0, 1, true);
    EXPECT_GT(psnr(full, pixels), 25.0);
    // Half resolution reads units 0-4 only: a stream cut after unit 4 decodes the same.
    const bytes_t half = decoded(stream, n, 4, 1, 1, true);
    const std::size_t unit4_end = 36 + reader.level_positions[8];  // unit 4, group 0
    const std::size_t cut_at = std::max<std::size_t>(unit4_end, 36 + reader.level_positions[9]);
    const bytes_t cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut_at));
    EXPECT_EQ(decoded(cut, n, 4, 1, 1, true), half);
    EXPECT_EQ(half.size(), 128u * 128u * 4u);
}

TEST(RasterStream, SidesUpToEightAreLosslessForEveryChannelCountAndDepth) {
    // No decomposition level and an LL weight of 0: the one block keeps every pass at the
    // entry quality, whatever the channels, the sample size and the colour transform.
    std::mt19937 random(8);
    for (const std::int32_t n : {1, 2, 4, 8})
        for (const std::int32_t channels : {1, 2, 3, 4, 10})
            for (const std::int32_t bits : {8, 16})
                for (const bool colour : {false, true}) {
                    bytes_t pixels(static_cast<std::size_t>(n * n * channels * bits / 8));
                    for (auto& b : pixels) b = static_cast<std::uint8_t>(random());
                    // 16-bit samples up to 12 bits: colour differences stay within 16-bit coefficients.
                    if (bits == 16)
                        for (std::size_t i = 1; i < pixels.size(); i += 2) pixels[i] &= 0x0F;
                    bytes_t stream;
                    ASSERT_GT(wavelet_encode(pixels.data(), n, channels, bits, wavelet_levels_for(n), 0.1, colour, stream), 0);
                    EXPECT_EQ(stream[3], 0);
                    EXPECT_EQ(decoded(stream, n, channels, 0, bits / 8, colour), pixels)
                        << n << " x " << n << ", " << channels << " channels of " << bits << " bits, colour " << colour;
                }
}

TEST(RasterStream, EncoderRefusesWhatTheDecoderCannotHold) {
    bytes_t pixels(512 * 512 * 3);
    bytes_t stream;
    EXPECT_EQ(wavelet_encode(pixels.data(), 0, 3, 8, 0, 0.1, true, stream), wavelet_bad_side);
    EXPECT_EQ(wavelet_encode(pixels.data(), 24, 3, 8, 1, 0.1, true, stream), wavelet_not_power_of_two);
    EXPECT_EQ(wavelet_encode(pixels.data(), 512, 3, 8, 6, 0.1, true, stream), wavelet_unsupported);
    EXPECT_EQ(wavelet_encode(pixels.data(), 8, 11, 8, 0, 0.1, false, stream), wavelet_unsupported);
    EXPECT_EQ(wavelet_encode(pixels.data(), 8, 3, 12, 0, 0.1, false, stream), wavelet_unsupported);
}

TEST(RasterStream, DamagedStreamsRaise) {
    const bytes_t pixels = test_picture(64, 3);
    bytes_t stream;
    ASSERT_GT(wavelet_encode(pixels.data(), 64, 3, 8, 3, 0.5, true, stream), 0);
    bytes_t out(64 * 64 * 3);
    auto decode = [&](bytes_t bytes) {
        return engine_error_of([&] {
            wavelet_stream_t reader;
            reader.read_header(bytes.data(), bytes.size());
            wavelet_decode(out.data(), 64, 3, 3, reader, 1, true);
        });
    };
    EXPECT_EQ(decode(stream), "");
    bytes_t big = stream;
    big[2] = 0x02;  // N = 512
    EXPECT_EQ(decode(big), "wavelet stream header");
    bytes_t deep = stream;
    deep[5] = 128 + 12;  // 16-bit samples read as 8-bit
    EXPECT_EQ(decode(deep), "wavelet stream header");
    // A level count past what the side allows, or past the width of a shift, is refused
    // before the side is divided by it.
    for (const std::uint8_t levels : {std::uint8_t{7}, std::uint8_t{11}, std::uint8_t{40}, std::uint8_t{255}}) {
        bytes_t many = stream;
        many[3] = levels;
        many.resize(many.size() + 3 * 255 * 255);  // room for any level table the count claims
        EXPECT_EQ(decode(many), "wavelet stream header") << int{levels};
    }
    EXPECT_EQ(decode(bytes_t(stream.begin(), stream.begin() + 10)), "wavelet stream header");
    for (std::size_t cut = 16; cut < stream.size(); cut += stream.size() / 23)
        EXPECT_NE(decode(bytes_t(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut))), "") << cut;
    // Flipped bytes either decode to something or raise; never read out of bounds.
    std::mt19937 random(5);
    for (int trial = 0; trial < 60; ++trial) {
        bytes_t bad = stream;
        bad[15 + random() % (bad.size() - 15)] ^= static_cast<std::uint8_t>(1 + random() % 255);
        decode(bad);
    }
}

}  // namespace
}  // namespace kvd
