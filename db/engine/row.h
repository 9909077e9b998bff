// kvd::row_t: one row (tuple) of the engine, bound to a row layout (row_layout.h).
#pragma once

#include <cstdint>

namespace kvd {

class arena_t;
class row_layout_t;

struct row_t {
    // Bit of `flags`: the data lies on the engine heap and the row frees it; clear when it lies
    // in an arena.
    static constexpr std::uint8_t on_heap = 0x01;

    std::uint8_t* data = nullptr;  // the row's bytes: one slot per column at the layout's offsets
    std::uint16_t size = 0;        // bytes of data
    // Columns 0 to present - 1 have values; later columns are absent (null to the compressors).
    std::uint8_t present = 0;
    std::uint8_t flags = on_heap;

    row_t() = default;
    // present = the layout's column count (its low 8 bits), then the layout's init_row.
    row_t(const row_layout_t& layout, arena_t* arena);
    row_t(const row_t&) = delete;
    row_t& operator=(const row_t&) = delete;
    // Frees heap data only; slots that own bytes are released by the layout's clear_row first.
    ~row_t() { free_data(); }

    // Frees the data when it lies on the heap; data becomes null.
    void free_data();
    // free_data, then size 0, heap flag set, data null.
    void reset();
};

}  // namespace kvd
