// The page cache when a page is asked for in the form its buffer does not hold: pinned in the
// other form, or unwritten in the cache's first buffer.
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

// A transaction's new node, unwritten, read as a raw page by the same transaction before anything
// else used the cache (its buffer is the cache's first): the node is written back before the
// raw read, so the raw page holds it and the commit stores it.
TEST_F(PageCacheMut32Test, NewNodeInTheFirstBufferReadRawKeepsTheNode)
{
    open();
    kvd_test::stand_in_tree_t tree;
    kvd::server_trx_t trx(*cache_);
    std::uint32_t id = 0;
    kvd::btree_node_t* node = cache_->new_node(&tree, &trx, id);
    ASSERT_NE(node, nullptr);
    static_cast<kvd_test::stand_in_node_t*>(node)->values = {11, 12};
    cache_->unpin_node(node, &trx, false);

    if (kvd::page_copy_t* raw = cache_->pin_page(&trx, id))
        cache_->unpin_page(raw, &trx, false);

    kvd::btree_node_t* again = cache_->pin_node(&tree, &trx, id);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kvd_test::values_of(again), (std::vector<std::uint32_t>{11, 12}));
    cache_->unpin_node(again, &trx, false);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    cache_->drop_all();
    EXPECT_EQ(node_values(tree, id), (std::vector<std::uint32_t>{11, 12}));
    EXPECT_EQ(pinned_buffers(), 0);
}

}  // namespace
