// The stored form of a B-tree node: the node's part of a storage page, right after the storage's
// 16-byte page header. Offsets are from the start of the node's part.
//
//     offset  size  content
//     0       4     entry count N, big-endian signed 32-bit; N <= 0 is an empty node
//     4       1     level, signed byte (0 = leaf, the root has the highest level)
//     5       ...   bit stream, least significant bit first (bit_stream.h)
//
// The bit stream holds one column block per column of the tree's row layout, in column order,
// each the column compressor's stored column (its index, then its data) over the node's entries;
// an interior node has one more block after them, the row set: the N child page ids.
//
// Entries of an interior node: entry 0 is the link to everything below the separator of entry 1
// and carries no row; entries 1 to N - 1 carry the separator, the first row of their child (in
// column trees only its object id). So the column blocks of an interior node code entries 1 to
// N - 1 and its row set codes all N; a leaf's column blocks code all N and it has no row set.
//
// An empty node ends after its fifth byte; so does a node whose count field has its top bit set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvd::btree_format {

inline constexpr std::size_t count_offset = 0;
inline constexpr std::size_t level_offset = 4;
inline constexpr std::size_t stream_offset = 5;
// Bytes of an empty node (and of the header in front of every node's bit stream).
inline constexpr std::size_t header_bytes = 5;

// Refused on reading: columns of constant values code in zero bits, so a page may name any count;
// this bounds the memory a damaged page makes a reader allocate.
inline constexpr std::int32_t max_read_count = 65536;
// Levels 0 to 31: a cursor path has 32 levels.
inline constexpr std::int32_t max_level = 31;
// The builder packs nodes full but never past this many entries.
inline constexpr std::uint32_t max_built_entries = 4096;

inline std::int32_t read_count(const std::uint8_t* node)
{
    const std::uint32_t u = (std::uint32_t{node[0]} << 24) | (std::uint32_t{node[1]} << 16) |
                            (std::uint32_t{node[2]} << 8) | std::uint32_t{node[3]};
    return static_cast<std::int32_t>(u);
}

inline std::int32_t read_level(const std::uint8_t* node) { return static_cast<std::int8_t>(node[level_offset]); }

inline void write_header(std::uint8_t* node, std::int32_t count, std::int32_t level)
{
    const auto u = static_cast<std::uint32_t>(count);
    node[0] = static_cast<std::uint8_t>(u >> 24);
    node[1] = static_cast<std::uint8_t>(u >> 16);
    node[2] = static_cast<std::uint8_t>(u >> 8);
    node[3] = static_cast<std::uint8_t>(u);
    node[level_offset] = static_cast<std::uint8_t>(static_cast<std::int8_t>(level));
}

}  // namespace kvd::btree_format
