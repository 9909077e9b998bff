// A value allocator for tests that counts what it hands out and takes back.
#pragma once

#include "core/allocator.h"

#include <cstdlib>
#include <map>

namespace ravel::testing {

class counting_value_allocator : public ValueAllocator {
public:
    ~counting_value_allocator() override = default;

    void* allocate(uint32_t size) override {
        void* block = std::malloc(size ? size : 1);
        sizes_[block] = size;
        ++allocations;
        return block;
    }
    void free(void* block) override {
        if (!block)
            return;
        sizes_.erase(block);
        ++frees;
        std::free(block);
    }

    // Blocks not yet freed.
    size_t live() const { return sizes_.size(); }
    // The size asked for a live block; 0 when the block is unknown.
    uint32_t size_of(const void* block) const {
        auto it = sizes_.find(const_cast<void*>(block));
        return it == sizes_.end() ? 0 : it->second;
    }

    int allocations = 0;
    int frees = 0;

private:
    std::map<void*, uint32_t> sizes_;
};

// Refuses every block while `refuse` is set.
class refusing_value_allocator : public counting_value_allocator {
public:
    void* allocate(uint32_t size) override {
        return refuse ? nullptr : counting_value_allocator::allocate(size);
    }
    bool refuse = false;
};

}  // namespace ravel::testing
