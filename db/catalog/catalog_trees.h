// The catalogue's tree factory: what the page cache calls to make row layouts and tree handles.
//
// Layouts are the engine's row_layout_t. The handles are catalog_tree_t, a B-tree handle that
// knows its descriptor, layout and whether it is a spatial tree, and delegates everything about
// nodes (making, decoding, freeing the pages below a root) to a node codec. Until the B-tree node
// code installs its codec (set_node_codec), the default codec makes plain nodes and refuses to
// decode pages, so a tree can be opened and closed but not read.
#pragma once

#include "core/lock.h"
#include "db/storage/tree_factory.h"
#include "db/storage/tree_node.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kvd {

class arena_t;
class catalog_node_t;
class catalog_tree_t;
struct row_t;

// Where a scan stands: the node pinned at each level (0 the leaf, up to the root's level) and the
// entry it is at in each. A scan owns its path; the first reading operation that needs one makes
// it and catalog_tree_t::release_path unpins its nodes and frees it. Either every level holds a
// pinned node, or none does (the scan is at its end).
struct tree_path_t {
    static constexpr std::int32_t max_levels = 32;
    catalog_node_t* node[max_levels] = {};
    // The current entry of each level; -1 at the leaf stands before its first entry.
    std::int32_t slot[max_levels] = {};
    // Levels of the tree (root level + 1), fixed when the path is positioned from the root.
    std::int32_t levels = 0;
    // Nodes pinned by stepping since the path was last positioned (each node of a tree at most
    // once, so never as many as the file has pages).
    std::uint32_t stepped_into = 0;
};

// How the nodes of a catalogue tree are made and read: the seam for the B-tree node code.
class node_codec_t {
public:
    virtual ~node_codec_t() = default;
    virtual btree_node_t* create_node(catalog_tree_t& tree, server_trx_t* trx) = 0;
    // Raises the engine error for damaged bytes; returns the bytes the node accounts for.
    virtual std::size_t decode_node(catalog_tree_t& tree, btree_node_t& node, const std::uint8_t* payload,
                                    std::size_t length) = 0;
    // The pages below the root, as tree_handle_t::pages_below.
    virtual std::vector<std::uint32_t> pages_below(catalog_tree_t& tree, server_trx_t* trx, std::uint32_t root) = 0;
};

// The codec used while none is installed: plain nodes, no page reading ("B-tree nodes cannot be
// read"), nothing below a root to free.
node_codec_t& default_node_codec();

class catalog_tree_t final : public tree_handle_t {
public:
    catalog_tree_t(tree_descriptor_t& descriptor, row_layout_t* layout, page_cache_t& cache, bool spatial,
                   node_codec_t& codec)
        : tree_handle_t(descriptor, layout), cache_(cache), spatial_(spatial), codec_(codec)
    {
    }

    btree_node_t* create_node(server_trx_t* trx) override { return codec_.create_node(*this, trx); }
    std::size_t decode_node(btree_node_t& node, const std::uint8_t* payload, std::size_t length) override
    {
        return codec_.decode_node(*this, node, payload, length);
    }
    std::vector<std::uint32_t> pages_below(server_trx_t* trx, std::uint32_t root) override
    {
        return codec_.pages_below(*this, trx, root);
    }

    page_cache_t& cache() const { return cache_; }
    bool spatial() const { return spatial_; }

    // ---- reading ----
    // Every reading operation holds the handle's lock for its whole run; rows handed out point
    // into nodes the path keeps pinned and stay valid until the path moves or is released. A
    // damaged node met on the way raises the engine error naming its page, with the path's
    // nodes unpinned (the path itself stays the caller's to release).
    //
    // Positions the path on the first entry: false for a tree without root or entries.
    bool move_first(server_trx_t* trx, const row_t*& out, tree_path_t*& path);
    // Positions the path just before the first entry not less than the key, so that next
    // returns it; false only for a tree without a root.
    bool seek(server_trx_t* trx, const row_t& key, tree_path_t*& path);
    // The entry after the path's position, in `row`; false at the end. Without a path yet, or
    // with `reseek`, seeks to the row given in `row` first.
    bool next(server_trx_t* trx, const row_t*& row, tree_path_t*& path, bool reseek);
    // As next, but a subtree whose separator lies above the bound is never entered: true with a
    // null row then, which ends the scan.
    bool next_bounded(server_trx_t* trx, const row_t*& row, tree_path_t*& path, bool reseek, const row_t& bound);
    // Unpins every node of the path and frees it; null is a no-op.
    void release_path(server_trx_t* trx, tree_path_t*& path);
    // Levels of the tree (root level + 1); 0 without a root.
    std::int32_t height(server_trx_t* trx);

    // ---- changing ----
    // Frees every page below the root and gives the tree a new empty root (written by the node
    // builder, set with set_root). True when the tree had a root. Raises "tree changed by
    // another transaction", with nothing freed, when another transaction owns the tree.
    bool clear(server_trx_t* trx);
    // Entry-by-entry changes are not made on these trees (they are written whole by the node
    // builder): each returns -1 and leaves the tree, its pages and the registry unchanged.
    int insert(server_trx_t* trx, const row_t& row, arena_t* arena);
    int insert_key(server_trx_t* trx, const row_t& key, std::uint32_t key_length, arena_t* arena);
    int remove(server_trx_t* trx, const row_t& key, arena_t* arena);
    // Makes `new_root` the tree's root: with a transaction its changed root (the transaction's
    // commit makes it the committed one; the committed root stays registered for other readers
    // until then), else the committed root at once. The handle and layout move to the new root
    // in the registry. Nothing when the root is already that page. Raises "Tree duplicate in
    // ctor" when another handle is registered under the new root and "tree changed by another
    // transaction" when another transaction owns the tree.
    void set_root(std::uint32_t new_root, server_trx_t* trx);
    // The page numbers of the tree on `root` (its root page, every page below and the pages of
    // the chains its nodes keep large values in), each once, read for the transaction; nothing
    // changes. A damaged node on the way raises the engine
    // error naming its page.
    std::vector<std::uint32_t> pages_of(server_trx_t* trx, std::uint32_t root);
    // Frees, for the transaction, pages of a tree it no longer sees, read by pages_of while the
    // tree still named them (page_cache_t::free_pages, with this handle for pinned nodes).
    void free_pages(server_trx_t* trx, const std::vector<std::uint32_t>& pages) noexcept;
    // set_root, then frees the pages of the tree the transaction saw before: they are read
    // before the root changes, so a failure leaves the old tree in place, whole.
    void replace_root(std::uint32_t new_root, server_trx_t* trx);

private:
    class walk_t;

    // Raises "tree changed by another transaction" when a transaction other than `trx` owns
    // the tree.
    void refuse_foreign_change(server_trx_t* trx);

    page_cache_t& cache_;
    bool spatial_;
    node_codec_t& codec_;
    ravel::lock_t lock_;  // held by each reading and changing operation
    std::uint32_t known_pages_ = 0;  // a page limit of the storage seen before (under lock_)
};

class catalog_tree_factory_t final : public tree_factory_t {
public:
    catalog_tree_factory_t() = default;
    catalog_tree_factory_t(const catalog_tree_factory_t&) = delete;
    catalog_tree_factory_t& operator=(const catalog_tree_factory_t&) = delete;
    ~catalog_tree_factory_t() = default;

    // The codec of the handles made from now on (not owned; null: the default codec).
    void set_node_codec(node_codec_t* codec) { codec_ = codec != nullptr ? codec : &default_node_codec(); }

    row_layout_t* make_layout(std::uint32_t column_count, const std::int32_t* column_types,
                              std::int32_t compression_mode) override;
    void unmake_layout(row_layout_t* layout) override;
    std::unique_ptr<tree_handle_t> make_tree(server_trx_t* trx, page_cache_t& cache, tree_descriptor_t& tree,
                                             row_layout_t& layout) override;
    std::unique_ptr<tree_handle_t> make_spatial_tree(server_trx_t* trx, page_cache_t& cache, tree_descriptor_t& tree,
                                                     row_layout_t& layout, section_t& section) override;

private:
    node_codec_t* codec_ = &default_node_codec();
};

}  // namespace kvd
