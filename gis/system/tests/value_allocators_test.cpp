#include "gis/system/value_allocators.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace {

using Mirelon::System::ChunkAllocator;
using Mirelon::System::PoolAllocator;

TEST(ChunkAllocator, TakesNewChunkWhenRequestDoesNotFitStrictly)
{
    struct Case {
        uint32_t first, second;
        size_t chunks;  // chunks after both requests
    } cases[] = {
        {40000, 40000, 2},  // the second does not fit the 25536 bytes left
        {40000, 20000, 1},  // fits the first chunk
        {40000, 25536, 2},  // exactly the bytes left: a new chunk
        {70000, 16, 2},     // a big chunk serves exactly one allocation
    };
    for (const Case& c : cases) {
        ChunkAllocator allocator;
        auto* a = static_cast<uint8_t*>(allocator.allocate(c.first));
        auto* b = static_cast<uint8_t*>(allocator.allocate(c.second));
        EXPECT_EQ(allocator.chunk_count(), c.chunks) << c.first << " " << c.second;
        std::memset(a, 1, c.first);
        std::memset(b, 2, c.second);
        EXPECT_EQ(a[c.first - 1], 1);
        if (c.chunks == 1) {
            EXPECT_EQ(b, a + c.first);
        }
    }
}

TEST(ChunkAllocator, AlignsEveryAllocation)
{
    ChunkAllocator allocator;
    for (uint32_t size : {1u, 3u, 7u, 9u, 24u}) {
        auto address = reinterpret_cast<uintptr_t>(allocator.allocate(size));
        EXPECT_EQ(address % ChunkAllocator::kAlignment, 0u) << size;
    }
    EXPECT_EQ(allocator.chunk_count(), 1u);
}

TEST(PoolAllocator, AlignsBySize)
{
    PoolAllocator pool(4096);
    struct Case {
        uint32_t size;
        uintptr_t alignment;
    } cases[] = {{1, 1}, {6, 4}, {9, 16}, {3, 1}, {6, 4}, {9, 16}, {4, 4}, {8, 16}};
    uintptr_t previous_end = 0;
    for (const Case& c : cases) {
        auto address = reinterpret_cast<uintptr_t>(pool.allocate(c.size));
        EXPECT_EQ(address % c.alignment, 0u) << c.size;
        if (previous_end != 0) {
            // Packed: the allocation starts at the first aligned address after the previous one.
            EXPECT_EQ(address, (previous_end + c.alignment - 1) / c.alignment * c.alignment) << c.size;
        }
        previous_end = address + c.size;
    }
    EXPECT_EQ(pool.block_count(), 1u);
}

TEST(PoolAllocator, LargeRequestGetsMultipleOfStandardBlock)
{
    PoolAllocator pool(4096);
    void* big = pool.allocate(10000);
    std::memset(big, 0, 10000);
    const size_t size = pool.block_size_of(big);
    EXPECT_EQ(size % 4096, 0u);
    EXPECT_GT(size, 10000u);
}

TEST(PoolAllocator, FullBlockMovesOnToANewOne)
{
    PoolAllocator pool(4096);
    void* a = pool.allocate(3000);
    void* b = pool.allocate(3000);
    EXPECT_EQ(pool.block_count(), 2u);
    void* c = pool.allocate(500);  // still fits the first block
    EXPECT_EQ(pool.block_size_of(c), 4096u);
    EXPECT_LT(static_cast<uint8_t*>(c), static_cast<uint8_t*>(a) + 4096);
    EXPECT_GT(static_cast<uint8_t*>(c), static_cast<uint8_t*>(a));
    (void)b;
}

TEST(PoolAllocator, AllocationReachingTheBlockEndTakesANewBlock)
{
    // Blocks of 128 bytes: a 32-byte header, then 96 bytes for allocations (malloc gives 16-byte
    // aligned blocks, so the first allocation starts right after the header).
    PoolAllocator pool(128);
    auto* first = static_cast<uint8_t*>(pool.allocate(64));  // block bytes 32-95
    auto* second = static_cast<uint8_t*>(pool.allocate(31));  // 96-126
    EXPECT_EQ(second, first + 64);
    EXPECT_EQ(pool.block_count(), 1u);
    // One byte is left, but an allocation may not reach the block's end.
    auto* third = static_cast<uint8_t*>(pool.allocate(1));
    EXPECT_EQ(pool.block_count(), 2u);
    const auto first_block = reinterpret_cast<uintptr_t>(first) - 32;
    const auto third_address = reinterpret_cast<uintptr_t>(third);
    EXPECT_TRUE(third_address < first_block || third_address >= first_block + 128);
    // Rounding byte 127 up to 16 lands on the block's end: this one goes to the second block too.
    auto* fourth = static_cast<uint8_t*>(pool.allocate(16));
    EXPECT_EQ(pool.block_count(), 2u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fourth) % 16, 0u);
    EXPECT_EQ(pool.block_size_of(fourth), 128u);
    EXPECT_GT(reinterpret_cast<uintptr_t>(fourth), third_address);
}

TEST(PoolAllocator, RefusesBlocksOfNoBytes)
{
    EXPECT_THROW(PoolAllocator pool(0), std::invalid_argument);
    // The smallest block size still serves: each request gets whole blocks of one byte.
    PoolAllocator pool(1);
    void* a = pool.allocate(8);
    std::memset(a, 0, 8);
    EXPECT_GE(pool.block_size_of(a), 8u);
}

TEST(PoolAllocator, FreeingLastLiveAllocationReleasesBlock)
{
    PoolAllocator pool(4096);
    void* a = pool.allocate(100);
    void* b = pool.allocate(100);
    pool.free(a);
    EXPECT_EQ(pool.block_count(), 1u);
    int outside = 0;
    pool.free(&outside);  // in no block: ignored
    pool.free(b);
    EXPECT_EQ(pool.block_count(), 0u);
    EXPECT_EQ(pool.block_size_of(b), 0u);
}

}  // namespace
