/*
 * Keeps running counts of a column's present and absent rows, derives the bitmap's size in bits
 * from them, and writes or reads the bitmap itself. The counts choose the stored form, while the
 * per-row bits come from the rows, so a caller has to count the section's rows before encoding.
 * Reading goes the other way: the bits mark the rows and set the counts, but not the size. An
 * owner object holds one of two bitmap classes in place and swaps it when the stored index names
 * the other.
 */
#include "db/compress/presence_bits.h"

#include "db/runtime/column_types.h"
#include "db/runtime/error.h"
#include "db/engine/row_layout.h"

#include <new>

namespace kvd {

// Called from the derived constructors, because index() is pure virtual and resolves only once the
// derived part is being built.
void bitCompressor::init_counts() {
    absent_ = 0;
    count_ = 0;
    no_present_ = 1;
    size_bits_ = 0;
    index_bits_ = varint_bits(static_cast<std::uint32_t>(index()));
}

// index_bits_ stays, since it depends on the class and not on the rows counted.
void bitCompressor::reset() {
    absent_ = 0;
    count_ = 0;
    no_present_ = 1;
    size_bits_ = 0;
}

std::int32_t bitCompressor::add_bit(bool present) {
    count_ += 1;
    if (present) {
        no_present_ = 0;
        // The first present row after absent ones brings in the per-row form: two absent rows cost
        // index_bits_ + 2, and a present third makes it index_bits_ + 2 + 3.
        size_bits_ = index_bits_ + (absent_ == 0 ? 1 : 2 + count_);
    } else {
        absent_ += 1;
        size_bits_ = index_bits_ + (no_present_ ? 2 : 2 + count_);
    }
    return size_bits_;
}

std::int32_t bitCompressor::remove_bit(bool present) {
    const std::int32_t before = count_;
    count_ = before - 1;
    if (!present) {
        absent_ -= 1;
        // With no present row the form is two bits whatever the count, so the size stands.
        if (no_present_) return size_bits_;
    } else if (before - 1 == absent_) {
        // Every remaining row is absent.
        no_present_ = 1;
        // Example: one present and two absent rows cost index_bits_ + 5; removing the present one
        // leaves 2 == absent_, and the size falls to index_bits_ + 2.
        size_bits_ = index_bits_ + 2;
        return size_bits_;
    }
    // Removing the last absent row shrinks the bitmap to its single "none absent" bit.
    size_bits_ = index_bits_ + (absent_ != 0 ? 2 + count_ : 1);
    return size_bits_;
}

bool bitCompressor::encode(bit_writer_t& writer) {
    if (absent_ == 0) {
        writer.put_zero();
        return true;
    }
    writer.put_one();
    if (no_present_) {
        writer.put_one();
        return false;
    }
    writer.put_zero();
    const node_view_t* view = section_;
    // Same row order as decode, which has nothing but position to match a bit to its row.
    for (std::uint32_t r = view->first_data_row(); r < view->row_count; ++r)
        writer.put_bits(is_present(*view->layout, *view->rows[r]) ? 1 : 0, 1);
    return true;
}

bool bitCompressor::decode(bit_reader_t& reader) {
    const node_view_t* view = section_;
    const std::uint32_t first = view->first_data_row();
    // The stream stores no row count, so the section's rows must be in place before this runs.
    count_ = static_cast<std::int32_t>(view->data_row_count());
    if (reader.get_bits(1) == 0) {
        absent_ = 0;
        // An empty node keeps the no_present_ of 1 that reset left, yet still returns true, so
        // values follow.
        if (count_ != 0) no_present_ = 0;
        set_presence_rows(*view, true);
        return true;
    }
    // Rows are about to be marked absent: the node's rows no longer all hold every column.
    section_->fresh_whole = 0;
    if (reader.get_bits(1) == 1) {
        no_present_ = 1;
        absent_ = count_;
        set_presence_rows(*view, false);
        return false;
    }
    // The per-row bits must lie within the stream before any row is changed.
    reader.require(static_cast<std::uint64_t>(count_));
    no_present_ = 0;
    absent_ = 0;
    for (std::uint32_t r = first; r < view->row_count; ++r) {
        const bool present = reader.get_bits(1) != 0;
        set_presence(*view->layout, *view->rows[r], present);
        if (!present) absent_ += 1;
    }
    return true;
}

// One virtual call per row; the mask class uses this version.
void bitCompressor::set_presence_rows(const node_view_t& view, bool present) {
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) set_presence(*view.layout, *view.rows[r], present);
}

void stdBitCompressor::set_presence(const row_layout_t& layout, row_t& row, bool present) {
    layout.set_present(row, column, present);
}

void stdBitCompressor::set_presence_rows(const node_view_t& view, bool present) {
    // A row whose presence already agrees is left as it is (set_present would not change it):
    // a freshly decoded node holds every column, so an all-present bitmap changes nothing.
    // The view and the column are read once: a store into a row's bytes could otherwise make
    // every round read them again.
    // Rows decoded fresh that no bitmap has marked absent yet hold every column already.
    if (present && view.fresh_whole != 0) return;
    const row_layout_t& layout = *view.layout;
    row_t* const* const rows = view.rows;
    const std::uint32_t count = view.row_count;
    const std::uint32_t c = column;
    for (std::uint32_t r = view.first_data_row(); r < count; ++r) {
        row_t& row = *rows[r];
        if (layout.is_present(row, c) != present) layout.set_present(row, c, present);
    }
}

bool stdBitCompressor::is_present(const row_layout_t& layout, const row_t& row) const {
    return layout.is_present(row, column);
}

void maskCompresedBitCompressor::set_presence(const row_layout_t& layout, row_t& row, bool present) {
    raster_handle_t* slot = nullptr;
    // Marking present stores 0, which is_present still reports as absent until a size of 1 or more
    // is stored in the slot.
    if (layout.get_raster(row, column, &slot)) slot->coded_opacity_size = present ? 0 : -1;
}

bool maskCompresedBitCompressor::is_present(const row_layout_t& layout, const row_t& row) const {
    raster_handle_t* slot = nullptr;
    return layout.get_raster(row, column, &slot) && slot->coded_opacity_size >= 1;
}

presence_bits_t::presence_bits_t(std::int32_t index) : object_(nullptr) {
    if (index == 2)
        object_ = new (storage_) maskCompresedBitCompressor();
    else
        object_ = new (storage_) stdBitCompressor();
}

// The object lives in storage_, so its destructor is run by hand and nothing is deleted.
presence_bits_t::~presence_bits_t() { object_->~bitCompressor(); }

void presence_bits_t::rebuild(std::int32_t index) {
    if (index != 1 && index != 2) throw_engine_error("illegal presence compressor index");
    if (index == object_->index()) return;
    // Saved first, because the old object is destroyed before the new one takes over its storage.
    // The counts are not carried across.
    node_view_t* section = object_->section();
    const std::uint32_t column = object_->column;
    object_->~bitCompressor();
    if (index == 2)
        object_ = new (storage_) maskCompresedBitCompressor();
    else
        object_ = new (storage_) stdBitCompressor();
    object_->set_section(section);
    object_->column = column;
}

bool presence_bits_t::read_with_index(bit_reader_t& reader) {
    object_->reset();
    const std::uint32_t index = reader.get_varint();
    if (index != 1 && index != 2) throw_engine_error("illegal presence compressor index");
    if (index == 2) {
        // The stored index is untrusted: the mask variant may only touch raster slots.
        const node_view_t* view = object_->section();
        if (view == nullptr || view->layout == nullptr || view->layout->column_type(object_->column) != column_raster)
            throw_engine_error("illegal presence compressor index");
    }
    // The class must match the stored index before decoding, since it decides what set_presence
    // writes into a row.
    rebuild(static_cast<std::int32_t>(index));
    return object_->decode(reader);
}

bool presence_bits_t::read_plain_with_index(bit_reader_t& reader) {
    object_->reset();
    const std::uint32_t index = reader.get_varint();
    if (index != 1 && index != 2) throw_engine_error("illegal presence compressor index");
    // A later write_with_index therefore stores index 1, even if 2 was read.
    rebuild(1);
    return object_->decode(reader);
}

bool presence_bits_t::write_with_index(bit_writer_t& writer) {
    writer.put_varint(static_cast<std::uint32_t>(object_->index()));
    return object_->encode(writer);
}

}  // namespace kvd
