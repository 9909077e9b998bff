// A minimal B-tree node and tree handle for the page-cache tests, written from the contract the
// page cache relies on: a node's payload is a 32-bit little-endian count followed by that many
// 32-bit little-endian values.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "db/engine/error.h"
#include "db/engine/page_cache.h"
#include "db/engine/tree_node.h"

namespace kvd_test {

// Passes lists of 32-bit values through the node interface: the tree makes an empty node,
// decode_node fills it from a payload, and serialize writes the same layout back. Constructor and
// destructor keep a shared count, so a node left unreleased shows up in it.
class stand_in_node_t final : public kvd::btree_node_t {
public:
    std::vector<std::uint32_t> values;
    static int live;  // nodes not yet released

    stand_in_node_t() { ++live; }

    int serialize(std::uint8_t* buffer, std::size_t capacity, std::size_t& length) override
    {
        // Set before the capacity check, so the needed size is reported even on -1: three values
        // need 16 bytes, and a 15-byte buffer stays untouched.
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
    // Protected, so tests cannot delete a node directly or place one on the stack.
    ~stand_in_node_t() override { --live; }
};

inline int stand_in_node_t::live = 0;

class stand_in_tree_t final : public kvd::tree_handle_t {
public:
    kvd::tree_descriptor_t descriptor;

    // The descriptor points back at this object, so a copied tree's descriptor would still name
    // the original.
    stand_in_tree_t() { descriptor.handle = this; }

    kvd::btree_node_t* create_node(kvd::server_trx_t*) override { return new stand_in_node_t; }
    std::size_t decode_node(kvd::btree_node_t& node, const std::uint8_t* payload,
                            std::size_t length) override
    {
        auto& n = static_cast<stand_in_node_t&>(node);
        std::uint32_t count = 0;
        if (length < 4)
            kvd::throw_engine_error("node damaged");
        std::memcpy(&count, payload, 4);
        // The check above keeps length - 4 from wrapping; dividing avoids overflow in 4 * count.
        // With length 14, at most two values fit.
        if (count > (length - 4) / 4)
            kvd::throw_engine_error("node damaged");
        n.values.resize(count);
        if (count)
            std::memcpy(n.values.data(), payload + 4, 4 * count);
        return 4 + 4 * count;
    }
    std::uint32_t visible_root(kvd::server_trx_t* trx) override
    {
        return kvd::page_cache_t::visible_root(descriptor, trx);
    }
    kvd::row_layout_t* layout() override { return nullptr; }
};

inline std::vector<std::uint32_t> values_of(kvd::btree_node_t* node)
{
    return static_cast<stand_in_node_t*>(node)->values;
}

}  // namespace kvd_test
