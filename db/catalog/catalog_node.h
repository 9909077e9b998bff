// A decoded B-tree node of the catalogue: its entries (row plus child page id) in its own arena,
// the node view its column compressors read, and those compressors (one per column of the tree's
// row layout, then the row set). Nodes are filled by node_reader (node_reader.h) and written by
// node_builder (node_builder.h); the page cache owns them and destroys them with release.
#pragma once

#include "db/engine/compressor_set.h"
#include "db/runtime/arena.h"
#include "db/storage/tree_node.h"

#include <cstdint>

namespace kvd {

class catalog_node_t final : public btree_node_t {
public:
    // An empty leaf of the layout (which must outlive the node); first_flag is set, as on every
    // new node.
    explicit catalog_node_t(const row_layout_t& layout);

    void release() override { delete this; }
    void clear_rows() override { clear(); }

    // Drops every entry and frees the arena; the node becomes an empty leaf. The compressors stay.
    void clear();
    // clear, then `count` entries (rows initialised for the layout, children 0) at `level`; the
    // node view follows, with the leading link set for interior nodes. Raises "out of memory".
    void reset(std::int32_t level, std::uint32_t count);
    // reset for the node reader: when every column of the layout is an integer, the bytes of the
    // rows after the first are left unset (true returned), and the reader must then write or zero
    // every column's slot of every row (zero_unheld) before the node is used.
    bool reset_for_decode(std::int32_t level, std::uint32_t count);
    // Zeroes column c's slot in every row that does not hold the column (present <= c).
    void zero_unheld(std::uint32_t c);
    // Marks the node view fresh (compressor_set.h) while the rows reset made are decoded into,
    // or ends that (clear ends it too). Only the decoder of a whole node may mark it: any other
    // change of the rows would make what the mark promises untrue.
    void mark_fresh(bool on);

    std::int32_t level() const { return level_; }
    std::uint32_t count() const { return view_.row_count; }
    bool leaf() const { return level_ == 0; }
    node_entry_t& entry(std::uint32_t i) const { return node_entry_t::of(*view_.rows[i]); }
    row_t& row(std::uint32_t i) const { return *view_.rows[i]; }
    const row_layout_t& layout() const { return layout_; }
    // Compressor of column c, or the row set for c = layout().count(); null for a column without
    // a slot.
    stdACompressor* compressor(std::uint32_t c) const { return compressors_[c]; }
    node_view_t& view() { return view_; }

private:
    ~catalog_node_t() override;
    // reset, the rows' bytes zeroed or left unset.
    void fill(std::int32_t level, std::uint32_t count, bool zeroed);

    const row_layout_t& layout_;
    arena_t arena_;
    std::int32_t level_ = 0;
    node_view_t view_;
    std::uint8_t* data_ = nullptr;  // the rows' bytes in one piece (reset), row i at data_ + i * stride_
    std::uint32_t stride_ = 0;
    bool int_only_ = false;  // every column of the layout is an 8-byte integer slot
    stdACompressor** compressors_ = nullptr;
};

}  // namespace kvd
