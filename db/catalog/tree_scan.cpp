/*
 * Keeps a current entry on top of the tree handle's pinned path. Each move runs through step,
 * which forgets the entry on an error, and then settle, which releases the path when no entry was
 * found. The leaf questions only read the pinned nodes, where index 0 is the leaf and higher
 * indexes lead to the root.
 */
#include "db/catalog/tree_scan.h"

#include "db/catalog/catalog_node.h"
#include "db/catalog/catalog_trees.h"
#include "db/runtime/error.h"

namespace kvd {

tree_scan_t::tree_scan_t(tree_handle_t& tree, server_trx_t* trx)
    : tree_(tree), trx_(trx), layout_(tree.layout())
{
    handle_ = dynamic_cast<catalog_tree_t*>(&tree);
    if (layout_ == nullptr || handle_ == nullptr)
        throw_engine_error("damaged tree: not a catalogue tree");
}

tree_scan_t::~tree_scan_t() { release(); }

void tree_scan_t::release()
{
    // Cleared first, because the entry points into a node that the release unpins.
    current_ = nullptr;
    handle_->release_path(trx_, path_);
}

template <class F> bool tree_scan_t::step(F&& action)
{
    try {
        return action();
    } catch (...) {
        current_ = nullptr;
        throw;
    }
}

const row_t* tree_scan_t::settle(bool found)
{
    if (!found || current_ == nullptr) {
        release();
        return nullptr;
    }
    return current_;
}

const row_t* tree_scan_t::first()
{
    release();
    return settle(step([&] { return handle_->move_first(trx_, current_, path_); }));
}

const row_t* tree_scan_t::seek(const row_t& key)
{
    release();
    // The tree's seek stops on the last entry below the key, so one step forward gives the answer.
    // In a leaf of 10, 20, 30, key 20 stops at slot 0 and steps to 20; key 5 stops at -1 and steps
    // to 10.
    if (!step([&] { return handle_->seek(trx_, key, path_); }))
        return settle(false);
    return settle(step([&] { return handle_->next(trx_, current_, path_, false); }));
}

const row_t* tree_scan_t::next_leaf()
{
    return settle(step([&] { return handle_->next(trx_, current_, path_, false); }));
}

bool tree_scan_t::last_in_leaf() const
{
    return pinned() && static_cast<std::uint32_t>(path_->slot[0]) + 1 >= path_->node[0]->count();
}

const row_t* tree_scan_t::leaf_last() const
{
    if (!pinned() || path_->node[0]->count() == 0)
        return nullptr;
    return &path_->node[0]->row(path_->node[0]->count() - 1);
}

const row_t* tree_scan_t::next_leaf_first() const
{
    if (!pinned())
        return nullptr;
    // Climbs to the lowest ancestor with an entry after its slot: at slot 4 of 5 on level 1 and
    // slot 0 of 3 on level 2, the answer is row 1 of level 2.
    for (std::int32_t level = 1; level < path_->levels; ++level) {
        const catalog_node_t* node = path_->node[level];
        const auto next = static_cast<std::uint32_t>(path_->slot[level]) + 1;
        if (node != nullptr && next < node->count())
            return &node->row(next);
    }
    return nullptr;
}

}  // namespace kvd
