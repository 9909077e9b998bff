/*
 * Checks that rectangle columns survive the trip from a node through a bit image into another
 * node, and that their sizes and errors come out as expected. A column is stored as four runs:
 * first x, x span, first y and y span, each with its own header. The fixture registers the
 * compressors for the tests that build coders by family and index. The point-pair tests construct
 * their coders directly; there the writer must count or plan the pairs before its headers, and the
 * reader must take the headers before any pair.
 */
#include "db/compress/rect_compressors.h"

#include "db/compress/tests/entry_node.h"
#include "db/runtime/column_types.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <type_traits>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using kvd::testing::entry_node_t;
using kvd::testing::heap_node_t;
using kvd::testing::image_t;
using kvd::testing::owned_t;
using kvd::testing::read_image;
using kvd::testing::write_image;
using bytes_t = std::vector<std::uint8_t>;
using rect_t = std::array<std::int32_t, 4>;  // first x, second x, first y, second y

constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();

// Writes column 0 from row 0 on. When a node has a leading link entry, the caller puts a filler
// rectangle first, so that real rectangles start at row 1.
void set_rects(entry_node_t& node, const std::vector<rect_t>& rects) {
    for (std::size_t i = 0; i < rects.size(); ++i) {
        spatial_key_t key{};
        key.set_from_grid(rects[i][0], rects[i][1], rects[i][2], rects[i][3]);
        node.layout().set_rect(node.row(i), 0, key);
    }
}

// Returns one key for each row, a leading link row included, so callers with such a node look up
// rectangle i at i + 1. A missing key fails the test but still adds an empty one, which keeps the
// positions aligned.
std::vector<spatial_key_t> rects_of(entry_node_t& node) {
    std::vector<spatial_key_t> out;
    for (std::size_t i = 0; i < node.size(); ++i) {
        spatial_key_t* key = nullptr;
        EXPECT_TRUE(node.layout().get_rect(node.row(i), 0, &key));
        out.push_back(key != nullptr ? *key : spatial_key_t{});
    }
    return out;
}

class RectColumns : public ::testing::Test {
protected:
    void SetUp() override { register_rect_compressors(); }
};

TEST_F(RectColumns, OneRowStoresFourWidthZeroHeaders) {
    entry_node_t node(column_rect, 1);
    set_rects(node, {{0, 10, 0, 20}});
    owned_t c(family_rect, 1, node.view());
    c->append(0);
    const image_t image = write_image(*c.object);
    // Index 01, then four headers of 40 bits (escape 0, form 1 -> 02; width 0; the base in 32
    // bits): first x 0, x span 10, first y 0, y span 20; no per-row bits.
    const bytes_t stored = {0x01, 0x02, 0, 0, 0, 0, 0x02, 0x0A, 0, 0, 0, 0x02, 0, 0, 0, 0, 0x02, 0x14, 0, 0, 0};
    // Spans are stored instead of second coordinates: 10 - 0 = 0x0A and 20 - 0 = 0x14. The size is
    // 8 + 4 * 40 = 168 bits, or 21 bytes.
    EXPECT_EQ(image.bytes, stored);
    entry_node_t fresh(column_rect, 1);
    fresh.scramble();
    // Built for index 2 although the image says 1, so the stored index has to decide how the runs
    // are read.
    owned_t reader(family_rect, 2, fresh.view());
    read_image(*reader.object, image);
    spatial_key_t expected{};
    expected.set_from_grid(0, 10, 0, 20);
    const spatial_key_t got = rects_of(fresh)[0];
    EXPECT_EQ(got.x_max, 10);
    EXPECT_EQ(got.y_max, 20);
    EXPECT_EQ(spatial_key_t::compare(got, expected), 0);
}

TEST_F(RectColumns, EqualSpansCostNoBitsPerRow) {
    entry_node_t node(column_rect, 5);
    // In all five rows the second x is the first plus 5 and the second y the first plus 7, for
    // instance 90 to 95 and -4 to 3.
    set_rects(node, {{0, 5, 100, 107}, {90, 95, -4, 3}, {-7, -2, 1, 8}, {1000, 1005, 0, 7}, {3, 8, 9, 16}});
    owned_t c(family_rect, 1, node.view());
    for (std::uint32_t r = 0; r < 5; ++r) c->append(r);
    const image_t image = write_image(*c.object);
    // The two span runs are width 0: their headers say so, and only the first x and first y
    // runs carry per-row bits.
    bit_reader_t r(image.bytes.data(), image.bytes.size());
    // Steps over the index byte to reach the first header.
    r.get_bits(8);
    std::int32_t widths[4];
    for (auto& w : widths) {
        // Two form bits, six width bits and 32 base bits make up the 40 bits of a header. All
        // three must be consumed to land on the next one.
        r.get_bits(2);
        w = static_cast<std::int32_t>(r.get_bits(6));
        r.get_bits(32);
    }
    EXPECT_EQ(widths[1], 0);
    EXPECT_EQ(widths[3], 0);
    // The widths of the first x and first y runs come from the headers just read, so the sum
    // checks the layout without fixing which widths the coder picks.
    EXPECT_EQ(image.bits, 8u + 4 * 40 + 5u * static_cast<std::uint64_t>(widths[0] + widths[2]));
}

// The ways a column can arrive at its rows; each must end in an image that reads back as those
// rows.
enum class edit_t { appends, insert, remove_first, undo };

class RectRoundTrip : public RectColumns, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(RectRoundTrip, KeepsEveryRectangleThroughANodeImage) {
    const std::int32_t index = GetParam();
    std::mt19937 random(3);
    std::vector<rect_t> sorted, noise;
    for (std::int32_t i = 0; i < 40; ++i) {
        // First x rises by 10 and first y falls by 1 from row to row, with constant spans of 4 and
        // 9.
        sorted.push_back({i * 10, i * 10 + 4, -i, -i + 9});
        const auto x = static_cast<std::int32_t>(random());
        const auto y = static_cast<std::int32_t>(random());
        // The second y is drawn independently of the first, so it is often the smaller of the two.
        noise.push_back({x, static_cast<std::int32_t>(x + (random() % 100000)), y, static_cast<std::int32_t>(random())});
    }
    // In "extremes" the distance from i32_min to i32_max is 2^32 - 1, more than a signed 32-bit
    // integer holds, and one rectangle has its x values in falling order.
    const std::vector<std::pair<const char*, std::vector<rect_t>>> sets = {
        {"empty", {}},
        {"constant", std::vector<rect_t>(12, rect_t{5, 6, 7, 8})},
        {"sorted", sorted},
        {"random", noise},
        {"extremes", {{i32_min, i32_max, i32_min, i32_max}, {i32_max, i32_min, 0, -1}, {0, 0, 0, 0}}},
    };
    for (const auto& [name, rects_in] : sets) {
        for (const edit_t edit : {edit_t::appends, edit_t::insert, edit_t::remove_first, edit_t::undo}) {
            SCOPED_TRACE(std::string(name) + " edit " + std::to_string(static_cast<int>(edit)));
            std::vector<rect_t> rects = rects_in;
            const std::size_t n = rects.size();
            entry_node_t node(column_rect, n + 1, /*leading_link=*/true);
            std::vector<rect_t> all{{0, 0, 0, 0}};  // the link entry's row is not coded
            all.insert(all.end(), rects.begin(), rects.end());
            // The extra rectangle has to be added before bigger is built, because bigger takes its
            // row count from all. For the other edits all has n + 1 entries and fits node.
            if (edit == edit_t::undo) all.push_back({1, 2, 3, 4});
            entry_node_t* target = &node;
            entry_node_t bigger(column_rect, all.size(), true);
            if (edit == edit_t::undo) target = &bigger;
            set_rects(*target, all);
            owned_t c(family_rect, index, target->view());
            switch (edit) {
                case edit_t::appends:
                    for (std::uint32_t r = 1; r <= n; ++r) c->append(r);
                    break;
                case edit_t::insert:
                    for (std::uint32_t r = 1; r <= n; ++r)
                        if (r != n / 2 + 1) c->append(r);
                    if (n != 0) c->insert(static_cast<std::uint32_t>(n / 2 + 1));
                    break;
                case edit_t::remove_first:
                    for (std::uint32_t r = 1; r <= n; ++r) c->append(r);
                    if (n != 0) {
                        // The coder removes the row while the node still holds it. Then the node
                        // and the expected list drop the same rectangle.
                        c->remove(1);
                        target->drop(1);
                        rects.erase(rects.begin());
                    }
                    break;
                case edit_t::undo:
                    for (std::uint32_t r = 1; r <= n; ++r) c->append(r);
                    // Row n + 1 is the extra rectangle. It is counted, taken back and dropped from
                    // the node, so the image must hold just the n rows before it.
                    c->append_saved(static_cast<std::uint32_t>(n + 1));
                    c->undo_append(static_cast<std::uint32_t>(n + 1), true);
                    target->drop(n + 1);
                    break;
            }
            const image_t image = write_image(*c.object);
            entry_node_t fresh(column_rect, rects.size() + 1, true);
            fresh.scramble();
            owned_t reader(family_rect, 1, fresh.view());
            read_image(*reader.object, image);
            const std::vector<spatial_key_t> got = rects_of(fresh);
            for (std::size_t i = 0; i < rects.size(); ++i) {
                spatial_key_t expected{};
                expected.set_from_grid(rects[i][0], rects[i][1], rects[i][2], rects[i][3]);
                // Compares whole keys byte for byte, so a difference in any field counts, not just
                // in the four coordinates. The + 1 steps over the link row.
                EXPECT_EQ(std::memcmp(&got[i + 1], &expected, sizeof expected), 0) << i;
            }
            // After a read, the size the reader keeps must equal the size it works out for the
            // finished column.
            EXPECT_EQ(reader->size_bits(), reader->final_size_bits());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothClasses, RectRoundTrip, ::testing::Values(1, 2));

TEST_F(RectColumns, DataRowWithoutARectangleRaises) {
    for (const std::int32_t index : {1, 2}) {
        entry_node_t node(column_rect, 2);
        set_rects(node, {{1, 2, 3, 4}, {5, 6, 7, 8}});
        // Clears the presence of a row that already has a rectangle. Unlike the real columns, this
        // family has no form for an absent value.
        node.layout().set_present(node.row(1), 0, false);
        owned_t c(family_rect, index, node.view());
        c->append(0);
        EXPECT_EQ(engine_error_of([&] { c->append(1); }), "rect column: row without a value");
        std::vector<std::uint8_t> buffer(256);
        bit_writer_t w(buffer.data(), buffer.size());
        // Writing must raise as well, although the failed append did not count the row: the node
        // still shows two rows to the writer.
        EXPECT_EQ(engine_error_of([&] { write_stored(*c.object, w); }), "rect column: row without a value");
    }
}

TEST_F(RectColumns, TruncatedColumnsRaise) {
    std::vector<rect_t> rects;
    // The x span grows with i and first y falls while second y rises, so no run is constant and
    // each one needs bits for its rows.
    for (std::int32_t i = 0; i < 100; ++i) rects.push_back({i * 13, i * 13 + i, -i * 7, 50 + i});
    for (const std::int32_t index : {1, 2}) {
        entry_node_t node(column_rect, rects.size());
        set_rects(node, rects);
        owned_t c(family_rect, index, node.view());
        for (std::uint32_t r = 0; r < rects.size(); ++r) c->append(r);
        image_t image = write_image(*c.object);
        // Two thirds of the bytes remain, so the reader runs out of bits before it has all 100
        // rows.
        image.bytes.resize(image.bytes.size() * 2 / 3);
        entry_node_t fresh(column_rect, rects.size());
        owned_t reader(family_rect, 1, fresh.view());
        bit_reader_t r(image.bytes.data(), image.bytes.size());
        EXPECT_EQ(engine_error_of([&] { read_stored(*reader.object, r); }), "bit stream overrun") << index;
    }
}

// Rows moved to another node leave the statistics for the rows that stay: the kept size is
// theirs, and no moved row is read again when the next row is counted.
// The standard class prices a row appended for a possible undo as it prices a plain append, and
// a row inserted inside the node at no less than the column then takes.
TEST_F(RectColumns, SavedAppendsAndInsertsPriceTheirRows) {
    const std::vector<rect_t> rects = {{0, 5, 100, 107}, {90, 99, -4, 3}, {-7, -2, 1, 8}, {1000, 1005, 0, 7}, {3, 8, 9, 16}};
    entry_node_t node(column_rect, rects.size());
    set_rects(node, rects);
    owned_t plain(family_rect, 1, node.view());
    owned_t saved(family_rect, 1, node.view());
    // Both coders look at the same node, which neither append changes, so their answers can be
    // compared row by row.
    for (std::uint32_t r = 0; r < rects.size(); ++r) EXPECT_EQ(saved->append_saved(r), plain->append(r)) << r;
    owned_t inserted(family_rect, 1, node.view());
    // Row 2 is held back and inserted between rows that are already counted. The price of an
    // insert may exceed the final size but must not fall below it.
    for (const std::uint32_t r : {0u, 1u, 3u, 4u}) inserted->append(r);
    const std::int32_t priced = inserted->insert(2);
    EXPECT_GE(priced, plain->final_size_bits());
}

TEST_F(RectColumns, RowsMovedAwayAreRecounted) {
    const auto add = [](heap_node_t& node, const rect_t& r) {
        spatial_key_t key{};
        key.set_from_grid(r[0], r[1], r[2], r[3]);
        node.layout().set_rect(node.add(), 0, key);
    };
    heap_node_t node(column_rect);
    // The third rectangle is 1800000 wide, far more than the others. If its statistics lingered
    // after the move, the kept size would come out too large.
    for (const rect_t& r : {rect_t{0, 1, 0, 1}, rect_t{5, 6, 5, 6}, rect_t{-900000, 900000, 7, 8}}) add(node, r);
    owned_t c(family_rect, 1, node.view());
    for (std::uint32_t r = 0; r < 3; ++r) c->append(r);
    // The row leaves the node before the coder is told, so the coder cannot fetch its rectangle
    // again and has to recount from the rows that stay.
    node.erase(2);
    c->rows_changed(2, true);
    add(node, {9, 10, 9, 10});
    c->append(2);
    // Read before final_size_bits and before writing, so that it is the size carried along since
    // the append.
    const std::int32_t kept = c->size_bits();
    EXPECT_EQ(kept, c->final_size_bits());
    const image_t image = write_image(*c.object);
    heap_node_t fresh(column_rect);
    // The node must already have its three rows, since reading fills rows and does not add them.
    for (int i = 0; i < 3; ++i) add(fresh, {0, 0, 0, 0});
    owned_t reader(family_rect, 1, fresh.view());
    read_image(*reader.object, image);
    spatial_key_t* key = nullptr;
    ASSERT_TRUE(fresh.layout().get_rect(fresh.row(2), 0, &key));
    EXPECT_EQ(key->x_min, 9);
    EXPECT_EQ(key->y_max, 10);
}

// A point-pair coder's headers and pairs, counted and written by a coder of the class.
template <typename Coder>
bytes_t pairs_written(const std::int64_t* pairs, std::int32_t count) {
    // count is the number of pairs, so pairs must hold twice as many integers. The 256-byte buffer
    // limits this helper to short runs.
    Coder writer_side;
    bytes_t bytes(256);
    bit_writer_t w(bytes.data(), bytes.size());
    // The numlen coder needs its codes planned before it can write a header for each axis; the
    // other coder gathers the pairs and writes a single header call's worth.
    if constexpr (std::is_same_v<Coder, NumlenXYCompressor>) {
        writer_side.plan_points(pairs, count);
        writer_side.write_headers(w);
    } else {
        writer_side.add_points(pairs, count);
        writer_side.write_header(w);
    }
    writer_side.write_points(w, pairs, count);
    bytes.resize(w.finish());
    return bytes;
}

TEST(PointPairs, XyReadDeltasMovesTheRunningPointPointByPoint) {
    const std::int64_t pairs[] = {1, 1, 2, -3};
    const bytes_t bytes = pairs_written<xyCompressor>(pairs, 2);
    xyCompressor reader_side;
    bit_reader_t r(bytes.data(), bytes.size());
    reader_side.read_header(r);
    xy_track_t track{0, 0, 0, 0, 0, 0};
    reader_side.read_deltas(r, track, 2);
    // The pairs are differences: x goes 0, 1, 3 and y goes 0, 1, -2. The extremes include the
    // starting point, which is why min_x stays 0.
    EXPECT_EQ(track.x, 3);
    EXPECT_EQ(track.y, -2);
    EXPECT_EQ(track.min_x, 0);
    EXPECT_EQ(track.max_x, 3);
    EXPECT_EQ(track.min_y, -2);
    EXPECT_EQ(track.max_y, 1);
}

TEST(PointPairs, XyPointsReadBackPairByPair) {
    const std::int64_t pairs[] = {7, -2, 1000, 3, -40000, 0};
    const bytes_t bytes = pairs_written<xyCompressor>(pairs, 3);
    xyCompressor reader_side;
    bit_reader_t r(bytes.data(), bytes.size());
    reader_side.read_header(r);
    std::vector<std::int64_t> out(6);
    // Here the same coder returns the pairs as they were given, without adding them up.
    reader_side.read_points(r, out.data(), 3);
    EXPECT_EQ(out, std::vector<std::int64_t>(std::begin(pairs), std::end(pairs)));
}

// The numlen pairs' differences: every x of the run first, then every y.
TEST(PointPairs, NumlenReadDeltasTakesTheXsThenTheYs) {
    const std::int64_t pairs[] = {5, -1, 7, 2, -3, 4};
    const bytes_t bytes = pairs_written<NumlenXYCompressor>(pairs, 3);
    NumlenXYCompressor reader_side;
    bit_reader_t r(bytes.data(), bytes.size());
    // Headers come x first, then y, and both must be read before the first value.
    reader_side.x_coder().readHeader(r);
    reader_side.y_coder().readHeader(r);
    xy_track_t track{0, 0, 0, 0, 0, 0};
    reader_side.read_deltas(r, track, 3);
    EXPECT_EQ(track.x, 9);  // 5, 12, 9
    EXPECT_EQ(track.y, 5);  // -1, 1, 5
    // No point lies left of 5, but the track starts at 0 and the extremes only widen from there.
    EXPECT_EQ(track.min_x, 0);
    EXPECT_EQ(track.max_x, 12);
    EXPECT_EQ(track.min_y, -1);
    EXPECT_EQ(track.max_y, 5);
}

// Pricing more pairs with the planned codes: a symbol without a code on either axis marks the
// estimate stale.
TEST(PointPairs, NumlenAddPointsMarksAnUncodedSymbolOnEitherAxisStale) {
    std::vector<std::int64_t> pairs;
    for (std::int64_t i = 0; i < 50; ++i) {
        pairs.push_back(1000000 + i * 37);
        pairs.push_back(-5000 - i * i);
    }
    for (const int axis : {-1, 0, 1}) {  // none, x, y far off
        SCOPED_TRACE(axis);
        NumlenXYCompressor c;
        c.plan_points(pairs.data(), 50);
        std::vector<std::int64_t> more = pairs;
        // Index 20 is the x of pair 10 and index 21 its y. A value of 2^50 lies far from
        // everything the codes were planned for.
        if (axis >= 0) more[20 + static_cast<std::size_t>(axis)] = std::int64_t{1} << 50;
        bool stale = false;
        c.add_points(more.data(), 50, stale);
        EXPECT_EQ(stale, axis >= 0);
    }
}

TEST(PointPairs, NumlenPairsStoreEveryXBeforeAnyY) {
    std::vector<std::int64_t> pairs;
    for (std::int64_t i = 0; i < 50; ++i) {
        pairs.push_back(1000000 + i * 37);
        pairs.push_back(-5000 - i * i);
    }
    NumlenXYCompressor writer_side;
    const std::int32_t planned = writer_side.plan_points(pairs.data(), 50);
    std::vector<std::uint8_t> bytes(4096);
    bit_writer_t w(bytes.data(), bytes.size());
    writer_side.write_headers(w);
    writer_side.write_points(w, pairs.data(), 50);
    // Checked before finish is called: the planned size has to cover the headers and both runs to
    // the exact bit.
    EXPECT_EQ(w.bit_position(), static_cast<std::uint64_t>(planned));
    bytes.resize(w.finish());

    NumlenXYCompressor reader_side;
    bit_reader_t r(bytes.data(), bytes.size());
    reader_side.x_coder().readHeader(r);
    reader_side.y_coder().readHeader(r);
    const std::uint64_t values_start = r.bit_position();
    std::vector<std::int64_t> out(100);
    reader_side.read_points(r, out.data(), 50);
    EXPECT_EQ(out, pairs);
    const std::uint64_t end = r.bit_position();

    // Skipping the points passes over both parts of the run.
    bit_reader_t skipper(bytes.data(), bytes.size());
    // Moves a second reader past the headers in pieces of at most 32 bits; a start at bit 70 would
    // take 32, 32 and 6.
    for (std::uint64_t left = values_start; left > 0; left -= std::min<std::uint64_t>(left, 32))
        skipper.get_bits(static_cast<std::int32_t>(std::min<std::uint64_t>(left, 32)));
    reader_side.skip(skipper, 50);
    // Skipping has to stop where reading stopped, or whatever follows the run would be misread.
    EXPECT_EQ(skipper.bit_position(), end);

    // Read from two readers (x and y parts apart), the same pairs come back.
    bit_reader_t y_part(bytes.data(), bytes.size());
    bit_reader_t x_part(bytes.data(), bytes.size());
    for (std::uint64_t left = values_start; left > 0; left -= std::min<std::uint64_t>(left, 32)) {
        x_part.get_bits(static_cast<std::int32_t>(std::min<std::uint64_t>(left, 32)));
        y_part.get_bits(static_cast<std::int32_t>(std::min<std::uint64_t>(left, 32)));
    }
    // The coder carries the previous value from one call to the next, and the earlier passes left
    // one behind. Both this skip and the read after it have to start from 0.
    reader_side.x_coder().set_previous(0);
    // Passing over the 50 x values leaves y_part at the first y, while x_part stays at the first
    // x.
    reader_side.x_coder().skipValues(y_part, 50);
    reader_side.x_coder().set_previous(0);
    reader_side.y_coder().set_previous(0);
    std::vector<std::int64_t> again(100);
    reader_side.read_points2(x_part, y_part, again.data(), 50);
    EXPECT_EQ(again, pairs);
}

}  // namespace
}  // namespace kvd
