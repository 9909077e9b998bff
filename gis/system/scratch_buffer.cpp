#include "gis/system/scratch_buffer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace Mirelon::System {

namespace {

constexpr size_t kMinimumScratchBytes = 4096;

struct scratch_buffer_t {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

// Each thread's buffers, by tag. Thread-local storage rather than one locked process-wide map:
// drawing threads ask for their buffers on every conversion, and a thread's buffers are freed
// when it ends instead of staying until exit.
std::map<uint32_t, scratch_buffer_t>& thread_buffers()
{
    thread_local std::map<uint32_t, scratch_buffer_t> buffers;
    return buffers;
}

}  // namespace

uint8_t* ThreadScratchBuffer(size_t size, uint32_t tag)
{
    scratch_buffer_t& buffer = thread_buffers()[tag];
    if (!buffer.bytes) {
        buffer.size = std::max(size, kMinimumScratchBytes);
        buffer.bytes = std::make_unique<uint8_t[]>(buffer.size);
    } else if (buffer.size < size) {
        auto grown = std::make_unique<uint8_t[]>(size);
        std::memcpy(grown.get(), buffer.bytes.get(), buffer.size);
        buffer.bytes = std::move(grown);
        buffer.size = size;
    }
    return buffer.bytes.get();
}

size_t ThreadScratchBufferSize(uint32_t tag)
{
    const auto& buffers = thread_buffers();
    const auto it = buffers.find(tag);
    return it == buffers.end() ? 0 : it->second.size;
}

}  // namespace Mirelon::System
