// A minimal B-tree node, tree handle and tree factory for the page-cache tests, written from the
// contract the page cache relies on: a node's payload is a 32-bit little-endian count followed by
// that many 32-bit little-endian values.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/runtime/error.h"
#include "db/storage/page_cache.h"
#include "db/storage/storage.h"
#include "db/storage/tree_factory.h"
#include "db/storage/tree_node.h"

// The storage sees row layouts only through pointers and has the tree factory make them; the
// engine's real layout sits above the storage and is not linked into its tests, so the class gets
// a body here that keeps what the factory was asked for.
namespace kvd {
class row_layout_t {
public:
    row_layout_t(std::uint32_t count, const std::int32_t* types, std::int32_t mode)
        : types_(types, types + count), mode_(mode)
    {
    }
    std::uint32_t count() const { return static_cast<std::uint32_t>(types_.size()); }
    std::int32_t column_type(std::uint32_t i) const { return types_.at(i); }
    std::int32_t compression_mode() const { return mode_; }

private:
    std::vector<std::int32_t> types_;
    std::int32_t mode_;
};
}  // namespace kvd

namespace kvd_test {

class stand_in_node_t final : public kvd::btree_node_t {
public:
    std::vector<std::uint32_t> values;
    static int live;  // nodes not yet released

    stand_in_node_t() { ++live; }

    int serialize(std::uint8_t* buffer, std::size_t capacity, std::size_t& length) override
    {
        length = 4 + 4 * values.size();
        if (length > capacity)
            return -1;
        const std::uint32_t n = static_cast<std::uint32_t>(values.size());
        std::memcpy(buffer, &n, 4);
        if (n)
            std::memcpy(buffer + 4, values.data(), 4 * values.size());
        return 0;
    }
    kvd::btree_node_t* clone_for(kvd::server_trx_t*) override
    {
        auto* copy = new stand_in_node_t;
        copy->values = values;
        return copy;
    }
    void clear_rows() override { values.clear(); }

protected:
    ~stand_in_node_t() override { --live; }
};

inline int stand_in_node_t::live = 0;

// Holds the descriptor of a stand-in tree made outside the page cache; a base class, so that it
// exists before the handle binds to it.
struct own_descriptor_t {
    std::unique_ptr<kvd::tree_descriptor_t> own = std::make_unique<kvd::tree_descriptor_t>();
};

// A tree handle whose nodes are stand_in_node_t. A node's values, read as page ids, are its
// children: dropping the tree frees them.
class stand_in_tree_t final : private own_descriptor_t, public kvd::tree_handle_t {
public:
    static int live;  // handles not yet destroyed

    // A handle with a descriptor of its own, set up as the tests need it.
    explicit stand_in_tree_t(kvd::page_cache_t* cache = nullptr)
        : kvd::tree_handle_t(*own, nullptr), cache_(cache)
    {
        own->handle = this;
        ++live;
    }
    // A handle as the page cache has it made.
    stand_in_tree_t(kvd::page_cache_t& cache, kvd::tree_descriptor_t& tree, kvd::row_layout_t* layout)
        : kvd::tree_handle_t(tree, layout), cache_(&cache)
    {
        ++live;
    }
    ~stand_in_tree_t() override { --live; }

    kvd::btree_node_t* create_node(kvd::server_trx_t*) override { return new stand_in_node_t; }
    std::size_t decode_node(kvd::btree_node_t& node, const std::uint8_t* payload,
                            std::size_t length) override
    {
        auto& n = static_cast<stand_in_node_t&>(node);
        std::uint32_t count = 0;
        if (length < 4)
            kvd::throw_engine_error("node damaged");
        std::memcpy(&count, payload, 4);
        if (count > (length - 4) / 4)
            kvd::throw_engine_error("node damaged");
        n.values.resize(count);
        if (count)
            std::memcpy(n.values.data(), payload + 4, 4 * count);
        return 4 + 4 * count;
    }
    // The root's values are its children (one level below the root).
    std::vector<std::uint32_t> pages_below(kvd::server_trx_t* trx, std::uint32_t root) override
    {
        if (!cache_)
            return {};
        kvd::btree_node_t* node = cache_->pin_node(this, trx, root);
        if (!node)
            kvd::throw_engine_error("CANT READ root");
        std::vector<std::uint32_t> children;
        try {
            children = static_cast<stand_in_node_t*>(node)->values;
        } catch (...) {
            cache_->unpin_node(node, trx, false);
            throw;
        }
        cache_->unpin_node(node, trx, false);
        return children;
    }

private:
    kvd::page_cache_t* cache_;
};

inline int stand_in_tree_t::live = 0;

// Makes stand-in handles for the page cache, counting what it made.
class stand_in_factory_t final : public kvd::tree_factory_t {
public:
    int trees_made = 0;
    int spatial_made = 0;
    int layouts_live = 0;
    std::u16string last_section;

    kvd::row_layout_t* make_layout(std::uint32_t column_count, const std::int32_t* column_types,
                                   std::int32_t compression_mode) override
    {
        // As the engine's layouts do, a mode outside 1 to 3 is refused.
        if (compression_mode < 1 || compression_mode > 3)
            kvd::throw_engine_error("illegal compression mode");
        ++layouts_live;
        return new kvd::row_layout_t(column_count, column_types, compression_mode);
    }
    void unmake_layout(kvd::row_layout_t* layout) override
    {
        --layouts_live;
        delete layout;
    }

    std::unique_ptr<kvd::tree_handle_t> make_tree(kvd::server_trx_t*, kvd::page_cache_t& cache,
                                                  kvd::tree_descriptor_t& tree,
                                                  kvd::row_layout_t& layout) override
    {
        ++trees_made;
        return std::make_unique<stand_in_tree_t>(cache, tree, &layout);
    }
    std::unique_ptr<kvd::tree_handle_t> make_spatial_tree(kvd::server_trx_t*, kvd::page_cache_t& cache,
                                                          kvd::tree_descriptor_t& tree,
                                                          kvd::row_layout_t& layout,
                                                          kvd::section_t& section) override
    {
        ++spatial_made;
        last_section = section.name;
        return std::make_unique<stand_in_tree_t>(cache, tree, &layout);
    }
};

inline std::vector<std::uint32_t> values_of(kvd::btree_node_t* node)
{
    return static_cast<stand_in_node_t*>(node)->values;
}

}  // namespace kvd_test
