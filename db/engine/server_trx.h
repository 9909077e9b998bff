// server_trx_t: the server side of one database transaction.
//
// A transaction collects what it touches: the page entries it owns (its list of touched pages,
// linked through the entries themselves), the tree descriptors whose root it changed and the
// cursors opened in it. Commit makes its page versions the committed ones through the remap
// table and the free-page map; rollback discards them and gives back the roots and owners of the
// trees it changed. The remap table and the free-page map reach the file at the next checkpoint.
//
// Commit and rollback run under the schema's lock; the page operations inside take the storage's
// lock.
#pragma once

#include <cstdint>
#include <vector>

#include "db/engine/page_cache.h"
#include "db/engine/tree_node.h"

namespace kvd {

class cursor_t;

class server_trx_t {
public:
    // The identification word: its bytes in memory order are "TRAN".
    static constexpr std::uint32_t tag_value = 0x4E415254u;

    explicit server_trx_t(page_cache_t& cache);
    server_trx_t(const server_trx_t&) = delete;
    server_trx_t& operator=(const server_trx_t&) = delete;
    // A transaction that still owns pages is rolled back first, so no page entry is left
    // pointing at it.
    ~server_trx_t();

    // False for a null object or one without the tag; otherwise true.
    static bool commit(server_trx_t* trx);
    static bool rollback(server_trx_t* trx);

    // Appends the cursor unless it is already in the list.
    void add_cursor(cursor_t* cursor);
    // Unlinks the cursor; false when it is not in the list.
    bool remove_cursor(cursor_t* cursor);
    const std::vector<cursor_t*>& cursors() const { return cursors_; }

    // Appends a tree descriptor unless it is already in the list (called when a tree of the
    // transaction gets a new root).
    void add_changed_tree(tree_descriptor_t* tree);
    const std::vector<tree_descriptor_t*>& changed_trees() const { return trees_; }

    // The head of the list of touched page entries (the entries link through themselves).
    page_entry_t& touched_pages() { return touched_; }
    std::size_t touched_count() const;

    bool has_tag() const { return tag_ == tag_value; }
    page_cache_t& cache() { return cache_; }

private:
    void commit_pages();
    void rollback_pages();

    std::uint32_t tag_ = tag_value;
    page_cache_t& cache_;
    page_entry_t touched_;  // list head only; never in the entry table
    std::vector<cursor_t*> cursors_;
    std::vector<tree_descriptor_t*> trees_;
};

}  // namespace kvd
