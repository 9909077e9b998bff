#include "db/compress/huff_shape_compressor.h"

#include "core/bbox.h"
#include "core/shape.h"
#include "db/compress/blob_chain.h"
#include "db/compress/shape_reader.h"
#include "db/compress/tests/huff_shape_test_support.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/tests/curved_shape_bytes.h"
#include "db/engine/tests/engine_error_text.h"
#include "db/engine/row_layout.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using kvd::testing::make_test_shape;
using kvd::testing::point_of;
using kvd::testing::test_part_t;
using storage_test::raised_text;
using huff_shape_test::bits_t;
using huff_shape_test::expect_value_reads;
using huff_shape_test::HuffShapeStorage;
using huff_shape_test::long_polygon;
using huff_shape_test::ShapeColumn;
using huff_shape_test::single_symbol_header;
using huff_shape_test::storage_case_t;
using huff_shape_test::two_part_polygon;
using huff_shape_test::xy_of;

using HuffShapeGolden = ShapeColumn;

TEST_F(HuffShapeGolden, RawFormOfOnePoint) {
    // One point has too few points for a grid: the raw form.
    make_rows({make_test_shape(1, {{{10, 20}}})});
    auto c = compressor();
    append_all(*c);
    const auto image = encode(*c, true);
    // 02 index | 01 presence index, 0 none absent | G 0 | size 20 (32 bits) | the 20 bytes:
    // type 1, x 10.0 (40 24 00.. little-endian), y 20.0 (40 34 00..), two bits after the byte
    // boundary from the third byte on.
    const std::vector<std::uint8_t> expected = {0x02, 0x01, 0x50, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00,
                                                0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x00, 0x01};
    EXPECT_EQ(image, expected);

    decode(image, 1);
    ASSERT_NE(slot(0), nullptr);
    EXPECT_EQ(slot(0)->codec, nullptr);
    EXPECT_EQ(shape_of(0), make_test_shape(1, {{{10, 20}}}));
}

// One multipoint (1, -1), (2, 0) on the grid origin (0, 0), step (1, 1): first grid point (1, -1),
// delta (1, 1). Every coder holds one value, so each block has one symbol and is cheapest in
// delta mode: type 8 (symbol 4, raw 000), count 2 (symbol 2, raw 0), parts 0 (symbol 0), first x
// 1 (symbol 1), first y -1 (symbol 64), x delta 1, y delta 1 (symbol 1), no part lengths.
bits_t inline_multipoint_column(int count_symbol = 2, std::uint64_t count_raw = 0, int count_raw_bits = 1,
                                const std::vector<double>& grid = {0, 0, 1, 1}) {
    bits_t b;
    b.put(2, 8);  // index
    b.put(1, 8);  // presence index
    b.put(0, 1);  // no row absent
    b.put(1, 1);  // G
    b.put(0, 1);  // M
    single_symbol_header(b, 4, 32);            // types
    single_symbol_header(b, count_symbol, 32);  // point counts
    single_symbol_header(b, 0, 32);            // part counts
    single_symbol_header(b, 1, 64);            // first x
    single_symbol_header(b, 64, 64);           // first y
    single_symbol_header(b, 1, 64);            // x deltas
    single_symbol_header(b, 1, 64);            // y deltas
    single_symbol_header(b, -1, 32);           // part lengths: none
    for (const double d : grid) b.put_double(d);  // origin x, origin y, step x, step y
    b.put(0, 3);                          // type: raw bits of 8 below its leading one
    b.put(count_raw, count_raw_bits);     // count: raw bits of 2
    return b;                             // first point, deltas: codes of length 0, no raw bits
}

TEST_F(HuffShapeGolden, InlineBlockWithSingleSymbolCodes) {
    make_rows({make_test_shape(8, {{{1, -1}, {2, 0}}})});
    auto c = compressor();
    c->set_grid(kvd::shape_grid_t{true, 0, 1, 0, 1});
    append_all(*c);
    const auto image = encode(*c, false);  // no page chain: the inline form
    EXPECT_EQ(image, inline_multipoint_column().bytes());

    decode(image, 1);
    EXPECT_EQ(xy_of(shape_of(0)), (std::vector<double>{1, -1, 2, 0}));
    EXPECT_EQ(slot(0)->grid_x, 1);
    EXPECT_EQ(slot(0)->grid_y, -1);
}

TEST_F(HuffShapeGolden, DamagedCountsRaise) {
    // A point count of 2^31 - 1 (symbol 31, 30 raw bits of ones) passes any buffer.
    const bits_t b = inline_multipoint_column(31, (1u << 30) - 1, 30);
    EXPECT_EQ(raised_text([&] { decode(b.bytes(), 1); }), "damaged shape value");
    // A raw value of 8 bytes whose multipoint header claims 100 points.
    bits_t raw;
    raw.put(2, 8);
    raw.put(1, 8);
    raw.put(0, 2);  // none absent, G 0
    raw.put(40, 32);
    raw.put(8, 32);  // multipoint
    for (int i = 0; i < 4; ++i) raw.put_double(0);
    raw.put(100, 32);
    raw.put(0, 32);
    raw.put(8, 32);  // the size says 40 of the 1640 bytes the header needs
    EXPECT_EQ(raised_text([&] { decode(raw.bytes(), 1); }), "damaged shape value");
    // A raw size past the end of the column.
    bits_t past;
    past.put(2, 8);
    past.put(1, 8);
    past.put(0, 2);
    past.put(5000, 32);
    EXPECT_EQ(raised_text([&] { decode(past.bytes(), 1); }), "bit stream overrun");
    // One near 4 GiB is refused before any memory is taken for it.
    bits_t huge;
    huge.put(2, 8);
    huge.put(1, 8);
    huge.put(0, 2);
    huge.put(0xFFFFFFF0u, 32);
    EXPECT_EQ(raised_text([&] { decode(huge.bytes(), 1); }), "bit stream overrun");
}

TEST_F(HuffShapeGolden, GridThatIsNotFiniteOrNotPositiveRaises) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<double>> grids = {
        {nan, 0, 1, 1}, {0, inf, 1, 1}, {0, 0, inf, 1}, {0, 0, 1, nan}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, -1, 1}, {0, 0, 1, -2},
    };
    for (const auto& grid : grids) {
        SCOPED_TRACE(::testing::PrintToString(grid));
        EXPECT_EQ(raised_text([&] { decode(inline_multipoint_column(2, 0, 1, grid).bytes(), 1); }), "damaged shape value");
    }
    decode(inline_multipoint_column(2, 0, 1, {-3, 4, 0.5, 0.25}).bytes(), 1);
    EXPECT_EQ(xy_of(shape_of(0)), (std::vector<double>{-2.5, 3.75, -2, 4}));
    // The row keeps its first point.
    EXPECT_EQ(slot(0)->first_x, -2.5);
    EXPECT_EQ(slot(0)->first_y, 3.75);
}

// A raw column read from storage is written back raw, though a grid could hold its points.
TEST_F(HuffShapeGolden, RawColumnReadBackIsWrittenRaw) {
    bits_t b;
    b.put(2, 8);
    b.put(1, 8);
    b.put(0, 1);  // no row absent
    b.put(0, 1);  // G 0
    for (const double x : {1.0, 3.5}) {
        b.put(20, 32);
        b.put(1, 32);  // point
        b.put_double(x);
        b.put_double(2 * x);
    }
    kvd::huffShapeCompressor* d = decode(b.bytes(), 2);
    EXPECT_EQ(xy_of(shape_of(1)), (std::vector<double>{3.5, 7}));
    EXPECT_EQ(slot(1)->first_x, 3.5);
    EXPECT_EQ(slot(1)->first_y, 7);
    EXPECT_EQ(encode(*d, true), b.bytes());
    EXPECT_FALSE(d->hasGrid);
}

TEST_F(HuffShapeGolden, PartLengthsPastThePointsRaise) {
    // A line of two points in two parts whose first part claims 5 points: type 3 (symbol 2, raw
    // 1), count 2 (symbol 2, raw 0), parts 2 (symbol 2, raw 0), first point (0, 0) (symbol 0),
    // delta (1, 1) (symbol 1), part length 5 (symbol 3, raw 01), all on the grid (0, 0, 1, 1).
    bits_t b;
    b.put(2, 8);
    b.put(1, 8);
    b.put(0, 1);
    b.put(1, 1);
    b.put(0, 1);
    for (int symbol : {2, 2, 2}) single_symbol_header(b, symbol, 32);
    for (int symbol : {0, 0, 1, 1}) single_symbol_header(b, symbol, 64);
    single_symbol_header(b, 3, 32);
    for (double d : {0.0, 0.0, 1.0, 1.0}) b.put_double(d);
    b.put(1, 1);
    b.put(0, 1);
    b.put(0, 1);
    b.put(1, 2);  // the length's raw bits
    EXPECT_EQ(raised_text([&] { decode(b.bytes(), 1); }), "damaged shape value");
}

// --- behaviour without a storage ---

using HuffShapeBlock = ShapeColumn;

TEST_F(HuffShapeBlock, GridIsChosenFromTheBlockAndPointsMoveByAtMostTheTolerance) {
    // x on multiples of 0.25 (differences 0.25, 0.5 and 0.75).
    const ravel::shp_t line = make_test_shape(3, {{{0.25, 0.123456789}, {0.5, 1.987654321}, {1.0, 2.5}}});
    const ravel::shp_t point = make_test_shape(1, {{{1.75, -3.3333333333}}});
    make_rows({line, std::nullopt, point});
    auto c = compressor();
    append_all(*c);
    EXPECT_FALSE(c->hasGrid);
    c->size_bits();
    ASSERT_TRUE(c->hasGrid);
    EXPECT_EQ(c->stepX, 0.25);
    EXPECT_GT(c->stepY, 0);  // whatever step holds every y within the tolerance
    EXPECT_LE(c->stepY, 1);
    const auto image = encode(*c, true);
    EXPECT_FALSE(c->page_mode());  // no page chain to use
    decode(image, 3);
    EXPECT_EQ(slot(1), nullptr);
    for (const auto& [row, given] : {std::pair{0, line}, std::pair{2, point}}) {
        const std::vector<double> want = xy_of(given);
        const std::vector<double> got = xy_of(shape_of(row));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-7) << row << " " << i;
    }
}

TEST_F(HuffShapeBlock, LongLineFarOutReadsBackWithinTheTolerance) {
    const ravel::shp_t line = make_test_shape(3, {kvd::testing::long_line_far_out(3000, 5)});
    make_rows({line});
    auto c = compressor();
    append_all(*c);
    c->size_bits();
    ASSERT_TRUE(c->hasGrid);
    decode(encode(*c, true), 1);
    const std::vector<double> want = xy_of(line);
    const std::vector<double> got = xy_of(shape_of(0));
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, 1e-7);
}

TEST_F(HuffShapeBlock, ZAndMValuesKeepTheBlockRawAndExact) {
    ravel::shp_t zm;
    zm.init(ravel::shape_polyline_zm, 3, 1);
    const double xy[] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    zm.set_points(xy, 3);
    const double z[] = {7.125, -1e300, 3};
    zm.set_z(z, 3);
    for (int i = 0; i < 3; ++i) zm.m_values()[i] = 0.1 * i;
    zm.parts()[0] = 0;
    zm.update_extent();
    zm.update_info();
    const ravel::shp_t plain = make_test_shape(8, {{{1, 1}, {2, 2}, {3, 3}}});
    make_rows({zm, plain});
    auto c = compressor();
    append_all(*c);
    c->size_bits();
    EXPECT_FALSE(c->hasGrid);
    const auto image = encode(*c, true);
    decode(image, 2);
    EXPECT_EQ(shape_of(0), zm);
    EXPECT_EQ(shape_of(1), plain);
}

// IDs (after the points, or after the curve records) ride along in the raw form byte for byte.
TEST_F(HuffShapeBlock, ValuesWithIdsKeepEveryByteRaw) {
    auto with_ids = [](std::int32_t type, std::int32_t n, std::int32_t p, std::int32_t c) {
        ravel::shp_t s;
        s.init(type, n, p, c);
        std::uint8_t* b = s.get_buffer();
        // Every byte after the counts takes a value of its own, IDs and curve records included.
        for (std::size_t i = 44; i < s.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
        if (p > 0) std::memset(b + 44, 0, 4 * static_cast<std::size_t>(p));  // parts start at 0
        if (c > 0) {
            const std::size_t curves = 44 + 4 * static_cast<std::size_t>(p) + 16 * static_cast<std::size_t>(n);
            const std::int32_t count = 1, start = 0, kind = 4;  // one cubic Bezier from point 0
            std::memcpy(b + curves, &count, 4);
            std::memcpy(b + curves + 4, &start, 4);
            std::memcpy(b + curves + 8, &kind, 4);
        }
        s.update_info();
        return s;
    };
    const ravel::shp_t multipoint = with_ids(ravel::make_shape_type(8, false, false, false, true), 3, 0, 0);
    const ravel::shp_t curved = with_ids(ravel::make_shape_type(3, false, false, true, true), 2, 1, 1);
    ASSERT_EQ(multipoint.num_points(), 3);
    ASSERT_EQ(curved.num_points(), 2);
    make_rows({multipoint, make_test_shape(8, {{{1, 1}, {2, 2}, {3, 3}}}), curved});
    auto c = compressor();
    append_all(*c);
    c->size_bits();
    EXPECT_FALSE(c->hasGrid);
    decode(encode(*c, true), 3);
    EXPECT_EQ(shape_of(0), multipoint);
    EXPECT_EQ(shape_of(2), curved);
}

TEST_F(HuffShapeBlock, CurvedLineWithoutSpareBytesIsKeptRaw) {
    // The curve record takes its own bytes only, so the buffer ends before the layout's room.
    const std::vector<std::uint8_t> b = kvd::testing::compact_curved_line();
    ravel::shp_t curved;
    curved.assign(b.data(), b.size());
    make_rows({curved, make_test_shape(1, {{{5, 5}}})});
    auto c = compressor();
    append_all(*c);
    const auto image = encode(*c, true);
    EXPECT_FALSE(c->hasGrid);
    decode(image, 2);
    EXPECT_EQ(shape_of(0), curved);
    EXPECT_EQ(shape_of(1), make_test_shape(1, {{{5, 5}}}));
}

TEST_F(HuffShapeBlock, AValueTheGridCannotHoldIsPricedBeyondAnyNode) {
    make_rows({make_test_shape(8, {{{0, 0}, {0.5, 0.5}, {1, 1}}}), make_test_shape(1, {{{0.3, 0.5}}}),
               make_test_shape(1, {{{1.5, 2}}})});
    auto c = compressor();
    c->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    EXPECT_LT(c->append(0), kvd::shape_unholdable_bits);
    // 0.3 lies 0.2 from the grid: priced out, left as it was.
    EXPECT_EQ(c->append(1), kvd::shape_unholdable_bits);
    EXPECT_EQ(slot(1)->codec, nullptr);
    EXPECT_EQ(c->size_bits(), kvd::shape_unholdable_bits);  // until the row is taken back
    // A row on the grid appended after it and taken back leaves it priced out.
    EXPECT_EQ(c->append(2), kvd::shape_unholdable_bits);
    c->undo_append(2, false);
    EXPECT_EQ(c->size_bits(), kvd::shape_unholdable_bits);
    c->undo_append(1, false);
    EXPECT_LT(c->size_bits(), kvd::shape_unholdable_bits);
    EXPECT_LT(c->append(2), kvd::shape_unholdable_bits);
    EXPECT_NE(slot(2)->codec, nullptr);

    // A value with Z, even on the grid, needs the raw form.
    ravel::shp_t z;
    z.init(ravel::shape_point_z, 1, 0);
    const double xy[] = {1, 1};
    z.set_points(xy, 1);
    make_rows({make_test_shape(1, {{{0, 0}}}), z});
    auto d = compressor();
    d->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    d->append(0);
    EXPECT_EQ(d->append(1), kvd::shape_unholdable_bits);
    EXPECT_EQ(slot(1)->codec, nullptr);
}

TEST_F(HuffShapeBlock, SavedRowsOfANeighbourOnTheSameGridAreTakenOver) {
    const ravel::shp_t line = make_test_shape(3, {{{0, 0}, {1.5, 2}, {3, 0.5}}});
    make_rows({line});
    auto a = compressor();
    a->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    a->append(0);
    auto b = compressor();
    b->copy_statistics(*a);
    EXPECT_TRUE(b->hasGrid);
    b->append_saved(0);
    EXPECT_EQ(kvd::gridInfo::of(*slot(0)), static_cast<kvd::gridInfo*>(b.get()));
    EXPECT_EQ(xy_of(shape_of(0)), xy_of(line));
}

TEST_F(HuffShapeBlock, AppendOnlyOperationsRaise) {
    make_rows({make_test_shape(1, {{{1, 2}}}), make_test_shape(1, {{{3, 4}}})});
    auto c = compressor();
    c->append(0);
    EXPECT_EQ(raised_text([&] { c->insert(1); }), "rand insert in RightInsertMode");
    EXPECT_EQ(raised_text([&] { c->remove(0); }), "delete in RightInsertMode");
    EXPECT_EQ(raised_text([&] { c->fullReCalc(); }), "fullReCalc() in RightInsertMode");
    EXPECT_EQ(raised_text([&] { c->append_saved(1); }), "bad compressedFlag in huffShapeCompressor");
    const auto image = encode(*c, true);
    kvd::huffShapeCompressor* d = decode(image, 2);
    EXPECT_EQ(raised_text([&] { d->append(1); }), "rand insert in RightInsertMode");
    EXPECT_EQ(raised_text([&] { d->append_saved(1); }), "rand insert in RightInsertMode");
}

// A coded value whose points cannot be loaded (here a buffer shorter than its counts) opens no
// cursor, and the shape reader answers that it has nothing rather than an empty shape.
TEST_F(HuffShapeBlock, ReaderOfAValueWhosePointsCannotBeLoadedAnswersFalse) {
    make_rows({make_test_shape(3, {{{0, 0}, {1.5, -0.5}, {3, 3}}})});
    auto c = compressor();
    c->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    append_all(*c);
    std::unique_ptr<kvd::IShapeReader> reader = kvd::create_shape_reader();
    ASSERT_TRUE(reader->open(*slot(0), 1, 0, 0));
    EXPECT_EQ(reader->part_count(), 1);
    kvd::shape_handle_t cut = *slot(0);
    cut.owned = 0;
    cut.size = 1;
    kvd::shape_point_cursor_t cursor;
    EXPECT_FALSE(cursor.open(cut));
    EXPECT_FALSE(reader->open(cut, 1, 0, 0));
    EXPECT_EQ(reader->part_count(), 0);
    EXPECT_EQ(reader->next(), nullptr);
}

TEST_F(HuffShapeBlock, PointCursorReadsGridPointsOneByOne) {
    make_rows({make_test_shape(3, {{{0, 0}, {1.5, -0.5}}, {{3, 3}, {2, 2.5}, {0.5, 0.5}}})});
    auto c = compressor();
    c->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    append_all(*c);
    kvd::shape_point_cursor_t cursor;
    ASSERT_TRUE(cursor.open(*slot(0)));
    EXPECT_EQ(cursor.part_count, 2);
    EXPECT_EQ(cursor.part_size(0), 2);
    EXPECT_EQ(cursor.part_size(1), 3);
    std::vector<std::int64_t> got;
    std::int64_t g[2];
    while (cursor.read(g, -1) == 1) got.insert(got.end(), g, g + 2);
    EXPECT_EQ(got, (std::vector<std::int64_t>{0, 0, 3, -1, 6, 6, 4, 5, 1, 1}));
    // A value of one point: a zero-size extent, one point for a run of 16.
    make_rows({make_test_shape(1, {{{2.5, 1}}})});
    auto one = compressor();
    one->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    append_all(*one);
    ravel::bbox_t box;
    ASSERT_TRUE(slot(0)->get_extent(box));
    EXPECT_EQ(box.xmin, 2.5);
    EXPECT_EQ(box.xmax, 2.5);
    EXPECT_EQ(box.ymin, 1);
    EXPECT_EQ(box.ymax, 1);
    double out[32];
    ASSERT_TRUE(cursor.open(*slot(0)));
    EXPECT_EQ(cursor.read(out, 16), 1);
    EXPECT_EQ(out[0], 2.5);
    EXPECT_EQ(cursor.read(out, 16), 0);
}

TEST_F(HuffShapeBlock, FlippedBitsGiveAnErrorOrValuesThatReadSafely) {
    // Inline and raw columns with one bit flipped at a time: decoding raises or gives values
    // that can be read (the sanitizers watch every read).
    const ravel::shp_t polygon =
        make_test_shape(5, {{{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}}, {{2, 2}, {4, 2}, {4, 4}, {2, 2}}});
    std::vector<std::vector<std::uint8_t>> images;
    for (bool grid : {true, false}) {
        make_rows({polygon, make_test_shape(8, {{{1, 2}, {3, 4}}}), std::nullopt, make_test_shape(1, {{{5, 6}}})});
        auto c = compressor();
        if (grid) c->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
        append_all(*c);
        images.push_back(encode(*c, false));
    }
    std::uint32_t state = 7;
    for (const auto& image : images) {
        for (int round = 0; round < 300; ++round) {
            std::vector<std::uint8_t> bad = image;
            state = state * 1103515245u + 12345u;
            const std::size_t bit = (state >> 8) % (bad.size() * 8 - 8) + 8;  // the index byte stays
            bad[bit / 8] = static_cast<std::uint8_t>(bad[bit / 8] ^ (1u << (bit % 8)));
            try {
                decode(bad, 4);
                for (std::size_t r = 0; r < 4; ++r) {
                    if (slot(r) == nullptr) continue;
                    ravel::shp_t shape;
                    ravel::bbox_t box;
                    kvd::shape_point_cursor_t cursor;
                    double out[32];
                    if (slot(r)->get_shape(shape, nullptr)) shape.extent();
                    slot(r)->get_extent(box);
                    if (cursor.open(*slot(r))) while (cursor.read(out, 16) > 0) {}
                }
            } catch (const char*) {
            }
        }
    }
}

// --- the table of shapes in a real storage ---


std::vector<std::optional<ravel::shp_t>> shape_table() {
    return {
        make_test_shape(1, {{{10.25, 20.5}}}),
        make_test_shape(8, {{{1, 2}, {3.5, -4}, {1e6, 0.0000001}}}),
        std::nullopt,
        make_test_shape(3, {{{0, 0}, {1, 1}, {2, 0}}, {{5, 5}, {6, 7}}}),
        make_test_shape(5, {{{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}}, {{2, 2}, {4, 2}, {4, 4}, {2, 2}}}),
        make_test_shape(3, {}),
        make_test_shape(8, {{{7, 7}}}),
        long_polygon(5000),
        // Four rings of 5, 4, 6 and 4 points: every part length has a place of its own.
        make_test_shape(5, {{{0, 0}, {0, 8}, {8, 8}, {8, 0}, {0, 0}},
                            {{1, 1}, {2, 1}, {2, 2}, {1, 1}},
                            {{4, 4}, {6, 4}, {6.5, 5}, {6, 6}, {4, 6}, {4, 4}},
                            {{7, 1}, {7.5, 1}, {7.5, 1.5}, {7, 1}}}),
    };
}


TEST_P(HuffShapeStorage, TableOfShapesReadsBackAfterCheckpointAndReopen) {
    const auto table = shape_table();
    std::vector<std::uint8_t> image;
    {
        kvd::server_trx_t trx(*cache_);
        node_->view_.cache = cache_.get();
        node_->view_.trx = &trx;
        node_->make_rows(table);
        auto c = node_->compressor();
        node_->append_all(*c);
        image = node_->encode(*c, GetParam().pages);
        EXPECT_EQ(c->page_mode(), GetParam().pages);
        ASSERT_TRUE(c->hasGrid);
        kvd::shape_handle_t* big = node_->slot(7);
        if (GetParam().pages) {
            ASSERT_TRUE(big->stored);
            const std::uint32_t b = kvd::huffShapeCompressor::payload_bytes(static_cast<std::uint32_t>(GetParam().page_size));
            EXPECT_GE(kvd::blob_chain_page_count(big->pages.start_offset, big->size, b),
                      GetParam().page_size == 8192 ? 3u : 2u);
            EXPECT_TRUE(kvd::shape_paged_on_grid(*big));
            EXPECT_FALSE(node_->slot(0)->stored);  // one point: never in pages
            EXPECT_FALSE(kvd::shape_paged_on_grid(*node_->slot(0)));
        }
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i]) expect_value_reads(*node_->slot(i), *table[i], "before encoding, row " + std::to_string(i));
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
        node_->view_.trx = nullptr;
    }
    ASSERT_TRUE(store_->checkpoint());
    node_ = std::make_unique<node_t>();
    close();
    open();

    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    kvd::huffShapeCompressor* d = node_->decode(image, table.size());
    EXPECT_EQ(d->page_mode(), GetParam().pages);
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!table[i]) {
            EXPECT_EQ(node_->slot(i), nullptr);
            continue;
        }
        expect_value_reads(*node_->slot(i), *table[i], "decoded, row " + std::to_string(i));
    }
    // Written again from the decoded block, the column is the same.
    EXPECT_EQ(node_->encode(*d, GetParam().pages), image);
    node_->view_.trx = nullptr;
    kvd::server_trx_t::commit(&trx);
}

// The same storages, in page mode only.
class HuffShapePages : public HuffShapeStorage {};

TEST_P(HuffShapePages, PagedValuesShareThePageWhereThePreviousOneEnds) {
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    node_->make_rows({long_polygon(700), long_polygon(700), long_polygon(3000)});
    auto c = node_->compressor();
    node_->append_all(*c);
    const auto image = node_->encode(*c, true);
    const kvd::page_ref_t a = node_->slot(0)->pages;
    const kvd::page_ref_t b = node_->slot(1)->pages;
    const kvd::page_ref_t z = node_->slot(2)->pages;
    EXPECT_EQ(a.start_offset, 0u);
    EXPECT_EQ(b.first_page, a.last_page);
    EXPECT_EQ(b.start_offset, a.end_offset);
    EXPECT_EQ(z.first_page, b.last_page);
    EXPECT_NE(z.last_page, z.first_page);
    node_->decode(image, 3);
    EXPECT_EQ(node_->slot(1)->pages.first_page, b.first_page);
    EXPECT_EQ(node_->slot(2)->pages.last_page, z.last_page);
    for (std::size_t i = 0; i < 3; ++i)
        expect_value_reads(*node_->slot(i), i == 2 ? long_polygon(3000) : long_polygon(700), "row " + std::to_string(i));
    node_->view_.trx = nullptr;
    kvd::server_trx_t::commit(&trx);
}

TEST_P(HuffShapePages, PageModeHeadAndAnOffsetPastThePayload) {
    const std::uint32_t payload = kvd::huffShapeCompressor::payload_bytes(static_cast<std::uint32_t>(GetParam().page_size));
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    // A line of two points: first grid point (0, 0), delta (5, 0) on the grid (0, 0, 1, 1). Its
    // stream is the x delta's two raw bits (01) and nothing for y: one byte.
    node_->make_rows({make_test_shape(3, {{{0, 0}, {5, 0}}})});
    auto c = node_->compressor();
    c->set_grid(kvd::shape_grid_t{true, 0, 1, 0, 1});
    node_->append_all(*c);
    const auto image = node_->encode(*c, true);
    ASSERT_TRUE(node_->slot(0)->stored);
    const std::uint32_t page = node_->slot(0)->pages.first_page;
    ASSERT_GT(page, 0u);
    ASSERT_LT(page, 1u << 20);

    // The page-mode head, field by field: G 1, M 1; first pages: one value, symbol = its bit
    // length; last pages: empty; sizes: one value 1 (symbol 1); type 3 (symbol 2), count 2
    // (symbol 2), parts 1 (symbol 1), first x 0, first y 0 (symbol 0); x deltas 5 (symbol 3),
    // y deltas 0 (symbol 0); part lengths empty; the grid; then the row: type raw 1, count raw 0,
    // size nothing, first page's raw bits, offset 0 in 13 bits.
    auto column = [&](std::uint32_t offset, std::uint32_t first_page) {
        const int page_bits = static_cast<int>(std::bit_width(first_page));
        bits_t b;
        b.put(2, 8);
        b.put(1, 8);
        b.put(0, 1);
        b.put(1, 1);
        b.put(1, 1);
        single_symbol_header(b, page_bits, 32);
        single_symbol_header(b, -1, 32);
        single_symbol_header(b, 1, 32);
        single_symbol_header(b, 2, 32);
        single_symbol_header(b, 2, 32);
        single_symbol_header(b, 1, 32);
        single_symbol_header(b, 0, 64);
        single_symbol_header(b, 0, 64);
        single_symbol_header(b, 3, 64);
        single_symbol_header(b, 0, 64);
        single_symbol_header(b, -1, 32);
        b.put_double(0);
        b.put_double(0);
        b.put_double(1);
        b.put_double(1);
        b.put(1, 1);  // type 3: raw bit 1
        b.put(0, 1);  // count 2: raw bit 0
        if (page_bits > 1) b.put(first_page & ((1u << (page_bits - 1)) - 1), page_bits - 1);
        b.put(offset, 13);
        return b;
    };
    EXPECT_EQ(image, column(0, page).bytes());
    // The stream: 5 = symbol 3 with raw bits 01.
    std::uint8_t stream = 0;
    ASSERT_TRUE((kvd::blob_pages_t{*cache_, &trx, payload}.read(node_->slot(0)->pages, 1, &stream)));
    EXPECT_EQ(stream, 0x01);

    // Offsets 8176 to 8191 fit 13 bits but lie past the payload of an 8192-byte page.
    if (payload == 8176) {
        EXPECT_EQ(raised_text([&] { node_->decode(column(8176, page).bytes(), 1); }),
                  "shape column: page offset past the payload");
    }
    // A first page beyond the storage.
    EXPECT_EQ(raised_text([&] { node_->decode(column(0, 1u << 20).bytes(), 1); }),
              "shape column: pages outside the storage");
    node_->view_.trx = nullptr;
    kvd::server_trx_t::commit(&trx);
}

TEST_P(HuffShapePages, ValuesAddedInPageModeAndMovedRowsAreWrittenAgain) {
    const std::vector<std::optional<ravel::shp_t>> values = {long_polygon(900), long_polygon(50),
                                                             make_test_shape(3, {{{1, 1}, {2, 2}}}), long_polygon(1200)};
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    node_->make_rows(values);
    auto c = node_->compressor();
    node_->view_.row_count = 3;  // the node grows as rows are appended
    for (std::uint32_t r = 0; r < 3; ++r) c->append(r);
    c->final_size_bits();
    ASSERT_TRUE(c->page_mode());
    ASSERT_TRUE(node_->slot(0)->stored);
    // A row added in page mode stays in memory until the next final size, which writes the
    // pages again with codes that cover it.
    node_->view_.row_count = 4;
    c->append(3);
    EXPECT_FALSE(node_->slot(3)->stored);
    c->final_size_bits();
    EXPECT_TRUE(node_->slot(3)->stored);
    for (std::size_t i = 0; i < values.size(); ++i) expect_value_reads(*node_->slot(i), *values[i], "appended, row " + std::to_string(i));
    // Rows moved to this node: their values get pages of their own.
    c->rows_changed(0, true);
    const auto image = node_->encode(*c, true);
    node_->decode(image, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) expect_value_reads(*node_->slot(i), *values[i], "decoded, row " + std::to_string(i));
    node_->view_.trx = nullptr;
    kvd::server_trx_t::commit(&trx);
}

// A split moves the last two rows of a block in page mode to a fresh node. That node is told
// first and takes them over; then the block left is told, and rewrites its pages with codes of
// its own rows. The moved values must read as given, before and after the new node writes them.
TEST_P(HuffShapePages, MovedPagedRowsSurviveTheRewriteOfTheBlockTheyLeft) {
    const std::vector<std::optional<ravel::shp_t>> values = {long_polygon(900), make_test_shape(3, {{{1, 1}, {2, 2}}}),
                                                             long_polygon(1200), long_polygon(50)};
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    node_->make_rows(values);
    auto c = node_->compressor();
    node_->append_all(*c);
    c->final_size_bits();
    ASSERT_TRUE(c->page_mode());
    ASSERT_TRUE(node_->slot(2)->stored);

    kvd::row_t* moved_rows[] = {node_->view_.rows[2], node_->view_.rows[3]};
    kvd::node_view_t moved = node_->view_;
    moved.rows = moved_rows;
    moved.row_count = 2;
    auto d = node_->compressor();
    d->set_section(&moved);
    d->rows_changed(0, true);
    node_->view_.row_count = 2;
    c->rows_changed(2, true);
    for (std::size_t i = 2; i < values.size(); ++i) expect_value_reads(*node_->slot(i), *values[i], "moved, row " + std::to_string(i));
    for (std::uint32_t r = 0; r < 2; ++r) d->append(r);
    d->final_size_bits();
    for (std::size_t i = 2; i < values.size(); ++i) expect_value_reads(*node_->slot(i), *values[i], "taken over, row " + std::to_string(i));
    for (std::size_t i = 0; i < 2; ++i) expect_value_reads(*node_->slot(i), *values[i], "left, row " + std::to_string(i));
    node_->view_.row_count = 4;
    node_->view_.trx = nullptr;
    kvd::server_trx_t::commit(&trx);
}

// Pages a split leaves behind. A block in page mode is split: the node the rows go to takes the
// moved rows over, then the block left rewrites its chain; both are written and committed. The
// pages in use are then exactly those the storage had before and the pages the two written
// columns name: the chain of the rows left and of the moved rows, whose values share pages
// with each other, goes entirely, wherever the split falls. A block without a split that is
// given rows after entering page mode and rewrites its chain leaves nothing behind either. A
// value the writer took back after the chain was written may still be read through the block
// until another node takes it: its pages stay, and it reads as given.
TEST_P(HuffShapePages, SplitAndRewriteLeaveOnlyThePagesTheWrittenColumnsName) {
    struct takeover_case_t {
        const char* what;
        std::vector<std::optional<ravel::shp_t>> rows;
        std::uint32_t appended_in_page_mode;  // the last rows, appended after the first chain was written
        std::uint32_t from;                   // the first row moved; the row count: no split
        bool last_taken_back = false;         // the last row is taken back once the chain is written
    };
    const ravel::shp_t small_line = make_test_shape(3, {{{1, 1}, {2, 2}}});
    ravel::shp_t point_z;  // no grid holds it
    point_z.init(ravel::shape_point_z, 1, 0);
    const double xy[] = {100, -40};
    point_z.set_points(xy, 1);
    const std::vector<takeover_case_t> cases = {
        {"moved values begin in the page where the rows left end", {long_polygon(700), long_polygon(700), long_polygon(700), long_polygon(3000)}, 0, 2},
        {"one value over several pages left, a small and a large one moved", {long_polygon(2000), long_polygon(40), long_polygon(3000)}, 0, 1},
        {"only small values moved", {long_polygon(900), long_polygon(1200), small_line, std::nullopt}, 0, 2},
        {"no paged value left", {make_test_shape(1, {{{3, 3}}}), small_line, long_polygon(900), long_polygon(1200)}, 0, 2},
        {"every row left absent", {std::nullopt, std::nullopt, long_polygon(900), long_polygon(700)}, 0, 2},
        {"every row moved", {long_polygon(900), long_polygon(700)}, 0, 0},
        {"rows appended in page mode, then a split", {long_polygon(900), long_polygon(50), long_polygon(1200), long_polygon(700)}, 2, 1},
        {"rows appended in page mode, no split", {long_polygon(900), long_polygon(50), long_polygon(1200)}, 1, 3},
        {"a value taken back, then a split", {long_polygon(900), long_polygon(700), long_polygon(700), long_polygon(800)}, 0, 1, true},
        {"values of two parts left and moved", {two_part_polygon(900), long_polygon(700), two_part_polygon(800)}, 0, 1},
        {"a value no grid holds turns the block raw", {long_polygon(900), long_polygon(700), point_z}, 1, 3},
    };
    const std::uint32_t payload = kvd::huffShapeCompressor::payload_bytes(static_cast<std::uint32_t>(GetParam().page_size));
    auto allocated = [&] {
        std::set<std::uint32_t> pages;
        const kvd::BitString& free_map = store_->free_map();
        for (std::uint32_t p = 0; p < free_map.size(); ++p)
            if (!free_map.test(p)) pages.insert(p);
        return pages;
    };
    for (const takeover_case_t& k : cases) {
        SCOPED_TRACE(k.what);
        const auto n = static_cast<std::uint32_t>(k.rows.size());
        const std::set<std::uint32_t> before = allocated();
        kvd::server_trx_t trx(*cache_);
        node_->view_.cache = cache_.get();
        node_->view_.trx = &trx;
        node_->make_rows(k.rows);
        auto c = node_->compressor();
        node_->view_.row_count = n - k.appended_in_page_mode;
        node_->append_all(*c);
        c->final_size_bits();
        ASSERT_TRUE(c->page_mode());
        for (std::uint32_t r = n - k.appended_in_page_mode; r < n; ++r) {
            node_->view_.row_count = r + 1;
            c->append(r);
        }
        if (k.appended_in_page_mode > 0) c->final_size_bits();
        const std::uint32_t kept = k.last_taken_back ? n - 1 : n;  // rows the nodes hold
        if (k.last_taken_back) {
            ASSERT_TRUE(node_->slot(n - 1)->stored);
            c->undo_append(n - 1, false);
            node_->view_.row_count = n - 1;
        }

        std::vector<kvd::row_t*> moved_rows(node_->view_.rows + k.from, node_->view_.rows + kept);
        kvd::node_view_t moved = node_->view_;
        moved.rows = moved_rows.data();
        moved.row_count = kept - k.from;
        auto d = node_->compressor();
        d->set_section(&moved);
        if (k.from < kept) {
            d->rows_changed(0, true);
            node_->view_.row_count = k.from;
            c->rows_changed(k.from, true);
            for (std::uint32_t r = 0; r < moved.row_count; ++r) d->append(r);
        }
        (void)node_->encode(*c, true);
        (void)node_->encode(*d, true);

        // The pages the written columns and the value taken back name, each chain walked.
        std::set<std::uint32_t> named;
        for (std::uint32_t r = 0; r < n; ++r) {
            SCOPED_TRACE("row " + std::to_string(r));
            kvd::shape_handle_t* s = node_->slot(r);
            if (s == nullptr) continue;
            expect_value_reads(*s, *k.rows[r], "written");
            if (!s->stored) continue;
            const std::vector<std::uint32_t> chain = kvd::blob_pages_t{*cache_, &trx, payload}.pages_of(s->pages, s->size);
            EXPECT_FALSE(chain.empty());
            named.insert(chain.begin(), chain.end());
        }
        node_->view_.row_count = n;
        node_->view_.trx = nullptr;
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
        std::set<std::uint32_t> want = before;
        want.insert(named.begin(), named.end());
        const std::set<std::uint32_t> now = allocated();
        std::vector<std::uint32_t> left_behind, lost;
        std::set_difference(now.begin(), now.end(), want.begin(), want.end(), std::back_inserter(left_behind));
        std::set_difference(want.begin(), want.end(), now.begin(), now.end(), std::back_inserter(lost));
        EXPECT_EQ(left_behind, std::vector<std::uint32_t>{}) << "pages in use that nothing names";
        EXPECT_EQ(lost, std::vector<std::uint32_t>{}) << "named pages given back";
    }
}

// A node read from a file whose chain starts inside the last page of another node's chain, and
// runs on over further pages, rewrites its chain: the pages only its value used go, the shared
// first page stays with the other node's value.
TEST_P(HuffShapePages, RewriteOfAChainReadFromAFileKeepsThePageItShares) {
    const std::uint32_t payload = kvd::huffShapeCompressor::payload_bytes(static_cast<std::uint32_t>(GetParam().page_size));
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    const ravel::shp_t other = long_polygon(700);
    node_->make_rows({other});
    auto c = node_->compressor();
    node_->append_all(*c);
    (void)node_->encode(*c, true);
    const kvd::page_ref_t a = node_->slot(0)->pages;
    const std::uint32_t a_size = node_->slot(0)->size;
    ASSERT_NE(a.end_offset, 0u);
    std::vector<std::uint8_t> a_bytes(a_size), a_after(a_size);
    ASSERT_TRUE((kvd::blob_pages_t{*cache_, &trx, payload}.read(a, a_size, a_bytes.data())));

    // A line on the grid (0, 0, 1, 1) whose x deltas are 5, 10, 15 ... (each 5 more than the
    // one before: symbol 3, raw bits 01) and whose y deltas are 0: two bits a point, its stream
    // bytes of 0x55, over more than a page.
    const std::uint32_t length = payload + 100;
    const std::uint32_t n = 4 * length + 1;
    const std::vector<std::uint8_t> stream(length, 0x55);
    kvd::blob_pages_t pages{*cache_, &trx, payload};
    const kvd::page_ref_t ref = pages.write(stream.data(), length, &a);
    ASSERT_EQ(ref.first_page, a.last_page);
    ASSERT_EQ(ref.start_offset, a.end_offset);
    ASSERT_NE(ref.last_page, ref.first_page);
    auto width = [](std::uint32_t v) { return static_cast<int>(std::bit_width(v)); };
    auto raw = [&](bits_t& b, std::uint32_t v) {
        if (width(v) > 1) b.put(v & ((1u << (width(v) - 1)) - 1), width(v) - 1);
    };
    bits_t b;
    b.put(2, 8);
    b.put(1, 8);
    b.put(0, 1);  // every row present
    b.put(1, 1);  // grid
    b.put(1, 1);  // page mode
    single_symbol_header(b, width(ref.first_page), 32);
    single_symbol_header(b, width(ref.last_page), 32);
    single_symbol_header(b, width(length), 32);
    single_symbol_header(b, 2, 32);         // type 3
    single_symbol_header(b, width(n), 32);  // point count
    single_symbol_header(b, 1, 32);         // one part
    single_symbol_header(b, 0, 64);         // first x 0
    single_symbol_header(b, 0, 64);         // first y 0
    single_symbol_header(b, 3, 64);         // x deltas: 5 more each
    single_symbol_header(b, 0, 64);         // y deltas: 0
    single_symbol_header(b, -1, 32);        // no part lengths
    b.put_double(0);
    b.put_double(0);
    b.put_double(1);
    b.put_double(1);
    b.put(1, 1);  // type 3
    raw(b, n);
    raw(b, length);
    raw(b, ref.first_page);
    b.put(ref.start_offset, 13);
    raw(b, ref.last_page);
    kvd::huffShapeCompressor* d = node_->decode(b.bytes(), 1);
    ASSERT_TRUE(node_->slot(0)->stored);
    ASSERT_EQ(node_->slot(0)->pages.first_page, ref.first_page);
    ravel::shp_t line;
    ASSERT_TRUE(node_->slot(0)->get_shape(line, nullptr));
    ASSERT_EQ(line.num_points(), static_cast<std::int32_t>(n));
    EXPECT_EQ(point_of(line, 3), std::make_pair(30.0, 0.0));

    // Rewritten, the value leaves its old pages but the first (shared) and the last (another
    // node's chain may go on in it).
    const std::vector<std::uint32_t> old_pages = pages.pages_of(ref, length);
    ASSERT_GE(old_pages.size(), 2u);
    d->rows_changed(0, true);
    ASSERT_TRUE(pages.read(a, a_size, a_after.data()));
    EXPECT_EQ(a_after, a_bytes) << "the other node's value was written over";
    node_->view_.trx = nullptr;
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    EXPECT_FALSE(store_->free_map().test(a.last_page)) << "the shared page was given back";
    EXPECT_FALSE(store_->free_map().test(ref.last_page));
    for (std::size_t i = 1; i + 1 < old_pages.size(); ++i) EXPECT_TRUE(store_->free_map().test(old_pages[i])) << i;
}

// Rows of two points and more added to a block in page mode, by append or append_saved, are
// written into its pages at the next final size.
TEST_P(HuffShapePages, RowsOfTwoPointsAddedInPageModeGoToThePages) {
    const std::vector<std::optional<ravel::shp_t>> values = {long_polygon(900), make_test_shape(3, {{{100, -40}, {1234.5, 77.25}}}),
                                                             make_test_shape(8, {{{100, -40}, {-5000.5, 3.75}}})};
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    node_->make_rows(values);
    auto c = node_->compressor();
    node_->view_.row_count = 1;
    c->append(0);
    c->final_size_bits();
    ASSERT_TRUE(c->page_mode());
    // Row 2 comes coded by a neighbour on the same grid.
    auto neighbour = node_->compressor();
    neighbour->copy_statistics(*c);
    kvd::node_view_t alone = node_->view_;
    kvd::row_t* row2[] = {node_->view_.rows[2]};
    alone.rows = row2;
    alone.row_count = 1;
    neighbour->set_section(&alone);
    neighbour->append(0);
    neighbour->final_size_bits();
    ASSERT_TRUE(node_->slot(2)->stored);  // in the neighbour's pages
    node_->view_.row_count = 2;
    c->append(1);
    c->final_size_bits();
    EXPECT_TRUE(node_->slot(1)->stored);
    node_->view_.row_count = 3;
    c->append_saved(2);
    c->final_size_bits();
    EXPECT_TRUE(node_->slot(2)->stored);
    const auto image = node_->encode(*c, false);
    node_->decode(image, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) expect_value_reads(*node_->slot(i), *values[i], "row " + std::to_string(i));
    node_->view_.trx = nullptr;
    kvd::server_trx_t::commit(&trx);
}

// A block in page mode given a row and written without being asked its final size writes the
// row all the same: encode brings it into the chain first.
TEST_P(HuffShapePages, RowAddedInPageModeIsWrittenWithoutAFinalSize) {
    const std::vector<std::optional<ravel::shp_t>> values = {long_polygon(900), long_polygon(700)};
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    node_->make_rows(values);
    auto c = node_->compressor();
    node_->view_.row_count = 1;
    c->append(0);
    c->final_size_bits();
    ASSERT_TRUE(c->page_mode());
    node_->view_.row_count = 2;
    c->append(1);
    const auto image = node_->encode(*c, false);
    node_->decode(image, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) expect_value_reads(*node_->slot(i), *values[i], "row " + std::to_string(i));
    node_->view_.trx = nullptr;
    kvd::server_trx_t::commit(&trx);
}

TEST_P(HuffShapePages, FlippedBitsInColumnsAndStreamsRaiseOrReadSafely) {
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    const std::vector<std::optional<ravel::shp_t>> values = {long_polygon(400), make_test_shape(1, {{{1, 1}}}),
                                                             make_test_shape(3, {{{0, 0}, {1, 1}}, {{2, 2}, {3, 3}}})};
    node_->make_rows(values);
    auto c = node_->compressor();
    node_->append_all(*c);
    const auto image = node_->encode(*c, true);
    const kvd::page_ref_t ref = node_->slot(0)->pages;
    auto read_all = [&] {
        for (std::size_t r = 0; r < values.size(); ++r) {
            if (node_->slot(r) == nullptr) continue;
            ravel::shp_t shape;
            kvd::shape_point_cursor_t cursor;
            double out[32];
            if (node_->slot(r)->get_shape(shape, nullptr)) shape.extent();
            if (cursor.open(*node_->slot(r))) while (cursor.read(out, 16) > 0) {}
        }
    };
    std::uint32_t state = 11;
    for (int round = 0; round < 150; ++round) {
        std::vector<std::uint8_t> bad = image;
        state = state * 1103515245u + 12345u;
        const std::size_t bit = (state >> 8) % (bad.size() * 8 - 8) + 8;
        bad[bit / 8] = static_cast<std::uint8_t>(bad[bit / 8] ^ (1u << (bit % 8)));
        try {
            node_->decode(bad, values.size());
            read_all();
        } catch (const char*) {
        }
    }
    // The first value's stream damaged in its page.
    node_->decode(image, values.size());
    ASSERT_NE(cache_->pin_page(&trx, ref.first_page), nullptr);
    kvd::page_copy_t* page = cache_->modify_page(ref.first_page, &trx);
    ASSERT_NE(page, nullptr);
    for (std::uint32_t i = 0; i < 64; ++i) page->payload()[ref.start_offset + 7 * i] ^= 0x5A;
    cache_->unpin_page(page, &trx, false);
    try {
        read_all();
    } catch (const char*) {
    }
    node_->view_.trx = nullptr;
    kvd::server_trx_t::commit(&trx);
}

// A block in page mode given a value no grid holds, and asked its final size with it, turns raw;
// once the writer takes the value back the block chooses a grid again, writes its values into
// pages anew and reads back as given.
TEST_P(HuffShapePages, BlockTurnedRawWritesItsPagesAgainOnceTheValueIsTakenBack) {
    ravel::shp_t z;
    z.init(ravel::shape_point_z, 1, 0);
    const double xy[] = {100, -40};
    z.set_points(xy, 1);
    const std::vector<std::optional<ravel::shp_t>> values = {long_polygon(900), long_polygon(50), z};
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    node_->make_rows(values);
    auto c = node_->compressor();
    node_->view_.row_count = 2;
    node_->append_all(*c);
    c->final_size_bits();
    ASSERT_TRUE(c->page_mode());
    node_->view_.row_count = 3;
    c->append(2);
    c->final_size_bits();
    ASSERT_FALSE(c->hasGrid);
    c->undo_append(2, false);
    node_->view_.row_count = 2;
    c->final_size_bits();
    ASSERT_TRUE(c->hasGrid);
    EXPECT_TRUE(c->page_mode());
    EXPECT_TRUE(node_->slot(0)->stored);
    const auto image = node_->encode(*c, true);
    node_->decode(image, 2);
    for (std::size_t i = 0; i < 2; ++i) expect_value_reads(*node_->slot(i), *values[i], "row " + std::to_string(i));
    node_->view_.trx = nullptr;
    kvd::server_trx_t::commit(&trx);
}

// A statistics reset starts a block in page mode anew: no grid, no page mode. Given other rows,
// it chooses its grid again, writes their pages and reads back as given.
TEST_P(HuffShapePages, ResetStatisticsStartsABlockInPageModeAnew) {
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    node_->make_rows({long_polygon(900), long_polygon(50)});
    auto c = node_->compressor();
    node_->append_all(*c);
    c->final_size_bits();
    ASSERT_TRUE(c->page_mode());
    c->reset_statistics();
    EXPECT_FALSE(c->hasGrid);
    EXPECT_FALSE(c->page_mode());
    const std::vector<std::optional<ravel::shp_t>> values = {two_part_polygon(700), make_test_shape(1, {{{0.3, 0.3}}}),
                                                             long_polygon(60)};
    node_->make_rows(values);
    node_->append_all(*c);
    const auto image = node_->encode(*c, true);
    EXPECT_TRUE(node_->slot(0)->stored);
    node_->decode(image, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) expect_value_reads(*node_->slot(i), *values[i], "row " + std::to_string(i));
    node_->view_.trx = nullptr;
    kvd::server_trx_t::commit(&trx);
}

// One compressor reading two stored blocks in page mode, one after the other, writes the second
// back as it was read.
TEST_P(HuffShapePages, BlockReadAfterAnotherIsWrittenBackAsRead) {
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    std::vector<std::vector<std::uint8_t>> images;
    for (const auto& rows : {std::vector<std::optional<ravel::shp_t>>{long_polygon(900), two_part_polygon(300)},
                             std::vector<std::optional<ravel::shp_t>>{make_test_shape(3, {{{0, 0}, {1, 1}, {2, 0}}}),
                                                                      long_polygon(40), std::nullopt}}) {
        node_->make_rows(rows);
        auto c = node_->compressor();
        node_->append_all(*c);
        images.push_back(node_->encode(*c, true));
        ASSERT_TRUE(c->page_mode());
    }
    kvd::huffShapeCompressor* d = node_->decode(images[0], 2);
    node_->empty_rows(3);
    kvd::bit_reader_t reader(images[1].data(), images[1].size());
    kvd::read_stored(*d, reader);
    EXPECT_EQ(node_->encode(*d, true), images[1]);
    node_->view_.trx = nullptr;
    kvd::server_trx_t::commit(&trx);
}

// Values whose deltas all fall into one length class without raw bits have empty streams: in
// page mode they take no pages, their size 0 is all the column holds of them, and they read
// back from the codes alone. A line of three points at (5, 5) on the grid (0, 0, 1, 1): G 1, M 1;
// first pages and last pages empty; sizes one value 0 (symbol 0); type 3 (symbol 2), count 3
// (symbol 2), parts 1 (symbol 1), first x and y 5 (symbol 3); x and y deltas 0 (symbol 0); no
// part lengths; the grid; then the row: type raw 1, count raw 1, first x and y raw 01 each.
TEST_P(HuffShapePages, ValueWithAnEmptyStreamTakesNoPages) {
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    const ravel::shp_t line = make_test_shape(3, {{{5, 5}, {5, 5}, {5, 5}}});
    node_->make_rows({line});
    auto c = node_->compressor();
    c->set_grid(kvd::shape_grid_t{true, 0, 1, 0, 1});
    node_->append_all(*c);
    const auto image = node_->encode(*c, true);
    ASSERT_TRUE(c->page_mode());
    EXPECT_FALSE(node_->slot(0)->stored);
    bits_t b;
    b.put(2, 8);
    b.put(1, 8);
    b.put(0, 1);
    b.put(1, 1);
    b.put(1, 1);
    single_symbol_header(b, -1, 32);
    single_symbol_header(b, -1, 32);
    single_symbol_header(b, 0, 32);
    single_symbol_header(b, 2, 32);
    single_symbol_header(b, 2, 32);
    single_symbol_header(b, 1, 32);
    single_symbol_header(b, 3, 64);
    single_symbol_header(b, 3, 64);
    single_symbol_header(b, 0, 64);
    single_symbol_header(b, 0, 64);
    single_symbol_header(b, -1, 32);
    for (double d : {0.0, 0.0, 1.0, 1.0}) b.put_double(d);
    b.put(1, 1);
    b.put(1, 1);
    b.put(1, 2);
    b.put(1, 2);
    EXPECT_EQ(image, b.bytes());

    // Beside values whose streams are not empty.
    const std::vector<std::optional<ravel::shp_t>> values = {long_polygon(300), line, long_polygon(40)};
    node_->make_rows(values);
    auto d = node_->compressor();
    node_->append_all(*d);
    const auto mixed = node_->encode(*d, true);
    ASSERT_TRUE(d->page_mode());
    node_->decode(mixed, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) expect_value_reads(*node_->slot(i), *values[i], "row " + std::to_string(i));
    node_->decode(image, 1);
    expect_value_reads(*node_->slot(0), line, "alone");
    node_->view_.trx = nullptr;
    kvd::server_trx_t::commit(&trx);
}

INSTANTIATE_TEST_SUITE_P(Storages, HuffShapeStorage,
                         testing::Values(storage_case_t{"inline8k", 8192, false}, storage_case_t{"pages8k", 8192, true},
                                         storage_case_t{"inline16k", 16384, false},
                                         storage_case_t{"pages16k", 16384, true}),
                         [](const testing::TestParamInfo<storage_case_t>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Storages, HuffShapePages,
                         testing::Values(storage_case_t{"pages8k", 8192, true}, storage_case_t{"pages16k", 16384, true}),
                         [](const testing::TestParamInfo<storage_case_t>& info) { return info.param.name; });

}  // namespace

namespace {

// Coordinates at the ends of the double range, tiny, signed zeros and non-finite ones: a block
// holding them reads back bit for bit when it keeps them raw, and within the grid's tolerance
// when a grid holds them.
TEST_F(HuffShapeBlock, ExtremeCoordinatesReadBackWithinTheTolerance) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double big = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<std::vector<std::optional<ravel::shp_t>>> blocks = {
        {make_test_shape(3, {{{-big, big}, {big, -big}}}), make_test_shape(1, {{{tiny, -tiny}}})},
        {make_test_shape(8, {{{nan, 1}, {2, nan}, {inf, -inf}}})},
        {make_test_shape(3, {{{-0.0, 0.0}, {1e-300, -1e-300}, {3, 4}}}), make_test_shape(1, {{{1e15, -1e15}}})},
        {make_test_shape(5, {{{-1e18, -1e18}, {-1e18, 1e18}, {1e18, 1e18}, {1e18, -1e18}, {-1e18, -1e18}}}),
         make_test_shape(1, {{{0.5, 0.5}}})},
    };
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        SCOPED_TRACE(b);
        make_rows(blocks[b]);
        auto c = compressor();
        append_all(*c);
        c->size_bits();
        const bool grid = c->hasGrid;
        decode(encode(*c, true), blocks[b].size());
        for (std::size_t row = 0; row < blocks[b].size(); ++row) {
            const std::vector<double> want = xy_of(*blocks[b][row]);
            const std::vector<double> got = xy_of(shape_of(row));
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                if (!grid || !std::isfinite(want[i]))
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << row << " " << i;
                else
                    EXPECT_NEAR(got[i], want[i], 1e-7) << row << " " << i;
            }
            EXPECT_EQ(shape_of(row).type(), blocks[b][row]->type());
        }
    }
}

}  // namespace

namespace {

// Empty parts are part of the layout: a line of three points in seven parts is kept whole in the
// raw form, beside values a grid could hold, and a block already on a grid prices it out as it
// does values with Z.
TEST_F(HuffShapeBlock, ValueWithMorePartsThanPointsIsKeptRaw) {
    const ravel::shp_t parts = make_test_shape(3, {{}, {{1, 1}}, {}, {}, {}, {{2, 2}, {3, 3}}, {}});
    const ravel::shp_t line = make_test_shape(3, {{{0, 0}, {0.5, 0.5}, {1, 1}, {1.5, 1}}});
    make_rows({line, parts, line});
    auto c = compressor();
    append_all(*c);
    c->size_bits();
    EXPECT_FALSE(c->hasGrid);
    decode(encode(*c, true), 3);
    for (std::size_t row = 0; row < 3; ++row) {
        const ravel::shp_t& want = row == 1 ? parts : line;
        const ravel::shp_t got = shape_of(row);
        EXPECT_EQ(got, want) << row;
        EXPECT_EQ(kvd::testing::parts_of(got), kvd::testing::parts_of(want)) << row;
    }

    make_rows({line, parts});
    auto d = compressor();
    d->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    EXPECT_LT(d->append(0), kvd::shape_unholdable_bits);
    EXPECT_EQ(d->append(1), kvd::shape_unholdable_bits);
    EXPECT_EQ(slot(1)->codec, nullptr);
}

// A row a split moved to another node: a shallow copy of the moved slot, in a node view of its
// own over the given one's layout.
struct moved_row_t {
    moved_row_t(kvd::row_layout_t& layout, const kvd::node_view_t& like, const kvd::shape_handle_t& from)
        : layout(layout), row(layout, nullptr) {
        EXPECT_TRUE(layout.get_shape(row, 0, &slot));
        slot->copy(from, nullptr, false);
        view = like;
        view.rows = rows;
        view.row_count = 1;
    }
    ~moved_row_t() {
        row.present = 1;
        layout.clear_row(row);
    }
    kvd::row_layout_t& layout;
    kvd::row_t row;
    kvd::shape_handle_t* slot = nullptr;
    kvd::row_t* rows[1] = {&row};
    kvd::node_view_t view;
};

// A split moves a value coded on the block's grid to another node while the rows left are all
// absent. The block left is written and reads back; the moved value still reads through the
// grid it is coded on, whether the other node's compressor starts fresh or from this one's grid,
// or the row comes back to this compressor.
TEST_F(HuffShapeBlock, RowMovedAwayInASplitStaysReadable) {
    const ravel::shp_t line = make_test_shape(3, {{{5399990.5, 7100000.25}, {5399995.5, 7100000.5}, {5400005.5, 7100001}}});
    for (int adopter = 0; adopter < 3; ++adopter) {
        SCOPED_TRACE(adopter == 0 ? "a fresh compressor" : adopter == 1 ? "a compressor with the first one's grid" : "the first compressor");
        make_rows({std::nullopt, line});
        auto c = compressor();
        append_all(*c);
        (void)c->size_bits();
        ASSERT_TRUE(c->hasGrid);
        ASSERT_EQ(kvd::gridInfo::of(*slot(1)), static_cast<kvd::gridInfo*>(c.get()));

        moved_row_t moved(layout_, view_, *slot(1));
        view_.row_count = 1;
        c->rows_changed(1, true);
        {
            const std::vector<std::uint8_t> left = encode(*c, true);
            kvd::row_t back(layout_, nullptr);
            kvd::row_t* back_rows[] = {&back};
            kvd::node_view_t back_view = view_;
            back_view.rows = back_rows;
            auto r = compressor();
            r->set_section(&back_view);
            kvd::bit_reader_t reader(left.data(), left.size());
            EXPECT_EQ(kvd::testing::engine_error_of([&] { kvd::read_stored(*r, reader); }), "");
            kvd::shape_handle_t* absent = nullptr;
            EXPECT_FALSE(layout_.get_shape(back, 0, &absent));
            back.present = 1;
            layout_.clear_row(back);
        }

        ravel::shp_t got;
        std::unique_ptr<kvd::huffShapeCompressor> d;
        if (adopter == 2) {
            view_.row_count = 2;
            EXPECT_EQ(kvd::testing::engine_error_of([&] { c->append(1); }), "");
            got = shape_of(1);
        } else {
            d = compressor();
            d->set_section(&moved.view);
            if (adopter == 1) d->copy_statistics(*c);
            EXPECT_EQ(kvd::testing::engine_error_of([&] { d->append(0); }), "");
            EXPECT_TRUE(moved.slot->get_shape(got, nullptr));
        }
        const std::vector<double> want = xy_of(line);
        const std::vector<double> read = xy_of(got);
        ASSERT_EQ(read.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(read[i], want[i], 1e-7) << i;
    }
}

// After a split the bitmap counts the rows left only. A block whose rows left are all absent is
// the bitmap alone: compressor index 2 (8 bits), bitmap index 1 (8 bits), then 1 (some row
// absent) and 1 (every row absent). A block whose rows left are all present starts its bitmap
// with 0 (no row absent), whatever rows went. Either reads back as the rows left hold.
TEST_F(HuffShapeBlock, BitmapAfterASplitCountsTheRowsLeftOnly) {
    const ravel::shp_t line = make_test_shape(3, {{{0, 0}, {1.5, 2}, {3, 0.5}}});
    const ravel::shp_t other = make_test_shape(3, {{{4, 4}, {5, 4.5}}});
    struct bitmap_case_t {
        const char* what;
        std::vector<std::optional<ravel::shp_t>> rows;
        std::uint32_t from;
    };
    const std::vector<bitmap_case_t> cases = {
        {"rows left all absent", {std::nullopt, std::nullopt, line, other}, 2},
        {"rows left all present", {line, other, std::nullopt, line}, 2},
    };
    for (const bitmap_case_t& k : cases) {
        SCOPED_TRACE(k.what);
        make_rows(k.rows);
        auto c = compressor();
        append_all(*c);
        (void)c->size_bits();
        ASSERT_TRUE(c->hasGrid);

        std::vector<kvd::row_t*> moved_rows;
        kvd::node_view_t moved;
        auto d = split(*c, k.from, moved_rows, moved);
        const std::vector<std::uint8_t> image = encode(*c, true);
        ASSERT_GE(image.size(), 3u);
        EXPECT_EQ(image[0], 0x02);
        EXPECT_EQ(image[1], 0x01);
        if (!k.rows[0]) {
            EXPECT_EQ(image, (std::vector<std::uint8_t>{0x02, 0x01, 0x03}));
        } else {
            EXPECT_EQ(image[2] & 1, 0);
        }
        for (std::uint32_t r = 0; r < moved.row_count; ++r) d->append(r);
        const std::int32_t taken = d->size_bits();
        (void)encode(*d, true);
        // The node the rows went to counts each once, as a node given them by appends alone.
        auto e = compressor();
        e->set_section(&moved);
        for (std::uint32_t r = 0; r < moved.row_count; ++r) e->append(r);
        EXPECT_EQ(taken, e->size_bits());

        decode(image, k.from);
        for (std::uint32_t r = 0; r < k.from; ++r) {
            if (!k.rows[r]) {
                EXPECT_EQ(slot(r), nullptr);
                continue;
            }
            const std::vector<double> want = xy_of(*k.rows[r]);
            const std::vector<double> got = xy_of(shape_of(r));
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-7) << i;
        }
    }
}

// After a split moved a value coded on the grid away, the block is given a value its grid cannot
// hold and is asked for its final size and written with it. The block must not turn raw and
// choose another grid: the moved value would then read as other points. The value is priced out
// and refused by encode until the writer takes it back.
TEST_F(HuffShapeBlock, ValueTheGridCannotHoldAfterASplitLeavesTheMovedRowsGrid) {
    const ravel::shp_t line = make_test_shape(3, {{{0, 0}, {1.5, 2}, {3, 0.5}}});
    make_rows({make_test_shape(1, {{{1, 1}}}), line, make_test_shape(1, {{{0.3, 0.3}}})});
    auto c = compressor();
    view_.row_count = 2;
    append_all(*c);
    (void)c->size_bits();
    ASSERT_TRUE(c->hasGrid);
    const kvd::shape_grid_t grid = c->grid();

    // The split moves the line; the off-grid point takes its place in this node.
    moved_row_t moved(layout_, view_, *slot(1));
    view_.row_count = 1;
    c->rows_changed(1, true);
    std::swap(pointers_[1], pointers_[2]);
    view_.row_count = 2;
    EXPECT_EQ(c->append(1), kvd::shape_unholdable_bits);
    EXPECT_EQ(c->final_size_bits(), kvd::shape_unholdable_bits);
    EXPECT_EQ(kvd::testing::engine_error_of([&] { encode(*c, false); }), "shape value does not fit the column's grid");
    (void)c->size_bits();
    EXPECT_EQ(c->grid().origin_x, grid.origin_x);
    EXPECT_EQ(c->grid().step_x, grid.step_x);
    EXPECT_TRUE(c->hasGrid);

    auto d = compressor();
    d->set_section(&moved.view);
    EXPECT_EQ(kvd::testing::engine_error_of([&] { d->append(0); }), "");
    ravel::shp_t got;
    ASSERT_TRUE(moved.slot->get_shape(got, nullptr));
    EXPECT_EQ(xy_of(got), xy_of(line));

    // Taken back, the node is written as usual.
    c->undo_append(1, false);
    view_.row_count = 1;
    EXPECT_EQ(kvd::testing::engine_error_of([&] { encode(*c, true); }), "");
    std::swap(pointers_[1], pointers_[2]);
}

// A writer overfills a node with a value the grid cannot hold and splits it; the split moves
// rows away. When the value went with them, the block left holds only values on its grid: its
// size is one a node can hold again, it takes the next row at a size a node can hold and is
// written with it. When the value stays, the block still prices it out and refuses to write it.
TEST_F(HuffShapeBlock, AValuePricedOutCountsOnlyWhileASplitLeavesItInTheBlock) {
    const ravel::shp_t line = make_test_shape(3, {{{0, 0}, {1.5, 2}, {3, 0.5}}});
    const ravel::shp_t point = make_test_shape(1, {{{1, 1}}});
    const ravel::shp_t off_grid = make_test_shape(1, {{{0.3, 0.3}}});  // 0.2 from the 0.5 grid
    const ravel::shp_t next = make_test_shape(3, {{{4, 4}, {5, 4.5}}});
    struct priced_out_case_t {
        const char* what;
        std::vector<ravel::shp_t> rows;
        std::uint32_t from;  // the first row the split moves
        bool still_priced_out;
    };
    const std::vector<priced_out_case_t> cases = {
        {"the value moved alone", {line, point, off_grid}, 2, false},
        {"the value and a row before it moved", {line, point, off_grid}, 1, false},
        {"the value and a row after it moved", {line, off_grid, point}, 1, false},
        {"both values moved", {line, off_grid, point, off_grid}, 1, false},
        {"a row after the value moved", {line, off_grid, point}, 2, true},
        {"one of two values moved", {line, off_grid, point, off_grid}, 3, true},
    };
    for (const priced_out_case_t& k : cases) {
        SCOPED_TRACE(k.what);
        const auto n = static_cast<std::uint32_t>(k.rows.size());
        std::vector<std::optional<ravel::shp_t>> rows(k.rows.begin(), k.rows.end());
        rows.emplace_back(next);
        make_rows(rows);
        view_.row_count = n;
        auto c = compressor();
        c->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
        append_all(*c);
        ASSERT_EQ(c->size_bits(), kvd::shape_unholdable_bits);

        std::vector<kvd::row_t*> moved_rows;
        kvd::node_view_t moved;
        auto d = split(*c, k.from, moved_rows, moved);
        for (std::uint32_t r = 0; r < moved.row_count; ++r) EXPECT_LT(d->append(r), kvd::shape_unholdable_bits);

        if (k.still_priced_out) {
            EXPECT_EQ(c->size_bits(), kvd::shape_unholdable_bits);
            EXPECT_EQ(kvd::testing::engine_error_of([&] { encode(*c, true); }), "shape value does not fit the column's grid");
            continue;
        }
        EXPECT_LT(c->size_bits(), kvd::shape_unholdable_bits);
        pointers_[k.from] = rows_[n].get();  // the next row takes the first moved row's place
        view_.row_count = k.from + 1;
        EXPECT_LT(c->append(k.from), kvd::shape_unholdable_bits);
        std::vector<std::uint8_t> image;
        ASSERT_EQ(kvd::testing::engine_error_of([&] { image = encode(*c, true); }), "");
        decode(image, k.from + 1);
        for (std::uint32_t r = 0; r < k.from; ++r) EXPECT_EQ(xy_of(shape_of(r)), xy_of(k.rows[r])) << r;
        EXPECT_EQ(xy_of(shape_of(k.from)), xy_of(next));
    }
}

// A block without values is written as its bitmap alone, and the grid it took from a neighbour
// goes with it: a value off that grid appended next is held on a grid of its own.
TEST_F(HuffShapeBlock, BlockWithoutValuesIsTheBitmapAloneAndKeepsNoGrid) {
    make_rows({std::nullopt, std::nullopt, make_test_shape(1, {{{0.3, 0.3}}})});
    auto a = compressor();
    a->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    auto b = compressor();
    b->copy_statistics(*a);
    ASSERT_TRUE(b->hasGrid);
    view_.row_count = 2;
    append_all(*b);
    EXPECT_EQ(encode(*b, true), (std::vector<std::uint8_t>{0x02, 0x01, 0x03}));
    EXPECT_FALSE(b->hasGrid);
    view_.row_count = 3;
    EXPECT_LT(b->append(2), kvd::shape_unholdable_bits);
}

// The running estimate of a block without a grid: the fixed bits (compressor index 8, 15 more),
// the presence bitmap (index 8, then 1 bit when no row is absent, else 2 + one per row) and
// 32 + 8 bits per byte of every value. Taking the last row back takes its bytes out again.
TEST_F(HuffShapeBlock, RawEstimateCountsEveryValuesBytesUntilTakenBack) {
    ravel::shp_t z;
    z.init(ravel::shape_point_z, 1, 0);
    const double xy[] = {1, 1};
    z.set_points(xy, 1);
    ravel::shp_t zm;
    zm.init(ravel::shape_polyline_zm, 3, 1);
    const double line[] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    zm.set_points(line, 3);
    zm.parts()[0] = 0;
    zm.update_extent();
    zm.update_info();
    make_rows({z, std::nullopt, zm});
    const std::int32_t z_bits = 32 + 8 * static_cast<std::int32_t>(z.size());
    const std::int32_t zm_bits = 32 + 8 * static_cast<std::int32_t>(zm.size());
    auto c = compressor();
    EXPECT_EQ(c->append(0), 8 + 15 + (8 + 1) + z_bits);
    EXPECT_EQ(c->append(1), 8 + 15 + (8 + 2 + 2) + z_bits);
    EXPECT_EQ(c->append(2), 8 + 15 + (8 + 2 + 3) + z_bits + zm_bits);
    c->undo_append(2, false);
    EXPECT_EQ(c->size_bits(), 8 + 15 + (8 + 2 + 2) + z_bits);
    c->undo_append(1, false);
    EXPECT_EQ(c->size_bits(), 8 + 15 + (8 + 1) + z_bits);
    EXPECT_FALSE(c->hasGrid);
}

// With a grid the running estimate comes from the coders: a long value on the grid adds at least
// a bit for each of its deltas.
TEST_F(HuffShapeBlock, GridEstimateGrowsWithTheValuesPriced) {
    const ravel::shp_t polygon = long_polygon(300);
    make_rows({polygon, polygon});
    auto c = compressor();
    view_.row_count = 1;
    c->append(0);
    const std::int32_t one = c->size_bits();
    ASSERT_TRUE(c->hasGrid);
    view_.row_count = 2;
    const std::int32_t two = c->append(1);
    EXPECT_GT(two - one, 2 * 299);
    EXPECT_EQ(c->size_bits(), two);
}

// A block read back answers the size of the column it was read from.
TEST_F(HuffShapeBlock, SizeAfterADecodeIsTheSizeRead) {
    const ravel::shp_t line = make_test_shape(3, {{{0, 0}, {1.5, 2}, {3, 0.5}}});
    make_rows({line, std::nullopt, make_test_shape(1, {{{1, 1}}})});
    auto c = compressor();
    append_all(*c);
    const std::vector<std::uint8_t> image = encode(*c, true);
    const std::int32_t written = c->final_size_bits();
    EXPECT_EQ(decode(image, 3)->size_bits(), written);
}

// A statistics reset leaves every row coded on the block's grid as a plain value that reads as
// given without the block.
TEST_F(HuffShapeBlock, ResetStatisticsLeavesEveryCodedRowPlain) {
    const std::vector<ravel::shp_t> values = {make_test_shape(3, {{{0, 0}, {1.5, 2}, {3, 0.5}}}),
                                              make_test_shape(1, {{{1, 1}}}),
                                              make_test_shape(3, {{{4, 4}, {5, 4.5}}})};
    make_rows({values[0], values[1], values[2]});
    auto c = compressor();
    append_all(*c);
    (void)c->size_bits();
    ASSERT_TRUE(c->hasGrid);
    for (std::size_t r = 0; r < values.size(); ++r) ASSERT_EQ(kvd::gridInfo::of(*slot(r)), static_cast<kvd::gridInfo*>(c.get()));
    c->reset_statistics();
    c.reset();
    for (std::size_t r = 0; r < values.size(); ++r) {
        EXPECT_EQ(slot(r)->codec, nullptr) << r;
        EXPECT_EQ(xy_of(shape_of(r)), xy_of(values[r])) << r;
    }
}

}  // namespace

namespace {

// A node writer clears a block between nodes and keeps its grid: the running estimate of the
// next node counts its own rows only, as a fresh block on that grid does.
TEST_F(HuffShapeBlock, EstimateAfterAClearCountsOnlyTheRowsAppendedSince) {
    const kvd::shape_grid_t grid{true, 0, 0.5, 0, 0.5};
    make_rows({make_test_shape(3, {{{0, 0}, {40.5, -3}, {1000, 7.5}, {-250, 12}}}), std::nullopt,
               make_test_shape(8, {{{3, 3}, {9000.5, 4}}})});
    auto c = compressor();
    c->set_grid(grid);
    append_all(*c);
    const std::vector<std::optional<ravel::shp_t>> next = {make_test_shape(3, {{{1, 1}, {1.5, 1.5}, {2, 2}}}),
                                                           make_test_shape(1, {{{0.5, 0.5}}})};
    make_rows(next);
    c->clear();
    ASSERT_TRUE(c->hasGrid);
    auto fresh = compressor();
    fresh->set_grid(grid);
    for (std::uint32_t r = 0; r < 2; ++r) EXPECT_EQ(c->append(r), fresh->append(r)) << r;
    EXPECT_EQ(c->size_bits(), fresh->size_bits());
    // Written, it holds these rows only.
    decode(encode(*c, true), 2);
    for (std::size_t r = 0; r < 2; ++r) EXPECT_EQ(xy_of(shape_of(r)), xy_of(*next[r])) << r;
}

// A block that chooses its grid when asked its size prices every value it holds on that grid,
// as a block given the grid before its rows.
TEST_F(HuffShapeBlock, EstimateOnceTheGridIsChosenCountsEveryValue) {
    make_rows({make_test_shape(3, {{{0.25, 1}, {40.5, -3}, {1000, 7.5}, {-250, 12}}}), std::nullopt,
               make_test_shape(8, {{{3, 3}, {9000.5, 4}}})});
    auto c = compressor();
    append_all(*c);
    const std::int32_t bits = c->size_bits();
    ASSERT_TRUE(c->hasGrid);
    auto given = compressor();
    given->set_grid(c->grid());
    append_all(*given);
    EXPECT_EQ(bits, given->size_bits());
}

}  // namespace

namespace {

// A value with M values or IDs whose points lie on a grid keeps the whole block raw: the grid
// forms hold x and y only. The value reads back byte for byte.
TEST_F(HuffShapeBlock, ValuesWithMOrIdsOnAGridKeepTheBlockRaw) {
    const double xy[] = {0, 0, 1, 1, 2, 0.5};
    ravel::shp_t m;
    m.init(ravel::shape_polyline_m, 3, 1);
    m.set_points(xy, 3);
    for (int i = 0; i < 3; ++i) m.m_values()[i] = 10.5 + i;
    m.parts()[0] = 0;
    m.update_extent();
    m.update_info();
    ravel::shp_t ids;
    ids.init(ravel::make_shape_type(8, false, false, false, true), 3, 0);
    std::uint8_t* b = ids.get_buffer();
    for (std::size_t i = 40; i < ids.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ids.set_points(xy, 3);
    ids.update_extent();
    ids.update_info();
    const ravel::shp_t line = make_test_shape(3, {{{0, 0}, {0.5, 0.5}, {3, 1}}});
    for (const ravel::shp_t& value : {m, ids}) {
        make_rows({line, value});
        auto c = compressor();
        append_all(*c);
        c->size_bits();
        EXPECT_FALSE(c->hasGrid);
        decode(encode(*c, true), 2);
        EXPECT_EQ(shape_of(1), value);
        EXPECT_EQ(shape_of(0), line);
    }
}

// The grid is sought from the first 500 points of the block, in row order, and from 2 points
// on. Points 1 to 500 on whole units, one apart, give no step, so the block takes the fine step
// although later points lie on halves. Only the first 5 points one apart: the sample finds the
// half step, which holds them all.
TEST_F(HuffShapeBlock, GridIsSoughtFromTheFirst500PointsAndFromTwoPointsOn) {
    make_rows({make_test_shape(3, {{{1, 1}, {3, 2}}})});
    auto two = compressor();
    append_all(*two);
    two->size_bits();
    EXPECT_TRUE(two->hasGrid);

    struct sample_case_t {
        const char* what;
        std::int32_t whole;  // leading points on whole units; the others on halves
        double step_x;
    };
    const std::vector<sample_case_t> cases = {
        {"the 501st point off the sampled grid", 500, 1e-7},
        {"points 6 on halves", 5, 0.5},
    };
    for (const sample_case_t& k : cases) {
        SCOPED_TRACE(k.what);
        test_part_t first, second;
        for (std::int32_t i = 0; i < 300; ++i) first.emplace_back(i < k.whole ? i : i + 0.5, i);
        for (std::int32_t i = 300; i < 600; ++i) second.emplace_back(i < k.whole ? i : i + 0.5, i);
        make_rows({make_test_shape(8, {first}), make_test_shape(8, {second})});
        auto c = compressor();
        append_all(*c);
        c->size_bits();
        ASSERT_TRUE(c->hasGrid);
        EXPECT_EQ(c->stepX, k.step_x);
    }
}

}  // namespace

namespace {

// A block that chose its grid and is then asked its final size with a value no grid holds turns
// raw: its estimate is then that of a block that never had a grid, every value counted once.
TEST_F(HuffShapeBlock, EstimateOfABlockTurnedRawCountsEachValueOnce) {
    ravel::shp_t z;
    z.init(ravel::shape_point_z, 1, 0);
    const double xy[] = {1, 1};
    z.set_points(xy, 1);
    const std::vector<std::optional<ravel::shp_t>> rows = {make_test_shape(3, {{{0, 0}, {0.5, 0.5}, {3, 1}}}),
                                                           make_test_shape(1, {{{2, 2}}}), z};
    make_rows(rows);
    auto c = compressor();
    view_.row_count = 2;
    append_all(*c);
    (void)c->size_bits();
    ASSERT_TRUE(c->hasGrid);
    view_.row_count = 3;
    EXPECT_EQ(c->append(2), kvd::shape_unholdable_bits);
    (void)c->final_size_bits();
    ASSERT_FALSE(c->hasGrid);
    auto raw = compressor();
    append_all(*raw);
    EXPECT_EQ(c->size_bits(), raw->size_bits());
    EXPECT_FALSE(raw->hasGrid);
}

}  // namespace

namespace {

// The running estimate of a block on a grid prices every field of a value as it is appended.
// A block of single points is estimated near the size it is written at. The deltas and part
// lengths of longer values are priced without building their codes (a delta whose length class
// has no code yet costs 65 bits), so such blocks are estimated at no less than they are written.
TEST_F(HuffShapeBlock, RunningEstimatePricesEveryFieldOfAValue) {
    std::uint32_t state = 99;
    auto next = [&](std::uint32_t range) {
        state = state * 1103515245u + 12345u;
        return static_cast<std::int32_t>((state >> 8) % range);
    };
    struct estimate_case_t {
        const char* what;
        std::function<ravel::shp_t(std::int32_t)> value;
        bool near;  // else at least the written size
    };
    const std::vector<estimate_case_t> cases = {
        {"points far apart", [&](std::int32_t) { return make_test_shape(1, {{{next(1000000) * 0.5, next(1000000) * 0.5}}}); }, true},
        {"lines of two points",
         [&](std::int32_t) { return make_test_shape(3, {{{0, 0}, {next(1000000) * 0.5, next(1000000) * 0.5}}}); }, false},
        {"lines of many parts",
         [&](std::int32_t) {
             std::vector<test_part_t> parts;
             const std::int32_t p = 1 + next(40);
             for (std::int32_t k = 0; k < p; ++k) parts.push_back({{2.0 * k, 2.0 * k}, {2.0 * k + 1, 2.0 * k + 1}});
             return make_test_shape(3, parts);
         },
         false},
    };
    for (const estimate_case_t& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::optional<ravel::shp_t>> rows;
        for (std::int32_t i = 0; i < 80; ++i) rows.emplace_back(k.value(i));
        make_rows(rows);
        auto c = compressor();
        c->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
        append_all(*c);
        const std::int32_t estimate = c->size_bits();
        const std::int32_t exact = c->final_size_bits();
        if (k.near)
            EXPECT_NEAR(estimate, exact, exact / 10);
        else
            EXPECT_GE(estimate, exact);
    }
}

}  // namespace

namespace {

// Counts start over on a clear and on a statistics reset, whatever the block held: values kept
// raw, a value priced out, or a column read from storage (which takes rows again after a clear).
TEST_F(HuffShapeBlock, ClearAndResetStartTheCountsOver) {
    ravel::shp_t z;
    z.init(ravel::shape_point_z, 1, 0);
    const double xy[] = {1, 1};
    z.set_points(xy, 1);
    const ravel::shp_t off_grid = make_test_shape(1, {{{0.3, 0.3}}});
    const ravel::shp_t line = make_test_shape(3, {{{0, 0}, {1.5, 2}, {3, 0.5}}});
    struct start_over_t {
        const char* what;
        std::vector<std::optional<ravel::shp_t>> before;
        bool grid;        // the block is given the grid (0, 0.5, 0, 0.5) first
        bool decoded;     // the block is read back from what it wrote before
        bool reset;       // reset_statistics, else clear
    };
    const std::vector<start_over_t> cases = {
        {"raw values, cleared", {z, line}, false, false, false},
        {"raw values, reset", {z, line}, false, false, true},
        {"a value priced out, cleared", {line, off_grid}, true, false, false},
        {"read from storage, cleared", {line, std::nullopt, z}, false, true, false},
    };
    for (const start_over_t& k : cases) {
        SCOPED_TRACE(k.what);
        make_rows(k.before);
        auto c = compressor();
        if (k.grid) c->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
        append_all(*c);
        kvd::huffShapeCompressor* block = c.get();
        if (k.decoded) block = decode(encode(*c, true), k.before.size());
        const std::vector<std::optional<ravel::shp_t>> after = {line, std::nullopt};
        make_rows(after);
        if (k.reset)
            block->reset_statistics();
        else
            block->clear();
        auto fresh = compressor();
        if (k.grid) fresh->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
        for (std::uint32_t r = 0; r < 2; ++r) {
            std::int32_t bits = 0;
            EXPECT_EQ(kvd::testing::engine_error_of([&] { bits = block->append(r); }), "") << r;
            EXPECT_EQ(bits, fresh->append(r)) << r;
        }
        EXPECT_EQ(block->size_bits(), fresh->size_bits());
    }
}

// A block takes a neighbour's grid only while it holds no row: the grid its rows are coded on
// stays.
TEST_F(HuffShapeBlock, GridOfANeighbourIsTakenOnlyByABlockWithoutRows) {
    make_rows({make_test_shape(3, {{{0, 0}, {1.5, 2}, {3, 0.5}}})});
    auto a = compressor();
    a->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    append_all(*a);
    auto b = compressor();
    b->set_grid(kvd::shape_grid_t{true, 1, 0.25, 1, 0.25});
    a->copy_statistics(*b);
    EXPECT_EQ(a->grid().step_x, 0.5);
    EXPECT_EQ(a->grid().origin_x, 0);
    EXPECT_EQ(xy_of(shape_of(0)), (std::vector<double>{0, 0, 1.5, 2, 3, 0.5}));
}

// A saved row is priced as the value it holds; one on a grid this block cannot hold is priced
// out until the writer takes it back.
TEST_F(HuffShapeBlock, SavedRowsArePricedAsTheirValues) {
    const ravel::shp_t line = make_test_shape(3, {{{0, 0}, {1.5, 2}, {3, 0.5}}});
    make_rows({line, make_test_shape(3, {{{0, 0}, {1.25, 2}}})});
    auto neighbour = compressor();
    neighbour->set_grid(kvd::shape_grid_t{true, 0, 0.25, 0, 0.25});
    append_all(*neighbour);
    auto c = compressor();
    c->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    auto plain = compressor();
    plain->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    EXPECT_EQ(c->append_saved(0), plain->append(0));
    EXPECT_EQ(slot(0)->first_x, 0);
    EXPECT_EQ(slot(0)->first_y, 0);
    EXPECT_EQ(c->size_bits(), plain->size_bits());
    EXPECT_EQ(c->append_saved(1), kvd::shape_unholdable_bits);
    EXPECT_EQ(c->size_bits(), kvd::shape_unholdable_bits);
    c->undo_append(1, false);
    EXPECT_EQ(c->size_bits(), plain->size_bits());
}

// A row coded on a grid keeps its first point.
TEST_F(HuffShapeBlock, CodedRowKeepsItsFirstPoint) {
    make_rows({make_test_shape(1, {{{1.5, 2}}}), make_test_shape(3, {{{-3, 7.5}, {1, 1}}})});
    auto c = compressor();
    c->set_grid(kvd::shape_grid_t{true, 0.5, 0.5, -1, 0.5});
    append_all(*c);
    for (const auto& [row, x, y] : {std::tuple{0, 1.5, 2.0}, std::tuple{1, -3.0, 7.5}}) {
        ASSERT_EQ(slot(row)->codec, static_cast<kvd::shape_codec_t*>(c.get()));
        EXPECT_EQ(slot(row)->first_x, x) << row;
        EXPECT_EQ(slot(row)->first_y, y) << row;
    }
}

// The running estimate of a block on a grid before any value: the fixed bits (compressor index
// 8, 271 more), the presence bitmap (index 8, then 1 1: every row absent) and the eleven empty
// coders, 3 bits each.
TEST_F(HuffShapeBlock, GridEstimateWithoutValuesIsTheFixedBitsAndEmptyCoders) {
    make_rows({std::nullopt, std::nullopt});
    auto c = compressor();
    c->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    EXPECT_EQ(c->append(0), 8 + 271 + (8 + 2) + 11 * 3);
    EXPECT_EQ(c->append(1), 8 + 271 + (8 + 2) + 11 * 3);
}

// A saved row coded on a grid is refused by a block without one.
TEST_F(HuffShapeBlock, SavedRowIsRefusedByABlockWithoutAGrid) {
    make_rows({make_test_shape(3, {{{0, 0}, {1.5, 2}, {3, 0.5}}})});
    auto a = compressor();
    a->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
    append_all(*a);
    auto b = compressor();
    EXPECT_EQ(raised_text([&] { b->append_saved(0); }), "bad compressedFlag in huffShapeCompressor");
}

// A plain value whose first part does not start at point 0 is refused when coded on a grid, and
// so is one whose part starts fall back or pass its points.
TEST_F(HuffShapeBlock, PlainValueWhosePartsDoNotStartAtZeroIsRefused) {
    struct parts_case_t {
        std::vector<test_part_t> parts;
        std::vector<std::int32_t> starts;
    };
    const test_part_t two = {{0, 0}, {1.5, 2}};
    const std::vector<parts_case_t> cases = {
        {{two, {{3, 0.5}, {4, 4}}}, {1, 2}},
        {{{{0, 0}, {1.5, 2}, {3, 0.5}}}, {1}},
        {{two, {{3, 0.5}, {4, 4}}}, {0, 5}},
        {{two, {{3, 0.5}}, {{4, 4}}}, {0, 2, 1}},
    };
    for (const parts_case_t& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.starts));
        ravel::shp_t line = make_test_shape(3, k.parts);
        for (std::size_t i = 0; i < k.starts.size(); ++i) line.parts()[i] = k.starts[i];
        make_rows({line});
        auto c = compressor();
        c->set_grid(kvd::shape_grid_t{true, 0, 0.5, 0, 0.5});
        EXPECT_EQ(kvd::testing::engine_error_of([&] { c->append(0); }), "damaged shape value");
    }
}

// A plain value whose buffer is shorter than its header says is refused when appended.
TEST_F(HuffShapeBlock, DamagedPlainValueIsRefusedWhenAppended) {
    make_rows({make_test_shape(8, {{{1, 2}, {3, 4}, {5, 6}}})});
    slot(0)->size = 48;  // the header's three points need 88 bytes
    auto c = compressor();
    EXPECT_EQ(kvd::testing::engine_error_of([&] { c->append(0); }), "damaged shape value");
    slot(0)->size = 88;
}

}  // namespace
