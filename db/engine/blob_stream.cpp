#include "db/engine/blob_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "db/runtime/error.h"

namespace kvd {

blob_io_t::blob_io_t() = default;

blob_io_t::blob_io_t(const ravel::blob_t& local)
{
    set_local(local);
}

blob_io_t::blob_io_t(const blob_io_t& other)
    : channel_(other.channel_),
      trx_(other.trx_),
      stream_(other.stream_),
      size_(other.size_),
      local_(other.local_),
      read_position_(other.read_position_),
      fill_(other.fill_),
      first_read_(other.first_read_),
      delivered_(other.delivered_),
      server_sent_(other.server_sent_),
      fetched_(other.fetched_)
{
    if (other.chunk_) {
        chunk_ = std::make_unique<std::uint8_t[]>(chunk_bytes);
        std::memcpy(chunk_.get(), other.chunk_.get(), chunk_bytes);
    }
}

blob_io_t& blob_io_t::operator=(const blob_io_t& other)
{
    if (this == &other)
        return *this;
    std::unique_ptr<std::uint8_t[]> chunk;
    if (other.chunk_) {
        chunk = std::make_unique<std::uint8_t[]>(chunk_bytes);
        std::memcpy(chunk.get(), other.chunk_.get(), chunk_bytes);
    }
    local_ = other.local_;
    chunk_ = std::move(chunk);
    channel_ = other.channel_;
    trx_ = other.trx_;
    stream_ = other.stream_;
    size_ = other.size_;
    read_position_ = other.read_position_;
    fill_ = other.fill_;
    first_read_ = other.first_read_;
    delivered_ = other.delivered_;
    server_sent_ = other.server_sent_;
    fetched_ = other.fetched_;
    return *this;
}

blob_io_t::~blob_io_t() = default;

void blob_io_t::set_local(const ravel::blob_t& local)
{
    local_ = local;
    size_ = local.size();
    rewind();
}

namespace {

// The server's position after a reply that lost bytes: no copy has fetched up to it.
constexpr std::uint64_t position_unknown = std::numeric_limits<std::uint64_t>::max();

std::weak_ptr<blob_channel_t* const> handle_of(blob_channel_t* channel)
{
    return channel ? channel->handle() : std::weak_ptr<blob_channel_t* const>();
}

}  // namespace

blob_channel_t* blob_io_t::channel() const
{
    const auto anchor = channel_.lock();
    return anchor ? *anchor : nullptr;
}

void blob_io_t::bind(blob_channel_t* channel, std::uint32_t trx, std::uint32_t stream,
                     std::uint64_t size)
{
    local_.reset();
    channel_ = handle_of(channel);
    trx_ = trx;
    stream_ = stream;
    size_ = size;
    server_sent_ = std::make_shared<std::uint64_t>(0);
    rewind();
}

void blob_io_t::set_connection(blob_channel_t* channel, std::uint32_t trx)
{
    channel_ = handle_of(channel);
    trx_ = trx;
}

void blob_io_t::rewind()
{
    read_position_ = 0;
    fill_ = local_ ? static_cast<std::uint32_t>(local_->size()) : 0;
    first_read_ = true;
    delivered_ = 0;
    fetched_ = 0;
}

std::int64_t blob_io_t::read(void* destination, std::uint32_t count)
{
    auto* out = static_cast<std::uint8_t*>(destination);
    std::uint32_t total = 0;
    try {
        while (total < count) {
            const std::uint32_t got = read_some(out + total, count - total);
            if (got == 0)
                break;
            total += got;
        }
    } catch (...) {
        // A later fetch failed (running out of memory, say): the caller gets the error, not the
        // bytes this read already copied, so they are given back. The chunk holding them may be
        // gone, so the next fetch starts the server over and passes only what the caller has;
        // else a read again would go on after them, and they would be lost without a word.
        if (total > 0 && !local_) {
            delivered_ -= total;
            fetched_ = delivered_;
            read_position_ = fill_ = 0;
            if (server_sent_)
                *server_sent_ = position_unknown;
        }
        throw;
    }
    return total;
}

std::uint32_t blob_io_t::read_some(void* destination, std::uint32_t count)
{
    if (count == 0)
        return 0;
    const std::uint8_t* source = nullptr;
    if (local_) {
        source = local_->data();
    } else {
        if (read_position_ >= fill_) {
            if (!chunk_)
                chunk_ = std::make_unique<std::uint8_t[]>(chunk_bytes);
            fill_ = fetch(chunk_.get(), chunk_bytes);
            read_position_ = 0;
        }
        source = chunk_.get();
    }
    if (read_position_ >= fill_)
        return 0;
    const std::uint32_t n = std::min(count, fill_ - read_position_);
    std::memcpy(destination, source + read_position_, n);
    read_position_ += n;
    delivered_ += n;
    return n;
}

std::uint32_t blob_io_t::fetch(void* destination, std::uint32_t length)
{
    if (!first_read_ && server_sent_ && *server_sent_ != fetched_) {
        // Another copy of this stream moved the server: start it over and pass the bytes this
        // copy has already taken.
        std::uint64_t skip = fetched_;
        bool first = true;
        std::uint8_t scratch[chunk_bytes];
        while (skip > 0) {
            const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(skip, chunk_bytes));
            const std::uint32_t got = request_bytes(scratch, want, first);
            first = false;
            if (got == 0 || *server_sent_ == position_unknown)
                return 0;
            skip -= got;
        }
        if (first)
            first_read_ = true;
    }
    const std::uint32_t received = request_bytes(destination, length, first_read_);
    first_read_ = false;
    fetched_ += received;
    return received;
}

std::uint32_t blob_io_t::request_bytes(void* destination, std::uint32_t length, bool first)
{
    // A connection is used by one thread at a time, so a channel that is there now stays for
    // the whole fetch.
    const auto anchor = channel_.lock();
    if (!anchor)
        throw_engine_error("Connection closed");
    blob_channel_t* const channel = *anchor;
    const auto held = channel->hold_requests();
    blob_request_t* request = nullptr;
    try {
        request = channel->send_blob_request(trx_, stream_, length, first);
    } catch (...) {
        // The server may have read part of the way before it raised (a page read, then one that
        // could not be): where it stands is unknown, as after a reply that lost bytes.
        if (server_sent_)
            *server_sent_ = position_unknown;
        throw;
    }
    if (!request)
        return 0;
    if (server_sent_ && first)
        *server_sent_ = 0;
    auto* out = static_cast<std::uint8_t*>(destination);
    std::uint32_t received = 0;
    bool lost = false;
    try {
        while (received < length) {
            std::int32_t chunk = 0;
            if (!request->read_integer(chunk) || chunk < 1)
                break;
            // A server that sends more than was asked must not overrun the destination.
            const std::uint32_t take =
                std::min(static_cast<std::uint32_t>(chunk), length - received);
            std::uint32_t copied = 0;
            bool short_reply = false;
            while (copied < take) {
                const std::uint32_t piece = std::min(raw_read_bytes, take - copied);
                if (!request->read_raw(out + received + copied, piece)) {
                    short_reply = true;
                    break;
                }
                copied += piece;
            }
            received += copied;
            if (short_reply || take < static_cast<std::uint32_t>(chunk)) {
                // The server sent bytes that never arrived (or more than were asked): where it
                // stands is unknown.
                lost = true;
                break;
            }
        }
    } catch (...) {
        channel->free_request(request);
        throw;
    }
    channel->free_request(request);
    // After a lost reply the next fetch of every copy starts the server over and passes what
    // that copy already has.
    if (server_sent_)
        *server_sent_ = lost ? position_unknown : *server_sent_ + received;
    return received;
}

}  // namespace kvd
