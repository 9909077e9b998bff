// The engine's byte streams: kvd::sess_t, the interface, and kvd::memses_t, the in-memory stream
// over a chain of fixed 4088-byte blocks, written by appending and read in order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvd {

class sess_t {
public:
    sess_t() = default;
    sess_t(const sess_t&) = delete;
    sess_t& operator=(const sess_t&) = delete;
    virtual ~sess_t() = default;

    // Discards all content.
    virtual void reset() = 0;
    // Appends n bytes; returns the count written.
    virtual std::size_t write(const void* bytes, std::size_t n) = 0;
    // Reads up to n bytes; returns the count read, 0 at the end.
    virtual std::size_t read(void* bytes, std::size_t n) = 0;
    // How many bytes a read can still deliver. Readers of lengths and counts check them against
    // it before they allocate or copy anything.
    virtual std::uint64_t available() const = 0;
};

// Reads exactly n bytes or raises the engine error "unexpected end of stream".
void read_exact(sess_t& stream, void* bytes, std::size_t n);

// One block of a memses_t. The data is zeroed when the block is made.
struct memses_block_t {
    static constexpr std::uint32_t capacity = 4088;

    std::uint8_t data[capacity];
    std::uint32_t used;         // bytes written into data
    std::uint32_t read_offset;  // bytes of data already read
    memses_block_t* next;       // null at the end of the chain
};

class memses_t final : public sess_t {
public:
    memses_t() = default;
    ~memses_t() override;

    // Frees every block; the stream is empty again.
    void reset() override;
    // Appends n bytes; never moves bytes already written. Returns n.
    std::size_t write(const void* bytes, std::size_t n) override;
    // Repeats read_some until n bytes are read or the content ends; returns the count.
    std::size_t read(void* bytes, std::size_t n) override;
    std::uint64_t available() const override;

    // Copies at most n bytes from the read block only; moves to the next block once this one is
    // used up. 0 when reading has reached the end.
    std::size_t read_some(void* bytes, std::size_t n);
    // Sum of the bytes written into all blocks, read or not.
    std::uint64_t size() const;
    // Copies the first n bytes of the content (all of it when n is negative; never more than
    // size()) into buffer, regardless of what was read. Returns the count copied.
    std::uint64_t copy_out(void* buffer, std::int64_t n) const;
    // Reads up to n bytes of this stream in pieces of at most one block and writes each piece
    // to `to`. Returns the count moved.
    std::uint64_t pipe_to(sess_t& to, std::uint64_t n);
    // Writes the bytes of a zero-terminated narrow text without the zero.
    void puts(const char* text);
    // Calls fn(block, argument) for every block in chain order.
    void for_each_block(void (*fn)(const memses_block_t& block, void* argument), void* argument) const;
    // Rewinds reading to the start of the content. Only position 0 is supported; any other
    // position raises the engine error.
    void seek_read(std::uint64_t position);

    const memses_block_t* first_block() const { return first_; }

private:
    memses_block_t* first_ = nullptr;  // null while nothing was written
    memses_block_t* tail_ = nullptr;   // the block being written
    memses_block_t* read_ = nullptr;   // the block the next read takes from; null at the end
    std::uint64_t size_ = 0;           // bytes written into all blocks
    std::uint64_t position_ = 0;       // bytes before read_ plus read_'s read offset
};

}  // namespace kvd
