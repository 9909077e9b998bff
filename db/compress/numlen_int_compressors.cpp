#include "db/compress/numlen_int_compressors.h"

#include <type_traits>

namespace kvd {

template <typename G>
generalNumlenCompressor<G>::generalNumlenCompressor()
    : stdCompressor(G::family), coder_(coder_width), presence_(1) {
    // The coder is new (as resetAll leaves it): only the column's own state is reset.
    reset_own();
}

template <typename G>
void generalNumlenCompressor<G>::set_column(std::uint32_t column) {
    column_ = column;
    presence_->column = column;
}

template <typename G>
void generalNumlenCompressor<G>::set_section(node_view_t* section) {
    section_ = section;
    presence_->set_section(section);
}

template <typename G>
void generalNumlenCompressor<G>::reset_statistics() {
    // resetAll empties the tables and counts set_width would make afresh; only a change of
    // width needs them sized again (every node decode comes here).
    if (coder_.width() != coder_width) coder_.set_width(coder_width);
    coder_.resetAll();
    reset_own();
}

template <typename G>
void generalNumlenCompressor<G>::reset_own() {
    presence_->reset();
    size_bits_ = empty_column_bits;
    exact_ = 1;
    first_ = 0;
    first_bits_ = 0;
}

template <typename G>
void generalNumlenCompressor<G>::clear() {
    // Everything the counted rows left goes, the codes built from them too: the rows counted
    // next (a node's entries counted again without one) are priced as by a new column.
    reset_statistics();
}

template <typename G>
void generalNumlenCompressor<G>::copy_statistics(const stdACompressor& other) {
    if (const auto* same = dynamic_cast<const generalNumlenCompressor*>(&other)) coder_.copyFrom(same->coder_);
}

template <typename G>
std::int32_t generalNumlenCompressor<G>::append(std::uint32_t row) {
    const void* v = slot(row);
    if (v == nullptr) {
        presence_->add_bit(false);
    } else if (first_bits_ == 0) {
        first_ = G::load(v);
        coder_.set_previous(first_);
        first_bits_ = NumlenCompressor::varintBits64(first_);
        presence_->add_bit(true);
    } else {
        coder_.addValue64(G::load(v));
        presence_->add_bit(true);
    }
    size_bits_ = estimate(coder_.estimate()) + presence_->size_bits();
    return size_bits_;
}

template <typename G>
std::int32_t generalNumlenCompressor<G>::insert(std::uint32_t row) {
    const void* v = slot(row);
    if (v == nullptr || first_bits_ == 0) return append(row);
    bool preceded = false;
    for (std::uint32_t r = first_coded_row<G>(*section_); r < row && !preceded; ++r) preceded = slot(r) != nullptr;
    const std::int64_t x = G::load(v);
    if (preceded) {
        coder_.addAbsolute64(x);
    } else {
        // The new row comes before every present one: it becomes the first value.
        coder_.addAbsolute64(first_);
        first_ = x;
        first_bits_ = NumlenCompressor::varintBits64(first_);
    }
    presence_->add_bit(true);
    size_bits_ = estimate(coder_.estimate()) + presence_->size_bits();
    return size_bits_;
}

template <typename G>
std::int32_t generalNumlenCompressor<G>::remove(std::uint32_t row) {
    const void* v = slot(row);
    if (v != nullptr) {
        coder_.removeAbsolute64(G::load(v));
        presence_->remove_bit(true);
    } else {
        presence_->remove_bit(false);
    }
    // `first` may now be stale; encoding takes it from the rows again.
    size_bits_ = estimate(coder_.estimate()) + presence_->size_bits();
    return size_bits_;
}

template <typename G>
void generalNumlenCompressor<G>::undo_append(std::uint32_t row, bool) {
    presence_->remove_bit(slot(row) != nullptr);
    mark_inexact();
}

template <typename G>
std::vector<std::int64_t> generalNumlenCompressor<G>::gather() {
    presence_->reset();
    std::vector<std::int64_t> values;
    const node_view_t& view = *section_;
    for (std::uint32_t r = first_coded_row<G>(view); r < view.row_count; ++r) {
        const void* v = slot(r);
        presence_->add_bit(v != nullptr);
        if (v != nullptr) values.push_back(G::load(v));
    }
    return values;
}

template <typename G>
std::int32_t generalNumlenCompressor<G>::fullReCalc() {
    const std::vector<std::int64_t> values = gather();
    exact_ = 1;
    if (values.empty()) {
        first_ = 0;
        first_bits_ = 0;
        coder_.resetBlock(0, 0);
        const std::int32_t block = coder_.finishBlock();
        // An empty node's bitmap says "none absent", so a first value and an empty block follow.
        size_bits_ = index_bits() + written_presence_bits(*presence_.get()) +
                     (presence_->count() == 0 ? NumlenCompressor::varintBits64(0) + block : 0);
        return size_bits_;
    }
    first_ = values[0];
    first_bits_ = NumlenCompressor::varintBits64(first_);
    const std::int64_t* rest = values.data() + 1;
    const std::size_t n = values.size() - 1;
    coder_.resetBlock(NumlenCompressor::truncated_mean(rest, n, coder_width), first_);
    for (std::size_t i = 0; i < n; ++i) coder_.countValue(rest[i]);
    size_bits_ = estimate(coder_.finishBlock()) + presence_->size_bits();
    return size_bits_;
}

template <typename G>
void generalNumlenCompressor<G>::encode(bit_writer_t& writer) {
    fullReCalc();
    if (!presence_.write_with_index(writer)) return;
    writer.put_svarint64(first_);
    coder_.writeHeader(writer);
    coder_.set_previous(first_);
    const node_view_t& view = *section_;
    bool first_seen = false;
    for (std::uint32_t r = first_coded_row<G>(view); r < view.row_count; ++r) {
        const void* v = slot(r);
        if (v == nullptr) continue;
        if (first_seen) coder_.encodeValue64(writer, G::load(v));
        first_seen = true;
    }
}

template <typename G>
void generalNumlenCompressor<G>::decode(bit_reader_t& reader) {
    reset_statistics();
    if (read_presence<G>(presence_, reader)) {
        const std::int64_t first = reader.get_svarint64();
        coder_.readHeader(reader);
        coder_.set_previous(first);
        const node_view_t& view = *section_;
        if constexpr (!G::every_entry && G::slot_bytes == 8) {
            // Fresh rows whose every data row holds the column (this column's bitmap said none
            // is absent): the slots lie at a fixed stride, and the values go straight there.
            if (std::uint8_t* const fresh = fresh_slots(presence_->absent() == 0); fresh != nullptr) {
                const std::uint32_t from = view.first_data_row();
                if (from < view.row_count) {
                    std::uint8_t* at = fresh + std::size_t{from} * view.fresh_stride;
                    G::store(at, first);
                    coder_.decodeRun64(reader, at + view.fresh_stride,
                                       static_cast<std::int32_t>(view.row_count - from - 1), view.fresh_stride);
                }
                section_->fresh_column_written = 1;
                mark_inexact();
                return;
            }
        }
        // Room for every row, of which the first `held` are the rows that hold a value: no
        // growth check per row, and nothing written twice.
        if (decode_room_ < view.row_count) {
            decode_slots_.reset(new void*[view.row_count]);
            decode_room_ = view.row_count;
        }
        void** const slots = decode_slots_.get();
        std::size_t held = 0;
        if constexpr (std::is_same_v<G, intValGet> || std::is_same_v<G, int64ValGet>) {
            // Their slot is column_slot: gathered in one pass with the layout read once.
            held = gather_column_slots(view, first_coded_row<G>(view), column_, slots);
        } else {
            for (std::uint32_t r = first_coded_row<G>(view); r < view.row_count; ++r)
                if (void* v = slot(r)) slots[held++] = v;
        }
        if (held != 0) {
            G::store(slots[0], first);
            if constexpr (G::slot_bytes == 8) {
                // The coder's values are the slots' 64-bit contents (32-bit ones sign-extended).
                coder_.decodeIntoSlots64(reader, slots + 1, held - 1);
            } else {
                std::vector<std::int64_t>& values = decoded_;
                values.resize(held - 1);
                coder_.decodeValues64(reader, values.data(), values.size());
                for (std::size_t i = 0; i < values.size(); ++i) G::store(slots[i + 1], values[i]);
            }
        }
    }
    // Sizes are recounted from the rows on the next size_bits (decoding stays one pass).
    mark_inexact();
}

template class generalNumlenCompressor<intValGet>;
template class generalNumlenCompressor<addrValGet>;
template class generalNumlenCompressor<int64ValGet>;

void register_numlen_integer_compressors() {
    register_compressor<generalNumlenCompressor<intValGet>>(family_int32, 3);
    register_compressor<generalNumlenCompressor<addrValGet>>(family_int32, 4);
    register_compressor<generalNumlenCompressor<int64ValGet>>(family_int64, 3);
}

}  // namespace kvd
