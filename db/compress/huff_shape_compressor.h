// kvd::huffShapeCompressor (shape family, index 2): the shape column of the map writer, coded
// with the length-class Huffman coder (numlen_coder.h).
//
// A block takes one of three forms:
//   raw       (no grid)  every shape buffer whole, after its byte size;
//   inline    (grid)     per value its type, counts, first grid point, grid deltas and part
//                        lengths in the column stream;
//   page mode (grid)     per value its type, counts and first grid point in the column stream;
//                        its deltas and part lengths form a stream of its own, written with the
//                        column's codes and packed back to back into one page chain of the block.
// The grid holds x and y only, so a block with any Z, M, ID, curve or multipatch value stays raw.
//
// Stored column, after the compressor index, least significant bit first; "header" is a
// NumlenCompressor block header, "value" one value through that coder (32-bit coders for types,
// counts, part lengths, sizes and pages; 64-bit for grid points and deltas):
//     presence bitmap with its index; nothing more when no row holds a value
//     G                      1 bit: points on a grid
//     G = 0: per value       its buffer's byte size (32 bits), then the bytes
//     G = 1: M               1 bit: page mode
//            M = 1:          headers of first pages, last pages, sizes
//            headers of types, point counts, part counts, first x, first y, x deltas, y deltas,
//            part lengths; then origin x, origin y, step x, step y (64-bit doubles)
//            per value       type, point count, part count
//                            points > 0: first grid x, first grid y
//                            points > 1, M = 0: x deltas (a run from previous 0), y deltas (a
//                                run from 0); parts > 1: part lengths 0..parts-2 (a run from 0)
//                            points > 1, M = 1: the stream's byte size S; S > 0: for the first
//                                paged value of the block its first page and its offset in 13
//                                bits; later ones continue where the previous paged value ended
//                                (nothing stored) unless it ended at a page end, then their first
//                                page at offset 0; when offset + S passes the payload B, the
//                                last page. S = 0 (every code empty): nothing more.
// Value stream in page mode: parts > 1: the part lengths (run from 0); then x deltas and y deltas
// (runs from 0). Pages: 16-byte header (word 1 = B, word 2 = next page), payload B = page size - 16.
//
// A value is snapped point by point onto the grid (shape_grid.h): no point moves by more than
// 1e-7. Rows are appended only (insert and remove raise); after a decode nothing may be
// appended until the statistics are reset.
//
// Coded rows lead back to their compressor through their codec, so a block's rows must be
// cleared or reset (which turns them into plain buffers) before its compressor goes. Reading a
// paged value decodes it with the block's codes, whose running state is the compressor's: one
// block is read by one thread at a time. Rows a split moves to another node still read through
// the compressor they left until the other node's compressor takes them over: from the split on
// the block keeps its grid until the statistics are reset, so a value the grid cannot hold no
// longer turns it raw; it is priced out and encode raises "shape value does not fit the
// column's grid" while it is there.
//
// Pages: a block's chain is its own. Values share pages only with their neighbours in the chain,
// so the pages of a value moved by a split may hold bytes of rows left behind. The node rows go
// to copies the moved values and hands their chain references back to the block they left; that
// block, told of the move, frees them together with its own old pages once its rows are written
// again, keeping any page a value not accounted for may still use (the neighbour of a value taken
// back, or of another node in a chain read from a file).
#pragma once

#include "db/compress/compressor.h"
#include "db/compress/numlen_coder.h"
#include "db/compress/presence_bits.h"
#include "db/compress/shape_grid_info.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kvd {

// The price of a value a block cannot hold: more than any node, so the writer ends the node.
inline constexpr std::int32_t shape_unholdable_bits = 0x20000000;

class huffShapeCompressor : public stdCompressor, public gridInfo {
public:
    huffShapeCompressor();
    ~huffShapeCompressor() override;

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
    void copy_statistics(const stdACompressor& other) override;
    // Rows from `row` on left the node (the view ends there) or came to it. Rows that came and
    // are coded by another block become plain buffers at once, while that block can still read
    // them: it rewrites its pages and codes when it is told of the move, and frees the pages of
    // the values taken over. The node rows go to is therefore told before the node they leave.
    // Rows that left are no longer counted in the presence bitmap, nor among the values priced out.
    void rows_changed(std::uint32_t row, bool split) override;
    // Appending: the running estimate; a block without a grid chooses one first. After a decode:
    // the exact size.
    std::int32_t size_bits() override;
    // Chooses a grid when there is none, enters page mode when the block has a page chain to use
    // and returns the exact size encode writes.
    std::int32_t final_size_bits() override;
    std::int32_t fullReCalc() override;

    bool page_mode() const { return page_mode_; }
    // The page payload of a page size.
    static std::uint32_t payload_bytes(std::uint32_t page_size) { return page_size - 16; }

    struct coders_t;

private:
    shape_handle_t* slot_of(std::uint32_t row) const;
    std::int32_t fixed_bits() const;
    // The size from the running estimates.
    std::int32_t estimate_bits() const;
    // Adds a coded value to the running estimates.
    void price(const shape_handle_t& slot);
    // Starts the running estimates over and prices every value of the block.
    void reprice_all();
    // Chooses a grid from every value (none when a value needs the raw form) and converts them.
    void choose_grid();
    // Brings every value into this block's coded form; a value the grid cannot hold turns the
    // whole block back to raw. False when it did.
    bool code_all();
    // Every coded value rebuilt into a plain buffer; no grid.
    void fall_back_to_raw();
    // The slot's value as a plain shape buffer owned by the slot.
    void make_plain(shape_handle_t& slot);
    // Converts a plain or foreign value onto this block's grid; false when it cannot hold it.
    bool convert(shape_handle_t& slot);
    // Whether a row's value is one this block priced out: with a grid, a value `convert` left
    // uncoded by this block.
    bool priced_out(const shape_handle_t* slot) const {
        return slot != nullptr && hasGrid && slot->codec != static_cast<const shape_codec_t*>(this);
    }
    // Brings paged values back into memory (freeing pages only they use), plans the point and
    // part codes and writes every value with points into a fresh page chain.
    void rewrite_pages();
    // A paged value of the block's chain: where it lies and its stream's size.
    struct chain_value_t {
        page_ref_t pages;
        std::uint32_t size;
    };
    // The paged values of this block in its rows.
    std::vector<chain_value_t> paged_values() const;
    // Frees the pages of the chain values `gone` (in chain order) that no other value may use;
    // pages of the values in `kept` stay.
    void free_chain_pages(const std::vector<chain_value_t>& gone, const std::vector<chain_value_t>& kept);
    // Plans every code from the values and returns the exact size of the column.
    std::int32_t exact_bits();
    void plan();
    void write_body(bit_writer_t& writer);
    void decode_grid_values(bit_reader_t& reader, bool pages);
    void decode_raw_values(bit_reader_t& reader);
    std::uint8_t* value_memory(std::size_t bytes, std::uint8_t& owned) const;
    // The storage's page size; raises without one.
    std::uint32_t page_size_of() const;

    // Callbacks of gridInfo.
    static bool get_shape_cb(const shape_handle_t& slot, ravel::shp_t& shape, arena_t* arena);
    static bool get_extent_cb(const shape_handle_t& slot, ravel::bbox_t& box);
    static bool open_cursor_cb(const shape_handle_t& slot, shape_point_cursor_t& cursor);
    static std::int32_t read_points_cb(const shape_handle_t& slot, shape_point_cursor_t& cursor, void* out,
                                       std::int32_t count);

public:
    // The deltas and part lengths of a coded value (for the callbacks and the page writer).
    struct coded_t;
    bool load_coded(const shape_handle_t& slot, coded_t& out) const;

private:
    presence_bits_t presence_;
    std::unique_ptr<coders_t> codes_;     // the codes of the stored column
    std::unique_ptr<coders_t> running_;   // running estimates while appending
    std::int64_t raw_bits_ = 0;
    std::int32_t unholdable_rows_ = 0;    // appended rows the grid cannot hold, not taken back
    bool fresh_ = false;                  // nothing happened since the last statistics reset
    bool running_stale_ = true;           // the running estimates are to be emptied before use
    // Rows coded on the grid moved to another node: the grid stays until the statistics are reset
    // (a value it cannot hold is not written here rather than turning the block raw).
    bool lent_ = false;
    bool page_mode_ = false;
    bool pages_stale_ = false;            // values with points are in memory in page mode
    bool codes_from_decode_ = false;      // point and part codes were read, not planned
    std::vector<std::uint32_t> read_header_bits_;  // those headers' bits as read
    std::uint64_t read_header_length_ = 0;
    // The last value this block wrote into its chain: nothing else lies after it in its last page.
    // None for a chain read from a file, where another node's chain may go on in that page.
    std::optional<chain_value_t> chain_end_;
    // Values of the chain other nodes took over, their pages not yet freed.
    std::vector<chain_value_t> handed_over_;
};

void register_huff_shape_compressor();

}  // namespace kvd
