#include "db/compress/numlen_coder.h"
#include "db/compress/presence_bits.h"
#include "db/compress/rect_compressors.h"
#include "db/compress/value_stats.h"

#include "db/compress/tests/node_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvd {
namespace {

using kvd::testing::node_fixture_t;
using bytes_t = std::vector<std::uint8_t>;

// A node read with the short all-present bitmap that then gains an absent row must write the
// long form: a decoder that left `no_present` set would take the node for all-absent, write
// 1, 1 and drop every value.
TEST(PresenceBitsAudit, AbsentRowAfterAnAllPresentDecodeWritesEveryRowsBit) {
    node_fixture_t node({1, 2, 3, std::nullopt});
    node.view()->row_count = 3;  // the fourth row comes later
    presence_bits_t bits;
    bits->set_section(node.view());
    const bytes_t all_present = {0x01, 0x00};
    bit_reader_t r(all_present.data(), all_present.size());
    ASSERT_TRUE(bits.read_with_index(r));
    EXPECT_FALSE(bits->no_present());

    node.view()->row_count = 4;
    EXPECT_EQ(bits->add_bit(false), 8 + 2 + 4);
    bytes_t stored(8, 0);
    bit_writer_t w(stored.data(), stored.size());
    EXPECT_TRUE(bits.write_with_index(w));
    EXPECT_EQ(w.bit_position(), 8u + 2 + 4);
    stored.resize(w.finish());
    // Index 01, then 1, 0 and the rows 1 1 1 0: 01 1101 -> 1D.
    EXPECT_EQ(stored, (bytes_t{0x01, 0x1D}));
}

// Points counted after a header was written follow a gap: the difference from the last point
// before the header was never counted. A second coding pass over all the points must still
// write them (as escapes where the difference lies outside the counted range) and read them
// back: the y axis jumps from 30 to -5000 across the gap while every counted y step is 10.
TEST(ValueStatsAudit, PointsCountedAfterAHeaderWriteAreWrittenAgainWithTheRest) {
    const std::vector<std::int64_t> first = {0, 0, 10, 10, 20, 20, 30, 30};
    const std::vector<std::int64_t> later = {1000, -5000, 1010, -4990};
    std::vector<std::int64_t> all = first;
    all.insert(all.end(), later.begin(), later.end());
    xyCompressor xy;
    xy.add_points(first.data(), 4);
    bytes_t scratch(256, 0);
    bit_writer_t once(scratch.data(), scratch.size());
    xy.write_header(once);
    xy.write_points(once, first.data(), 4);
    xy.add_points(later.data(), 2);

    bytes_t stored(256, 0);
    bit_writer_t w(stored.data(), stored.size());
    xy.write_header(w);
    xy.write_points(w, all.data(), 6);
    stored.resize(w.finish());
    xyCompressor reader;
    bit_reader_t r(stored.data(), stored.size());
    reader.read_header(r);
    std::vector<std::int64_t> out(all.size());
    reader.read_points(r, out.data(), 6);
    EXPECT_EQ(out, all);
}

// The same for one run of 32-bit values counted by add_run, after either kind of gap: a header
// write, or an undo without restore (the value taken back leaves the run). The run then takes
// the differences form (a steady step of 1 is free), and the jump to 5000 lies outside it.
TEST(ValueStatsAudit, ARunCountedAfterAGapWritesItsJumpAsAnEscape) {
    std::vector<std::int32_t> values;
    for (std::int32_t i = 0; i < 40; ++i) values.push_back(-2000000000 + i);
    const std::int32_t taken_back = -1999999960;
    values.push_back(5000);
    for (std::int32_t i = 1; i < 40; ++i) values.push_back(5000 + i);
    for (const bool by_undo : {true, false}) {
        SCOPED_TRACE(by_undo ? "undo" : "header write");
        value_stats32_t s;
        s.add_run(values.data(), 40, sizeof(std::int32_t));
        bytes_t scratch(512, 0);
        bit_writer_t once(scratch.data(), scratch.size());
        if (by_undo) {
            s.append_saved(&taken_back, true);
            s.undo(1, false);
        } else {
            s.write_header(once);
        }
        s.add_run(values.data() + 40, 40, sizeof(std::int32_t));
        ASSERT_FALSE(s.by_offset());

        bytes_t stored(512, 0);
        bit_writer_t w(stored.data(), stored.size());
        s.write_header(w);
        s.write_values(w, values.data(), 80, sizeof(std::int32_t));
        stored.resize(w.finish());
        value_stats32_t reader;
        bit_reader_t r(stored.data(), stored.size());
        reader.read_header(r);
        std::vector<std::int32_t> out(values.size());
        reader.read_values(r, out.data(), 80, sizeof(std::int32_t));
        EXPECT_EQ(out, values);
    }
}

// Two delta blocks one after the other through one writer and one reader: each header starts
// its block from previous = 0 on both sides, whatever value the block before ended with (7
// here). Planned from 0, the second block's first difference is 5; taken from 7 it would be -2,
// a symbol the block's code does not hold.
TEST(NumlenCoderAudit, DeltaBlocksStartFromZeroAtEveryHeader) {
    const std::vector<std::int64_t> values = {5, 6, 7};
    for (const std::int32_t width : {32, 64}) {
        SCOPED_TRACE(width);
        NumlenCompressor writer(width);
        bytes_t stored(64, 0);
        bit_writer_t w(stored.data(), stored.size());
        for (int block = 0; block < 2; ++block) {
            writer.resetBlock(0, 0);
            for (const auto v : values) writer.countValue(v);
            writer.finishBlock(NumlenCompressor::block_mode_t::delta);
            writer.set_previous(values.back());  // as the block before left it
            writer.writeHeader(w);
            for (const auto v : values) writer.encodeValue64(w, v);
        }
        stored.resize(w.finish());
        NumlenCompressor reader(width);
        bit_reader_t r(stored.data(), stored.size());
        for (int block = 0; block < 2; ++block) {
            reader.readHeader(r);
            std::vector<std::int64_t> out;
            for (std::size_t i = 0; i < values.size(); ++i) out.push_back(reader.decodeValue64(r));
            EXPECT_EQ(out, values) << "block " << block;
        }
    }
}

}  // namespace
}  // namespace kvd
