// A server transaction fixture over a storage with its page cache: the tables a catalogue keeps
// of its transactions, sessions and cursors, and helpers that open sessions, begin transactions
// and create trees as the catalogue does.
#pragma once

#include <cstdint>
#include <set>

#include "db/storage/cursor.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_session.h"
#include "db/storage/server_trx.h"
#include "db/storage/tests/page_cache_test_support.h"
#include "db/storage/tests/tree_node_stand_in.h"

namespace server_trx_test {

// The tables of a catalogue as a transaction and its cursors use them.
class owner_double_t final : public kvd::trx_owner_t, public kvd::session_owner_t {
public:
    std::set<const kvd::server_trx_t*> trxs;
    std::set<const kvd::server_session_t*> sessions;
    std::set<const kvd::cursor_t*> cursors;

    void register_cursor(kvd::cursor_t* cursor) override { cursors.insert(cursor); }
    bool remove_cursor(kvd::cursor_t* cursor) override { return cursors.erase(cursor) != 0; }
    bool has_cursor(const kvd::cursor_t* cursor) const override { return cursors.count(cursor) != 0; }
    bool is_trx(const kvd::server_trx_t* trx) const override
    {
        return trxs.count(trx) != 0 && trx->has_tag();
    }
    bool remove_trx(kvd::server_trx_t* trx) override { return trxs.erase(trx) != 0; }
    bool is_session(const kvd::server_session_t* session) const override
    {
        return sessions.count(session) != 0 && session->has_tag();
    }
    bool remove_session(kvd::server_session_t* session) override { return sessions.erase(session) != 0; }
};

class ServerTrx : public page_cache_test::StorageWithCacheTest {
protected:
    void SetUp() override
    {
        StorageWithCacheTest::SetUp();
        open();
    }

    // A session and a transaction in it, registered as the schema registers them.
    static kvd::server_session_t* open_session(owner_double_t& owner)
    {
        auto* session = new kvd::server_session_t(nullptr);
        owner.sessions.insert(session);
        return session;
    }
    kvd::server_trx_t* begin(owner_double_t& owner, kvd::server_session_t* session)
    {
        auto* trx = new kvd::server_trx_t(owner, *cache_, session);
        owner.trxs.insert(trx);
        return trx;
    }

    // A tree whose root node the transaction creates, as the B-tree code does for a new tree.
    std::uint32_t create_tree(kvd_test::stand_in_tree_t& tree, kvd::server_trx_t& trx)
    {
        std::uint32_t root = 0;
        kvd::btree_node_t* node = cache_->new_node(&tree, &trx, root);
        cache_->unpin_node(node, &trx, false);
        tree.descriptor().new_root = root;
        tree.descriptor().owner = &trx;
        cache_->register_tree(&tree, root);
        trx.add_changed_tree(&tree.descriptor());
        return root;
    }
};

}  // namespace server_trx_test
