/*
 * Checks two layers of block reuse: a cache that sorts requests into classes by size, and the
 * recycle stack that keeps freed blocks and hands them back. The cache tests follow one block from
 * a miss, through a free, to a later hit. The stack tests pass callbacks that count creations and
 * destructions, so they can tell a kept block from a destroyed one. Growth depends on the ratio of
 * overflowing puts to misses, and the stack must be empty when it is adjusted.
 */
#include "db/runtime/size_class_cache.h"

#include <cstring>

#include <gtest/gtest.h>

#include "db/runtime/engine_heap.h"

namespace {

// A class is the size divided by four, rounded up: 5 to 8 bytes give 2, and 9 gives 3.
TEST(SizeClassCache, ClassesAreFourByteSteps)
{
    EXPECT_EQ(kvd::size_class_cache_t::class_of(5), 2u);  // 8-byte blocks
    EXPECT_EQ(kvd::size_class_cache_t::class_of(8), 2u);
    EXPECT_EQ(kvd::size_class_cache_t::class_of(9), 3u);
    EXPECT_EQ(kvd::size_class_cache_t::class_of(4096), 1024u);
    EXPECT_EQ(kvd::size_class_cache_t::class_of(39996), 9999u);
    EXPECT_EQ(kvd::size_class_cache_t::class_of(39997), 10000u);
}

TEST(SizeClassCache, FreedBlocksAreReusedForTheirClass)
{
    kvd::size_class_cache_t cache;
    void* first = cache.allocate(5);
    EXPECT_EQ(cache.misses(), 1u);
    // The count is of bytes requested, not of the 8-byte block, so each free passes the size given
    // to allocate.
    EXPECT_EQ(cache.bytes_in_use(), 5u);
    std::memset(first, 0xCD, 8);  // the whole 8-byte block is usable
    cache.free(first, 5);
    EXPECT_EQ(cache.bytes_in_use(), 0u);
    EXPECT_EQ(cache.held_blocks(6), 1u);  // class 2 as well

    void* again = cache.allocate(7);
    EXPECT_EQ(again, first);
    EXPECT_EQ(cache.hits(), 1u);
    cache.free(again, 7);
}

// The limit lies between 39996 and 39997 bytes. Larger blocks still count as bytes in use, but not
// as hits or misses, and freeing them leaves nothing held.
TEST(SizeClassCache, LargeRequestsBypassTheCache)
{
    kvd::size_class_cache_t cache;
    void* big = cache.allocate(39997);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(cache.hits() + cache.misses(), 0u);
    EXPECT_EQ(cache.bytes_in_use(), 39997u);
    cache.free(big, 39997);
    EXPECT_EQ(cache.held_blocks(39997), 0u);
    EXPECT_EQ(cache.bytes_in_use(), 0u);

    void* largest_cached = cache.allocate(39996);
    EXPECT_EQ(cache.misses(), 1u);
    cache.free(largest_cached, 39996);
    EXPECT_EQ(cache.held_blocks(39996), 1u);
    EXPECT_EQ(cache.held_blocks(100), 0u);  // a class never asked for holds nothing
}

struct counting_t {
    int created = 0;
    int destroyed = 0;
};

// The destroy callback receives only the block, so it reaches the counts through this pointer. Set
// it before a stack can destroy anything, and clear it only after the stack is gone.
counting_t* counters = nullptr;

void* create_block(void* user)
{
    ++static_cast<counting_t*>(user)->created;
    return kvd::kvd_alloc(4);
}

void destroy_block(void* block)
{
    ++counters->destroyed;
    kvd::kvd_free(block);
}

TEST(RecycleStack, OverflowingPutsDestroyAndGrowTheCapacity)
{
    counting_t counts;
    counters = &counts;
    {
        kvd::recycle_stack_t stack(1, &counts, create_block, destroy_block, nullptr);
        EXPECT_EQ(stack.max_capacity(), 16u);
        void* blocks[3] = {stack.get(), stack.get(), stack.get()};  // three misses
        EXPECT_EQ(counts.created, 3);
        EXPECT_TRUE(stack.put(blocks[0]));
        EXPECT_FALSE(stack.put(blocks[1]));  // full: destroyed
        EXPECT_FALSE(stack.put(blocks[2]));
        EXPECT_EQ(counts.destroyed, 2);
        EXPECT_EQ(stack.get(), blocks[0]);
        // Freed directly, so the destroy count stays at 2 and the stack is empty for adjust().
        kvd::kvd_free(blocks[0]);

        // Overflows (2) above half the misses (3 / 2): the capacity doubles.
        stack.adjust();
        EXPECT_EQ(stack.capacity(), 2u);
        // The get misses on the empty stack, so a new block is put back and adjust() must refuse.
        stack.put(stack.get());
        try {
            stack.adjust();
            ADD_FAILURE() << "no engine error";
        } catch (const char* text) {
            EXPECT_STREQ(text, "can only adjust empty rc's");
        }
    }
    EXPECT_EQ(counts.destroyed, 3);  // the held block went with the stack
    counters = nullptr;
}

TEST(RecycleStack, DestroysOnlyTheBlocksItHolds)
{
    counting_t counts;
    counters = &counts;
    void* handed_out = nullptr;
    {
        kvd::recycle_stack_t stack(2, &counts, create_block, destroy_block, nullptr);
        void* kept = stack.get();
        handed_out = stack.get();
        stack.put(kept);
        stack.put(handed_out);
        EXPECT_EQ(stack.get(), handed_out);  // popped: its slot above the top is stale
    }
    // Only the block still held is destroyed; the one handed out belongs to the test, which frees
    // it below.
    EXPECT_EQ(counts.destroyed, 1);
    kvd::kvd_free(handed_out);
    counters = nullptr;
}

TEST(RecycleStack, AdjustsOnEvery10000thMissWhenOverflowsExceedHalf)
{
    counting_t counts;
    counters = &counts;
    {
        // Rounds of three misses and two overflows; the 10,000th miss (the first of round 3,334)
        // doubles the capacity.
        kvd::recycle_stack_t stack(1, &counts, create_block, destroy_block, nullptr);
        for (int round = 0; round < 3333; ++round) {
            void* blocks[3] = {stack.get(), stack.get(), stack.get()};
            stack.put(blocks[0]);
            EXPECT_FALSE(stack.put(blocks[1]));
            EXPECT_FALSE(stack.put(blocks[2]));
            // A hit, so it adds no miss, and it leaves the stack empty for the adjustment that the
            // 10,000th miss triggers.
            kvd::kvd_free(stack.get());
        }
        EXPECT_EQ(stack.capacity(), 1u);  // after 9,999 misses
        // By now 6,666 puts have overflowed, more than half of 10,000 misses.
        void* last = stack.get();
        EXPECT_EQ(stack.capacity(), 2u);
        EXPECT_TRUE(stack.put(last));
        EXPECT_TRUE(stack.put(kvd::kvd_alloc(4)));  // two fit now
        EXPECT_EQ(stack.top(), 2u);
    }

    {
        // Overflows equal to half the misses do not grow it.
        kvd::recycle_stack_t stack(1, &counts, create_block, destroy_block, nullptr);
        // Two misses and one overflow: 1 is not above 2 / 2, so the capacity stays at 1.
        void* a = stack.get();
        void* b = stack.get();
        stack.put(a);
        EXPECT_FALSE(stack.put(b));
        kvd::kvd_free(stack.get());
        stack.adjust();
        EXPECT_EQ(stack.capacity(), 1u);
    }
    counters = nullptr;
}

}  // namespace
