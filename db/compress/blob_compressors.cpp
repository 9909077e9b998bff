/*
 * Keeps a node's blob column: small values stay in memory and are written into the column's bits,
 * while larger ones are moved to the node's page chain and only a reference is written. The base
 * class handles pages: it finds the paged neighbours of a row through the section's rows and uses
 * them to decide which pages a value may share, copying a page when a value would otherwise share
 * it with a non-neighbour. The derived class places values as rows arrive, then sizes, writes and
 * reads the column. Sizing and writing walk the rows in the same way and must agree bit for bit,
 * and reading mirrors both. A section has to be set before any row is touched, and its cache
 * before any value is paged.
 */
#include "db/compress/blob_compressors.h"

#include "db/compress/int_compressors.h"
#include "db/engine/row_layout.h"
#include "db/runtime/arena.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/storage/page_cache.h"
#include "db/storage/storage.h"

namespace kvd {
namespace {

// Start value of "last page of the previous paged value" in the three row walks, meaning there is
// none yet.
constexpr std::uint32_t no_page = 0xFFFFFFFFu;

}  // namespace

// --- baseBlobCompressor ---

blob_handle_t* baseBlobCompressor::slot_of(std::uint32_t row) const {
    blob_handle_t* slot = nullptr;
    return section_->layout->get_blob(*section_->rows[row], column_, &slot) ? slot : nullptr;
}

std::uint32_t baseBlobCompressor::page_size() const {
    if (section_ == nullptr || section_->cache == nullptr) throw_engine_error("blob column without a storage");
    return static_cast<std::uint32_t>(section_->cache->store().page_size());
}

blob_pages_t baseBlobCompressor::pages() const {
    page_size();  // raises without a storage
    return blob_pages_t{*section_->cache, section_->trx};
}

// Looks at r - 1, so the unsigned counter never drops below the first data row; for that row
// itself the loop does not run and the result is null.
blob_handle_t* baseBlobCompressor::find_prev_paged(std::uint32_t row) const {
    const std::uint32_t first = section_->first_data_row();
    for (std::uint32_t r = row; r > first; --r)
        if (blob_handle_t* b = slot_of(r - 1); b != nullptr && b->stored) return b;
    return nullptr;
}

blob_handle_t* baseBlobCompressor::find_next_paged(std::uint32_t row, bool skip_self) const {
    for (std::uint32_t r = skip_self ? row + 1 : row; r < section_->row_count; ++r)
        if (blob_handle_t* b = slot_of(r); b != nullptr && b->stored) return b;
    return nullptr;
}

// The row must already be in the section, since its neighbours are found by position. The slot
// itself is never taken for a neighbour.
bool baseBlobCompressor::store_value(blob_handle_t& slot, std::uint32_t row) {
    if (slot.size != 0 && slot.data == nullptr) throw_engine_error("blob value not in memory");
    const blob_handle_t* p = find_prev_paged(row);
    // Points at the slot itself, so a page number that move_to_copy changes below is what
    // write_between sees.
    const blob_handle_t* q = find_next_paged(row, true);
    // The value continues p's last page. Values after it that start in that page move to a copy
    // first: only neighbours may share a page, else removing a value frees a page a value further
    // on still reads, and a later value written after p overwrites its bytes.
    if (p != nullptr && p->pages.end_offset != 0) {
        const std::uint32_t shared = p->pages.last_page;
        // Checks every later row, not just the next paged one. One hit is enough, because
        // move_to_copy then handles all the rows after this one.
        for (std::uint32_t r = row + 1; r < section_->row_count; ++r)
            if (const blob_handle_t* b = slot_of(r); b != nullptr && b->stored && b->pages.first_page == shared) {
                move_to_copy(row + 1, shared);
                break;
            }
    }
    const page_ref_t ref = pages().write_between(slot.data, slot.size, p != nullptr ? &p->pages : nullptr,
                                                 q != nullptr ? &q->pages : nullptr);
    // The bytes in memory go only after the write has returned; if it raises, the slot still holds
    // them and is not marked stored.
    slot.free_data();
    slot.pages = ref;
    slot.stored = 1;
    return p != nullptr && ref.first_page == p->pages.last_page && ref.start_offset != 0;
}

// Must run while the row is still in its place, because the neighbours found from it decide which
// pages stay. Does nothing for a value that is not in pages.
void baseBlobCompressor::free_value_pages(blob_handle_t& slot, std::uint32_t row) {
    if (!slot.stored) return;
    const blob_handle_t* p = find_prev_paged(row);
    const blob_handle_t* q = find_next_paged(row, true);
    pages().free_between(slot.pages, slot.size, p != nullptr ? &p->pages : nullptr, q != nullptr ? &q->pages : nullptr);
    slot.stored = 0;
    slot.pages = {};
    mark_inexact();
}

void baseBlobCompressor::rows_changed(std::uint32_t row, bool) {
    mark_inexact();
    // The first moved paged value may begin in a page whose start holds values that stayed in the
    // other node: the moved values get a copy of that page.
    blob_handle_t* a = find_next_paged(row, false);
    // At start offset 0 nothing precedes the value in its page, so there is nothing to separate.
    if (a == nullptr || a->pages.start_offset == 0) return;
    move_to_copy(row, a->pages.first_page);
}

// Only references change; the old page stays as it is for the values before `row`. With page 7
// copied to 12, a value lying wholly in 7 becomes 12 to 12, and one running from 7 to 8 becomes 12
// to 8, its chain intact because the copied header still names 8 as the next page.
void baseBlobCompressor::move_to_copy(std::uint32_t row, std::uint32_t shared) {
    const std::uint32_t copy = pages().copy_page(shared);
    for (std::uint32_t r = row; r < section_->row_count; ++r) {
        blob_handle_t* b = slot_of(r);
        if (b == nullptr || !b->stored) continue;
        if (b->pages.first_page == shared) b->pages.first_page = copy;
        if (b->pages.last_page == shared) b->pages.last_page = copy;
    }
}

// --- stdBlobCompressor ---

stdBlobCompressor::stdBlobCompressor() : presence_(1) { stdBlobCompressor::reset_statistics(); }

void stdBlobCompressor::set_column(std::uint32_t column) {
    column_ = column;
    presence_->column = column;
}

void stdBlobCompressor::set_section(node_view_t* section) {
    section_ = section;
    presence_->set_section(section);
}

void stdBlobCompressor::reset_statistics() {
    presence_->reset();
    sizes_.reset();
    offsets_.reset();
    first_pages_.reset();
    last_pages_.reset();
    raw_bits_ = 0;
    size_bits_ = empty_column_bits;
    exact_ = 1;
}

void stdBlobCompressor::place(std::uint32_t row) {
    blob_handle_t* b = slot_of(row);
    // The page size is asked for last, so absent and already paged values need no storage here.
    if (b != nullptr && !b->stored && blob_goes_to_pages(b->size, page_size())) store_value(*b, row);
}

// The statistics are recounted from the rows whenever the size is asked for: the page
// references of neighbouring values change together, which running counts cannot follow.
std::int32_t stdBlobCompressor::append(std::uint32_t row) {
    // Paging comes before sizing, since the recount reads the page reference of every value above
    // the limit.
    place(row);
    mark_inexact();
    return size_bits();
}

// Pages nothing: a value above the limit must already be stored, or encode raises.
std::int32_t stdBlobCompressor::append_saved(std::uint32_t) {
    mark_inexact();
    return size_bits();
}

std::int32_t stdBlobCompressor::insert(std::uint32_t row) {
    place(row);
    mark_inexact();
    return size_bits();
}

std::int32_t stdBlobCompressor::remove(std::uint32_t row) {
    // Inline values hold no pages, so only stored ones are released.
    if (blob_handle_t* b = slot_of(row); b != nullptr && b->stored) free_value_pages(*b, row);
    mark_inexact();
    return size_bits();
}

void stdBlobCompressor::undo_append(std::uint32_t, bool) { mark_inexact(); }

// Adds to each run exactly the values encode will write, in the same order; a change to one walk
// needs the same change in the other.
std::int32_t stdBlobCompressor::fullReCalc() {
    reset_statistics();
    const node_view_t& view = *section_;
    // Without data rows the page size is not asked for, so an empty column can be sized without a
    // storage.
    const std::uint32_t limit = view.data_row_count() != 0 ? blob_inline_limit(page_size()) : 0;
    std::uint32_t prev = no_page;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        const blob_handle_t* b = slot_of(r);
        presence_->add_bit(b != nullptr);
        if (b == nullptr) continue;
        sizes_.add(&b->size);
        if (b->size <= limit) {
            raw_bits_ += 8 * static_cast<std::int32_t>(b->size);
            continue;
        }
        // The two flag bits for first and last page. After a value on pages 5 to 6, one lying
        // wholly in 6 adds these bits, a size and an offset, but no page number.
        raw_bits_ += 2;
        offsets_.add(&b->pages.start_offset);
        if (b->pages.first_page != prev) first_pages_.add(&b->pages.first_page);
        if (b->pages.last_page != b->pages.first_page) last_pages_.add(&b->pages.last_page);
        prev = b->pages.last_page;
    }
    const std::int32_t presence_bits = written_presence_bits(*presence_.get());
    // When every row is absent encode ends after the bitmap, so the run headers are not counted.
    if (presence_->no_present() && presence_->count() != 0) {
        size_bits_ = presence_bits + index_bits();
    } else {
        size_bits_ = presence_bits + sizes_.recompute() + offsets_.recompute() + first_pages_.recompute() +
                     last_pages_.recompute() + raw_bits_ + index_bits();
    }
    exact_ = 1;
    return size_bits_;
}

void stdBlobCompressor::encode(bit_writer_t& writer) {
    // Fills the presence bits and the four runs that the headers and values below are written
    // from.
    fullReCalc();
    if (!presence_.write_with_index(writer)) return;
    sizes_.write_header(writer);
    offsets_.write_header(writer);
    first_pages_.write_header(writer);
    last_pages_.write_header(writer);
    const node_view_t& view = *section_;
    const std::uint32_t limit = blob_inline_limit(page_size());
    std::uint32_t prev = no_page;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        const blob_handle_t* b = slot_of(r);
        if (b == nullptr) continue;
        sizes_.write_values(writer, &b->size, 1, sizeof b->size);
        if (b->size <= limit) {
            if (b->size != 0 && b->data == nullptr) throw_engine_error("blob value not in memory");
            writer.put_bytes(b->data, b->size);
            continue;
        }
        if (!b->stored) throw_engine_error("blob value not in pages");
        offsets_.write_values(writer, &b->pages.start_offset, 1, 4);
        if (b->pages.first_page == prev) {
            writer.put_one();
        } else {
            writer.put_zero();
            first_pages_.write_values(writer, &b->pages.first_page, 1, 4);
        }
        if (b->pages.last_page == b->pages.first_page) {
            writer.put_one();
        } else {
            writer.put_zero();
            last_pages_.write_values(writer, &b->pages.last_page, 1, 4);
        }
        prev = b->pages.last_page;
    }
}

void stdBlobCompressor::decode(bit_reader_t& reader) {
    reset_statistics();
    if (!presence_.read_with_index(reader)) {
        mark_inexact();
        return;
    }
    // Raises without a storage, even if every present value turns out to be inline.
    const blob_pages_t source = pages();
    const std::uint32_t limit = blob_inline_limit(source.page_size());
    const std::uint32_t c = source.data_bytes();
    const std::uint64_t page_count = source.page_count();
    sizes_.read_header(reader);
    offsets_.read_header(reader);
    first_pages_.read_header(reader);
    last_pages_.read_header(reader);
    const node_view_t& view = *section_;
    std::uint32_t prev = no_page;
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        blob_handle_t* b = slot_of(r);
        if (b == nullptr) continue;
        // Drops what the slot held before. Pages it referred to are not freed here.
        b->free_data();
        b->pages = {};
        b->stored = 0;
        std::uint32_t size = 0;
        sizes_.read_values(reader, &size, 1, sizeof size);
        if (size <= limit) {
            // Asks for the bits before allocating, so the memory is taken only for bytes the
            // column holds.
            reader.require(std::uint64_t{size} * 8);
            auto* bytes = static_cast<std::uint8_t*>(view.arena != nullptr ? view.arena->alloc(size + 1)
                                                                           : kvd_alloc(size + 1));
            if (bytes == nullptr) throw_engine_error("out of memory");
            // Bytes from the arena belong to the arena; only heap bytes are marked as the slot's
            // own.
            b->owned = view.arena == nullptr ? 1 : 0;
            reader.get_bytes(bytes, size);
            bytes[size] = 0;
            b->data = bytes;
            b->size = size;
            continue;
        }
        page_ref_t ref{};
        offsets_.read_values(reader, &ref.start_offset, 1, 4);
        if (reader.get_bits(1) != 0) {
            // The first paged value has no predecessor whose page it could reuse, so a set flag
            // here means a damaged column.
            if (prev == no_page) throw_engine_error("blob column: no previous page");
            ref.first_page = prev;
        } else {
            first_pages_.read_values(reader, &ref.first_page, 1, 4);
        }
        if (reader.get_bits(1) != 0)
            ref.last_page = ref.first_page;
        else
            last_pages_.read_values(reader, &ref.last_page, 1, 4);
        if (ref.start_offset >= c) throw_engine_error("blob column: bad start offset");
        // The end offset is not stored but derived, with a 64-bit sum so that a large size cannot
        // wrap. With 8192-byte pages C is 8160: 5000 bytes from offset 8000 put 160 in the first
        // page and end at 13000 mod 8160 = 4840.
        ref.end_offset = static_cast<std::uint32_t>((std::uint64_t{ref.start_offset} + size) % c);
        // Tests the reference's numbers before the slot takes it; the chain itself is not walked
        // here.
        if (!blob_ref_plausible(ref, size, c, page_count)) throw_engine_error("blob column: pages outside the storage");
        b->pages = ref;
        b->size = size;
        b->stored = 1;
        prev = ref.last_page;
    }
    // The runs served only to read the values; the next recount fills them again from the rows.
    sizes_.reset();
    offsets_.reset();
    first_pages_.reset();
    last_pages_.reset();
    mark_inexact();
}

void register_blob_compressors() { register_compressor<stdBlobCompressor>(family_blob, 1); }

}  // namespace kvd
