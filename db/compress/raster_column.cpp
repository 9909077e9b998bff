/*
 * Keeps one raster column of a node: it tracks how many bits the rows need, moves large values out
 * to page chains, and writes and reads the column as bits. count_row() feeds the bitmaps and run
 * statistics and, as a side effect, stores a value above raster_inline_limit() in pages. encode()
 * recounts from the rows before it writes, and decode() reads the same order back. Neighbouring
 * chained values may share a page, so store_value() and rows_changed() give later rows a copy
 * where a change would come between them. Changes the running totals cannot follow are marked
 * inexact, and size_bits() then rebuilds.
 */
#include "db/compress/raster_column.h"

#include "db/compress/blob_chain.h"
#include "db/compress/int_compressors.h"

#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/slots.h"
#include "db/storage/page_cache.h"
#include "db/storage/storage.h"
#include "db/storage/storage_format.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kvd {
namespace {

using storage_format::default_page_size;

[[noreturn]] void no_storage() { throw_engine_error("raster column without a storage"); }

// A value's bytes as a node or a chain holds them: the pixel part, then the opacity part (coded
// behind the pixels, or raw in its own buffer for a value that was never coded).
struct value_parts_t {
    const std::uint8_t* pixels;
    std::uint32_t pixel_bytes;
    const std::uint8_t* opacity;
    std::uint32_t opacity_bytes;
};

// Raises when the slot's sizes claim bytes it does not hold: written without them, the value
// would be read back from the bytes of whatever follows it.
value_parts_t value_parts(const raster_handle_t& slot) {
    // A pixel size above the total is cut to it, which keeps the opacity length from wrapping
    // below zero. With total 100 and pixel size 80, the opacity part is 20 bytes, found at data +
    // 80 unless it is raw in its own buffer.
    const std::uint32_t pixels = std::min(slot.total_size, slot.pixel_size);
    const std::uint8_t* opacity = slot.coded_opacity_size < 0 && slot.opacity != nullptr
                                      ? slot.opacity
                                      : (slot.data != nullptr ? slot.data + slot.pixel_size : nullptr);
    const value_parts_t parts{slot.data, pixels, opacity, slot.total_size - pixels};
    if ((parts.pixel_bytes != 0 && parts.pixels == nullptr) || (parts.opacity_bytes != 0 && parts.opacity == nullptr))
        throw_engine_error("raster value without its bytes");
    return parts;
}

}  // namespace

// For a page size of 4096 the limit is 1536 bytes; a value of exactly that size is still inline.
// count_row(), remove(), undo_append(), encode() and decode() must use the same limit, as no flag
// in the stream tells the two forms apart.
std::uint32_t raster_inline_limit(std::int32_t page_size) { return 3u * static_cast<std::uint32_t>(page_size / 8); }
// The bytes of a value that one chain page holds, 4064 for a page size of 4096. Start offsets lie
// below it and end offsets are taken modulo it.
std::uint32_t raster_chain_area(std::int32_t page_size) { return static_cast<std::uint32_t>(page_size - 32); }

stdRasterCompressor::stdRasterCompressor() : stdCompressor(family_blob) { reset_statistics(); }

void stdRasterCompressor::set_column(std::uint32_t column) {
    stdCompressor::set_column(column);
    presence_->column = column;
    opacity_bits_->column = column;
}

void stdRasterCompressor::set_section(node_view_t* section) {
    stdCompressor::set_section(section);
    presence_->set_section(section);
    opacity_bits_->set_section(section);
}

std::int32_t stdRasterCompressor::page_size() const {
    // A node without a storage (a value's own coding, tests) is placed for the default page size.
    if (section_ == nullptr || section_->cache == nullptr) return default_page_size;
    return section_->cache->store().page_size();
}

// Finds the nearest row before or after this one whose value is in pages, passing over absent and
// inline values. The row itself is not looked at, so it may be called while that row's value is
// being stored or freed. Needs a section.
raster_handle_t* stdRasterCompressor::neighbour_in_pages(std::uint32_t row, bool after) const {
    const std::uint32_t first = section_->first_data_row();
    if (after) {
        for (std::uint32_t r = row + 1; r < section_->row_count; ++r)
            if (raster_handle_t* s = slot_of(r); s != nullptr && s->stored != 0) return s;
        return nullptr;
    }
    for (std::uint32_t r = row; r > first; --r)
        if (raster_handle_t* s = slot_of(r - 1); s != nullptr && s->stored != 0) return s;
    return nullptr;
}

// Writes a value to a page chain and leaves the slot with the page reference alone. The slot is
// changed last, so an error raised while writing leaves its bytes in place.
void stdRasterCompressor::store_value(raster_handle_t& slot, std::uint32_t row) {
    if (section_ == nullptr || section_->cache == nullptr) no_storage();
    // The chain holds the value as a node holds an inline one.
    const value_parts_t parts = value_parts(slot);
    std::vector<std::uint8_t> bytes(slot.total_size);
    if (parts.pixel_bytes != 0) std::memcpy(bytes.data(), parts.pixels, parts.pixel_bytes);
    if (parts.opacity_bytes != 0) std::memcpy(bytes.data() + parts.pixel_bytes, parts.opacity, parts.opacity_bytes);
    const raster_handle_t* prev = neighbour_in_pages(row, false);
    // The value continues prev's last page: values after it that start there move to a copy
    // first, so that only neighbours share a page (see blob_pages_t::write_between).
    if (prev != nullptr && prev->pages.end_offset != 0) {
        const std::uint32_t shared = prev->pages.last_page;
        // One later value starting on the shared page is enough: move_to_copy() then switches the
        // references of all rows from row + 1 on.
        for (std::uint32_t r = row + 1; r < section_->row_count; ++r) {
            const raster_handle_t* s = slot_of(r);
            if (s != nullptr && s->stored != 0 && s->pages.first_page == shared) {
                move_to_copy(row + 1, shared);
                break;
            }
        }
    }
    // By now the next value's reference names the copy, if one was made, so it is safe to treat it
    // as the current neighbour of the new chain.
    const raster_handle_t* next = neighbour_in_pages(row, true);
    const page_ref_t ref = blob_pages_t{*section_->cache, section_->trx}.write_between(
        bytes.data(), slot.total_size, prev != nullptr ? &prev->pages : nullptr,
        next != nullptr ? &next->pages : nullptr);
    // Only a buffer the slot owns is freed. The opacity pointer has to go as well, since it may
    // point into that buffer.
    if (slot.owned) kvd_free(slot.data);
    slot.data = nullptr;
    slot.owned = 0;
    slot.opacity = nullptr;
    slot.pages = ref;
    slot.stored = 1;
}

// Does nothing for a value not in pages. The row must still be in the section, because its
// neighbours are searched from its position; they are passed along as they may share the value's
// first or last page.
void stdRasterCompressor::free_value_pages(raster_handle_t& slot, std::uint32_t row) {
    if (slot.stored == 0 || section_ == nullptr || section_->cache == nullptr) return;
    const raster_handle_t* prev = neighbour_in_pages(row, false);
    const raster_handle_t* next = neighbour_in_pages(row, true);
    blob_pages_t{*section_->cache, section_->trx}.free_between(slot.pages, slot.total_size,
                                                               prev != nullptr ? &prev->pages : nullptr,
                                                               next != nullptr ? &next->pages : nullptr);
    slot.stored = 0;
    slot.pages = {};
}

// Ends page sharing across the place where rows changed. It takes the first chained value at or
// after the row; if that starts at offset 0, it begins a page of its own and nothing needs
// copying. If it starts at, say, offset 500, the page may also hold the end of an earlier value,
// so the rows from here on move to a copy.
void stdRasterCompressor::rows_changed(std::uint32_t row, bool) {
    mark_inexact();
    if (section_ == nullptr || section_->cache == nullptr || row >= section_->row_count) return;
    raster_handle_t* moved = slot_of(row);
    if (moved == nullptr || moved->stored == 0) moved = neighbour_in_pages(row, true);
    if (moved == nullptr || moved->pages.start_offset == 0) return;
    move_to_copy(row, moved->pages.first_page);
}

// Copies the page once and points the rows from the given one on to the copy, both where a value
// starts and where it ends. Earlier rows keep the original page. Offsets stay as they are.
void stdRasterCompressor::move_to_copy(std::uint32_t row, std::uint32_t shared) {
    const std::uint32_t copy = blob_pages_t{*section_->cache, section_->trx}.copy_page(shared);
    for (std::uint32_t r = row; r < section_->row_count; ++r) {
        raster_handle_t* s = slot_of(r);
        if (s == nullptr || s->stored == 0) continue;
        if (s->pages.first_page == shared) s->pages.first_page = copy;
        if (s->pages.last_page == shared) s->pages.last_page = copy;
    }
}

// Null stands for an absent value as well as for a missing section or layout or a row out of
// range; the counting code treats these alike as absent.
raster_handle_t* stdRasterCompressor::slot_of(std::uint32_t row) const {
    if (section_ == nullptr || section_->layout == nullptr || row >= section_->row_count) return nullptr;
    raster_handle_t* slot = nullptr;
    if (!section_->layout->get_raster(*section_->rows[row], column_, &slot)) return nullptr;
    return slot;
}

// Gives the address of the slot field behind a statistic, so counting, writing and reading share
// one mapping. Header word 5 has no statistic because the mode is kept once for the column, and
// end_offset has none because decode() works it out from the size and the start offset.
const void* stdRasterCompressor::field(const raster_handle_t& slot, int statistic) {
    switch (statistic) {
        case stat_total: return &slot.total_size;
        case stat_pixels: return &slot.pixel_size;
        case stat_offset: return &slot.pages.start_offset;
        case stat_first_page: return &slot.pages.first_page;
        case stat_last_page: return &slot.pages.last_page;
        default: break;
    }
    // Stats 2..6 are header words 0..4, stats 7 and 8 words 6 and 7 (word 5 is the column's).
    const int word = statistic - stat_word0;
    return &slot.header[word < 5 ? word : word + 1];
}

void* stdRasterCompressor::field(raster_handle_t& slot, int statistic) {
    return const_cast<void*>(field(static_cast<const raster_handle_t&>(slot), statistic));
}

// prev_last_page_ is not touched here; clear() and rebuild() reset it themselves.
void stdRasterCompressor::reset_statistics() {
    stdCompressor::reset_statistics();
    // A stored column may name either variant for either bitmap, and reading rebuilds them as
    // named; counting and writing need each in its own role again (presence by the rows' present
    // columns, opacity by the slots' coded sizes), or a column read and written again would drop
    // its values or their opacity flags.
    presence_.rebuild(1);
    opacity_bits_.rebuild(2);
    column_mode_ = -1;
    mode_known_ = false;
    payload_bits_ = 0;
    unfit_ = 0;
    presence_->reset();
    opacity_bits_->reset();
    for (auto& s : stats_) s.reset();
}

void stdRasterCompressor::clear() {
    reset_statistics();
    prev_last_page_ = -1;
}

// size_bits_ leaves out the two bitmaps, so their current sizes are added each time.
std::int32_t stdRasterCompressor::with_bitmaps() const {
    return size_bits_ + written_presence_bits(*presence_.get()) + written_presence_bits(*opacity_bits_.get());
}

std::int32_t stdRasterCompressor::sizes_from_statistics() {
    // The 8 stands for the column's mode. The sum runs in 64 bits and is capped before it is
    // narrowed. A column with differing modes reports the cap whatever its real size, as encode()
    // would refuse it.
    std::int64_t bits = 8 + std::int64_t{payload_bits_} + index_bits() + 1;
    for (const auto& s : stats_) bits += s.size();
    if (unfit_ > 0 || bits >= raster_unfit_bits) bits = raster_unfit_bits;
    size_bits_ = static_cast<std::int32_t>(bits);
    return size_bits_;
}

// Adds one row to the running totals and returns the new size. An absent value still adds a bit to
// both bitmaps, which keeps them in step with the rows. A large value not yet in pages is written
// there, so even a recount can change the storage.
std::int32_t stdRasterCompressor::count_row(std::uint32_t row, count_op_t op) {
    raster_handle_t* slot = slot_of(row);
    const raster_handle_t* mask_slot = slot;
    opacity_bits_->add_bit(mask_slot != nullptr && mask_slot->coded_opacity_size >= 1);
    if (slot == nullptr) {
        presence_->add_bit(false);
        return with_bitmaps();
    }
    presence_->add_bit(true);
    // A first value of mode -1 sets the column's mode as well as any other.
    if (!mode_known_) {
        column_mode_ = slot->header[5];
        mode_known_ = true;
    }
    if (!fits_column(slot->header[5])) ++unfit_;
    auto count = [&](int statistic) {
        value_stats32_t& s = stats_[statistic];
        const void* v = field(*slot, statistic);
        switch (op) {
            case count_op_t::append: s.append(v); break;
            case count_op_t::append_saved: s.append_saved(v, true); break;
            case count_op_t::insert: s.insert(v); break;
            case count_op_t::add: s.add(v); break;
        }
    };
    for (int statistic = stat_total; statistic < stat_offset; ++statistic) count(statistic);
    // The value must be stored before its references are counted, since storing is what fills them
    // in. The first page is counted only when it differs from the last page of the chained value
    // counted before, the last page only when it differs from the first; the 2 payload bits are
    // the flags encode() writes for these two cases.
    if (slot->total_size > raster_inline_limit(page_size())) {
        // A value in a page chain: only its page references are stored here.
        if (slot->stored == 0) store_value(*slot, row);
        count(stat_offset);
        if (static_cast<std::int64_t>(slot->pages.first_page) != prev_last_page_) count(stat_first_page);
        if (slot->pages.last_page != slot->pages.first_page) count(stat_last_page);
        prev_last_page_ = slot->pages.last_page;
        payload_bits_ += 2;
    } else {
        slot->stored = 0;
        payload_bits_ += 8 * static_cast<std::int32_t>(slot->total_size);
    }
    sizes_from_statistics();
    return with_bitmaps();
}

std::int32_t stdRasterCompressor::append(std::uint32_t row) { return count_row(row, count_op_t::append); }
std::int32_t stdRasterCompressor::append_saved(std::uint32_t row) { return count_row(row, count_op_t::append_saved); }
std::int32_t stdRasterCompressor::insert(std::uint32_t row) {
    // Values before the row may chain into it: references are recounted from all rows.
    const std::int32_t size = count_row(row, count_op_t::insert);
    mark_inexact();
    return size;
}

// Takes the row out while its slot can still be reached. The run statistics are not reduced, so
// the returned size reflects just the bitmaps' change until size_bits() recounts. Payload is
// judged by total_size and not by stored, which free_value_pages() has cleared by then.
std::int32_t stdRasterCompressor::remove(std::uint32_t row) {
    raster_handle_t* slot = slot_of(row);
    presence_->remove_bit(slot != nullptr);
    opacity_bits_->remove_bit(slot != nullptr && slot->coded_opacity_size >= 1);
    if (slot != nullptr && slot->stored != 0) free_value_pages(*slot, row);
    if (slot != nullptr)
        payload_bits_ -= slot->total_size > raster_inline_limit(page_size())
                             ? 2
                             : 8 * static_cast<std::int32_t>(slot->total_size);
    mark_inexact();
    return with_bitmaps();
}

// Takes back the latest append; the row must still be in the section. A value already written to
// pages stays there and keeps its reference, so counting it again does not write it a second time.
// With restore false the statistics are recounted later.
void stdRasterCompressor::undo_append(std::uint32_t row, bool restore) {
    const raster_handle_t* slot = slot_of(row);
    presence_->remove_bit(slot != nullptr);
    opacity_bits_->remove_bit(slot != nullptr && slot->coded_opacity_size >= 1);
    if (slot == nullptr) return;
    for (int statistic = stat_total; statistic < stat_offset; ++statistic) stats_[statistic].undo(1, restore);
    if (!fits_column(slot->header[5]) && unfit_ > 0) --unfit_;
    // Taking back the only value counted takes back the column's mode it set.
    if (presence_->no_present()) mode_known_ = false;
    if (slot->total_size > raster_inline_limit(page_size())) {
        payload_bits_ -= 2;
        mark_inexact();  // the page references' runs keep no saved state
    } else {
        payload_bits_ -= 8 * static_cast<std::int32_t>(slot->total_size);
    }
    if (!restore) mark_inexact();
    sizes_from_statistics();
}

// Recounts the column from its rows. The sizes count_row() leaves on the way are provisional: the
// one that holds is taken after recompute(), and exact_ is set last, so an error on the way does
// not mark the result exact.
void stdRasterCompressor::rebuild() {
    reset_statistics();
    prev_last_page_ = -1;
    const node_view_t* view = section_;
    if (view != nullptr)
        for (std::uint32_t r = view->first_data_row(); r < view->row_count; ++r) count_row(r, count_op_t::add);
    for (auto& s : stats_) s.recompute();
    // A node without data rows writes the full form: "none absent", then empty runs.
    if (presence_->no_present() && presence_->count() != 0) {
        size_bits_ = index_bits() + 1;
    } else {
        sizes_from_statistics();
    }
    exact_ = 1;
}

std::int32_t stdRasterCompressor::fullReCalc() {
    rebuild();
    return size_bits();
}

// For a column without values encode() stops after the presence bits, so the opacity bitmap must
// not be added here.
std::int32_t stdRasterCompressor::size_bits() {
    if (!exact_) rebuild();
    // A column without values stores its presence bits alone (a node without data rows, the
    // full form).
    if (presence_->no_present() && presence_->count() != 0) return size_bits_ + presence_->size_bits();
    return with_bitmaps();
}

// Writes bitmaps, mode, run headers and then the rows' values, in the order decode() reads them.
// When no value is present, the presence bits are all there is.
void stdRasterCompressor::encode(bit_writer_t& writer) {
    // The runs' headers come before every value: they are rebuilt from the rows as written.
    rebuild();
    if (unfit_ > 0) throw_engine_error("raster modes differ within a node");
    if (!presence_.write_with_index(writer)) return;
    opacity_bits_.write_with_index(writer);
    if (stores_mode()) writer.put_bits(static_cast<std::uint32_t>(column_mode_) & 0xFF, 8);
    for (auto& s : stats_) s.write_header(writer);
    const node_view_t* view = section_;
    // -1 in 64 bits equals no page number, so the first chained value writes its first page in
    // full.
    std::int64_t prev_last = -1;
    for (std::uint32_t r = view->first_data_row(); r < view->row_count; ++r) {
        const raster_handle_t* slot = slot_of(r);
        if (slot == nullptr) continue;
        for (int statistic = stat_total; statistic < stat_offset; ++statistic)
            stats_[statistic].write_values(writer, field(*slot, statistic), 1, 0);
        if (slot->total_size <= raster_inline_limit(page_size())) {
            const value_parts_t parts = value_parts(*slot);
            if (parts.pixel_bytes != 0) writer.put_bytes(parts.pixels, parts.pixel_bytes);
            if (parts.opacity_bytes != 0) writer.put_bytes(parts.opacity, parts.opacity_bytes);
            continue;
        }
        if (slot->stored == 0) throw_engine_error("raster value not in pages");
        stats_[stat_offset].write_values(writer, field(*slot, stat_offset), 1, 0);
        // Two flags shorten the page numbers. If the previous chain ended on page 12 and this
        // value runs from 12 to 14, a 1 bit replaces the first page, then a 0 bit and the number
        // 14 follow.
        if (static_cast<std::int64_t>(slot->pages.first_page) == prev_last) {
            writer.put_one();
        } else {
            writer.put_zero();
            stats_[stat_first_page].write_values(writer, field(*slot, stat_first_page), 1, 0);
        }
        if (slot->pages.last_page == slot->pages.first_page) {
            writer.put_one();
        } else {
            writer.put_zero();
            stats_[stat_last_page].write_values(writer, field(*slot, stat_last_page), 1, 0);
        }
        prev_last = slot->pages.last_page;
    }
}

// Fills the slots of the present rows. Inline values get a buffer of their own; for chained ones
// just the reference is read, not the pages. prev_last_page_ must advance exactly as prev_last
// does in encode(), or the first-page flags would name a wrong page.
void stdRasterCompressor::decode(bit_reader_t& reader) {
    // Reading counts no statistics: the size kept is still the empty column's, so the next size
    // recounts the rows read (a node reserves its columns' sizes before writing them again).
    mark_inexact();
    if (!presence_.read_with_index(reader)) return;
    opacity_bits_.read_with_index(reader);
    column_mode_ = stores_mode() ? static_cast<std::int32_t>(reader.get_bits(8)) : 1;
    mode_known_ = true;
    for (auto& s : stats_) s.read_header(reader);
    const node_view_t* view = section_;
    const std::uint32_t limit = raster_inline_limit(page_size());
    const std::uint32_t area = raster_chain_area(page_size());
    const bool in_storage = section_->cache != nullptr;
    const std::uint64_t page_count = in_storage ? section_->cache->store().free_map().size() : 0;
    prev_last_page_ = -1;
    for (std::uint32_t r = view->first_data_row(); r < view->row_count; ++r) {
        raster_handle_t* slot = slot_of(r);
        if (slot == nullptr) continue;
        const bool coded = slot->coded_opacity_size >= 0;  // the opacity bit as just read
        // clear() has to come after the coded flag is taken, since the sizes that carry it are
        // reset.
        slot->clear();
        for (int statistic = stat_total; statistic < stat_offset; ++statistic)
            stats_[statistic].read_values(reader, field(*slot, statistic), 1, 0);
        // Without this check the unsigned subtraction below would wrap. The slot is cleared first
        // so that it does not keep sizes without bytes.
        if (slot->pixel_size > slot->total_size) {
            slot->clear();
            throw_engine_error("raster value: pixel part larger than the value");
        }
        slot->header[5] = column_mode_;
        const std::uint32_t rest = slot->total_size - slot->pixel_size;
        // Of 100 bytes with 80 of pixels, the other 20 become coded_opacity_size when the flag is
        // set; otherwise they become raw_opacity_size and the coded size is -1.
        slot->raw_opacity_size = coded ? 0 : rest;
        slot->coded_opacity_size = coded ? static_cast<std::int32_t>(rest) : -1;
        if (slot->total_size <= limit) {
            // The bits must be there before memory is taken for them. The extra byte holds a
            // closing zero and gives an empty value a buffer too.
            reader.require(std::uint64_t{slot->total_size} * 8);
            slot->data = static_cast<std::uint8_t*>(kvd_alloc(std::size_t{slot->total_size} + 1));
            if (slot->data == nullptr) throw_engine_error("out of memory");
            slot->owned = 1;
            reader.get_bytes(slot->data, slot->total_size);
            slot->data[slot->total_size] = 0;
            // Raw opacity points into the slot's own buffer, so it must not be freed separately.
            if (!coded && rest != 0) slot->opacity = slot->data + slot->pixel_size;
            payload_bits_ += 8 * static_cast<std::int32_t>(slot->total_size);
            continue;
        }
        slot->stored = 1;
        stats_[stat_offset].read_values(reader, field(*slot, stat_offset), 1, 0);
        if (slot->pages.start_offset >= area) throw_engine_error("raster value: bad start offset");
        // With an area of 4064, a value of 5000 bytes starting at offset 100 ends at 5100 % 4064 =
        // 1036. A result of 0 means the last page is full, which store_value() takes as nothing
        // left to share. The 64-bit sum keeps a large size from wrapping.
        slot->pages.end_offset =
            static_cast<std::uint32_t>((std::uint64_t{slot->total_size} + slot->pages.start_offset) % area);
        if (reader.get_bits(1) != 0) {
            // The first chained value of a node has no predecessor, so a set flag here means
            // damaged input.
            if (prev_last_page_ < 0) throw_engine_error("raster value: no previous page");
            slot->pages.first_page = static_cast<std::uint32_t>(prev_last_page_);
        } else {
            stats_[stat_first_page].read_values(reader, field(*slot, stat_first_page), 1, 0);
        }
        if (reader.get_bits(1) != 0)
            slot->pages.last_page = slot->pages.first_page;
        else
            stats_[stat_last_page].read_values(reader, field(*slot, stat_last_page), 1, 0);
        // Without a storage there is no page count to check the reference against.
        if (in_storage && !blob_ref_plausible(slot->pages, slot->total_size, area, page_count))
            throw_engine_error("raster value: pages outside the storage");
        payload_bits_ += 2;
        prev_last_page_ = slot->pages.last_page;
    }
}

void register_raster_compressors() {
    register_compressor<stdRasterCompressor>(family_blob, 2);
    register_compressor<multibandRasterCompressor>(family_blob, 3);
}

}  // namespace kvd
