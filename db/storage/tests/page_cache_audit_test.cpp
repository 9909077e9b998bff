// The page cache when one page is asked for both as a raw page and as a node: a damaged blob
// chain can name a node page, and a damaged node a blob page. The version a transaction holds in
// the other form must not be lost or handed out twice.
#include "db/storage/page_cache.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/page_cache_test_support.h"
#include "db/storage/tests/tree_node_stand_in.h"

namespace {

// The cache fixture; what a commit stored is read back after drop_all().
class PageCacheAuditTest : public page_cache_test::PageCacheTest {};

// A transaction's changed node, not yet written, read as a raw page by the same transaction (a
// damaged blob chain naming it): the change reaches the commit whole.
TEST_F(PageCacheAuditTest, ChangedNodeReadRawKeepsTheChange)
{
    open();
    kvd_test::stand_in_tree_t tree;
    const std::uint32_t id = committed_node(tree, {1, 2, 3});
    cache_->drop_all();

    kvd::server_trx_t trx(*cache_);
    kvd::btree_node_t* seen = cache_->pin_node(&tree, &trx, id);
    ASSERT_NE(seen, nullptr);
    kvd::btree_node_t* own = cache_->modify_node(id, &trx);
    ASSERT_NE(own, nullptr);
    static_cast<kvd_test::stand_in_node_t*>(own)->values = {7, 8};
    cache_->unpin_node(own, &trx, false);

    if (kvd::page_copy_t* raw = cache_->pin_page(&trx, id))
        cache_->unpin_page(raw, &trx, false);

    // The transaction still sees its change as a node.
    kvd::btree_node_t* again = cache_->pin_node(&tree, &trx, id);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kvd_test::values_of(again), (std::vector<std::uint32_t>{7, 8}));
    cache_->unpin_node(again, &trx, false);

    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    cache_->drop_all();
    EXPECT_EQ(node_values(tree, id), (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(pinned_buffers(), 0);
}

// The same while the node is still pinned by the walk that changes it: its later changes are
// not cut off from the page.
TEST_F(PageCacheAuditTest, PinnedChangedNodeReadRawKeepsLaterChanges)
{
    open();
    kvd_test::stand_in_tree_t tree;
    const std::uint32_t id = committed_node(tree, {1, 2, 3});
    cache_->drop_all();

    kvd::server_trx_t trx(*cache_);
    ASSERT_NE(cache_->pin_node(&tree, &trx, id), nullptr);
    kvd::btree_node_t* own = cache_->modify_node(id, &trx);
    ASSERT_NE(own, nullptr);

    // Read raw while the node is in use, the page gives nothing.
    EXPECT_EQ(cache_->pin_page(&trx, id), nullptr);
    EXPECT_EQ(pinned_buffers(), 1);

    static_cast<kvd_test::stand_in_node_t*>(own)->values = {9};
    EXPECT_EQ(cache_->unpin_node(own, &trx, false), 0);

    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    cache_->drop_all();
    EXPECT_EQ(node_values(tree, id), (std::vector<std::uint32_t>{9}));
    EXPECT_EQ(pinned_buffers(), 0);
}

// A transaction's changed raw page, not yet written, read as a node by the same transaction (a
// damaged node naming it): the raw change reaches the commit whole.
TEST_F(PageCacheAuditTest, ChangedRawPageReadAsANodeKeepsTheChange)
{
    open();
    kvd_test::stand_in_tree_t tree;
    const std::uint32_t id = committed_page("committed");
    cache_->drop_all();

    kvd::server_trx_t trx(*cache_);
    ASSERT_NE(cache_->pin_page(&trx, id), nullptr);
    kvd::page_copy_t* own = cache_->modify_page(id, &trx);
    ASSERT_NE(own, nullptr);
    // A first version that reads as an empty node reaches the file (a checkpoint) ...
    fill(*own, std::string(4, '\0'));
    cache_->flush_dirty();
    // ... and a second one, still unwritten, does not.
    kvd::page_copy_t* writable = cache_->modify_page(id, &trx);
    ASSERT_EQ(writable, own);
    fill(*writable, "changed");
    cache_->unpin_page(writable, &trx, false);

    // The node is decoded from the version as it stands, which is no node.
    EXPECT_EQ(storage_test::raised_text([&] {
                  if (kvd::btree_node_t* node = cache_->pin_node(&tree, &trx, id))
                      cache_->unpin_node(node, &trx, false);
              }),
              "node damaged");

    kvd::page_copy_t* again = cache_->pin_page(&trx, id);
    EXPECT_EQ(text_of(again), "changed");
    if (again)
        cache_->unpin_page(again, &trx, false);

    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    cache_->drop_all();
    EXPECT_EQ(read(nullptr, id), "changed");
    EXPECT_EQ(pinned_buffers(), 0);
}

}  // namespace
