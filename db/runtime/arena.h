// Arenas and the tagged values built in them.
//
// An arena hands out many small zeroed pieces and frees them together (free_all); requests,
// parses and record-set pages of the engine each live in one.
//
// Arena block, as laid out in memory:
//     +0  next block (pointer)   +8  bytes used, header included (u32)   +12  block size (u32)
//     +16 space
// A standard block is 4096 bytes (4080 usable); a request of more than 4080 bytes (rounded up
// to 8) gets a block of exactly its size plus the header.
//
// Tagged value: a 32-bit header word = tag << 24 | payload length in bytes (low 24 bits),
// immediately followed by the payload. A tagged value is referred to by the address of its
// payload, so the header is the word right before it; payloads are 8-byte aligned.
//
//     tag   payload
//     0x21  list: n items (item_t each)
//     0x22  list cell: item, next-cell pointer
//     0x23  boxed 32-bit integer (4 bytes)
//     0x24  pair of 32-bit words (8 bytes; a 64-bit object id as low and high word)
//     0x25  UTF-16 text with its zero terminator (2 x units + 2 bytes)
//     0x26  64-bit integer (8 bytes)
//
// List items are pointer-sized: an item is either an immediate integer from -9999 to 9999 or
// the address of a tagged value. Tagged values are never stored in files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace kvd {

class size_class_cache_t;

using item_t = std::intptr_t;

enum tag_t : std::uint8_t {
    tag_list = 0x21,
    tag_cell = 0x22,
    tag_int = 0x23,
    tag_pair = 0x24,
    tag_wide_string = 0x25,
    tag_int64 = 0x26,
};

// Integers in this range are list items as they stand; others are boxed.
inline constexpr std::int32_t immediate_int_min = -9999;
inline constexpr std::int32_t immediate_int_max = 9999;

// A list cell (tag 0x22). The address of a cell is the address of its item.
struct list_cell_t {
    item_t item;
    list_cell_t* next;  // null ends the list
};

// A pair (tag 0x24).
struct word_pair_t {
    std::uint32_t first;
    std::uint32_t second;
};

// The header word of a tagged value, its tag and its payload length in bytes (inline: every
// request reads its list's items through them).
inline std::uint32_t tagged_header(const void* payload)
{
    std::uint32_t header;
    std::memcpy(&header, static_cast<const std::uint8_t*>(payload) - 4, sizeof header);
    return header;
}
inline std::uint8_t tagged_tag(const void* payload) { return static_cast<std::uint8_t>(tagged_header(payload) >> 24); }
inline std::uint32_t tagged_length(const void* payload) { return tagged_header(payload) & 0xFFFFFF; }
// Number of items of a tag 0x21 list.
inline std::size_t tagged_list_count(const item_t* list) { return tagged_length(list) / sizeof(item_t); }

// Called once when an arena cannot get a block, before it tries again: the engine sets it to
// ask every open database to release cached memory. Null (the default) skips that step.
using memory_pressure_handler_t = void (*)();
void set_memory_pressure_handler(memory_pressure_handler_t handler);
memory_pressure_handler_t current_memory_pressure_handler();

class arena_t {
public:
    static constexpr std::uint32_t block_header_size = 16;
    static constexpr std::uint32_t standard_block_size = 4096;
    static constexpr std::uint32_t standard_block_space = standard_block_size - block_header_size;

    // Blocks come from the parent (with their size) or, when it is null, from the C heap.
    explicit arena_t(size_class_cache_t* parent = nullptr);
    arena_t(const arena_t&) = delete;
    arena_t& operator=(const arena_t&) = delete;
    ~arena_t();

    // n zeroed bytes rounded up to a multiple of 8, 8-byte aligned; null when no memory can be
    // had even after the memory-pressure handler ran.
    void* alloc(std::size_t n);
    // As alloc, but the bytes are left as they are: for callers that write every byte they take.
    void* alloc_uninitialized(std::size_t n);
    // Gives the most recent allocation back to its block; returns its rounded size (0 when
    // there is nothing to undo).
    std::uint32_t undo_last();
    // Frees every block at once; total and value_bytes become 0.
    void free_all();

    // Bytes handed out since the last free_all; callers reset the arena past their threshold.
    std::uint64_t total() const { return total_; }
    // Counter kept by the column slots (length + 1 of every value copied in); cleared by free_all.
    std::uint32_t value_bytes = 0;

    // A payload of `length` zeroed bytes after a header with `tag`. Length below 2^24.
    void* alloc_tagged(std::uint32_t length, std::uint8_t tag);
    // A zeroed tag 0x21 list of `count` items; null when its byte length does not fit the header.
    item_t* alloc_list(std::size_t count);

    list_cell_t* cons(item_t item, list_cell_t* next);
    list_cell_t* push_front(list_cell_t** head, item_t item);
    // A tag 0x21 list of the cells' items in list order; null for an empty list.
    item_t* list_from_cells(const list_cell_t* list);
    // The same in reverse order; an empty list gives an empty tag 0x21 list, not null.
    item_t* list_from_cells_reversed(const list_cell_t* list);

    // v itself for -9999 <= v <= 9999, else the address of a new boxed integer.
    item_t box_int(std::int32_t v);
    std::int64_t* box_int64(std::int64_t v);
    word_pair_t* pair(std::uint32_t first, std::uint32_t second);
    word_pair_t* box_pair(std::uint32_t first, std::uint32_t second) { return pair(first, second); }

    // A tag 0x25 copy of a wide text with its terminator; null for null.
    char16_t* dup_wide_string(const char16_t* text);
    // The whole UTF-8 text decoded into a tag 0x25 wide text; null for null or malformed UTF-8.
    char16_t* dup_utf8_as_wide(const char* text);

private:
    struct block_t;

    block_t* new_block(std::uint32_t size);

    block_t* head_ = nullptr;          // the block small allocations come from
    std::uint64_t total_ = 0;
    size_class_cache_t* parent_;
    std::uint32_t last_ = 0;           // rounded size of the most recent allocation
    block_t* last_block_ = nullptr;    // the block it came from
};

// A tag 0x21 list of the given items (the form of every request list); null when no memory.
item_t* arena_list(arena_t& arena, const item_t* items, std::size_t count);
item_t* arena_list(arena_t& arena, std::initializer_list<item_t> items);

// The integer of an item made by box_int.
std::int32_t unbox_int(item_t item);

std::size_t cell_list_length(const list_cell_t* list);
// a with b linked after its last cell; b when a is empty.
list_cell_t* cell_list_concat(list_cell_t* a, list_cell_t* b);
// Reverses the list in place by relinking.
void cell_list_reverse(list_cell_t** head);

// compare(a, b, user) < 0 means a goes before b.
using item_compare_t = int (*)(item_t a, item_t b, void* user);

// Sorts a list of cells by relinking (bottom-up merge sort) and returns the new head; null for
// an empty list. Items that compare equal come out with the later one first.
list_cell_t* list_merge_sort(list_cell_t* list, item_compare_t compare, void* user);

}  // namespace kvd
