// The catalogue's tree factory: what the page cache calls to make row layouts and tree handles.
//
// Layouts are the engine's row_layout_t. The handles are catalog_tree_t, a B-tree handle that
// knows its descriptor, layout and whether it is a spatial tree, and delegates everything about
// nodes (making, decoding, freeing the pages below a root) to a node codec. Until the B-tree node
// code installs its codec (set_node_codec), the default codec makes plain nodes and refuses to
// decode pages, so a tree can be opened and closed but not read.
#pragma once

#include "db/storage/tree_factory.h"
#include "db/storage/tree_node.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kvd {

class catalog_tree_t;

// How the nodes of a catalogue tree are made and read: the seam for the B-tree node code.
class node_codec_t {
public:
    virtual ~node_codec_t() = default;
    virtual btree_node_t* create_node(catalog_tree_t& tree, server_trx_t* trx) = 0;
    // Raises the engine error for damaged bytes; returns the bytes the node accounts for.
    virtual std::size_t decode_node(catalog_tree_t& tree, btree_node_t& node, const std::uint8_t* payload,
                                    std::size_t length) = 0;
    virtual void delete_pages_under(catalog_tree_t& tree, server_trx_t* trx, std::uint32_t root) = 0;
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
    void delete_pages_under(server_trx_t* trx, std::uint32_t root) override
    {
        codec_.delete_pages_under(*this, trx, root);
    }

    page_cache_t& cache() const { return cache_; }
    bool spatial() const { return spatial_; }

private:
    page_cache_t& cache_;
    bool spatial_;
    node_codec_t& codec_;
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
