// kvd::tree_factory_t: how the page cache makes the catalogue's tree handles.
//
// The page cache does the storage's part of opening a tree (finding the root a transaction sees,
// returning the handle registered under it, registering the tree's row layout, refusing a second
// handle under one root, registering the new handle) and leaves the making of the concrete
// objects to the catalogue, which installs its factory with page_cache_t::set_tree_factory. Row
// layouts belong to the engine above the storage: the page cache keeps them only as opaque
// pointers, has the factory make them and gives each back to the factory that made it when its
// tree is dropped or the cache goes, so a factory outlives the layouts it made. A handle made here
// is not yet registered; the page cache registers it and destroys it when the tree is closed or
// dropped or the cache goes.
#pragma once

#include <cstdint>
#include <memory>

#include "db/storage/tree_node.h"

namespace kvd {

class page_cache_t;
class row_layout_t;
struct section_t;

class tree_factory_t {
public:
    // A new row layout of `column_count` columns of `column_types` in `compression_mode` (never
    // 0: the page cache passes the storage's default for 0). May raise for columns or a mode the
    // engine refuses. Never null.
    virtual row_layout_t* make_layout(std::uint32_t column_count, const std::int32_t* column_types,
                                      std::int32_t compression_mode) = 0;
    // Destroys a layout this factory made.
    virtual void unmake_layout(row_layout_t* layout) = 0;
    // The handle of the B-tree of `tree`, over `layout`, for the transaction.
    virtual std::unique_ptr<tree_handle_t> make_tree(server_trx_t* trx, page_cache_t& cache,
                                                     tree_descriptor_t& tree, row_layout_t& layout) = 0;
    // The handle of the spatial B-tree kept in the named section `section`; `tree` holds the
    // section's roots (tree.section is the section).
    virtual std::unique_ptr<tree_handle_t> make_spatial_tree(server_trx_t* trx, page_cache_t& cache,
                                                             tree_descriptor_t& tree, row_layout_t& layout,
                                                             section_t& section) = 0;

protected:
    ~tree_factory_t() = default;
};

}  // namespace kvd
