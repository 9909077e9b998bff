// Layout of storage pages, the main page and the catalogue chains.
//
// Page: P bytes (8192 unless the main page says otherwise): a 16-byte header of four 32-bit
// words stored big-endian, then P - 16 payload bytes.
//   word 0  page type in the low 16 bits; bit 31 flags B-tree node pages
//   word 1  payload bytes in use
//   word 2  next page of a chain, 0 at the end
//   word 3  previous page of a chain, 0 for the first
// In a hash file a page is stored as its header and used payload only.
//
// Main page (page 0, never enciphered; words big-endian):
//    0  header: type 1, used 28, next 0, previous 0
//   16  "STRG"
//   20  version 8 (00 00 00 08)
//   24  first page of the registry chain
//   28  a word kept as read (0 at creation)
//   32  key fingerprint (0: pages in clear)
//   36  per-storage random value
//   40  page size
//   44  zeros to the end of the page
//
// A chain holds one byte sequence in pages linked by words 2 and 3; every page but the last is
// full (P - 16 bytes).
//
// Registry chain (type 2): count, then per section, sorted by kind:
//   name (UTF-8 length, bytes), kind, root page, owner word, body length, body bytes.
// Remap chain (type 3): count, then count pairs (page, alternate page).
// Free-page map chain (type 4): bit count n, then ceil(n / 8) bytes, bit i = bit (i mod 8) of
// byte i / 8, least significant first; a set bit marks a free page.
// Every number in the chains is a vluint7 (db/runtime/varint.h).
#pragma once

#include <cstdint>

namespace kvd::storage_format {

inline constexpr int page_header_bytes = 16;
inline constexpr int w_type = 0;
inline constexpr int w_used = 1;
inline constexpr int w_next = 2;
inline constexpr int w_previous = 3;
inline constexpr uint32_t node_flag = 0x80000000u;  // bit 31 of word 0
inline constexpr uint32_t type_mask = 0xFFFFu;

// Page types.
inline constexpr uint32_t type_node = 0;
inline constexpr uint32_t type_main = 1;
inline constexpr uint32_t type_registry = 2;
inline constexpr uint32_t type_remap = 3;
inline constexpr uint32_t type_freelist = 4;

// Main page offsets.
inline constexpr int m_signature = 16;
inline constexpr char signature[4] = {'S', 'T', 'R', 'G'};
inline constexpr int m_version = 20;
inline constexpr uint32_t version = 8;
inline constexpr int m_registry = 24;
inline constexpr int m_kept_word = 28;
inline constexpr int m_fingerprint = 32;
inline constexpr int m_random = 36;
inline constexpr int m_page_size = 40;
inline constexpr uint32_t main_page_used = 28;  // bytes 16 to 43

inline constexpr int32_t default_page_size = 8192;
// Page sizes accepted from a main page: room for the main page, and a bound on what one page
// buffer may cost.
inline constexpr int32_t min_page_size = 64;
inline constexpr int32_t max_page_size = 1 << 24;

inline uint32_t get_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace kvd::storage_format
