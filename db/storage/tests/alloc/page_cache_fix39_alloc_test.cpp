// A transaction's first change of a page and its new pages, with each allocation failing in turn.
// A change that fails leaves the page's entry as it was (no version recorded, no owner), and the
// transaction commits or rolls back what it did before; a reopen reads every page as expected.
#include "db/storage/tests/alloc/alloc_sweep.h"
#include "db/storage/tests/page_cache_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

using alloc_sweep::ran_out;

class PageCacheFix39Alloc : public page_cache_test::PageCacheTest {};

TEST_F(PageCacheFix39Alloc, FirstChangeAndNewPageInATransaction) {
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        close();
        std::filesystem::remove(path("db.strg"));
        open();
        std::map<std::uint32_t, std::string> expected;
        const std::uint32_t a = committed_page("a0");
        const std::uint32_t b = committed_page("b0");
        expected[a] = "a0";
        expected[b] = "b0";
        // No free page is left, so the alternate page and the new page grow the file.
        while (store_->free_map().find_first(true) >= 0) store_->alloc_page_number();

        const bool commit = n % 2 == 0;
        bool failed = false;
        {
            kvd::server_trx_t trx(*cache_);
            kvd::page_copy_t* pinned = cache_->pin_page(&trx, a);
            EXPECT_NE(pinned, nullptr) << where;
            if (!pinned) return false;
            const std::uint32_t flags = cache_->find_entry(a)->flags;
            int done = 0;
            std::uint32_t c = 0;
            failed = ran_out(n, [&] {
                kvd::page_copy_t* writable = cache_->modify_page(a, &trx);
                fill(*writable, "a1");
                cache_->unpin_page(writable, &trx, false);
                done = 1;
                kvd::page_copy_t* fresh = cache_->new_page(&trx, c);
                fill(*fresh, "c1");
                cache_->unpin_page(fresh, &trx, false);
                done = 2;
            }, used);
            if (done == 0) {
                // The change was never made: the entry records no version and no owner.
                const kvd::page_entry_t* entry = cache_->find_entry(a);
                EXPECT_NE(entry, nullptr) << where;
                if (entry) {
                    EXPECT_EQ(entry->flags, flags) << where;
                    EXPECT_EQ(entry->owner, nullptr) << where;
                }
                EXPECT_EQ(trx.touched_count(), 0u) << where;
                cache_->unpin_page(pinned, &trx, false);
            }
            EXPECT_EQ(read(&trx, a), done >= 1 ? "a1" : "a0") << where;
            if (commit) {
                EXPECT_TRUE(kvd::server_trx_t::commit(&trx)) << where;
                if (done >= 1) expected[a] = "a1";
                if (done >= 2) expected[c] = "c1";
            } else {
                EXPECT_TRUE(kvd::server_trx_t::rollback(&trx)) << where;
            }
        }
        open();
        for (const auto& [id, text] : expected) {
            EXPECT_EQ(read(nullptr, id), text) << where << ", page " << id;
            EXPECT_FALSE(is_free(id)) << where << ", page " << id;
        }
        return failed;
    });
}

// A cache that holds the last reference to its storage closes it when it goes: its pages written
// back and the last checkpoint may run out of memory there. A destructor cannot pass that on, so
// the cache and the storage are let go without it (as if the process ended), and the file opens
// again with what the last checkpoint saved.
TEST_F(PageCacheFix39Alloc, CacheClosingItsStorageWhenMemoryRunsOut) {
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        close();
        std::filesystem::remove(path("db.strg"));
        open();
        const std::uint32_t a = committed_page("a0");
        EXPECT_TRUE(store_->checkpoint()) << where;
        const std::uint32_t b = committed_page("b0");
        // A change made without a transaction stays in its buffer until written back.
        kvd::page_copy_t* pinned = cache_->pin_page(nullptr, b);
        EXPECT_NE(pinned, nullptr) << where;
        if (!pinned) return false;
        fill(*cache_->modify_page(b, nullptr), "b1");
        cache_->unpin_page(pinned, nullptr, false);
        store_.reset();  // the cache holds the last reference
        // Nothing passes out of the destructor: the n-th allocation failed when it was made.
        EXPECT_FALSE(ran_out(n, [&] { cache_.reset(); }, used)) << where;
        const bool failed = used > n;
        EXPECT_EQ(cache_, nullptr) << where;
        open();
        EXPECT_EQ(read(nullptr, a), "a0") << where;
        const std::string b_read = read(nullptr, b);
        if (failed) {
            EXPECT_TRUE(b_read == "b0" || b_read == "b1") << where << ": " << b_read;
        } else {
            EXPECT_EQ(b_read, "b1") << where;
        }
        return failed;
    });
}

}  // namespace
