// Every column coder over a small node while each allocation in turn fails: counting the rows,
// writing the column and reading it back. After the failure the coder counts, writes and reads
// the node as it would have without it, and nothing it took is kept (LeakSanitizer at exit).
#include "db/compress/compressor.h"
#include "db/compress/tests/blob_chain_fixture.h"
#include "db/compress/tests/entry_node.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/raster_value.h"
#include "db/engine/row_layout.h"
#include "db/engine/slots.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::image_t;
using kvd::testing::owned_t;
using kvd::testing::read_image;
using kvd::testing::write_image;

using fill_t = std::function<void(const row_layout_t&, row_t&, std::uint32_t)>;

struct coder_case_t {
    const char* name;
    compressor_family_t family;
    std::int32_t index;
    std::int32_t type;
    fill_t fill;  // the value of row i (it may leave the row without one)
    bool paged = false;  // some values lie in page chains
};

void PrintTo(const coder_case_t& k, std::ostream* out) { *out << k.name; }

constexpr std::uint32_t rows_per_node = 12;

// Rows of one column over an arena, as a node under construction holds them.
class one_column_node_t {
public:
    one_column_node_t(std::int32_t type, std::uint32_t n, const fill_t* fill, page_cache_t& cache, server_trx_t* trx)
        : type_(type), layout_(1, &type_) {
        for (std::uint32_t i = 0; i < n; ++i) {
            rows_.push_back(std::make_unique<row_t>(layout_, nullptr));
            if (fill != nullptr)
                (*fill)(layout_, *rows_.back(), i);
            pointers_.push_back(rows_.back().get());
        }
        view_.rows = pointers_.data();
        view_.row_count = n;
        view_.layout = &layout_;
        view_.arena = &arena_;
        view_.cache = &cache;
        view_.trx = trx;
    }
    ~one_column_node_t() {
        for (auto& r : rows_) {
            r->present = 1;
            layout_.clear_row(*r);
        }
    }
    node_view_t* view() { return &view_; }
    const row_layout_t& layout() const { return layout_; }
    // Row i of the view.
    row_t& row(std::uint32_t i) { return *pointers_[i]; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(pointers_.size()); }
    // Takes row i out of the view, as a node does once the row is removed (its slot stays
    // until the node goes).
    void drop(std::uint32_t i) {
        pointers_.erase(pointers_.begin() + i);
        view_.rows = pointers_.data();
        view_.row_count = size();
    }
    // A new row at position `at` of the view holding the fill's value of row `value_of`.
    void insert_row(std::uint32_t at, const fill_t& fill, std::uint32_t value_of) {
        rows_.push_back(std::make_unique<row_t>(layout_, nullptr));
        fill(layout_, *rows_.back(), value_of);
        pointers_.insert(pointers_.begin() + at, rows_.back().get());
        view_.rows = pointers_.data();
        view_.row_count = size();
    }
    // Keeps rows [first, first + n) of the view, as one side of a split holds them.
    void keep(std::uint32_t first, std::uint32_t n) {
        pointers_ = std::vector<row_t*>(pointers_.begin() + first, pointers_.begin() + first + n);
        view_.rows = pointers_.data();
        view_.row_count = n;
    }

private:
    std::int32_t type_;
    row_layout_t layout_;
    std::vector<std::unique_ptr<row_t>> rows_;
    std::vector<row_t*> pointers_;
    node_view_t view_;
    arena_t arena_;
};

// The rows counted one by one, the node growing with them, as the node builder does.
void append_rows(one_column_node_t& node, stdACompressor& c) {
    for (std::uint32_t i = 0; i < node.size(); ++i) {
        node.view()->row_count = i + 1;
        c.append(i);
    }
    node.view()->row_count = node.size();
}

// Runs `step` with the n-th allocation failing (the step raises bad_alloc or the engine's "out of
// memory"); returns the allocations it made (all of them
// when it did not fail) and whether it failed.
template <class F>
std::int64_t run_failing(std::int64_t n, bool& failed, F&& step) {
    const std::int64_t start = alloc_test::allocations_made();
    alloc_test::fail_allocation_in(n);
    failed = false;
    try {
        step();
    } catch (const std::bad_alloc&) {
        failed = true;
    } catch (const char* text) {
        // The engine's own error for memory it could not get; any other text is a fault.
        EXPECT_STREQ(text, "out of memory") << "allocation " << n;
        failed = true;
    }
    alloc_test::fail_allocation_in(-1);
    return alloc_test::allocations_made() - start;
}

// The node of the stored column, read in trx, and its coder.
struct read_node_t {
    one_column_node_t node;
    owned_t coder;
    read_node_t(const coder_case_t& k, page_cache_t& cache, server_trx_t& trx, const image_t& image)
        : node(k.type, rows_per_node, nullptr, cache, &trx), coder(k.family, k.index, node.view()) {
        read_image(*coder.object, image);
    }
};

// Stops a sweep that never ends (an operation allocating without bound).
constexpr std::int64_t sweep_limit = 20000;

class ColumnCoderAlloc : public kvd::testing::blob_chain_storage_test,
                         public ::testing::WithParamInterface<coder_case_t> {
protected:
    void SetUp() override {
        blob_chain_storage_test::SetUp();
        install_compressor_factory();
        // The column of every row, committed, so that its pages stay for the readers.
        server_trx_t trx(*cache_);
        one_column_node_t node(GetParam().type, rows_per_node, &GetParam().fill, *cache_, &trx);
        owned_t c(GetParam().family, GetParam().index, node.view());
        append_rows(node, *c.object);
        golden_ = write_image(*c.object);
        ASSERT_TRUE(server_trx_t::commit(&trx));
    }

    // Blob and shape columns name pages, which differ from one writing to the next: their images
    // are compared by what they read back as.
    bool names_pages() const { return GetParam().family == family_blob || GetParam().family == family_shape; }

    // The bytes of row i's value (a blob's, or the rebuilt shape's), read in trx; empty for
    // another type or a row without one.
    std::vector<std::uint8_t> value_bytes(one_column_node_t& node, std::uint32_t i, server_trx_t* trx) {
        std::vector<std::uint8_t> out;
        const std::int32_t type = node.layout().column_type(0);
        if (blob_handle_t* blob = nullptr; type == column_blob && node.layout().get_blob(node.row(i), 0, &blob)) {
            out.resize(blob->size);
            if (blob->stored != 0) {
                EXPECT_TRUE((blob_pages_t{*cache_, trx}.read(blob->pages, blob->size, out.data())));
            } else if (blob->size != 0) {
                std::memcpy(out.data(), blob->data, blob->size);
            }
        }
        if (raster_handle_t* raster = nullptr; type == column_raster && node.layout().get_raster(node.row(i), 0, &raster)) {
            if (raster->stored == 0 && raster->data != nullptr)
                out.assign(raster->data, raster->data + raster->total_size);
            out.push_back(raster->stored);
        }
        if (shape_handle_t* shape = nullptr; type == column_shape && node.layout().get_shape(node.row(i), 0, &shape)) {
            ravel::shp_t rebuilt;
            arena_t arena;
            EXPECT_TRUE(shape->get_shape(rebuilt, &arena));
            out.assign(rebuilt.buffer(), rebuilt.buffer() + rebuilt.size());
        }
        return out;
    }

    // The image reads back as the stored column does, row by row.
    void expect_reads_as_golden(const image_t& image, server_trx_t* trx, std::int64_t n) {
        const coder_case_t& k = GetParam();
        if (!names_pages()) {
            EXPECT_EQ(image.bytes, golden_.bytes) << "allocation " << n;
            return;
        }
        one_column_node_t expected(k.type, rows_per_node, nullptr, *cache_, trx);
        one_column_node_t actual(k.type, rows_per_node, nullptr, *cache_, trx);
        owned_t e(k.family, k.index, expected.view());
        owned_t a(k.family, k.index, actual.view());
        read_image(*e.object, golden_);
        read_image(*a.object, image);
        for (std::uint32_t i = 0; i < rows_per_node; ++i) {
            EXPECT_EQ(expected.row(i).present, actual.row(i).present) << "allocation " << n << " row " << i;
            EXPECT_EQ(value_bytes(expected, i, trx), value_bytes(actual, i, trx)) << "allocation " << n << " row " << i;
        }
    }

    // After a step's transaction is rolled back: no page kept pinned. (Pages are not counted: the
    // page cache itself may lose a page number when memory runs out inside it.)
    void expect_nothing_left_pinned(std::int64_t n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        expect_nothing_pinned();
    }

    // The rows of `node` read as rows first, first + 1, ... of the stored column, the stored
    // row `skipped` left out.
    void expect_rows_as_stored(one_column_node_t& node, std::uint32_t first, std::uint32_t skipped,
                               server_trx_t& trx, std::int64_t n) {
        read_node_t stored(GetParam(), *cache_, trx, golden_);
        for (std::uint32_t i = 0, r = first; i < node.size(); ++i, ++r) {
            if (r == skipped) ++r;
            EXPECT_TRUE(stored.node.layout().equal(stored.node.row(r), node.row(i))) << "allocation " << n << " row " << r;
            EXPECT_EQ(value_bytes(stored.node, r, &trx), value_bytes(node, i, &trx)) << "allocation " << n << " row " << r;
        }
    }

    // iteration(n, trx, failed) for n = 0, 1, 2, ..., each in a transaction rolled back after it;
    // it returns the allocations its operation made. Ends after the first operation that did not
    // fail or made fewer than n allocations.
    // Pins are not checked when the operation frees pages: the page cache may keep a buffer
    // pinned when memory runs out while it looks a page up.
    template <class F>
    void sweep(F&& iteration, bool check_pins = true) {
        for (std::int64_t n = 0; n < sweep_limit; ++n) {
            bool failed = false;
            std::int64_t used = 0;
            {
                server_trx_t trx(*cache_);
                used = iteration(n, trx, failed);
                ASSERT_TRUE(server_trx_t::rollback(&trx));
            }
            if (check_pins)
                expect_nothing_left_pinned(n);
            if (HasFailure() || !failed || used <= n)
                return;
        }
    }

    image_t golden_;
};

TEST_P(ColumnCoderAlloc, CountingTheRowsCanBeDoneAgain) {
    const coder_case_t& k = GetParam();
    sweep([&](std::int64_t n, server_trx_t& trx, bool& failed) {
        one_column_node_t node(k.type, rows_per_node, &k.fill, *cache_, &trx);
        owned_t c(k.family, k.index, node.view());
        const std::int64_t used = run_failing(n, failed, [&] { append_rows(node, *c.object); });
        if (failed) {
            c->clear();
            append_rows(node, *c.object);
        }
        expect_reads_as_golden(write_image(*c.object), &trx, n);
        return used;
    });
}

TEST_P(ColumnCoderAlloc, WritingTheColumnCanBeDoneAgain) {
    const coder_case_t& k = GetParam();
    sweep([&](std::int64_t n, server_trx_t& trx, bool& failed) {
        one_column_node_t node(k.type, rows_per_node, &k.fill, *cache_, &trx);
        owned_t c(k.family, k.index, node.view());
        append_rows(node, *c.object);
        image_t image;
        const std::int64_t used = run_failing(n, failed, [&] { image = write_image(*c.object); });
        if (failed) {
            // Written again as it stands, then after counting the rows anew, as the node
            // builder does after a failed try.
            expect_reads_as_golden(write_image(*c.object), &trx, n);
            c->clear();
            append_rows(node, *c.object);
            image = write_image(*c.object);
        }
        expect_reads_as_golden(image, &trx, n);
        return used;
    });
}

TEST_P(ColumnCoderAlloc, ReadingTheColumnCanBeDoneAgain) {
    const coder_case_t& k = GetParam();
    sweep([&](std::int64_t n, server_trx_t& trx, bool& failed) {
        one_column_node_t node(k.type, rows_per_node, nullptr, *cache_, &trx);
        // Another class of the family reads first, so that the stored index rebuilds it.
        const std::int32_t other = k.family == family_float ? 1 : (k.index == 1 ? (k.family == family_int32 ? 3 : 2) : 1);
        owned_t c(k.family, other, node.view());
        const std::int64_t used = run_failing(n, failed, [&] { read_image(*c.object, golden_); });
        if (failed)
            read_image(*c.object, golden_);
        one_column_node_t expected(k.type, rows_per_node, nullptr, *cache_, &trx);
        owned_t e(k.family, k.index, expected.view());
        read_image(*e.object, golden_);
        for (std::uint32_t i = 0; i < rows_per_node; ++i) {
            EXPECT_TRUE(expected.layout().equal(expected.row(i), node.row(i))) << "allocation " << n << " row " << i;
            EXPECT_EQ(value_bytes(expected, i, &trx), value_bytes(node, i, &trx)) << "allocation " << n << " row " << i;
        }
        if (!names_pages()) {
            EXPECT_EQ(write_image(*c.object).bytes, golden_.bytes) << "allocation " << n;
        }
        return used;
    });
}

bool refuses_changes_inside(const coder_case_t& k) {
    return (k.family == family_string && k.index == 3) || (k.family == family_shape && k.index == 2);
}

TEST_P(ColumnCoderAlloc, RemovingAValueCanBeDoneAgain) {
    const coder_case_t& k = GetParam();
    if (refuses_changes_inside(k))
        GTEST_SKIP() << "the coder refuses removals";
    constexpr std::uint32_t removed = 1;  // a value in pages, in the paged columns
    sweep([&](std::int64_t n, server_trx_t& trx, bool& failed) {
        read_node_t read(k, *cache_, trx, golden_);
        const std::int64_t used = run_failing(n, failed, [&] { read.coder->remove(removed); });
        if (failed) {
            // Nothing is removed: every value reads as before, and the removal goes through.
            expect_rows_as_stored(read.node, 0, rows_per_node, trx, n);
            read.coder->remove(removed);
        }
        read.node.drop(removed);
        expect_rows_as_stored(read.node, 0, removed, trx, n);
        const image_t image = write_image(*read.coder.object);
        one_column_node_t back(k.type, rows_per_node - 1, nullptr, *cache_, &trx);
        owned_t reader(k.family, k.index, back.view());
        read_image(*reader.object, image);
        expect_rows_as_stored(back, 0, removed, trx, n);
        return used;
    }, false);
}

TEST_P(ColumnCoderAlloc, InsertingAValueCanBeDoneAgain) {
    const coder_case_t& k = GetParam();
    if (refuses_changes_inside(k))
        GTEST_SKIP() << "the coder refuses insertions";
    // An insertion continuing a page another value ends in changes that page; the page cache
    // does not yet keep a page whole when memory runs out while it makes the changed version.
    if (k.paged)
        GTEST_SKIP() << "values in pages";
    constexpr std::uint32_t at = 3;
    constexpr std::uint32_t value_of = 9;  // a value in pages, in the paged columns
    // What every row reads as once the value is in, found in a transaction of its own (pages the
    // insertion changes are read as changed within its transaction).
    std::vector<std::vector<std::uint8_t>> expected;
    {
        server_trx_t trx(*cache_);
        read_node_t plain(k, *cache_, trx, golden_);
        plain.node.insert_row(at, k.fill, value_of);
        plain.coder->insert(at);
        for (std::uint32_t i = 0; i < plain.node.size(); ++i)
            expected.push_back(value_bytes(plain.node, i, &trx));
        ASSERT_TRUE(server_trx_t::rollback(&trx));
    }
    sweep([&](std::int64_t n, server_trx_t& trx, bool& failed) {
        read_node_t read(k, *cache_, trx, golden_);
        read.node.insert_row(at, k.fill, value_of);
        const std::int64_t used = run_failing(n, failed, [&] { read.coder->insert(at); });
        if (failed)
            read.coder->insert(at);
        for (std::uint32_t i = 0; i < read.node.size(); ++i)
            EXPECT_EQ(value_bytes(read.node, i, &trx), expected[i]) << "allocation " << n << " row " << i;
        if (!names_pages()) {
            read.node.drop(at);
            expect_rows_as_stored(read.node, 0, rows_per_node, trx, n);
        }
        return used;
    });
}

TEST_P(ColumnCoderAlloc, SplittingTheNodeCanBeDoneAgain) {
    const coder_case_t& k = GetParam();
    constexpr std::uint32_t moved = 6;  // rows from here on go to the new node
    sweep([&](std::int64_t n, server_trx_t& trx, bool& failed) {
        read_node_t left(k, *cache_, trx, golden_);
        one_column_node_t right(k.type, rows_per_node, nullptr, *cache_, &trx);
        for (std::uint32_t i = 0; i < rows_per_node; ++i)
            left.node.layout().copy_row(right.row(i), left.node.row(i), nullptr, false);
        right.keep(moved, rows_per_node - moved);
        owned_t coder(k.family, k.index, right.view());
        coder->copy_statistics(*left.coder.object);
        const std::int64_t used = run_failing(n, failed, [&] { coder->rows_changed(0, true); });
        if (failed)
            coder->rows_changed(0, true);
        left.node.keep(0, moved);
        left.coder->rows_changed(moved, true);
        expect_rows_as_stored(right, moved, rows_per_node, trx, n);
        expect_rows_as_stored(left.node, 0, rows_per_node, trx, n);
        return used;
    });
}

// A shape value rebuilt while memory runs out raises, never reads as no value (which its
// callers take for a damaged one).
TEST_P(ColumnCoderAlloc, RebuildingAShapeRaisesOutOfMemory) {
    const coder_case_t& k = GetParam();
    if (k.family != family_shape)
        GTEST_SKIP() << "not a shape column";
    sweep([&](std::int64_t n, server_trx_t& trx, bool& failed) {
        read_node_t read(k, *cache_, trx, golden_);
        std::int64_t used = 0;
        for (std::uint32_t r = 0; r < rows_per_node; ++r) {
            shape_handle_t* slot = nullptr;
            if (!read.node.layout().get_shape(read.node.row(r), 0, &slot))
                continue;
            bool row_failed = false;
            ravel::shp_t shape;
            bool got = false;
            used = std::max(used, run_failing(n, row_failed, [&] { got = slot->get_shape(shape, nullptr); }));
            EXPECT_TRUE(row_failed || got) << "allocation " << n << " row " << r;
            failed = failed || row_failed;
        }
        return used;
    });
}

void fill_int(const row_layout_t& layout, row_t& row, std::uint32_t i) {
    if (i % 5 == 3)
        layout.set_present(row, 0, false);
    else
        layout.set_int(row, 0, static_cast<std::int64_t>(i * i) * 977 - 4000);
}

void fill_double(const row_layout_t& layout, row_t& row, std::uint32_t i) {
    if (i % 5 == 3)
        layout.set_present(row, 0, false);
    else
        layout.set_double(row, 0, 0.25 * i - 1.5 + (i % 3 == 0 ? 1e-3 : 0.0));
}

const char* const texts[] = {"river", "", "river", "lake shore", "Zürich", "river", "a_b_c", "lake shore"};

void fill_text(const row_layout_t& layout, row_t& row, std::uint32_t i) {
    if (i % 7 == 6)
        layout.set_present(row, 0, false);
    else
        layout.set_string_utf8(row, 0, texts[i % 8], nullptr);
}

// Every fourth value of a paged column lies in a chain of three pages.
void fill_blob_of(const row_layout_t& layout, row_t& row, std::uint32_t i, bool paged) {
    if (i % 7 == 6) {
        layout.set_present(row, 0, false);
        return;
    }
    std::vector<std::uint8_t> bytes(paged && i % 4 == 1 ? 20000 + i : i * 3 % 40);
    for (std::size_t b = 0; b < bytes.size(); ++b)
        bytes[b] = static_cast<std::uint8_t>(b * 31 + i);
    blob_handle_t* slot = nullptr;
    layout.get_blob(row, 0, &slot);
    slot->free_data();
    slot->assign(bytes.data(), static_cast<std::uint32_t>(bytes.size()), nullptr, true);
}

void fill_blob(const row_layout_t& layout, row_t& row, std::uint32_t i) { fill_blob_of(layout, row, i, false); }
void fill_paged_blob(const row_layout_t& layout, row_t& row, std::uint32_t i) { fill_blob_of(layout, row, i, true); }

// Row i's raster: a picture of a few pixels, some with an opacity mask.
raster_t picture_of_row(std::uint32_t i) {
    const std::int32_t n = 4 + static_cast<std::int32_t>(i % 3) * 4;
    raster_t raster;
    raster.set_width(n);
    raster.set_height(n);
    raster.set_channels(3);
    raster.set_bits_per_pixel(24);
    raster.set_mode(1);  // one mode in a node
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(n * n * 3));
    for (std::size_t b = 0; b < pixels.size(); ++b)
        pixels[b] = static_cast<std::uint8_t>((b * 7 + i * 31) % 251);
    raster.pixels() = ravel::blob_t(pixels.data(), pixels.size());
    if (i % 4 == 1) {
        std::vector<std::uint8_t> mask(static_cast<std::size_t>((n * n + 7) / 8), 0x5A);
        raster.alpha() = ravel::blob_t(mask.data(), mask.size());
    }
    return raster;
}

// Row i's raster slot coded once (the rows share its bytes).
const raster_handle_t& raster_of_row(std::uint32_t i) {
    struct coded_t {
        std::vector<raster_t> pictures;
        std::vector<raster_handle_t> slots;
        coded_t() {
            for (std::uint32_t r = 0; r < rows_per_node; ++r)
                pictures.push_back(picture_of_row(r));
            for (const raster_t& picture : pictures) {
                raster_handle_t source;
                source.init();
                source.assign(picture);
                slots.emplace_back();
                slots.back().init();
                slots.back().copy(source, nullptr, true);
            }
        }
        ~coded_t() {
            for (raster_handle_t& slot : slots)
                slot.clear();
        }
    };
    static const coded_t coded;
    return coded.slots[i];
}

void fill_raster(const row_layout_t& layout, row_t& row, std::uint32_t i) {
    if (i % 7 == 6)
        layout.set_present(row, 0, false);
    else
        layout.set_raster(row, 0, raster_of_row(i));
}

void fill_rect(const row_layout_t& layout, row_t& row, std::uint32_t i) {
    const auto v = static_cast<std::int32_t>(i);
    spatial_key_t key{};
    key.set_from_grid(v * 100 - 300, v * 100 + 50, 2000 - v * 7, 2100 + v * v);
    layout.set_rect(row, 0, key);
}

// Row i's shape; slots borrow the buffers, so the shapes live as long as the program.
const ravel::shp_t& shape_of_row(std::uint32_t i, bool paged) {
    static std::vector<ravel::shp_t> shapes[2];
    std::vector<ravel::shp_t>& made = shapes[paged ? 1 : 0];
    if (made.empty()) {
        for (std::uint32_t r = 0; r < rows_per_node; ++r) {
            const double x = 10.0 * r;
            if (paged && r % 4 == 1)
                made.push_back(kvd::testing::make_test_shape(3, {kvd::testing::long_line_far_out(1500, r)}));
            else if (r % 3 == 0)
                made.push_back(kvd::testing::make_test_shape(1, {{{x + 0.5, 7.25}}}));
            else if (r % 3 == 1)
                made.push_back(kvd::testing::make_test_shape(3, {{{x, 1}, {x + 3, 4}, {x + 5, 2.5}}, {{x, 9}, {x + 1, 9}}}));
            else
                made.push_back(kvd::testing::make_test_shape(5, {{{x, 0}, {x + 4, 0}, {x + 4, 4}, {x, 4}, {x, 0}}}));
        }
    }
    return made[i];
}

void fill_shape_of(const row_layout_t& layout, row_t& row, std::uint32_t i, bool paged) {
    if (i % 7 == 6) {
        layout.set_present(row, 0, false);
        return;
    }
    shape_handle_t h{};
    h.assign(shape_of_row(i, paged));
    layout.set_shape(row, 0, h);
}

void fill_shape(const row_layout_t& layout, row_t& row, std::uint32_t i) { fill_shape_of(layout, row, i, false); }
void fill_paged_shape(const row_layout_t& layout, row_t& row, std::uint32_t i) { fill_shape_of(layout, row, i, true); }

// A raster coded for a deep copy while memory runs out: the target keeps the raster it held (its
// own bytes, untouched), and coding again gives the bytes it would have had.
TEST(RasterEncodingAlloc, AFailedCodingLeavesTheTargetAsItWas) {
    install_compressor_factory();
    const raster_t held_picture = picture_of_row(2);
    raster_handle_t held;
    held.init();
    held.assign(held_picture);
    for (std::uint32_t row : {0u, 1u, 5u}) {
        const raster_t picture = picture_of_row(row);
        raster_handle_t source;
        source.init();
        source.assign(picture);
        raster_handle_t expected;
        expected.init();
        expected.copy(source, nullptr, true);
        const std::vector<std::uint8_t> want(expected.data, expected.data + expected.total_size);
        for (std::int64_t n = 0; n < sweep_limit; ++n) {
            raster_handle_t target;
            target.init();
            target.copy(held, nullptr, true);
            const std::uint8_t* own = target.data;
            const std::uint32_t own_size = target.total_size;
            const std::vector<std::uint8_t> own_bytes(target.data, target.data + own_size);
            bool failed = false;
            const std::int64_t used = run_failing(n, failed, [&] { target.copy(source, nullptr, true); });
            if (failed) {
                EXPECT_EQ(target.data, own) << "allocation " << n;
                EXPECT_EQ(target.owned, 1) << "allocation " << n;
                ASSERT_EQ(target.total_size, own_size) << "allocation " << n;
                EXPECT_EQ(std::vector<std::uint8_t>(target.data, target.data + own_size), own_bytes)
                    << "allocation " << n;
                target.copy(source, nullptr, true);
            }
            EXPECT_EQ(std::vector<std::uint8_t>(target.data, target.data + target.total_size), want) << "allocation " << n;
            target.clear();
            if (::testing::Test::HasFailure() || !failed || used <= n)
                break;
        }
        expected.clear();
    }
}

const coder_case_t cases[] = {
    {"int32_std", family_int32, 1, column_int, fill_int},
    {"int32_numlen", family_int32, 3, column_int, fill_int},
    {"int64_std", family_int64, 1, column_int64, fill_int},
    {"int64_seven", family_int64, 2, column_int64, fill_int},
    {"int64_numlen", family_int64, 3, column_int64, fill_int},
    {"double_std", family_double, 1, column_double, fill_double},
    {"double_numlen", family_double, 2, column_double, fill_double},
    {"float_std", family_float, 1, column_float, fill_double},
    {"text_huffman", family_string, 1, column_string, fill_text},
    {"text_plain", family_string, 2, column_string, fill_text},
    {"text_bwt", family_string, 3, column_string, fill_text},
    {"blob_std", family_blob, 1, column_blob, fill_blob},
    {"blob_paged", family_blob, 1, column_blob, fill_paged_blob, true},
    {"raster_std", family_blob, 2, column_raster, fill_raster},
    {"raster_multiband", family_blob, 3, column_raster, fill_raster},
    {"rect_std", family_rect, 1, column_rect, fill_rect},
    {"rect_numlen", family_rect, 2, column_rect, fill_rect},
    {"shape_std", family_shape, 1, column_shape, fill_shape},
    {"shape_huffman", family_shape, 2, column_shape, fill_shape},
    {"shape_std1", family_shape, 3, column_shape, fill_shape},
    {"shape_std_paged", family_shape, 1, column_shape, fill_paged_shape, true},
    {"shape_huffman_paged", family_shape, 2, column_shape, fill_paged_shape, true},
    {"shape_std1_paged", family_shape, 3, column_shape, fill_paged_shape, true},
};

INSTANTIATE_TEST_SUITE_P(Coders, ColumnCoderAlloc, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<coder_case_t>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvd
