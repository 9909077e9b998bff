/*
 * Writes encoded B-tree nodes into fresh cache pages, reads a stored tree back as rows or as a
 * list of its pages, and switches a tree handle to a new root. The sink and the scan share one
 * page form: the node's length in header word 1, its bytes after the header. Reading goes through
 * load, which decodes a page into a node the scan holds and unpins the page at once, so the scan
 * keeps no page pinned between calls. The root change alone takes the store's lock here.
 */
#include "db/catalog/tree_pages.h"

#include "db/catalog/btree_node_format.h"
#include "db/catalog/node_reader.h"
#include "db/engine/row_layout.h"
#include "db/runtime/error.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"

#include <cstring>

namespace kvd {
namespace {

// Header word 0 of a node page: type 0 and bit 31 clear, so the node can leave the cache.
constexpr std::uint32_t node_page_type = 0;
// The four 32-bit header words that write_node sets; the payload takes the rest of the page.
constexpr std::size_t page_header_bytes = 16;

}  // namespace

page_node_sink_t::page_node_sink_t(page_cache_t& cache, server_trx_t* trx) : cache_(cache), trx_(trx) {}

std::size_t page_node_sink_t::node_capacity() const
{
    return static_cast<std::size_t>(cache_.store().payload_size());
}

std::uint32_t page_node_sink_t::write_node(const std::uint8_t* bytes, std::size_t length)
{
    if (length > node_capacity())
        throw_engine_error("Can't write B-tree node");
    std::uint32_t page = 0;
    page_copy_t* copy = cache_.new_page(trx_, page);
    if (copy == nullptr || page == 0)
        throw_engine_error("Can't write B-tree node");
    copy->set_word(0, node_page_type);
    // The payload is padded to the end of the page, so load needs this length to know where the
    // node stops.
    copy->set_word(1, static_cast<std::uint32_t>(length));
    copy->set_word(2, 0);
    copy->set_word(3, 0);
    std::memcpy(copy->payload(), bytes, length);
    // Clears the tail, so that what the buffer held before does not end up behind the node.
    std::memset(copy->payload() + length, 0, copy->size() - page_header_bytes - length);
    // Noted before the unpin, so that free_written also gives back a page whose unpin fails.
    pages_.push_back(page);
    // Released at once: the page is written out and its buffer freed for the next node.
    if (cache_.unpin_page(copy, trx_, true) != 0)
        throw_engine_error("Can't write B-tree node");
    return page;
}

void page_node_sink_t::free_written()
{
    for (std::uint32_t page : pages_)
        cache_.free_page(page, trx_);
    pages_.clear();
}

tree_row_scan_t::tree_row_scan_t(page_cache_t& cache, server_trx_t* trx, const row_layout_t& layout,
                                 std::uint32_t root)
    : cache_(cache), trx_(trx), layout_(layout), root_(root)
{
}

tree_row_scan_t::~tree_row_scan_t()
{
    for (level_t& level : path_)
        if (level.node != nullptr)
            level.node->release();
}

void tree_row_scan_t::load(level_t& level, std::uint32_t page, std::int32_t expected_level)
{
    if (page == 0)
        throw_damaged_node(page, "child page 0");
    if (level.node == nullptr)
        level.node = new catalog_node_t(layout_);
    page_copy_t* copy = cache_.pin_page(trx_, page);
    if (copy == nullptr)
        throw_damaged_node(page, "page cannot be read");
    try {
        const std::size_t room = copy->size() - page_header_bytes;
        // The stored length may be damaged, so it is cut to the payload: with room for 1000 bytes,
        // a length of 5000 is read as 1000 and the reader stays inside the page.
        std::size_t used = copy->word(1);
        if (used > room)
            used = room;
        node_reader::read(*level.node, copy->payload(), used, page);
    } catch (...) {
        cache_.unpin_page(copy, trx_, false);
        throw;
    }
    cache_.unpin_page(copy, trx_, false);
    level.slot = 0;
    // Levels must fall by one on each step down, so a damaged page that names itself or an
    // ancestor as a child raises here instead of leading the walk in circles. The root is loaded
    // with -1, as its own header sets the height.
    if (expected_level >= 0 && level.node->level() != expected_level) {
        level.node->clear();
        throw_damaged_node(page, "child level is not its parent's minus one");
    }
}

const row_t* tree_row_scan_t::next()
{
    if (!started_) {
        started_ = true;
        if (root_ == 0)
            return nullptr;
        path_.emplace_back();
        load(path_[0], root_, -1);
        // One element per level: a root at level 2 gives three, with the root at index 0 and the
        // leaf at index 2. A child loaded at depth 1 must then be at level 2 - 1 = 1.
        path_.resize(static_cast<std::size_t>(path_[0].node->level()) + 1);
    } else if (!path_.empty()) {
        ++path_.back().slot;
    } else {
        return nullptr;
    }

    const std::size_t leaf = path_.size() - 1;
    std::size_t depth = leaf;
    // After a step only the leaf moved; after the start the walk begins at the root.
    if (path_[leaf].node == nullptr)
        depth = 0;
    for (;;) {
        level_t& level = path_[depth];
        if (level.slot < level.node->count()) {
            if (depth == leaf)
                return &level.node->row(level.slot);
            const std::uint32_t child = level.node->entry(level.slot).child;
            ++depth;
            load(path_[depth], child, static_cast<std::int32_t>(leaf - depth));
            continue;
        }
        if (depth == 0) {
            // Every level is exhausted: the scan stays at its end.
            for (level_t& l : path_)
                if (l.node != nullptr)
                    l.node->release();
            // With started_ set and the path empty, later calls return null without reading a
            // page.
            path_.clear();
            return nullptr;
        }
        // The parent moves to its next entry. The exhausted node stays allocated, and the next
        // load on its level overwrites it and sets its slot back to 0. A leaf without entries is
        // passed over in the same way.
        --depth;
        ++path_[depth].slot;
    }
}

// Walks with its own stack and lists a page once its children are done. If root 9 at level 2 names
// 7 and 8, 7 names leaves 3 and 4, and 8 names leaf 5, the result is 3, 4, 7, 5, 8, 9. A root that
// is a leaf gives only itself.
std::vector<std::uint32_t> tree_row_scan_t::pages_of(page_cache_t& cache, server_trx_t* trx,
                                                     const row_layout_t& layout, std::uint32_t root)
{
    std::vector<std::uint32_t> pages;
    if (root == 0)
        return pages;
    tree_row_scan_t scan(cache, trx, layout, root);
    // The scan's one level is the scratch node every page is read into (and freed with it).
    scan.path_.emplace_back();
    level_t& scratch = scan.path_[0];
    scan.load(scratch, root, -1);
    // Depth first over the interior levels; leaves are not read, only named.
    struct frame_t {
        std::uint32_t page;
        std::int32_t level;
        std::vector<std::uint32_t> children;
        std::size_t next = 0;
    };
    std::vector<frame_t> stack;
    // Copies the child pages out, because the next load overwrites the one scratch node.
    const auto children_of = [](const catalog_node_t& node) {
        std::vector<std::uint32_t> out;
        if (!node.leaf())
            for (std::uint32_t i = 0; i < node.count(); ++i)
                out.push_back(node.entry(i).child);
        return out;
    };
    stack.push_back({root, scratch.node->level(), children_of(*scratch.node)});
    while (!stack.empty()) {
        frame_t& f = stack.back();
        if (f.next == f.children.size()) {
            pages.push_back(f.page);
            stack.pop_back();
            continue;
        }
        // Child and level are taken out of the frame first: the push_back below may move the
        // stack's elements and leave f dangling.
        const std::uint32_t child = f.children[f.next++];
        const std::int32_t level = f.level - 1;
        if (level == 0) {
            if (child == 0)
                throw_damaged_node(f.page, "child page 0");
            pages.push_back(child);
            continue;
        }
        scan.load(scratch, child, level);
        stack.push_back({child, level, children_of(*scratch.node)});
    }
    return pages;
}

void replace_tree_root(page_cache_t& cache, tree_handle_t& handle, std::uint32_t new_root, server_trx_t* trx)
{
    ravel::scoped_lock_t guard(cache.store().lock());
    tree_descriptor_t& tree = handle.descriptor();
    if (trx != nullptr && tree.owner != nullptr && tree.owner != trx)
        throw_engine_error("tree changed by another transaction");
    const std::uint32_t old_root = handle.visible_root(trx);
    if (old_root == new_root)
        return;
    // The committed root stays registered for readers of other transactions; the commit moves
    // it. A root this transaction made before is replaced outright.
    const std::uint32_t leaving = trx != nullptr ? tree.new_root : tree.root;
    // Entries are removed only where the registry still names this handle or its layout, so
    // another tree's registration under that page is left alone.
    if (leaving != 0 && cache.find_tree(leaving) == &handle) {
        cache.unregister_tree(&handle, leaving);
        if (handle.layout() != nullptr && cache.find_aggr(leaving) == handle.layout())
            cache.unregister_aggr(handle.layout(), leaving);
    }
    if (trx != nullptr) {
        tree.new_root = new_root;
        tree.owner = trx;
        trx->add_changed_tree(&tree);
    } else {
        tree.root = new_root;
    }
    if (new_root != 0) {
        cache.register_tree(&handle, new_root);
        if (handle.layout() != nullptr)
            cache.register_aggr(handle.layout(), new_root);
    }
    tree.handle = &handle;
    page_cache_t::store_section_roots(tree);
}

}  // namespace kvd
