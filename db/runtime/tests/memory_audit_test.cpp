#include "db/runtime/size_class_cache.h"

#include <vector>

#include <gtest/gtest.h>

#include "db/runtime/engine_heap.h"

namespace {

void* new_block(void*)
{
    return kvd::kvd_alloc(4);
}

TEST(RecycleStackLimit, CapacityDoublesUpToSixteenTimesItsStart)
{
    kvd::recycle_stack_t stack(1, nullptr, new_block, kvd::kvd_free, nullptr);
    const unsigned expected[] = {2, 4, 8, 16, 16, 16};
    for (const unsigned capacity : expected) {
        // More overflows than half the misses: 2c + 1 misses, c blocks kept, c + 1 overflowing.
        const unsigned held = stack.capacity();
        std::vector<void*> blocks;
        for (unsigned i = 0; i < 2 * held + 1; ++i)
            blocks.push_back(stack.get());
        for (void* block : blocks)
            stack.put(block);
        for (unsigned i = 0; i < held; ++i)
            kvd::kvd_free(stack.get());
        stack.adjust();
        EXPECT_EQ(stack.capacity(), capacity);
    }
}

TEST(SizeClassCacheFree, SizeZeroGoesToTheEngineHeap)
{
    kvd::size_class_cache_t cache;
    EXPECT_EQ(cache.allocate(0), nullptr);  // class 0 now has its stack; the heap gives nothing
    void* block = kvd::kvd_alloc(8);
    ASSERT_NE(block, nullptr);
    cache.free(block, 0);  // never kept for class 0: a later request of 0 bytes would get it
    EXPECT_EQ(cache.held_blocks(0), 0u);
    EXPECT_EQ(cache.allocate(0), nullptr);
}

}  // namespace
