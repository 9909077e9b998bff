// kvd::BWTCompressor (string entry 3): a column stored as the concatenation of its texts, each
// with its zero byte, the front of it as one Burrows-Wheeler block (bwt_block.h).
//
// Stored column, after put_varint(index):
//     null bitmap with its index (presence_bits.h; every row null: the column ends here)
//     put_varint(bytes of the concatenation)   (0: nothing more follows, every text is empty)
//     1 bit: 1 when a block covers its front, then put_varint(block bytes) and the block's bytes
//     the bytes after the covered front, 8 bits each
//     per non-null row: 0 for the next text of the concatenation, 1 when it repeats the previous
//     non-null row's text (which the concatenation holds once); before the first text taken
//     from the concatenation the previous text is the empty one (this coder's own images put
//     a leading empty text in the concatenation all the same, which reads back alike)
//
// The block covers what the concatenation held at the last size estimate: texts appended after
// it go to the raw tail until the next estimate. The column only grows: insert and remove raise.
// Appending a row at the end counts it alone (its bytes and its repeat bit), so a node built one
// row at a time costs time in proportion to its texts.
#pragma once

#include "db/compress/string_compressors.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvd {

class BWTCompressor : public baseStringCompressor {
public:
    BWTCompressor();
    std::int32_t index() const override { return 3; }
    // Counted without a new block estimate: the text goes to the raw tail until the next one.
    std::int32_t append(std::uint32_t row) override { return grown(row); }
    std::int32_t append_saved(std::uint32_t row) override { return grown(row); }
    std::int32_t insert(std::uint32_t) override;
    std::int32_t remove(std::uint32_t) override;
    void undo_append(std::uint32_t, bool) override { recount(); }
    void rows_changed(std::uint32_t, bool) override { recount(); }
    void hook() override { mark_inexact(); }
    void set_section(node_view_t* section) override {
        if (section != section_ && presence_->count() != 0) recount();
        baseStringCompressor::set_section(section);
    }
    void reset_statistics() override;
    void encode(bit_writer_t& writer) override;
    // Raises for a damaged column: a block that does not decode or is longer than the texts, a
    // text without its zero byte.
    void decode(bit_reader_t& reader) override;
    // Estimates the block over every text the node holds now.
    std::int32_t fullReCalc() override;
    // The size encode writes now, without a new estimate.
    std::int32_t final_size_bits() override;

    std::uint32_t covered() const { return covered_; }

private:
    std::int32_t grown(std::uint32_t row);
    // The counts no longer follow the rows: the next append recounts them all. The block goes
    // too: the texts it was made of may have changed without changing length.
    void recount() {
        mark_inexact();
        counted_ = false;
        block_covered_ = no_block;
    }
    void count_text(const str_value_t* slot) override;
    std::int64_t column_size() const override;
    // The concatenation of the node's texts, and the repeat flags of its non-null rows; the
    // counts follow every row again.
    void gather(std::string& texts, std::vector<bool>& repeats);
    // The size from the counts, the block made first when it no longer covers covered_ bytes.
    std::int32_t size_for(const std::string& texts);
    const std::vector<std::uint8_t>& block_for(const std::string& texts);
    bool block_ready() const { return block_covered_ == covered_ && (covered_ == 0 || !block_.empty()); }

    std::uint32_t covered_ = 0;              // bytes of the front the block codes
    std::vector<std::uint8_t> block_;        // the block of the first covered_ bytes
    static constexpr std::uint32_t no_block = UINT32_MAX;  // above any block's bytes
    std::uint32_t block_covered_ = 0;        // what block_ was made of (no_block: nothing usable)
    // Counts of the rows counted so far, valid while counted_: the concatenation's bytes, the
    // non-null rows and the last text the concatenation holds.
    bool counted_ = true;
    std::uint64_t text_bytes_ = 0;
    std::uint32_t text_rows_ = 0;
    std::string last_text_;
};

}  // namespace kvd
