/*
 * Checks how a server transaction settles the trees and pages it touched, using a real page cache
 * and store. Each test makes changes through the cache, ends the transaction by commit, rollback
 * or destruction, then inspects the tree descriptor, the cache and the free map. In the free map a
 * set bit means the page is free.
 */
#include "db/engine/server_trx.h"

#include <memory>

#include <gtest/gtest.h>

#include "db/engine/page_cache.h"
#include "db/engine/storage.h"
#include "db/engine/tests/page_cache_test_support.h"
#include "db/engine/tests/tree_node_stand_in.h"

namespace {

class ServerTrx : public page_cache_test::StorageWithCacheTest {
protected:
    // The base fixture has to be set up before open is called.
    void SetUp() override
    {
        StorageWithCacheTest::SetUp();
        open();
    }

    // A tree whose root node the transaction creates, as the B-tree code does for a new tree.
    std::uint32_t create_tree(kvd_test::stand_in_tree_t& tree, kvd::server_trx_t& trx)
    {
        // Leaves the descriptor with new_root and owner set but root untouched, which is the state
        // of an uncommitted tree. The node is unpinned at once, since the test needs just its page
        // id.
        std::uint32_t root = 0;
        kvd::btree_node_t* node = cache_->new_node(&tree, &trx, root);
        cache_->unpin_node(node, &trx, false);
        tree.descriptor.new_root = root;
        tree.descriptor.owner = &trx;
        cache_->register_tree(&tree, root);
        trx.add_changed_tree(&tree.descriptor);
        return root;
    }
};

TEST_F(ServerTrx, CommitAndRollbackRefuseANullTransaction)
{
    // A null transaction is reported by the return value, while one without any changes commits
    // normally.
    EXPECT_FALSE(kvd::server_trx_t::commit(nullptr));
    EXPECT_FALSE(kvd::server_trx_t::rollback(nullptr));
    kvd::server_trx_t trx(*cache_);
    EXPECT_TRUE(trx.has_tag());
    EXPECT_TRUE(kvd::server_trx_t::commit(&trx));
}

TEST_F(ServerTrx, TagBytesSpellTRAN)
{
    const std::uint32_t tag = kvd::server_trx_t::tag_value;
    char bytes[4];
    // Copying the bytes checks their order in memory, not the number: on a little-endian machine
    // the tag has to be 0x4E415254.
    std::memcpy(bytes, &tag, 4);
    EXPECT_EQ(std::string(bytes, 4), "TRAN");
}

TEST_F(ServerTrx, CursorAddedTwiceIsListedOnce)
{
    kvd::server_trx_t trx(*cache_);
    // No cursor exists at this address, so the list must work on the pointer value alone. It is
    // removed again before the transaction is destroyed.
    auto* cursor = reinterpret_cast<kvd::cursor_t*>(0x40);
    trx.add_cursor(cursor);
    trx.add_cursor(cursor);
    EXPECT_EQ(trx.cursors().size(), 1u);
    EXPECT_TRUE(trx.remove_cursor(cursor));
    EXPECT_FALSE(trx.remove_cursor(cursor));
}

TEST_F(ServerTrx, CommitMovesTheNewRootToTheCommittedRoot)
{
    // Declared before the transaction so that it is destroyed after it, because the transaction
    // lists a pointer to the descriptor.
    kvd_test::stand_in_tree_t tree;
    kvd::server_trx_t trx(*cache_);
    const std::uint32_t root = create_tree(tree, trx);
    // create_tree has already listed this descriptor, so the second call must not add another
    // entry.
    trx.add_changed_tree(&tree.descriptor);
    EXPECT_EQ(trx.changed_trees().size(), 1u);
    // Before the commit the owner sees the new root, while a reader without a transaction still
    // sees the committed root, 0.
    EXPECT_EQ(kvd::page_cache_t::visible_root(tree.descriptor, &trx), root);
    EXPECT_EQ(kvd::page_cache_t::visible_root(tree.descriptor, nullptr), 0u);

    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    EXPECT_EQ(tree.descriptor.root, root);
    EXPECT_EQ(tree.descriptor.new_root, 0u);
    EXPECT_EQ(tree.descriptor.owner, nullptr);
    EXPECT_EQ(kvd::page_cache_t::visible_root(tree.descriptor, nullptr), root);
    EXPECT_FALSE(store_->free_map().test(root));
}

TEST_F(ServerTrx, RollbackGivesBackRootsOwnersAndPages)
{
    kvd_test::stand_in_tree_t tree;
    tree.descriptor.root = 0;
    kvd::server_trx_t trx(*cache_);
    const std::uint32_t root = create_tree(tree, trx);
    // Shows that the root was registered, so that finding nothing after the rollback proves it was
    // removed.
    ASSERT_EQ(cache_->find_tree(root), &tree);

    ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    EXPECT_EQ(tree.descriptor.new_root, 0u);
    EXPECT_EQ(tree.descriptor.owner, nullptr);
    EXPECT_EQ(tree.descriptor.root, 0u);
    // Nothing points at the discarded root any more, and its page is free.
    EXPECT_EQ(cache_->find_tree(root), nullptr);
    EXPECT_TRUE(store_->free_map().test(root));
    // The cached node object must be destroyed as well, not merely dropped from the cache.
    EXPECT_EQ(kvd_test::stand_in_node_t::live, 0);
}

TEST_F(ServerTrx, RollbackKeepsTreesOfOtherTransactions)
{
    kvd_test::stand_in_tree_t mine;
    kvd_test::stand_in_tree_t theirs;
    kvd::server_trx_t trx(*cache_);
    kvd::server_trx_t other(*cache_);
    create_tree(mine, trx);
    const std::uint32_t their_root = create_tree(theirs, other);
    trx.add_changed_tree(&theirs.descriptor);  // listed, but owned by the other transaction

    // Rollback has to check the owner of each listed descriptor; undoing everything on the list
    // would wipe out the other transaction's new root.
    ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    EXPECT_EQ(theirs.descriptor.new_root, their_root);
    EXPECT_EQ(theirs.descriptor.owner, &other);
    // The other transaction must still be able to commit its tree after the rollback.
    ASSERT_TRUE(kvd::server_trx_t::commit(&other));
    EXPECT_EQ(theirs.descriptor.root, their_root);
}

TEST_F(ServerTrx, DestroyingAnOpenTransactionRollsItBack)
{
    // Declared outside the block so the page can be looked up once the transaction is gone.
    std::uint32_t id = 0;
    {
        kvd::server_trx_t trx(*cache_);
        kvd::page_copy_t* page = cache_->new_page(&trx, id);
        // Unpinned before the block ends, so the page is no longer in use when the destructor
        // discards it.
        cache_->unpin_page(page, &trx, false);
    }
    EXPECT_TRUE(store_->free_map().test(id));
    EXPECT_EQ(cache_->find_entry(id), nullptr);
}

}  // namespace
