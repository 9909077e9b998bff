// Pages changed and then let go of at once by their last holder.
#include "db/storage/tests/page_cache_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using PageCacheMut36 = page_cache_test::PageCacheTest;

// A page changed and unpinned with the release flag leaves the cache at once: its change must be
// written before its buffer goes, else the next reader gets the page as it was on the disk. So
// for a change made without a transaction and for a transaction's own version, which its
// transaction reads back and commits.
TEST_F(PageCacheMut36, ChangedPageReleasedByItsLastHolderKeepsTheChange)
{
    open();
    const std::uint32_t plain = committed_page("before");
    {
        kvd::page_copy_t* page = cache_->pin_page(nullptr, plain);
        ASSERT_NE(page, nullptr);
        kvd::page_copy_t* writable = cache_->modify_page(plain, nullptr);
        ASSERT_NE(writable, nullptr);
        fill(*writable, "after");
        EXPECT_EQ(cache_->unpin_page(writable, nullptr, true), 0);
    }
    EXPECT_EQ(pinned_buffers(), 0);
    EXPECT_EQ(read(nullptr, plain), "after");

    const std::uint32_t versioned = committed_page("committed");
    kvd::server_trx_t trx(*cache_);
    {
        kvd::page_copy_t* page = cache_->pin_page(&trx, versioned);
        ASSERT_NE(page, nullptr);
        kvd::page_copy_t* writable = cache_->modify_page(versioned, &trx);
        ASSERT_NE(writable, nullptr);
        fill(*writable, "own version");
        EXPECT_EQ(cache_->unpin_page(writable, &trx, true), 0);
    }
    EXPECT_EQ(read(&trx, versioned), "own version");
    EXPECT_EQ(read(nullptr, versioned), "committed");
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    EXPECT_EQ(read(nullptr, versioned), "own version");
}

}  // namespace
