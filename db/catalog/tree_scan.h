// kvd::tree_scan_t: a read-only walk along the entries of a catalogue B-tree in row order, for
// the query cursors (spatial search, column cursors of record sets).
//
// The scan keeps one path of pinned nodes from the root to the current leaf entry; moving on
// unpins what it leaves, release unpins everything. Nodes are read through the page cache and
// the tree's node codec; a page the cache cannot give, or a tree whose levels, counts or child
// links do not fit together, raises "damaged tree: <what>" (damaged node bytes raise the node
// reader's own error), and the path is released first.
#pragma once

#include <cstdint>
#include <vector>

namespace kvd {

class catalog_node_t;
class page_cache_t;
class row_layout_t;
class server_trx_t;
class tree_handle_t;
struct row_t;

class tree_scan_t {
public:
    // The tree as `trx` sees it; the cache and the tree must outlive the scan.
    tree_scan_t(page_cache_t& cache, tree_handle_t& tree, server_trx_t* trx);
    ~tree_scan_t();
    tree_scan_t(const tree_scan_t&) = delete;
    tree_scan_t& operator=(const tree_scan_t&) = delete;

    // The first entry; null for an empty tree (the path is then released).
    const row_t* first();
    // The first entry not less than `key`, compared over the columns present in both; null when
    // there is none.
    const row_t* seek(const row_t& key);
    // The entry after the current one; null at the end (or without a current entry).
    const row_t* next();

    const row_t* current() const;
    bool pinned() const { return !path_.empty(); }
    // The current entry is the last of its leaf.
    bool last_in_leaf() const;
    // The last entry of the current leaf.
    const row_t* leaf_last() const;
    // The separator in front of the next leaf (the first row of the next subtree, as far as
    // the tree keeps it), or null when the current leaf is the last.
    const row_t* next_leaf_first() const;
    // Unpins the path.
    void release();

    const row_layout_t& layout() const { return *layout_; }
    tree_handle_t& tree() const { return tree_; }

private:
    struct step_t {
        catalog_node_t* node;
        std::uint32_t index;
    };

    catalog_node_t* pin(std::uint32_t page, std::int32_t expected_level);
    // Pushes nodes from `page` down to a leaf, always taking the entry chosen by `choose`.
    template <class Choose> void descend(std::uint32_t page, std::int32_t level, Choose choose);
    // Moves past the end of the current leaf: to the first entry of the next leaf.
    const row_t* next_leaf();
    [[noreturn]] void damaged(const char* what);

    page_cache_t& cache_;
    tree_handle_t& tree_;
    server_trx_t* trx_;
    const row_layout_t* layout_;
    std::vector<step_t> path_;  // root first
};

}  // namespace kvd
