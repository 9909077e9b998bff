#include "db/compress/int_compressors.h"

#include "db/runtime/error.h"
#include "db/engine/row_layout.h"

#include <new>
#include <type_traits>

namespace kvd {

void* addrValGet::slot(const node_view_t& view, std::uint32_t row, std::uint32_t) {
    return &node_entry_t::of(*view.rows[row]).child;
}

template <typename G>
stdBaseIntCompressor<G>::stdBaseIntCompressor(std::int32_t width_bits)
    : stdCompressor(G::family), stats_(width_bits), presence_(1) {
    stdBaseIntCompressor::reset_statistics();
}

template <typename G>
void stdBaseIntCompressor<G>::set_column(std::uint32_t column) {
    column_ = column;
    presence_->column = column;
}

template <typename G>
void stdBaseIntCompressor<G>::set_section(node_view_t* section) {
    section_ = section;
    presence_->set_section(section);
}

template <typename G>
void stdBaseIntCompressor<G>::reset_statistics() {
    presence_->reset();
    stats_.reset();
    size_bits_ = empty_column_bits;
    exact_ = 1;
}

template <typename G>
template <typename Op>
std::int32_t stdBaseIntCompressor<G>::count_row(std::uint32_t row, Op op) {
    void* v = slot(row);
    if (v != nullptr)
        size_bits_ = presence_->add_bit(true) + op(v) + index_bits();
    else
        size_bits_ = presence_->add_bit(false) + stats_.size() + index_bits();
    return size_bits_;
}

template <typename G>
std::int32_t stdBaseIntCompressor<G>::append(std::uint32_t row) {
    return count_row(row, [&](const void* v) { return stats_.append(v); });
}

template <typename G>
std::int32_t stdBaseIntCompressor<G>::append_saved(std::uint32_t row) {
    return count_row(row, [&](const void* v) { return stats_.append_saved(v, true); });
}

template <typename G>
std::int32_t stdBaseIntCompressor<G>::insert(std::uint32_t row) {
    return count_row(row, [&](const void* v) { return stats_.insert(v); });
}

template <typename G>
std::int32_t stdBaseIntCompressor<G>::remove(std::uint32_t row) {
    if (slot(row) != nullptr)
        size_bits_ = presence_->remove_bit(true) + stats_.remove() + index_bits();
    else
        size_bits_ = presence_->remove_bit(false) + stats_.size() + index_bits();
    return size_bits_;
}

template <typename G>
std::int32_t stdBaseIntCompressor<G>::size_without(std::uint32_t row) {
    return slot(row) != nullptr ? size_bits_ - stats_.width() : size_bits_ - 1;
}

template <typename G>
void stdBaseIntCompressor<G>::undo_append(std::uint32_t row, bool restore) {
    const bool present = slot(row) != nullptr;
    presence_->remove_bit(present);
    if (present) stats_.undo(1, restore);
    // The kept size no longer matches the statistics in every case (an undone first value, a
    // restore without a save): the next size_bits recounts.
    mark_inexact();
}

template <typename G>
std::int32_t stdBaseIntCompressor<G>::fullReCalc() {
    presence_->reset();
    stats_.reset();
    const node_view_t& view = *section_;
    for (std::uint32_t r = first_coded_row<G>(view); r < view.row_count; ++r) {
        const void* v = slot(r);
        presence_->add_bit(v != nullptr);
        if (v != nullptr) stats_.add(v);
    }
    size_bits_ = written_presence_bits(*presence_.get()) + stats_.recompute() + index_bits();
    exact_ = 1;
    return size_bits_;
}

template <typename G>
std::int32_t stdBaseIntCompressor<G>::final_size_bits() {
    const std::int32_t bits = fullReCalc();
    if (stats_.fits_width_field()) return bits;
    if constexpr (std::is_same_v<G, int64ValGet>) {
        if (index() == 1) {
            stdACompressor* self = this;
            switch_to(2);
            return std::launder(self)->final_size_bits();
        }
    }
    // Any other run holds at most 33 bits (the 32-bit family) or 65 (a 7-bit field holds it).
    return bits;
}

template <typename G>
void stdBaseIntCompressor<G>::rows_changed(std::uint32_t, bool) {
    // The statistics (and their reference to the last value's slot) may concern rows that have
    // left the node: recount what it holds now. The presence counts are the old node's too, so
    // comparing them with the rows now held cannot tell that no value remains.
    fullReCalc();
}

template <typename G>
void stdBaseIntCompressor<G>::encode(bit_writer_t& writer) {
    fullReCalc();
    if (!presence_.write_with_index(writer)) return;
    stats_.write_header(writer);
    const node_view_t& view = *section_;
    for (std::uint32_t r = first_coded_row<G>(view); r < view.row_count; ++r)
        if (const void* v = slot(r)) stats_.write_values(writer, v, 1, sizeof(typename G::value_t));
}

template <typename G>
void stdBaseIntCompressor<G>::decode(bit_reader_t& reader) {
    reset_statistics();
    if (!read_presence<G>(presence_, reader)) {
        mark_inexact();
        return;
    }
    stats_.read_header(reader);
    const node_view_t& view = *section_;
    for (std::uint32_t r = first_coded_row<G>(view); r < view.row_count; ++r)
        if (void* v = slot(r)) G::store(v, stats_.read_value(reader));
    // Sizes are recounted from the rows on the next size_bits (decoding stays one pass).
    stats_.reset();
    mark_inexact();
}

template class stdBaseIntCompressor<intValGet>;
template class stdBaseIntCompressor<addrValGet>;
template class stdBaseIntCompressor<int64ValGet>;

void register_integer_compressors() {
    register_compressor<stdBaseIntCompressor<intValGet>>(family_int32, 1);
    register_compressor<stdBaseIntCompressor<addrValGet>>(family_int32, 2);
    register_compressor<stdBaseIntCompressor<int64ValGet>>(family_int64, 1);
    register_compressor<stdInt64Compressor7>(family_int64, 2);
}

}  // namespace kvd
