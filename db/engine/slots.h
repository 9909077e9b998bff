// Column slots of a row (see row_layout.h): the in-row forms of text, byte and raster values.
//
// Slots are plain records laid out in the row's bytes; a zeroed slot is an empty value. A slot
// either owns its bytes (engine heap, freed by free_data) or points to bytes owned elsewhere: an
// arena, a caller's buffer, another slot. Bytes held in memory always have a zero byte after
// them.
//
// Copy rule of the byte-holding slots: a shallow copy (deep = false) shares the source's bytes
// and never owns them, unless they are the slot's own bytes handed back (a shallow view of the
// slot), which it keeps owning; a deep copy gets its own bytes, from the arena when one is given
// and the value is at most 128 bytes (then not owned), else from the engine heap (owned). Every
// copy reads the source before the slot frees what it held, so the source may view the slot.
// Every copy into an arena adds the value's length plus one to the arena's value_bytes counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kvd {

class arena_t;
class blobio_t;
class cursor_registry_t;
class page_cache_t;
class raster_t;
class storage;
class server_trx_t;

// Largest value a deep copy puts into an arena; larger values go to the engine heap.
inline constexpr std::uint32_t arena_value_limit = 128;

// Called before a slot frees its bytes to share `incoming` in their place; answers the owned flag
// the slot has once it shares them. A slot handed its own bytes back (from a shallow view of
// itself) keeps owning them, since nothing else will free them: its flag is cleared here so that
// freeing leaves them, and answered to be set again. Any other bytes are shared, never owned (0).
inline std::uint8_t keep_own_bytes(const void* own, std::uint8_t& owned, const void* incoming) {
    if (own == nullptr || own != incoming) return 0;
    const std::uint8_t kept = owned;
    owned = 0;
    return kept;
}

// Memory for a copy of `length` bytes plus a zero byte, by the copy rule above; `owned` tells
// whether the caller must free it with kvd_free. Raises "out of memory" when none can be had.
std::uint8_t* slot_copy_bytes(const void* bytes, std::uint32_t length, arena_t* arena, std::uint8_t& owned);
// The same into the arena whatever the length (the arena copies of fetched rows); the heap, owned,
// only when arena is null.
std::uint8_t* arena_copy_bytes(const void* bytes, std::uint32_t length, arena_t* arena, std::uint8_t& owned);
// Both: the arena when given and length <= limit.
std::uint8_t* copy_value_bytes(const void* bytes, std::uint32_t length, arena_t* arena, std::uint32_t limit,
                               std::uint8_t& owned);

// String slot: UTF-8 text.
struct str_value_t {
    const char* data;      // UTF-8 bytes and a zero byte; null for no text
    std::uint32_t length;  // bytes, without the zero
    std::uint8_t owned;    // the slot frees data

    str_value_t() = default;
    // deep: a heap copy of the source's bytes, owned; otherwise the same data, not owned.
    str_value_t(const str_value_t& source, bool deep);

    // A heap UTF-8 copy of a zero-terminated wide text (null gives no text), owned.
    static str_value_t from_utf16(const char16_t* text);
    // Frees owned data, then points to the caller's zero-terminated text, not owned.
    void borrow(const char* text);
    void free_data();

    // Byte order of two texts: equal pointers 0, a null text first, else the first differing
    // unsigned byte over a's length and its zero byte.
    static int compare(const str_value_t& a, const str_value_t& b);
};

// Where a value stored in pages lies: its page chain and the used span of its end pages.
struct page_ref_t {
    std::uint32_t first_page;
    std::uint32_t last_page;
    std::uint32_t start_offset;  // in the first page's data area
    std::uint32_t end_offset;    // in the last page's data area
};

// Blob and serialised-object slot (also the first fields of the shape slot).
struct blob_handle_t {
    page_ref_t pages;        // meaningful when stored
    std::uint32_t size;      // bytes of the value
    std::uint8_t* data;      // bytes in memory and a zero byte; null for a value in pages
    std::uint8_t owned;      // the slot frees data
    std::uint8_t stored;     // the value lies in pages
    void* codec;             // shape slots: the compressor that coded the bytes; null in blob slots

    // stored = false, size = length. Shallow: points to the bytes. Deep: a copy by the rule above.
    void assign(const void* bytes, std::uint32_t length, arena_t* arena, bool deep);
    // Shallow: page reference, size, data and stored flag of the source, not owned. Deep: a copy
    // of the source's bytes; a source without bytes in memory raises "can not copy blob handle"
    // and leaves this slot as it was. Copying a slot onto itself does nothing.
    void copy(const blob_handle_t& source, arena_t* arena, bool deep);
    // A stored source gives its page reference; one in memory a copy of its bytes in the arena.
    // Never owned (unless arena is null, which gives an owned heap copy).
    void copy_to_arena(const blob_handle_t& source, arena_t* arena);
    // A buffer of size + 1 bytes (arena, or engine heap when arena is null) holding the value,
    // read from the page chain for a stored value; true. A failed read raises
    // "blob reading failed".
    bool read_all(storage* store, server_trx_t* trx, std::uint8_t** out, std::uint32_t* out_length,
                  arena_t* arena) const;
    // A new server-side stream over the value, registered with the schema's cursors and listed
    // by the transaction, which closes it with itself (or cursor_t::close does earlier): a value
    // in memory as its own copy, a stored one by its page reference.
    blobio_t* open_stream(cursor_registry_t& schema, page_cache_t& cache, server_trx_t* trx) const;
    void free_data();
};

// Reads a value stored in pages into `out` (room for handle.size bytes); false on failure.
// Filled in by the blob compressors, which own the page-chain format; unset, a stored value
// cannot be read and read_all raises "blob reading failed".
using blob_chain_reader_t = bool (*)(storage* store, server_trx_t* trx, const page_ref_t& pages,
                                     std::uint32_t size, std::uint8_t* out);
void set_blob_chain_reader(blob_chain_reader_t reader);

// Raster slot.
struct raster_handle_t {
    page_ref_t pages;
    std::uint32_t total_size;          // pixel part plus coded opacity part
    std::uint8_t* data;                // pixel part, then the coded opacity part when there is one
    std::uint8_t owned;
    std::uint8_t stored;
    std::uint8_t* opacity;             // raw opacity bytes in memory; null when none
    std::uint32_t raw_opacity_size;
    std::uint32_t pixel_size;
    std::int32_t coded_opacity_size;   // -1 while the opacity is raw
    std::int32_t header[8];            // the raster's eight header words

    // Sizes, pointers and flags 0, coded opacity size -1.
    void init();
    // Frees owned data; takes the header words, the pixel buffer and the opacity buffer of a
    // raster value without copying them (not owned, not stored, opacity raw).
    void assign(const std::int32_t words[8], std::uint8_t* pixels, std::uint32_t pixels_length,
                std::uint8_t* opacity_bytes, std::uint32_t opacity_length);
    // The same from a raster value, whose buffers must outlive the slot's use of them.
    void assign(const raster_t& raster);
    // Sets the raster's header words from the slot and fills its pixel and opacity buffers
    // through the raster part reader; "decompress Raster failed" when that fails or is unset.
    bool decode(storage* store, server_trx_t* trx, raster_t& raster) const;
    // Sizes, header words and stored flag of the source. Shallow: also its page reference and
    // pointers, not owned. Deep: the raster encoder codes the source into new memory; a source
    // whose value lies only in pages raises "can not copy blob handle". A deep copy that raises
    // leaves the slot as it was.
    void copy(const raster_handle_t& source, arena_t* arena, bool deep);
    // Sizes, header words, stored flag; a stored source gives its page reference, one in memory
    // a copy of its total size of bytes in the arena (the heap, owned, without an arena); a raw
    // opacity is copied right after the pixel part, and opacity points there.
    void copy_to_arena(const raster_handle_t& source, arena_t* arena);
    // Frees owned data and returns to the state of init.
    void clear();
};

// Codes a raster slot's pixels and opacity into new memory (arena below 129 bytes, else heap
// and owned) for a deep copy. Filled in by the raster compressors; unset, a deep copy of a
// raster in memory raises "raster encoder not built".
using raster_encoder_t = void (*)(raster_handle_t& target, const raster_handle_t& source, arena_t* arena);
void set_raster_encoder(raster_encoder_t encoder);

// Fills a raster's two buffers from a slot (its pixel part and opacity part, from memory or the
// page chain); false on failure. Filled in by the raster compressors.
using raster_part_reader_t = bool (*)(storage* store, server_trx_t* trx, const raster_handle_t& slot,
                                      raster_t& raster);
void set_raster_part_reader(raster_part_reader_t reader);

}  // namespace kvd
