/*
 * Builds row layouts and tree handles for the page cache, binding each handle to the factory's
 * current node codec, and supplies the fallback codec a factory starts with.
 */
#include "db/catalog/catalog_trees.h"

#include "db/engine/row_layout.h"
#include "db/runtime/error.h"

namespace kvd {
namespace {

class plain_node_codec_t final : public node_codec_t {
public:
    btree_node_t* create_node(catalog_tree_t&, server_trx_t*) override { return new btree_node_t(); }
    std::size_t decode_node(catalog_tree_t&, btree_node_t&, const std::uint8_t*, std::size_t) override
    {
        throw_engine_error("B-tree nodes cannot be read");
    }
    std::vector<std::uint32_t> pages_below(catalog_tree_t&, server_trx_t*, std::uint32_t) override { return {}; }
};

}  // namespace

node_codec_t& default_node_codec()
{
    // One stateless instance, built on the first call, is shared by all factories and handles that
    // fall back to it.
    static plain_node_codec_t codec;
    return codec;
}

row_layout_t* catalog_tree_factory_t::make_layout(std::uint32_t column_count, const std::int32_t* column_types,
                                                  std::int32_t compression_mode)
{
    // The unique_ptr frees the layout if setting the mode throws; release then passes ownership to
    // the caller, and unmake_layout deletes it.
    auto layout = std::make_unique<row_layout_t>(column_count, column_types);
    layout->set_compression_mode(compression_mode);
    return layout.release();
}

void catalog_tree_factory_t::unmake_layout(row_layout_t* layout)
{
    delete layout;
}

std::unique_ptr<tree_handle_t> catalog_tree_factory_t::make_tree(server_trx_t*, page_cache_t& cache,
                                                                 tree_descriptor_t& tree, row_layout_t& layout)
{
    // The handle stores a reference to the codec, so an installed codec must outlive the handles
    // made with it.
    return std::make_unique<catalog_tree_t>(tree, &layout, cache, false, *codec_);
}

std::unique_ptr<tree_handle_t> catalog_tree_factory_t::make_spatial_tree(server_trx_t*, page_cache_t& cache,
                                                                         tree_descriptor_t& tree, row_layout_t& layout,
                                                                         section_t&)
{
    // Same handle type as make_tree; only the spatial flag differs.
    return std::make_unique<catalog_tree_t>(tree, &layout, cache, true, *codec_);
}

}  // namespace kvd
