// kvd::tree_factory_t: how the page cache makes the catalogue's tree handles.
//
// The page cache does the storage's part of opening a tree (finding the root a transaction sees,
// returning the handle registered under it, building and registering the row layout, refusing a
// second handle under one root, registering the new handle) and leaves only the making of the
// concrete handle object to the catalogue, which installs its factory with
// page_cache_t::set_tree_factory. A handle made here is not yet registered; the page cache
// registers it and destroys it when the tree is closed or dropped or the cache goes.
#pragma once

#include <memory>

#include "db/engine/tree_node.h"

namespace kvd {

class page_cache_t;
class row_layout_t;
struct section_t;

class tree_factory_t {
public:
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
