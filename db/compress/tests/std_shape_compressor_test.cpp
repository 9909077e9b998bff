#include "db/compress/std_shape_compressor.h"

#include "core/bbox.h"
#include "core/shape.h"
#include "core/shape_format.h"
#include "db/compress/blob_chain.h"
#include "db/compress/shape_grid_info.h"
#include "db/compress/shape_reader.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/row_layout.h"
#include "db/engine/tests/engine_error_text.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using kvd::testing::engine_error_of;
using kvd::testing::make_test_shape;
using kvd::testing::parts_of;
using kvd::testing::test_part_t;

constexpr double tolerance = 1e-7;

// A node of rows over one shape column; the shapes given stay alive with the node (the slots
// borrow their buffers until a compressor codes them).
class shape_node_t {
public:
    shape_node_t() { view_.layout = &layout_; }
    ~shape_node_t() { clear(); }

    void set_rows(const std::vector<std::optional<ravel::shp_t>>& shapes) {
        clear();
        shapes_ = shapes;
        for (const auto& s : shapes_) {
            rows_.push_back(std::make_unique<kvd::row_t>(layout_, nullptr));
            if (!s) {
                layout_.set_present(*rows_.back(), 0, false);
                continue;
            }
            kvd::shape_handle_t h{};
            h.assign(*s);
            layout_.set_shape(*rows_.back(), 0, h);
        }
        pointers_.clear();
        for (auto& r : rows_) pointers_.push_back(r.get());
        view_.row_count = static_cast<std::uint32_t>(pointers_.size());
        view_.rows = pointers_.data();
    }
    // n present rows holding nothing yet (for decoding).
    void empty_rows(std::size_t n) { set_rows(std::vector<std::optional<ravel::shp_t>>(n, ravel::shp_t())); }
    void clear() {
        for (auto& r : rows_) {
            r->present = 1;
            layout_.clear_row(*r);
        }
        rows_.clear();
        pointers_.clear();
        view_.row_count = 0;
    }
    kvd::shape_handle_t* slot(std::size_t i) {
        kvd::shape_handle_t* s = nullptr;
        return layout_.get_shape(*rows_[i], 0, &s) ? s : nullptr;
    }
    kvd::node_view_t* view() { return &view_; }

private:
    std::int32_t type_ = kvd::column_shape;
    kvd::row_layout_t layout_{1, &type_};
    std::vector<std::optional<ravel::shp_t>> shapes_;
    std::vector<std::unique_ptr<kvd::row_t>> rows_;
    std::vector<kvd::row_t*> pointers_;
    kvd::node_view_t view_;
};

// A compressor of the factory in its full room, so that reading a stored index may rebuild it.
struct compressor_t {
    explicit compressor_t(std::int32_t index, kvd::node_view_t* view) {
        kvd::install_compressor_factory();
        object = kvd::create_compressor(kvd::family_shape, index);
        object->set_column(0);
        object->set_section(view);
    }
    ~compressor_t() {
        object->~stdACompressor();
        kvd::kvd_free(object);
    }
    kvd::stdShapeCompressor& shape() { return *dynamic_cast<kvd::stdShapeCompressor*>(object); }

    kvd::stdACompressor* object;
};

std::vector<std::uint8_t> encode(kvd::stdACompressor& c) {
    std::vector<std::uint8_t> image(1 << 20);
    kvd::bit_writer_t writer(image.data(), image.size());
    const std::int32_t estimate = c.final_size_bits();
    kvd::write_stored(c, writer);
    EXPECT_LE(writer.bit_position(), static_cast<std::uint64_t>(estimate));
    image.resize(writer.finish());
    return image;
}

void decode(kvd::stdACompressor& c, const std::vector<std::uint8_t>& image) {
    kvd::bit_reader_t reader(image.data(), image.size());
    kvd::read_stored(c, reader);
}

// Appends row r with the node holding rows 0..r, as a node being filled does.
std::int32_t append_row(kvd::stdACompressor& c, kvd::node_view_t& view, std::uint32_t r, std::uint32_t rows) {
    view.row_count = r + 1;
    const std::int32_t size = c.append(r);
    view.row_count = rows;
    return size;
}

void append_all(kvd::stdACompressor& c, kvd::node_view_t& view) {
    const std::uint32_t rows = view.row_count;
    for (std::uint32_t r = 0; r < rows; ++r) append_row(c, view, r, rows);
}

ravel::shp_t multipoint(const std::vector<double>& xs, const std::vector<double>& ys) {
    test_part_t part;
    for (std::size_t i = 0; i < xs.size(); ++i) part.emplace_back(xs[i], ys[i]);
    return make_test_shape(8, {part});
}

ravel::shp_t rebuilt(kvd::shape_handle_t& slot) {
    ravel::shp_t shape;
    EXPECT_TRUE(slot.get_shape(shape, nullptr));
    return shape;
}

void expect_near_parts(const std::vector<test_part_t>& got, const std::vector<test_part_t>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t p = 0; p < got.size(); ++p) {
        ASSERT_EQ(got[p].size(), want[p].size()) << "part " << p;
        for (std::size_t i = 0; i < got[p].size(); ++i) {
            EXPECT_NEAR(got[p][i].first, want[p][i].first, tolerance) << "part " << p << " point " << i;
            EXPECT_NEAR(got[p][i].second, want[p][i].second, tolerance) << "part " << p << " point " << i;
        }
    }
}

// The grid bit: after the index (8 bits), the bitmap's index (8 bits) and "none absent" (1 bit).
bool grid_bit(const std::vector<std::uint8_t>& image) { return (image.at(2) >> 1 & 1) != 0; }

// One point (1, 2) in entry 3's form, worked out by hand (fields least significant bit first):
//   03                 compressor index 3
//   01                 presence bitmap index 1
//   bit 16 = 0         no row absent
//   bit 17 = 0         G: raw points
//   bits 18..57        type run header: escape 0, offsets 1, width 0 (6 bits), min 1 (32 bits)
//   bits 58..97        point count run: the same with min 1
//   bits 98..137       part count run: min 0
//   bits 138..177      part length run: empty, min 0
//   bits 178..241      x = 1.0 = 0x3FF0000000000000, low word then high word
//   bits 242..305      y = 2.0 = 0x4000000000000000
//   bit 306 = 0        not in pages
// Every header starts 2 bits into a byte: its offsets bit is 0x08 of that byte, min bit 0 is
// 0x04 of the next. 0x3FF00000 from bit 210 sets bits 230..239 (C0 FF in bytes 28 and 29);
// 0x40000000 from bit 274 sets bit 304 (01 in byte 38).
const std::vector<std::uint8_t> one_point_block = {
    0x03, 0x01, 0x08, 0x04, 0x00, 0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x08,
    0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xC0, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
};

// A polyline of parts {(1, 2), (3, 4)} and {(5, 6)}, raw (fields least significant bit first):
//   03 01, bit 16 = 0 (none absent), bit 17 = 0 (raw)
//   bits 18..177       run headers, offsets form, width 0, min: type 3, points 3, parts 2,
//                      part lengths 2 (0x0C or 0x08 in the byte after each header's 0x08)
//   bits 178..305      first point 1.0, 2.0 (as in the one-point block)
//   bit 306 = 0        not in pages
//   bits 307..434      x of points 1 and 2: 3.0 = 0x4008000000000000, 5.0 = 0x4014000000000000
//   bits 435..562      y of points 1 and 2: 4.0 = 0x4010000000000000, 6.0 = 0x4018000000000000
//                      (each high word starts 3 bits into a byte: 40 00 02, A0 00 02, 80 00 02,
//                      C0 00 02 in its last three bytes)
//   the part length 2 takes no bits (width 0); 563 bits in all.
const std::vector<std::uint8_t> polyline_block = {
    0x03, 0x01, 0x08, 0x0C, 0x00, 0x00, 0x00, 0x08, 0x0C, 0x00, 0x00, 0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x08,
    0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x02,
};

TEST(StdShapeColumn, RawBlocksHaveTheLayoutsWorkedOutByHand) {
    const struct {
        ravel::shp_t shape;
        const std::vector<std::uint8_t>& image;
    } cases[] = {
        {make_test_shape(1, {{{1.0, 2.0}}}), one_point_block},
        {make_test_shape(3, {{{1, 2}, {3, 4}}, {{5, 6}}}), polyline_block},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.shape.type());
        shape_node_t node;
        node.set_rows({k.shape});
        compressor_t c(3, node.view());
        append_all(*c.object, *node.view());
        EXPECT_EQ(encode(*c.object), k.image);

        shape_node_t back;
        back.empty_rows(1);
        compressor_t d(3, back.view());
        decode(*d.object, k.image);
        const ravel::shp_t shape = rebuilt(*back.slot(0));
        EXPECT_EQ(shape.type(), k.shape.type());
        EXPECT_EQ(parts_of(shape), parts_of(k.shape));
    }
}

TEST(StdShapeColumn, EveryRowAbsentStoresOnlyTheBitmap) {
    shape_node_t node;
    node.set_rows({std::nullopt, std::nullopt});
    compressor_t c(3, node.view());
    append_all(*c.object, *node.view());
    // 03, bitmap index 01, then "1 1" (every row absent).
    EXPECT_EQ(encode(*c.object), (std::vector<std::uint8_t>{0x03, 0x01, 0x03}));
}

TEST(StdShapeColumn, OldFormBlockReadsAsEntryThreeAndIsRewrittenWithoutItsExtraHeader) {
    // The block above in entry 1's form: index 1 and, after the grid bit, one more 32-bit run
    // header (offsets, width 0, min 7) that the reader skips.
    std::vector<std::uint8_t> old(64);
    kvd::bit_writer_t writer(old.data(), old.size());
    writer.put_varint(1);
    writer.put_varint(1);
    writer.put_bits(0, 1);
    writer.put_bits(0, 1);
    writer.put_bits(0, 1);
    writer.put_bits(1, 1);
    writer.put_bits(0, 6);
    writer.put_bits(7, 32);
    kvd::bit_reader_t rest(one_point_block.data(), one_point_block.size());
    rest.get_bits(18);
    for (std::int32_t left = 307 - 18; left > 0; left -= 16) writer.put_bits(rest.get_bits(std::min(left, 16)), std::min(left, 16));
    old.resize(writer.finish());

    shape_node_t node;
    node.empty_rows(1);
    compressor_t c(1, node.view());
    EXPECT_EQ(c.object->index(), 1);
    decode(*c.object, old);
    EXPECT_EQ(c.object->index(), 3);
    EXPECT_EQ(kvd::testing::point_of(rebuilt(*node.slot(0)), 0), (std::pair<double, double>{1.0, 2.0}));
    EXPECT_EQ(encode(*c.object), one_point_block);
}

TEST(StdShapeColumn, EntryOneAnswersThreeOnceItHoldsARow) {
    shape_node_t node;
    node.set_rows({make_test_shape(1, {{{1.0, 2.0}}})});
    compressor_t c(1, node.view());
    EXPECT_EQ(c.object->index(), 1);
    c.object->append(0);
    EXPECT_EQ(c.object->index(), 3);
    EXPECT_EQ(encode(*c.object), one_point_block);
}

struct grid_case_t {
    const char* name;
    double dx_even;  // x steps alternate between these two
    double dx_odd;
    double step_x;   // expected
};

TEST(StdShapeColumn, GridStepsFollowTheSampledDifferences) {
    const grid_case_t cases[] = {
        {"differences 5 and 10 give 0.5", 5, 10, 0.5},
        {"differences 0.25 and 0.5 give 0.25", 0.25, 0.5, 0.25},
        {"even spacing gives the fine step", 1, 1, 1e-7},
    };
    for (const grid_case_t& g : cases) {
        SCOPED_TRACE(g.name);
        std::vector<double> xs, ys;
        double x = 3, y = -2;
        for (int i = 0; i < 60; ++i) {
            xs.push_back(x);
            ys.push_back(y);
            x += i % 2 == 0 ? g.dx_even : g.dx_odd;
            y += i % 2 == 0 ? 0.25 : 0.5;
        }
        shape_node_t node;
        node.set_rows({multipoint(xs, ys)});
        compressor_t c(3, node.view());
        append_all(*c.object, *node.view());
        const std::vector<std::uint8_t> image = encode(*c.object);
        EXPECT_TRUE(grid_bit(image));
        EXPECT_DOUBLE_EQ(c.shape().stepX, g.step_x);
        EXPECT_DOUBLE_EQ(c.shape().stepY, 0.25);
        EXPECT_DOUBLE_EQ(c.shape().originX, 3);

        shape_node_t back;
        back.empty_rows(1);
        compressor_t d(3, back.view());
        decode(*d.object, image);
        expect_near_parts(parts_of(rebuilt(*back.slot(0))), parts_of(multipoint(xs, ys)));
    }
}

TEST(StdShapeColumn, FortyNinePointsStayRawFiftyGetAGrid) {
    for (const int n : {49, 50}) {
        std::vector<double> xs, ys;
        for (int i = 0; i < n; ++i) {
            xs.push_back(0.5 * i * i);
            ys.push_back(-0.25 * i);
        }
        shape_node_t node;
        node.set_rows({multipoint(xs, ys)});
        compressor_t c(3, node.view());
        append_all(*c.object, *node.view());
        const std::vector<std::uint8_t> image = encode(*c.object);
        EXPECT_EQ(grid_bit(image), n == 50) << n;
        shape_node_t back;
        back.empty_rows(1);
        compressor_t d(3, back.view());
        decode(*d.object, image);
        // Raw doubles come back exactly.
        if (n == 49) {
            EXPECT_EQ(parts_of(rebuilt(*back.slot(0))), parts_of(multipoint(xs, ys)));
        } else {
            expect_near_parts(parts_of(rebuilt(*back.slot(0))), parts_of(multipoint(xs, ys)));
        }
    }
}

TEST(StdShapeColumn, TheHundredAndFirstPointChoosesTheGridAndSnapsTheBlock) {
    std::vector<double> xs, ys;
    for (int i = 0; i < 100; ++i) {
        xs.push_back(10 + 0.5 * (i % 7) + 5 * i);
        ys.push_back(20 + 0.25 * i);
    }
    shape_node_t node;
    node.set_rows({multipoint(xs, ys), make_test_shape(1, {{{11.5, 21.25}}}), make_test_shape(1, {{{12, 22}}})});
    compressor_t c(3, node.view());
    append_row(*c.object, *node.view(), 0, 3);
    EXPECT_FALSE(c.shape().hasGrid);
    append_row(*c.object, *node.view(), 1, 3);
    EXPECT_TRUE(c.shape().hasGrid);
    EXPECT_TRUE(c.shape().codes_on_grid());
    // A value appended to the gridded block is coded on the grid at once: its first point is its
    // grid point.
    append_row(*c.object, *node.view(), 2, 3);
    const kvd::shape_handle_t& slot = *node.slot(2);
    EXPECT_EQ(slot.codec, static_cast<kvd::shape_codec_t*>(&c.shape()));
    EXPECT_EQ(static_cast<double>(slot.grid_x) * c.shape().stepX + c.shape().originX, slot.first_x);
    EXPECT_NEAR(slot.first_x, 12, tolerance);
    expect_near_parts(parts_of(rebuilt(*node.slot(0))), parts_of(multipoint(xs, ys)));
}

TEST(StdShapeColumn, LongLineFarOutReadsBackWithinTheTolerance) {
    // Short enough for its deltas on the fine step to stay in the node (no storage here).
    const ravel::shp_t line = make_test_shape(3, {kvd::testing::long_line_far_out(600, 5)});
    shape_node_t node;
    node.set_rows({line});
    compressor_t c(3, node.view());
    append_all(*c.object, *node.view());
    ASSERT_TRUE(c.shape().hasGrid);
    const std::vector<std::uint8_t> image = encode(*c.object);
    shape_node_t back;
    back.empty_rows(1);
    compressor_t d(3, back.view());
    decode(*d.object, image);
    expect_near_parts(parts_of(rebuilt(*back.slot(0))), parts_of(line));
}

TEST(StdShapeColumn, ValueOffTheGridIsPricedAsUnfitAndLeftAlone) {
    // x steps of 5 and 10 and y steps of 0.25 and 0.5: a grid of 0.5 by 0.25 from (3, -2).
    std::vector<double> xs, ys;
    double x = 3, y = -2;
    for (int i = 0; i < 120; ++i) {
        xs.push_back(x);
        ys.push_back(y);
        x += i % 2 == 0 ? 5 : 10;
        y += i % 2 == 0 ? 0.25 : 0.5;
    }
    shape_node_t node;
    node.set_rows({multipoint(xs, ys), make_test_shape(1, {{{0.3, 0.3}}})});
    compressor_t c(3, node.view());
    append_row(*c.object, *node.view(), 0, 2);
    ASSERT_TRUE(c.shape().hasGrid);
    ASSERT_EQ(c.shape().stepX, 0.5);
    const std::uint8_t* before = node.slot(1)->data;
    EXPECT_EQ(append_row(*c.object, *node.view(), 1, 2), kvd::shape_unfit_bits);
    EXPECT_EQ(node.slot(1)->codec, nullptr);
    EXPECT_EQ(node.slot(1)->data, before);
    EXPECT_EQ(engine_error_of([&] { encode(*c.object); }), "shape value does not fit the column's grid");

    // The node ends before the value: a recount of its rows keeps the grid, the emptied node
    // takes the value without one.
    node.view()->row_count = 1;
    c.object->clear();
    append_all(*c.object, *node.view());
    EXPECT_TRUE(c.shape().hasGrid);
    encode(*c.object);
    node.view()->row_count = 0;
    c.object->clear();
    EXPECT_FALSE(c.shape().hasGrid);
    shape_node_t next;
    next.set_rows({make_test_shape(1, {{{0.3, 0.3}}})});
    c.object->set_section(next.view());
    EXPECT_LT(c.object->append(0), kvd::shape_unfit_bits);
    EXPECT_EQ(kvd::testing::point_of(rebuilt(*next.slot(0)), 0), (std::pair<double, double>{0.3, 0.3}));
}

// A plain value handed to the column with a damaged buffer (part starts out of order or past the
// points, or fewer bytes than its counts ask for) is refused before anything of it is coded.
TEST(StdShapeColumn, DamagedPlainValuesAreRefused) {
    const struct {
        const char* name;
        std::vector<std::int32_t> starts;  // the part starts stored instead (none: kept)
        std::uint32_t size;                // the slot's size instead (0: kept)
    } cases[] = {
        {"part starts decreasing", {0, 4, 2}, 0},
        {"first part not at 0", {1, 3, 5}, 0},
        {"part start past the points", {0, 3, 7}, 0},
        {"negative part start", {0, -1, 3}, 0},
        // 44 bytes of header, 3 part starts and 6 points take 152 bytes.
        {"buffer short of its last point", {}, 144},
        {"buffer short of its counts", {}, 20},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ravel::shp_t shape = make_test_shape(3, {{{0, 0}, {1, 0}}, {{2, 0}, {3, 0}}, {{4, 0}, {5, 0}}});
        ASSERT_EQ(shape.size(), 152u);
        for (std::size_t i = 0; i < k.starts.size(); ++i) shape.parts()[i] = k.starts[i];
        shape_node_t node;
        node.set_rows({shape});
        if (k.size != 0) node.slot(0)->size = k.size;
        compressor_t c(3, node.view());
        EXPECT_EQ(engine_error_of([&] { c.object->append(0); }), "damaged shape value");
        EXPECT_EQ(node.slot(0)->codec, nullptr);
    }
}

TEST(StdShapeColumn, ZMIdAndCurveValuesAreRefused) {
    ravel::shp_t z;
    ASSERT_TRUE(z.init(11, 1, 0));  // point with Z
    ravel::shp_t m;
    ASSERT_TRUE(m.init(23, 2, 1));  // polyline with M
    ravel::shp_t curve;
    ASSERT_TRUE(curve.init(ravel::make_shape_type(3, false, false, true, false), 2, 1));
    ravel::shp_t ids;
    ASSERT_TRUE(ids.init(ravel::make_shape_type(8, false, false, false, true), 2, 0));
    for (const ravel::shp_t* s : {&z, &m, &curve, &ids}) {
        shape_node_t node;
        node.set_rows({*s});
        compressor_t c(3, node.view());
        EXPECT_EQ(engine_error_of([&] { c.object->append(0); }),
                  "shape value not supported by the standard shape column");
    }
}

TEST(StdShapeColumn, OnePointValueGivesAZeroSizeExtentAndOnePointToARunOfSixteen) {
    shape_node_t node;
    node.set_rows({make_test_shape(8, {{{4.5, -3.25}}})});
    compressor_t c(3, node.view());
    append_all(*c.object, *node.view());
    const std::vector<std::uint8_t> image = encode(*c.object);
    shape_node_t back;
    back.empty_rows(1);
    compressor_t d(3, back.view());
    decode(*d.object, image);
    ravel::bbox_t box;
    ASSERT_TRUE(back.slot(0)->get_extent(box));
    EXPECT_EQ(box.xmin, 4.5);
    EXPECT_EQ(box.xmax, 4.5);
    EXPECT_EQ(box.ymin, -3.25);
    EXPECT_EQ(box.ymax, -3.25);
    kvd::shape_point_cursor_t cursor;
    ASSERT_TRUE(cursor.open(*back.slot(0)));
    double out[32];
    EXPECT_EQ(cursor.read(out, 16), 1);
    EXPECT_EQ(out[0], 4.5);
    EXPECT_EQ(out[1], -3.25);
    EXPECT_EQ(cursor.read(out, 16), 0);
}

// Coordinates at the ends of the double range, tiny, signed zeros and non-finite ones, in blocks
// too small for a grid: stored raw, they read back bit for bit, and so do many parts, empty ones
// among them (no more parts than points, which the column refuses).
TEST(StdShapeColumn, ExtremeCoordinatesAndManyPartsReadBackBitForBit) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double big = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    std::vector<test_part_t> many_parts;
    for (int k = 0; k < 20; ++k) {
        many_parts.emplace_back();
        if (k % 3 != 0) many_parts.back() = {{k, -k}, {k + 0.5, -k - 0.5}};
    }
    const std::vector<std::optional<ravel::shp_t>> rows = {
        make_test_shape(3, {{{-big, big}, {big, -big}}}),
        make_test_shape(1, {{{tiny, -tiny}}}),
        make_test_shape(8, {{{nan, 1}, {2, nan}, {inf, -inf}}}),
        std::nullopt,
        make_test_shape(5, {{{-0.0, 0.0}, {1e-300, -1e-300}, {3, 4}, {-0.0, 0.0}}}),
        make_test_shape(3, many_parts),
        make_test_shape(3, {{{7, 8}, {9, 10}}, {}}),  // the last part empty
    };
    shape_node_t node;
    node.set_rows(rows);
    compressor_t c(3, node.view());
    append_all(*c.object, *node.view());
    const std::vector<std::uint8_t> image = encode(*c.object);
    EXPECT_FALSE(grid_bit(image));
    shape_node_t back;
    back.empty_rows(rows.size());
    compressor_t d(3, back.view());
    decode(*d.object, image);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(r);
        if (!rows[r]) {
            EXPECT_EQ(back.slot(r), nullptr);
            continue;
        }
        ASSERT_NE(back.slot(r), nullptr);
        const ravel::shp_t got = rebuilt(*back.slot(r));
        ASSERT_EQ(got.type(), rows[r]->type());
        ASSERT_EQ(got.num_points(), rows[r]->num_points());
        ASSERT_EQ(got.num_parts(), rows[r]->num_parts());
        for (std::int32_t i = 0; i < got.num_points(); ++i) {
            const auto [gx, gy] = kvd::testing::point_of(got, i);
            const auto [wx, wy] = kvd::testing::point_of(*rows[r], i);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(gx), std::bit_cast<std::uint64_t>(wx)) << i;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(gy), std::bit_cast<std::uint64_t>(wy)) << i;
        }
        for (std::int32_t k = 0; k < got.num_parts(); ++k) EXPECT_EQ(got.part_size(k), rows[r]->part_size(k)) << k;
    }
}

TEST(StdShapeColumn, ValueWithoutPointsHasNoExtent) {
    ravel::shp_t empty_line;
    ASSERT_TRUE(empty_line.init(3, 0, 0));
    ravel::shp_t empty_polygon;  // no points, one part
    ASSERT_TRUE(empty_polygon.init(5, 0, 1));
    shape_node_t node;
    node.set_rows({empty_line, ravel::shp_t(), empty_polygon});
    compressor_t c(3, node.view());
    append_all(*c.object, *node.view());
    const std::vector<std::uint8_t> image = encode(*c.object);
    shape_node_t back;
    back.empty_rows(3);
    compressor_t d(3, back.view());
    decode(*d.object, image);
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        ravel::bbox_t box;
        EXPECT_FALSE(back.slot(r)->get_extent(box));
        EXPECT_EQ(rebuilt(*back.slot(r)).num_points(), 0);
    }
    EXPECT_EQ(rebuilt(*back.slot(0)).type(), 3);
    EXPECT_EQ(rebuilt(*back.slot(1)).type(), 0);
    EXPECT_EQ(rebuilt(*back.slot(2)).type(), 5);
    EXPECT_EQ(rebuilt(*back.slot(2)).num_parts(), 1);
}

// --- damaged blocks ---

// A 32- or 64-bit run header whose every value is `base` (offsets form, width 0): its entries
// take no bits.
void put_header(kvd::bit_writer_t& w, std::int32_t bits, std::int64_t base) {
    w.put_bits(0, 1);
    w.put_bits(1, 1);
    w.put_bits(0, 6);
    w.put_bits64(static_cast<std::uint64_t>(base), bits);
}

// A one-row block, raw or on a grid: the index, the bitmap with no row absent and the grid bit,
// then `fields` (the headers and the row).
std::vector<std::uint8_t> one_row_block(bool grid, const std::function<void(kvd::bit_writer_t&)>& fields) {
    std::vector<std::uint8_t> image(4096);
    kvd::bit_writer_t w(image.data(), image.size());
    w.put_varint(3);
    w.put_varint(1);
    w.put_bits(0, 1);  // no row absent
    w.put_bits(grid ? 1 : 0, 1);
    fields(w);
    image.resize(w.finish());
    return image;
}

// A raw one-row block of the given type and counts, then `tail` (the row's fields after its
// counts).
std::vector<std::uint8_t> raw_block(std::int32_t type, std::int32_t n, std::int32_t k,
                                    const std::function<void(kvd::bit_writer_t&)>& tail, std::int32_t length = 1) {
    return one_row_block(false, [&](kvd::bit_writer_t& w) {
        put_header(w, 32, type);
        put_header(w, 32, n);
        put_header(w, 32, k);
        put_header(w, 32, length);  // part lengths
        tail(w);
    });
}

// A gridded one-row block on the grid given (origin x, origin y, step x, step y): one point at
// grid (0, 0), every run's values its base (width 0), then `tail` (the row's fields after its
// first point).
std::vector<std::uint8_t> grid_block(const std::array<double, 4>& grid, const std::function<void(kvd::bit_writer_t&)>& tail) {
    return one_row_block(true, [&](kvd::bit_writer_t& w) {
        put_header(w, 32, 1);  // type: point
        put_header(w, 32, 1);  // points
        put_header(w, 32, 0);  // parts
        for (int i = 0; i < 4; ++i) put_header(w, 64, 0);
        for (const double v : grid) w.put_u64(std::bit_cast<std::uint64_t>(v));
        for (int i = 0; i < 4; ++i) put_header(w, 32, 0);  // sizes, offsets, first pages, last pages
        put_header(w, 32, 0);                              // part lengths
        tail(w);
    });
}

TEST(StdShapeColumn, DamagedBlocksRaise) {
    const auto doubles = [](std::int32_t count) {
        return [count](kvd::bit_writer_t& w) {
            for (std::int32_t i = 0; i < count; ++i) w.put_u64(0);
        };
    };
    const auto in_stream = [](kvd::bit_writer_t& w) { w.put_bits(0, 1); };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const char* const bad_grid = "damaged shape column: bad grid";
    struct damaged_case_t {
        const char* name;
        std::vector<std::uint8_t> image;
        const char* error;
    };
    const damaged_case_t cases[] = {
        // 1000 points need 128 000 bits of raw doubles; the block ends after the first point.
        {"points past the end", raw_block(8, 1000, 0, doubles(2)), "bit stream overrun"},
        {"buffer of 2^31 bytes", raw_block(8, 200000000, 0, doubles(2)), "damaged shape value"},
        {"more parts than points", raw_block(3, 2, 5, doubles(4)), "damaged shape value"},
        // A first part of 3 points in a value of 2.
        {"part lengths past the points", raw_block(3, 2, 2, [](kvd::bit_writer_t& w) {
             w.put_u64(0);
             w.put_u64(0);
             w.put_bits(0, 1);
             w.put_u64(0);
             w.put_u64(0);
         }, 3), "damaged shape value"},
        {"type outside the layout", raw_block(77, 1, 0, doubles(2)), "damaged shape value"},
        {"Z type in the standard form", raw_block(11, 1, 0, doubles(2)), "damaged shape value"},
        {"pages without a grid", raw_block(1, 1, 0, [](kvd::bit_writer_t& w) {
             w.put_u64(0);
             w.put_u64(0);
             w.put_bits(1, 1);
         }), "damaged shape value"},
        // A grid that cannot place a point: not finite, or a step not above 0.
        {"origin x not a number", grid_block({nan, 0, 1, 1}, in_stream), bad_grid},
        {"origin y infinite", grid_block({0, inf, 1, 1}, in_stream), bad_grid},
        {"step x infinite", grid_block({0, 0, inf, 1}, in_stream), bad_grid},
        {"step y infinite", grid_block({0, 0, 1, inf}, in_stream), bad_grid},
        {"step x zero", grid_block({0, 0, 0, 1}, in_stream), bad_grid},
        {"step y negative", grid_block({0, 0, 1, -0.5}, in_stream), bad_grid},
        // In pages, its first page "the last one's" where no value came before.
        {"first page reused from no value", grid_block({0, 0, 1, 1}, [](kvd::bit_writer_t& w) {
             w.put_bits(1, 1);
             w.put_bits(1, 1);
         }), "damaged shape value"},
    };
    for (const damaged_case_t& d : cases) {
        SCOPED_TRACE(d.name);
        shape_node_t node;
        node.empty_rows(1);
        compressor_t c(3, node.view());
        EXPECT_EQ(engine_error_of([&] { decode(*c.object, d.image); }), d.error);
        // What was read is never taken for a value.
        ravel::shp_t shape;
        EXPECT_EQ(engine_error_of([&] { node.slot(0)->get_shape(shape, nullptr); }), "");
    }
}

TEST(StdShapeColumn, TruncatedBlocksRaise) {
    std::vector<double> xs, ys;
    for (int i = 0; i < 80; ++i) {
        xs.push_back(0.5 * i * (i % 5));
        ys.push_back(0.25 * i);
    }
    shape_node_t node;
    node.set_rows({multipoint(xs, ys), make_test_shape(3, {{{0, 0}, {1, 1}}, {{2, 2}, {3, 3}}})});
    compressor_t c(3, node.view());
    append_all(*c.object, *node.view());
    const std::vector<std::uint8_t> image = encode(*c.object);
    for (std::size_t cut = 1; cut < image.size(); cut += 7) {
        const std::vector<std::uint8_t> part(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
        shape_node_t back;
        back.empty_rows(2);
        compressor_t d(3, back.view());
        EXPECT_NE(engine_error_of([&] { decode(*d.object, part); }), "") << cut;
    }
}

// --- in a storage ---

struct storage_case_t {
    const char* name;
    std::int32_t page_size;
    std::int32_t entry;  // the factory entry coding the column: 1 or 3
};

class StdShapeStorage : public storage_test::TempFolderTest, public testing::WithParamInterface<storage_case_t> {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        kvd::install_compressor_factory();
        const std::string p = path("shapes.strg");
        wide_.assign(p.begin(), p.end());
        open();
    }
    void TearDown() override {
        node_.clear();
        close();
        TempFolderTest::TearDown();
    }
    void open() {
        kvd::database_open_params_t params;
        params.path = wide_.c_str();
        params.page_size = GetParam().page_size;
        params.page_cache_size = 64;
        store_ = new kvd::storage(nullptr, params);
        cache_ = std::make_unique<kvd::page_cache_t>(*store_, 64);
    }
    void close() {
        cache_.reset();
        if (store_ != nullptr) store_->release();
        store_ = nullptr;
    }
    void attach(kvd::server_trx_t* trx) {
        node_.view()->cache = cache_.get();
        node_.view()->trx = trx;
        node_.view()->arena = &arena_;
    }

    std::u16string wide_;
    kvd::storage* store_ = nullptr;
    std::unique_ptr<kvd::page_cache_t> cache_;
    kvd::arena_t arena_;
    shape_node_t node_;
};

// A closed ring of n points around (cx, cy), rounded to thousandths, its radius jittering by up
// to 16 so that the deltas take about 15 bits each.
test_part_t ring(std::int32_t n, double cx, double cy, double radius) {
    test_part_t part;
    std::uint32_t seed = 12345;
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        const double r = radius + static_cast<double>(static_cast<std::int32_t>(seed >> 8 & 0x7FFF) - 16384) / 1024.0;
        const double a = 2 * M_PI * i / (n - 1);
        part.emplace_back(std::round((cx + r * std::cos(a)) * 1000) / 1000, std::round((cy + r * std::sin(a)) * 1000) / 1000);
    }
    part.push_back(part.front());
    return part;
}

TEST_P(StdShapeStorage, ShapesSurviveInlineAndInPagesAfterReopening) {
    ravel::shp_t empty_line;
    ASSERT_TRUE(empty_line.init(3, 0, 0));
    const std::vector<std::optional<ravel::shp_t>> shapes = {
        make_test_shape(1, {{{10.5, 20.25}}}),
        std::nullopt,
        make_test_shape(8, {{{1, 2}, {3.5, 4.25}, {-7.125, 8}}}),
        make_test_shape(3, {{{0, 0}, {1, 1}, {2, 0.5}}, {{5, 5}, {6, 6}}}),
        make_test_shape(5, {{{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}}, {{2, 2}, {4, 2}, {4, 4}, {2, 4}, {2, 2}}}),
        ravel::shp_t(),
        empty_line,
        make_test_shape(8, {{{-1.5, 1.5}}}),
        make_test_shape(5, {ring(5000, 100000, 200000, 30000)}),
        make_test_shape(5, {ring(3000, -50000, 70000, 20000)}),
        make_test_shape(3, {{{100, 50}, {101, 51}}}),
    };
    std::vector<std::uint8_t> image;
    std::uint32_t big_first = 0, big_last = 0;
    {
        kvd::server_trx_t trx(*cache_);
        node_.set_rows(shapes);
        attach(&trx);
        compressor_t c(GetParam().entry, node_.view());
        append_all(*c.object, *node_.view());
        image = encode(*c.object);
        EXPECT_TRUE(c.shape().hasGrid);
        for (std::size_t r = 0; r < shapes.size(); ++r) EXPECT_EQ(node_.slot(r) != nullptr && node_.slot(r)->stored != 0, r == 8 || r == 9) << r;
        const kvd::shape_handle_t& big = *node_.slot(8);
        big_first = big.pages.first_page;
        big_last = big.pages.last_page;
        const std::uint32_t data_area = kvd::blob_chain_data_bytes(static_cast<std::uint32_t>(GetParam().page_size));
        if (GetParam().page_size == 8192) {
            EXPECT_EQ(kvd::blob_chain_page_count(big.pages.start_offset, big.size, data_area), 3u);
        }
        // The second paged value begins in the first one's last page.
        EXPECT_EQ(node_.slot(9)->pages.first_page, big_last);
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    }
    ASSERT_TRUE(store_->checkpoint());
    node_.clear();
    close();
    open();

    node_.empty_rows(shapes.size());
    attach(nullptr);
    compressor_t d(GetParam().entry, node_.view());
    decode(*d.object, image);
    EXPECT_EQ(node_.slot(8)->pages.first_page, big_first);
    EXPECT_EQ(node_.slot(8)->pages.last_page, big_last);
    std::unique_ptr<kvd::IShapeReader> reader = kvd::create_shape_reader();
    for (std::size_t r = 0; r < shapes.size(); ++r) {
        SCOPED_TRACE(r);
        kvd::shape_handle_t* slot = node_.slot(r);
        if (!shapes[r]) {
            EXPECT_EQ(slot, nullptr);
            continue;
        }
        ASSERT_NE(slot, nullptr);
        const ravel::shp_t& want = *shapes[r];
        ravel::shp_t got;
        ASSERT_TRUE(slot->get_shape(got, &arena_));
        EXPECT_EQ(got.type(), want.type());
        expect_near_parts(parts_of(got), parts_of(want));

        ravel::bbox_t box, want_box;
        ASSERT_EQ(slot->get_extent(box), want.num_points() > 0);
        if (want.num_points() > 0) {
            want.get_extent(want_box);
            EXPECT_NEAR(box.xmin, want_box.xmin, tolerance);
            EXPECT_NEAR(box.xmax, want_box.xmax, tolerance);
            EXPECT_NEAR(box.ymin, want_box.ymin, tolerance);
            EXPECT_NEAR(box.ymax, want_box.ymax, tolerance);
        }

        // Runs of 16 through the cursor give getShape's points and part starts.
        kvd::shape_point_cursor_t cursor;
        ASSERT_TRUE(cursor.open(*slot));
        ASSERT_EQ(cursor.part_count, got.num_parts());
        for (std::int32_t p = 0; p < got.num_parts(); ++p) EXPECT_EQ(cursor.part_starts[p], got.parts()[p]);
        std::vector<double> run(32);
        std::int32_t at = 0;
        while (const std::int32_t delivered = cursor.read(run.data(), 16)) {
            ASSERT_LE(delivered, 16);
            for (std::int32_t i = 0; i < delivered; ++i)
                ASSERT_EQ((std::pair<double, double>{run[2 * i], run[2 * i + 1]}), kvd::testing::point_of(got, at + i));
            at += delivered;
        }
        EXPECT_EQ(at, got.num_points());

        // The shape reader gives every point on its grid, whatever form the slot holds.
        if (!reader->open(*slot, 0.001, 0, 0)) {
            EXPECT_EQ(want.num_points(), 0);
            continue;
        }
        EXPECT_EQ(reader->shape_type(), want.type());
        std::int32_t count = 0;
        while (const std::int64_t* p = reader->next()) {
            ASSERT_LT(count, got.num_points());
            const auto [x, y] = kvd::testing::point_of(got, count);
            EXPECT_NEAR(static_cast<double>(p[0]) * reader->stepX() + reader->originX(), x, reader->stepX() + tolerance);
            EXPECT_NEAR(static_cast<double>(p[1]) * reader->stepY() + reader->originY(), y, reader->stepY() + tolerance);
            ++count;
        }
        EXPECT_EQ(count, got.num_points());
    }
}

// A value that goes to another node (undo) or leaves the node (remove) becomes a plain shape
// again, and the pages only it used are freed with the transaction.
TEST_P(StdShapeStorage, UndoneAndRemovedPagedValuesBecomePlainAndFreeTheirPages) {
    const ravel::shp_t big = make_test_shape(5, {ring(5000, 100000, 200000, 30000)});
    for (const bool undo : {true, false}) {
        SCOPED_TRACE(undo ? "undo" : "remove");
        std::uint32_t first = 0, last = 0;
        {
            kvd::server_trx_t trx(*cache_);
            node_.set_rows({big});
            attach(&trx);
            compressor_t c(3, node_.view());
            // A grid first: a full recalculation of the node.
            c.object->append(0);
            c.object->fullReCalc();
            ASSERT_TRUE(node_.slot(0)->stored);
            first = node_.slot(0)->pages.first_page;
            last = node_.slot(0)->pages.last_page;
            if (undo)
                c.object->undo_append(0, true);
            else
                c.object->remove(0);
            const kvd::shape_handle_t& slot = *node_.slot(0);
            EXPECT_EQ(slot.codec, nullptr);
            EXPECT_FALSE(slot.stored);
            ravel::shp_t plain;
            ASSERT_TRUE(slot.get_shape(plain, nullptr));
            expect_near_parts(parts_of(plain), parts_of(big));
            ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
        }
        EXPECT_TRUE(store_->free_map().test(first));
        EXPECT_TRUE(store_->free_map().test(last));
        node_.clear();
    }
}

// A paged value moved to another node of the column (a shallow copy of its slot, as a split
// leaves it) is taken over with its pages when the other node has the same grid.
TEST_P(StdShapeStorage, MovedPagedValueKeepsItsPagesUnderTheSameGrid) {
    const ravel::shp_t big = make_test_shape(5, {ring(5000, 100000, 200000, 30000)});
    kvd::server_trx_t trx(*cache_);
    node_.set_rows({big});
    attach(&trx);
    compressor_t a(3, node_.view());
    a.object->append(0);
    ASSERT_TRUE(node_.slot(0)->stored);
    const kvd::page_ref_t pages = node_.slot(0)->pages;

    shape_node_t other;
    other.view()->cache = cache_.get();
    other.view()->trx = &trx;
    other.empty_rows(1);
    other.slot(0)->copy(*node_.slot(0), nullptr, false);
    compressor_t b(3, other.view());
    b.object->copy_statistics(*a.object);
    b.object->append(0);
    const kvd::shape_handle_t& moved = *other.slot(0);
    EXPECT_EQ(moved.codec, static_cast<kvd::shape_codec_t*>(&b.shape()));
    EXPECT_TRUE(moved.stored);
    EXPECT_EQ(moved.pages.first_page, pages.first_page);
    EXPECT_EQ(moved.pages.last_page, pages.last_page);
    EXPECT_EQ(moved.first_x, static_cast<double>(moved.grid_x) * b.shape().stepX + b.shape().originX);
    EXPECT_EQ(moved.first_y, static_cast<double>(moved.grid_y) * b.shape().stepY + b.shape().originY);
    expect_near_parts(parts_of(rebuilt(*other.slot(0))), parts_of(big));
    other.clear();
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
}

// Paged values taken over in another order than their pages (as a split may leave them): a first
// page that is not the previous value's last page is written in full, and the block reads back.
TEST_P(StdShapeStorage, PagedValuesOutOfPageOrderReadBack) {
    const ravel::shp_t first = make_test_shape(5, {ring(5000, 100000, 200000, 30000)});
    const ravel::shp_t second = make_test_shape(5, {ring(3000, -50000, 70000, 20000)});
    kvd::server_trx_t trx(*cache_);
    node_.set_rows({first, second});
    attach(&trx);
    compressor_t a(3, node_.view());
    append_all(*a.object, *node_.view());
    ASSERT_TRUE(node_.slot(0)->stored && node_.slot(1)->stored);

    const auto node_in_storage = [&](shape_node_t& node) {
        node.view()->cache = cache_.get();
        node.view()->trx = &trx;
        node.empty_rows(2);
    };
    shape_node_t other;
    node_in_storage(other);
    other.slot(0)->copy(*node_.slot(1), nullptr, false);
    other.slot(1)->copy(*node_.slot(0), nullptr, false);
    compressor_t b(3, other.view());
    b.object->copy_statistics(*a.object);
    append_all(*b.object, *other.view());
    ASSERT_TRUE(other.slot(0)->stored && other.slot(1)->stored);
    ASSERT_NE(other.slot(1)->pages.first_page, other.slot(0)->pages.last_page);
    const std::vector<std::uint8_t> image = encode(*b.object);

    shape_node_t back;
    node_in_storage(back);
    compressor_t d(3, back.view());
    decode(*d.object, image);
    expect_near_parts(parts_of(rebuilt(*back.slot(0))), parts_of(second));
    expect_near_parts(parts_of(rebuilt(*back.slot(1))), parts_of(first));
    back.clear();
    other.clear();
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
}

// With a negative count the cursor gives the points one at a time as grid integers.
TEST_P(StdShapeStorage, NegativeCountReadsGridPoints) {
    const ravel::shp_t big = make_test_shape(5, {ring(5000, 100000, 200000, 30000)});
    const ravel::shp_t small = make_test_shape(3, {{{1.5, 2}, {3, 4.25}}, {{5, 6}, {7.5, 8}}});
    kvd::server_trx_t trx(*cache_);
    node_.set_rows({small, big});
    attach(&trx);
    compressor_t c(3, node_.view());
    append_all(*c.object, *node_.view());
    const kvd::stdShapeCompressor& codec = c.shape();
    ASSERT_TRUE(codec.hasGrid);
    for (std::size_t r = 0; r < 2; ++r) {
        const ravel::shp_t got = rebuilt(*node_.slot(r));
        kvd::shape_point_cursor_t cursor;
        ASSERT_TRUE(cursor.open(*node_.slot(r)));
        std::int64_t g[2];
        std::int32_t i = 0;
        while (cursor.read(g, -1) == 1) {
            const auto [x, y] = kvd::testing::point_of(got, i++);
            EXPECT_NEAR(static_cast<double>(g[0]) * codec.stepX + codec.originX, x, tolerance);
            EXPECT_NEAR(static_cast<double>(g[1]) * codec.stepY + codec.originY, y, tolerance);
        }
        EXPECT_EQ(i, got.num_points());
    }
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
}

TEST_P(StdShapeStorage, PagedValueOutsideTheStorageRaises) {
    // One gridded row in pages: every run's values are its base (width 0), the first page 999999.
    std::vector<std::uint8_t> image(256);
    kvd::bit_writer_t w(image.data(), image.size());
    w.put_varint(3);
    w.put_varint(1);
    w.put_bits(0, 1);
    w.put_bits(1, 1);  // grid
    put_header(w, 32, 3);
    put_header(w, 32, 3);
    put_header(w, 32, 1);
    for (int i = 0; i < 4; ++i) put_header(w, 64, 0);
    for (const double v : {0.0, 0.0, 1.0, 1.0}) w.put_u64(std::bit_cast<std::uint64_t>(v));
    put_header(w, 32, 100);     // size
    put_header(w, 32, 0);       // offset
    put_header(w, 32, 999999);  // first page
    put_header(w, 32, 999999);  // last page
    put_header(w, 32, 0);       // part lengths
    w.put_bits(1, 1);           // in pages
    w.put_bits(0, 1);           // first page read
    w.put_bits(1, 1);           // last page = first page
    image.resize(w.finish());

    node_.empty_rows(1);
    attach(nullptr);
    compressor_t c(3, node_.view());
    EXPECT_EQ(engine_error_of([&] { decode(*c.object, image); }), "shape column: pages outside the storage");
}

INSTANTIATE_TEST_SUITE_P(PageSizes, StdShapeStorage,
                         testing::Values(storage_case_t{"p8192", 8192, 3}, storage_case_t{"p16384", 16384, 3},
                                         storage_case_t{"p8192_entry1", 8192, 1}),
                         [](const testing::TestParamInfo<storage_case_t>& info) { return std::string(info.param.name); });

}  // namespace

// A block that never held a row (a node without data rows, such as an interior node holding
// only its link) still answers index 1; it was written without the header index 1 is read with,
// so the node could not be read back.
TEST(StdShapeColumn, BlockWithoutRowsReadsBackWhatItWrites) {
    for (const std::int32_t index : {1, 3}) {
        SCOPED_TRACE(index);
        shape_node_t node;
        node.set_rows({});
        compressor_t c(index, node.view());
        const std::vector<std::uint8_t> image = encode(*c.object);
        shape_node_t back;
        back.empty_rows(0);
        compressor_t d(index, back.view());
        EXPECT_EQ(engine_error_of([&] { decode(*d.object, image); }), "");
        (void)encode(*d.object);  // within its size estimate, as the first one
    }
}

namespace {

// n points on a grid of 0.5 by 0.25 far from the origin (x steps of 5 and 10, y steps of 0.25 and
// 0.5 from (5,399,990.5, 7,100,000.25)).
ravel::shp_t far_multipoint(int n) {
    std::vector<double> xs, ys;
    double x = 5399990.5, y = 7100000.25;
    for (int i = 0; i < n; ++i) {
        xs.push_back(x);
        ys.push_back(y);
        x += i % 2 == 0 ? 5 : 10;
        y += i % 2 == 0 ? 0.25 : 0.5;
    }
    return multipoint(xs, ys);
}

struct split_case_t {
    const char* what;
    std::vector<std::optional<ravel::shp_t>> rows;
    std::uint32_t from;  // rows from here on move to another node
    // Rows of the next node the emptied compressor is given after the split (none: it keeps
    // the rows left to it and writes them).
    std::vector<std::optional<ravel::shp_t>> next;
};

}  // namespace

// Rows a split moves to another node stay coded on the grid (or the raw form) they were coded
// in, until the other node's compressor takes them over. The compressor they came from must not
// forget that form meanwhile: not when the rows left to it are all absent, not when it is
// emptied and given the next node's rows. Each moved value must read back in the other node,
// whether its compressor starts fresh or from the first one's grid, and in the first node when
// the rows come back to it.
TEST(StdShapeColumn, RowsMovedAwayInASplitKeepTheFormTheyWereCodedIn) {
    const std::vector<split_case_t> cases = {
        {"rest absent", {std::nullopt, far_multipoint(120), far_multipoint(3)}, 1, {}},
        {"every row moved, next node without a grid", {far_multipoint(120)}, 0, {far_multipoint(5)}},
        {"raw rows moved, next node with a grid", {far_multipoint(3)}, 0, {far_multipoint(120)}},
    };
    for (const split_case_t& k : cases) {
        for (int adopter = 0; adopter < 3; ++adopter) {
            if (adopter == 2 && !k.next.empty()) continue;  // the rows cannot come back to a node moved on
            SCOPED_TRACE(testing::Message() << k.what << ", adopted by "
                                            << (adopter == 0 ? "a fresh compressor" : adopter == 1 ? "a compressor with the first one's grid" : "the first compressor"));
            const auto n = static_cast<std::uint32_t>(k.rows.size());
            shape_node_t node;
            node.set_rows(k.rows);
            compressor_t c(3, node.view());
            append_all(*c.object, *node.view());

            // The split: the other node's rows are shallow copies of the moved slots.
            shape_node_t other;
            other.empty_rows(n - k.from);
            for (std::uint32_t r = k.from; r < n; ++r) other.slot(r - k.from)->copy(*node.slot(r), nullptr, false);
            node.view()->row_count = k.from;
            c.object->rows_changed(k.from, true);
            (void)c.object->size_bits();
            shape_node_t next;
            if (k.next.empty()) {
                // The rows left are all absent: the block is the bitmap alone, as any such block.
                shape_node_t absent;
                absent.set_rows(std::vector<std::optional<ravel::shp_t>>(k.from, std::nullopt));
                compressor_t plain(3, absent.view());
                append_all(*plain.object, *absent.view());
                EXPECT_EQ(encode(*c.object), encode(*plain.object));
            } else {
                next.set_rows(k.next);
                c.object->clear();
                c.object->set_section(next.view());
                append_all(*c.object, *next.view());
                (void)encode(*c.object);
            }

            if (adopter == 2) {
                for (std::uint32_t r = k.from; r < n; ++r) append_row(*c.object, *node.view(), r, n);
                for (std::uint32_t r = k.from; r < n; ++r)
                    expect_near_parts(parts_of(rebuilt(*node.slot(r))), parts_of(*k.rows[r]));
                continue;
            }
            compressor_t d(3, other.view());
            if (adopter == 1) d.object->copy_statistics(*c.object);
            append_all(*d.object, *other.view());
            for (std::uint32_t r = k.from; r < n; ++r)
                expect_near_parts(parts_of(rebuilt(*other.slot(r - k.from))), parts_of(*k.rows[r]));
            const std::vector<std::uint8_t> image = encode(*d.object);
            shape_node_t back;
            back.empty_rows(n - k.from);
            compressor_t e(3, back.view());
            decode(*e.object, image);
            for (std::uint32_t r = k.from; r < n; ++r)
                expect_near_parts(parts_of(rebuilt(*back.slot(r - k.from))), parts_of(*k.rows[r]));
        }
    }
}

namespace {

// A value goes to pages once its own stream exceeds three eighths of a page: a ring whose stream
// takes 3086 bytes (just over the 3072 of an 8192-byte page, well under the 3200 of five eighths)
// is paged there, and stays in the node with pages of 16384 bytes.
TEST_P(StdShapeStorage, ValueJustOverThreeEighthsOfAPageGoesToPages) {
    const ravel::shp_t value = make_test_shape(5, {ring(720, 100000, 200000, 30000)});
    kvd::server_trx_t trx(*cache_);
    node_.set_rows({value});
    attach(&trx);
    compressor_t c(GetParam().entry, node_.view());
    append_all(*c.object, *node_.view());
    ASSERT_TRUE(c.shape().hasGrid);
    const kvd::shape_handle_t& slot = *node_.slot(0);
    ASSERT_EQ(slot.stored != 0, GetParam().page_size == 8192);
    if (slot.stored != 0) {
        EXPECT_EQ(slot.size, 3086u);
    }
    expect_near_parts(parts_of(rebuilt(*node_.slot(0))), parts_of(value));
    node_.clear();
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
}

}  // namespace
