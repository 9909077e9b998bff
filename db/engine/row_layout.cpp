/*
 * Turns a list of column type codes into slot offsets and per-column function tables, then drives
 * rows through those tables. The constructor normalises each code, looks it up in slot_kind and
 * stores the functions found by column index, so copying, comparing and destroying a row need no
 * switch on types. A row goes through init_row before its slots are used, and through clear_row or
 * release_rows before its memory is dropped if slots may own bytes. The row's present count bounds
 * the columns these operations touch. Ownership is recorded in the row and its slots, not in the
 * layout, whose tables stay fixed after construction.
 */
#include "db/engine/row_layout.h"

#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace kvd {

namespace {

// Views raw row bytes as a typed slot without any check: the caller must have picked the type that
// belongs to the column.
template <typename T>
T& as(void* slot) {
    return *static_cast<T*>(slot);
}
template <typename T>
const T& as(const void* slot) {
    return *static_cast<const T*>(slot);
}

// --- integers ---
void nothing(void*) {}
// The unused flag only fits the slot_copy_t signature: a number has no bytes elsewhere, so deep
// and shallow copies are the same.
void int_copy(void* t, const void* s, bool) { std::memcpy(t, s, sizeof(std::int64_t)); }
void int_copy_to_arena(void* t, const void* s, arena_t*) { int_copy(t, s, false); }
void int_copy_with_arena(void* t, const void* s, arena_t*, bool) { int_copy(t, s, false); }
// Compares instead of subtracting, because the difference of two 64-bit values can overflow, as
// with the smallest value and 1.
int int_compare(const void* a, const void* b) {
    const std::int64_t x = as<std::int64_t>(a), y = as<std::int64_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// --- reals ---
void real_copy(void* t, const void* s, bool) { std::memcpy(t, s, sizeof(real_slot_t)); }
void real_copy_to_arena(void* t, const void* s, arena_t*) { real_copy(t, s, false); }
void real_copy_with_arena(void* t, const void* s, arena_t*, bool) { real_copy(t, s, false); }
int real_compare(const void* a, const void* b) {
    // NaN sorts after every number and ties with any other NaN, so that keys holding it keep one
    // total order and sorts, merges and seeks agree on where it stands.
    const double x = as<real_slot_t>(a).value, y = as<real_slot_t>(b).value;
    // NaN has to be handled before the subtraction: a difference with NaN is neither below nor
    // above 0 and would tie with every number. Here 1.0 against NaN gives -1, NaN against 1.0
    // gives 1.
    const bool x_nan = std::isnan(x), y_nan = std::isnan(y);
    if (x_nan || y_nan)
        return x_nan == y_nan ? 0 : (x_nan ? 1 : -1);
    // The sign of the difference in extended precision (infinities of one sign tie).
    const long double d = static_cast<long double>(x) - y;
    if (d < 0) return -1;
    if (d > 0) return 1;
    return 0;
}

// --- strings ---
void str_init(void* s) { std::memset(s, 0, sizeof(str_value_t)); }
// release_rows recognises text columns by the address of this function, so a string kind with
// another destroy function would lose the shortcut there.
void str_destroy(void* s) { as<str_value_t>(s).free_data(); }
// Both paths leave the target with a pointer, a length and an ownership flag that belong together.
// A null source always takes the first path, even when deep, so there is nothing to allocate for
// it.
void str_copy_with_arena(void* t, const void* s, arena_t* arena, bool deep) {
    // Copying a slot onto itself must stop here, since the code below frees the target's text and
    // the source would be the same slot.
    if (t == s) return;
    str_value_t& target = as<str_value_t>(t);
    const str_value_t& source = as<str_value_t>(s);
    if (!deep || source.data == nullptr) {
        // keep_own_bytes needs the target's old pointer and flag, so it runs before free_data, and
        // its result becomes the slot's flag only after the old text has been dealt with.
        const std::uint8_t kept = keep_own_bytes(target.data, target.owned, source.data);
        target.free_data();
        target.length = source.length;
        target.data = source.data;
        target.owned = kept;
        return;
    }
    // The source may share the target's own text (a shallow view of it): it is copied before
    // it is freed.
    std::uint8_t owned = 0;
    // If this copy raises, the target has not been touched yet, which is what the catch block in
    // copy_row counts on.
    const auto* copy = reinterpret_cast<const char*>(slot_copy_bytes(source.data, source.length, arena, owned));
    const std::uint32_t length = source.length;
    target.free_data();
    target.data = copy;
    target.length = length;
    target.owned = owned;
}
void str_copy(void* t, const void* s, bool deep) { str_copy_with_arena(t, s, nullptr, deep); }
// Has no deep flag: text that is not null gets copied, while a null source leaves the target empty
// with `owned` 0.
void str_copy_to_arena(void* t, const void* s, arena_t* arena) {
    if (t == s) return;
    str_value_t& target = as<str_value_t>(t);
    const str_value_t& source = as<str_value_t>(s);
    // Copied before the target's own text is freed: the source may be a shallow view of it.
    std::uint8_t owned = 0;
    const char* copy = source.data == nullptr
                           ? nullptr
                           : reinterpret_cast<const char*>(arena_copy_bytes(source.data, source.length, arena, owned));
    target.free_data();
    target.length = source.length;
    target.data = copy;
    target.owned = owned;
}
int str_compare(const void* a, const void* b) { return str_value_t::compare(as<str_value_t>(a), as<str_value_t>(b)); }

// --- blobs and serialised objects ---
void blob_init(void* s) { std::memset(s, 0, sizeof(blob_handle_t)); }
void blob_destroy(void* s) { as<blob_handle_t>(s).free_data(); }
void blob_copy(void* t, const void* s, bool deep) { as<blob_handle_t>(t).copy(as<blob_handle_t>(s), nullptr, deep); }
void blob_copy_to_arena(void* t, const void* s, arena_t* arena) {
    as<blob_handle_t>(t).copy_to_arena(as<blob_handle_t>(s), arena);
}
void blob_copy_with_arena(void* t, const void* s, arena_t* arena, bool deep) {
    as<blob_handle_t>(t).copy(as<blob_handle_t>(s), arena, deep);
}
// Reports a tie for whatever it is given. Rows that differ only in a blob, shape or raster column
// therefore compare as equal: (1, blob A) against (1, blob B) gives 0.
int no_order(const void*, const void*) { return 0; }

// --- rasters ---
void raster_init(void* s) { as<raster_handle_t>(s).init(); }
void raster_destroy(void* s) { as<raster_handle_t>(s).clear(); }
void raster_copy(void* t, const void* s, bool deep) { as<raster_handle_t>(t).copy(as<raster_handle_t>(s), nullptr, deep); }
void raster_copy_to_arena(void* t, const void* s, arena_t* arena) {
    as<raster_handle_t>(t).copy_to_arena(as<raster_handle_t>(s), arena);
}
void raster_copy_with_arena(void* t, const void* s, arena_t* arena, bool deep) {
    as<raster_handle_t>(t).copy(as<raster_handle_t>(s), arena, deep);
}

// --- shapes ---
void shape_init(void* s) { as<shape_handle_t>(s).clear(); }
void shape_destroy(void* s) { as<shape_handle_t>(s).free_data(); }
void shape_copy(void* t, const void* s, bool deep) { as<shape_handle_t>(t).copy(as<shape_handle_t>(s), nullptr, deep); }
void shape_copy_to_arena(void* t, const void* s, arena_t* arena) {
    as<shape_handle_t>(t).copy_to_arena(as<shape_handle_t>(s), arena);
}
void shape_copy_with_arena(void* t, const void* s, arena_t* arena, bool deep) {
    as<shape_handle_t>(t).copy(as<shape_handle_t>(s), arena, deep);
}

// --- rects ---
void rect_copy(void* t, const void* s, bool) { std::memmove(t, s, sizeof(spatial_key_t)); }
void rect_copy_to_arena(void* t, const void* s, arena_t*) { rect_copy(t, s, false); }
void rect_copy_with_arena(void* t, const void* s, arena_t*, bool) { rect_copy(t, s, false); }
int rect_compare(const void* a, const void* b) { return spatial_key_t::compare(as<spatial_key_t>(a), as<spatial_key_t>(b)); }

// The behaviour of one column type: the bytes its slot takes in a row and the functions the layout
// copies into its tables. A new type needs an entry of this kind and a case in slot_kind.
struct slot_kind_t {
    std::uint32_t width;
    slot_init_t init;
    slot_destroy_t destroy;
    slot_copy_t copy;
    slot_copy_to_arena_t copy_to_arena;
    slot_copy_with_arena_t copy_with_arena;
    slot_compare_t compare;
};

// Rounds up to a multiple of 8 so that the slot after this one stays aligned: 20 becomes 27 / 8 *
// 8 = 24, and 24 stays 24.
constexpr std::uint32_t round8(std::size_t n) { return static_cast<std::uint32_t>((n + 7) / 8 * 8); }

// Expects a code that went through normalise_column_type. A raw short or float code falls to the
// default and gives null, as an unknown code does. The kinds are static, so the pointer stays
// valid.
const slot_kind_t* slot_kind(std::int32_t normalised) {
    static const slot_kind_t integer{8, nothing, nothing, int_copy, int_copy_to_arena, int_copy_with_arena, int_compare};
    static const slot_kind_t real{round8(sizeof(real_slot_t)), nothing, nothing, real_copy, real_copy_to_arena,
                                  real_copy_with_arena, real_compare};
    static const slot_kind_t string{round8(sizeof(str_value_t)), str_init, str_destroy, str_copy, str_copy_to_arena,
                                    str_copy_with_arena, str_compare};
    static const slot_kind_t shape{round8(sizeof(shape_handle_t)), shape_init, shape_destroy, shape_copy,
                                   shape_copy_to_arena, shape_copy_with_arena, no_order};
    static const slot_kind_t blob{round8(sizeof(blob_handle_t)), blob_init, blob_destroy, blob_copy,
                                  blob_copy_to_arena, blob_copy_with_arena, no_order};
    static const slot_kind_t raster{round8(sizeof(raster_handle_t)), raster_init, raster_destroy, raster_copy,
                                    raster_copy_to_arena, raster_copy_with_arena, no_order};
    static const slot_kind_t rect{round8(sizeof(spatial_key_t)), nothing, nothing, rect_copy, rect_copy_to_arena,
                                  rect_copy_with_arena, rect_compare};
    switch (normalised) {
    case column_int64: return &integer;
    case column_double: return &real;
    case column_string: return &string;
    case column_shape: return &shape;
    case column_blob:
    case column_serialized_object: return &blob;
    case column_raster: return &raster;
    case column_rect: return &rect;
    default: return nullptr;
    }
}

}  // namespace

// Folds the integer codes into one and the two real codes into one, so that slot_kind and the
// setters test a single code per family. Code 1 becomes 3, code 5 becomes 6, and code 7 passes
// through.
std::int32_t normalise_column_type(std::int32_t code) {
    if (code >= column_short && code <= column_int64_alt) return column_int64;
    if (code == column_float || code == column_double) return column_double;
    return code;
}

// Takes raw codes too, because it normalises first: code 5 is looked up as 6 and gives 24.
std::uint32_t slot_width(std::int32_t code) {
    const slot_kind_t* kind = slot_kind(normalise_column_type(code));
    return kind != nullptr ? kind->width : 0;
}

row_layout_t::row_layout_t(std::uint32_t count, const std::int32_t* type_codes) : count_(count) {
    // Checked before type_codes is read or anything is allocated for the columns.
    if (count > max_columns) throw_engine_error("too many columns");
    type_codes_.assign(type_codes, type_codes + count);
    types_.resize(count);
    offsets_.resize(count);
    init_.resize(count);
    destroy_.resize(count);
    copy_.resize(count);
    copy_to_arena_.resize(count);
    copy_with_arena_.resize(count);
    compare_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        types_[i] = normalise_column_type(type_codes[i]);
        // The offset is the sum of the widths so far, taken before this column's width is added.
        // Types 3, 6, 7 get offsets 0, 8 and 32, and the row size ends at 48.
        offsets_[i] = row_size_;
        const slot_kind_t* kind = slot_kind(types_[i]);
        // A column of unknown type keeps null functions and adds no width, so the next column gets
        // the same offset. This is why the row operations test a function for null before calling
        // it.
        if (kind == nullptr) continue;
        init_[i] = kind->init;
        destroy_[i] = kind->destroy;
        // Columns are added in ascending order, and only those with something to destroy, which
        // lets release_rows skip numbers and rects entirely and makes plain_slots a simple
        // emptiness test.
        if (kind->destroy != nothing) owning_.push_back(i);
        copy_[i] = kind->copy;
        copy_to_arena_[i] = kind->copy_to_arena;
        copy_with_arena_[i] = kind->copy_with_arena;
        compare_[i] = kind->compare;
        row_size_ += kind->width;
        // Checked after each column, so row_size_ is known to fit when init_row narrows it to 16
        // bits.
        if (row_size_ > max_row_size) throw_engine_error("row too large");
    }
}

void row_layout_t::set_compression_mode(std::int32_t mode) {
    // Raises before the assignment, so a refused mode leaves the current one in place.
    if (mode < compression_mode_1 || mode > compression_mode_3) throw_engine_error("illegal compression mode");
    mode_ = mode;
}

// The getters check presence but not the column type, unlike the setters: get_double on an integer
// column would hand out an 8-byte slot as a 24-byte real_slot_t. The address points into the row,
// so it is good only while the row keeps its data.
#define KVD_ROW_GETTER(name, type)                                                    \
    bool row_layout_t::name(const row_t& row, std::uint32_t i, type** out) const {    \
        if (i >= row.present || i >= count_ || row.data == nullptr) return false;      \
        *out = static_cast<type*>(slot(row, i));                                      \
        return true;                                                                  \
    }
KVD_ROW_GETTER(get_int, std::int64_t)
KVD_ROW_GETTER(get_double, real_slot_t)
KVD_ROW_GETTER(get_string, str_value_t)
KVD_ROW_GETTER(get_blob, blob_handle_t)
KVD_ROW_GETTER(get_raster, raster_handle_t)
KVD_ROW_GETTER(get_shape, shape_handle_t)
KVD_ROW_GETTER(get_rect, spatial_key_t)
#undef KVD_ROW_GETTER

namespace {
// A setter reaches a slot only when the column is present and of the setter's type: a value of
// another type would be copied over a slot of another width.
bool settable(const row_t& row, std::uint32_t i, std::uint32_t count, const std::vector<std::int32_t>& types,
              std::int32_t type) {
    // Both bounds are needed: present can be set above the layout's count through set_count, and
    // types has only count entries.
    if (i >= row.present || i >= count || row.data == nullptr) return false;
    const std::int32_t t = types[i];
    // A serialised object has the same slot kind as a blob, so a blob handle fits its slot.
    // Success here also means that the column has a kind, so setters call copy_[i] without a null
    // test.
    return t == type || (type == column_blob && t == column_serialized_object);
}
}  // namespace

bool row_layout_t::set_int(row_t& row, std::uint32_t i, std::int64_t value) const {
    if (!settable(row, i, count_, types_, column_int64)) return false;
    copy_[i](slot(row, i), &value, false);
    return true;
}

bool row_layout_t::set_double(row_t& row, std::uint32_t i, double value) const {
    if (!settable(row, i, count_, types_, column_double)) return false;
    // Writes the one field directly, because real_copy would read a whole 24-byte real_slot_t from
    // the 8-byte argument.
    static_cast<real_slot_t*>(slot(row, i))->value = value;
    return true;
}

// The copy is shallow, so bytes that the value refers to have to stay alive as long as the slot
// uses them. What the slot held before is dealt with by the type's own copy function.
#define KVD_ROW_SETTER(name, type, code)                                              \
    bool row_layout_t::name(row_t& row, std::uint32_t i, const type& value) const {   \
        if (!settable(row, i, count_, types_, code)) return false;                    \
        copy_[i](slot(row, i), &value, false);                                        \
        return true;                                                                  \
    }
KVD_ROW_SETTER(set_blob, blob_handle_t, column_blob)
KVD_ROW_SETTER(set_raster, raster_handle_t, column_raster)
KVD_ROW_SETTER(set_shape, shape_handle_t, column_shape)
KVD_ROW_SETTER(set_rect, spatial_key_t, column_rect)
#undef KVD_ROW_SETTER

bool row_layout_t::set_string(row_t& row, std::uint32_t i, const char16_t* text) const {
    if (!settable(row, i, count_, types_, column_string)) return false;
    // The conversion happens only after settable has agreed, so a refused call has nothing to
    // free.
    str_value_t temporary = str_value_t::from_utf16(text);
    try {
        // Deep, so that the slot does not point into the temporary, which is freed by hand on both
        // the normal and the raising path.
        copy_[i](slot(row, i), &temporary, true);
    } catch (...) {
        temporary.free_data();
        throw;
    }
    temporary.free_data();
    return true;
}

bool row_layout_t::set_string_utf8(row_t& row, std::uint32_t i, const char* text, arena_t* arena) const {
    if (!settable(row, i, count_, types_, column_string)) return false;
    str_value_t borrowed{};
    borrowed.borrow(text);
    // With deep false the string copy stores the pointer and never touches the arena, so the
    // caller's text must outlive its use in the slot.
    copy_with_arena_[i](slot(row, i), &borrowed, arena, false);
    return true;
}

int row_layout_t::compare(const row_t& a, const row_t& b) const {
    std::uint32_t n = count_;
    if (a.present < n) n = a.present;
    if (b.present < n) n = b.present;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Columns of unknown type have no compare function and do not influence the order.
        if (compare_[i] == nullptr) continue;
        const int c = compare_[i](slot(a, i), slot(b, i));
        if (c != 0) return c;
    }
    return 0;
}

int row_layout_t::compare_prefix(const row_t& a, const row_t& b) const {
    // The counts matter only after the shared columns tie. Row (5) against (5, 7) ties on column
    // 0, then 1 < 2 present columns gives -1; row (6) against (5, 7) is already decided as 1.
    const int c = compare(a, b);
    if (c != 0) return c;
    return a.present < b.present ? -1 : (a.present > b.present ? 1 : 0);
}

// All six predicates go through compare_prefix, so they agree on one order: exactly one of less,
// equal and greater holds for a pair of rows.
bool row_layout_t::equal(const row_t& a, const row_t& b) const { return compare_prefix(a, b) == 0; }
bool row_layout_t::not_equal(const row_t& a, const row_t& b) const { return compare_prefix(a, b) != 0; }
bool row_layout_t::less(const row_t& a, const row_t& b) const { return compare_prefix(a, b) < 0; }
bool row_layout_t::less_equal(const row_t& a, const row_t& b) const { return compare_prefix(a, b) <= 0; }
bool row_layout_t::greater_equal(const row_t& a, const row_t& b) const { return compare_prefix(a, b) >= 0; }
bool row_layout_t::greater(const row_t& a, const row_t& b) const { return compare_prefix(a, b) > 0; }

// The row's present count must be set before the call, since it selects the slots to initialise.
// Data that is already there is reused and overwritten without destroying its slots, so it must
// hold at least row_size_ bytes and own nothing any more.
void row_layout_t::init_row(row_t& row, arena_t* arena) const {
    row.size = static_cast<std::uint16_t>(row_size_);
    if (row.data == nullptr && row_size_ != 0) {
        if (arena != nullptr) {
            row.data = static_cast<std::uint8_t*>(arena->alloc(row_size_));
            // Clearing the flag keeps row_t::free_data from handing arena memory to kvd_free.
            row.flags &= static_cast<std::uint8_t>(~row_t::on_heap);
        } else {
            row.data = static_cast<std::uint8_t*>(kvd_alloc(row_size_));
            row.flags |= row_t::on_heap;
        }
        if (row.data == nullptr) throw_engine_error("out of memory");
    }
    // The whole row is zeroed, absent columns included, so a column that becomes present later
    // starts from zero bytes and not from leftovers.
    if (row.data != nullptr) std::memset(row.data, 0, row_size_);
    const std::uint32_t n = row.present < count_ ? row.present : count_;
    for (std::uint32_t i = 0; i < n; ++i)
        if (init_[i] != nullptr) init_[i](slot(row, i));
}

// Releases what the slots own but keeps the row's data block for reuse. Because present ends at 0,
// a second call destroys nothing.
void row_layout_t::clear_row(row_t& row) const {
    if (row.data == nullptr) return;
    const std::uint32_t n = row.present < count_ ? row.present : count_;
    for (std::uint32_t i = 0; i < n; ++i)
        if (destroy_[i] != nullptr) destroy_[i](slot(row, i));
    row.present = 0;
}

void row_layout_t::release_rows(row_t* const* rows, std::uint32_t count) const {
    // Goes column by column so that the offset and destroy function are looked up once per column
    // and not once per row.
    for (const std::uint32_t c : owning_) {
        const std::uint32_t offset = offsets_[c];
        const slot_destroy_t destroy = destroy_[c];
        const bool text = destroy == str_destroy;
        for (std::uint32_t r = 0; r < count; ++r) {
            const row_t& row = *rows[r];
            // Entries of owning_ are below count_ by construction, so the row's present count is
            // the only bound to test.
            if (row.data == nullptr || c >= row.present) continue;
            // The present counts stay as they were, so calling clear_row on these rows afterwards
            // would destroy the same slots twice.
            void* s = row.data + offset;
            // A text the slot does not own (the common case: arena bytes) needs nothing.
            if (text ? as<str_value_t>(s).owned != 0 : true) destroy(s);
        }
    }
}

void row_layout_t::copy_row(row_t& target, const row_t& source, arena_t* arena, bool deep) const {
    if (&target == &source) return;
    if (target.data == nullptr) {
        // With present at 0, init_row only allocates and zeroes, and old_present below becomes 0,
        // so no slot is destroyed that was never filled.
        target.present = 0;
        init_row(target, arena);
    }
    // Column by column rather than clearing the target first: the source may be a shallow view
    // of the target's own values, which a deep copy must read before the target frees them (each
    // slot's copy frees what the target held there). Columns the source lacks are destroyed.
    const std::uint32_t old_present = target.present < count_ ? target.present : count_;
    const std::uint32_t n = source.present < count_ ? source.present : count_;
    try {
        for (std::uint32_t i = 0; i < n; ++i) {
            // The arena decides which table is used for the whole row; the plain copy functions
            // pass a null arena on to the type's copy.
            if (arena != nullptr) {
                if (copy_with_arena_[i] != nullptr) copy_with_arena_[i](slot(target, i), slot(source, i), arena, deep);
            } else if (copy_[i] != nullptr) {
                copy_[i](slot(target, i), slot(source, i), deep);
            }
        }
    } catch (...) {
        // Every slot is whole (a failed copy leaves its slot as it was, or empty): the target
        // keeps its columns so that clearing it frees whatever they hold.
        if (target.present < n) target.present = static_cast<std::uint8_t>(n);
        throw;
    }
    // Runs after the copies for the same reason as above: the source may view text in these
    // columns. With 5 old columns and 3 in the source, columns 0 to 2 are copied over and 3 and 4
    // destroyed.
    for (std::uint32_t i = n; i < old_present; ++i)
        if (destroy_[i] != nullptr) destroy_[i](slot(target, i));
    target.present = source.present;
}

// Changes the count alone, with no slot initialised or destroyed. clear_row no longer reaches
// columns cut off this way, so whatever they own has to be released beforehand.
void row_layout_t::set_count(row_t& row, std::uint32_t n) const { row.present = static_cast<std::uint8_t>(n); }

// Presence is a prefix, so one column cannot be switched alone. With 2 present, yes for column 4
// gives 5 and makes columns 2 and 3 present too; no for column 1 then gives 1 and drops columns 1
// to 4. Slots are not touched.
void row_layout_t::set_present(row_t& row, std::uint32_t i, bool yes) const {
    if (yes) {
        if (row.present < i + 1) row.present = static_cast<std::uint8_t>(i + 1);
    } else if (row.present > i) {
        row.present = static_cast<std::uint8_t>(i);
    }
}

const row_layout_t& fixed_layout(fixed_layout_t which) {
    constexpr std::int32_t I = column_int;
    constexpr std::int32_t L = column_int64;
    constexpr std::int32_t D = column_double;
    constexpr std::int32_t S = column_string;
    constexpr std::int32_t R = column_rect;
    struct entry_t {
        std::uint32_t count;
        std::int32_t types[8];
    };
    // Looked up by position, so the entries must stay in the order of fixed_layout_t; inserting
    // one in only one of the two places shifts the layouts after it. The first entry, a rect and a
    // 64-bit integer, gives offsets 0 and 40 and a 48-byte row.
    static const entry_t entries[] = {
        {2, {R, L}}, {8, {I, I, I, I, I, I, I, I}}, {6, {I, I, I, I, I, I}}, {3, {L, I, I}},
        {2, {L, I}}, {2, {L, I}}, {5, {I, L, D, D, I}}, {5, {I, I, L, I, I}}, {2, {S, I}},
        {2, {S, I}}, {3, {I, S, I}}, {3, {I, L, I}}, {2, {I, L}}, {2, {I, I}}, {2, {I, L}},
    };
    constexpr std::size_t n = sizeof entries / sizeof entries[0];
    // The initialiser of a function-local static runs once even when threads arrive together, and
    // it builds every layout on the first call. Layouts cannot be copied, so they are held by
    // pointer, and the references returned stay valid until exit.
    static const auto layouts = [] {
        auto all = std::make_unique<std::unique_ptr<row_layout_t>[]>(n);
        for (std::size_t i = 0; i < n; ++i) all[i] = std::make_unique<row_layout_t>(entries[i].count, entries[i].types);
        return all;
    }();
    // The index is not checked: `which` must be one of the named enumerators.
    return *layouts[static_cast<std::size_t>(which)];
}

}  // namespace kvd
