/*
 * Tests the life of a server transaction over a real page cache and storage: how it lists cursors,
 * belongs to a session, and makes changed pages and tree roots committed or takes them back. An
 * owner double plays the schema, and close acts only on objects which that owner knows. Tree
 * changes go through a descriptor, whose new root stays private to the owning transaction until
 * commit moves it to the committed root. Rollback, which destroying an open transaction also
 * brings about, frees the new pages and returns the tree's handle to the root it had.
 */
#include "db/storage/server_trx.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/runtime/arena.h"
#include "db/storage/cursor.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_session.h"
#include "db/storage/storage.h"
#include "db/storage/tests/page_cache_test_support.h"
#include "db/storage/tests/storage_test_support.h"
#include "db/storage/tests/server_trx_test_support.h"
#include "db/storage/tests/tree_node_stand_in.h"

namespace {

using server_trx_test::owner_double_t;
using server_trx_test::ServerTrx;

// A cursor that counts its instances.
class counted_cursor_t final : public kvd::cursor_t {
public:
    // Shared by the whole test program, so the exact counts expected below hold only if each test
    // leaves no cursor behind.
    static int live;
    // The base class registers the cursor with the registry and lists it in the transaction;
    // either may be null, and that link is then not made.
    counted_cursor_t(kvd::cursor_registry_t* registry, kvd::server_trx_t* trx) : kvd::cursor_t(registry, trx)
    {
        ++live;
    }
    ~counted_cursor_t() override { --live; }
    int execute(kvd::cli_request_t&) override { return 0; }
    int fetch(kvd::cli_request_t&) override { return 0; }
};

int counted_cursor_t::live = 0;

// Null is answered with false rather than an error, while a transaction that changed nothing
// commits normally.
TEST_F(ServerTrx, CommitAndRollbackRefuseANullTransaction)
{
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
    // Copying the bytes checks the tag as it lies in memory, which the number's value alone would
    // not show on machines of different byte order.
    std::memcpy(bytes, &tag, 4);
    EXPECT_EQ(std::string(bytes, 4), "TRAN");
}

TEST_F(ServerTrx, CursorAddedTwiceIsListedOnce)
{
    kvd::server_trx_t trx(*cache_);
    counted_cursor_t cursor(nullptr, nullptr);
    trx.add_cursor(&cursor);
    trx.add_cursor(&cursor);
    trx.add_cursor(nullptr);
    // Three calls leave one entry: the repeated cursor is not listed again and the null one is
    // ignored.
    EXPECT_EQ(trx.cursor_count(), 1u);
    EXPECT_TRUE(trx.remove_cursor(&cursor));
    EXPECT_FALSE(trx.remove_cursor(&cursor));
    EXPECT_EQ(trx.cursor_count(), 0u);
}

// Cursors leave the list from any place in it, the others staying listed.
TEST_F(ServerTrx, CursorsLeaveTheListFromAnyPlace)
{
    kvd::server_trx_t trx(*cache_);
    counted_cursor_t a(nullptr, nullptr);
    counted_cursor_t b(nullptr, nullptr);
    counted_cursor_t c(nullptr, nullptr);
    counted_cursor_t d(nullptr, nullptr);
    for (counted_cursor_t* cursor : {&a, &b, &c, &d})
        trx.add_cursor(cursor);
    const struct {
        counted_cursor_t* removed;
        std::size_t left;
    } steps[] = {{&d, 3}, {&b, 2}, {&a, 1}, {&c, 0}};  // the last, a middle one, the first, the only
    for (const auto& step : steps) {
        EXPECT_TRUE(trx.remove_cursor(step.removed));
        EXPECT_EQ(trx.cursor_count(), step.left);
        EXPECT_FALSE(trx.lists_cursor(step.removed));
    }
}

TEST_F(ServerTrx, CursorIsRegisteredAndListedByItsTransaction)
{
    owner_double_t owner;
    kvd::server_trx_t trx(owner, *cache_, nullptr);
    counted_cursor_t first(&owner, &trx);
    counted_cursor_t second(&owner, &trx);
    EXPECT_TRUE(owner.has_cursor(&first));
    EXPECT_EQ(first.trx(), &trx);
    EXPECT_TRUE(trx.lists_cursor(&first));
    EXPECT_TRUE(trx.lists_cursor(&second));
    EXPECT_EQ(trx.cursor_count(), 2u);
    // A cursor the schema no longer knows is not unlinked by remove_cursor.
    owner.remove_cursor(&second);
    EXPECT_FALSE(trx.remove_cursor(&second));
    EXPECT_TRUE(trx.remove_cursor(&first));
    // The count goes from 2 to 1, not to 0: the second cursor was refused above and is still
    // listed.
    EXPECT_EQ(trx.cursor_count(), 1u);
    owner.remove_cursor(&first);
}

TEST_F(ServerTrx, CursorCloseDeletesOnlyWhatTheSchemaKnows)
{
    owner_double_t owner;
    kvd::server_trx_t trx(owner, *cache_, nullptr);
    // Made with new because close deletes the cursor; the owner's set decides whether it may, so
    // the second close can be refused by address alone, without reading freed memory.
    auto* cursor = new counted_cursor_t(&owner, &trx);
    EXPECT_EQ(counted_cursor_t::live, 1);
    EXPECT_TRUE(kvd::cursor_t::close(cursor, owner));
    EXPECT_EQ(counted_cursor_t::live, 0);
    EXPECT_EQ(trx.cursor_count(), 0u);
    // The handle is stale now: nothing is touched.
    EXPECT_FALSE(kvd::cursor_t::close(cursor, owner));
    EXPECT_FALSE(kvd::cursor_t::close(nullptr, owner));
}

TEST_F(ServerTrx, CloseRefusesWhatTheSchemaDoesNotKnow)
{
    owner_double_t owner;
    EXPECT_FALSE(kvd::server_trx_t::close(nullptr, owner));
    // On the stack, so a close that did not ask the owner first would delete an object that never
    // came from new.
    kvd::server_trx_t trx(owner, *cache_, nullptr);
    EXPECT_FALSE(kvd::server_trx_t::close(&trx, owner));  // never registered
    EXPECT_TRUE(trx.has_tag());
}

TEST_F(ServerTrx, CloseTearsDownSessionAndCursorsAndFreesTheTransaction)
{
    owner_double_t owner;
    kvd::server_session_t* session = open_session(owner);
    kvd::server_trx_t* trx = begin(owner, session);
    EXPECT_TRUE(session->has_transaction(trx));
    EXPECT_EQ(trx->session(), session);

    new counted_cursor_t(&owner, trx);
    new counted_cursor_t(&owner, trx);
    // Of the three live cursors this one alone survives the close, which brings the count from 3
    // to 1. Its null registry means the transaction may not delete it, yet its link must be
    // cleared or it would point to a freed transaction.
    counted_cursor_t unregistered(nullptr, trx);  // the schema does not know it: only unlinked
    std::uint32_t page = 0;
    // The pin is given back at once; the transaction owns the new page without it, and close has
    // to free that page.
    cache_->unpin_page(cache_->new_page(trx, page), trx, false);
    ASSERT_EQ(counted_cursor_t::live, 3);

    ASSERT_TRUE(kvd::server_trx_t::close(trx, owner));
    EXPECT_TRUE(owner.trxs.empty());
    EXPECT_FALSE(session->has_transaction(trx));
    EXPECT_TRUE(owner.cursors.empty());
    EXPECT_EQ(counted_cursor_t::live, 1);
    EXPECT_EQ(unregistered.listed_in(), nullptr);
    EXPECT_TRUE(store_->free_map().test(page));  // what it still owned was rolled back

    EXPECT_TRUE(kvd::server_session_t::close(session, owner));
}

TEST_F(ServerTrx, SessionRefusesATransactionItAlreadyLists)
{
    owner_double_t owner;
    kvd::server_session_t session(nullptr);
    owner.sessions.insert(&session);
    // The constructor already adds the transaction to the session, so the explicit call below is
    // the second one and must leave the list at one entry.
    kvd::server_trx_t trx(owner, *cache_, &session);
    EXPECT_EQ(storage_test::raised_text([&] { session.add_transaction(&trx); }), "Busy trx in register");
    EXPECT_EQ(session.transactions().size(), 1u);
}

TEST_F(ServerTrx, TeardownLeavesASessionTheSchemaForgot)
{
    owner_double_t owner;
    kvd::server_session_t* session = open_session(owner);
    kvd::server_trx_t* trx = begin(owner, session);
    // From here the transaction holds the address of a freed session. Its own close can learn that
    // only from the owner, which no longer knows the session.
    ASSERT_TRUE(kvd::server_session_t::close(session, owner));  // freed first
    EXPECT_TRUE(kvd::server_trx_t::close(trx, owner));
}

TEST_F(ServerTrx, CursorDeletedByItsSchemaLeavesTheList)
{
    // The schema's shutdown deletes its cursors before it closes the transactions.
    owner_double_t owner;
    kvd::server_trx_t* trx = begin(owner, nullptr);
    auto* cursor = new counted_cursor_t(&owner, trx);
    // The owner forgets the cursor before it is deleted, so the destructor has to unlink it from
    // the transaction without the owner's help; a leftover entry would be a dangling pointer when
    // the transaction closes.
    owner.cursors.clear();
    delete cursor;
    EXPECT_EQ(trx->cursor_count(), 0u);
    EXPECT_TRUE(kvd::server_trx_t::close(trx, owner));
    EXPECT_EQ(counted_cursor_t::live, 0);
}

TEST_F(ServerTrx, CursorMovesToTheTransactionThatAddsIt)
{
    kvd::server_trx_t first(*cache_);
    kvd::server_trx_t second(*cache_);
    counted_cursor_t cursor(nullptr, &first);
    // A cursor is in one list at a time, so adding it here also takes it out of the first
    // transaction's list.
    second.add_cursor(&cursor);
    EXPECT_EQ(first.cursor_count(), 0u);
    EXPECT_TRUE(second.lists_cursor(&cursor));
}

// A transaction made without a schema has no registry to close cursors through: its cursors
// only leave its list.
TEST_F(ServerTrx, TransactionWithoutASchemaOnlyUnlinksItsCursors)
{
    // Declared outside the block so that it outlives the transaction and its cleared link can be
    // checked.
    counted_cursor_t cursor(nullptr, nullptr);
    {
        kvd::server_trx_t trx(*cache_);
        trx.add_cursor(&cursor);
        ASSERT_EQ(cursor.listed_in(), &trx);
    }
    EXPECT_EQ(cursor.listed_in(), nullptr);
    EXPECT_EQ(counted_cursor_t::live, 1);
}

TEST_F(ServerTrx, CommitMovesTheNewRootToTheCommittedRoot)
{
    kvd_test::stand_in_tree_t tree;
    kvd::server_trx_t trx(*cache_);
    const std::uint32_t root = create_tree(tree, trx);
    trx.add_changed_tree(&tree.descriptor());
    EXPECT_EQ(trx.changed_trees().size(), 1u);
    // Before the commit the same descriptor gives two answers: the new root to the transaction
    // that owns the change, and 0, no root yet, to everyone else.
    EXPECT_EQ(kvd::page_cache_t::visible_root(tree.descriptor(), &trx), root);
    EXPECT_EQ(kvd::page_cache_t::visible_root(tree.descriptor(), nullptr), 0u);

    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    EXPECT_EQ(tree.descriptor().root, root);
    EXPECT_EQ(tree.descriptor().new_root, 0u);
    EXPECT_EQ(tree.descriptor().owner, nullptr);
    EXPECT_EQ(kvd::page_cache_t::visible_root(tree.descriptor(), nullptr), root);
    EXPECT_FALSE(store_->free_map().test(root));
}

TEST_F(ServerTrx, CommitThatCannotWriteAVersionCommitsNothing)
{
    // Two committed nodes; the transaction changes both, the second so that it cannot be written.
    kvd_test::stand_in_tree_t tree;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    {
        kvd::server_trx_t creator(*cache_);
        for (std::uint32_t* id : {&first, &second}) {
            kvd::btree_node_t* node = cache_->new_node(&tree, &creator, *id);
            // Each node holds its own page number as its value, so the later reads can tell the
            // two pages apart.
            static_cast<kvd_test::stand_in_node_t*>(node)->values = {*id};
            cache_->unpin_node(node, &creator, false);
        }
        ASSERT_TRUE(kvd::server_trx_t::commit(&creator));
    }
    // Empties the cache, so that the nodes are next read back from their stored pages.
    cache_->drop_all();
    // Changes a committed node as the tree code does: pin it, get the transaction's own version
    // from modify_node, and unpin only that version, since the first pin passes to it.
    const auto change = [&](kvd::server_trx_t& trx, std::uint32_t id, std::vector<std::uint32_t> values) {
        ASSERT_NE(cache_->pin_node(&tree, &trx, id), nullptr);
        kvd::btree_node_t* own = cache_->modify_node(id, &trx);
        ASSERT_NE(own, nullptr);
        static_cast<kvd_test::stand_in_node_t*>(own)->values = std::move(values);
        cache_->unpin_node(own, &trx, false);
    };
    const auto committed_values = [&](std::uint32_t id) {
        kvd::btree_node_t* node = cache_->pin_node(&tree, nullptr, id);
        std::vector<std::uint32_t> values = node ? kvd_test::values_of(node) : std::vector<std::uint32_t>{};
        cache_->unpin_node(node, nullptr, false);
        return values;
    };

    kvd::server_trx_t trx(*cache_);
    // This change alone could be written. It is there to show that the failure of the other one
    // keeps it from being committed as well.
    change(trx, first, {7});
    change(trx, second, std::vector<std::uint32_t>(3000, 1));  // more than a page holds
    EXPECT_EQ(storage_test::raised_text([&] { kvd::server_trx_t::commit(&trx); }),
              "storage::Can't write page");
    // Nothing became committed: other transactions still read both old versions, the remap
    // table is untouched and the transaction still holds both changes.
    EXPECT_EQ(committed_values(first), (std::vector<std::uint32_t>{first}));
    EXPECT_EQ(committed_values(second), (std::vector<std::uint32_t>{second}));
    EXPECT_TRUE(store_->remap_table().empty());
    EXPECT_EQ(trx.touched_count(), 2u);

    // Rolled back, the transaction leaves both pages as they were and gives back its alternates.
    const std::uint32_t alternate = cache_->find_entry(first)->alternate;
    ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    EXPECT_TRUE(store_->free_map().test(alternate));
    EXPECT_EQ(committed_values(first), (std::vector<std::uint32_t>{first}));
    EXPECT_EQ(committed_values(second), (std::vector<std::uint32_t>{second}));
}

TEST_F(ServerTrx, RollbackGivesBackRootsOwnersAndPages)
{
    kvd_test::stand_in_tree_t tree;
    tree.descriptor().root = 0;
    kvd::server_trx_t trx(*cache_);
    const std::uint32_t root = create_tree(tree, trx);
    // The handle is found under the new root before the rollback, so finding nothing there
    // afterwards shows that the rollback removed it.
    ASSERT_EQ(cache_->find_tree(root), &tree);

    ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    EXPECT_EQ(tree.descriptor().new_root, 0u);
    EXPECT_EQ(tree.descriptor().owner, nullptr);
    EXPECT_EQ(tree.descriptor().root, 0u);
    // Nothing points at the discarded root any more, and its page is free.
    EXPECT_EQ(cache_->find_tree(root), nullptr);
    EXPECT_TRUE(store_->free_map().test(root));
    // No node object is left either: the rollback discarded the cached root along with its page.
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
    // Being on a transaction's list is not enough: rollback must compare the descriptor's owner
    // with itself, or it would wipe the other transaction's new root.
    trx.add_changed_tree(&theirs.descriptor());  // listed, but owned by the other transaction

    ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    EXPECT_EQ(theirs.descriptor().new_root, their_root);
    EXPECT_EQ(theirs.descriptor().owner, &other);
    // The other transaction can still finish its work, which shows that the foreign rollback left
    // its root page alone too.
    ASSERT_TRUE(kvd::server_trx_t::commit(&other));
    EXPECT_EQ(theirs.descriptor().root, their_root);
}

TEST_F(ServerTrx, DestroyingAnOpenTransactionRollsItBack)
{
    std::uint32_t id = 0;
    {
        kvd::server_trx_t trx(*cache_);
        kvd::page_copy_t* page = cache_->new_page(&trx, id);
        // Without the pin the page is held only by the transaction, whose destructor runs at the
        // end of this block.
        cache_->unpin_page(page, &trx, false);
    }
    EXPECT_TRUE(store_->free_map().test(id));
    EXPECT_EQ(cache_->find_entry(id), nullptr);
}

TEST_F(ServerTrx, RollbackReturnsTheHandleToTheCommittedRoot)
{
    kvd_test::stand_in_tree_t tree;
    tree.descriptor().root = 3;
    cache_->register_tree(&tree, 3);
    kvd::server_trx_t trx(*cache_);
    // A root change as the B-tree code makes it: the handle moves to the new root.
    std::uint32_t root = 0;
    cache_->unpin_node(cache_->new_node(&tree, &trx, root), &trx, false);
    // The handle leaves the old root before it is registered under the new one, so for the rest of
    // the transaction nothing is found under root 3 and rollback has to put it back.
    cache_->unregister_tree(&tree, 3);
    cache_->register_tree(&tree, root);
    tree.descriptor().new_root = root;
    tree.descriptor().owner = &trx;
    trx.add_changed_tree(&tree.descriptor());

    ASSERT_TRUE(kvd::server_trx_t::rollback(&trx));
    EXPECT_EQ(cache_->find_tree(3), &tree);
    EXPECT_EQ(cache_->find_tree(root), nullptr);
    // The descriptor agrees with the register again: a reader without a transaction is given root
    // 3.
    EXPECT_EQ(tree.visible_root(nullptr), 3u);
}

}  // namespace
