// Fixed-width integer compressors: 32-bit and 64-bit integer columns and the row set of interior
// nodes, each a presence bitmap and a value statistics run (value_stats.h).
//
// Stored column, after the compressor index:
//     presence bitmap with its own index      (presence_bits.h; every row absent: the column ends)
//     value run header                        (value_stats.h; width field 6 bits, 7 in index 2
//                                              of the 64-bit family)
//     one coded entry per present row, in node order
//
//     class                               family, index   coded number of a row
//     stdBaseIntCompressor<intValGet>     int32, 1        low 32 bits of the integer slot
//     stdBaseIntCompressor<addrValGet>    int32, 2        the entry's 32-bit child page, for every
//                                                         entry including the link, all present
//     stdBaseIntCompressor<int64ValGet>   int64, 1        the 64-bit integer slot
//     stdInt64Compressor7                 int64, 2        the same, width field of 7 bits
//
// A 64-bit run that needs width 64 does not fit index 1's width field: encoding it raises
// "value run too wide for its width field". The node writer settles each column with
// final_size_bits first, which turns such an index 1 object into index 2.
#pragma once

#include "db/compress/compressor.h"
#include "db/compress/presence_bits.h"
#include "db/compress/value_stats.h"
#include "db/engine/row_layout.h"
#include "db/runtime/error.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace kvd {

static_assert(std::endian::native == std::endian::little, "slots are read as little-endian words");

// Getters: which number of a row a compressor codes, and where it lives. The 32-bit ones read
// the first four bytes of their slot.
struct word32_get {
    using value_t = std::int32_t;
    using stats_t = value_stats32_t;
    static constexpr compressor_family_t family = family_int32;
    static std::int64_t load(const void* slot) {
        std::int32_t v;
        std::memcpy(&v, slot, sizeof v);
        return v;
    }
};

// The slot of a row's column as the layout's getters (get_int, get_string, ...) find it (null
// when the row does not hold the column); inline, as decoding asks it for every row of a node.
inline void* column_slot(const node_view_t& view, std::uint32_t row, std::uint32_t column) {
    const row_t& r = *view.rows[row];
    if (column >= r.present || column >= view.layout->count() || r.data == nullptr) return nullptr;
    return r.data + view.layout->offset(column);
}

// The column_slot of every row from `first` on that has one, in row order, into `out` (room for
// every row); returns how many. The layout's count and offset are read once, not per row.
inline std::size_t gather_column_slots(const node_view_t& view, std::uint32_t first, std::uint32_t column,
                                       void** out) {
    if (column >= view.layout->count()) return 0;
    const std::uint32_t offset = view.layout->offset(column);
    row_t* const* const rows = view.rows;
    const std::uint32_t count = view.row_count;
    std::size_t held = 0;
    for (std::uint32_t r = first; r < count; ++r) {
        const row_t& row = *rows[r];
        if (column < row.present && row.data != nullptr) out[held++] = row.data + offset;
    }
    return held;
}

struct intValGet : word32_get {
    static constexpr std::int32_t std_index = 1;
    static constexpr std::int32_t numlen_index = 3;
    static constexpr bool every_entry = false;
    static constexpr std::size_t slot_bytes = 8;  // bytes store writes
    // The slot of the row's number (its low 32 bits first), null when the row has none.
    static void* slot(const node_view_t& view, std::uint32_t row, std::uint32_t column) {
        return column_slot(view, row, column);
    }
    // Sign-extended into the 64-bit slot, so that the engine reads the value itself back.
    static void store(void* slot, std::int64_t v) {
        const std::int64_t x = static_cast<std::int32_t>(v);
        std::memcpy(slot, &x, sizeof x);
    }
};

struct addrValGet : word32_get {
    static constexpr std::int32_t std_index = 2;
    static constexpr std::int32_t numlen_index = 4;
    static constexpr bool every_entry = true;
    static constexpr std::size_t slot_bytes = 4;
    static void* slot(const node_view_t& view, std::uint32_t row, std::uint32_t column);
    static void store(void* slot, std::int64_t v) {
        const std::uint32_t x = static_cast<std::uint32_t>(v);
        std::memcpy(slot, &x, sizeof x);
    }
};

struct int64ValGet {
    using value_t = std::int64_t;
    using stats_t = value_stats64_t;
    static constexpr compressor_family_t family = family_int64;
    static constexpr std::int32_t std_index = 1;
    static constexpr std::int32_t numlen_index = 3;
    static constexpr bool every_entry = false;
    static constexpr std::size_t slot_bytes = 8;
    static void* slot(const node_view_t& view, std::uint32_t row, std::uint32_t column) {
        return column_slot(view, row, column);
    }
    static std::int64_t load(const void* slot) {
        std::int64_t v;
        std::memcpy(&v, slot, sizeof v);
        return v;
    }
    static void store(void* slot, std::int64_t v) { std::memcpy(slot, &v, sizeof v); }
};

// The first entry a getter codes: the link entry is skipped unless the getter takes every entry.
template <typename G>
std::uint32_t first_coded_row(const node_view_t& view) {
    return G::every_entry ? 0 : view.first_data_row();
}

// Reads the presence bitmap of a getter's column; false when no row has a value. Every entry has
// an address word, so the address getters accept only the bitmap that says "none absent", and do
// not apply it to the rows (the row-set column lies beyond the layout's columns).
template <typename G>
bool read_presence(presence_bits_t& presence, bit_reader_t& reader) {
    if (!G::every_entry) return presence.read_with_index(reader);
    presence->reset();
    const std::uint32_t index = reader.get_varint();
    if ((index != 1 && index != 2) || reader.get_bits(1) != 0) throw_engine_error("row set: entries without an address");
    return true;
}

// Bits the bitmap takes when written: an empty node still writes its "none absent" bit.
inline std::int32_t written_presence_bits(const bitCompressor& presence) {
    return presence.count() == 0 ? presence.index_bits() + 1 : presence.size_bits();
}

template <typename G>
class stdBaseIntCompressor : public stdCompressor {
public:
    using stats_t = typename G::stats_t;

    stdBaseIntCompressor() : stdBaseIntCompressor(6) {}

    std::int32_t index() const override { return G::std_index; }
    void set_column(std::uint32_t column) override;
    void set_section(node_view_t* section) override;
    std::int32_t append(std::uint32_t row) override;
    std::int32_t append_saved(std::uint32_t row) override;
    std::int32_t insert(std::uint32_t row) override;
    std::int32_t remove(std::uint32_t row) override;
    std::int32_t size_without(std::uint32_t row) override;
    void undo_append(std::uint32_t row, bool restore) override;
    void clear() override { reset_statistics(); }
    // The statistics are rebuilt from the rows first, so the run holds what the rows hold.
    void encode(bit_writer_t& writer) override;
    void decode(bit_reader_t& reader) override;
    void reset_statistics() override;
    void rows_changed(std::uint32_t row, bool split) override;
    // The size the column is written with. A 64-bit run needing width 64 does not fit index 1's
    // width field: the object becomes index 2 (the same column with a 7-bit field), so that a
    // column read back as index 1 still takes any value; it must not be used through `this`
    // afterwards, only through the caller's pointer (as after switch_to).
    std::int32_t final_size_bits() override;
    std::int32_t fullReCalc() override;

    const stats_t& statistics() const { return stats_; }
    const bitCompressor& presence() const { return *presence_.get(); }

protected:
    explicit stdBaseIntCompressor(std::int32_t width_bits);

private:
    void* slot(std::uint32_t row) const { return G::slot(*section_, row, column_); }
    template <typename Op>
    std::int32_t count_row(std::uint32_t row, Op op);

    stats_t stats_;
    presence_bits_t presence_;
};

// The 64-bit integer column with a 7-bit width field, which holds width 64.
class stdInt64Compressor7 : public stdBaseIntCompressor<int64ValGet> {
public:
    stdInt64Compressor7() : stdBaseIntCompressor<int64ValGet>(7) {}
    std::int32_t index() const override { return 2; }
};

// Reads integers one at a time from a coded block (the shape reader's view of an integer coder).
class generalIntCompressor {
public:
    virtual ~generalIntCompressor() = default;
    virtual void read_header(bit_reader_t& reader) = 0;
    virtual void read_value(bit_reader_t& reader, std::int32_t& out) = 0;
};

// A 32-bit value statistics run read through generalIntCompressor (no encoding side).
class generalStdIntComp : public generalIntCompressor {
public:
    void read_header(bit_reader_t& reader) override { stats_.read_header(reader); }
    void read_value(bit_reader_t& reader, std::int32_t& out) override {
        // Decoded into a member: the coder keeps a reference to the last value's slot.
        stats_.read_values(reader, &last_, 1, sizeof last_);
        out = last_;
    }

private:
    value_stats32_t stats_;
    std::int32_t last_ = 0;
};

extern template class stdBaseIntCompressor<intValGet>;
extern template class stdBaseIntCompressor<addrValGet>;
extern template class stdBaseIntCompressor<int64ValGet>;

// Registers the four classes in the factory.
void register_integer_compressors();

}  // namespace kvd
