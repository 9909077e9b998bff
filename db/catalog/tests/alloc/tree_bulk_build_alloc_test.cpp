// An index build into a target that already holds rows, while memory runs out at each
// allocation in turn (in the adds, the spills, the merge, the node writing and the root change):
// a build that fails leaves the target as it was, on the pages it had, with no page lost and
// no scratch file left; one that succeeds holds every row. Both read back after a reopen.
#include "db/catalog/bulk_build.h"
#include "db/catalog/tests/alloc/tree_alloc_support.h"
#include "db/catalog/tests/catalog_test_support.h"
#include "db/catalog/tree_scan.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

using namespace kvd;

namespace {

using tree_alloc::key_types;
// Enough rows for a target of two levels on pages of 512 bytes.
constexpr std::int64_t old_rows = 300;

class TreeBulkBuildAlloc : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    // Keys of the rows the target holds before (even) and of the rows added (odd).
    static std::int64_t old_key(std::int64_t i) { return 2 * (i * 7919 % 100003); }
    static std::int64_t new_key(std::int64_t i) { return (i * 37 % 61) * 2 + 1; }

    // `cache_pages` 0: the test default.
    std::unique_ptr<Schema> open(const std::u16string& file, std::int32_t cache_pages = 0)
    {
        auto p = params(file, 0);
        p.page_size = 512;
        if (cache_pages != 0)
            p.page_cache_size = cache_pages;
        return std::make_unique<Schema>(p);
    }

    static void feed(index_maker_t& maker, std::int64_t count, std::int64_t (*key)(std::int64_t))
    {
        for (std::int64_t i = 0; i < count; ++i) {
            row_t row(maker.source_layout(), nullptr);
            maker.source_layout().set_int(row, 0, key(i));
            maker.source_layout().set_int(row, 1, i);
            const int added = maker.add(row);
            maker.source_layout().clear_row(row);
            if (added != 0)
                throw "row not added";
        }
    }

    // The target's keys in tree order.
    static std::vector<std::int64_t> keys(Schema& schema, server_trx_t* trx)
    {
        tree_handle_t* tree = schema.page_cache().get_spatial_tree(trx, u"IDX", 2, key_types, compression_mode_1);
        std::vector<std::int64_t> out;
        tree_scan_t scan(*tree, trx);
        for (const row_t* row = scan.first(); row != nullptr; row = scan.next()) {
            std::int64_t* key = nullptr;
            out.push_back(tree->layout()->get_int(*row, 0, &key) && key != nullptr ? *key : -1);
        }
        return out;
    }


    std::vector<std::string> scratch_files(Schema& schema) const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(schema.temp_folder(), ignored))
            if (entry.path().filename().string().find(".tmp") != std::string::npos)
                names.push_back(entry.path().filename().string());
        return names;
    }

    // `held` rows in the target before; `tail` 0 sweeps every allocation of the build.
    void sweep(std::uint32_t run_limit, std::int64_t added, std::int32_t cache_pages = 0, std::int64_t held = old_rows,
               std::int64_t tail = 0)
    {
        const std::u16string file = path("map" + std::to_string(run_limit) + ".kvd");
        auto schema = open(file, cache_pages);
        schema->create_lonely_index(u"IDX", 2, key_types);
        schema->temp_storage();
        {
            server_trx_t* trx = schema->begin_trx(nullptr);
            index_maker_t maker(*schema, trx, nullptr, u"IDX", 2, key_types, u"");
            feed(maker, held, old_key);
            ASSERT_TRUE(maker.finish()) << maker.error();
            ASSERT_TRUE(schema->commit_trx(trx));
            ASSERT_TRUE(schema->checkpoint());
        }
        const std::vector<std::int64_t> before = keys(*schema, nullptr);
        ASSERT_EQ(before.size(), static_cast<std::size_t>(held));
        std::vector<std::int64_t> after = before;
        for (std::int64_t i = 0; i < added; ++i)
            after.push_back(new_key(i));
        std::sort(after.begin(), after.end());
        const std::set<std::int64_t> used = tree_alloc::pages_in_use(*schema);

        std::int64_t failures = 0;
        // One build with its n-th allocation failing; `made` is how many it made.
        const auto round = [&](std::int64_t n, std::int64_t& made) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            server_trx_t* trx = schema->begin_trx(nullptr);
            bool built = false;
            {
                index_maker_t maker(*schema, trx, nullptr, u"IDX", 2, key_types, u"", run_limit);
                feed(maker, added, new_key);
                const alloc_test::failing_run_t run = alloc_test::run_failing(n, [&] { built = maker.finish(); });
                tree_alloc::raised_out_of_memory(run);
                made = run.used;
                if (!built && !maker.error().empty()) {
                    EXPECT_EQ(maker.error(), "out of memory");
                }
            }
            EXPECT_TRUE(scratch_files(*schema).empty());
            if (built) {
                EXPECT_EQ(keys(*schema, trx), after);
                schema->rollback_trx(trx);
            } else {
                ++failures;
                EXPECT_EQ(keys(*schema, trx), before);
                ASSERT_TRUE(schema->commit_trx(trx));
            }
            EXPECT_EQ(keys(*schema, nullptr), before);
            ASSERT_EQ(tree_alloc::pages_in_use(*schema), used);
        };
        // With `tail`, only the last allocations of a build fail: a build that runs out of
        // nothing counts them.
        std::int64_t n = 0;
        std::int64_t made = 0;
        if (tail > 0) {
            round(std::numeric_limits<std::int64_t>::max(), made);
            ASSERT_FALSE(HasFatalFailure());
            n = std::max<std::int64_t>(0, made - tail);
        }
        for (;; ++n) {
            round(n, made);
            ASSERT_FALSE(HasFatalFailure());
            if (made <= n)
                break;
        }
        EXPECT_GT(failures, 0);
        ASSERT_TRUE(schema->checkpoint());
        schema.reset();
        auto again = open(file);
        EXPECT_EQ(keys(*again, nullptr), before);
    }
};

TEST_F(TreeBulkBuildAlloc, InMemoryBuildLeavesTheTargetOrHoldsEveryRow) { sweep(0, 30); }

TEST_F(TreeBulkBuildAlloc, SpilledBuildLeavesTheTargetOrHoldsEveryRow) { sweep(12, 30); }

// A cache of a few pages under a target of many: the old tree's nodes the merge read first are
// no longer cached when its pages are to be freed, and reading them again may run out of memory.
// Only the allocations from the end of the merge on fail (the earlier ones are swept above).
TEST_F(TreeBulkBuildAlloc, BuildOverAnOldTreeNotCachedLeavesTheTargetOrHoldsEveryRow) { sweep(0, 30, 2, 500, 100); }

}  // namespace
