// kvd::stdCompressor, the base of every column compressor, and the compressor factory.
//
// Stored column (within a node's bit stream, columns back to back without alignment, the
// row-set compressor's column last):
//     put_varint(compressor index)  then the compressor's own data as its encode writes it
//
// Factory: one table per value type (compressor_family_t of db/engine/compressor_set.h),
// entries 1..N, each the constructor of one compressor class; entry 0 has none:
//
//     family      1                              2                          3                                4
//     int32       stdBaseIntCompressor<intValGet> stdBaseIntCompressor<addrValGet> generalNumlenCompressor<intValGet> generalNumlenCompressor<addrValGet>
//     int64       stdBaseIntCompressor<int64ValGet> stdInt64Compressor7     generalNumlenCompressor<int64ValGet>
//     double      stdDblCompressor<baseDoubleData> NumlenDblCompressor
//     float       stdDblCompressor<dbl2FloatData>
//     string      huffStringCompressor           stdStringCompressor        BWTCompressor
//     blob        stdBlobCompressor              stdRasterCompressor        multibandRasterCompressor
//     rect        stdRcCompressor                nlRcCompressor
//     shape       stdShapeCompressor             huffShapeCompressor        stdShapeCompressor1
//
// An entry whose class is not registered is "not built": building it raises
// "compressor not built: <class name>". A compressor object always gets room for
// compressor_object_bytes, so that switch_to can rebuild it in place as any class.
#pragma once

#include "db/compress/bit_stream.h"
#include "db/engine/compressor_set.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace kvd {

// Room given to every compressor object (the largest class of any family must fit).
inline constexpr std::size_t compressor_object_bytes = 2048;

// The size in bits of a column holding nothing but its compressor index (a one-group index).
inline constexpr std::int32_t empty_column_bits = 8;

// The size a compressor reports from size_without when it cannot tell (0x20000 bits).
inline constexpr std::int32_t unknown_size_bits = 0x20000;

class stdCompressor : public stdACompressor {
public:
    explicit stdCompressor(compressor_family_t family) : family_(family) {}

    compressor_family_t family() const { return family_; }
    std::uint32_t column() const { return column_; }
    node_view_t* section() const { return section_; }
    bool exact() const { return exact_ != 0; }

    // Rebuilds this object in place as entry `index` of its family (see stdACompressor). The
    // entry is checked before anything is destroyed, so a bad index leaves the object intact.
    // An entry whose class works on slots of another type than the column's is a bad index too:
    // 32-bit integer entries 1 and 3 need an integer column (or none, for the row set of a layout
    // without columns) and are refused to a row set coding child pages (entry 2 or 4) over a
    // layout with columns, blob entry 1 needs a blob or serialised-object column, blob entries 2
    // and 3 a raster column. Should the new class fail to build (out of memory), the object is
    // rebuilt as its former class with fresh statistics and the error raised again.
    void switch_to(std::int32_t index) override;
    void set_column(std::uint32_t column) override { column_ = column; }
    void set_section(node_view_t* section) override { section_ = section; }
    std::int32_t size_without(std::uint32_t) override { return unknown_size_bits; }
    void hook() override {}
    void reset_statistics() override {
        size_bits_ = empty_column_bits;
        exact_ = 1;
    }
    void copy_statistics(const stdACompressor&) override {}
    void rows_changed(std::uint32_t, bool) override {}
    // The stored size while the statistics are exact; otherwise a full recalculation from every
    // row of the node, which makes them exact again. Sizes include the index in front.
    std::int32_t size_bits() override { return exact_ ? size_bits_ : fullReCalc(); }
    std::int32_t final_size_bits() override { return size_bits(); }
    std::int32_t last_size_bits() const override { return size_bits_; }
    ~stdCompressor() override {
        size_bits_ = empty_column_bits;
        exact_ = 1;
    }

protected:
    // Bits of this class's index in front of the column.
    std::int32_t index_bits() const { return varint_bits(static_cast<std::uint32_t>(index())); }
    // For an operation that cannot keep the size from the statistics: the next size_bits
    // recalculates from all rows.
    void mark_inexact() { exact_ = 0; }
    // This column's slot in row 0 of a node's fresh rows (node_view_t), when its decoder may
    // write every data row's slot by stride: the rows are fresh and `none_absent` (the column's
    // bitmap marked no row absent). Null otherwise. Row r's slot is r * fresh_stride further.
    std::uint8_t* fresh_slots(bool none_absent) const;

    std::uint8_t exact_ = 1;                    // 0: the next size_bits recalculates from all rows
    std::uint32_t column_ = 0;
    std::int32_t size_bits_ = empty_column_bits;  // index included
    node_view_t* section_ = nullptr;

private:
    compressor_family_t family_;
};

// Builds a compressor in memory of compressor_object_bytes; returns it.
using compressor_constructor_t = stdACompressor* (*)(void* memory);

struct compressor_entry_t {
    compressor_constructor_t construct;  // null: not built
    const char* name;                    // the class name
};

// The entry of a family and index; raises "illegal compressor index" for an index outside
// 1..N of the family (or an unknown family).
const compressor_entry_t& compressor_factory_entry(compressor_family_t family, std::int32_t index);
// Registers a constructor for an entry (replacing what was there); the index must exist.
void register_compressor_entry(compressor_family_t family, std::int32_t index, compressor_constructor_t construct);

template <typename T>
stdACompressor* construct_compressor(void* memory) {
    static_assert(sizeof(T) <= compressor_object_bytes, "compressor class larger than its room");
    static_assert(alignof(T) <= alignof(std::max_align_t), "compressor class over-aligned");
    return memory != nullptr ? new (memory) T() : nullptr;
}
template <typename T>
void register_compressor(compressor_family_t family, std::int32_t index) {
    register_compressor_entry(family, index, &construct_compressor<T>);
}

// Builds entry `index` of `family` in `memory`; raises for a bad index or an entry not built.
stdACompressor* build_compressor(compressor_family_t family, std::int32_t index, void* memory);
// A new compressor in zeroed engine-heap memory of compressor_object_bytes (freed with its
// destructor and kvd_free, as the column compressor set does).
stdACompressor* create_compressor(compressor_family_t family, std::int32_t index);
// Installs create_compressor as the engine's compressor creator. Called once at start-up.
void install_compressor_factory();

// The pages of the page chains that hold the node's values of one column (blob, serialised-object,
// raster and shape columns whose values went to pages), each once, read for the transaction. The
// column's compressor in the node decides the chains' geometry. A chain that cannot be walked
// whole (damaged) adds no page. Whoever frees a tree's nodes frees these with them: nothing else
// names them.
std::vector<std::uint32_t> column_chain_pages(const stdACompressor* compressor, const node_view_t& view,
                                              std::uint32_t column, page_cache_t& cache, server_trx_t* trx);

// Reads one stored column: its index, a change of class when the index differs, empty
// statistics, then the column's data. The reader is left after the column.
void read_stored(stdACompressor& compressor, bit_reader_t& reader);
// Writes one column: its index, then the compressor's data.
void write_stored(stdACompressor& compressor, bit_writer_t& writer);

}  // namespace kvd
