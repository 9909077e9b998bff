/*
 * Codes a string column by joining its texts, each ended by a zero byte, into one string whose
 * front may be packed as a block while the rest stays raw. Sizing and encoding both start from
 * gather, which rebuilds that string, the repeat flags and the running counts from the rows. Only
 * fullReCalc and decode can raise covered_; final_size_bits and encode just cap it to the text
 * present. The block made while sizing is kept for encode and recognised by its covered length
 * alone, so a change of texts that keeps the length must go through recount.
 */
#include "db/compress/bwt_compressor.h"

#include "db/compress/bwt_block.h"
#include "db/compress/int_compressors.h"
#include "db/engine/slots.h"
#include "db/runtime/error.h"

#include <algorithm>
#include <cstring>

namespace kvd {

BWTCompressor::BWTCompressor() { settle_size(); }

std::int32_t BWTCompressor::insert(std::uint32_t) { throw_engine_error("rand insert in BWTCompressor"); }

std::int32_t BWTCompressor::remove(std::uint32_t) { throw_engine_error("delete node in BWTCompressor"); }

// Zero counts do match a column without rows, so counted_ becomes true, and covering zero bytes
// with an empty block passes block_ready. Appends can therefore be counted one by one straight
// away, with every text in the raw tail.
void BWTCompressor::reset_statistics() {
    baseStringCompressor::reset_statistics();
    covered_ = 0;
    block_.clear();
    block_covered_ = 0;
    counted_ = true;
    text_bytes_ = 0;
    text_rows_ = 0;
    last_text_.clear();
    settle_size();
}

// A text ends at its first zero byte or at its slot's length, so the zero added after it is
// unambiguous. Null rows return before last_text_ changes and do not break a run of repeats. For
// the rows "ab", "ab", "" the byte count goes 3, 3, 4 and the row count ends at 3.
void BWTCompressor::count_text(const str_value_t* s) {
    if (s == nullptr) return;
    const std::size_t length = s->data != nullptr ? strnlen(s->data, s->length) : 0;
    // Without the row count test a leading empty text would match the cleared last_text_ and pass
    // for a repeat.
    const bool repeat = text_rows_ != 0 && length == last_text_.size() &&
                        (length == 0 || std::memcmp(last_text_.data(), s->data, length) == 0);
    text_rows_ += 1;
    if (repeat) return;
    last_text_.assign(s->data != nullptr ? s->data : "", length);
    text_bytes_ += length + 1;
}

void BWTCompressor::gather(std::string& texts, std::vector<bool>& repeats) {
    presence_->reset();
    text_bytes_ = 0;
    text_rows_ = 0;
    last_text_.clear();
    texts.clear();
    repeats.clear();
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r) {
        const str_value_t* s = slot_of(r);
        presence_->add_bit(s != nullptr);
        if (s == nullptr) continue;
        const std::uint64_t before = text_bytes_;
        count_text(s);
        // A new text adds at least its zero byte, even when empty, so an unchanged total can only
        // mean a repeat.
        repeats.push_back(text_bytes_ == before);
        if (text_bytes_ != before) {
            texts.append(last_text_);
            texts.push_back('\0');
        }
    }
    counted_ = true;
}

const std::vector<std::uint8_t>& BWTCompressor::block_for(const std::string& texts) {
    if (!block_ready()) {
        block_.clear();
        if (covered_ != 0) bwt_encode_block(reinterpret_cast<const std::uint8_t*>(texts.data()), covered_, block_);
        block_covered_ = covered_;
    }
    return block_;
}

// Follows the layout encode writes, term by term. Four text bytes over three non-null rows with no
// block cost, after the length varint, 1 + 32 + 3 = 36 bits.
std::int64_t BWTCompressor::column_size() const {
    std::int64_t bits = written_presence_bits(*presence_.get()) + index_bits();
    if (!(presence_->no_present() && presence_->count() != 0)) {
        bits += varint_bits(static_cast<std::uint32_t>(text_bytes_));
        if (text_bytes_ != 0) {
            bits += 1 + 8 * static_cast<std::int64_t>(text_bytes_ - covered_) + static_cast<std::int64_t>(text_rows_);
            if (covered_ != 0)
                bits += varint_bits(static_cast<std::uint32_t>(block_.size())) + 8 * static_cast<std::int64_t>(block_.size());
        }
    }
    return bits;
}

std::int32_t BWTCompressor::size_for(const std::string& texts) {
    block_for(texts);
    settle_size();
    return size_bits_;
}

// When the counts are stale, the row is not the next one or the block does not fit, every row is
// gathered again. That also makes the counts valid, so the following append can take the short
// way.
std::int32_t BWTCompressor::grown(std::uint32_t row) {
    mark_inexact();
    // Only the row after those counted, with the block as the last estimate left it.
    return counted_ && is_next_row(row) && block_ready() ? count_next(row) : final_size_bits();
}

std::int32_t BWTCompressor::fullReCalc() {
    std::string texts;
    std::vector<bool> repeats;
    gather(texts, repeats);
    // Text past the limit stays raw: of 100,000 bytes the block takes 81,920 and the tail 18,080.
    covered_ = static_cast<std::uint32_t>(std::min<std::size_t>(texts.size(), bwt_block_limit));
    size_for(texts);
    exact_ = 1;
    return size_bits_;
}

std::int32_t BWTCompressor::final_size_bits() {
    std::string texts;
    std::vector<bool> repeats;
    gather(texts, repeats);
    // If 500 bytes were covered and 300 remain, covered_ drops to 300, block_ready fails and the
    // block is rebuilt over the shorter front.
    covered_ = std::min<std::uint32_t>(covered_, static_cast<std::uint32_t>(texts.size()));
    return size_for(texts);
}

void BWTCompressor::encode(bit_writer_t& writer) {
    std::string texts;
    std::vector<bool> repeats;
    gather(texts, repeats);
    // The same cap as in final_size_bits, so both agree on the split; it also keeps the tail
    // length below from wrapping.
    covered_ = std::min<std::uint32_t>(covered_, static_cast<std::uint32_t>(texts.size()));
    if (!presence_.write_with_index(writer)) return;
    writer.put_varint(static_cast<std::uint32_t>(texts.size()));
    if (texts.empty()) return;
    if (covered_ != 0) {
        const auto& block = block_for(texts);
        writer.put_one();
        writer.put_varint(static_cast<std::uint32_t>(block.size()));
        writer.put_bytes(block.data(), block.size());
    } else {
        writer.put_zero();
    }
    writer.put_bytes(texts.data() + covered_, texts.size() - covered_);
    for (const bool repeat : repeats) writer.put_bits(repeat ? 1 : 0, 1);
}

void BWTCompressor::decode(bit_reader_t& reader) {
    reset_statistics();
    // Must follow the reset, which marks the zero counts as valid; the rows read below are not
    // counted, so the next append has to gather them.
    recount();
    if (!presence_.read_plain_with_index(reader)) return;
    const std::uint32_t total = reader.get_varint();
    std::vector<std::uint8_t> texts;
    if (total != 0) {
        if (reader.get_bits(1) != 0) {
            const std::uint32_t block_bytes = reader.get_varint();
            // The product is taken in 64 bits because a damaged count of 0x20000000 times 8 would
            // wrap to 0 in 32 bits. The demand comes before the buffer is sized.
            reader.require(std::uint64_t{block_bytes} * 8);
            std::vector<std::uint8_t> block(block_bytes);
            reader.get_bytes(block.data(), block.size());
            texts = bwt_decode_block(block.data(), block.size());
            // Also keeps the subtraction for the tail from wrapping.
            if (texts.size() > total) throw_engine_error("string column: block longer than its texts");
            covered_ = static_cast<std::uint32_t>(texts.size());
        }
        const std::size_t tail = total - texts.size();
        reader.require(std::uint64_t{tail} * 8);
        const std::size_t at = texts.size();
        texts.resize(total);
        reader.get_bytes(texts.data() + at, tail);
    }
    // Before any text is stored the previous text is the empty one: a leading empty text is a
    // repeat, not in the concatenation, and a concatenation of 0 bytes (every text empty) is
    // followed by no repeat bits at all. A zero byte after the stored texts stands for it.
    const std::size_t stored = texts.size();
    texts.push_back(0);
    // With the node's arena the texts go there once and the rows point into them: a repeat costs
    // one bit and a block of a few bytes can stand for 80 KB of text, so a copy per row could
    // make a damaged node of 65,536 rows ask for gigabytes.
    const char* shared = nullptr;
    if (arena_t* arena = section_->arena; arena != nullptr) shared = texts_in_arena(*arena, texts.data(), texts.size());
    std::size_t next = 0;
    std::size_t text_start = stored;
    std::size_t text_length = 0;
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r) {
        str_value_t* s = slot_of(r);
        if (s == nullptr) continue;
        if (stored != 0 && reader.get_bits(1) == 0) {
            if (next >= stored) throw_engine_error("string column: text without its end");
            const auto* begin = texts.data() + next;
            // The search stops at the stored bytes, so the extra zero appended above cannot serve
            // as the end of a cut-off text.
            const auto* end = static_cast<const std::uint8_t*>(std::memchr(begin, 0, stored - next));
            if (end == nullptr) throw_engine_error("string column: text without its end");
            text_start = next;
            text_length = static_cast<std::size_t>(end - begin);
            next += text_length + 1;
        }
        if (shared != nullptr)
            share_text(*s, shared + text_start, static_cast<std::uint32_t>(text_length));
        else
            store_text(*s, texts.data() + text_start, static_cast<std::uint32_t>(text_length));
    }
}

}  // namespace kvd
