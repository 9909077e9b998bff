// The field value readers: one function per column type code that moves the value of column 1
// of a stored row into a kvd_variant_t of the column type's variant type.
//
//     code  column type              variant written
//     0     none                     (nothing)
//     1     short                    short (low 16 bits of the integer slot)
//     2     int                      int (low 32 bits)
//     3, 4  64-bit integer           64-bit integer
//     5     float                    float (the slot's double rounded)
//     6     double                   double
//     7     string                   string (the slot's UTF-8 as UTF-16)
//     8     shape                    shape cut to the window, or empty
//     9     blob                     blob (the bytes, read from the pages when stored there)
//     10    raster                   raster (the stored value, decoded through its slot)
//     11    rect                     (nothing)
//     12    serialized object        (nothing)
//
// A row without a value in column 1 makes the variant empty (codes 0, 11 and 12 leave it).
// Every reader keeps its state in the call: readers may run on several threads at once, except
// over shapes of one block of the map writer's shape column kept in pages, whose decoding runs
// on the block's own codes (one thread per block at a time, as every reader of that block).
#pragma once

#include "core/bbox.h"

#include <cstdint>

class kvd_variant_t;

namespace kvd {

class arena_t;
class row_layout_t;
class server_trx_t;
class storage;
struct row_t;

struct field_reader_context_t {
    const row_layout_t* layout = nullptr;
    const row_t* row = nullptr;
    arena_t* arena = nullptr;  // temporary buffers; the heap when null
    // What reading a blob stored in pages needs.
    storage* store = nullptr;
    server_trx_t* trx = nullptr;
    // The window shapes are cut to (map units) and the tolerance of their points.
    ravel::bbox_t window;
    double tolerance = 0;
};

using field_reader_t = void (*)(field_reader_context_t& context, kvd_variant_t& out);

inline constexpr std::int32_t field_reader_count = 13;
// The reader of each column type code.
extern const field_reader_t field_readers[field_reader_count];

}  // namespace kvd
