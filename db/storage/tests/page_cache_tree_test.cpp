#include "db/storage/page_cache.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/page_cache_test_support.h"
#include "db/storage/tests/storage_test_support.h"
#include "db/storage/tests/tree_node_stand_in.h"

namespace {

using kvd_test::stand_in_tree_t;
using storage_test::raised_text;

// Key columns of the trees opened here: a 64-bit object id and a string.
constexpr std::int32_t key_types[] = {3, 7};

class PageCacheTrees : public page_cache_test::StorageWithCacheTest {
protected:
    void SetUp() override
    {
        StorageWithCacheTest::SetUp();
        open();
        cache_->set_tree_factory(&factory_);
    }
    void TearDown() override
    {
        StorageWithCacheTest::TearDown();
        builder_.reset();
        // The cache destroys the handles it made and gives every layout back to its factory.
        EXPECT_EQ(stand_in_tree_t::live, 0);
        EXPECT_EQ(factory_.layouts_live, 0);
        EXPECT_EQ(kvd_test::stand_in_node_t::live, 0);
    }

    // A descriptor kept as the catalogue keeps it: longer than the cache.
    kvd::tree_descriptor_t& descriptor() { return descriptors_.emplace_back(); }

    kvd::tree_handle_t* get(kvd::server_trx_t* trx, kvd::tree_descriptor_t& tree, std::int32_t mode = 0)
    {
        return cache_->get_tree(trx, tree, 2, key_types, mode);
    }

    // A committed tree: a root node whose values are its children, each a committed leaf page.
    std::vector<std::uint32_t> committed_tree(kvd::tree_descriptor_t& tree, int children)
    {
        kvd::server_trx_t trx(*cache_);
        std::vector<std::uint32_t> pages(1);
        kvd::btree_node_t* root = cache_->new_node(builder_.get(), &trx, pages[0]);
        for (int i = 0; i < children; ++i) {
            std::uint32_t leaf_id = 0;
            cache_->unpin_node(cache_->new_node(builder_.get(), &trx, leaf_id), &trx, false);
            static_cast<kvd_test::stand_in_node_t*>(root)->values.push_back(leaf_id);
            pages.push_back(leaf_id);
        }
        cache_->unpin_node(root, &trx, false);
        EXPECT_TRUE(kvd::server_trx_t::commit(&trx));
        tree.root = pages[0];
        return pages;
    }

    // The handle of a new descriptor with a committed root, no transaction.
    kvd::tree_handle_t* open_at(std::uint32_t root)
    {
        kvd::tree_descriptor_t& tree = descriptor();
        tree.root = root;
        return get(nullptr, tree);
    }

    // Stand-in handles alive besides the builder.
    static int handles_alive() { return stand_in_tree_t::live - 1; }
    bool is_free(std::uint32_t page) const { return store_->free_map().test(page); }

    kvd_test::stand_in_factory_t factory_;
    // Writes the nodes of trees before they have a handle of the cache's.
    std::unique_ptr<stand_in_tree_t> builder_ = std::make_unique<stand_in_tree_t>();
    std::deque<kvd::tree_descriptor_t> descriptors_;
};

TEST_F(PageCacheTrees, WithoutAFactoryOpeningATreeRaises)
{
    cache_->set_tree_factory(nullptr);
    kvd::tree_descriptor_t& tree = descriptor();
    tree.root = 9;
    EXPECT_EQ(raised_text([&] { get(nullptr, tree); }), "No tree factory");
    EXPECT_EQ(cache_->tree_count(), 0u);
    EXPECT_EQ(tree.handle, nullptr);
}

TEST_F(PageCacheTrees, LookupReturnsTheHandleRegisteredUnderTheRoot)
{
    kvd::tree_descriptor_t& tree = descriptor();
    tree.root = 9;
    kvd::tree_handle_t* handle = get(nullptr, tree);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(factory_.trees_made, 1);
    EXPECT_EQ(cache_->find_tree(9), handle);
    EXPECT_EQ(tree.handle, handle);
    EXPECT_EQ(&handle->descriptor(), &tree);
    // The layout is built from the key columns in the storage's default compression mode and
    // registered under the root.
    ASSERT_NE(handle->layout(), nullptr);
    EXPECT_EQ(cache_->find_aggr(9), handle->layout());
    EXPECT_EQ(handle->layout()->count(), 2u);
    EXPECT_EQ(handle->layout()->column_type(1), 7);
    EXPECT_EQ(handle->layout()->compression_mode(), store_->default_compression_mode());

    // Asked again, through the same or another descriptor of that root: the same handle.
    EXPECT_EQ(get(nullptr, tree), handle);
    kvd::tree_descriptor_t& same_root = descriptor();
    same_root.root = 9;
    EXPECT_EQ(get(nullptr, same_root), handle);
    EXPECT_EQ(factory_.trees_made, 1);
}

TEST_F(PageCacheTrees, GivenCompressionModeIsTheLayouts)
{
    kvd::tree_descriptor_t& tree = descriptor();
    tree.root = 11;
    EXPECT_EQ(get(nullptr, tree, 3)->layout()->compression_mode(), 3);
    kvd::tree_descriptor_t& bad = descriptor();
    bad.root = 12;
    EXPECT_EQ(raised_text([&] { get(nullptr, bad, 7); }), "illegal compression mode");
    EXPECT_EQ(cache_->find_tree(12), nullptr);
}

TEST_F(PageCacheTrees, EachTransactionGetsTheHandleOfTheRootItSees)
{
    kvd::server_trx_t owner(*cache_);
    kvd::server_trx_t other(*cache_);
    kvd::tree_descriptor_t& tree = descriptor();
    tree.root = 20;
    tree.new_root = 21;
    tree.owner = &owner;
    kvd::tree_handle_t* committed = get(&other, tree);
    kvd::tree_handle_t* changed = get(&owner, tree);
    EXPECT_NE(committed, changed);
    EXPECT_EQ(cache_->find_tree(20), committed);
    EXPECT_EQ(cache_->find_tree(21), changed);
    EXPECT_EQ(get(nullptr, tree), committed);
}

TEST_F(PageCacheTrees, CommitRetiresTheHandleOfTheOldRoot)
{
    // Whichever handle was opened last is the one the descriptor names; the one registered under
    // the old root goes either way.
    for (const bool reader_last : {true, false}) {
        SCOPED_TRACE(reader_last ? "reader's handle opened last" : "owner's handle opened last");
        kvd::server_trx_t owner(*cache_);
        kvd::server_trx_t reader(*cache_);
        kvd::tree_descriptor_t& tree = descriptor();
        tree.root = reader_last ? 20 : 30;
        tree.new_root = tree.root + 1;
        tree.owner = &owner;
        owner.add_changed_tree(&tree);
        kvd::tree_handle_t* changed = nullptr;
        kvd::tree_handle_t* committed = nullptr;
        if (reader_last) {
            changed = get(&owner, tree);
            committed = get(&reader, tree);
        } else {
            committed = get(&reader, tree);
            changed = get(&owner, tree);
        }
        ASSERT_EQ(tree.handle, reader_last ? committed : changed);

        ASSERT_TRUE(kvd::server_trx_t::commit(&owner));
        EXPECT_EQ(cache_->find_tree(tree.root - 1), nullptr);
        EXPECT_EQ(cache_->find_aggr(tree.root - 1), nullptr);
        EXPECT_EQ(cache_->find_tree(tree.root), changed);
        EXPECT_EQ(tree.handle, changed);
        EXPECT_EQ(get(&reader, tree), changed);
    }
}

TEST_F(PageCacheTrees, TreesWithoutARootDoNotShareAHandle)
{
    // A tree another transaction is creating, and two trees not created yet: none has a root
    // page to be registered under.
    kvd::server_trx_t creator(*cache_);
    kvd::tree_descriptor_t& creating = descriptor();
    creating.owner = &creator;
    kvd::tree_descriptor_t& first = descriptor();
    kvd::tree_descriptor_t& second = descriptor();
    kvd::tree_handle_t* a = get(nullptr, first);
    kvd::tree_handle_t* b = get(nullptr, second);
    kvd::tree_handle_t* c = get(nullptr, creating);
    EXPECT_NE(a, b);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(cache_->tree_count(), 0u);
    EXPECT_EQ(get(nullptr, first), a);  // found through its descriptor
    EXPECT_EQ(factory_.trees_made, 3);
}

TEST_F(PageCacheTrees, SecondHandleUnderOneRootRaisesTreeDuplicate)
{
    kvd::tree_handle_t* first = open_at(30);
    stand_in_tree_t second;
    second.descriptor().root = 30;
    EXPECT_EQ(raised_text([&] { cache_->enrol_tree(second, 30); }), "Tree duplicate in ctor");
    EXPECT_EQ(cache_->find_tree(30), first);
    EXPECT_EQ(second.descriptor().handle, &second);  // its own descriptor is untouched
}

TEST_F(PageCacheTrees, CloseUnregistersAndDestroysTheHandleAndKeepsTheLayout)
{
    kvd::tree_descriptor_t& tree = descriptor();
    const std::uint32_t root = committed_tree(tree, 0)[0];
    kvd::tree_handle_t* handle = get(nullptr, tree);
    kvd::row_layout_t* layout = handle->layout();
    // The handle loads a node into the cache.
    cache_->unpin_node(cache_->pin_node(handle, nullptr, root), nullptr, false);
    ASSERT_EQ(handles_alive(), 1);
    const kvd::tree_handle_t* closed = handle;
    cache_->close_tree(handle, nullptr);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(handles_alive(), 0);
    EXPECT_EQ(cache_->find_tree(root), nullptr);
    EXPECT_EQ(tree.handle, nullptr);
    EXPECT_EQ(cache_->find_aggr(root), layout);
    for (std::int32_t i = 0; i < cache_->size(); ++i)
        EXPECT_NE(cache_->buffer(i)->tree, closed) << "buffer " << i;

    // The next handle of the tree shares the registered layout.
    kvd::tree_handle_t* again = get(nullptr, tree);
    EXPECT_EQ(again->layout(), layout);
    EXPECT_EQ(factory_.trees_made, 2);
}

// A closed handle is named by no buffer: a buffer holding its node unpinned is emptied, one whose
// node is still pinned (its holder keeps the node) stops naming it. With one buffer, the node is
// in buffer 0 both times.
TEST_F(PageCacheTrees, ClosedHandleIsNamedByNoBufferPinnedOrNot)
{
    kvd::tree_descriptor_t& tree = descriptor();
    const std::uint32_t root = committed_tree(tree, 0)[0];
    open(1);
    cache_->set_tree_factory(&factory_);
    for (const bool pinned : {true, false}) {
        SCOPED_TRACE(pinned ? "pinned" : "unpinned");
        kvd::tree_handle_t* handle = get(nullptr, tree);
        kvd::btree_node_t* node = cache_->pin_node(handle, nullptr, root);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->buffer_index(), 0);
        if (!pinned)
            cache_->unpin_node(node, nullptr, false);
        cache_->close_tree(handle, nullptr);
        EXPECT_EQ(cache_->buffer(0)->tree, nullptr);
        EXPECT_EQ(cache_->buffer(0)->node, pinned ? node : nullptr);
        if (pinned)
            cache_->unpin_node(node, nullptr, true);
    }
}

TEST_F(PageCacheTrees, CloseRefusesWhenAnotherHandleHoldsTheRoot)
{
    kvd::tree_handle_t* handle = open_at(50);
    stand_in_tree_t intruder;
    cache_->unregister_tree(handle, 50);
    cache_->register_tree(&intruder, 50);
    kvd::tree_handle_t* held = handle;
    EXPECT_EQ(raised_text([&] { cache_->close_tree(held, nullptr); }), "mismatched tree in unregister");
    EXPECT_EQ(held, handle);
    cache_->unregister_tree(&intruder, 50);
}

TEST_F(PageCacheTrees, DropFreesEveryPageOfTheTreeAtCommit)
{
    kvd::tree_descriptor_t& tree = descriptor();
    const std::vector<std::uint32_t> pages = committed_tree(tree, 2);
    for (std::uint32_t page : pages)
        ASSERT_FALSE(is_free(page));

    kvd::server_trx_t trx(*cache_);
    kvd::tree_handle_t* handle = get(&trx, tree);
    // A node of the tree in the cache: dropping must not leave a buffer naming the handle.
    cache_->unpin_node(cache_->pin_node(handle, &trx, pages[1]), &trx, false);
    cache_->drop_tree(handle, &trx);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(handles_alive(), 0);
    EXPECT_EQ(cache_->tree_count(), 0u);
    EXPECT_EQ(cache_->layout_count(), 0u);
    EXPECT_EQ(factory_.layouts_live, 0);
    for (std::int32_t i = 0; i < cache_->size(); ++i)
        EXPECT_EQ(cache_->buffer(i)->node, nullptr) << "buffer " << i;
    // Freed in the transaction: still allocated until it commits.
    for (std::uint32_t page : pages)
        EXPECT_FALSE(is_free(page)) << page;
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    for (std::uint32_t page : pages)
        EXPECT_TRUE(is_free(page)) << page;
}

TEST_F(PageCacheTrees, DropInTheCreatingTransactionFreesBothRootsAtOnce)
{
    kvd::tree_descriptor_t& tree = descriptor();
    const std::vector<std::uint32_t> committed = committed_tree(tree, 1);
    kvd::server_trx_t trx(*cache_);
    // The transaction gives the tree a new root over a new leaf.
    std::uint32_t new_root = 0;
    std::uint32_t leaf = 0;
    cache_->unpin_node(cache_->new_node(builder_.get(), &trx, leaf), &trx, false);
    kvd::btree_node_t* root = cache_->new_node(builder_.get(), &trx, new_root);
    static_cast<kvd_test::stand_in_node_t*>(root)->values = {leaf};
    cache_->unpin_node(root, &trx, false);
    tree.new_root = new_root;
    tree.owner = &trx;
    trx.add_changed_tree(&tree);

    kvd::tree_handle_t* handle = get(&trx, tree);
    cache_->register_tree(handle, committed[0]);  // as the root change leaves it registered
    cache_->drop_tree(handle, &trx);
    EXPECT_TRUE(is_free(new_root));
    EXPECT_TRUE(is_free(leaf));
    EXPECT_FALSE(is_free(committed[0]));
    EXPECT_EQ(cache_->tree_count(), 0u);
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    for (std::uint32_t page : committed)
        EXPECT_TRUE(is_free(page)) << page;
}

TEST_F(PageCacheTrees, CloseInTheChangingTransactionLeavesTheHandleUnderNoRoot)
{
    kvd::tree_descriptor_t& tree = descriptor();
    tree.root = 40;
    kvd::tree_handle_t* handle = get(nullptr, tree);
    kvd::server_trx_t trx(*cache_);
    tree.new_root = 41;
    tree.owner = &trx;
    cache_->register_tree(handle, 41);  // as the root change leaves it: under both roots
    cache_->close_tree(handle, &trx);
    EXPECT_EQ(handles_alive(), 0);
    EXPECT_EQ(cache_->find_tree(40), nullptr);
    EXPECT_EQ(cache_->find_tree(41), nullptr);
    // Readers of the committed root get a live handle.
    kvd::server_trx_t reader(*cache_);
    kvd::tree_handle_t* again = get(&reader, tree);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(&again->descriptor(), &tree);
    EXPECT_EQ(again->visible_root(&reader), 40u);
    tree.owner = nullptr;
    tree.new_root = 0;
}

TEST_F(PageCacheTrees, SpatialTreeNeedsItsSection)
{
    EXPECT_EQ(raised_text([&] { cache_->get_spatial_tree(nullptr, u"grid", 2, key_types); }), "NO SECT");
    EXPECT_EQ(factory_.spatial_made, 0);
}

TEST_F(PageCacheTrees, SpatialTreeKeepsItsRootsInItsSectionAndGoesWithIt)
{
    static const kvd::simple_sect_info_t info(262, u"grid");
    kvd::section_t* section = store_->add_section(&info);
    ASSERT_NE(section, nullptr);
    kvd::tree_handle_t* handle = cache_->get_spatial_tree(nullptr, u"grid", 2, key_types);
    EXPECT_EQ(factory_.spatial_made, 1);
    EXPECT_EQ(factory_.last_section, u"grid");
    EXPECT_EQ(handle->descriptor().section, section);
    EXPECT_EQ(cache_->get_spatial_tree(nullptr, u"grid", 2, key_types), handle);

    // A transaction gives the tree its first root; its commit writes the root into the section.
    kvd::server_trx_t trx(*cache_);
    std::uint32_t root = 0;
    cache_->unpin_node(cache_->new_node(handle, &trx, root), &trx, false);
    handle->descriptor().new_root = root;
    handle->descriptor().owner = &trx;
    trx.add_changed_tree(&handle->descriptor());
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    EXPECT_EQ(section->root, root);
    EXPECT_EQ(section->new_root, 0u);
    EXPECT_EQ(section->owner_trx, nullptr);

    cache_->drop_tree(handle, nullptr);
    EXPECT_EQ(store_->find_section(u"grid"), nullptr);
    EXPECT_TRUE(is_free(root));
    EXPECT_EQ(handles_alive(), 0);
}

TEST_F(PageCacheTrees, RolledBackRootLeavesTheSectionAsCommitted)
{
    static const kvd::simple_sect_info_t info(262, u"grid");
    kvd::section_t* section = store_->add_section(&info);
    section->root = 4;
    kvd::tree_handle_t* handle = cache_->get_spatial_tree(nullptr, u"grid", 2, key_types);
    EXPECT_EQ(cache_->find_tree(4), handle);
    kvd::server_trx_t trx(*cache_);
    handle->descriptor().new_root = 77;
    handle->descriptor().owner = &trx;
    trx.add_changed_tree(&handle->descriptor());
    ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    EXPECT_EQ(section->root, 4u);
    EXPECT_EQ(section->new_root, 0u);
    EXPECT_EQ(section->owner_trx, nullptr);
}

}  // namespace
