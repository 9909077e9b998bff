// Raster column compressors: kvd::stdRasterCompressor (blob family index 2) and
// kvd::multibandRasterCompressor (index 3). They store each row's raster slot as it is (sizes,
// header words, and the already coded parts); the codec runs when a raster is copied into its
// slot (raster_entry.h), never here.
//
// Stored column (after the compressor index; bit_stream.h bit order):
//     presence        stdBitCompressor with its index; every row absent: nothing follows
//     opacity bits    maskCompresedBitCompressor with its index: 1 = the value's opacity part
//                     is a coded stream, 0 = it is raw opacity (or there is none)
//     mode            multiband only: the column's mode word in 8 bits (the other class reads
//                     mode 1 back)
//     statistics      headers of twelve value runs: total size, pixel part size, header words
//                     0, 1, 2, 3, 4, 6, 7, offset in the first page, first page, last page
//     per present row total size, pixel part size, words 0-4, 6, 7 through their runs; then
//                     inline (total <= 3 x (page size / 8)): the total size of bytes, pixel part
//                     then opacity part; in a page chain: the offset through its run, 1 bit
//                     (1 = the first page is the previous chain value's last page, else 0 and
//                     the first page through its run), 1 bit (1 = the last page is the first
//                     page, else 0 and the last page through its run)
//
// All values of a node share one mode: a value whose mode differs from the column's (1 for the
// standard class, the first value's for the multiband class) is priced at raster_unfit_bits, a
// size no node holds, and encode raises "raster modes differ within a node". So is a multiband
// value whose mode is not 1 but whose low byte is: it would read back as colour mode.
//
// Values above the inline limit live in the node's blob page chain (blob_chain.h), written when
// the value is counted into the node (the node view's page cache and transaction) and freed when
// it is removed. The limit and the chain's data area follow the storage's page size; a node
// without a storage is placed for the default one and cannot take values above the limit.
#pragma once

#include "db/compress/compressor.h"
#include "db/compress/presence_bits.h"
#include "db/compress/value_stats.h"

#include <cstdint>

namespace kvd {

struct raster_handle_t;

// Largest value kept inline for the default page size: 3 x (8192 / 8).
std::uint32_t raster_inline_limit(std::int32_t page_size);
// The data area of a blob page, where chain values end: page size - 32.
std::uint32_t raster_chain_area(std::int32_t page_size);

inline constexpr std::int32_t raster_unfit_bits = 0x40000000;

class stdRasterCompressor : public stdCompressor {
public:
    stdRasterCompressor();
    ~stdRasterCompressor() override = default;

    std::int32_t index() const override { return 2; }
    void set_column(std::uint32_t column) override;
    void set_section(node_view_t* section) override;
    std::int32_t append(std::uint32_t row) override;
    std::int32_t append_saved(std::uint32_t row) override;
    std::int32_t insert(std::uint32_t row) override;
    std::int32_t remove(std::uint32_t row) override;
    void undo_append(std::uint32_t row, bool restore) override;
    void clear() override;
    void encode(bit_writer_t& writer) override;
    void decode(bit_reader_t& reader) override;
    void reset_statistics() override;
    std::int32_t size_bits() override;
    // Recounted from the rows, as encode counts them (a node without data rows, or one read
    // from its page, was never counted by appends).
    std::int32_t final_size_bits() override { return fullReCalc(); }
    std::int32_t fullReCalc() override;
    // After rows from `row` on moved to this node: a moved value beginning in a page that holds
    // values left in the other node gets a copy of that page, so no page serves two nodes.
    void rows_changed(std::uint32_t row, bool split) override;

    // The row's raster slot, or null when the row has no value in the column.
    raster_handle_t* slot_of(std::uint32_t row) const;
    std::int32_t column_mode() const { return column_mode_; }

protected:
    // Whether a value of this mode word reads back with it from the stored column.
    virtual bool fits_column(std::int32_t mode) const { return mode == 1; }
    virtual bool stores_mode() const { return false; }

private:
    enum statistic_t : int {
        stat_total = 0,
        stat_pixels = 1,
        stat_word0 = 2,  // words 0-4, then 6 and 7: stats 2..8
        stat_offset = 9,
        stat_first_page = 10,
        stat_last_page = 11,
        stat_count = 12,
    };
    enum class count_op_t { append, append_saved, insert, add };

    std::int32_t count_row(std::uint32_t row, count_op_t op);
    std::int32_t sizes_from_statistics();
    std::int32_t with_bitmaps() const;
    void rebuild();
    std::int32_t page_size() const;
    // The nearest value before `row` (or after it) that lies in pages, or null.
    raster_handle_t* neighbour_in_pages(std::uint32_t row, bool after) const;
    // Writes a value above the inline limit into the chain after its paged neighbours.
    void store_value(raster_handle_t& slot, std::uint32_t row);
    // Gives the chain values from `row` on that start or end in page `shared` a copy of it.
    void move_to_copy(std::uint32_t row, std::uint32_t shared);
    // Frees the pages only this value uses.
    void free_value_pages(raster_handle_t& slot, std::uint32_t row);
    static const void* field(const raster_handle_t& slot, int statistic);
    static void* field(raster_handle_t& slot, int statistic);

    presence_bits_t presence_{1};
    presence_bits_t opacity_bits_{2};
    value_stats32_t stats_[stat_count];
    std::int32_t payload_bits_ = 0;
    std::int32_t column_mode_ = -1;    // meaningful once mode_known_ is set
    bool mode_known_ = false;
    std::int32_t unfit_ = 0;           // values whose mode would not read back
    std::int64_t prev_last_page_ = -1;
};

class multibandRasterCompressor : public stdRasterCompressor {
public:
    std::int32_t index() const override { return 3; }

protected:
    // The column keeps the first value's mode in 8 bits: every value must carry that mode, and
    // one whose low byte reads back as colour mode (1) must be colour mode itself, or its
    // pixels would be decoded through a colour transform they were never coded with.
    bool fits_column(std::int32_t mode) const override {
        return mode == column_mode() && (mode == 1 || (mode & 0xFF) != 1);
    }
    bool stores_mode() const override { return true; }
};

// Registers both classes in the compressor factory.
void register_raster_compressors();

}  // namespace kvd
