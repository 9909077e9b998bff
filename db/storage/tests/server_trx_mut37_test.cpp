// Which handle a commit takes off the root a changed tree leaves.
#include "db/storage/server_trx.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "db/storage/page_cache.h"
#include "db/storage/tests/server_trx_test_support.h"
#include "db/storage/tests/storage_test_support.h"
#include "db/storage/tests/tree_node_stand_in.h"

namespace {

using server_trx_test::ServerTrx;

constexpr std::uint32_t committed_root = 3;

// The tree's root changes in the transaction as the B-tree code changes it: a new root node,
// the writer's handle registered under it, the committed root left registered for readers.
std::uint32_t change_root(kvd::page_cache_t& cache, kvd_test::stand_in_tree_t& tree, kvd::server_trx_t& trx)
{
    std::uint32_t root = 0;
    cache.unpin_node(cache.new_node(&tree, &trx, root), &trx, false);
    cache.register_tree(&tree, root);
    tree.descriptor().new_root = root;
    tree.descriptor().owner = &trx;
    trx.add_changed_tree(&tree.descriptor());
    return root;
}

TEST_F(ServerTrx, CommitTakesAnotherHandleOfTheSameTreeOffTheRootItLeaves)
{
    kvd_test::stand_in_tree_t writer;
    writer.descriptor().root = committed_root;
    // A reader opened the committed tree while the writer's handle was under the new root.
    kvd_test::stand_in_tree_t reader(*cache_, writer.descriptor(), nullptr);
    cache_->register_tree(&reader, committed_root);
    kvd::server_trx_t trx(*cache_);
    const std::uint32_t root = change_root(*cache_, writer, trx);

    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    EXPECT_EQ(cache_->find_tree(committed_root), nullptr);
    EXPECT_EQ(cache_->find_tree(root), &writer);
    EXPECT_EQ(writer.descriptor().root, root);
    EXPECT_EQ(writer.descriptor().handle, &writer);
}

TEST_F(ServerTrx, CommitLeavesAnotherTreesHandleOnASharedRoot)
{
    // Two trees named by one root page (a damaged catalogue): the handle under it is the other
    // tree's, which goes on reading it after this tree's commit.
    kvd_test::stand_in_tree_t other;
    other.descriptor().root = committed_root;
    cache_->register_tree(&other, committed_root);
    kvd_test::stand_in_tree_t changed;
    changed.descriptor().root = committed_root;
    kvd::server_trx_t trx(*cache_);
    change_root(*cache_, changed, trx);

    EXPECT_EQ(storage_test::raised_text([&] { kvd::server_trx_t::commit(&trx); }),
              "mismatched tree in unregister");
    EXPECT_EQ(cache_->find_tree(committed_root), &other);
    EXPECT_EQ(other.descriptor().root, committed_root);
    kvd::server_trx_t::rollback(&trx);
}

}  // namespace
