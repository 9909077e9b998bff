// The column compressor set of a node, and what the engine knows of a column compressor.
//
// Every node of a stored table section keeps its rows column by column, each column coded by a
// compressor, and one more compressor codes the node's row set. The compressors themselves live
// in the compressor library (db/compress), which builds on this engine; the engine therefore
// knows them only through the interface `stdACompressor` below and creates them through a
// creator function that the compressor library installs (install_compressor_factory there).
#pragma once

#include "db/engine/row.h"

#include <cstdint>
#include <type_traits>

namespace kvd {

class arena_t;
class bit_writer_t;
class bit_reader_t;
class page_cache_t;
class row_layout_t;
class server_trx_t;

// The node a compressor reads its column from, owned by the B-tree node.
struct node_view_t {
    std::uint32_t row_count = 0;
    row_t** rows = nullptr;            // row_count row pointers in key order
    std::uint8_t leading_link = 0;     // the first entry is a link, not a data row
    const row_layout_t* layout = nullptr;
    // Where blob-family compressors keep values too large for the node: the storage's page cache
    // (and through it the storage and its page size), the transaction every page operation runs
    // in (null outside one) and the node's arena, which holds decoded inline values.
    page_cache_t* cache = nullptr;
    server_trx_t* trx = nullptr;
    arena_t* arena = nullptr;
    // Set only while a node is decoded into rows just initialised for it (and cleared when the
    // decoding ends): every row's bytes lie in one piece, row r's at fresh_data + r * fresh_stride,
    // and while fresh_whole is 1 every data row still holds every column (no bitmap has marked a
    // row absent yet). Decoders may then skip the per-row checks; null/0 means nothing is known.
    std::uint8_t* fresh_data = nullptr;
    std::uint32_t fresh_stride = 0;
    std::uint8_t fresh_whole = 0;
    // Set to 1 by a column decoder that wrote its column's slot in every data row of fresh rows;
    // the node reader clears it before each column.
    std::uint8_t fresh_column_written = 0;

    // Column compressors code the entries from this one on (the link entry is skipped).
    std::uint32_t first_data_row() const { return leading_link && row_count != 0 ? 1 : 0; }
    std::uint32_t data_row_count() const { return row_count - first_data_row(); }
};

// One entry of a B-tree node: the row, then the 32-bit page number of the child below it (the
// address word). The node's row pointers point at the row of an entry, so the address-word
// compressors (the row set of interior nodes) reach the child through the row pointer.
struct node_entry_t {
    row_t row;
    std::uint32_t child = 0;

    // The entry whose row is `r`: every row of a node view lies at the start of an entry.
    static node_entry_t& of(row_t& r) { return *reinterpret_cast<node_entry_t*>(&r); }
};
static_assert(std::is_standard_layout_v<node_entry_t>, "the row starts its entry");

// The value types of the compressor factory, each with its own numbered family (entries 1..N).
enum compressor_family_t : std::int32_t {
    family_int32 = 0,   // 32-bit integer: 1..4
    family_int64 = 1,   // 64-bit integer: 1..3
    family_double = 2,  // 1..2
    family_float = 3,   // 1
    family_string = 4,  // 1..3
    family_blob = 5,    // 1..3
    family_rect = 6,    // 1..2
    family_shape = 7,   // 1..3
    family_count = 8,
};

// Largest entry number of each family.
inline constexpr std::int32_t family_size[family_count] = {4, 3, 2, 1, 3, 3, 2, 3};

// The operations every column compressor offers, in the order of its virtual table. "Row" is a
// position in the node's row-pointer array; sizes are in bits and include the compressor index
// written in front of the column.
class stdACompressor {
public:
    stdACompressor() = default;
    stdACompressor(const stdACompressor&) = delete;
    stdACompressor& operator=(const stdACompressor&) = delete;

    virtual std::int32_t index() const = 0;
    // Rebuilds the object in place as entry `index` of its own family, keeping column and
    // section; nothing when the index is its own. Raises the engine error, leaving the object as
    // it was, for an index outside the family or an entry that is not built.
    virtual void switch_to(std::int32_t index) = 0;
    virtual void set_column(std::uint32_t column) = 0;
    virtual void set_section(node_view_t* section) = 0;
    virtual std::int32_t append(std::uint32_t row) = 0;
    virtual std::int32_t append_saved(std::uint32_t row) = 0;
    virtual std::int32_t insert(std::uint32_t row) = 0;
    virtual std::int32_t remove(std::uint32_t row) = 0;
    virtual std::int32_t size_without(std::uint32_t row) = 0;
    virtual void undo_append(std::uint32_t row, bool restore) = 0;
    virtual void clear() = 0;
    virtual void hook() = 0;
    virtual void encode(bit_writer_t& writer) = 0;
    virtual void decode(bit_reader_t& reader) = 0;
    virtual void reset_statistics() = 0;
    virtual void copy_statistics(const stdACompressor& other) = 0;
    virtual void rows_changed(std::uint32_t row, bool split) = 0;
    virtual std::int32_t size_bits() = 0;
    virtual std::int32_t final_size_bits() = 0;
    virtual std::int32_t fullReCalc() = 0;
    virtual std::int32_t last_size_bits() const = 0;
    virtual ~stdACompressor() = default;
};

// Builds a new compressor of a family entry in zeroed engine-heap memory (kvd_alloc) large
// enough for the largest class of its family, so that switch_to can rebuild it in place. The
// set destroys it with its destructor and kvd_free. Raises the engine error for an entry that
// does not exist or is not built.
using compressor_creator_t = stdACompressor* (*)(compressor_family_t family, std::int32_t index);
// Installed by the compressor library; until then create_compressors raises
// "compressor factory not installed".
void set_compressor_creator(compressor_creator_t creator);
compressor_creator_t compressor_creator();

struct compressor_choice_t {
    compressor_family_t family;
    std::int32_t index;
    bool operator==(const compressor_choice_t&) const = default;
};

// The compressor a column starts with, by compression mode (1, 2, 3) and column type code
// (1 to 12, normalised or not). Raises "illegal compression mode" or "unsupported type".
compressor_choice_t column_compressor_choice(std::int32_t mode, std::int32_t type);
// The row-set compressor: modes 2 and 3 entry 4 of the 32-bit family; mode 1 entry 2 with at
// least one column, entry 1 without.
compressor_choice_t row_set_compressor_choice(std::int32_t mode, std::uint32_t column_count);

}  // namespace kvd
