// A stored tree of two levels opened, read, sought in, written to and emptied while memory runs
// out at each allocation in turn: after each failure the tree opens again and reads back as
// before, and an emptying or dropping that fails leaves every page the tree had, in its
// transaction and after the commit (nothing lost, nothing named twice).
#include "db/catalog/bulk_build.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/tests/alloc/tree_alloc_support.h"
#include "db/catalog/tests/catalog_test_support.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

using namespace kvd;

namespace {

namespace fs = std::filesystem;
using tree_alloc::key_types;
// Enough rows for a tree of two levels on pages of 512 bytes.
constexpr std::int64_t tree_rows = 300;

class TreeHandleAlloc : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    void SetUp() override
    {
        CatalogTest::SetUp();
        file_ = path("map.kvd");
        reopen();
        schema_->create_lonely_index(u"IDX", 2, key_types);
        server_trx_t* trx = schema_->begin_trx(nullptr);
        {
            index_maker_t maker(*schema_, trx, nullptr, u"IDX", 2, key_types, u"");
            for (std::int64_t i = 0; i < tree_rows; ++i) {
                row_t row(maker.source_layout(), nullptr);
                maker.source_layout().set_int(row, 0, key(i));
                maker.source_layout().set_int(row, 1, i);
                maker.add(row);
                maker.source_layout().clear_row(row);
            }
            ASSERT_TRUE(maker.finish()) << maker.error();
        }
        ASSERT_TRUE(schema_->commit_trx(trx));
        ASSERT_TRUE(schema_->checkpoint());
        reopen();
        keys_ = scan(nullptr);
        ASSERT_EQ(keys_.size(), static_cast<std::size_t>(tree_rows));
        ASSERT_GE(catalog_tree_of(tree(nullptr)).height(nullptr), 2);
        schema_.reset();
        kept_ = path("kept.kvd");
        fs::copy_file(narrow(file_), narrow(kept_));
        reopen();
    }
    void TearDown() override
    {
        schema_.reset();
        CatalogTest::TearDown();
    }

    static std::int64_t key(std::int64_t i) { return 3 * (i * 7919 % 100003); }

    static std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

    void reopen()
    {
        schema_.reset();
        auto p = params(file_, 0);
        p.page_size = 512;
        if (cache_size_ != 0)
            p.page_cache_size = cache_size_;
        schema_ = std::make_unique<Schema>(p);
    }
    // The file as the set-up left it, opened with nothing cached.
    void restore()
    {
        schema_.reset();
        fs::copy_file(narrow(kept_), narrow(file_), fs::copy_options::overwrite_existing);
        reopen();
    }

    tree_handle_t& tree(server_trx_t* trx)
    {
        return *schema_->page_cache().get_spatial_tree(trx, u"IDX", 2, key_types, compression_mode_1);
    }

    // Every key through move_first and next.
    std::vector<std::int64_t> scan(server_trx_t* trx)
    {
        catalog_tree_t& t = catalog_tree_of(tree(trx));
        std::vector<std::int64_t> out;
        tree_path_t* path = nullptr;
        const row_t* row = nullptr;
        try {
            for (bool more = t.move_first(trx, row, path); more && row != nullptr; more = t.next(trx, row, path, false))
                out.push_back(key_of(*t.layout(), *row));
        } catch (...) {
            t.release_path(trx, path);
            throw;
        }
        t.release_path(trx, path);
        return out;
    }

    static std::int64_t key_of(const row_layout_t& layout, const row_t& row)
    {
        std::int64_t* slot = nullptr;
        return layout.get_int(row, 0, &slot) && slot != nullptr ? *slot : -1;
    }


    void clear_sweep(bool fresh_open);

    std::u16string file_;
    std::u16string kept_;  // a copy of the file as the set-up left it
    std::int32_t cache_size_ = 0;  // page buffers; 0: the tests' usual number
    std::unique_ptr<Schema> schema_;
    std::vector<std::int64_t> keys_;
};

// Opening the tree, a scan across its leaves, seeks to every tenth key and an insert (which
// answers -1 and changes nothing), each allocation failing in turn on a fresh open.
TEST_F(TreeHandleAlloc, OpenScanSeekAndInsertLeaveTheTreeReadable)
{
    std::int64_t failures = 0;
    for (std::int64_t n = 0;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        reopen();
        std::vector<std::int64_t> seen;
        std::vector<std::int64_t> sought;
        int inserted = 0;
        const alloc_test::failing_run_t run = alloc_test::run_failing(n, [&] {
            seen = scan(nullptr);
            catalog_tree_t& t = catalog_tree_of(tree(nullptr));
            const row_layout_t& layout = *t.layout();
            tree_path_t* path = nullptr;
            try {
                for (std::size_t i = 0; i < keys_.size(); i += 10) {
                    row_t probe(layout, nullptr);
                    layout.set_int(probe, 0, keys_[i]);
                    layout.set_count(probe, 1);
                    const row_t* row = &probe;
                    t.seek(nullptr, probe, path);
                    const bool found = t.next(nullptr, row, path, false);
                    sought.push_back(found && row != nullptr ? key_of(layout, *row) : -1);
                    layout.clear_row(probe);
                }
                row_t extra(layout, nullptr);
                layout.set_int(extra, 0, 1);
                layout.set_int(extra, 1, 1);
                inserted = t.insert(nullptr, extra, nullptr);
                layout.clear_row(extra);
            } catch (...) {
                t.release_path(nullptr, path);
                throw;
            }
            t.release_path(nullptr, path);
        });
        failures += tree_alloc::raised_out_of_memory(run) ? 1 : 0;
        const std::int64_t made = run.used;
        if (made <= n) {
            EXPECT_EQ(seen, keys_);
            ASSERT_EQ(sought.size(), (keys_.size() + 9) / 10);
            for (std::size_t i = 0; i < sought.size(); ++i)
                EXPECT_EQ(sought[i], keys_[10 * i]);
            EXPECT_EQ(inserted, -1);
        }
        // The handle the cache keeps (or makes now) reads the whole tree.
        EXPECT_EQ(scan(nullptr), keys_);
        if (made <= n)
            break;
    }
    EXPECT_GT(failures, 0);
}

// Emptying the tree in a transaction: a failure leaves it whole, in the transaction and after
// the commit, on exactly its pages; a success empties it, and a rollback brings it back. With
// `fresh_open` the tree's nodes are read from the file during the emptying (a new open each
// time): reading them for freeing may run out of memory too, which must come before the empty
// root is taken, or the tree would be empty with its old pages still in use.
void TreeHandleAlloc::clear_sweep(bool fresh_open)
{
    const std::set<std::int64_t> used = tree_alloc::pages_in_use(*schema_);
    std::int64_t failures = 0;
    for (std::int64_t n = 0;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        if (fresh_open)
            reopen();
        server_trx_t* trx = schema_->begin_trx(nullptr);
        catalog_tree_t& t = catalog_tree_of(tree(trx));
        bool cleared = false;
        const alloc_test::failing_run_t run = alloc_test::run_failing(n, [&] { cleared = t.clear(trx); });
        tree_alloc::raised_out_of_memory(run);
        const std::int64_t made = run.used;
        if (cleared) {
            EXPECT_TRUE(scan(trx).empty());
            schema_->rollback_trx(trx);
        } else {
            ++failures;
            EXPECT_EQ(scan(trx), keys_);
            ASSERT_TRUE(schema_->commit_trx(trx));
        }
        EXPECT_EQ(scan(nullptr), keys_);
        ASSERT_EQ(tree_alloc::pages_in_use(*schema_), used);
        ASSERT_TRUE(schema_->checkpoint());
        if (made <= n)
            break;
    }
    EXPECT_GT(failures, 0);
    ASSERT_TRUE(schema_->checkpoint());
    reopen();
    EXPECT_EQ(scan(nullptr), keys_);
}

TEST_F(TreeHandleAlloc, ClearLeavesTheTreeWholeOrEmpty) { clear_sweep(false); }

TEST_F(TreeHandleAlloc, ClearOfATreeNotCachedLeavesItWholeOrEmpty) { clear_sweep(true); }

// Dropping the tree (with its section) and emptying it, not cached and with fewer buffers than
// it has pages: a failure leaves every page of the tree in use and the tree whole; a success
// leaves none of its old pages in use. Freeing while walking gave back the pages walked before
// memory ran out, with the tree still naming them; freeing after the root had changed lost a page
// whose entry could not be made.
TEST_F(TreeHandleAlloc, DropAndClearFreeTheWholeTreeOrNothing)
{
    cache_size_ = 2;
    struct operation_t {
        const char* name;
        bool drops;  // the tree and its section go; else the tree is emptied onto a new root
    };
    const operation_t operations[] = {{"drop", true}, {"clear", false}};
    for (const operation_t& operation : operations) {
        SCOPED_TRACE(operation.name);
        restore();
        const std::set<std::int64_t> used = tree_alloc::pages_in_use(*schema_);
        catalog_tree_t& whole = catalog_tree_of(tree(nullptr));
        const std::vector<std::uint32_t> old_pages = whole.pages_of(nullptr, whole.visible_root(nullptr));
        ASSERT_GT(old_pages.size(), 2u);
        std::int64_t failures = 0;
        for (std::int64_t n = 0;; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            restore();
            catalog_tree_t& t = catalog_tree_of(tree(nullptr));
            const alloc_test::failing_run_t run = alloc_test::run_failing(n, [&] {
                if (operation.drops) {
                    tree_handle_t* handle = &t;
                    schema_->page_cache().drop_tree(handle, nullptr);
                } else {
                    t.clear(nullptr);
                }
            });
            const std::set<std::int64_t> now = tree_alloc::pages_in_use(*schema_);
            if (tree_alloc::raised_out_of_memory(run)) {
                ++failures;
                EXPECT_EQ(now, used);
                ASSERT_EQ(scan(nullptr), keys_);
            } else {
                for (const std::uint32_t page : old_pages)
                    EXPECT_EQ(now.count(page), 0u) << "page " << page;
                // Emptying takes one new root page.
                EXPECT_EQ(now.size(), used.size() - old_pages.size() + (operation.drops ? 0 : 1));
            }
            if (::testing::Test::HasFailure() || run.used <= n)
                break;
        }
        EXPECT_GT(failures, 0);
    }
}

}  // namespace
