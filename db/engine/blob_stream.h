// kvd::blob_io_t: the client side of a blob value read as a stream.
//
// A record set does not copy a stored blob into its reply; it sends a handle of a server-side
// stream over the blob's pages, and the client fetches the bytes in chunks of at most
// `blob_io_t::chunk_bytes` (request code 29). A blob already held in memory (a local blob) is
// read through the same class without any request.
//
// The stream reaches its server through a `blob_channel_t`: the connection it was read from
// binds itself when the reply value is read. One fetch is one request:
//
//     request items:  session, transaction handle, server stream handle, length, first flag
//     reply:          (integer n, n raw bytes) pairs, ending with integer 0 at the end of the
//                     blob or after `length` bytes were sent
//
// The same class is the value type 12 of kvd_variant_t, so it copies and assigns by value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/blob.h"

namespace kvd {

// The parts of a request object a blob stream uses: the server writes the reply of code 29
// through the writing half, the client reads it back through the reading half.
class blob_request_t {
public:
    blob_request_t() = default;
    blob_request_t(const blob_request_t&) = delete;
    blob_request_t& operator=(const blob_request_t&) = delete;
    virtual ~blob_request_t() = default;

    virtual void reset_reply() = 0;
    virtual void write_integer(std::int32_t value) = 0;
    virtual void write_raw(const void* bytes, std::uint32_t count) = 0;
    // False when the reply holds no further integer (or a null value).
    virtual bool read_integer(std::int32_t& value) = 0;
    // True when exactly `count` bytes were read.
    virtual bool read_raw(void* bytes, std::uint32_t count) = 0;
};

// What a client stream needs of the connection it came from. Streams outlive neither their
// connection's requests nor its implementation: they hold a weak handle that expires when the
// channel is destroyed, so reading a stream after its connection closed raises instead of using
// a freed channel.
class blob_channel_t {
public:
    blob_channel_t() : anchor_(std::make_shared<blob_channel_t*>(this)) {}
    blob_channel_t(const blob_channel_t&) = delete;
    blob_channel_t& operator=(const blob_channel_t&) = delete;
    virtual ~blob_channel_t() = default;

    // The handle a stream keeps; it expires with this channel.
    std::weak_ptr<blob_channel_t* const> handle() const { return anchor_; }

    // Makes a request of code 29 with the stream's items and executes it; its reply is then
    // read through the request. Null when no request object could be made.
    virtual blob_request_t* send_blob_request(std::uint32_t trx, std::uint32_t stream,
                                              std::uint32_t length, bool first) = 0;
    // Frees a request made by send_blob_request; null is allowed.
    virtual void free_request(blob_request_t* request) = 0;
    // Held by a stream across one fetch, from sending it to freeing its reply: the connection
    // behind the channel may be in use on another thread. Holds nothing unless the channel says.
    virtual std::unique_lock<std::recursive_mutex> hold_requests() { return {}; }

private:
    std::shared_ptr<blob_channel_t* const> anchor_;
};

class blob_io_t {
public:
    // Bytes of the client's chunk buffer: the most one fetch asks for.
    static constexpr std::uint32_t chunk_bytes = 1024;
    // Largest piece the client copies out of a reply in one raw read.
    static constexpr std::uint32_t raw_read_bytes = 512;

    // No connection, handles 0, size 0, no local blob, nothing buffered, first-read flag set.
    blob_io_t();
    // A stream over its own copy of `local`; its size is the blob's size.
    explicit blob_io_t(const ravel::blob_t& local);
    // Copies every field: the local blob as a fresh copy, the buffered bytes with their
    // positions and the first-read flag.
    blob_io_t(const blob_io_t& other);
    blob_io_t& operator=(const blob_io_t& other);
    virtual ~blob_io_t();

    // Reads up to `count` bytes; returns the count read (less at the end of the blob or when
    // the server's reply was short). Raises "Connection closed" when bytes must be fetched and
    // the stream has no connection.
    virtual std::int64_t read(void* destination, std::uint32_t count);
    virtual std::uint64_t size() const { return size_; }
    // Bytes delivered by read since the start or the last rewind.
    virtual std::uint32_t position() const { return delivered_; }

    // Back to the start: a local blob is readable again in full; a stored blob drops what is
    // buffered and its next fetch asks the server to start from the beginning.
    void rewind();

    // Binds the stream to a server stream (what reading a stream value from a reply does);
    // drops a local blob.
    void bind(blob_channel_t* channel, std::uint32_t trx, std::uint32_t stream, std::uint64_t size);
    // Makes the stream read its own copy of `local` (a local blob value read from a reply).
    void set_local(const ravel::blob_t& local);
    // Sets the connection and transaction a stream value was read under, keeping the rest.
    void set_connection(blob_channel_t* channel, std::uint32_t trx);

    // The channel, or null when the stream has none or its connection has gone.
    blob_channel_t* channel() const;
    std::uint32_t trx_handle() const { return trx_; }
    std::uint32_t stream_handle() const { return stream_; }
    // The local blob, or null for a stream over a stored blob.
    const ravel::blob_t* local() const { return local_ ? &*local_ : nullptr; }

protected:
    // Copies what is at hand: from the local blob, else from the chunk buffer, refilled by one
    // fetch when it is used up. 0 at the end.
    std::uint32_t read_some(void* destination, std::uint32_t count);
    // The next `length` bytes of this stream from the server (fewer at its end); returns the
    // bytes received.
    std::uint32_t fetch(void* destination, std::uint32_t length);
    // One request of code 29 for up to `length` bytes, from the start when `first`.
    std::uint32_t request_bytes(void* destination, std::uint32_t length, bool first);

private:
    std::weak_ptr<blob_channel_t* const> channel_;  // not owned; expires with the connection
    std::uint32_t trx_ = 0;
    std::uint32_t stream_ = 0;
    std::uint64_t size_ = 0;
    std::optional<ravel::blob_t> local_;
    // Allocated at the first fetch, so a stream held in a variant stays small.
    std::unique_ptr<std::uint8_t[]> chunk_;
    std::uint32_t read_position_ = 0;  // next byte of the chunk (or of the local blob)
    std::uint32_t fill_ = 0;           // readable bytes of the chunk (or of the local blob)
    bool first_read_ = true;
    std::uint32_t delivered_ = 0;
    // Copies of a stream name one server stream, which keeps one position for all of them:
    // `server_sent_` (shared by the copies) is how far the server has sent since it last
    // started over, `fetched_` how far this copy has taken. When another copy moved the server,
    // this one starts it over and passes what it already has. A reply that lost bytes, or a fetch
    // that raised, leaves the server's position unknown, so every copy starts it over.
    std::shared_ptr<std::uint64_t> server_sent_;
    std::uint64_t fetched_ = 0;
};

}  // namespace kvd
