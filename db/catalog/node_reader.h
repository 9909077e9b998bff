// Reads a stored B-tree node (btree_node_format.h) into a catalogue node.
#pragma once

#include "db/catalog/catalog_node.h"

#include <cstddef>
#include <cstdint>

namespace kvd {

class node_reader {
public:
    // Fills `node` from the `length` bytes of a node's part of page `page_id` and returns the
    // bytes the node accounts for (5 for an empty node; the header and every whole or partial
    // byte of its bit stream otherwise). A damaged node raises the engine error naming the page
    // ("B-tree node on page <id>: ...") and leaves the node an empty leaf: a count above 65,536,
    // a level outside 0 to 31, fewer than 5 bytes, or a column block that ends early or holds
    // what its compressor refuses.
    static std::size_t read(catalog_node_t& node, const std::uint8_t* bytes, std::size_t length,
                            std::uint32_t page_id);
};

// Raises the engine error "B-tree node on page <id>: <what>".
[[noreturn]] void throw_damaged_node(std::uint32_t page_id, const char* what);

}  // namespace kvd
