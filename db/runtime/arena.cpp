/*
 * Hands out memory by moving a fill mark through a chain of blocks, and builds tagged lists,
 * cells, texts and boxed numbers on top of that. Every request ends in alloc_uninitialized, which
 * gets blocks from new_block and records the latest piece for undo_last; alloc adds zeroing and
 * alloc_tagged adds the header word. Pieces are not freed one by one, so pointers into an arena
 * hold until free_all or the destructor. The cell functions near the end only relink cells the
 * caller already has and allocate nothing. The arena takes no lock; just the pressure handler,
 * shared by all arenas, is atomic.
 */
#include "db/runtime/arena.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/runtime/error.h"
#include "db/runtime/size_class_cache.h"
#include "db/runtime/utf8_coding.h"

namespace kvd {

// The header lies at the start of the memory it describes, so used doubles as the offset of the
// next free byte from the block's address. It never exceeds size, which keeps size - used from
// wrapping.
struct arena_t::block_t {
    block_t* next;
    std::uint32_t used;  // header included
    std::uint32_t size;  // header included
};

namespace {

// Space in front of a payload: 4 bytes of padding, then the header word, so that the payload
// keeps the arena's 8-byte alignment.
constexpr std::uint32_t tagged_prefix = 8;
constexpr std::uint32_t max_tagged_length = 0xFFFFFF;

// Constant initialisation means the handler can be set or read even from the constructors of other
// static objects.
constinit std::atomic<memory_pressure_handler_t> memory_pressure_handler{nullptr};

std::uint32_t* header_of(void* payload)
{
    return reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(payload) - 4);
}

}  // namespace

void set_memory_pressure_handler(memory_pressure_handler_t handler)
{
    memory_pressure_handler.store(handler);
}

memory_pressure_handler_t current_memory_pressure_handler()
{
    return memory_pressure_handler.load();
}

arena_t::arena_t(size_class_cache_t* parent) : parent_(parent) {}

arena_t::~arena_t()
{
    free_all();
}

arena_t::block_t* arena_t::new_block(std::uint32_t size)
{
    static_assert(sizeof(block_t) == block_header_size);
    // At most two tries: the handler runs only between them, so a second failure is final and
    // gives null. Without a handler the request is simply repeated.
    for (int attempt = 0; attempt < 2; ++attempt) {
        void* memory = parent_ != nullptr ? parent_->allocate(size) : std::malloc(size);
        if (memory != nullptr) {
            auto* block = static_cast<block_t*>(memory);
            block->next = nullptr;
            block->used = block_header_size;
            block->size = size;
            return block;
        }
        if (attempt == 0) {
            // Loaded once into a local, so the pointer tested is the pointer called even if
            // another thread replaces the handler in between.
            if (memory_pressure_handler_t handler = memory_pressure_handler.load())
                handler();
        }
    }
    return nullptr;
}

void* arena_t::alloc(std::size_t n)
{
    void* start = alloc_uninitialized(n);
    // Needed even in a new block, since malloc does not clear memory, and after undo_last, since
    // the space given back still holds its old bytes.
    if (start != nullptr)
        std::memset(start, 0, n);
    return start;
}

void* arena_t::alloc_uninitialized(std::size_t n)
{
    // Leaves room for rounding up by at most 7 and for the 16-byte header, so neither r nor r +
    // block_header_size can wrap in 32 bits.
    if (n > UINT32_MAX - block_header_size - 8)
        return nullptr;
    // Rounds up to a multiple of 8: 13 becomes 20 and then 16, while 16 stays 16. As the header is
    // 16 bytes, used stays a multiple of 8 too.
    const auto r = static_cast<std::uint32_t>((n + 7) & ~std::size_t{7});
    block_t* block = head_;
    // Only the head block is tried. Once a new standard block goes in front, space left in the
    // older ones is not used again before free_all.
    if (block == nullptr || block->size - block->used < r) {
        if (r <= standard_block_space) {
            block = new_block(standard_block_size);
            if (block == nullptr)
                return nullptr;
            block->next = head_;
            head_ = block;
        } else {
            // A block of its own, linked after the head so the head keeps serving small requests.
            block = new_block(r + block_header_size);
            if (block == nullptr)
                return nullptr;
            if (head_ != nullptr) {
                block->next = head_->next;
                head_->next = block;
            } else {
                // An oversized block that becomes the head is exactly full, so the next request
                // that needs space puts a new block in front of it.
                head_ = block;
            }
        }
    }
    std::uint8_t* start = reinterpret_cast<std::uint8_t*>(block) + block->used;
    block->used += r;
    // The rounded size is kept, not n, so that undo_last takes back exactly what was added to used
    // and total_.
    last_ = r;
    last_block_ = block;
    total_ += r;
    return start;
}

std::uint32_t arena_t::undo_last()
{
    const std::uint32_t given_back = last_;
    if (last_block_ != nullptr) {
        last_block_->used -= last_;
        total_ -= last_;
    }
    // Only one step can be undone. Clearing both fields makes a second call in a row return 0 and
    // change nothing.
    last_ = 0;
    last_block_ = nullptr;
    return given_back;
}

void arena_t::free_all()
{
    block_t* block = head_;
    while (block != nullptr) {
        // The link and the size live inside the block, so both must be read before the block is
        // released.
        block_t* next = block->next;
        if (parent_ != nullptr)
            parent_->free(block, block->size);
        else
            std::free(block);
        block = next;
    }
    // Without these resets a later alloc or undo_last would touch freed blocks. The arena can be
    // used again at once.
    head_ = nullptr;
    last_block_ = nullptr;
    last_ = 0;
    total_ = 0;
    value_bytes = 0;
}

void* arena_t::alloc_tagged(std::uint32_t length, std::uint8_t tag)
{
    if (length > max_tagged_length)
        return nullptr;
    // A boxed 32-bit integer asks for 4 + 8 = 12 bytes and takes 16; its header word is
    // 0x23000004. The header holds the exact length, not the rounded one.
    auto* start = static_cast<std::uint8_t*>(alloc(std::size_t{length} + tagged_prefix));
    if (start == nullptr)
        return nullptr;
    void* payload = start + tagged_prefix;
    *header_of(payload) = static_cast<std::uint32_t>(tag) << 24 | length;
    return payload;
}

item_t* arena_t::alloc_list(std::size_t count)
{
    // Checked on the count: its byte length could wrap before it reached the header's limit.
    if (count > max_tagged_length / sizeof(item_t))
        return nullptr;
    return static_cast<item_t*>(alloc_tagged(static_cast<std::uint32_t>(count * sizeof(item_t)), tag_list));
}

list_cell_t* arena_t::cons(item_t item, list_cell_t* next)
{
    auto* cell = static_cast<list_cell_t*>(alloc_tagged(sizeof(list_cell_t), tag_cell));
    if (cell != nullptr) {
        cell->item = item;
        cell->next = next;
    }
    return cell;
}

list_cell_t* arena_t::push_front(list_cell_t** head, item_t item)
{
    // The head moves only on success, so when memory runs out the caller's list is unchanged.
    list_cell_t* cell = cons(item, *head);
    if (cell != nullptr)
        *head = cell;
    return cell;
}

item_t* arena_t::list_from_cells(const list_cell_t* list)
{
    const std::size_t n = cell_list_length(list);
    if (n == 0)
        return nullptr;
    item_t* items = alloc_list(n);
    if (items != nullptr) {
        for (std::size_t i = 0; list != nullptr; list = list->next)
            items[i++] = list->item;
    }
    return items;
}

item_t* arena_t::list_from_cells_reversed(const list_cell_t* list)
{
    const std::size_t n = cell_list_length(list);
    item_t* items = alloc_list(n);
    if (items != nullptr) {
        // Fills from the back: cells a, b, c go to slots 2, 1, 0. A list built with push_front
        // thus comes out in the order its items were added.
        for (std::size_t i = n; list != nullptr; list = list->next)
            items[--i] = list->item;
    }
    return items;
}

item_t arena_t::box_int(std::int32_t v)
{
    if (v >= immediate_int_min && v <= immediate_int_max)
        return v;
    auto* boxed = static_cast<std::int32_t*>(alloc_tagged(sizeof(std::int32_t), tag_int));
    // No item is left to say "no memory": null would read as the integer 0 (a handle 0 in a
    // request, a transaction that is none).
    if (boxed == nullptr)
        throw_engine_error("out of memory");
    *boxed = v;
    return reinterpret_cast<item_t>(boxed);
}

std::int64_t* arena_t::box_int64(std::int64_t v)
{
    auto* boxed = static_cast<std::int64_t*>(alloc_tagged(sizeof(std::int64_t), tag_int64));
    if (boxed != nullptr)
        *boxed = v;
    return boxed;
}

word_pair_t* arena_t::pair(std::uint32_t first, std::uint32_t second)
{
    auto* boxed = static_cast<word_pair_t*>(alloc_tagged(sizeof(word_pair_t), tag_pair));
    if (boxed != nullptr)
        *boxed = {first, second};
    return boxed;
}

char16_t* arena_t::dup_wide_string(const char16_t* text)
{
    if (text == nullptr)
        return nullptr;
    // The terminator counts towards the length, so a text of two units is stored with length 6.
    const std::size_t bytes = (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t);
    if (bytes > max_tagged_length)
        return nullptr;
    auto* copy = static_cast<char16_t*>(alloc_tagged(static_cast<std::uint32_t>(bytes), tag_wide_string));
    if (copy != nullptr)
        std::memcpy(copy, text, bytes);
    return copy;
}

char16_t* arena_t::dup_utf8_as_wide(const char* text)
{
    if (text == nullptr)
        return nullptr;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
    const std::int64_t units = utf8_char_count_z(bytes);
    // The sign is tested before the cast, which would turn a negative count into a huge one. Three
    // units need 3 * 2 + 2 = 8 bytes.
    if (units < 0 || static_cast<std::uint64_t>(units) * 2 + 2 > max_tagged_length)
        return nullptr;
    const auto size = static_cast<std::uint32_t>(units * 2 + 2);
    auto* wide = static_cast<char16_t*>(alloc_tagged(size, tag_wide_string));
    if (wide == nullptr)
        return nullptr;
    const std::uint8_t* source = bytes;
    utf8_to_utf16(wide, &source, std::strlen(text), size - 2);
    wide[units] = 0;
    return wide;
}

item_t* arena_list(arena_t& arena, const item_t* items, std::size_t count)
{
    item_t* list = arena.alloc_list(count);
    // With a count of 0 the copy is skipped, so items may then be null; the result is still a list
    // with a header, not null.
    if (list != nullptr && count != 0)
        std::memcpy(list, items, count * sizeof(item_t));
    return list;
}

item_t* arena_list(arena_t& arena, std::initializer_list<item_t> items)
{
    return arena_list(arena, items.begin(), items.size());
}

std::int32_t unbox_int(item_t item)
{
    // Relies on no tagged value lying at an address within the immediate range. The tag is not
    // checked, so any other item must be the address of a boxed 32-bit integer.
    if (item >= immediate_int_min && item <= immediate_int_max)
        return static_cast<std::int32_t>(item);
    return *reinterpret_cast<const std::int32_t*>(item);
}

std::size_t cell_list_length(const list_cell_t* list)
{
    std::size_t n = 0;
    for (; list != nullptr; list = list->next)
        ++n;
    return n;
}

list_cell_t* cell_list_concat(list_cell_t* a, list_cell_t* b)
{
    if (a == nullptr)
        return b;
    list_cell_t* last = a;
    while (last->next != nullptr)
        last = last->next;
    // The lists must not share cells: joining a list to itself would close a loop that
    // cell_list_length never leaves.
    last->next = b;
    return a;
}

void cell_list_reverse(list_cell_t** head)
{
    list_cell_t* reversed = nullptr;
    list_cell_t* cell = *head;
    // Cells before this one are already in reversed, those from here on are still in their old
    // order; next is saved because the link is overwritten.
    while (cell != nullptr) {
        list_cell_t* next = cell->next;
        cell->next = reversed;
        reversed = cell;
        cell = next;
    }
    *head = reversed;
}

namespace {

// Takes from the older run while compare(older, newer) < 0, else from the newer run.
list_cell_t* merge_runs(list_cell_t* older, list_cell_t* newer, item_compare_t compare, void* user)
{
    // A dummy first cell on the stack, so the first real cell is linked like any other and needs
    // no special case.
    list_cell_t merged{0, nullptr};
    list_cell_t* tail = &merged;
    while (older != nullptr && newer != nullptr) {
        if (compare(older->item, newer->item, user) < 0) {
            tail->next = older;
            older = older->next;
        } else {
            tail->next = newer;
            newer = newer->next;
        }
        tail = tail->next;
    }
    // One run is used up; the rest of the other is already sorted and is attached whole.
    tail->next = older != nullptr ? older : newer;
    return merged.next;
}

}  // namespace

list_cell_t* list_merge_sort(list_cell_t* list, item_compare_t compare, void* user)
{
    struct run_t {
        list_cell_t* cells;
        unsigned level;
    };
    // Runs on the stack have strictly decreasing levels, so 64 levels cover any list.
    run_t runs[66];
    std::size_t depth = 0;
    while (list != nullptr) {
        list_cell_t* cell = list;
        list = list->next;
        cell->next = nullptr;
        runs[depth++] = {cell, 1};
        // Equal levels merge like carries in a binary counter, a run of level k holding 2^(k-1)
        // cells. Four cells give levels 1, then 2, then 2 1, then 3; a fifth leaves 3 1.
        while (depth >= 2 && runs[depth - 1].level == runs[depth - 2].level) {
            runs[depth - 2].cells = merge_runs(runs[depth - 2].cells, runs[depth - 1].cells, compare, user);
            runs[depth - 2].level += 1;
            --depth;
        }
    }
    if (depth == 0)
        return nullptr;
    // The top run holds the newest cells, so the result so far is passed as the newer run and each
    // run popped as the older one. Swapping them would change the order of equal items.
    list_cell_t* result = runs[--depth].cells;
    while (depth > 0)
        result = merge_runs(runs[--depth].cells, result, compare, user);
    return result;
}

}  // namespace kvd
