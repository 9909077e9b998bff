// The reading and changing operations of catalog_tree_t: walks over pinned nodes, checked level
// by level, and root changes.
#include "db/catalog/btree_codec.h"
#include "db/catalog/btree_node_format.h"
#include "db/catalog/catalog_node.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/node_reader.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/error.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kvd {

namespace {

bool same_columns(const row_layout_t& a, const row_layout_t& b)
{
    if (a.count() != b.count())
        return false;
    for (std::uint32_t c = 0; c < a.count(); ++c) {
        if (a.column_type(c) != b.column_type(c))
            return false;
    }
    return true;
}

}  // namespace

// One operation's walk: pins nodes with every check a stored tree needs, and unpins the nodes it
// lets go of when the operation ends, so that a key row pointing into one of them stays valid
// for the whole operation.
class catalog_tree_t::walk_t {
public:
    walk_t(catalog_tree_t& tree, server_trx_t* trx) : tree_(tree), trx_(trx), layout_(*tree.layout()) {}
    walk_t(const walk_t&) = delete;
    walk_t& operator=(const walk_t&) = delete;
    ~walk_t()
    {
        for (std::size_t i = 0; i < later_count_; ++i)
            unpin(later_[i]);
    }

    // The node of the page, pinned. `level` is the level the parent expects (-1 for a root,
    // whose level the node's own header gives). Raises, with nothing left pinned, for a page
    // outside the file, one that cannot be read or decoded, a node not at the expected level and
    // an empty node below the root.
    catalog_node_t* pin(std::uint32_t page, std::int32_t level, std::uint32_t parent)
    {
        if (page == 0)
            throw_damaged_node(parent, "child page 0");
        // Files only grow while open, so a limit once seen holds; it is asked again (a file
        // size query) only for a page at or past it.
        if (page >= tree_.known_pages_) {
            tree_.known_pages_ = tree_.cache().store().page_limit();
            if (page >= tree_.known_pages_)
                throw_damaged_node(page, "page past the end of the file");
        }
        btree_node_t* raw = tree_.cache().pin_node(&tree_, trx_, page);
        if (raw == nullptr)
            throw_damaged_node(page, "page cannot be read");
        auto* node = dynamic_cast<catalog_node_t*>(raw);
        if (node == nullptr) {
            tree_.cache().unpin_node(raw, trx_, false);
            throw_engine_error("B-tree nodes cannot be read");
        }
        // A damaged parent may name a page of another tree, whose node the cache still holds
        // decoded with that tree's columns: its slots, read as this tree's, would be misread.
        if (&node->layout() != &layout_ && !same_columns(node->layout(), layout_)) {
            unpin(node);
            throw_damaged_node(page, "node of a tree of other columns");
        }
        if (level >= 0 && (node->level() != level || node->count() == 0)) {
            char what[96];
            if (node->count() == 0)
                std::snprintf(what, sizeof what, "empty node below the root");
            else
                std::snprintf(what, sizeof what, "level %d where its parent wants %d", node->level(), level);
            unpin(node);
            throw_damaged_node(page, what);
        }
        return node;
    }

    // Counts `nodes` more pinned by one walk below `parent`. A walk that only goes forward pins
    // each node of a tree at most once, and every node is a page of the file; more than that
    // means a damaged node naming its children over and over, from which a few pages could make
    // a walk of count^levels entries that never ends in practice.
    void count_pinned(std::uint32_t& pinned, std::uint32_t nodes, std::uint32_t parent)
    {
        pinned += nodes;
        if (pinned < tree_.known_pages_)
            return;
        tree_.known_pages_ = tree_.cache().store().page_limit();
        if (pinned >= tree_.known_pages_)
            throw_damaged_node(parent, "more nodes below it than the file has pages");
    }

    void unpin(catalog_node_t* node)
    {
        if (node != nullptr)
            tree_.cache().unpin_node(node, trx_, false);
    }

    // Unpinned when the operation ends.
    void let_go(catalog_node_t*& node)
    {
        if (node == nullptr)
            return;
        if (later_count_ < later_capacity)
            later_[later_count_++] = node;
        else
            unpin(node);
        node = nullptr;
    }

    // Lets go of the path's nodes at levels 0 to top.
    void let_go_levels(tree_path_t& path, std::int32_t top)
    {
        for (std::int32_t level = 0; level <= top && level < tree_path_t::max_levels; ++level)
            let_go(path.node[level]);
    }
    void let_go_all(tree_path_t& path) { let_go_levels(path, tree_path_t::max_levels - 1); }

    // ---- searches within a node ----
    // The last entry whose row is not greater than the key; in an interior node entry 0 when the
    // key lies below the separator of entry 1 (or the node has one entry), -1 in a leaf.
    std::int32_t upper_slot(const catalog_node_t& node, const row_t& key) const
    {
        const std::int32_t first = node.leaf() ? 0 : 1;
        std::int32_t low = first;
        std::int32_t high = static_cast<std::int32_t>(node.count());
        while (low < high) {
            const std::int32_t mid = (low + high) / 2;
            if (layout_.less(key, node.row(static_cast<std::uint32_t>(mid))))
                high = mid;
            else
                low = mid + 1;
        }
        return low - 1;
    }

    // The last entry of a leaf whose row is less than the key; -1 when there is none.
    std::int32_t lower_slot(const catalog_node_t& node, const row_t& key) const
    {
        std::int32_t low = 0;
        std::int32_t high = static_cast<std::int32_t>(node.count());
        while (low < high) {
            const std::int32_t mid = (low + high) / 2;
            if (layout_.less(node.row(static_cast<std::uint32_t>(mid)), key))
                low = mid + 1;
            else
                high = mid;
        }
        return low - 1;
    }

    // True when the key belongs below entry `slot` of an interior node.
    bool slot_covers(const catalog_node_t& node, std::int32_t slot, const row_t& key) const
    {
        const auto n = static_cast<std::int32_t>(node.count());
        if (slot < 0 || slot >= n)
            return false;
        if (slot > 0 && layout_.less(key, node.row(static_cast<std::uint32_t>(slot))))
            return false;
        return slot + 1 >= n || layout_.less(key, node.row(static_cast<std::uint32_t>(slot + 1)));
    }

    // ---- walks ----
    // Pins the path down to the leaf along first entries from level `from`, whose node the path
    // holds.
    void descend_first(tree_path_t& path, std::int32_t from)
    {
        for (std::int32_t level = from; level > 0; --level) {
            catalog_node_t& node = *path.node[level];
            path.slot[level] = 0;
            path.node[level - 1] = pin(node.entry(0).child, level - 1, node.page_id());
        }
        path.slot[0] = 0;
    }

    // The visible root, pinned as the top of a fresh path; null for a tree without a root or
    // without entries (the path is then at its end).
    catalog_node_t* start(tree_path_t& path)
    {
        let_go_all(path);
        path.levels = 0;
        path.stepped_into = 0;
        const std::uint32_t root = tree_.visible_root(trx_);
        if (root == 0)
            return nullptr;
        catalog_node_t* node = pin(root, -1, 0);
        if (node->count() == 0) {
            unpin(node);
            return nullptr;
        }
        path.levels = node->level() + 1;
        path.node[node->level()] = node;
        return node;
    }

    bool first(const row_t*& out, tree_path_t*& path)
    {
        out = nullptr;
        if (path == nullptr)
            path = new tree_path_t();
        catalog_node_t* root = start(*path);
        if (root == nullptr)
            return false;
        descend_first(*path, root->level());
        out = &path->node[0]->row(0);
        return true;
    }

    bool seek(const row_t& key, tree_path_t*& path)
    {
        const std::uint32_t root = tree_.visible_root(trx_);
        if (root == 0) {
            if (path != nullptr)
                let_go_all(*path);
            return false;
        }
        if (path == nullptr)
            path = new tree_path_t();
        tree_path_t& p = *path;
        p.stepped_into = 0;
        const bool same_root = p.levels > 0 && p.node[p.levels - 1] != nullptr &&
                               p.node[p.levels - 1]->page_id() == root;
        if (same_root && p.node[0] != nullptr) {
            // Within the current leaf a binary search is enough.
            const catalog_node_t& leaf = *p.node[0];
            const std::uint32_t n = leaf.count();
            if (n > 0 && !layout_.less(key, leaf.row(0)) && !layout_.less(leaf.row(n - 1), key)) {
                p.slot[0] = lower_slot(leaf, key);
                return true;
            }
        }
        if (!same_root && start(p) == nullptr)
            return true;  // an empty root: the path stands at its end

        std::uint32_t expected = root;
        std::uint32_t parent = 0;
        bool kept = true;
        for (std::int32_t level = p.levels - 1; level >= 0; --level) {
            catalog_node_t* node = p.node[level];
            if (!kept || node == nullptr || node->page_id() != expected) {
                let_go_levels(p, level);
                // The top level always holds the root here (start pinned it), so this is a child.
                node = p.node[level] = pin(expected, level, parent);
                kept = false;
            }
            if (level == 0) {
                p.slot[0] = lower_slot(*node, key);
                break;
            }
            const std::int32_t slot =
                kept && slot_covers(*node, p.slot[level], key) ? p.slot[level] : upper_slot(*node, key);
            if (kept && slot != p.slot[level]) {
                let_go_levels(p, level - 1);
                kept = false;
            }
            p.slot[level] = slot;
            expected = node->entry(static_cast<std::uint32_t>(slot)).child;
            parent = node->page_id();
        }
        return true;
    }

    bool step(const row_t*& row, tree_path_t& p, const row_t* bound)
    {
        row = nullptr;
        if (p.levels == 0 || p.node[0] == nullptr)
            return false;
        for (std::int32_t level = 0; level < p.levels; ++level) {
            catalog_node_t* node = p.node[level];
            if (node == nullptr)
                return false;
            if (p.slot[level] + 1 < static_cast<std::int32_t>(node->count())) {
                const auto slot = static_cast<std::uint32_t>(++p.slot[level]);
                if (level == 0) {
                    row = &node->row(slot);
                    return true;
                }
                if (bound != nullptr && layout_.less(*bound, node->row(slot)))
                    return true;  // the next subtree lies above the bound
                count_pinned(p.stepped_into, static_cast<std::uint32_t>(level), node->page_id());
                p.node[level - 1] = pin(node->entry(slot).child, level - 1, node->page_id());
                descend_first(p, level - 1);
                row = &p.node[0]->row(0);
                return true;
            }
            let_go(p.node[level]);
        }
        return false;
    }

    bool next(const row_t*& row, tree_path_t*& path, bool reseek, const row_t* bound)
    {
        if (path == nullptr || reseek) {
            if (row == nullptr) {
                // Nothing to seek to: the scan starts at the first entry.
                return first(row, path);
            }
            if (!seek(*row, path))
                return false;
        }
        return step(row, *path, bound);
    }

    // Appends the pages of the node of `page` (at `level`, -1 for a root) and of every node
    // below it, children first, each with the pages of the chains its values lie in.
    void collect(std::uint32_t page, std::int32_t level, std::uint32_t parent, std::vector<std::uint32_t>& pages)
    {
        if (level >= 0)
            count_pinned(collected_, 1, parent);
        catalog_node_t* node = pin(page, level, parent);
        try {
            if (!node->leaf())
                for (std::uint32_t i = 0; i < node->count(); ++i)
                    collect(node->entry(i).child, node->level() - 1, page, pages);
            for (std::uint32_t c = 0; c < layout_.count(); ++c) {
                const std::vector<std::uint32_t> chains =
                    column_chain_pages(node->compressor(c), node->view(), c, tree_.cache(), trx_);
                pages.insert(pages.end(), chains.begin(), chains.end());
            }
            pages.push_back(page);
        } catch (...) {
            unpin(node);
            throw;
        }
        unpin(node);
    }

    // Runs a walk over the path; when it raises, the path's nodes are unpinned before the error
    // goes on.
    template <class F> auto guarded(tree_path_t*& path, F&& action) -> decltype(action())
    {
        try {
            return action();
        } catch (...) {
            if (path != nullptr)
                let_go_all(*path);
            throw;
        }
    }

private:
    static constexpr std::size_t later_capacity = 2 * tree_path_t::max_levels + 2;

    catalog_tree_t& tree_;
    server_trx_t* trx_;
    const row_layout_t& layout_;
    catalog_node_t* later_[later_capacity];  // the first later_count_ are set
    std::size_t later_count_ = 0;
    std::uint32_t collected_ = 0;  // pages below the root collect has pinned
};

bool catalog_tree_t::move_first(server_trx_t* trx, const row_t*& out, tree_path_t*& path)
{
    ravel::scoped_lock_t guard(lock_);
    walk_t walk(*this, trx);
    return walk.guarded(path, [&] { return walk.first(out, path); });
}

bool catalog_tree_t::seek(server_trx_t* trx, const row_t& key, tree_path_t*& path)
{
    ravel::scoped_lock_t guard(lock_);
    walk_t walk(*this, trx);
    return walk.guarded(path, [&] { return walk.seek(key, path); });
}

bool catalog_tree_t::next(server_trx_t* trx, const row_t*& row, tree_path_t*& path, bool reseek)
{
    ravel::scoped_lock_t guard(lock_);
    walk_t walk(*this, trx);
    return walk.guarded(path, [&] { return walk.next(row, path, reseek, nullptr); });
}

bool catalog_tree_t::next_bounded(server_trx_t* trx, const row_t*& row, tree_path_t*& path, bool reseek,
                                  const row_t& bound)
{
    ravel::scoped_lock_t guard(lock_);
    walk_t walk(*this, trx);
    return walk.guarded(path, [&] { return walk.next(row, path, reseek, &bound); });
}

void catalog_tree_t::release_path(server_trx_t* trx, tree_path_t*& path)
{
    if (path == nullptr)
        return;
    ravel::scoped_lock_t guard(lock_);
    {
        walk_t walk(*this, trx);
        walk.let_go_all(*path);
    }
    delete path;
    path = nullptr;
}

std::int32_t catalog_tree_t::height(server_trx_t* trx)
{
    ravel::scoped_lock_t guard(lock_);
    const std::uint32_t root = visible_root(trx);
    if (root == 0)
        return 0;
    walk_t walk(*this, trx);
    catalog_node_t* node = walk.pin(root, -1, 0);
    const std::int32_t levels = node->level() + 1;
    walk.unpin(node);
    return levels;
}

std::vector<std::uint32_t> catalog_tree_t::pages_of(server_trx_t* trx, std::uint32_t root)
{
    ravel::scoped_lock_t guard(lock_);
    std::vector<std::uint32_t> pages;
    walk_t walk(*this, trx);
    walk.collect(root, -1, 0, pages);
    // A damaged node may name a page twice; it is freed once.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}

void catalog_tree_t::free_pages(server_trx_t* trx, const std::vector<std::uint32_t>& pages) noexcept
{
    cache_.free_pages(this, trx, pages);
}

void catalog_tree_t::replace_root(std::uint32_t new_root, server_trx_t* trx)
{
    ravel::scoped_lock_t guard(lock_);
    refuse_foreign_change(trx);
    const std::uint32_t old_root = visible_root(trx);
    if (old_root == new_root)
        return;
    const std::vector<std::uint32_t> old_pages = old_root != 0 ? pages_of(trx, old_root) : std::vector<std::uint32_t>{};
    // The entries the freeing makes are made now: made after the switch, one that found no
    // memory left its page in use for good, named by nothing.
    cache_.reserve_entries(old_pages.size());
    set_root(new_root, trx);
    free_pages(trx, old_pages);
}

bool catalog_tree_t::clear(server_trx_t* trx)
{
    ravel::scoped_lock_t guard(lock_);
    // Refused before anything is freed: the pages below the root this transaction sees are the
    // committed tree's, which the owner's rollback would bring back.
    refuse_foreign_change(trx);
    std::uint32_t root = visible_root(trx);
    if (root == 0)
        return false;
    // The empty root is written and taken before a page is freed: a write that fails (a full
    // disk) then leaves the tree on every page it had, where the other order left it naming
    // pages given back, which a commit made free for other trees.
    // The empty root goes again when the tree cannot take it (no memory left to register it).
    recording_sink_t sink(cache_, trx);
    node_builder_options_t options;
    options.cache = &cache_;
    options.trx = trx;
    node_builder builder(*layout(), sink, std::move(options));
    try {
        replace_root(builder.finish(), trx);
    } catch (...) {
        sink.free_written();
        throw;
    }
    return true;
}

int catalog_tree_t::insert(server_trx_t* trx, const row_t& row, arena_t* arena)
{
    return insert_key(trx, row, 0, arena);
}

int catalog_tree_t::insert_key(server_trx_t* trx, const row_t& key, std::uint32_t key_length, arena_t* arena)
{
    (void)key_length;
    return remove(trx, key, arena);
}

int catalog_tree_t::remove(server_trx_t* trx, const row_t& key, arena_t* arena)
{
    (void)arena;
    // The leaf the change would touch is found and let go again; nothing is written.
    tree_path_t* path = nullptr;
    try {
        seek(trx, key, path);
    } catch (...) {
        release_path(trx, path);
        throw;
    }
    release_path(trx, path);
    return -1;
}

void catalog_tree_t::refuse_foreign_change(server_trx_t* trx)
{
    ravel::scoped_lock_t store_guard(cache_.store().lock());
    const tree_descriptor_t& tree = descriptor();
    if (trx != nullptr && tree.owner != nullptr && tree.owner != trx)
        throw_engine_error("tree changed by another transaction");
}

void catalog_tree_t::set_root(std::uint32_t new_root, server_trx_t* trx)
{
    ravel::scoped_lock_t guard(lock_);
    ravel::scoped_lock_t store_guard(cache_.store().lock());
    refuse_foreign_change(trx);
    tree_descriptor_t& tree = descriptor();
    const std::uint32_t current = visible_root(trx);
    if (new_root == current)
        return;
    if (new_root != 0 && cache_.find_tree(new_root) != nullptr && cache_.find_tree(new_root) != this)
        throw_engine_error("Tree duplicate in ctor");
    // What may run out of memory comes before anything changes: the transaction's note of the
    // tree (harmless while the root is unchanged) and the registration under the new root.
    // Failing after the change, the tree named a root its transaction did not know of (never
    // committed nor rolled back, every later change refused as another transaction's).
    if (trx != nullptr)
        trx->add_changed_tree(&tree);
    if (new_root != 0) {
        const bool registered = cache_.find_tree(new_root) == this;
        cache_.register_tree(this, new_root);
        if (layout() != nullptr) {
            try {
                cache_.register_aggr(layout(), new_root);
            } catch (...) {
                if (!registered)
                    cache_.unregister_tree(this, new_root);
                throw;
            }
        }
    }
    // The root this handle leaves: the transaction's earlier changed root, or without a
    // transaction the committed one. A committed root stays registered while a transaction
    // changes the tree, so that other transactions go on reading it; commit moves it.
    const std::uint32_t left = trx != nullptr ? tree.new_root : tree.root;
    if (left != 0 && left != new_root) {
        if (cache_.find_tree(left) == this)
            cache_.unregister_tree(this, left);
        if (layout() != nullptr && cache_.find_aggr(left) == layout())
            cache_.unregister_aggr(layout(), left);
    }
    if (trx != nullptr) {
        tree.new_root = new_root;
        tree.owner = trx;
    } else {
        tree.root = new_root;
    }
    tree.handle = this;
    page_cache_t::store_section_roots(tree);
}

}  // namespace kvd
