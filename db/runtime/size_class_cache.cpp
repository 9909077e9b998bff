/*
 * Reuses freed blocks through one stack per size class, made when allocate first needs that class.
 * allocate pops a block under the lock and turns to the engine heap when the stack is empty or the
 * request is too large. free needs the same size that was given to allocate, since it selects the
 * stack and lowers the byte count.
 */
#include "db/runtime/size_class_cache.h"


#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"

namespace kvd {

namespace {

// The capacity is reconsidered after this many misses.
constexpr std::uint32_t misses_per_adjustment = 10000;
constexpr std::uint32_t max_capacity_factor = 16;

}  // namespace

recycle_stack_t::recycle_stack_t(std::uint32_t capacity, void* user, create_fn create, destroy_fn destroy,
                                 reset_fn reset)
    : capacity_(capacity), stack_(new void*[capacity]()), user_(user), create_(create), destroy_(destroy),
      reset_(reset), max_capacity_(capacity * max_capacity_factor)
{
}

recycle_stack_t::~recycle_stack_t()
{
    for (std::uint32_t i = 0; i < top_ && stack_[i] != nullptr; ++i)
        destroy_(stack_[i]);
    delete[] stack_;
}

void* recycle_stack_t::get()
{
    if (top_ > 0)
        return stack_[--top_];
    // The stack is empty on this path, as adjust requires.
    if (++misses_ % misses_per_adjustment == 0)
        adjust();
    return create_ != nullptr ? create_(user_) : nullptr;
}

bool recycle_stack_t::put(void* block)
{
    ++puts_;
    if (top_ < capacity_) {
        if (reset_ != nullptr)
            reset_(block);
        stack_[top_++] = block;
        return true;
    }
    ++overflows_;
    destroy_(block);
    return false;
}

void recycle_stack_t::adjust()
{
    // Held blocks would be lost, because the larger array below starts empty.
    if (top_ != 0)
        throw_engine_error("can only adjust empty rc's");
    // At 10000 misses, 5001 overflows double the stack and 5000 do not. Without growth the
    // counters run on, so the check at 20000 misses needs over 10000.
    if (capacity_ < max_capacity_ && overflows_ > misses_ / 2) {
        auto* grown = new void*[std::size_t{capacity_} * 2]();
        delete[] stack_;
        stack_ = grown;
        capacity_ *= 2;
        puts_ = misses_ = overflows_ = 0;
    }
}

size_class_cache_t::size_class_cache_t() = default;

size_class_cache_t::~size_class_cache_t()
{
    ravel::scoped_lock_t guard(lock_);
    for (recycle_stack_t*& slot : slots_) {
        delete slot;
        slot = nullptr;
    }
}

void* size_class_cache_t::allocate(std::size_t n)
{
    const std::uint32_t size_class = class_of(n);
    if (n > max_cached_size) {
        bytes_in_use_ += n;
        return kvd_alloc(n);
    }
    void* block;
    {
        ravel::scoped_lock_t guard(lock_);
        recycle_stack_t*& slot = slots_[size_class];
        // With no create function, an empty stack answers null and allocate goes to the heap
        // itself.
        if (slot == nullptr)
            slot = new recycle_stack_t(initial_stack_capacity, nullptr, nullptr, kvd_free, nullptr);
        block = slot->get();
    }
    if (block != nullptr) {
        ++hits_;
    } else {
        ++misses_;
        // The full class size is taken, so the block can later serve its whole class: 5 bytes give
        // class 2 and 8 bytes.
        block = kvd_alloc(std::size_t{size_class} * 4);
    }
    bytes_in_use_ += n;
    return block;
}

void size_class_cache_t::free(void* block, std::size_t n)
{
    // allocate counts n even when the heap gives null, so it comes off before the null test.
    bytes_in_use_ -= n;
    if (block == nullptr)
        return;
    if (n != 0 && n <= max_cached_size) {
        ravel::scoped_lock_t guard(lock_);
        if (recycle_stack_t* slot = slots_[class_of(n)]) {
            slot->put(block);  // gives the block to the engine heap when the stack is full
            return;
        }
    }
    kvd_free(block);
}

std::uint32_t size_class_cache_t::held_blocks(std::size_t n)
{
    // 39997 bytes would give class 10000, one past the last slot.
    if (n > max_cached_size)
        return 0;
    ravel::scoped_lock_t guard(lock_);
    const recycle_stack_t* slot = slots_[class_of(n)];
    return slot != nullptr ? slot->top() : 0;
}

}  // namespace kvd
