// kvd::tree_scan_t: a read-only walk along the entries of a catalogue B-tree in row order, for
// the query cursors (spatial search, column cursors of record sets): the tree handle's path
// (catalog_tree_t) with the current entry kept, and what the spatial search asks of the leaf it
// stands in. A damaged node raises the tree walk's error naming its page, with nothing pinned.
#pragma once

#include "db/catalog/catalog_node.h"
#include "db/catalog/catalog_trees.h"

#include <cstdint>

namespace kvd {

class row_layout_t;
class server_trx_t;
class tree_handle_t;
struct row_t;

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
    const row_t* next()
    {
        // Within the leaf the path's pinned node already holds the next entry: stepping there is
        // what the tree's next does, without its lock and walk for every entry. A current entry
        // means a pinned path (see current()).
        if (current_ == nullptr)
            return nullptr;
        const catalog_node_t* leaf = path_->node[0];
        const auto following = static_cast<std::uint32_t>(path_->slot[0]) + 1;
        if (path_->slot[0] >= 0 && following < leaf->count()) {
            path_->slot[0] = static_cast<std::int32_t>(following);
            current_ = &leaf->row(following);
            return current_;
        }
        return next_leaf();
    }

    // Set only while the path is pinned (every way out of a step that leaves it unpinned, a
    // raised error included, clears it), so it needs no check of the path.
    const row_t* current() const { return current_; }
    bool pinned() const { return path_ != nullptr && path_->levels > 0 && path_->node[0] != nullptr; }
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
    // Runs a step of the tree handle; when it raises, the current entry is forgotten (the
    // handle has let go of the path's nodes) before the error goes on.
    template <class F> bool step(F&& action);
    // next past the end of the current leaf: the tree's own step.
    const row_t* next_leaf();

    tree_handle_t& tree_;
    catalog_tree_t* handle_ = nullptr;
    server_trx_t* trx_;
    const row_layout_t* layout_;
    tree_path_t* path_ = nullptr;
    const row_t* current_ = nullptr;
};

}  // namespace kvd
