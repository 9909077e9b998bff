// Field values read from rows whose column a column compressor coded: shapes coded on the
// column's own grid, and blobs kept in a page chain.
#include "db/compress/field_readers.h"

#include "db/compress/blob_chain.h"
#include "db/compress/blob_compressors.h"
#include "db/compress/compressor.h"
#include "db/compress/shape_clipper.h"
#include "db/compress/shape_grid_info.h"
#include "db/compress/shape_reader.h"
#include "db/compress/tests/huff_shape_test_support.h"
#include "db/compress/tests/grid_point_reader.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/shape_slot.h"
#include "db/engine/slots.h"
#include "db/engine/variant.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kvd {
namespace {

using testing::make_test_shape;
using testing::point_of;

// Rows of two columns, an int and the column the readers take (column 1), with a compressor of
// the factory coding column 1.
class two_column_node_t {
public:
    explicit two_column_node_t(std::int32_t type) : types_{column_int, type}, layout_(2, types_) {
        view_.layout = &layout_;
        view_.arena = &arena_;
    }
    ~two_column_node_t() {
        clear_rows();
        if (compressor_ != nullptr) {
            compressor_->~stdACompressor();
            kvd_free(compressor_);
        }
    }

    void make_rows(std::size_t n) {
        clear_rows();
        for (std::size_t i = 0; i < n; ++i) rows_.push_back(std::make_unique<row_t>(layout_, nullptr));
        pointers_.clear();
        for (auto& r : rows_) pointers_.push_back(r.get());
        view_.row_count = static_cast<std::uint32_t>(n);
        view_.rows = pointers_.data();
    }
    void clear_rows() {
        for (auto& r : rows_) {
            r->present = 2;  // every column's slot is released
            layout_.clear_row(*r);
        }
        rows_.clear();
    }
    // A fresh compressor of the family and index for column 1 (the last one is destroyed).
    stdACompressor& compressor(compressor_family_t family, std::int32_t index) {
        install_compressor_factory();
        if (compressor_ != nullptr) {
            compressor_->~stdACompressor();
            kvd_free(compressor_);
        }
        compressor_ = create_compressor(family, index);
        compressor_->set_column(1);
        compressor_->set_section(&view_);
        return *compressor_;
    }
    // Rows holding the given shapes in column 1 (borrowed: the shapes outlive the rows).
    void set_shapes(const std::vector<const ravel::shp_t*>& shapes) {
        make_rows(shapes.size());
        for (std::size_t r = 0; r < shapes.size(); ++r) {
            shape_handle_t given{};
            given.assign(*shapes[r]);
            EXPECT_TRUE(layout_.set_shape(*rows_[r], 1, given));
        }
    }
    // Rows holding the given bytes in column 1 (borrowed), none for a null entry.
    void set_blobs(const std::vector<const std::vector<std::uint8_t>*>& values) {
        make_rows(values.size());
        for (std::size_t r = 0; r < values.size(); ++r) {
            if (values[r] == nullptr) {
                layout_.set_present(*rows_[r], 1, false);
                continue;
            }
            blob_handle_t given{};
            given.assign(values[r]->data(), static_cast<std::uint32_t>(values[r]->size()), nullptr, false);
            EXPECT_TRUE(layout_.set_blob(*rows_[r], 1, given));
        }
    }
    shape_handle_t* shape_slot(std::size_t r) {
        shape_handle_t* s = nullptr;
        return layout_.get_shape(*rows_[r], 1, &s) ? s : nullptr;
    }
    blob_handle_t* blob_slot(std::size_t r) {
        blob_handle_t* s = nullptr;
        return layout_.get_blob(*rows_[r], 1, &s) ? s : nullptr;
    }
    // The rows coded by a fresh compressor of the family and index, then decoded into fresh rows
    // by another: their slots are then coded as a stored node's are.
    void code_and_read_back(compressor_family_t family, std::int32_t index) {
        const std::size_t n = rows_.size();
        compressor(family, index);
        append_all();
        const std::vector<std::uint8_t> image = encode();
        make_rows(n);
        compressor(family, index);
        decode(image);
    }
    void append_all() {
        for (std::uint32_t r = 0; r < view_.row_count; ++r) compressor_->append(r);
    }
    std::vector<std::uint8_t> encode() {
        std::vector<std::uint8_t> image(1 << 16);
        bit_writer_t writer(image.data(), image.size());
        compressor_->final_size_bits();
        write_stored(*compressor_, writer);
        image.resize(writer.finish());
        return image;
    }
    void decode(const std::vector<std::uint8_t>& image) {
        bit_reader_t reader(image.data(), image.size());
        read_stored(*compressor_, reader);
    }
    kvd_variant_t read(std::size_t row, const ravel::bbox_t& window, double tolerance, storage* store,
                       server_trx_t* trx) {
        field_reader_context_t c;
        c.layout = &layout_;
        c.row = rows_[row].get();
        c.arena = &arena_;
        c.store = store;
        c.trx = trx;
        c.window = window;
        c.tolerance = tolerance;
        kvd_variant_t out(std::int32_t{-1});
        field_readers[types_[1]](c, out);
        return out;
    }

    std::int32_t types_[2];
    row_layout_t layout_;
    std::vector<std::unique_ptr<row_t>> rows_;
    std::vector<row_t*> pointers_;
    node_view_t view_;
    arena_t arena_;
    stdACompressor* compressor_ = nullptr;
};

ravel::bbox_t window_of(double xmin, double xmax, double ymin, double ymax) {
    ravel::bbox_t w;
    w.state = ravel::bbox_t::finite;
    w.xmin = xmin;
    w.xmax = xmax;
    w.ymin = ymin;
    w.ymax = ymax;
    return w;
}

// The cut value's points match the given ones, each coordinate within `within`.
void expect_points_near(const kvd_variant_t& v, const std::vector<std::pair<double, double>>& want, double within) {
    ASSERT_EQ(v.type(), kvd_shape);
    const ravel::shp_t& got = v.Get<ravel::shp_t>();
    ASSERT_EQ(got.num_points(), static_cast<std::int32_t>(want.size()));
    for (std::int32_t i = 0; i < got.num_points(); ++i) {
        EXPECT_NEAR(point_of(got, i).first, want[static_cast<std::size_t>(i)].first, within) << i;
        EXPECT_NEAR(point_of(got, i).second, want[static_cast<std::size_t>(i)].second, within) << i;
    }
}

struct shape_column_case_t {
    const char* name;
    std::int32_t index;  // in the shape family: 1 standard, 2 Huffman
};

void PrintTo(const shape_column_case_t& c, std::ostream* out) { *out << c.name; }

class FieldReaderCodedShape : public ::testing::TestWithParam<shape_column_case_t> {};

// A value coded on its column's grid is read on that grid, not on the grid of a third of the
// tolerance from the window's corner. With a tolerance of 0.3 and the window from 0.05, the
// latter would move 1.23456 to 1.25; on the column's grid every point of the line stays where
// it was. A standard column's value gives its points too (the reader walks its grid points).
// A second row of 60 points gives the standard column enough points to choose a grid. The
// column chooses each axis's step on its own (here 1e-7 for x, 3e-5 for y): the line's last
// point, 3.3 units above the one before, is far beyond the tolerance, though fewer y steps away
// than the tolerance holds x steps.
TEST_P(FieldReaderCodedShape, ValueCodedOnTheColumnsGridIsCutOnThatGrid) {
    const ravel::shp_t line = make_test_shape(3, {{{1.23456, 2.34567}, {4.56789, 2.34567}, {4.56789, 5.67891}}});
    testing::test_part_t many;
    for (int i = 0; i < 60; ++i) many.push_back({1.23456 + 0.01 * i, 7.5});
    const ravel::shp_t points = make_test_shape(8, {many});
    two_column_node_t node(column_shape);
    node.set_shapes({&line, &points});
    node.code_and_read_back(family_shape, GetParam().index);
    const gridInfo* info = gridInfo::of(*node.shape_slot(0));
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(info->hasGrid);
    ASSERT_LT(info->stepX, info->stepY);
    ASSERT_LT((5.67891 - 2.34567) / info->stepY, 0.3 / info->stepX);

    expect_points_near(node.read(0, window_of(0.05, 10, 0.05, 10), 0.3, nullptr, nullptr),
                       {{1.23456, 2.34567}, {4.56789, 2.34567}, {4.56789, 5.67891}}, 1e-6);
    // Cut by the window: the part from x = 3 on.
    expect_points_near(node.read(0, window_of(3, 10, 0.05, 10), 0.3, nullptr, nullptr),
                       {{3, 2.34567}, {4.56789, 2.34567}, {4.56789, 5.67891}}, 1e-6);
    // Wholly outside: no value.
    EXPECT_EQ(node.read(0, window_of(20, 30, 20, 30), 0.3, nullptr, nullptr).type(), kvd_empty);
}

INSTANTIATE_TEST_SUITE_P(ShapeColumns, FieldReaderCodedShape,
                         ::testing::Values(shape_column_case_t{"standard", 1}, shape_column_case_t{"huffman", 2}),
                         [](const ::testing::TestParamInfo<shape_column_case_t>& info) {
                             return std::string(info.param.name);
                         });

// A standard column of too few points for a grid keeps its values coded without one: such a
// value is read like a plain one, rebuilt and put on the grid of a third of the tolerance from
// the window's corner (its codec has no grid integers to give).
TEST(FieldReaderCodedShapeWithoutGrid, ValueOfAColumnWithoutAGridIsReadOnTheToleranceGrid) {
    const ravel::shp_t line = make_test_shape(3, {{{2.35, 5.02}, {7.45, 8.92}, {7.45, 1.02}}});
    two_column_node_t node(column_shape);
    node.set_shapes({&line});
    node.code_and_read_back(family_shape, 1);
    const gridInfo* info = gridInfo::of(*node.shape_slot(0));
    ASSERT_NE(info, nullptr);
    ASSERT_FALSE(info->hasGrid);
    expect_points_near(node.read(0, window_of(0.05, 10, 0.02, 10), 0.3, nullptr, nullptr),
                       {{2.35, 5.02}, {7.45, 8.92}, {7.45, 1.02}}, 1e-9);
}

// A step the reader cannot use (none, negative, not a number, infinite: every point would land
// on grid point 0) gives way to the finest step.
TEST(ShapeReaderSteps, UnusableStepsTakeTheFinestStep) {
    const ravel::shp_t point = make_test_shape(1, {{{2.5, -1.5}}});
    for (const double step : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(step);
        HuffShapeReader reader;
        ASSERT_TRUE(reader.open_shape(point, step, 0, 0));
        EXPECT_EQ(reader.stepX(), 1e-7);
        EXPECT_EQ(reader.stepY(), 1e-7);
        const std::int64_t* p = reader.next();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 25000000);
        EXPECT_EQ(p[1], -14999999);  // -15000000 + 0.5, truncated toward zero
    }
}

// The tolerance is a distance in map units, (|dx| + |dy|) / 2, on both axes alike. On a grid of
// step 1 in x and 100 in y, with a tolerance of 3, a point one y step (100 units) from the one
// before stays and one x step (1 unit) away goes; on steps 100 and 1 with a tolerance of 300,
// a point 400 y steps (400 units) away goes. A polygon's ring is thinned alike.
TEST(ShapeClipperSteps, ToleranceIsMeasuredInMapUnitsOnBothAxes) {
    struct case_t {
        const char* name;
        std::int32_t type;
        double step_x, step_y, tolerance;
        std::vector<grid_point_t> points;
        std::vector<std::pair<double, double>> expected;
    };
    const case_t cases[] = {
        {"line, y steps coarser", 3, 1, 100, 3, {{0, 0}, {1, 0}, {1, 1}, {9, 1}},
         {{0, 0}, {1, 100}, {9, 100}}},
        {"line, y steps finer", 3, 100, 1, 300, {{0, 0}, {0, 400}, {0, 1000}},
         {{0, 0}, {0, 1000}}},
        {"ring, y steps coarser", 5, 1, 100, 3, {{0, 0}, {0, 1}, {9, 1}, {9, 0}, {8, 0}, {0, 0}},
         {{0, 0}, {0, 100}, {9, 100}, {9, 0}, {0, 0}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // One part of fixed grid points, on a grid whose steps differ by axis.
        testing::grid_point_reader_t reader(c.type, c.points, 1, static_cast<std::int32_t>(c.points.size()),
                                            {0, c.step_x, 0, c.step_y});
        shape_window_clipper_t clipper;
        ravel::shp_t out;
        ASSERT_TRUE(clipper.clip(reader, window_of(-5000, 5000, -5000, 5000), c.tolerance, out));
        std::vector<std::pair<double, double>> got;
        for (std::int32_t i = 0; i < out.num_points(); ++i) got.push_back(point_of(out, i));
        EXPECT_EQ(got, c.expected);
    }
}

// A value without a grid of its own is put on the grid of step tolerance / 3 whose origin is
// the window's minimum corner on each axis. With the window from (0.05, 0.02) and a tolerance of
// 0.3 the points (2.35, 5.02) and (7.45, 8.92) lie on that grid and come back unmoved; a grid
// from the maximum corner, or with the axes' origins exchanged, would move them by 0.03 to 0.05.
TEST(FieldReaderPlainShape, GridStartsAtTheWindowsMinimumCornerOnEachAxis) {
    const ravel::shp_t line = make_test_shape(3, {{{2.35, 5.02}, {7.45, 8.92}}});
    two_column_node_t node(column_shape);
    node.set_shapes({&line});
    expect_points_near(node.read(0, window_of(0.05, 10, 0.02, 10), 0.3, nullptr, nullptr), {{2.35, 5.02}, {7.45, 8.92}},
                       1e-9);
}

// Without a tolerance (none, or a negative one taken as none) a value without a grid of its own
// is read on the finest grid (1e-7) from the window's corner: its points stay within that step,
// and only a point repeating the one before is dropped.
TEST(FieldReaderPlainShape, NoToleranceKeepsThePointsOnTheFinestGrid) {
    const ravel::shp_t line = make_test_shape(3, {{{1.23456, 2.34567}, {1.23456, 2.34567}, {4.56789, 5.67891}}});
    two_column_node_t node(column_shape);
    node.set_shapes({&line});
    for (const double tolerance : {0.0, -1.0}) {
        SCOPED_TRACE(tolerance);
        expect_points_near(node.read(0, window_of(0.05, 10, 0.05, 10), tolerance, nullptr, nullptr),
                           {{1.23456, 2.34567}, {4.56789, 5.67891}}, 1e-7);
    }
}

// A blob kept in a page chain (three pages) is read whole through the blob reader, within the
// transaction that wrote it and, once committed, from the storage alone. Without either the
// chain cannot be read: the reader raises.
class FieldReaderPagedBlob : public storage_test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        register_blob_compressors();
        const std::string file = path("blobs.strg");
        wide_.assign(file.begin(), file.end());
        database_open_params_t params;
        params.path = wide_.c_str();
        params.page_size = 8192;
        params.new_file_kind = 0;
        params.page_cache_size = 64;
        store_ = new storage(nullptr, params);
        cache_ = std::make_unique<page_cache_t>(*store_, 64);
    }
    void TearDown() override {
        node_.reset();
        cache_.reset();
        if (store_ != nullptr) store_->release();
        TempFolderTest::TearDown();
    }

    // A node of the given values (none for a null entry) appended by a fresh blob column
    // compressor in the transaction.
    two_column_node_t& appended(const std::vector<const std::vector<std::uint8_t>*>& values, server_trx_t& trx) {
        node_ = std::make_unique<two_column_node_t>(column_blob);
        node_->set_blobs(values);
        node_->view_.cache = cache_.get();
        node_->view_.trx = &trx;
        node_->compressor(family_blob, 1);
        node_->append_all();
        return *node_;
    }
    static void expect_blob(const kvd_variant_t& v, const std::vector<std::uint8_t>& want) {
        ASSERT_EQ(v.type(), kvd_blob);
        const ravel::blob_t& got = v.Get<ravel::blob_t>();
        EXPECT_EQ(std::vector<std::uint8_t>(got.data(), got.data() + got.size()), want);
    }

    std::u16string wide_;
    storage* store_ = nullptr;
    std::unique_ptr<page_cache_t> cache_;
    std::unique_ptr<two_column_node_t> node_;
};

TEST_F(FieldReaderPagedBlob, ValueInPagesReadsWhole) {
    const std::uint32_t c = blob_chain_data_bytes(8192);
    std::vector<std::uint8_t> bytes(2 * c + 100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + 7) % 251);
    const std::vector<std::uint8_t> small = {1, 2, 3};
    server_trx_t trx(*cache_);
    two_column_node_t& node = appended({&bytes, &small}, trx);
    const blob_handle_t* slot = node.blob_slot(0);
    ASSERT_TRUE(slot->stored);
    ASSERT_EQ(blob_chain_page_count(slot->pages.start_offset, slot->size, c), 3u);

    const ravel::bbox_t none = window_of(0, 0, 0, 0);
    expect_blob(node.read(0, none, 0, nullptr, &trx), bytes);
    expect_blob(node.read(1, none, 0, nullptr, &trx), small);
    ASSERT_TRUE(server_trx_t::commit(&trx));
    node.view_.trx = nullptr;
    expect_blob(node.read(0, none, 0, store_, nullptr), bytes);
    expect_blob(node.read(1, none, 0, nullptr, nullptr), small);  // inline: no pages needed
    EXPECT_EQ(storage_test::raised_text([&] { node.read(0, none, 0, nullptr, nullptr); }), "blob reading failed");
}

// The stored blob column, bit for bit from its layout, for rows "ab" (inline), none, A and B
// (5000 bytes each, in pages): A fills page a from offset 0 to 5000; B goes on in a at 5000 and
// ends in a new page b at 1840. Every run is kept as offsets from its minimum:
//   sizes 2, 5000, 5000: width 13 (4998 < 2^13), base 2; offsets 0, 5000: width 13, base 0;
//   first pages a only (B starts in A's last page): width 0, base a; last pages b only (A
//   ends in its first page): width 0, base b.
// The column's size is exactly the bits written: 8 (index) + 14 (presence with its index and
// the four row bits) + 4 x 40 (headers) + 29 ("ab") + 28 (A) + 28 (B) = 267.
TEST_F(FieldReaderPagedBlob, StoredColumnBitForBit) {
    const std::vector<std::uint8_t> a_bytes(5000, 0xA5);
    const std::vector<std::uint8_t> b_bytes(5000, 0x5A);
    const std::vector<std::uint8_t> small = {'a', 'b'};
    const std::vector<const std::vector<std::uint8_t>*> values = {&small, nullptr, &a_bytes, &b_bytes};
    server_trx_t trx(*cache_);
    two_column_node_t& node = appended(values, trx);
    stdACompressor& column = *node.compressor_;
    const blob_handle_t* a = node.blob_slot(2);
    const blob_handle_t* b = node.blob_slot(3);
    const std::uint32_t page_a = a->pages.first_page;
    const std::uint32_t page_b = b->pages.last_page;
    ASSERT_EQ(a->pages.last_page, page_a);
    ASSERT_EQ(a->pages.end_offset, 5000u);
    ASSERT_EQ(b->pages.first_page, page_a);
    ASSERT_EQ(b->pages.start_offset, 5000u);
    ASSERT_EQ(b->pages.end_offset, 1840u);
    ASSERT_NE(page_b, page_a);

    huff_shape_test::bits_t want;
    want.put(1, 8);                   // the column's index
    want.put(1, 8);                   // the presence compressor's index
    want.put(1, 1);                   // some row absent
    want.put(0, 1);                   // some row present
    for (const int bit : {1, 0, 1, 1}) want.put(static_cast<std::uint64_t>(bit), 1);
    const auto header = [&](std::uint32_t width, std::uint32_t base) {
        want.put(0, 1);  // no escapes
        want.put(1, 1);  // offsets from the minimum
        want.put(width, 6);
        want.put(base, 32);
    };
    header(13, 2);       // sizes
    header(13, 0);       // offsets
    header(0, page_a);   // first pages
    header(0, page_b);   // last pages
    want.put(0, 13);     // "ab": its size, then its bytes
    want.put('a', 8);
    want.put('b', 8);
    want.put(4998, 13);  // A: size, start offset, a new first page, its last page is its first
    want.put(0, 13);
    want.put(0, 1);
    want.put(1, 1);
    want.put(4998, 13);  // B: size, start offset, first page A's last, a last page of its own
    want.put(5000, 13);
    want.put(1, 1);
    want.put(0, 1);
    ASSERT_EQ(want.count(), 267u);

    EXPECT_EQ(column.final_size_bits(), 267);
    std::vector<std::uint8_t> image(1024);
    bit_writer_t writer(image.data(), image.size());
    write_stored(column, writer);
    EXPECT_EQ(writer.bit_position(), 267u);
    image.resize(writer.finish());
    EXPECT_EQ(image, want.bytes());
    ASSERT_TRUE(server_trx_t::commit(&trx));
    node.view_.trx = nullptr;

    // Read back into fresh rows: the same references, and the values through the blob reader.
    node.make_rows(4);
    node.compressor(family_blob, 1);
    node.decode(image);
    b = node.blob_slot(3);
    EXPECT_EQ(b->pages.first_page, page_a);
    EXPECT_EQ(b->pages.last_page, page_b);
    EXPECT_EQ(b->pages.start_offset, 5000u);
    EXPECT_EQ(b->pages.end_offset, 1840u);
    const ravel::bbox_t none = window_of(0, 0, 0, 0);
    EXPECT_EQ(node.read(1, none, 0, store_, nullptr).type(), kvd_empty);
    for (std::size_t r : {0u, 2u, 3u}) expect_blob(node.read(r, none, 0, store_, nullptr), *values[r]);
}

// The column's size is the bits it writes, whichever values start a fresh chain: A fills page a
// exactly (end offset 0), so B starts a page of its own, b, and C goes on in b. The first pages
// counted are a and b only, as written; a run that also counted C's would price one bit more.
TEST_F(FieldReaderPagedBlob, ColumnSizeIsTheBitsWrittenWhenAValueEndsAtAPageEnd) {
    const std::uint32_t c = blob_chain_data_bytes(8192);
    const std::vector<std::uint8_t> a_bytes(c, 1), b_bytes(5000, 2), c_bytes(5000, 3), small(100, 4);
    server_trx_t trx(*cache_);
    two_column_node_t& node = appended({&a_bytes, &b_bytes, &small, &c_bytes}, trx);
    stdACompressor& column = *node.compressor_;
    const blob_handle_t* slots[4] = {node.blob_slot(0), node.blob_slot(1), node.blob_slot(2), node.blob_slot(3)};
    ASSERT_EQ(slots[0]->pages.end_offset, 0u);
    ASSERT_EQ(slots[0]->pages.last_page, slots[0]->pages.first_page);
    ASSERT_EQ(slots[1]->pages.start_offset, 0u);
    ASSERT_NE(slots[1]->pages.first_page, slots[0]->pages.first_page);
    ASSERT_EQ(slots[3]->pages.first_page, slots[1]->pages.last_page);
    ASSERT_NE(slots[3]->pages.last_page, slots[3]->pages.first_page);

    const std::int32_t size = column.final_size_bits();
    std::vector<std::uint8_t> image(2048);
    bit_writer_t writer(image.data(), image.size());
    write_stored(column, writer);
    EXPECT_EQ(writer.bit_position(), static_cast<std::uint64_t>(size));
    ASSERT_TRUE(server_trx_t::commit(&trx));
}

}  // namespace
}  // namespace kvd
