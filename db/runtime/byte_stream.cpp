/*
 * Keeps bytes in a chain of fixed-size blocks, appended at the tail and consumed from a separate
 * read block. Writing and reading share the chain but move independently; copy_out and
 * for_each_block walk it from the start without touching the read state. Reading marks bytes as
 * read but frees nothing, so seek_read(0) can deliver everything again until reset deletes the
 * blocks.
 */
#include "db/runtime/byte_stream.h"

#include <algorithm>
#include <cstring>

#include "db/runtime/error.h"

namespace kvd {

void read_exact(sess_t& stream, void* bytes, std::size_t n)
{
    // The length is checked first, so a request that is too long raises the error before any byte
    // is consumed. The second test catches a stream that delivers fewer bytes than it announced.
    if (n > stream.available() || stream.read(bytes, n) != n)
        throw_engine_error("unexpected end of stream");
}

memses_t::~memses_t()
{
    reset();
}

void memses_t::reset()
{
    memses_block_t* block = first_;
    while (block != nullptr) {
        memses_block_t* next = block->next;
        delete block;
        block = next;
    }
    // All three pointers must be cleared together, as each may point into a deleted block; the
    // next write then starts a new chain.
    first_ = tail_ = read_ = nullptr;
    size_ = position_ = 0;
}

std::size_t memses_t::write(const void* bytes, std::size_t n)
{
    const auto* source = static_cast<const std::uint8_t*>(bytes);
    const std::size_t written = n;
    while (n > 0) {
        memses_block_t* block = tail_;
        // Steps past a full tail; ending at null means that a new block is needed.
        while (block != nullptr && block->used >= memses_block_t::capacity)
            block = block->next;
        if (block == nullptr) {
            block = new memses_block_t();  // value-initialised: data and counters zero
            if (first_ == nullptr) {
                first_ = read_ = block;
            } else {
                memses_block_t* last = tail_;
                while (last->next != nullptr)
                    last = last->next;
                last->next = block;
            }
        }
        tail_ = block;
        // Fills what is left of the block and loops for the rest: 5000 bytes written to an empty
        // stream go in as 4088 and 912.
        const std::size_t piece = std::min<std::size_t>(n, memses_block_t::capacity - block->used);
        std::memcpy(block->data + block->used, source, piece);
        block->used += static_cast<std::uint32_t>(piece);
        size_ += piece;
        source += piece;
        n -= piece;
    }
    return written;
}

std::size_t memses_t::read_some(void* bytes, std::size_t n)
{
    if (read_ == nullptr)
        return 0;
    const std::size_t piece = std::min<std::size_t>(n, read_->used - read_->read_offset);
    if (piece > 0)
        std::memcpy(bytes, read_->data + read_->read_offset, piece);
    read_->read_offset += static_cast<std::uint32_t>(piece);
    // Both counters advance by the same amount, which keeps size_ - position_ in available equal
    // to the bytes still unread.
    position_ += piece;
    // A block read to its end is done with, even when it still has room: bytes appended after
    // the reader reached the end become readable only after seek_read(0).
    if (read_->read_offset >= read_->used)
        read_ = read_->next;
    return piece;
}

std::size_t memses_t::read(void* bytes, std::size_t n)
{
    auto* target = static_cast<std::uint8_t*>(bytes);
    std::size_t total = 0;
    while (total < n) {
        const std::size_t got = read_some(target + total, n - total);
        // Zero means the chain has ended, as n - total is above 0 here; without this exit a short
        // stream would loop forever.
        if (got == 0)
            break;
        total += got;
    }
    return total;
}

std::uint64_t memses_t::available() const
{
    // Blocks before the read block are read to their end, so what is left is everything after
    // the position; nothing once the reader has passed the last block.
    return read_ != nullptr ? size_ - position_ : 0;
}

std::uint64_t memses_t::size() const
{
    return size_;
}

std::uint64_t memses_t::copy_out(void* buffer, std::int64_t n) const
{
    const std::uint64_t whole = size();
    const std::uint64_t wanted = n < 0 ? whole : std::min<std::uint64_t>(static_cast<std::uint64_t>(n), whole);
    auto* target = static_cast<std::uint8_t*>(buffer);
    std::uint64_t copied = 0;
    // Starts at the first block and ignores read offsets. With 5000 bytes stored and n = 4100, it
    // copies 4088 bytes from the first block and 12 from the second.
    for (const memses_block_t* block = first_; block != nullptr && copied < wanted; block = block->next) {
        const std::uint64_t piece = std::min<std::uint64_t>(block->used, wanted - copied);
        std::memcpy(target + copied, block->data, piece);
        copied += piece;
    }
    return copied;
}

std::uint64_t memses_t::pipe_to(sess_t& to, std::uint64_t n)
{
    std::uint8_t piece[memses_block_t::capacity];
    std::uint64_t moved = 0;
    while (moved < n) {
        // The minimum is taken in 64 bits before narrowing, so a huge n just means "until the end"
        // and the cast loses nothing.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - moved, sizeof piece));
        const std::size_t got = read(piece, want);
        if (got == 0)
            break;
        to.write(piece, got);
        moved += got;
    }
    return moved;
}

void memses_t::puts(const char* text)
{
    if (text != nullptr)
        write(text, std::strlen(text));
}

void memses_t::for_each_block(void (*fn)(const memses_block_t& block, void* argument), void* argument) const
{
    for (const memses_block_t* block = first_; block != nullptr; block = block->next)
        fn(*block, argument);
}

void memses_t::seek_read(std::uint64_t position)
{
    if (position != 0)
        throw_engine_error("memses_t::seek_read: only position 0 is supported");
    // Every block keeps its own offset, so all are cleared; a stale one would make the second pass
    // skip that block's bytes.
    for (memses_block_t* block = first_; block != nullptr; block = block->next)
        block->read_offset = 0;
    read_ = first_;
    position_ = 0;
}

}  // namespace kvd
