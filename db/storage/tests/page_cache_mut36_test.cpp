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

// A transaction changes a page it holds pinned: its pin moves to the new version. A page that is
// cached but no longer pinned is refused before anything changes, instead of moving a pin the
// caller does not hold (the buffer's count would go below zero).
TEST_F(PageCacheMut36, ChangingACachedPageNobodyHoldsIsRefused)
{
    open();
    const std::uint32_t id = committed_page("cached");
    kvd::server_trx_t trx(*cache_);
    ASSERT_EQ(read(&trx, id), "cached");  // pinned and unpinned: still in its buffer
    EXPECT_EQ(storage_test::raised_text([&] { cache_->modify_page(id, &trx); }), "attempt to modify unpinned page");
    EXPECT_EQ(trx.touched_count(), 0u);
    EXPECT_EQ(pinned_buffers(), 0);
    for (std::int32_t i = 0; i < cache_->size(); ++i) EXPECT_GE(cache_->buffer(i)->pins, 0) << i;
    EXPECT_EQ(read(nullptr, id), "cached");
}

}  // namespace
