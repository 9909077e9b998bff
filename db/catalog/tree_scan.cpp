#include "db/catalog/tree_scan.h"

#include "db/catalog/btree_node_format.h"
#include "db/catalog/catalog_node.h"
#include "db/engine/row_layout.h"
#include "db/runtime/error.h"
#include "db/storage/page_cache.h"

#include <string>

namespace kvd {

tree_scan_t::tree_scan_t(page_cache_t& cache, tree_handle_t& tree, server_trx_t* trx)
    : cache_(cache), tree_(tree), trx_(trx), layout_(tree.layout())
{
    if (layout_ == nullptr)
        throw_engine_error("damaged tree: no row layout");
}

tree_scan_t::~tree_scan_t() { release(); }

void tree_scan_t::release()
{
    while (!path_.empty()) {
        cache_.unpin_node(path_.back().node, trx_, false);
        path_.pop_back();
    }
}

void tree_scan_t::damaged(const char* what)
{
    release();
    const std::string text = std::string("damaged tree: ") + what;
    throw_engine_error(text.c_str());
}

catalog_node_t* tree_scan_t::pin(std::uint32_t page, std::int32_t expected_level)
{
    if (page == 0)
        damaged("child link to page 0");
    btree_node_t* node;
    try {
        node = cache_.pin_node(&tree_, trx_, page);
    } catch (...) {
        release();
        throw;
    }
    if (node == nullptr)
        damaged("unreadable node page");
    auto* catalog = dynamic_cast<catalog_node_t*>(node);
    if (catalog == nullptr) {
        cache_.unpin_node(node, trx_, false);
        damaged("node of another kind");
    }
    if (&catalog->layout() != layout_ ||
        (expected_level >= 0 && catalog->level() != expected_level) ||
        (!catalog->leaf() && catalog->count() < 2)) {
        cache_.unpin_node(node, trx_, false);
        damaged("node out of place");
    }
    return catalog;
}

template <class Choose> void tree_scan_t::descend(std::uint32_t page, std::int32_t level, Choose choose)
{
    for (;;) {
        catalog_node_t* node = pin(page, level);
        path_.push_back({node, 0});
        if (path_.size() > static_cast<std::size_t>(btree_format::max_level) + 1)
            damaged("too deep");
        if (node->leaf()) {
            path_.back().index = node->count() == 0 ? 0 : choose(*node);
            return;
        }
        const std::uint32_t i = choose(*node);
        path_.back().index = i;
        page = node->entry(i).child;
        level = node->level() - 1;
    }
}

const row_t* tree_scan_t::first()
{
    release();
    const std::uint32_t root = tree_.visible_root(trx_);
    if (root == 0)
        return nullptr;
    descend(root, -1, [](catalog_node_t&) { return 0u; });
    if (path_.back().node->count() == 0) {
        // Only an empty root may be an empty leaf.
        if (path_.size() > 1)
            damaged("empty leaf");
        release();
        return nullptr;
    }
    return current();
}

const row_t* tree_scan_t::seek(const row_t& key)
{
    release();
    const std::uint32_t root = tree_.visible_root(trx_);
    if (root == 0)
        return nullptr;
    const row_layout_t& layout = *layout_;
    descend(root, -1, [&](catalog_node_t& node) {
        // The first entry from `from` on that is not less than the key; count when none is.
        const auto first_not_less = [&](std::uint32_t from) {
            std::uint32_t lo = from, hi = node.count();
            while (lo < hi) {
                const std::uint32_t mid = (lo + hi) / 2;
                if (layout.compare(node.row(mid), key) < 0)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            return lo;
        };
        if (node.leaf())
            return first_not_less(0);
        // The last child whose separator is below the key: everything before it is smaller,
        // everything after it not smaller. Entry 0 carries no separator.
        return first_not_less(1) - 1;
    });
    step_t& leaf = path_.back();
    if (leaf.node->count() == 0) {
        if (path_.size() > 1)
            damaged("empty leaf");
        release();
        return nullptr;
    }
    if (leaf.index >= leaf.node->count())
        return next_leaf();
    return current();
}

const row_t* tree_scan_t::current() const
{
    if (path_.empty())
        return nullptr;
    const step_t& leaf = path_.back();
    return leaf.index < leaf.node->count() ? &leaf.node->row(leaf.index) : nullptr;
}

const row_t* tree_scan_t::next()
{
    if (path_.empty())
        return nullptr;
    step_t& leaf = path_.back();
    if (leaf.index + 1 < leaf.node->count()) {
        ++leaf.index;
        return current();
    }
    return next_leaf();
}

const row_t* tree_scan_t::next_leaf()
{
    // Up to the lowest node with a next entry, then down its leftmost side.
    while (!path_.empty()) {
        step_t& top = path_.back();
        if (!top.node->leaf() && top.index + 1 < top.node->count())
            break;
        cache_.unpin_node(top.node, trx_, false);
        path_.pop_back();
    }
    if (path_.empty())
        return nullptr;
    step_t& parent = path_.back();
    ++parent.index;
    descend(parent.node->entry(parent.index).child, parent.node->level() - 1,
            [](catalog_node_t&) { return 0u; });
    if (path_.back().node->count() == 0)
        damaged("empty leaf");
    return current();
}

bool tree_scan_t::last_in_leaf() const
{
    return !path_.empty() && path_.back().index + 1 >= path_.back().node->count();
}

const row_t* tree_scan_t::leaf_last() const
{
    if (path_.empty() || path_.back().node->count() == 0)
        return nullptr;
    return &path_.back().node->row(path_.back().node->count() - 1);
}

const row_t* tree_scan_t::next_leaf_first() const
{
    for (std::size_t i = path_.size(); i-- > 1;) {
        const step_t& parent = path_[i - 1];
        if (parent.index + 1 < parent.node->count())
            return &parent.node->row(parent.index + 1);
    }
    return nullptr;
}

}  // namespace kvd
