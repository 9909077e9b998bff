// The standard shape column's stored layout read back field by field: the order of the grid's
// doubles and of the run headers, the rows' fields on a grid, and the page references of values
// kept in the page chain (a first page shared with the value before is one bit).
#include "db/compress/std_shape_compressor.h"

#include "db/compress/blob_chain.h"
#include "db/compress/shape_grid.h"
#include "db/compress/tests/huff_shape_test_support.h"
#include "db/compress/value_stats.h"
#include "db/storage/server_trx.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using huff_shape_test::bits_t;
using huff_shape_test::long_polygon;
using kvd::testing::make_test_shape;
using kvd::testing::parts_of;
using kvd::testing::point_of;
using kvd::testing::test_part_t;

std::vector<std::uint8_t> encode_column(kvd::stdACompressor& c) {
    std::vector<std::uint8_t> image(1 << 20);
    kvd::bit_writer_t writer(image.data(), image.size());
    (void)c.final_size_bits();
    kvd::write_stored(c, writer);
    image.resize(writer.finish());
    return image;
}

// One value of a run read on its own.
template <typename Run, typename T>
T next_value(Run& run, kvd::bit_reader_t& reader) {
    T v{};
    run.read_values(reader, &v, 1, sizeof v);
    return v;
}

// The column's run headers and grid, read in the stored order: type, point count, part count;
// on a grid first x, first y, point x, point y (64-bit), the origin and step doubles, then sizes,
// first-page offsets, first pages and last pages; then the part lengths.
struct column_head_t {
    kvd::value_stats32_t type, points, parts, sizes, offsets, first_pages, last_pages, lengths;
    kvd::value_stats64_t first_x, first_y, delta_x, delta_y;
    double origin_x = 0, origin_y = 0, step_x = 0, step_y = 0;

    explicit column_head_t(kvd::bit_reader_t& r) {
        type.read_header(r);
        points.read_header(r);
        parts.read_header(r);
        first_x.read_header(r);
        first_y.read_header(r);
        delta_x.read_header(r);
        delta_y.read_header(r);
        origin_x = std::bit_cast<double>(r.get_u64());
        origin_y = std::bit_cast<double>(r.get_u64());
        step_x = std::bit_cast<double>(r.get_u64());
        step_y = std::bit_cast<double>(r.get_u64());
        sizes.read_header(r);
        offsets.read_header(r);
        first_pages.read_header(r);
        last_pages.read_header(r);
        lengths.read_header(r);
    }
};

class StdShapeLayout : public huff_shape_test::ShapeColumn {};

// A polyline of 100 points in parts of 40 and 60 (x steps 5 and 10, y steps 0.25 and 0.5: a grid
// of 0.5 by 0.25 from (3, -2)), a row without a value and one point on that grid.
TEST_F(StdShapeLayout, GriddedBlockStoresItsFieldsInTheLayoutOrder) {
    test_part_t first, second;
    double x = 3, y = -2;
    for (int i = 0; i < 100; ++i) {
        (i < 40 ? first : second).emplace_back(x, y);
        x += i % 2 == 0 ? 5 : 10;
        y += i % 2 == 0 ? 0.25 : 0.5;
    }
    make_rows({make_test_shape(3, {first, second}), std::nullopt, make_test_shape(1, {{{6.5, -1.25}}})});
    kvd::stdShapeCompressor1 c;
    c.set_column(0);
    c.set_section(&view_);
    for (std::uint32_t r = 0; r < 3; ++r) c.append(r);
    const std::vector<std::uint8_t> image = encode_column(c);
    ASSERT_TRUE(c.hasGrid);

    kvd::bit_reader_t r(image.data(), image.size());
    EXPECT_EQ(r.get_varint(), 3u);
    EXPECT_EQ(r.get_varint(), 1u);  // presence bitmap index
    EXPECT_EQ(r.get_bits(2), 1u);   // 1 then 0: some rows absent
    EXPECT_EQ(r.get_bits(3), 5u);   // rows 0 and 2 present, row 1 absent
    EXPECT_EQ(r.get_bits(1), 1u);   // G
    column_head_t h(r);
    EXPECT_EQ(h.origin_x, 3);
    EXPECT_EQ(h.origin_y, c.originY);
    EXPECT_EQ(h.step_x, 0.5);
    EXPECT_EQ(h.step_y, 0.25);
    EXPECT_EQ(h.origin_x, c.originX);
    const auto gy = [&](double v) { return static_cast<std::int64_t>(std::floor((v - h.origin_y) / 0.25 + 0.5)); };

    // The polyline: counts, first grid point, in-stream bit, x deltas, y deltas, part length.
    EXPECT_EQ((next_value<kvd::value_stats32_t, std::int32_t>(h.type, r)), 3);
    EXPECT_EQ((next_value<kvd::value_stats32_t, std::int32_t>(h.points, r)), 100);
    EXPECT_EQ((next_value<kvd::value_stats32_t, std::int32_t>(h.parts, r)), 2);
    EXPECT_EQ((next_value<kvd::value_stats64_t, std::int64_t>(h.first_x, r)), 0);
    EXPECT_EQ((next_value<kvd::value_stats64_t, std::int64_t>(h.first_y, r)), gy(-2));
    EXPECT_EQ(r.get_bits(1), 0u);
    std::vector<std::int64_t> dx(99), dy(99);
    h.delta_x.read_values(r, dx.data(), 99, 8);
    h.delta_y.read_values(r, dy.data(), 99, 8);
    for (std::size_t i = 0; i < 99; ++i) {
        EXPECT_EQ(dx[i], i % 2 == 0 ? 10 : 20) << i;
        EXPECT_EQ(dy[i], i % 2 == 0 ? 1 : 2) << i;
    }
    EXPECT_EQ((next_value<kvd::value_stats32_t, std::int32_t>(h.lengths, r)), 40);

    // The point: its counts and grid point; no deltas, no part lengths.
    EXPECT_EQ((next_value<kvd::value_stats32_t, std::int32_t>(h.type, r)), 1);
    EXPECT_EQ((next_value<kvd::value_stats32_t, std::int32_t>(h.points, r)), 1);
    EXPECT_EQ((next_value<kvd::value_stats32_t, std::int32_t>(h.parts, r)), 0);
    EXPECT_EQ((next_value<kvd::value_stats64_t, std::int64_t>(h.first_x, r)), 7);
    EXPECT_EQ((next_value<kvd::value_stats64_t, std::int64_t>(h.first_y, r)), gy(-1.25));
    EXPECT_EQ(r.get_bits(1), 0u);
    EXPECT_EQ((r.bit_position() + 7) / 8, image.size());
}

// A one-row block written field by field: two points on the grid origin (10, 20), step (0.5,
// 0.25); every run holds a single value (width 0), so the values take no bits.
TEST_F(StdShapeLayout, HandWrittenGriddedBlockPlacesItsPointsFromOriginAndStep) {
    bits_t b;
    const auto header = [&](int bits, std::int64_t base) {
        b.put(0, 1);  // no escapes
        b.put(1, 1);  // offsets from the minimum
        b.put(0, 6);  // width 0
        b.put(static_cast<std::uint64_t>(base), bits);
    };
    b.put(3, 8);  // compressor index
    b.put(1, 8);  // presence bitmap index
    b.put(0, 1);  // no row absent
    b.put(1, 1);  // G
    header(32, 8);   // type: multipoint
    header(32, 2);   // points
    header(32, 0);   // parts
    header(64, 3);   // first grid x
    header(64, 4);   // first grid y
    header(64, 2);   // x deltas
    header(64, -1);  // y deltas
    b.put_double(10);
    b.put_double(20);
    b.put_double(0.5);
    b.put_double(0.25);
    for (int i = 0; i < 5; ++i) header(32, 0);  // sizes, offsets, first pages, last pages, part lengths
    b.put(0, 1);                                 // the row: in the stream
    empty_rows(1);
    kvd::stdShapeCompressor1 c;
    c.set_column(0);
    c.set_section(&view_);
    kvd::bit_reader_t reader(b.bytes().data(), b.bytes().size());
    kvd::read_stored(c, reader);
    EXPECT_EQ(reader.bit_position(), b.count());
    EXPECT_EQ(c.originX, 10);
    EXPECT_EQ(c.originY, 20);
    EXPECT_EQ(c.stepX, 0.5);
    EXPECT_EQ(c.stepY, 0.25);
    ravel::shp_t shape;
    ASSERT_TRUE(slot(0)->get_shape(shape, nullptr));
    EXPECT_EQ(shape.type(), 8);
    ASSERT_EQ(shape.num_points(), 2);
    EXPECT_EQ(point_of(shape, 0), (std::pair<double, double>{11.5, 21}));
    EXPECT_EQ(point_of(shape, 1), (std::pair<double, double>{12.5, 20.75}));
}

// A node whose first entry is a link: the column codes only the rows after it. With the link
// row's 150 points the node would pass the 100 that choose a grid while appending; its 61 data
// points choose one only at the final count, and its block is the block of the data rows alone.
TEST_F(StdShapeLayout, LeadingLinkEntryIsNeitherCodedNorCounted) {
    test_part_t far, line;
    for (int i = 0; i < 150; ++i) far.emplace_back(M_PI * i, std::sqrt(2.0) * i);
    for (int i = 0; i < 60; ++i) line.emplace_back(0.5 * i, 0.25 * i * i);
    const ravel::shp_t link = make_test_shape(8, {far});
    const std::vector<std::optional<ravel::shp_t>> data = {make_test_shape(3, {line}), std::nullopt,
                                                           make_test_shape(1, {{{7, 8}}})};
    const auto encode_rows = [&](bool with_link) {
        std::vector<std::optional<ravel::shp_t>> rows = data;
        if (with_link) rows.insert(rows.begin(), link);
        make_rows(rows);
        view_.leading_link = with_link ? 1 : 0;
        kvd::stdShapeCompressor1 c;
        c.set_column(0);
        c.set_section(&view_);
        for (std::uint32_t r = view_.first_data_row(); r < view_.row_count; ++r) c.append(r);
        EXPECT_FALSE(c.hasGrid);
        std::vector<std::uint8_t> image = encode_column(c);
        EXPECT_TRUE(c.hasGrid);
        if (with_link) {
            EXPECT_EQ(slot(0)->codec, nullptr);
            EXPECT_EQ(parts_of(shape_of(0)), parts_of(link));
        }
        clear_rows();
        return image;
    };
    const std::vector<std::uint8_t> image = encode_rows(true);
    EXPECT_EQ(image, encode_rows(false));

    // Read back under a link entry: the link row's slot is left as it was.
    empty_rows(4);
    view_.leading_link = 1;
    kvd::stdShapeCompressor1 c;
    c.set_column(0);
    c.set_section(&view_);
    kvd::bit_reader_t reader(image.data(), image.size());
    kvd::read_stored(c, reader);
    EXPECT_EQ(slot(0)->codec, nullptr);
    EXPECT_EQ(slot(0)->data, nullptr);
    EXPECT_EQ(parts_of(shape_of(1)), parts_of(*data[0]));
    EXPECT_EQ(slot(2), nullptr);
    EXPECT_EQ(parts_of(shape_of(3)), parts_of(*data[2]));
    clear_rows();
}

class StdShapeAuditStorage : public huff_shape_test::HuffShapeStorage {};

// Three values too large for the node go to the page chain one after the other: the first fits
// one page and says so with the bit 1 after its first page; each later one starts in the last
// page of the one before and says so with the single bit 1, and the second (of two parts) names
// its own last page.
TEST_P(StdShapeAuditStorage, PagedValuesStoreTheirReferencesAndShareAPageByOneBit) {
    const ravel::shp_t given[] = {long_polygon(700), huff_shape_test::two_part_polygon(1200), long_polygon(900)};
    kvd::server_trx_t trx(*cache_);
    node_->view_.cache = cache_.get();
    node_->view_.trx = &trx;
    node_->make_rows({given[0], given[1], given[2]});
    kvd::stdShapeCompressor1 c;
    c.set_column(0);
    c.set_section(&node_->view_);
    for (std::uint32_t r = 0; r < 3; ++r) c.append(r);
    const std::vector<std::uint8_t> image = encode_column(c);
    ASSERT_TRUE(c.hasGrid);
    const kvd::shape_handle_t* slots[] = {node_->slot(0), node_->slot(1), node_->slot(2)};
    for (const kvd::shape_handle_t* s : slots) ASSERT_TRUE(s->stored);
    ASSERT_EQ(slots[0]->pages.first_page, slots[0]->pages.last_page);
    ASSERT_EQ(slots[1]->pages.first_page, slots[0]->pages.last_page);
    ASSERT_NE(slots[1]->pages.first_page, slots[1]->pages.last_page);
    ASSERT_EQ(slots[2]->pages.first_page, slots[1]->pages.last_page);

    kvd::bit_reader_t r(image.data(), image.size());
    EXPECT_EQ(r.get_varint(), 3u);
    EXPECT_EQ(r.get_varint(), 1u);
    EXPECT_EQ(r.get_bits(1), 0u);  // no row absent
    EXPECT_EQ(r.get_bits(1), 1u);  // G
    column_head_t h(r);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const kvd::shape_handle_t& s = *slots[i];
        EXPECT_EQ((next_value<kvd::value_stats32_t, std::int32_t>(h.type, r)), 5);
        EXPECT_EQ((next_value<kvd::value_stats32_t, std::int32_t>(h.points, r)), given[i].num_points());
        EXPECT_EQ((next_value<kvd::value_stats32_t, std::int32_t>(h.parts, r)), given[i].num_parts());
        EXPECT_EQ((next_value<kvd::value_stats64_t, std::int64_t>(h.first_x, r)), s.grid_x);
        EXPECT_EQ((next_value<kvd::value_stats64_t, std::int64_t>(h.first_y, r)), s.grid_y);
        EXPECT_EQ(r.get_bits(1), 1u);  // P
        EXPECT_EQ((next_value<kvd::value_stats32_t, std::uint32_t>(h.sizes, r)), s.size);
        EXPECT_EQ((next_value<kvd::value_stats32_t, std::uint32_t>(h.offsets, r)), s.pages.start_offset);
        if (i == 0) {
            EXPECT_EQ(r.get_bits(1), 0u);
            EXPECT_EQ((next_value<kvd::value_stats32_t, std::uint32_t>(h.first_pages, r)), s.pages.first_page);
        } else {
            EXPECT_EQ(r.get_bits(1), 1u);  // the last page of the value before
        }
        if (s.pages.last_page == s.pages.first_page) {
            EXPECT_EQ(r.get_bits(1), 1u);
        } else {
            EXPECT_EQ(r.get_bits(1), 0u);
            EXPECT_EQ((next_value<kvd::value_stats32_t, std::uint32_t>(h.last_pages, r)), s.pages.last_page);
        }
    }
    EXPECT_EQ((r.bit_position() + 7) / 8, image.size());

    // The two-part value's own stream in its pages: x and y headers, the part header and the
    // first part's length, then each point's x and y deltas in turn.
    {
        const kvd::shape_handle_t& s = *slots[1];
        std::vector<std::uint8_t> bytes(s.size);
        ASSERT_TRUE((kvd::blob_pages_t{*cache_, &trx}.read(s.pages, s.size, bytes.data())));
        const std::vector<double> xy = huff_shape_test::xy_of(given[1]);
        const kvd::grid_points_t want = kvd::snap_points(c.grid(), xy.data(), 1200);
        EXPECT_EQ(want.first_x, s.grid_x);
        EXPECT_EQ(want.first_y, s.grid_y);
        kvd::bit_reader_t v(bytes.data(), bytes.size());
        kvd::value_stats64_t x, y;
        kvd::value_stats32_t lengths;
        x.read_header(v);
        y.read_header(v);
        lengths.read_header(v);
        EXPECT_EQ((next_value<kvd::value_stats32_t, std::int32_t>(lengths, v)), 600);
        for (std::size_t p = 0; p < 1199; ++p) {
            ASSERT_EQ((next_value<kvd::value_stats64_t, std::int64_t>(x, v)), want.deltas[2 * p]) << p;
            ASSERT_EQ((next_value<kvd::value_stats64_t, std::int64_t>(y, v)), want.deltas[2 * p + 1]) << p;
        }
        EXPECT_EQ((v.bit_position() + 7) / 8, bytes.size());
    }

    // Each value's own stream in its pages rebuilds it.
    for (int i = 0; i < 3; ++i) {
        ravel::shp_t got;
        ASSERT_TRUE(node_->slot(static_cast<std::size_t>(i))->get_shape(got, nullptr));
        const std::vector<test_part_t> want = parts_of(given[i]);
        const std::vector<test_part_t> have = parts_of(got);
        ASSERT_EQ(have.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(have[k].size(), want[k].size());
            for (std::size_t p = 0; p < want[k].size(); ++p) {
                EXPECT_NEAR(have[k][p].first, want[k][p].first, 1e-7) << k << " " << p;
                EXPECT_NEAR(have[k][p].second, want[k][p].second, 1e-7) << k << " " << p;
            }
        }
    }
    node_->make_rows({});
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
}

INSTANTIATE_TEST_SUITE_P(Storages, StdShapeAuditStorage,
                         testing::Values(huff_shape_test::storage_case_t{"page8192", 8192, false}),
                         [](const testing::TestParamInfo<huff_shape_test::storage_case_t>& i) { return std::string(i.param.name); });

}  // namespace
