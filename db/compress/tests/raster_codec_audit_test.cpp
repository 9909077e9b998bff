// Hand-made streams and hand-computed bits for the block coder's two-table modes, its choice of
// mode and family, and the order in which equal counts are merged into a prefix code.
#include "db/compress/raster_block_coder.h"
#include "db/compress/raster_prefix_code.h"

#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using bytes_t = std::vector<std::uint8_t>;
using values_t = std::vector<std::int32_t>;

// The bit stream bytes of a writer (no header).
bytes_t bits_of(const wavelet_stream_t& writer) {
    bytes_t all;
    writer.write_stream(all);
    return bytes_t(all.begin() + 6, all.end());  // kind-2 header with L = 0: 6 bytes
}

// A 2 x 2 block of the CJSubRefTree family in a two-table mode (2: left reference, 3: upper
// reference), R = 1, s = 0, written field by field:
//   table A: kind 1, symbols 0 (+1, code 0) and 1 (-1, code 1);
//   table B: kind 0, the single symbol 2 (+2, no bits);
//   w = 2; contexts 0, 1, 2 present, each with a one-symbol run table of symbol 0 (every run
//   0, no bits) and N = 1, 2, 1;
//   then the codes of the two values taken from table A: 1 (-1), then 0 (+1).
// A byte 0x5A follows the block.
bytes_t two_table_block(std::uint32_t mode) {
    wavelet_stream_t writer;
    block_write_header(writer, true, 0);
    writer.put_bit(1);          // CJSubRefTree family
    writer.put_bits(mode, 2);
    writer.put_bits(1, 2);      // table A: kind 1
    writer.put_bits(0b11, 2);   // symbols 0 and 1 present
    writer.put_bits(0, 2);      // table B: kind 0
    writer.put_bits(0b100, 3);  // symbol 2
    writer.put_bits(2, 4);      // w
    for (const std::uint32_t count : {1u, 2u, 1u}) {
        writer.put_bit(1);
        writer.put_bits(0, 2);  // run table: kind 0, symbol 0
        writer.put_bit(1);
        writer.put_bits(count, 2);
    }
    writer.put_bit(1);  // first value from table A: -1
    writer.put_bit(0);  // second value from table A: +1
    writer.put_bits(0x5A, 8);
    return bits_of(writer);
}

TEST(RasterCodecAudit, TwoTableModesTakeTheReferenceFromTheirOwnNeighbour) {
    // Left reference: column 0 has none, so positions 0 and 2 come from table A; positions 1
    // and 3 from table B (+2) with the sign of their left neighbour (-1, then +1).
    // Upper reference: row 0 has none, so positions 0 and 1 come from table A; positions 2
    // and 3 from table B with the sign of the value above (-1, then +1).
    // Both blocks give the contexts 0, 1, 1, 2 that the counts claim.
    struct case_t {
        std::uint32_t mode;
        values_t values;
    };
    const case_t cases[] = {
        {2, {-1, -2, 1, 2}},
        {3, {-1, 1, -2, 2}},
    };
    for (const case_t& c : cases) {
        const bytes_t bytes = two_table_block(c.mode);
        wavelet_stream_t reader;
        reader.open_bits(bytes.data(), bytes.size());
        values_t out(4, 77);
        EXPECT_EQ(engine_error_of([&] { block_decode(out.data(), 2, reader); }), "") << c.mode;
        EXPECT_EQ(out, c.values) << "mode " << c.mode;
        EXPECT_EQ(reader.get_bits(8), 0x5Au) << "mode " << c.mode;

        // The encoder codes the same values back into a stream that reads the same.
        wavelet_stream_t writer;
        block_encode(2, c.values.data(), 0, true, writer);
        const bytes_t again = bits_of(writer);
        wavelet_stream_t back;
        back.open_bits(again.data(), again.size());
        values_t decoded(4, 77);
        block_decode(decoded.data(), 2, back);
        EXPECT_EQ(decoded, c.values) << "mode " << c.mode;
    }
}

TEST(RasterCodecAudit, EncoderWritesTheCheapestModeAndFamilyBitByBit) {
    // Costs of 2 x 2 blocks at s = 0, full precision (a table of one symbol k costs 2 + k + 1,
    // of two symbols 2 + (last + 1) + the total count):
    // - one +1 then zeros: plain 8 (symbols 0 x3, 1 x1) against runs 6 (run table 3, non-zero
    //   table 3) in both families; CJSubRefTree is not strictly cheaper, so CJTree runs:
    //   R 1, s 000, F 0, mode 1, table kind 00 + 1 (symbol 0), w 1000, context 0: 1, run table
    //   00 1, N 1, contexts 1 and 2: 0 0; the value and the run cost no bits (20 bits).
    // - four +1: plain 4 against runs 12; the families tie, so CJTree plain: R 1, s 000, F 0,
    //   mode 0, table kind 00 then 0 1 (symbol 1); the values cost no bits (10 bits).
    // - four +3: CJTree plain 6 (symbol 3) plus one extra bit each = 10; CJSubRefTree plain 8
    //   (symbol 5, no extra bits), strictly cheaper: R 1, s 000, F 1, mode 00, table kind 00
    //   then 00000 1 (15 bits).
    struct case_t {
        const char* name;
        values_t values;
        bytes_t bits;
    };
    const case_t cases[] = {
        {"one value", {1, 0, 0, 0}, {0x21, 0x23, 0x03}},
        {"four ones", {1, 1, 1, 1}, {0x01, 0x02}},
        {"four threes", {3, 3, 3, 3}, {0x11, 0x40}},
    };
    for (const case_t& c : cases) {
        wavelet_stream_t writer;
        block_encode(2, c.values.data(), 0, true, writer);
        const bytes_t bytes = bits_of(writer);
        EXPECT_EQ(bytes, c.bits) << c.name;
        wavelet_stream_t reader;
        reader.open_bits(bytes.data(), bytes.size());
        values_t out(4, 77);
        block_decode(out.data(), 2, reader);
        EXPECT_EQ(out, c.values) << c.name;
    }
}

TEST(RasterCodecAudit, EqualCountsMergeTheOlderNodeFirst) {
    // Counts 2, 1, 1, 2: symbols 1 and 2 merge into a node of 2, which goes behind the two
    // leaves of 2; those merge next, so every symbol gets 2 bits. Taking the new node first
    // would give 2, 3, 3, 1 at the same cost. Cost: 2 * 6 + 2 + 4 symbols * 1-bit fields.
    const std::uint32_t counts[4] = {2, 1, 1, 2};
    code_lengths_t lengths;
    EXPECT_EQ(code_lengths_and_cost(counts, 4, lengths), 18);
    EXPECT_EQ(lengths.used, 4);
    EXPECT_EQ(lengths.symbols, 4);
    for (std::int32_t i = 0; i < 4; ++i) EXPECT_EQ(lengths.lengths[i], 2) << "symbol " << i;
    // Counts 3, 1, 1: the node of 2 goes in front of the leaf of 3: lengths 1, 2, 2, cost
    // 7 + 2 + 3 symbols * 1-bit fields.
    const std::uint32_t three[3] = {3, 1, 1};
    EXPECT_EQ(code_lengths_and_cost(three, 3, lengths), 12);
    EXPECT_EQ(lengths.lengths[0], 1);
    EXPECT_EQ(lengths.lengths[1], 2);
    EXPECT_EQ(lengths.lengths[2], 2);
}

TEST(RasterCodecAudit, RunLengthIntegersByHand) {
    // kind 1 (1 0), presence 1 0 0 1: symbol 0 has the code 0, symbol 3 the code 1. Then the
    // integers 0 (code 0), 5 (code 1, then 5 - 4 = 1 in two bits low first: 1 0) and 7 (code
    // 1, then 1 1): bits 1 0 1 0 0 1 0 1 1 0 1 1 1 -> 0xA5, 0x1D.
    const bytes_t bytes = {0xA5, 0x1D};
    wavelet_stream_t reader;
    reader.open_bits(bytes.data(), bytes.size());
    CJTree table;
    table.read_table(reader);
    for (const std::int32_t value : {0, 5, 7}) EXPECT_EQ(table.decode_integer(reader, 100), value);
    EXPECT_EQ(reader.bit_position(), 13u);

    code_lengths_t lengths;
    lengths.used = 2;
    lengths.symbols = 4;
    lengths.lengths[0] = 1;
    lengths.lengths[3] = 1;
    CJTree written;
    written.build_codes(lengths);
    wavelet_stream_t writer;
    written.write_table(writer);
    for (const std::int32_t value : {0, 5, 7}) written.put_integer(writer, value);
    EXPECT_EQ(bits_of(writer), bytes);
}

}  // namespace
}  // namespace kvd
