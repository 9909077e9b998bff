// Blob page chains: where blob-family columns keep values too large for their node.
//
// Blob page (P the storage's page size, C = P - 32 the data area):
//     header   16 bytes: word 1 = C, word 2 = the next page of the chain (0 after the last);
//              words 0 and 3 are the page's own and left alone
//     data     C bytes of values; the last 16 bytes of the payload are never used
//
// A paged value of `size` bytes runs from its start offset in its first page through whole
// pages to its last page, ending at end offset = (start offset + size) mod C (0: exactly at the
// page's end). The paged values of one node form one chain: a value may begin in the page where
// the previous one ends.
//
// A value goes to pages when size > ((P - 16) >> 3) * 3 (3066 bytes for 8192-byte pages); the
// rule is applied on both sides, so nothing in the stored column says which form a value has.
//
// This file is the one place that writes, walks and frees such chains. Chains read from a file
// are untrusted: a walk takes at most the pages the value spans, every page number must lie in
// the storage, and a chain that breaks off or does not end where its reference says fails.
#pragma once

#include <cstdint>
#include <vector>

#include "db/engine/slots.h"

namespace kvd {

class page_cache_t;
class server_trx_t;
class storage;

// C for a page size.
std::uint32_t blob_chain_data_bytes(std::uint32_t page_size);
// Largest value kept inline in the node.
std::uint32_t blob_inline_limit(std::uint32_t page_size);
inline bool blob_goes_to_pages(std::uint32_t size, std::uint32_t page_size) {
    return size > blob_inline_limit(page_size);
}

// Pages a value of `size` bytes from `start_offset` spans.
std::uint64_t blob_chain_page_count(std::uint32_t start_offset, std::uint32_t size, std::uint32_t data_bytes);

// True when the reference can describe a value of `size` bytes in a storage of `page_count`
// pages: offsets below C, the end offset agreeing with start and size, page numbers inside the
// storage and no more pages spanned than the storage has.
bool blob_ref_plausible(const page_ref_t& pages, std::uint32_t size, std::uint32_t data_bytes,
                        std::uint64_t page_count);

// The pages and page size every chain operation works on; all page traffic goes through the
// cache with the transaction (null: changes in place, outside any transaction).
struct blob_pages_t {
    page_cache_t& cache;
    server_trx_t* trx;
    // Bytes of a page's data area the chain uses; 0 for the blob geometry C. (Chains of other
    // columns may use more of the page with the same header and walk.)
    std::uint32_t data_area = 0;

    std::uint32_t page_size() const;
    std::uint32_t data_bytes() const { return data_area != 0 ? data_area : blob_chain_data_bytes(page_size()); }
    std::uint64_t page_count() const;

    // Writes a value into pages: after the value ending at `after` (its last page and end offset)
    // when given and that value does not end exactly at a page end, else as a fresh chain from
    // offset 0. Returns the value's reference. Raises the page cache's errors, and
    // "blob page busy" when another transaction owns the page to append to; the pages a failed
    // write took are freed again.
    page_ref_t write(const std::uint8_t* bytes, std::uint32_t size, const page_ref_t* after);
    // Frees the pages of a value, keeping its first page when `keep_first` (the previous value
    // ends there) and its last when `keep_last` (the next one starts there). Raises
    // "blob reading failed" for a chain that breaks off.
    void free(const page_ref_t& pages, std::uint32_t size, bool keep_first, bool keep_last);
    // Writes a value placed between the paged values `prev` and `next` of its node (null: none):
    // it continues prev's last page unless that page is full or next starts in it, so no value's
    // bytes are overwritten. Only neighbours may share a page (free_between keeps no other), so
    // the caller first moves values after it that start in prev's last page to a copy of that page
    // (copy_page). Returns the value's reference.
    page_ref_t write_between(const std::uint8_t* bytes, std::uint32_t size, const page_ref_t* prev,
                             const page_ref_t* next);
    // Frees a value's pages, keeping those it shares with its paged neighbours `prev` and `next`.
    void free_between(const page_ref_t& pages, std::uint32_t size, const page_ref_t* prev, const page_ref_t* next);
    // A new page holding the old page's header and data area, word 1 set to C; returns its number.
    std::uint32_t copy_page(std::uint32_t page);
    // The value's bytes into `out` (room for size bytes); false when the reference is not
    // plausible, a page cannot be pinned or the chain does not end at the reference's last page.
    bool read(const page_ref_t& pages, std::uint32_t size, std::uint8_t* out);
    // The pages of a value's chain, first to last; none when read would fail.
    std::vector<std::uint32_t> pages_of(const page_ref_t& pages, std::uint32_t size);
};

// Where a piecewise read of a value stands.
struct blob_read_state_t {
    page_ref_t pages{};
    std::uint32_t size = 0;
    const std::uint8_t* inline_bytes = nullptr;  // a value in memory: read from here
    std::uint32_t current_page = 0;              // 0 once the value is read
    std::uint32_t page_offset = 0;
    std::uint32_t delivered = 0;

    // Starts a read of a slot's value.
    void start(const blob_handle_t& slot);
};
// Reads the next bytes of a value, up to `wanted`; `wanted` becomes the count read (0 at the
// end). False when a page cannot be pinned or the chain breaks off.
bool read_blob_part(blob_pages_t pages, blob_read_state_t& state, std::uint8_t* destination, std::uint32_t& wanted);

// The engine's chain reader (set_blob_chain_reader): through the transaction's page cache, or
// without a transaction from the storage's committed pages.
bool read_blob_chain(storage* store, server_trx_t* trx, const page_ref_t& pages, std::uint32_t size,
                     std::uint8_t* out);

}  // namespace kvd
