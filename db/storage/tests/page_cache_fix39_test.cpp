// A transaction's first change of a page whose alternate page cannot be had (the disk is full)
// records nothing: the page's entry keeps its flags and gets no owner, and once the disk is back
// the same change succeeds and commits.
#include "db/storage/tests/page_cache_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

using storage_test::raised_text;

class PageCacheFix39 : public page_cache_test::PageCacheTest {};

TEST_F(PageCacheFix39, ChangeWhoseAlternatePageCannotBeHadRecordsNothing) {
    open();
    const std::uint32_t a = committed_page("a0");
    // No free page is left, so the alternate page would grow the file.
    while (store_->free_map().find_first(true) >= 0) store_->alloc_page_number();
    {
        kvd::server_trx_t trx(*cache_);
        kvd::page_copy_t* pinned = cache_->pin_page(&trx, a);
        ASSERT_NE(pinned, nullptr);
        const std::uint32_t flags = cache_->find_entry(a)->flags;
        std::string raised;
        {
            storage_test::file_size_limit_t full(std::filesystem::file_size(path("db.strg")));
            raised = raised_text([&] { cache_->modify_page(a, &trx); });
        }
        EXPECT_EQ(raised, "storage::Can't append page");
        EXPECT_EQ(cache_->find_entry(a)->flags, flags);
        EXPECT_EQ(cache_->find_entry(a)->owner, nullptr);
        EXPECT_EQ(trx.touched_count(), 0u);

        kvd::page_copy_t* writable = cache_->modify_page(a, &trx);
        ASSERT_NE(writable, nullptr);
        fill(*writable, "a1");
        cache_->unpin_page(writable, &trx, false);
        EXPECT_EQ(read(nullptr, a), "a0");
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    }
    open();
    EXPECT_EQ(read(nullptr, a), "a1");
}

}  // namespace
