// Per-thread scratch buffers of the drawing code: a byte buffer per thread and per tag that
// grows to the largest size asked for and lives until its thread ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Mirelon::System {

// A buffer of at least `size` bytes belonging to the calling thread and the tag (a number
// chosen by the caller). A new buffer holds max(size, 4096) bytes; a smaller existing one is
// grown to exactly `size` bytes, keeping its contents. The pointer stays valid until the same
// thread asks again for the same tag with a larger size, or until the thread ends. Safe from any
// thread without a lock: each thread has its own buffers.
uint8_t* ThreadScratchBuffer(size_t size, uint32_t tag);

// The current size in bytes of the calling thread's buffer for the tag; 0 when it has none.
size_t ThreadScratchBufferSize(uint32_t tag);

}  // namespace Mirelon::System
