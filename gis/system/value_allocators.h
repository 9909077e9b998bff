// Value allocators of the GIS engine for data with a known lifetime: the XML and project
// readers allocate many small pieces that all die together with the allocator (chunk
// allocator) or with the last piece of a block (pool allocator).
#pragma once

#include "core/allocator.h"
#include "core/lock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Mirelon::System {

// Packs allocations into 64 KiB chunks and frees them only when the allocator is destroyed.
// A request that does not fit strictly into what is left of the current chunk takes a new chunk
// of max(size, 64 KiB) bytes; a larger chunk serves exactly one allocation. Not thread-safe.
class ChunkAllocator : public ravel::ValueAllocator {
public:
    static constexpr size_t kChunkBytes = 65536;
    // Every allocation starts at this alignment, so any object may be placed in it.
    static constexpr size_t kAlignment = alignof(std::max_align_t);

    ChunkAllocator() = default;
    ChunkAllocator(const ChunkAllocator&) = delete;
    ChunkAllocator& operator=(const ChunkAllocator&) = delete;

    void* allocate(uint32_t size) override;
    // Does nothing: memory returns to the system with the allocator.
    void free(void* block) override;

    size_t chunk_count() const { return chunks_.size(); }
    size_t bytes_left() const { return left_; }

private:
    struct free_deleter_t {
        void operator()(void* p) const;
    };
    std::vector<std::unique_ptr<uint8_t, free_deleter_t>> chunks_;
    size_t current_size_ = 0;  // size of the last chunk
    size_t left_ = 0;          // unused bytes at the end of the last chunk
};

// Allocates from blocks of a standard size that each count their live allocations; a block is
// returned to the system when its last allocation is freed. Thread-safe.
//
// Block layout: one malloc'ed area, a header {next free address, live count, next block, block
// size} and then the allocations, each aligned to 1 (size < 4), 4 (size 4-7) or 16 bytes.
class PoolAllocator : public ravel::ValueAllocator {
public:
    // The project loader uses 1 MiB blocks. Throws std::invalid_argument for a size of 0.
    explicit PoolAllocator(size_t block_bytes = 1048576);
    PoolAllocator(const PoolAllocator&) = delete;
    PoolAllocator& operator=(const PoolAllocator&) = delete;
    ~PoolAllocator() override;

    void* allocate(uint32_t size) override;
    // A pointer that lies in no block is ignored.
    void free(void* block) override;

    size_t block_count();
    // Size in bytes of the block that holds the pointer; 0 when no block holds it.
    size_t block_size_of(const void* pointer);

    struct block_header_t;

private:
    block_header_t* new_block(size_t size);

    ravel::lock_t lock_;
    block_header_t* first_ = nullptr;  // guarded by lock_
    const size_t block_bytes_;
};

}  // namespace Mirelon::System
