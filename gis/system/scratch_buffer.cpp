#include "gis/system/scratch_buffer.h"

#include "core/lock.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

namespace Mirelon::System {

namespace {

constexpr size_t kMinimumScratchBytes = 4096;

struct scratch_buffer_t {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

struct scratch_pool_t {
    ravel::lock_t lock;
    // thread -> tag -> buffer; guarded by lock (a buffer's bytes are not: only its thread uses them)
    std::map<std::thread::id, std::map<uint32_t, scratch_buffer_t>> buffers;
};

scratch_pool_t& pool()
{
    static scratch_pool_t instance;
    return instance;
}

}  // namespace

uint8_t* ThreadScratchBuffer(size_t size, uint32_t tag)
{
    scratch_pool_t& p = pool();
    ravel::scoped_lock_t guard(p.lock);
    scratch_buffer_t& buffer = p.buffers[std::this_thread::get_id()][tag];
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
    scratch_pool_t& p = pool();
    ravel::scoped_lock_t guard(p.lock);
    const auto thread = p.buffers.find(std::this_thread::get_id());
    if (thread == p.buffers.end())
        return 0;
    const auto it = thread->second.find(tag);
    return it == thread->second.end() ? 0 : it->second.size;
}

}  // namespace Mirelon::System
