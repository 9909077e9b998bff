#include "gis/system/value_allocators.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace Mirelon::System {

namespace {

size_t round_up(size_t value, size_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

// ----- ChunkAllocator -----

void ChunkAllocator::free_deleter_t::operator()(void* p) const
{
    std::free(p);
}

void* ChunkAllocator::allocate(uint32_t size)
{
    const size_t need = round_up(size, kAlignment);
    if (need < left_) {
        uint8_t* const result = chunks_.back().get() + current_size_ - left_;
        left_ -= need;
        return result;
    }
    const size_t chunk_size = need > kChunkBytes ? need : kChunkBytes;
    void* const chunk = std::malloc(chunk_size);
    if (!chunk)
        throw std::bad_alloc();
    chunks_.emplace_back(static_cast<uint8_t*>(chunk));
    current_size_ = chunk_size;
    left_ = chunk_size - need;
    return chunk;
}

void ChunkAllocator::free(void*) {}

// ----- PoolAllocator -----

struct PoolAllocator::block_header_t {
    uint8_t* next_free;
    int32_t live;
    block_header_t* next;
    size_t size;  // bytes of the whole block, header included

    uint8_t* start() { return reinterpret_cast<uint8_t*>(this); }
    uint8_t* end() { return start() + size; }
};

namespace {

// The header rounded up so that the first allocation of a block is 16-byte aligned.
constexpr size_t kHeaderBytes = (sizeof(PoolAllocator::block_header_t) + 15) / 16 * 16;

size_t pool_alignment(size_t size)
{
    if (size < 4)
        return 1;
    if (size < 8)
        return 4;
    return 16;
}

// The first address at or after p with the alignment, as a number: rounding may carry it past
// the end of p's block, where no pointer may be formed.
uintptr_t aligned_address(const uint8_t* p, size_t alignment)
{
    return round_up(reinterpret_cast<uintptr_t>(p), alignment);
}

}  // namespace

PoolAllocator::PoolAllocator(size_t block_bytes) : block_bytes_(block_bytes)
{
    // new_block sizes large requests in whole standard blocks: a block of no bytes has none.
    if (block_bytes_ == 0)
        throw std::invalid_argument("pool allocator block size of 0 bytes");
}

PoolAllocator::~PoolAllocator()
{
    while (first_) {
        block_header_t* const next = first_->next;
        std::free(first_);
        first_ = next;
    }
}

PoolAllocator::block_header_t* PoolAllocator::new_block(size_t size)
{
    // A request that leaves no room in a standard block gets a block of a multiple of the
    // standard size.
    size_t bytes = block_bytes_;
    if (block_bytes_ < size + 2 * kHeaderBytes)
        bytes = block_bytes_ * ((size + 2 * kHeaderBytes) / block_bytes_ + 1);
    void* const area = std::malloc(bytes);
    if (!area)
        throw std::bad_alloc();
    auto* const block = static_cast<block_header_t*>(area);
    block->next_free = block->start() + kHeaderBytes;
    block->live = 0;
    block->next = nullptr;
    block->size = bytes;
    block_header_t** link = &first_;
    while (*link)
        link = &(*link)->next;
    *link = block;
    return block;
}

void* PoolAllocator::allocate(uint32_t size)
{
    ravel::scoped_lock_t guard(lock_);
    const size_t alignment = pool_alignment(size);
    // A block is skipped when the allocation would reach its end. The test is made on addresses
    // as numbers: a pointer beyond one past the end of the block would be undefined.
    for (block_header_t* block = first_; block; block = block->next) {
        const uintptr_t at = aligned_address(block->next_free, alignment);
        const uintptr_t end = reinterpret_cast<uintptr_t>(block->end());
        if (at >= end || size >= end - at)
            continue;
        uint8_t* const result = block->next_free + (at - reinterpret_cast<uintptr_t>(block->next_free));
        block->next_free = result + size;
        ++block->live;
        return result;
    }
    block_header_t* const block = new_block(size);
    uint8_t* const result =
        block->next_free + (aligned_address(block->next_free, alignment) - reinterpret_cast<uintptr_t>(block->next_free));
    block->next_free = result + size;
    ++block->live;
    return result;
}

void PoolAllocator::free(void* pointer)
{
    auto* const p = static_cast<uint8_t*>(pointer);
    ravel::scoped_lock_t guard(lock_);
    for (block_header_t** link = &first_; *link; link = &(*link)->next) {
        block_header_t* const block = *link;
        if (block->start() < p && p < block->end()) {
            if (--block->live == 0) {
                *link = block->next;
                std::free(block);
            }
            return;
        }
    }
}

size_t PoolAllocator::block_count()
{
    ravel::scoped_lock_t guard(lock_);
    size_t count = 0;
    for (block_header_t* block = first_; block; block = block->next)
        ++count;
    return count;
}

size_t PoolAllocator::block_size_of(const void* pointer)
{
    auto* const p = static_cast<const uint8_t*>(pointer);
    ravel::scoped_lock_t guard(lock_);
    for (block_header_t* block = first_; block; block = block->next) {
        if (block->start() < p && p < block->end())
            return block->size;
    }
    return 0;
}

}  // namespace Mirelon::System
