// Key collections filled and read, and written into their scratch trees, while memory runs out
// at each allocation in turn: an add that fails stores nothing, every other key is read back in
// order from the list and from the tree, and a spatial probe finds what it finds without the
// failure, leaving nothing pinned. No leak (LeakSanitizer runs at exit). (Pair lists allocate
// only from their arena, which takes no memory through these allocation functions.)
#include "db/catalog/bulk_build.h"
#include "db/catalog/key_index.h"
#include "db/catalog/tests/alloc/tree_alloc_support.h"
#include "db/catalog/tests/catalog_test_support.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

using namespace kvd;

namespace {

class TreeKeyIndexAlloc : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    static std::int64_t int_of(const row_layout_t& layout, const row_t& row, std::uint32_t column)
    {
        std::int64_t* slot = nullptr;
        return layout.get_int(row, column, &slot) && slot != nullptr ? *slot : -999;
    }

    static bool nothing_pinned(page_cache_t& cache)
    {
        for (std::int32_t i = 0; i < cache.size(); ++i)
            if (cache.buffer(i)->pins != 0)
                return false;
        return true;
    }

    // Runs `action`; true when it ran out of memory (an engine error must say so).
    template <class F> static bool ran_out(F&& action)
    {
        try {
            action();
        } catch (const std::bad_alloc&) {
            return true;
        } catch (const char* text) {
            EXPECT_STREQ(text, "out of memory");
            return true;
        }
        return false;
    }

    // Runs `action` with the n-th allocation from now failing; true when it failed.
    template <class F> static bool failing(std::int64_t n, std::int64_t& made, F&& action)
    {
        const alloc_test::failing_run_t run = alloc_test::run_failing(n, action);
        made = run.used;
        return tree_alloc::raised_out_of_memory(run);
    }
};

// Keys (double, text, id): the doubles hold both zeros, both infinities and NaN, so the list's
// sort and the tree written from it must agree on one order.
TEST_F(TreeKeyIndexAlloc, KeysAddedAndWrittenReadBackInOrder)
{
    const std::u16string file = path("map.kvd");
    auto p = params(file, 0);
    Schema schema(p);
    const std::int32_t types[2] = {column_double, column_string};
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {2.5, -0.0, inf, std::numeric_limits<double>::quiet_NaN(), 0.0, -inf, -7.25, 1e-300};
    constexpr std::int64_t count = 40;
    const auto value_of = [&](std::int64_t i) { return values[(i * 5) % 8]; };
    const auto text_of = [](std::int64_t i) { return std::u16string(u"key ") + static_cast<char16_t>(u'a' + (i * 7) % 26); };

    std::int64_t failures = 0;
    for (std::int64_t n = 0;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        key_index_t index(schema.temp_cache(), u"k", 2, types);
        const row_layout_t& layout = index.layout();
        std::vector<std::int64_t> kept;
        kept.reserve(count);
        bool failed = false;
        const auto note = [&](const auto& action) { failed = ran_out(action) || failed; };
        const std::int64_t start = alloc_test::allocations_made();
        alloc_test::fail_allocation_in(n);
        for (std::int64_t i = 0; i < count; ++i)
            note([&] {
                row_t row(layout, nullptr);
                struct clear_t {
                    const row_layout_t& layout;
                    row_t& row;
                    ~clear_t() { layout.clear_row(row); }
                } clear{layout, row};
                layout.set_double(row, 0, value_of(i));
                const std::u16string text = text_of(i);
                layout.set_string(row, 1, text.c_str());
                layout.set_int(row, 2, i);
                if (index.add(row) == 0)
                    kept.push_back(i);
            });
        note([&] { index.ready(); });
        alloc_test::fail_allocation_in(-1);
        const std::int64_t made = alloc_test::allocations_made() - start;
        failures += failed ? 1 : 0;
        ASSERT_EQ(index.size(), kept.size());
        ASSERT_TRUE(index.rewind());
        std::vector<std::int64_t> read;
        const row_t* key = nullptr;
        const row_t* previous = nullptr;
        while (index.next(key)) {
            if (previous != nullptr) {
                EXPECT_LE(layout.compare(*previous, *key), 0);
            }
            previous = key;
            read.push_back(int_of(layout, *key, 2));
        }
        std::sort(read.begin(), read.end());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(read, kept);
        // The tree, unless one failed to be written (nothing reads it then), holds the same keys
        // in the same order.
        if (index.tree() != nullptr) {
            tree_row_source_t scan(*index.tree(), nullptr);
            std::vector<std::int64_t> in_tree;
            while (const row_t* row = scan.next())
                in_tree.push_back(int_of(*index.tree()->layout(), *row, 2));
            ASSERT_TRUE(index.rewind());
            std::vector<std::int64_t> listed;
            while (index.next(key))
                listed.push_back(int_of(layout, *key, 2));
            EXPECT_EQ(in_tree, listed);
        }
        if (made <= n)
            break;
    }
    EXPECT_GT(failures, 0);
}

// A spatial probe started and stepped while memory runs out (its tree's nodes read as it goes)
// finds, once retried with memory to spare, exactly the rectangles it finds without the
// failure, and leaves no node pinned.
TEST_F(TreeKeyIndexAlloc, SpatialProbeFindsTheSameAfterAFailure)
{
    const std::u16string file = path("map.kvd");
    auto p = params(file, 0);
    Schema schema(p);
    const double extent[4] = {0, 0, 100, 100};
    std::int64_t failures = 0;
    for (std::int64_t n = 0;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        spx_index_t index(schema.temp_cache(), u"j", extent);
        const row_layout_t& layout = index.layout();
        const auto key_row = [&](row_t& row, double x0, double y0, double x1, double y1, std::int64_t id) {
            spatial_key_t key{};
            const double box[4] = {x0, y0, x1, y1};
            index.key_of(box, key);
            layout.set_rect(row, 0, key);
            layout.set_int(row, 1, id);
        };
        std::vector<std::int64_t> expected;
        for (std::int64_t i = 0; i < 40; ++i) {
            const double x = static_cast<double>((i * 37) % 90), y = static_cast<double>((i * 53) % 90);
            row_t row(layout, nullptr);
            key_row(row, x, y, x + 5, y + 5, i);
            ASSERT_EQ(index.add(row), 0);
            layout.clear_row(row);
            if (x + 5 >= 20 && x <= 60 && y + 5 >= 30 && y <= 70)
                expected.push_back(i);
        }
        ASSERT_FALSE(expected.empty());
        row_t query(layout, nullptr);
        key_row(query, 20, 30, 60, 70, 0);
        const auto probe_all = [&] {
            std::vector<std::int64_t> ids;
            word_pair_t id{};
            for (bool more = index.probe(query, id, true); more; more = index.probe(query, id, false))
                ids.push_back(static_cast<std::int64_t>((std::uint64_t{id.second} << 32) | id.first));
            std::sort(ids.begin(), ids.end());
            return ids;
        };
        // The tree is written first; the probe then reads its nodes into the cache.
        ASSERT_TRUE(index.ready());
        std::vector<std::int64_t> found;
        std::int64_t made = 0;
        failures += failing(n, made, [&] { found = probe_all(); }) ? 1 : 0;
        if (made <= n) {
            EXPECT_EQ(found, expected);
        }
        EXPECT_EQ(probe_all(), expected);
        layout.clear_row(query);
        EXPECT_TRUE(nothing_pinned(*schema.temp_cache()));
        if (made <= n)
            break;
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
