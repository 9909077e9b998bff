// The page cache when a page held pinned in one form is asked for in the other.
#include "db/storage/tests/page_cache_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

class PageCacheMut32Test : public page_cache_test::PageCacheTest {};

// A node page still pinned as a raw page (a damaged blob chain walking it) is not read as a node
// beside it: the node gives nothing and the raw page stays as it was, pinned once. Once it is let
// go, the node reads as stored.
TEST_F(PageCacheMut32Test, PinnedRawPageIsNotReadAsANode)
{
    open();
    kvd_test::stand_in_tree_t tree;
    const std::uint32_t id = committed_node(tree, {4, 5, 6});
    cache_->drop_all();

    kvd::server_trx_t trx(*cache_);
    kvd::page_copy_t* raw = cache_->pin_page(&trx, id);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(cache_->pin_node(&tree, &trx, id), nullptr);
    EXPECT_EQ(pinned_buffers(), 1);
    EXPECT_EQ(cache_->unpin_page(raw, &trx, false), 0);

    kvd::btree_node_t* node = cache_->pin_node(&tree, &trx, id);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(kvd_test::values_of(node), (std::vector<std::uint32_t>{4, 5, 6}));
    cache_->unpin_node(node, &trx, false);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    EXPECT_EQ(pinned_buffers(), 0);
}

}  // namespace
