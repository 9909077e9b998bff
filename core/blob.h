// ravel::blob_t: the program's byte buffer (blob column values, serialised data, shape buffers,
// raster data, file contents).
//
// Bytes live in a shared representation with copy-on-write. Copies share it while it is
// shareable; get_buffer hands out a writable pointer and makes it unshareable until
// release_buffer (or a reallocation). Capacity is exact: growing to n bytes allocates exactly n
// bytes, there is no growth factor, and shrinking keeps the allocation.
//
// Sizes are at most max_size bytes (the representation keeps them as 32-bit counts).
//
// Threads: the reference count is atomic, so copies of one buffer may be made and destroyed on
// different threads; one blob_t value must not be used by two threads at once, and bytes reached
// through a shared representation must not be written.
#pragma once

#include "core/allocator.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ravel {

// A new representation has refcount 1, shareable 1, no data, capacity and size 0.
struct blob_rep_t {
    uint8_t* data = nullptr;              // capacity bytes; null while nothing was allocated
    uint32_t capacity = 0;                // bytes allocated
    uint8_t shareable = 1;                // 0 while a writable pointer is out
    uint32_t size = 0;                    // bytes in use, at most capacity
    std::atomic<int32_t> refcount{1};     // blob_t values sharing this representation
    ValueAllocator* allocator = nullptr;  // allocated the record and data; null: global
};

class blob_t {
public:
    static constexpr size_t max_size = UINT32_MAX;

    // A null allocator selects the current default of blob_t (set_default_allocator).
    explicit blob_t(ValueAllocator* allocator = nullptr);
    // Copies the bytes; a null pointer or a count of 0 gives no representation.
    blob_t(const void* bytes, size_t count, ValueAllocator* allocator = nullptr);
    // count bytes, not initialised.
    explicit blob_t(size_t count, ValueAllocator* allocator = nullptr);
    blob_t(const blob_t& other);
    blob_t(blob_t&& other) noexcept;
    ~blob_t();

    blob_t& operator=(const blob_t& other);
    blob_t& operator=(blob_t&& other) noexcept;

    static void set_default_allocator(ValueAllocator* allocator);
    static ValueAllocator* default_allocator();

    size_t size() const { return rep_ ? rep_->size : 0; }
    bool empty() const { return !rep_ || rep_->size == 0; }
    // Null for a buffer that never held bytes.
    const uint8_t* data() const { return rep_ ? rep_->data : nullptr; }

    // Three-way comparison with a byte range as unsigned bytes, the shorter range first: null
    // bytes give 1 when this buffer is not empty, else 0; an empty buffer gives -1 otherwise
    // (also for count 0).
    int compare(const void* bytes, size_t count) const;
    bool operator==(const blob_t& other) const;
    bool operator!=(const blob_t& other) const { return !(*this == other); }
    // False whenever other is empty.
    bool operator<(const blob_t& other) const;

    // Drops the representation when it is shared or release is set; otherwise sets the size to
    // 0 and keeps the allocation.
    void clear(bool release = false);
    void unshare();
    // Sets the size to count, keeping the bytes in use; bytes beyond the old size are not
    // initialised. False when count is above max_size or allocation fails; then nothing changed.
    bool resize(size_t count);
    // Writable pointer to the bytes: makes the representation private and unshareable. Null when
    // nothing is allocated yet (or allocation fails).
    uint8_t* get_buffer();
    uint8_t* get_buffer(size_t offset);
    // Ends writing through get_buffer: copies may share again.
    void release_buffer();

    ValueAllocator* allocator() const { return allocator_; }

    // Test hooks: the state of the representation.
    bool has_representation() const { return rep_ != nullptr; }
    int32_t ref_count() const { return rep_ ? rep_->refcount.load() : 0; }
    bool shareable() const { return rep_ && rep_->shareable; }
    size_t capacity() const { return rep_ ? rep_->capacity : 0; }

private:
    void release();
    bool make_private();
    void assign_from(const blob_t& other);

    blob_rep_t* rep_ = nullptr;
    ValueAllocator* allocator_ = nullptr;
};

}  // namespace ravel
