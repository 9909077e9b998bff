// server_trx_t: the server side of one database transaction.
//
// A transaction collects what it touches: the page entries it owns (its list of touched pages,
// linked through the entries themselves), the tree descriptors whose root it changed and the
// cursors opened in it. Commit makes its page versions the committed ones through the remap
// table and the free-page map; rollback discards them and gives back the roots and owners of the
// trees it changed. The remap table and the free-page map reach the file at the next checkpoint.
//
// Commit, rollback and close run under the schema's lock; the page operations inside take the
// storage's lock.
//
// The transaction is created by the catalogue (the Schema), which keeps it in its transaction
// table and hands it out by handle; what the transaction needs of the Schema is trx_owner_t.
#pragma once

#include <cstdint>
#include <vector>

#include "db/storage/cursor.h"
#include "db/storage/page_cache.h"
#include "db/storage/tree_node.h"

namespace kvd {

class server_session_t;
class server_trx_t;

// What a transaction needs of the catalogue that keeps it: its transaction table, its session
// table and its cursor table.
class trx_owner_t : public cursor_registry_t {
public:
    // The object is registered as a transaction of this owner and carries the tag "TRAN".
    virtual bool is_trx(const server_trx_t* trx) const = 0;
    // Unregisters it; false when absent.
    virtual bool remove_trx(server_trx_t* trx) = 0;
    // The object is registered as a session of this owner (and carries the tag "CONN").
    virtual bool is_session(const server_session_t* session) const = 0;

protected:
    ~trx_owner_t() = default;
};

class server_trx_t {
public:
    // The identification word: its bytes in memory order are "TRAN".
    static constexpr std::uint32_t tag_value = 0x4E415254u;

    // A transaction of the storage alone: no schema, no session (storage work and tests).
    explicit server_trx_t(page_cache_t& cache);
    // A transaction of `schema` over its page cache, linked into the session's list of
    // transactions (when a session is given); the session raises "Busy trx in register" for a
    // transaction it already lists.
    server_trx_t(trx_owner_t& schema, page_cache_t& cache, server_session_t* session);
    server_trx_t(const server_trx_t&) = delete;
    server_trx_t& operator=(const server_trx_t&) = delete;
    // Teardown: when the schema knows the session, the session forgets the transaction; every
    // listed cursor leaves the list, and those the schema knows are closed; a transaction that
    // still owns pages or trees is rolled back, so nothing is left pointing at it.
    ~server_trx_t();

    // False for a null object or one without the tag; otherwise true.
    static bool commit(server_trx_t* trx);
    static bool rollback(server_trx_t* trx);
    // When the schema knows the object as a transaction: the schema forgets it, it is torn down
    // and freed, and the answer is true. Otherwise false and nothing changes.
    static bool close(server_trx_t* trx, trx_owner_t& schema);

    // Appends the cursor unless it is already in the list (a cursor listed by another
    // transaction moves here).
    void add_cursor(cursor_t* cursor);
    // Unlinks the cursor when it is in this list and the schema (if the transaction has one)
    // knows it; else false.
    bool remove_cursor(cursor_t* cursor);
    std::size_t cursor_count() const;
    bool lists_cursor(const cursor_t* cursor) const { return cursor && cursor->listed_in_ == this; }

    // Appends a tree descriptor unless it is already in the list (called when a tree of the
    // transaction gets a new root).
    void add_changed_tree(tree_descriptor_t* tree);
    const std::vector<tree_descriptor_t*>& changed_trees() const { return trees_; }

    // The head of the list of touched page entries (the entries link through themselves).
    page_entry_t& touched_pages() { return touched_; }
    std::size_t touched_count() const;

    bool has_tag() const { return tag_ == tag_value; }
    page_cache_t& cache() { return cache_; }
    trx_owner_t* schema() const { return schema_; }
    server_session_t* session() const { return session_; }

private:
    friend class cursor_t;
    void commit_pages();
    void rollback_pages();
    void unlink_cursor(cursor_t* cursor);
    void close_cursors();

    std::uint32_t tag_ = tag_value;
    trx_owner_t* schema_ = nullptr;
    server_session_t* session_ = nullptr;
    page_cache_t& cache_;
    page_entry_t touched_;  // list head only; never in the entry table
    // The open cursors, linked through the cursors; guarded by the schema's lock (the schema
    // holds it around every request that opens, closes or lists cursors).
    cursor_t* first_cursor_ = nullptr;
    cursor_t* last_cursor_ = nullptr;
    std::vector<tree_descriptor_t*> trees_;
};

}  // namespace kvd
