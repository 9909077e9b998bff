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

}  // namespace
