// Shared by the Huffman shape column tests: a bit packer for expected streams, a node of one
// shape column (over a storage when a test gives one) and the storages the paged tests run on.
#pragma once

#include "db/compress/huff_shape_compressor.h"

#include "core/bbox.h"
#include "core/shape.h"
#include "db/compress/shape_reader.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/row_layout.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace huff_shape_test {

using kvd::testing::make_test_shape;
using kvd::testing::point_of;
using kvd::testing::test_part_t;
// Packs fields least significant bit first, as the column's layout lists them; the expected
// streams below are written field by field from the layout, independently of the bit writer.
class bits_t {
public:
    void put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            if (count_ % 8 == 0) bytes_.push_back(0);
            if ((v >> i) & 1) bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (1u << (count_ % 8)));
            ++count_;
        }
    }
    void put_double(double d) {
        std::uint64_t u;
        std::memcpy(&u, &d, 8);
        put(u, 64);
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::uint64_t count() const { return count_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t count_ = 0;
};

inline std::vector<double> xy_of(const ravel::shp_t& shape) {
    std::vector<double> xy;
    for (std::int32_t i = 0; i < shape.num_points(); ++i) {
        const auto [x, y] = point_of(shape, i);
        xy.push_back(x);
        xy.push_back(y);
    }
    return xy;
}

// A node of one shape column; over a storage when the test gives its page cache.
class ShapeColumn : public testing::Test {
protected:
    ~ShapeColumn() override { clear_rows(); }

    void make_rows(const std::vector<std::optional<ravel::shp_t>>& values) {
        clear_rows();
        for (std::size_t i = 0; i < values.size(); ++i) {
            rows_.push_back(std::make_unique<kvd::row_t>(layout_, nullptr));
            if (!values[i]) {
                layout_.set_present(*rows_.back(), 0, false);
                continue;
            }
            kvd::shape_handle_t given{};
            given.assign(*values[i]);
            kvd::shape_handle_t* s = nullptr;
            ASSERT_TRUE(layout_.get_shape(*rows_.back(), 0, &s));
            s->copy(given, nullptr, true);  // the row's own heap copy
        }
        fresh_view(values.size());
    }
    // Rows for a decode: present, with empty slots.
    void empty_rows(std::size_t n) {
        clear_rows();
        for (std::size_t i = 0; i < n; ++i) rows_.push_back(std::make_unique<kvd::row_t>(layout_, nullptr));
        fresh_view(n);
    }
    void fresh_view(std::size_t n) {
        pointers_.clear();
        for (auto& r : rows_) pointers_.push_back(r.get());
        view_.row_count = static_cast<std::uint32_t>(n);
        view_.rows = pointers_.data();
        view_.layout = &layout_;
        view_.arena = &arena_;
    }
    void clear_rows() {
        for (auto& r : rows_) {
            r->present = 1;
            layout_.clear_row(*r);
        }
        rows_.clear();
    }
    kvd::shape_handle_t* slot(std::size_t i) {
        kvd::shape_handle_t* s = nullptr;
        return layout_.get_shape(*rows_[i], 0, &s) ? s : nullptr;
    }
    std::unique_ptr<kvd::huffShapeCompressor> compressor() {
        auto c = std::make_unique<kvd::huffShapeCompressor>();
        c->set_section(&view_);
        c->set_column(0);
        return c;
    }
    void append_all(kvd::huffShapeCompressor& c) {
        for (std::uint32_t r = 0; r < view_.row_count; ++r) c.append(r);
    }
    // The stored column (index included); with `final_pass` after final_size_bits, which must
    // not be below what is written.
    std::vector<std::uint8_t> encode(kvd::huffShapeCompressor& c, bool final_pass) {
        const std::int32_t size = final_pass ? c.final_size_bits() : c.size_bits();
        std::vector<std::uint8_t> image(1 << 20);
        kvd::bit_writer_t writer(image.data(), image.size());
        kvd::write_stored(c, writer);
        if (final_pass) {
            EXPECT_GE(static_cast<std::uint64_t>(size), writer.bit_position());
        }
        image.resize(writer.finish());
        return image;
    }
    // The decoded compressor stays with the fixture: the decoded rows use it as their codec.
    kvd::huffShapeCompressor* decode(const std::vector<std::uint8_t>& image, std::size_t rows) {
        empty_rows(rows);
        decoded_.reset();
        decoded_ = compressor();
        kvd::bit_reader_t reader(image.data(), image.size());
        kvd::read_stored(*decoded_, reader);
        return decoded_.get();
    }
    ravel::shp_t shape_of(std::size_t i) {
        ravel::shp_t shape;
        EXPECT_TRUE(slot(i)->get_shape(shape, nullptr));
        return shape;
    }
    // Splits the view: its rows from `from` on go to `moved` (holding them in `moved_rows`). The
    // compressor of the node they go to, returned, is told first, then `left`.
    std::unique_ptr<kvd::huffShapeCompressor> split(kvd::huffShapeCompressor& left, std::uint32_t from,
                                                    std::vector<kvd::row_t*>& moved_rows, kvd::node_view_t& moved) {
        moved_rows.assign(view_.rows + from, view_.rows + view_.row_count);
        moved = view_;
        moved.rows = moved_rows.data();
        moved.row_count = view_.row_count - from;
        auto d = compressor();
        d->set_section(&moved);
        d->rows_changed(0, true);
        view_.row_count = from;
        left.rows_changed(from, true);
        return d;
    }

    std::int32_t type_ = kvd::column_shape;
    kvd::row_layout_t layout_{1, &type_};
    std::vector<std::unique_ptr<kvd::row_t>> rows_;
    std::vector<kvd::row_t*> pointers_;
    kvd::node_view_t view_;
    kvd::arena_t arena_;
    std::unique_ptr<kvd::huffShapeCompressor> decoded_;
};

// --- golden bytes ---

// Headers of a block with at most one symbol: mode 0 (differences from the previous value),
// few-symbols 1, presence 1 and the symbol in C + 1 bits (C = 5 for 32-bit coders, 6 for 64-bit),
// or presence 0 for an empty block.
inline void single_symbol_header(bits_t& b, int symbol, int width) {
    b.put(0, 1);
    b.put(1, 1);
    if (symbol < 0) {
        b.put(0, 1);
        return;
    }
    b.put(1, 1);
    b.put(static_cast<std::uint64_t>(symbol), width == 32 ? 6 : 7);
}

struct storage_case_t {
    const char* name;
    std::int32_t page_size;
    bool pages;  // final_size_bits first: page mode
};

// A polygon of n points whose coordinates step by up to 0.4 units in 1e-7 steps, so that its
// stream needs about 6 bytes a point.
inline ravel::shp_t long_polygon(std::int32_t n) {
    test_part_t ring;
    std::uint32_t state = 12345;
    double x = 100, y = -40;
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        state = state * 1103515245u + 12345u;
        x += static_cast<double>(static_cast<std::int32_t>(state >> 8) % 4000000) * 1e-7;
        state = state * 1103515245u + 12345u;
        y += static_cast<double>(static_cast<std::int32_t>(state >> 8) % 4000000 - 2000000) * 1e-7;
        ring.emplace_back(x, y);
    }
    ring.emplace_back(ring.front());
    return make_test_shape(5, {ring});
}

// The points of long_polygon(n) as a polygon of two parts.
inline ravel::shp_t two_part_polygon(std::int32_t n) {
    const ravel::shp_t one = long_polygon(n);
    test_part_t first, second;
    for (std::int32_t i = 0; i < n; ++i) (i < n / 2 ? first : second).push_back(point_of(one, i));
    return make_test_shape(5, {first, second});
}

class HuffShapeStorage : public storage_test::TempFolderTest, public testing::WithParamInterface<storage_case_t> {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        kvd::install_compressor_factory();
        path_ = path("shapes.strg");
        wide_.assign(path_.begin(), path_.end());
        open();
    }
    void TearDown() override {
        node_.reset();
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

    struct node_t : ShapeColumn {
        void TestBody() override {}
        using ShapeColumn::append_all;
        using ShapeColumn::compressor;
        using ShapeColumn::decode;
        using ShapeColumn::empty_rows;
        using ShapeColumn::encode;
        using ShapeColumn::make_rows;
        using ShapeColumn::shape_of;
        using ShapeColumn::slot;
        using ShapeColumn::view_;
    };

    std::string path_;
    std::u16string wide_;
    kvd::storage* store_ = nullptr;
    std::unique_ptr<kvd::page_cache_t> cache_;
    std::unique_ptr<node_t> node_ = std::make_unique<node_t>();
};

// Every way of reading a value gives the same points, within 1e-7 of the given ones.
inline void expect_value_reads(kvd::shape_handle_t& slot, const ravel::shp_t& given, const std::string& what) {
    SCOPED_TRACE(what);
    ravel::shp_t shape;
    ASSERT_TRUE(slot.get_shape(shape, nullptr));
    EXPECT_EQ(shape.type(), given.type());
    ASSERT_EQ(shape.num_points(), given.num_points());
    ASSERT_EQ(shape.num_parts(), given.num_parts());
    for (std::int32_t i = 0; i < given.num_parts(); ++i) EXPECT_EQ(shape.parts()[i], given.parts()[i]);
    const std::vector<double> want = xy_of(given);
    const std::vector<double> got = xy_of(shape);
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-7) << i;
    kvd::arena_t arena;
    ravel::shp_t in_arena;
    ASSERT_TRUE(slot.get_shape(in_arena, &arena));
    EXPECT_EQ(in_arena, shape);

    ravel::bbox_t box;
    if (given.num_points() == 0) {
        EXPECT_FALSE(slot.get_extent(box));
    } else {
        ASSERT_TRUE(slot.get_extent(box));
        const ravel::bbox_t from_shape = shape.extent();
        EXPECT_EQ(box.xmin, from_shape.xmin);
        EXPECT_EQ(box.xmax, from_shape.xmax);
        EXPECT_EQ(box.ymin, from_shape.ymin);
        EXPECT_EQ(box.ymax, from_shape.ymax);
    }

    kvd::shape_point_cursor_t cursor;
    ASSERT_TRUE(cursor.open(slot));
    EXPECT_EQ(cursor.part_count, given.num_parts());
    for (std::int32_t i = 0; i < given.num_parts(); ++i) EXPECT_EQ(cursor.part_starts[i], given.parts()[i]);
    std::vector<double> runs;
    double out[32];
    for (std::int32_t n; (n = cursor.read(out, 16)) > 0;) runs.insert(runs.end(), out, out + 2 * n);
    EXPECT_EQ(runs, got);

    // The shape reader gives the value's points on the codec's grid, part by part.
    const kvd::gridInfo* info = kvd::gridInfo::of(slot);
    if (info == nullptr || given.num_points() == 0) return;
    std::unique_ptr<kvd::IShapeReader> reader = kvd::create_shape_reader();
    ASSERT_TRUE(reader->open(slot, 1, 0, 0));
    EXPECT_EQ(reader->stepX(), info->stepX);
    EXPECT_EQ(reader->stepY(), info->stepY);
    EXPECT_EQ(reader->originX(), info->originX);
    EXPECT_EQ(reader->originY(), info->originY);
    EXPECT_EQ(reader->part_count(), given.num_parts());
    for (std::int32_t i = 0; i < given.num_parts(); ++i) EXPECT_EQ(reader->part_size(i), given.part_size(i));
    for (int pass = 0; pass < 2; ++pass) {
        for (std::int32_t i = 0; i < given.num_points(); ++i) {
            const std::int64_t* p = reader->next();
            ASSERT_NE(p, nullptr);
            EXPECT_NEAR(static_cast<double>(p[0]) * info->stepX + info->originX, got[2 * i], 1e-9) << i;
            EXPECT_NEAR(static_cast<double>(p[1]) * info->stepY + info->originY, got[2 * i + 1], 1e-9) << i;
        }
        EXPECT_EQ(reader->next(), nullptr);
        reader->rewind();
    }
}

}  // namespace huff_shape_test
