// Global operator new and delete over malloc and free, with a per-thread countdown that makes one
// chosen allocation fail; and malloc and calloc themselves, each with a countdown of its own.
// Every unaligned form is replaced so that each pair allocates and frees through the same
// functions (the sanitizers check the pairing); the aligned forms keep the library's own pair.
#include "core/tests/alloc_support/failing_new.h"

#include <cstdlib>
#include <new>

// The C heap's own malloc and calloc (the link wraps the names; see __wrap_malloc below).
extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __real_calloc(std::size_t count, std::size_t size);

namespace {

thread_local std::int64_t countdown = -1;
thread_local std::int64_t made = 0;
thread_local std::size_t largest = 0;
thread_local std::int64_t heap_countdown = -1;
thread_local std::int64_t heap_failures = 0;  // left to fail once the countdown ran out
thread_local std::int64_t heap_made = 0;
thread_local std::int64_t zeroed_countdown = -1;
thread_local std::int64_t zeroed_made = 0;

void* allocate(std::size_t size)
{
    ++made;
    if (size > largest)
        largest = size;
    if (countdown >= 0 && countdown-- == 0)
        return nullptr;
    return __real_malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size)
{
    void* p = allocate(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

}  // namespace

namespace alloc_test {

void fail_allocation_in(std::int64_t n) { countdown = n; }
std::int64_t allocations_made() { return made; }
void reset_largest_allocation() { largest = 0; }
std::size_t largest_allocation() { return largest; }
void fail_heap_allocation_in(std::int64_t n, std::int64_t count)
{
    heap_countdown = n;
    heap_failures = n >= 0 ? count : 0;
}
std::int64_t heap_allocations_made() { return heap_made; }
void fail_zeroed_allocation_in(std::int64_t n) { zeroed_countdown = n; }
std::int64_t zeroed_allocations_made() { return zeroed_made; }

}  // namespace alloc_test

// The link wraps malloc (-Wl,--wrap=malloc): calls from the binary's own objects and the
// project's libraries come here; the sanitizers' malloc stays the real one.
extern "C" void* __wrap_malloc(std::size_t size)
{
    ++heap_made;
    if (heap_countdown > 0) {
        --heap_countdown;
    } else if (heap_countdown == 0 && heap_failures > 0) {
        if (--heap_failures == 0)
            heap_countdown = -1;
        return nullptr;
    }
    return __real_malloc(size);
}

// calloc is wrapped the same way (-Wl,--wrap=calloc), counted apart from malloc: the sweeps of
// malloc keep their rounds whatever takes zeroed blocks.
extern "C" void* __wrap_calloc(std::size_t count, std::size_t size)
{
    ++zeroed_made;
    if (zeroed_countdown >= 0 && zeroed_countdown-- == 0)
        return nullptr;
    return __real_calloc(count, size);
}

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
