/*
 * The tests fill an arena and check three layers built on one another: raw allocations, tagged
 * values whose header word lies four bytes before the payload, and lists of items held as arrays
 * or as linked cells. In the tagged lists an item is either a small integer standing for itself or
 * the address of a tagged value. Where block sizes or reuse matter, the arena draws on a cache
 * declared before it, so that the cache outlives the arena that hands its blocks back.
 */
#include "db/runtime/arena.h"
#include "db/runtime/request_items.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/runtime/size_class_cache.h"

namespace {

std::uintptr_t address(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

TEST(Arena, SmallAllocationsStepBy8BytesInOneBlock)
{
    kvd::arena_t arena;
    const struct {
        std::size_t n;
        std::size_t step;  // n rounded up to 8
    } cases[] = {{1, 8}, {1, 8}, {8, 8}, {9, 16}, {15, 16}, {16, 16}, {0, 0}};
    auto* previous = static_cast<std::uint8_t*>(arena.alloc(1));
    // The one-byte allocation above already took a step of 8. With the cases added the total ends
    // at 8 + 8 + 8 + 8 + 16 + 16 + 16 + 0 = 80.
    std::uint64_t total = 8;
    for (const auto& c : cases) {
        auto* next = static_cast<std::uint8_t*>(arena.alloc(c.n));
        // The last case asks for 0 bytes: it still gets an aligned address, but the total does not
        // move.
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(address(next) % 8, 0u);
        total += c.step;
        EXPECT_EQ(arena.total(), total);
        previous = next;
    }
    (void)previous;

    kvd::arena_t fresh;
    auto* a = static_cast<std::uint8_t*>(fresh.alloc(1));
    auto* b = static_cast<std::uint8_t*>(fresh.alloc(1));
    EXPECT_EQ(b - a, 8);
}

TEST(Arena, MemoryIsZeroed)
{
    kvd::size_class_cache_t cache;
    kvd::arena_t arena(&cache);
    auto* first = static_cast<std::uint8_t*>(arena.alloc(4000));
    // Dirty the block first: if it held zeros by chance, the check below would pass even with
    // nothing cleared.
    std::memset(first, 0xAB, 4000);
    arena.free_all();  // the block goes back to the cache uncleared
    auto* again = static_cast<std::uint8_t*>(arena.alloc(4000));
    EXPECT_EQ(again, first);  // the recycled block
    EXPECT_EQ(std::vector<std::uint8_t>(again, again + 4000), std::vector<std::uint8_t>(4000, 0));
}

TEST(Arena, BlocksComeInStandardAndOwnSizes)
{
    // Through a cache, so that the block sizes the arena asks for can be seen.
    kvd::size_class_cache_t cache;
    {
        kvd::arena_t arena(&cache);
        // The block's header takes the other 16 bytes: 4080 + 16 = 4096. One byte more rounds up
        // to 4088, and 4088 + 16 = 4104 no longer fits a standard block.
        arena.alloc(4080);  // fills one standard 4096-byte block exactly
        EXPECT_EQ(cache.bytes_in_use(), 4096u);
        arena.alloc(4081);  // rounded to 4088: a block of its own of 4104 bytes
        EXPECT_EQ(cache.bytes_in_use(), 4096u + 4104u);
    }
    // The arena's destructor returned both blocks. The cache holds them by size for reuse, so they
    // count as held and no longer as in use.
    EXPECT_EQ(cache.bytes_in_use(), 0u);
    EXPECT_EQ(cache.held_blocks(4096), 1u);
    EXPECT_EQ(cache.held_blocks(4104), 1u);
}

TEST(Arena, LargeAllocationLeavesTheHeadServingSmallOnes)
{
    kvd::arena_t arena;
    auto* small = static_cast<std::uint8_t*>(arena.alloc(16));
    auto* large = static_cast<std::uint8_t*>(arena.alloc(10000));
    // Had the large block become the head, this allocation would land behind the 10000 bytes and
    // the rest of the first block would be lost to small requests.
    auto* after = static_cast<std::uint8_t*>(arena.alloc(16));
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(after, small + 16);  // still the first block
    EXPECT_EQ(arena.total(), 16u + 10000u + 16u);
}

TEST(Arena, RefusesSizesWhoseBlockWouldNotFit32Bits)
{
    // A block's size, header included, is a 32-bit word: 2^32 - 16 would need a block of
    // exactly 2^32 bytes, which the word reads as 0; 2^32 itself rounds to 0.
    const std::size_t sizes[] = {(std::size_t{1} << 32) - 16, (std::size_t{1} << 32) - 1, std::size_t{1} << 32,
                                 SIZE_MAX};
    kvd::arena_t arena;
    // Rounding SIZE_MAX up to a multiple of 8 wraps to 0 in 64 bits, so a limit tested only on the
    // rounded size would let it pass as an empty allocation.
    for (const std::size_t n : sizes) {
        SCOPED_TRACE(n);
        EXPECT_EQ(arena.alloc(n), nullptr);
        EXPECT_EQ(arena.alloc_uninitialized(n), nullptr);
    }
    EXPECT_EQ(arena.total(), 0u);
}

TEST(Arena, FreeAllResetsAsAWhole)
{
    kvd::size_class_cache_t cache;
    kvd::arena_t arena(&cache);
    // Each request takes 104 bytes, and 39 of them fit in a block's 4080, so the loop spreads over
    // three standard blocks. The 20000 bytes below add a block of their own, giving free_all both
    // kinds to release.
    for (int i = 0; i < 100; ++i)
        arena.alloc(100);
    arena.alloc(20000);
    // The field is set by hand here, to show that free_all clears it together with the total.
    arena.value_bytes = 77;
    EXPECT_GT(cache.bytes_in_use(), 0u);
    arena.free_all();
    EXPECT_EQ(arena.total(), 0u);
    EXPECT_EQ(arena.value_bytes, 0u);
    EXPECT_EQ(cache.bytes_in_use(), 0u);
    EXPECT_NE(arena.alloc(8), nullptr);  // usable again
}

TEST(Arena, UndoLastGivesBackTheMostRecentAllocation)
{
    kvd::arena_t arena;
    auto* a = static_cast<std::uint8_t*>(arena.alloc(8));
    arena.alloc(20);
    // The answer is the rounded size, 24 for a request of 20, which is also what leaves the total.
    EXPECT_EQ(arena.undo_last(), 24u);
    EXPECT_EQ(arena.total(), 8u);
    // Undo reaches back one allocation. A second call answers 0 and leaves the first 8 bytes in
    // place, so the next allocation starts at a + 8.
    EXPECT_EQ(arena.undo_last(), 0u);
    EXPECT_EQ(static_cast<std::uint8_t*>(arena.alloc(8)), a + 8);

    // An allocation with a block of its own is undone on that block, not on the head.
    arena.alloc(5000);
    EXPECT_EQ(arena.undo_last(), 5000u);
    EXPECT_EQ(static_cast<std::uint8_t*>(arena.alloc(8)), a + 16);

    // Nothing is left to undo once every block is freed (the freed block is not touched).
    arena.free_all();
    EXPECT_EQ(arena.undo_last(), 0u);
    EXPECT_EQ(arena.total(), 0u);
}

TEST(TaggedValue, HeaderWordPrecedesThePayload)
{
    kvd::arena_t arena;
    const char16_t text[] = u"abc";
    char16_t* copy = arena.dup_wide_string(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::u16string(copy), u"abc");
    // tag 0x25 << 24 | 8 bytes (3 units and the terminator)
    std::uint8_t header[4];
    std::memcpy(header, reinterpret_cast<std::uint8_t*>(copy) - 4, 4);
    EXPECT_EQ(kvd::tagged_header(copy), 0x25000008u);
    EXPECT_EQ(header[3], 0x25);  // the header is a native (little-endian) word
    EXPECT_EQ(header[0], 0x08);
    EXPECT_EQ(arena.dup_wide_string(nullptr), nullptr);

    // The header records the 5 bytes asked for, not the rounded size. The payload is aligned to 8
    // although a four-byte header sits directly before it.
    void* payload = arena.alloc_tagged(5, 0x7E);
    EXPECT_EQ(kvd::tagged_header(payload), 0x7E000005u);
    EXPECT_EQ(address(payload) % 8, 0u);
}

TEST(TaggedValue, LengthsStopWhereTheHeaderFieldEnds)
{
    // The header keeps 24 bits of length: 0xFFFFFF bytes is the longest value.
    kvd::arena_t arena;
    void* longest = arena.alloc_tagged(0xFFFFFF, 0x21);
    ASSERT_NE(longest, nullptr);
    EXPECT_EQ(kvd::tagged_header(longest), 0x21FFFFFFu);
    // One byte more would carry into the tag: 0x21000000 + 0x1000000 is 0x22000000, which reads as
    // an empty value of the tag that list cells use.
    EXPECT_EQ(arena.alloc_tagged(0x1000000, 0x21), nullptr);

    // Wide texts: 0x7FFFFE units and the terminator take 0xFFFFFE bytes; one unit more does not fit.
    for (const std::size_t units : {std::size_t{0x7FFFFE}, std::size_t{0x7FFFFF}}) {
        SCOPED_TRACE(units);
        const bool fits = units == 0x7FFFFE;
        const std::u16string wide(units, u'w');
        char16_t* copy = arena.dup_wide_string(wide.c_str());
        EXPECT_EQ(copy != nullptr, fits);
        if (copy != nullptr) {
            EXPECT_EQ(kvd::tagged_header(copy), 0x25FFFFFEu);
        }
        // The limit applies to the decoded text, not to the input: 0x7FFFFE bytes of ASCII double
        // in size when widened, so they reach the same end as the wide text above.
        const std::string narrow(units, 'n');
        char16_t* decoded = arena.dup_utf8_as_wide(narrow.c_str());
        EXPECT_EQ(decoded != nullptr, fits);
        if (decoded != nullptr) {
            EXPECT_EQ(kvd::tagged_header(decoded), 0x25FFFFFEu);
            EXPECT_EQ(decoded[units - 1], u'n');
            EXPECT_EQ(decoded[units], 0);
        }
    }
}

TEST(TaggedValue, SmallIntegersStayImmediate)
{
    kvd::arena_t arena;
    // The values lie on both sides of the immediate range's two ends, and at the extremes of 32
    // bits.
    const std::int32_t values[] = {0, 1, -1, 9999, -9999, 10000, -10000, INT32_MAX, INT32_MIN};
    for (std::int32_t v : values) {
        SCOPED_TRACE(v);
        const kvd::item_t item = arena.box_int(v);
        if (v >= -9999 && v <= 9999) {
            EXPECT_EQ(item, v);
        } else {
            EXPECT_EQ(kvd::tagged_header(reinterpret_cast<void*>(item)), 0x23000004u);
        }
        // unbox_int is given nothing but the item, so the value itself must tell an immediate
        // integer from the address of a boxed one.
        EXPECT_EQ(kvd::unbox_int(item), v);
    }
}

TEST(TaggedValue, BoxedWideValuesAndPairs)
{
    kvd::arena_t arena;
    std::int64_t* big = arena.box_int64(-(std::int64_t{1} << 40));
    EXPECT_EQ(*big, -(std::int64_t{1} << 40));
    EXPECT_EQ(kvd::tagged_header(big), 0x26000008u);
    kvd::word_pair_t* id = arena.pair(7, 9);
    EXPECT_EQ(id->first, 7u);
    EXPECT_EQ(id->second, 9u);
    EXPECT_EQ(kvd::tagged_header(id), 0x24000008u);
}

TEST(TaggedValue, ListsHoldPointerSizedItems)
{
    kvd::arena_t arena;
    char16_t* name = arena.dup_wide_string(u"t");
    // One list mixes the three forms an item takes here: an immediate integer, the address of a
    // boxed one and the address of a text.
    kvd::item_t* list = kvd::arena_list(arena, {3, arena.box_int(123456), reinterpret_cast<kvd::item_t>(name)});
    EXPECT_EQ(kvd::tagged_tag(list), 0x21);
    // The header counts bytes, not items; the item count follows by division, 24 / 8 = 3 for
    // eight-byte items.
    EXPECT_EQ(kvd::tagged_length(list), 3 * sizeof(kvd::item_t));
    ASSERT_EQ(kvd::tagged_list_count(list), 3u);
    EXPECT_EQ(kvd::unbox_int(list[0]), 3);
    EXPECT_EQ(kvd::unbox_int(list[1]), 123456);
    EXPECT_EQ(reinterpret_cast<char16_t*>(list[2]), name);

    kvd::item_t* single = kvd::arena_list(arena, {-42});
    ASSERT_EQ(kvd::tagged_list_count(single), 1u);
    EXPECT_EQ(single[0], -42);
}

TEST(TaggedValue, ListTooLongForItsLengthFieldIsRefused)
{
    kvd::arena_t arena;
    const kvd::item_t items[2] = {1, 2};
    // Counts whose byte length does not fit the header's 24 bits, including ones whose byte
    // length wraps to 8 in 32 bits (2^29 + 1 items) or in 64 bits (2^61 + 1 items). Only the
    // count is checked: none of these may read the items or write past the list.
    const std::size_t counts[] = {(std::size_t{1} << 21) + 1, (std::size_t{1} << 29) + 1,
                                  (std::size_t{1} << 61) + 1};
    // 2^21 + 1 items take 2^24 + 8 bytes; cut to 24 bits that would read as 8, a list of one item.
    for (std::size_t count : counts) {
        SCOPED_TRACE(count);
        EXPECT_EQ(kvd::arena_list(arena, items, count), nullptr);
    }
    kvd::item_t* fits = kvd::arena_list(arena, items, 2);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(kvd::tagged_list_count(fits), 2u);
}

TEST(RequestItems, IntegersAreReadOnlyFromIntegerItems)
{
    kvd::arena_t arena;
    // A one-unit text's payload is four bytes with its terminator; an empty one is two.
    char16_t* empty = arena.dup_wide_string(u"");
    char16_t* text = arena.dup_wide_string(u"ABCDEFGH");
    kvd::item_t* inner = kvd::arena_list(arena, {1, 2});
    kvd::item_t* list = kvd::arena_list(
        arena, {-9999, arena.box_int(123456), arena.box_int(INT32_MIN), reinterpret_cast<kvd::item_t>(empty),
                reinterpret_cast<kvd::item_t>(text), reinterpret_cast<kvd::item_t>(inner),
                reinterpret_cast<kvd::item_t>(arena.box_int64(7))});
    // The list has seven items and this table eight entries: index 7 lies past the end. It answers
    // 0, as do the texts, the inner list and the 64-bit integer, so a 0 alone does not tell a
    // stored zero from an item that is no 32-bit integer.
    const std::int32_t expected[] = {-9999, 123456, INT32_MIN, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kvd::request_item_int(list, i), expected[i]);
    }
    EXPECT_EQ(kvd::request_item_int(nullptr, 0), 0);
    EXPECT_EQ(kvd::request_item_text(list, 4), text);
    EXPECT_EQ(kvd::request_item_text(list, 1), nullptr);

    // The ends of the immediate range are integers, never addresses; past the list is nothing.
    kvd::item_t* ends = kvd::arena_list(arena, {9999, -9999});
    EXPECT_EQ(kvd::request_item_int(ends, 0), 9999);
    EXPECT_EQ(kvd::request_item_int(ends, 1), -9999);
    EXPECT_EQ(kvd::request_item_text(ends, 0), nullptr);
    EXPECT_EQ(kvd::request_item_text(ends, 1), nullptr);
    EXPECT_EQ(kvd::request_item_text(ends, 2), nullptr);
    EXPECT_EQ(kvd::request_item_text(nullptr, 0), nullptr);
}

TEST(TaggedValue, Utf8TextIsDecodedWhole)
{
    kvd::arena_t arena;
    // 600 two-byte characters: more than the 512 units a fixed work buffer would keep.
    std::string utf8;
    for (int i = 0; i < 600; ++i)
        utf8 += "\xD0\x94";  // U+0414
    char16_t* wide = arena.dup_utf8_as_wide(utf8.c_str());
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide), std::u16string(600, u'\u0414'));
    // The length counts UTF-16 units and the terminator: 600 * 2 + 2 = 1202 bytes.
    EXPECT_EQ(kvd::tagged_header(wide), 0x25000000u | (600 * 2 + 2));

    EXPECT_EQ(arena.dup_utf8_as_wide(nullptr), nullptr);
    // 0xC3 opens a two-byte sequence and 0x28 cannot continue it. The text is refused as a whole,
    // with no decoded part returned.
    EXPECT_EQ(arena.dup_utf8_as_wide("\xC3\x28"), nullptr);
    EXPECT_EQ(std::u16string(arena.dup_utf8_as_wide("")), u"");
}

std::vector<kvd::item_t> items_of(const kvd::list_cell_t* list)
{
    // The walk ends at a null link, so a cycle left by a wrong splice or reversal would keep it
    // from ending.
    std::vector<kvd::item_t> items;
    for (; list != nullptr; list = list->next)
        items.push_back(list->item);
    return items;
}

TEST(CellList, ConsPushConcatReverse)
{
    kvd::arena_t arena;
    kvd::list_cell_t* list = nullptr;
    for (kvd::item_t i = 1; i <= 3; ++i)
        arena.push_front(&list, i);
    EXPECT_EQ(items_of(list), (std::vector<kvd::item_t>{3, 2, 1}));
    EXPECT_EQ(kvd::tagged_header(list), 0x22000000u | sizeof(kvd::list_cell_t));
    EXPECT_EQ(kvd::cell_list_length(list), 3u);

    kvd::list_cell_t* tail = arena.cons(9, arena.cons(8, nullptr));
    // Concatenation takes no arena: it links the existing cells, so the result shares the cells of
    // tail instead of copying them.
    list = kvd::cell_list_concat(list, tail);
    EXPECT_EQ(items_of(list), (std::vector<kvd::item_t>{3, 2, 1, 9, 8}));
    EXPECT_EQ(kvd::cell_list_concat(nullptr, tail), tail);

    // The head is passed by address because the last cell becomes the first. Afterwards tail still
    // points at the cell of 9, which now lies inside the list.
    kvd::cell_list_reverse(&list);
    EXPECT_EQ(items_of(list), (std::vector<kvd::item_t>{8, 9, 1, 2, 3}));

    // Both calls read the same chain and must leave its links alone, or the second array would not
    // hold the five items.
    kvd::item_t* forward = arena.list_from_cells(list);
    kvd::item_t* backward = arena.list_from_cells_reversed(list);
    EXPECT_EQ(std::vector<kvd::item_t>(forward, forward + 5), (std::vector<kvd::item_t>{8, 9, 1, 2, 3}));
    EXPECT_EQ(std::vector<kvd::item_t>(backward, backward + 5), (std::vector<kvd::item_t>{3, 2, 1, 9, 8}));

    // The two differ on an empty chain: the forward one answers null, the reversed one a real list
    // whose header gives length 0.
    EXPECT_EQ(arena.list_from_cells(nullptr), nullptr);
    kvd::item_t* empty = arena.list_from_cells_reversed(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(kvd::tagged_header(empty), 0x21000000u);
}

struct pair_t {
    int key;
    char name;
};

int compare_keys(kvd::item_t a, kvd::item_t b, void*)
{
    // The items are addresses of pair_t, and the keys are 0 and 1, so their difference cannot
    // overflow.
    return reinterpret_cast<const pair_t*>(a)->key - reinterpret_cast<const pair_t*>(b)->key;
}

TEST(CellList, MergeSortPutsLaterEqualItemsFirst)
{
    const pair_t input[] = {{1, 'a'}, {0, 'b'}, {1, 'c'}};
    kvd::arena_t arena;
    kvd::list_cell_t* list = nullptr;
    // Pushing to the front reverses, so the loop runs backwards to leave the cells in the order of
    // input: a, b, c.
    for (int i = 2; i >= 0; --i)
        arena.push_front(&list, reinterpret_cast<kvd::item_t>(&input[i]));
    list = kvd::list_merge_sort(list, compare_keys, nullptr);
    std::string order;
    for (kvd::item_t item : items_of(list))
        order += reinterpret_cast<const pair_t*>(item)->name;
    // Key 0 comes first as b; of the two with key 1, c stood later in the input and so precedes a.
    // Code that relies on a stable order would see it reversed.
    EXPECT_EQ(order, "bca");
    EXPECT_EQ(kvd::list_merge_sort(nullptr, compare_keys, nullptr), nullptr);
}

TEST(CellList, MergeSortSortsLongLists)
{
    kvd::arena_t arena;
    kvd::list_cell_t* list = nullptr;
    std::vector<kvd::item_t> expected;
    for (kvd::item_t i = 0; i < 1000; ++i) {
        // 1009 is prime and does not divide 7919, so the 1000 values are all different and the
        // order of equal items plays no part.
        const kvd::item_t v = (i * 7919) % 1009;
        arena.push_front(&list, v);
        expected.push_back(v);
    }
    std::sort(expected.begin(), expected.end());
    list = kvd::list_merge_sort(
        list, [](kvd::item_t a, kvd::item_t b, void*) { return a < b ? -1 : a > b ? 1 : 0; }, nullptr);
    EXPECT_EQ(items_of(list), expected);
}

}  // namespace
