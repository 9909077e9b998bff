// Blob column compressors: values up to the inline limit stay in the node's column data, larger
// ones go to the blob page chain of the node (db/compress/blob_chain.h).
//
// Stored column, after put_varint(index):
//     presence bitmap with its index (presence_bits.h); nothing more when every row is absent
//     headers of four value runs (value_stats.h), in this order: sizes, offsets, first pages,
//     last pages
//     per present value in row order (the leading link entry excluded), with P the last page of
//     the previous paged value (none at the start):
//         its size (sizes run)
//         inline (size <= limit):  its bytes, 8 bits each
//         paged:   start offset (offsets run)
//                  1 when its first page is P, else 0 and the first page (first pages run)
//                  1 when its last page is its first page, else 0 and the last page (last pages run)
//
// The node view supplies the page cache and the transaction for every page operation and the
// arena decoded inline values live in.
#pragma once

#include "db/compress/blob_chain.h"
#include "db/compress/compressor.h"
#include "db/compress/presence_bits.h"
#include "db/compress/value_stats.h"

#include <cstdint>

namespace kvd {

class baseBlobCompressor : public stdCompressor {
public:
    baseBlobCompressor() : stdCompressor(family_blob) {}
    // For the columns of another family whose large values share the blob page chains.
    explicit baseBlobCompressor(compressor_family_t family) : stdCompressor(family) {}

    // The row's blob slot for the column, null when the row has none.
    virtual blob_handle_t* slot_of(std::uint32_t row) const;

    // The nearest row before `row` (data rows only) whose value is in pages, or null.
    blob_handle_t* find_prev_paged(std::uint32_t row) const;
    // The nearest such row after `row` (from it when skip_self is false), or null.
    blob_handle_t* find_next_paged(std::uint32_t row, bool skip_self) const;
    // Writes a value above the inline limit into pages and marks the slot stored; true when it
    // starts in the previous paged value's last page.
    bool store_value(blob_handle_t& slot, std::uint32_t row);
    // Releases the pages only this value uses.
    void free_value_pages(blob_handle_t& slot, std::uint32_t row);
    // After rows from `row` on moved to this node: their values no longer share a page with the
    // values left behind.
    void rows_changed(std::uint32_t row, bool split) override;

    blob_pages_t pages() const;

protected:
    std::uint32_t page_size() const;
    // Gives the paged values from `row` on that start or end in page `shared` a copy of it.
    void move_to_copy(std::uint32_t row, std::uint32_t shared);
};

class stdBlobCompressor : public baseBlobCompressor {
public:
    stdBlobCompressor();

    std::int32_t index() const override { return 1; }
    void set_column(std::uint32_t column) override;
    void set_section(node_view_t* section) override;
    std::int32_t append(std::uint32_t row) override;
    std::int32_t append_saved(std::uint32_t row) override;
    std::int32_t insert(std::uint32_t row) override;
    std::int32_t remove(std::uint32_t row) override;
    void undo_append(std::uint32_t row, bool restore) override;
    void clear() override { reset_statistics(); }
    void encode(bit_writer_t& writer) override;
    void decode(bit_reader_t& reader) override;
    void reset_statistics() override;
    std::int32_t final_size_bits() override { return fullReCalc(); }
    std::int32_t fullReCalc() override;

    const bitCompressor& presence() const { return *presence_.get(); }

private:
    // A present value above the inline limit that is still in memory goes to pages.
    void place(std::uint32_t row);

    presence_bits_t presence_;
    value_stats32_t sizes_;
    value_stats32_t offsets_;
    value_stats32_t first_pages_;
    value_stats32_t last_pages_;
    std::int32_t raw_bits_ = 0;
};

void register_blob_compressors();

}  // namespace kvd
