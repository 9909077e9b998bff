/*
 * Chooses a compressor for each column from the compression mode and the column type, and builds
 * or frees a node's whole set. The set is an array of one entry per column plus a last one for the
 * row set, all made through a creator function held in a process-wide atomic. That creator must be
 * installed before the first set is built, and a set must be freed through a layout with the same
 * column count, since the array doesn't store its length.
 */
#include "db/engine/compressor_set.h"

#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/engine/row_layout.h"

#include <atomic>

namespace kvd {

namespace {

std::atomic<compressor_creator_t> creator_hook{nullptr};

// The object sits in engine-heap memory, so it is destroyed by an explicit destructor call and
// then kvd_free, not delete. Null is accepted because columns without a slot have no compressor.
void destroy_compressor(stdACompressor* compressor) {
    if (compressor == nullptr) return;
    compressor->~stdACompressor();
    kvd_free(compressor);
}

}  // namespace

void set_compressor_creator(compressor_creator_t creator) { creator_hook.store(creator); }
compressor_creator_t compressor_creator() { return creator_hook.load(); }

compressor_choice_t column_compressor_choice(std::int32_t mode, std::int32_t type) {
    if (mode < compression_mode_1 || mode > compression_mode_3) throw_engine_error("illegal compression mode");
    const bool first = mode == compression_mode_1;
    switch (type) {
    case column_short:
    case column_int:
        return first ? compressor_choice_t{family_int32, 1} : compressor_choice_t{family_int32, 3};
    case column_int64:
    case column_int64_alt:
        return first ? compressor_choice_t{family_int64, 2} : compressor_choice_t{family_int64, 3};
    case column_float:
        return {family_float, 1};
    case column_double:
        return first ? compressor_choice_t{family_double, 1} : compressor_choice_t{family_double, 2};
    case column_string:
        // Strings change entry only in mode 3, while the other types with two choices change
        // already in mode 2.
        return mode == compression_mode_3 ? compressor_choice_t{family_string, 3} : compressor_choice_t{family_string, 1};
    case column_shape:
        return first ? compressor_choice_t{family_shape, 1} : compressor_choice_t{family_shape, 2};
    case column_blob:
    case column_serialized_object:
        return {family_blob, 1};
    case column_raster:
        return {family_blob, 3};
    case column_rect:
        return first ? compressor_choice_t{family_rect, 1} : compressor_choice_t{family_rect, 2};
    default:
        throw_engine_error("unsupported type");
    }
}

compressor_choice_t row_set_compressor_choice(std::int32_t mode, std::uint32_t column_count) {
    if (mode < compression_mode_1 || mode > compression_mode_3) throw_engine_error("illegal compression mode");
    if (mode != compression_mode_1) return {family_int32, 4};
    return {family_int32, column_count != 0 ? 2 : 1};
}

stdACompressor** row_layout_t::create_compressors(node_view_t* section) const {
    const compressor_creator_t create = creator_hook.load();
    if (create == nullptr) throw_engine_error("compressor factory not installed");
    // One extra pointer for the row set: with 3 columns the array has 4 entries, columns at 0 to 2
    // and the row set at 3.
    auto** set = static_cast<stdACompressor**>(kvd_alloc(sizeof(stdACompressor*) * (std::size_t{count_} + 1)));
    if (set == nullptr) throw_engine_error("out of memory");
    stdACompressor** owner = set;
    try {
        // The row set starts as entry 1 in mode 1 and becomes entry 2 once a column exists; it
        // stays the same object.
        const compressor_choice_t row_set = mode_ == compression_mode_1 ? compressor_choice_t{family_int32, 1}
                                                                          : row_set_compressor_choice(mode_, count_);
        set[count_] = create(row_set.family, row_set.index);
        set[count_]->set_section(section);
        set[count_]->set_column(0);
        for (std::uint32_t i = 0; i < count_; ++i) {
            // Only the first pass changes anything; for later columns the row set already is entry
            // 2 and switch_to does nothing. It comes before the slot test, so a column without a
            // compressor counts too.
            if (mode_ == compression_mode_1) set[count_]->switch_to(2);
            // A column without a slot has no compressor either (its entry stays null).
            if (types_[i] < first_column_type || types_[i] > last_column_type) continue;
            const compressor_choice_t choice = column_compressor_choice(mode_, types_[i]);
            set[i] = create(choice.family, choice.index);
            set[i]->set_section(section);
            set[i]->set_column(i);
        }
    } catch (...) {
        // Frees the partly built set; entries not reached yet must be null for this, as
        // destroy_compressor skips only null.
        free_compressors(&owner);
        throw;
    }
    return set;
}

void row_layout_t::free_compressors(stdACompressor*** set) const {
    if (set == nullptr || *set == nullptr) return;
    // The bound is inclusive to reach the row-set compressor at count_.
    for (std::uint32_t i = 0; i <= count_; ++i) destroy_compressor((*set)[i]);
    kvd_free(*set);
    *set = nullptr;
}

}  // namespace kvd
