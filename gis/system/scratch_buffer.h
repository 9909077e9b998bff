// Per-thread scratch buffers of the drawing code: a byte buffer per thread and per tag that
// grows to the largest size asked for and lives until its thread ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>

namespace Mirelon::System {

// A buffer of at least `size` bytes belonging to the calling thread and the tag (a number
// chosen by the caller). A new buffer holds max(size, 4096) bytes; a smaller existing one is
// grown to exactly `size` bytes, keeping its contents. The pointer stays valid until the same
// thread asks again for the same tag with a larger size, or until the thread ends. Safe from any
// thread without a lock: each thread has its own buffers.
uint8_t* ThreadScratchBuffer(size_t size, uint32_t tag);

// The buffer for the tag as an array of at least count values of a plain type (the buffer's
// alignment is that of new). The same rules of size, growth and lifetime hold.
template <class T>
T* ThreadScratchArray(size_t count, uint32_t tag)
{
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (count > std::numeric_limits<size_t>::max() / sizeof(T))
        throw std::bad_alloc();
    return reinterpret_cast<T*>(ThreadScratchBuffer(count * sizeof(T), tag));
}

// The current size in bytes of the calling thread's buffer for the tag; 0 when it has none.
size_t ThreadScratchBufferSize(uint32_t tag);

}  // namespace Mirelon::System
