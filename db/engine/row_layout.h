// kvd::row_layout_t: the slots of the rows of a table section, an index or a relation.
//
// A row holds one slot per column at fixed offsets, the running sum of the slot widths in column
// order (every width is a multiple of 8, so every slot is 8-byte aligned):
//
//     type (normalised)            slot                                       width
//     3  integers (codes 1 to 4)   signed 64-bit integer                          8
//     6  reals (codes 5 and 6)     real_slot_t: value, grid index, residual      24
//     7  string                    str_value_t                                   16
//     8  shape                     shape_handle_t                                96
//     9  blob, 12 serialised obj.  blob_handle_t                                 48
//     10 raster                    raster_handle_t                               96
//     11 rect                      spatial_key_t                                 40
//
// A type code outside 1 to 12 gets no slot (width 0) and no functions.
#pragma once

#include "db/engine/row.h"
#include "db/engine/shape_slot.h"
#include "db/engine/slots.h"
#include "db/engine/spatial_key.h"

#include <cstdint>
#include <vector>

namespace kvd {

class arena_t;
class stdACompressor;
struct node_view_t;

// Slot of a real column. The grid index and residual belong to the real-number compressors,
// which fill them before they use them.
struct real_slot_t {
    double value;
    std::int64_t grid_index;
    std::int64_t residual;
};

// Compression modes of a layout (which compressor each column starts with).
inline constexpr std::int32_t compression_mode_1 = 1;
inline constexpr std::int32_t compression_mode_default = 2;
inline constexpr std::int32_t compression_mode_3 = 3;

// The column functions; slots are addressed as raw row bytes.
using slot_init_t = void (*)(void* slot);
using slot_destroy_t = void (*)(void* slot);
using slot_copy_t = void (*)(void* target, const void* source, bool deep);
using slot_copy_to_arena_t = void (*)(void* target, const void* source, arena_t* arena);
using slot_copy_with_arena_t = void (*)(void* target, const void* source, arena_t* arena, bool deep);
using slot_compare_t = int (*)(const void* a, const void* b);

// Integer codes 1 to 4 become 3, real codes 5 and 6 become 6; other codes stay.
std::int32_t normalise_column_type(std::int32_t code);
// Bytes of the slot of a (normalised or not) type code; 0 outside 1 to 12.
std::uint32_t slot_width(std::int32_t code);

class row_layout_t {
public:
    // Largest row, in bytes: rows keep their size in 16 bits.
    static constexpr std::uint32_t max_row_size = 65535;
    // Largest column count: rows count their present columns in 8 bits.
    static constexpr std::uint32_t max_columns = 255;

    // Builds the layout; compression mode 2. Raises "too many columns" when count exceeds 255
    // and "row too large" when the slots do not fit in 65535 bytes.
    row_layout_t(std::uint32_t count, const std::int32_t* type_codes);
    row_layout_t(const row_layout_t&) = delete;
    row_layout_t& operator=(const row_layout_t&) = delete;
    ~row_layout_t() = default;

    std::uint32_t count() const { return count_; }
    std::uint32_t row_size() const { return row_size_; }
    std::uint32_t offset(std::uint32_t i) const { return i < count_ ? offsets_[i] : 0; }
    // The normalised type code of column i, 0 for i >= count.
    std::int32_t column_type(std::uint32_t i) const { return i < count_ ? types_[i] : 0; }
    std::int32_t compression_mode() const { return mode_; }
    // Only 1, 2 and 3 are kept; another value raises "illegal compression mode".
    void set_compression_mode(std::int32_t mode);

    // The address of column i's slot in the row; false when i >= the row's present count (a
    // null value to the compressors). The names tell the caller's expectation only.
    bool get_int(const row_t& row, std::uint32_t i, std::int64_t** out) const;
    bool get_double(const row_t& row, std::uint32_t i, real_slot_t** out) const;
    bool get_string(const row_t& row, std::uint32_t i, str_value_t** out) const;
    bool get_blob(const row_t& row, std::uint32_t i, blob_handle_t** out) const;
    bool get_raster(const row_t& row, std::uint32_t i, raster_handle_t** out) const;
    bool get_shape(const row_t& row, std::uint32_t i, shape_handle_t** out) const;
    bool get_rect(const row_t& row, std::uint32_t i, spatial_key_t** out) const;

    // False when i >= present or the column is not of the setter's type (blob also takes
    // serialised-object columns); otherwise the column's copy with deep = false (blobs, rasters
    // and shapes then share the given value's bytes). set_double leaves grid index and residual.
    bool set_int(row_t& row, std::uint32_t i, std::int64_t value) const;
    bool set_double(row_t& row, std::uint32_t i, double value) const;
    bool set_blob(row_t& row, std::uint32_t i, const blob_handle_t& value) const;
    bool set_raster(row_t& row, std::uint32_t i, const raster_handle_t& value) const;
    bool set_shape(row_t& row, std::uint32_t i, const shape_handle_t& value) const;
    bool set_rect(row_t& row, std::uint32_t i, const spatial_key_t& value) const;
    // The text in UTF-8, owned by the slot.
    bool set_string(row_t& row, std::uint32_t i, const char16_t* text) const;
    // The slot points to the caller's zero-terminated UTF-8 text without owning it.
    bool set_string_utf8(row_t& row, std::uint32_t i, const char* text, arena_t* arena) const;

    // The first non-zero column compare over min(count, a.present, b.present) columns, else 0.
    int compare(const row_t& a, const row_t& b) const;
    // Lexicographic over the shared present columns; when they are all equal the present counts
    // decide, the shorter row being a prefix of the longer.
    bool equal(const row_t& a, const row_t& b) const;
    bool not_equal(const row_t& a, const row_t& b) const;
    bool less(const row_t& a, const row_t& b) const;
    bool less_equal(const row_t& a, const row_t& b) const;
    bool greater_equal(const row_t& a, const row_t& b) const;
    bool greater(const row_t& a, const row_t& b) const;

    // size = the layout's; data allocated when missing (arena, or heap with the heap flag set);
    // zeroed; each present column initialised. Raises "out of memory".
    void init_row(row_t& row, arena_t* arena) const;
    // Destroys each present column and sets present to 0; a row without data is left alone.
    void clear_row(row_t& row) const;
    // The slots of rows about to be dropped with their memory (a node's arena): each present
    // column that can own something destroyed, as clear_row would, a column at a time; the rows'
    // present counts and the destroyed slots are left as they are (nothing reads them again).
    void release_rows(row_t* const* rows, std::uint32_t count) const;
    // No column's slot holds anything to destroy (numbers and rectangles only): a row about to
    // be dropped with its memory needs no clear_row.
    bool plain_slots() const { return owning_.empty(); }
    // Clears the target, gives it data when it has none, present = the source's, then each
    // present column by copy_with_arena (arena given) or copy.
    void copy_row(row_t& target, const row_t& source, arena_t* arena, bool deep) const;
    void set_count(row_t& row, std::uint32_t n) const;
    bool is_present(const row_t& row, std::uint32_t i) const { return i < row.present; }
    // yes raises present to at least i + 1; no lowers it to at most i.
    void set_present(row_t& row, std::uint32_t i, bool yes) const;

    // The column compressor set of a section (compressor_set.h): count + 1 compressors, entry i
    // coding column i and entry count the row set.
    stdACompressor** create_compressors(node_view_t* section) const;
    void free_compressors(stdACompressor*** set) const;

    slot_copy_t copy_function(std::uint32_t i) const { return i < count_ ? copy_[i] : nullptr; }
    slot_copy_to_arena_t copy_to_arena_function(std::uint32_t i) const { return i < count_ ? copy_to_arena_[i] : nullptr; }
    slot_compare_t compare_function(std::uint32_t i) const { return i < count_ ? compare_[i] : nullptr; }

private:
    void* slot(const row_t& row, std::uint32_t i) const { return row.data + offsets_[i]; }
    // Columns compared by the six predicates: min(a.present, b.present), bounded by count.
    int compare_prefix(const row_t& a, const row_t& b) const;

    std::uint32_t count_;
    std::vector<std::int32_t> type_codes_;  // as given
    std::vector<std::int32_t> types_;       // normalised
    std::uint32_t row_size_ = 0;
    std::vector<std::uint32_t> offsets_;
    std::int32_t mode_ = compression_mode_default;
    std::vector<std::uint32_t> owning_;  // columns whose destroy is not a no-op, in order
    std::vector<slot_init_t> init_;
    std::vector<slot_destroy_t> destroy_;
    std::vector<slot_copy_t> copy_;
    std::vector<slot_copy_to_arena_t> copy_to_arena_;
    std::vector<slot_copy_with_arena_t> copy_with_arena_;
    std::vector<slot_compare_t> compare_;
};

// Layouts built once for the indexes of the catalogue (function-local statics, destroyed at
// exit).
enum class fixed_layout_t {
    spatial_index,        // rect, 64-bit integer
    routing_eight_ints,   // eight ints
    routing_six_ints,     // six ints
    routing_id_int_int,   // 64-bit integer, int, int
    routing_id_int_a,     // 64-bit integer, int
    routing_id_int_b,     // 64-bit integer, int
    routing_search,       // int, 64-bit integer, double, double, int
    fulltext_index,       // int, int, 64-bit integer, int, int
    fulltext_string_a,    // string, int
    fulltext_string_b,    // string, int
    fulltext_int_string,  // int, string, int
    fulltext_int_id_int,  // int, 64-bit integer, int
    fulltext_search,      // int, 64-bit integer
    int_int,              // int, int (not used)
    int_id,               // int, 64-bit integer (not used)
};
const row_layout_t& fixed_layout(fixed_layout_t which);

}  // namespace kvd
