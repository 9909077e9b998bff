// String column compressors: plain texts (stdStringCompressor, string entry 2) and texts by
// dictionary (huffStringCompressor, string entry 1). Texts are byte strings; the zero byte that
// ends each one is stored with it.
//
// stdStringCompressor, after put_varint(index):
//     null bitmap with its index (presence_bits.h; every row null: the column ends here)
//     per non-null row in row order: the text's bytes and its zero byte, 8 bits each
//
// huffStringCompressor, after put_varint(index):
//     null bitmap with its index (as above)
//     distinct   8 bits     byte values used by literal text (256 is stored as 0)
//     texts      varint     texts that occur more than once (not counting repeats of the row before)
//     words      varint     words of two or more bytes that occur more than once
//     mode       2 bits     0 marker, 1 flat, 2 escape
//     alphabet   8 bits each, the byte values used by literals in ascending order
//     per non-null row: 1 when its text equals the previous non-null row's, else 0 and the text:
//         a repeated text seen before: its reference; a repeated text the first time: its new
//         reference, then its words; any other text: its words
//     each word (a maximal run of bytes other than the delimiters 0, space, _ . , ; / \ - |,
//     followed by its delimiter): a repeated word of two or more bytes seen before: its reference
//     and its delimiter as a literal; the first time: its new reference, then its bytes and
//     delimiter as literals; any other word: (marker mode) a 0 bit, then bytes and delimiter.
//     References number the repeated texts first (from 0, in order of first appearance), then the
//     repeated words. With D = distinct, B = bit width of D, W = bit width of texts + words and
//     A = bit width of D + texts + words:
//         marker   a reference is a 1 bit and its number in W bits; literals are alphabet
//                  positions in B bits
//         flat     a reference is D + number in A bits; literals are positions in A bits
//         escape   a reference is D in B bits, then its number in W bits; literals as marker
//     The mode is the cheapest, flat unless marker is strictly smaller, escape only when
//     D + 1 < 2^B and strictly smaller still.
//
// Statistics are counted row by row as rows are appended at the end of the node, so a node built
// one row at a time costs time in proportion to its texts; any other change (an insert, a
// removal, an undone append, rows leaving the node) makes the next size a recount of every row.
// final_size_bits and encode always recount, so encoding leaves the statistics as they were and
// writes exactly what final_size_bits says.
#pragma once

#include "db/compress/compressor.h"
#include "db/compress/presence_bits.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvd {

struct str_value_t;
struct text_plan_t;

class baseStringCompressor : public stdCompressor {
public:
    baseStringCompressor() : stdCompressor(family_string), presence_(1) {}

    void set_column(std::uint32_t column) override;
    void set_section(node_view_t* section) override;
    std::int32_t append(std::uint32_t row) override { return count_row(row); }
    std::int32_t append_saved(std::uint32_t row) override { return count_row(row); }
    std::int32_t insert(std::uint32_t) override { return changed(); }
    std::int32_t remove(std::uint32_t) override { return changed(); }
    void undo_append(std::uint32_t, bool) override { mark_inexact(); }
    void rows_changed(std::uint32_t, bool) override { mark_inexact(); }
    void clear() override { reset_statistics(); }
    // Each coder's own reset (and constructor) ends by pricing the node of no rows it then
    // describes at what it would write for it, bitmap included, not at its bare index.
    void reset_statistics() override;
    std::int32_t final_size_bits() override { return fullReCalc(); }
    // Counts every row of the node afresh.
    std::int32_t fullReCalc() override;

    const bitCompressor& presence() const { return *presence_.get(); }

protected:
    std::int32_t changed() {
        mark_inexact();
        return size_bits();
    }
    // The row after those counted (the statistics stay exact) is counted alone; any other row
    // makes the size a recount of every row.
    std::int32_t count_row(std::uint32_t row);
    // Whether `row` is in the node and the first one not counted yet.
    bool is_next_row(std::uint32_t row) const {
        return row < section_->row_count &&
               row == section_->first_data_row() + static_cast<std::uint32_t>(presence_->count());
    }
    // Counts that row alone; the column's size.
    std::int32_t count_next(std::uint32_t row);
    // Adds a counted row's text (null for a null row) to the statistics; its bit is counted.
    virtual void count_text(const str_value_t* slot) = 0;
    // The column's size in bits from the statistics, index included.
    virtual std::int64_t column_size() const = 0;
    // Whether the counted texts take more than the coder can write back, whatever their size.
    virtual bool texts_too_long() const { return false; }
    // Makes column_size the kept size. A column of 2^31 bits or more (its texts take 256 MiB)
    // has no size a node could hold, and cut to 32 bits it would pass for a small one; a column
    // whose texts are too long for its coder could not be written: both raise
    // "string column: texts too long", leaving the statistics to be recounted.
    std::int32_t settle_size();
    // The row's text slot, null for a null row.
    str_value_t* slot_of(std::uint32_t row) const;
    // Gives the row its decoded text: a copy in the node's arena (or an owned heap copy).
    void store_text(str_value_t& slot, const std::uint8_t* bytes, std::uint32_t length) const;
    // Points the row at a decoded text that lives in the node's arena already (zero byte after
    // its `length` bytes), so that rows with one text share its bytes.
    static void share_text(str_value_t& slot, const char* text, std::uint32_t length);
    // A copy of the decoded texts (each followed by its zero byte) in the arena, for share_text.
    // Raises "out of memory" when the arena has no room.
    static const char* texts_in_arena(arena_t& arena, const void* texts, std::size_t size);

    presence_bits_t presence_;
};

class stdStringCompressor : public baseStringCompressor {
public:
    stdStringCompressor();
    std::int32_t index() const override { return 2; }
    void encode(bit_writer_t& writer) override;
    // Raises for a text without its zero byte.
    void decode(bit_reader_t& reader) override;
    void reset_statistics() override;

private:
    void count_text(const str_value_t* slot) override;
    std::int64_t column_size() const override;

    std::int64_t text_bytes_ = 0;  // counted texts with their zero bytes
};

class huffStringCompressor : public baseStringCompressor {
public:
    huffStringCompressor();
    ~huffStringCompressor() override;
    std::int32_t index() const override { return 1; }
    // Raises "string column: texts too long", writing nothing, for a column the decoder would
    // refuse: one whose different texts take more than the limit below, zero bytes included.
    // Counting such a column raises the same when the row that passes the limit is appended.
    void encode(bit_writer_t& writer) override;
    // Raises for a text without its zero byte, reference counts the node cannot hold (more text
    // references than rows, or more references than the rest of the node could define), a
    // reference beyond the table or in the wrong place, a literal beyond the alphabet, a repeat
    // bit on the first row, and texts that take more than the limit below.
    void decode(bit_reader_t& reader) override;
    void reset_statistics() override;

    // Most bytes a column's decoded texts take together (each text once however many rows name
    // it, zero bytes included).
    static constexpr std::size_t max_column_text_bytes = std::size_t{1} << 28;
    // Lowers that limit for this compressor's writing and reading, so that tests can reach it
    // without hundreds of megabytes of text.
    void limit_texts_for_tests(std::size_t bytes) { text_limit_ = bytes; }

private:
    void count_text(const str_value_t* slot) override;
    std::int64_t column_size() const override;
    bool texts_too_long() const override;

    std::unique_ptr<text_plan_t> plan_;  // null until a text is counted
    std::size_t text_limit_ = max_column_text_bytes;
};

// Registers the three string compressors (the block coder of bwt_compressor.h as entry 3).
void register_string_compressors();

}  // namespace kvd
