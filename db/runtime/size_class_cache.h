// The size-class block cache of a storage: freed blocks are kept per size class and handed out
// again, so the 4096-byte blocks of a storage's many short-lived arenas are recycled without
// going to the heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/lock.h"

namespace kvd {

// A stack of spare blocks of one kind. Its capacity doubles (up to 16 times the initial one)
// when many blocks had to be thrown away for lack of room.
class recycle_stack_t {
public:
    using create_fn = void* (*)(void* user);
    using destroy_fn = void (*)(void* block);
    using reset_fn = void (*)(void* block);

    // create and reset may be null; destroy may not.
    recycle_stack_t(std::uint32_t capacity, void* user, create_fn create, destroy_fn destroy, reset_fn reset);
    recycle_stack_t(const recycle_stack_t&) = delete;
    recycle_stack_t& operator=(const recycle_stack_t&) = delete;
    // Destroys every held block.
    ~recycle_stack_t();

    // Pops a held block; otherwise counts a miss (adjusting the capacity on every 10,000th)
    // and returns create(user), or null without create.
    void* get();
    // Keeps the block (after reset) and returns true; when the stack is full, counts an
    // overflow, destroys the block and returns false.
    bool put(void* block);
    // Doubles the capacity when overflows exceed half the misses and the maximum is not reached,
    // then restarts the counters. Raises "can only adjust empty rc's" when blocks are held.
    void adjust();

    std::uint32_t top() const { return top_; }
    std::uint32_t capacity() const { return capacity_; }
    std::uint32_t max_capacity() const { return max_capacity_; }

private:
    std::uint32_t top_ = 0;
    std::uint32_t capacity_;
    void** stack_;
    void* user_;
    create_fn create_;
    destroy_fn destroy_;
    reset_fn reset_;
    std::uint32_t puts_ = 0;
    std::uint32_t misses_ = 0;
    std::uint32_t overflows_ = 0;
    std::uint32_t max_capacity_;
};

class size_class_cache_t {
public:
    // Slot s serves blocks of 4s bytes; a request of n bytes has class (n + 3) / 4.
    static constexpr std::uint32_t class_count = 10000;
    // Largest request the cache serves; larger ones go to the engine heap directly.
    static constexpr std::size_t max_cached_size = 4 * (class_count - 1);  // 39,996
    static constexpr std::uint32_t initial_stack_capacity = 0x20000;

    size_class_cache_t();
    size_class_cache_t(const size_class_cache_t&) = delete;
    size_class_cache_t& operator=(const size_class_cache_t&) = delete;
    // Gives every held block back to the engine heap.
    ~size_class_cache_t();

    static std::uint32_t class_of(std::size_t n) { return static_cast<std::uint32_t>((n + 3) / 4); }

    // A block of at least n bytes: a recycled one (not cleared again) or a new zeroed one.
    void* allocate(std::size_t n);
    // Takes back a block of allocate(n), keeping it for reuse when its class has room.
    void free(void* block, std::size_t n);

    std::uint32_t hits() const { return hits_.load(); }
    std::uint32_t misses() const { return misses_.load(); }
    std::uint64_t bytes_in_use() const { return bytes_in_use_.load(); }
    // Blocks held for reuse in the class of n bytes.
    std::uint32_t held_blocks(std::size_t n);

private:
    ravel::lock_t lock_;
    recycle_stack_t* slots_[class_count] = {};  // guarded by lock_
    std::atomic<std::uint32_t> hits_{0};
    std::atomic<std::uint32_t> misses_{0};
    std::atomic<std::uint64_t> bytes_in_use_{0};
};

}  // namespace kvd
