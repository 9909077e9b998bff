#include "db/runtime/engine_heap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/allocator.h"

namespace kvd {

namespace {

enum class allocator_state_t { not_built, live, gone };

// Constant-initialised, so it is valid before and after every static object's life.
constinit std::atomic<allocator_state_t> allocator_state{allocator_state_t::not_built};

struct engine_allocator_holder_t {
    ravel::BasicChildAllocator child{ravel::GetCRTGeneralAllocator()};

    engine_allocator_holder_t() { allocator_state.store(allocator_state_t::live); }
    // The switch is cleared first, so code running later at exit uses the C heap.
    ~engine_allocator_holder_t() { allocator_state.store(allocator_state_t::gone); }
};

ravel::ChildAllocator* live_allocator()
{
    if (allocator_state.load() == allocator_state_t::gone)
        return nullptr;
    static engine_allocator_holder_t holder;
    return allocator_state.load() == allocator_state_t::live ? &holder.child : nullptr;
}

}  // namespace

void* kvd_alloc(std::size_t n)
{
    if (n == 0)
        return nullptr;
    ravel::ChildAllocator* allocator = nullptr;
    try {
        allocator = live_allocator();
    } catch (const std::bad_alloc&) {
        // Building the engine's allocator on first use ran out of memory: the block cannot be
        // had. Callers test for null; a raise here would leak what they made just before.
        return nullptr;
    }
    void* block = allocator != nullptr ? allocator->allocate(n) : std::malloc(n);
    if (block != nullptr)
        std::memset(block, 0, n);
    return block;
}

void kvd_free(void* block)
{
    if (block == nullptr)
        return;
    ravel::ChildAllocator* allocator = live_allocator();
    if (allocator != nullptr)
        allocator->free(block);
    else
        std::free(block);
}

ravel::ChildAllocator* engine_allocator()
{
    return live_allocator();
}

char16_t* dup_wide_string(const char16_t* text)
{
    if (text == nullptr)
        return nullptr;
    const std::size_t bytes = (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(kvd_alloc(bytes));
    if (copy != nullptr)
        std::memcpy(copy, text, bytes);
    return copy;
}

}  // namespace kvd
