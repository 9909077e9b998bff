// kvd::blobio_t: the server side of a blob stream (request code 29).
//
// A record set that meets a stored blob opens one of these over the blob's place and sends the
// client its handle; each fetch of the client is answered by send. The blob is either inline (a
// value kept inside its row, copied here) or in blob pages:
//
//   blob page:  16-byte page header (word 1 = data-area size, word 2 = next page of the chain),
//               then a data area of P - 32 bytes (P the page size); the last 16 bytes of the
//               payload are never used.
//   a value:    its first page from the start offset, whole pages after it, its last page up
//               to the end offset = (start offset + size) mod (P - 32); an end offset of 0 ends
//               the value exactly at its last page's end. Several values may share a page.
//
// Pages are read through the page cache with the stream's transaction, so a stream sees the
// versions its transaction sees.
//
// The stream is a server cursor: registered with the catalogue of its database and listed by
// the transaction that opened it until the record set or the transaction closes it. Its execute
// starts it over; its fetch answers a fetch (item 4 of the request: the length).
#pragma once

#include <cstdint>
#include <optional>

#include "core/blob.h"
#include "db/engine/blob_stream.h"
#include "db/storage/cursor.h"

namespace kvd {

class cli_request_t;
class page_cache_t;
class server_trx_t;

// Bytes of blob data one page carries.
std::uint32_t blob_page_data_bytes(std::uint32_t page_size);

// Whether a blob page whose header counts `used` bytes holds the n bytes a value takes from it
// at `offset`. Blob pages are written with their whole data area in use, and the storage reads
// bytes past a page's used count as zeros: a page that falls short is damaged.
inline bool blob_page_holds(std::uint32_t used, std::uint32_t offset, std::uint32_t n)
{
    return used >= offset + n;
}

// The server's answer to a request of code 29 for the stream `stream` names: false, touching
// nothing, when the registry does not know it. When the request's first-read flag (item 5) is
// set the stream starts over (execute); then it sends what item 4 asks for (fetch).
bool serve_blob_read(cursor_registry_t& registry, cursor_t* stream, cli_request_t& request);

class blobio_t final : public cursor_t {
public:
    // Most bytes one reply chunk carries.
    static constexpr std::uint32_t send_chunk_bytes = 4096;
    // Items of a request of code 29.
    static constexpr std::size_t length_item = 4;
    static constexpr std::size_t first_read_item = 5;

    // An empty stream of the transaction, registered with `registry` and listed by `trx` (when
    // given); the opener places it with set_pages or set_inline.
    blobio_t(cursor_registry_t* registry, page_cache_t& cache, server_trx_t* trx);
    // The same, registered nowhere (a stream the caller owns).
    blobio_t(page_cache_t& cache, server_trx_t* trx) : blobio_t(nullptr, cache, trx) {}
    ~blobio_t() override;

    // rewind; 0.
    int execute(cli_request_t& request) override;
    // send of the length of item 4 (none when it is negative); 0.
    int fetch(cli_request_t& request) override;

    // A value of `size` bytes in pages, from `start_offset` in `first_page` to `last_page`.
    void set_pages(std::uint32_t first_page, std::uint32_t last_page, std::uint32_t start_offset,
                   std::uint64_t size);
    // A value kept inline.
    void set_inline(const ravel::blob_t& value);

    // Back to the value's start.
    void rewind();
    // Answers a fetch of `length` bytes: the reply is emptied, then (n, n raw bytes) pairs of at
    // most send_chunk_bytes each until `length` bytes were sent, ended by n = 0 at the end of
    // the value. Raises "damaged blob: its pages do not hold its size" where read_part fails.
    void send(blob_request_t& request, std::uint32_t length);

    std::uint64_t size() const { return size_; }
    // Bytes delivered since the start or the last rewind.
    std::uint64_t position() const { return delivered_; }

    // Reads up to `wanted` bytes at the stream's position; returns the count (0 at the end).
    // False when a page of the value cannot be read or uses fewer bytes than the value takes
    // from it, or when its page chain ends before its size or runs on past it.
    bool read_part(std::uint8_t* destination, std::uint32_t wanted, std::uint32_t& count);

private:
    page_cache_t& cache_;
    std::optional<ravel::blob_t> inline_;  // the inline value, or none for a value in pages
    std::uint32_t first_page_ = 0;
    std::uint32_t last_page_ = 0;
    std::uint32_t start_offset_ = 0;   // where the value starts in its first page's data area
    std::uint32_t end_offset_ = 0;     // where it ends in its last page's data area (0: at its end)
    std::uint64_t size_ = 0;
    std::uint32_t current_page_ = 0;   // 0 once the value is read to its end
    std::uint32_t page_offset_ = 0;    // position in the current page's data area
    std::uint64_t delivered_ = 0;
};

}  // namespace kvd
