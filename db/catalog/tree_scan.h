// kvd::tree_scan_t: a read-only walk along the entries of a catalogue B-tree in row order, for
// the query cursors (spatial search, column cursors of record sets): the tree handle's path
// (catalog_tree_t) with the current entry kept, and what the spatial search asks of the leaf it
// stands in. A damaged node raises the tree walk's error naming its page, with nothing pinned.
#pragma once

#include <cstdint>

namespace kvd {

class catalog_tree_t;
class row_layout_t;
class server_trx_t;
class tree_handle_t;
struct row_t;
struct tree_path_t;

class tree_scan_t {
public:
    // The tree (a catalog_tree_t, else "damaged tree: not a catalogue tree") as `trx` sees it;
    // the tree must outlive the scan.
    tree_scan_t(tree_handle_t& tree, server_trx_t* trx);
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

    const row_t* current() const { return pinned() ? current_ : nullptr; }
    bool pinned() const;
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
    // The row when found, else the path released and null.
    const row_t* settle(bool found);

    tree_handle_t& tree_;
    catalog_tree_t* handle_ = nullptr;
    server_trx_t* trx_;
    const row_layout_t* layout_;
    tree_path_t* path_ = nullptr;
    const row_t* current_ = nullptr;
};

}  // namespace kvd
