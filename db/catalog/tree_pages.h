// Whole stored trees as the bulk writers see them: a node sink that puts the node builder's nodes
// into new pages of a page cache, an in-order scan of every row of a stored tree, and the root
// change that makes a written tree the one a transaction sees.
//
// These work on pages, not on tree handles: the index maker and the key collections write whole
// trees at once and read them back from the first row to the last, so they need neither seeks
// nor separators.
#pragma once

#include "db/catalog/catalog_node.h"
#include "db/catalog/node_builder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvd {

class page_cache_t;
class row_layout_t;
class server_trx_t;
class tree_handle_t;
struct row_t;

// Writes each node into a new page of the cache, for the transaction (null: in place). Pages go
// out as they are written, so a big tree never fills the cache.
class page_node_sink_t final : public node_page_sink_t {
public:
    page_node_sink_t(page_cache_t& cache, server_trx_t* trx);

    std::size_t node_capacity() const override;
    // Raises "Can't write B-tree node" when the page cannot be made.
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override;

    // Frees every page written so far (a tree given up half way).
    void free_written();
    std::size_t pages_written() const { return pages_.size(); }

private:
    page_cache_t& cache_;
    server_trx_t* trx_;
    std::vector<std::uint32_t> pages_;
};

// Every row of the stored tree under `root`, in stored order. Rows handed out stay valid until
// the next call. A damaged tree raises the engine error naming the page ("B-tree node on page
// <id>: ..."): a page that cannot be read, a damaged node, a child whose level is not its
// parent's minus one, a child page 0.
class tree_row_scan_t {
public:
    // Root 0 is a tree without rows.
    tree_row_scan_t(page_cache_t& cache, server_trx_t* trx, const row_layout_t& layout, std::uint32_t root);
    ~tree_row_scan_t();
    tree_row_scan_t(const tree_row_scan_t&) = delete;
    tree_row_scan_t& operator=(const tree_row_scan_t&) = delete;

    // The next row, or null at the end.
    const row_t* next();

    // Every page of the tree under `root` (the root included), children before their parent.
    static std::vector<std::uint32_t> pages_of(page_cache_t& cache, server_trx_t* trx, const row_layout_t& layout,
                                               std::uint32_t root);

private:
    struct level_t {
        catalog_node_t* node = nullptr;
        std::uint32_t slot = 0;
    };

    // Reads the node of the page into the level's node (made on first use).
    void load(level_t& level, std::uint32_t page, std::int32_t expected_level);

    page_cache_t& cache_;
    server_trx_t* trx_;
    const row_layout_t& layout_;
    std::uint32_t root_;
    bool started_ = false;
    // The path from the root (front) to the leaf (back).
    std::vector<level_t> path_;
};

// Makes `new_root` the root of the handle's tree: for a transaction as its changed root (the
// committed root stays for everyone else until commit), without one as the committed root. The
// handle and its layout move in the page cache's registry to the new root. Raises "tree changed
// by another transaction" when another transaction changes the tree.
void replace_tree_root(page_cache_t& cache, tree_handle_t& handle, std::uint32_t new_root, server_trx_t* trx);

}  // namespace kvd
