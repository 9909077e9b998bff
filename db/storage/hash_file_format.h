// Layout of the hash file: a keyed record file of extendible hashing.
//
// All integers are little-endian. Addresses are 64-bit byte offsets from the file's base offset
// (the file may live inside a larger disk file). B is the block size fixed at creation.
//
// Header, block 0 (B bytes):
//    0  16  marker "vse propalo!" + 4 zero bytes (written, never checked)
//   16   4  magic 0x13579ACE
//   20   4  version word 0x01000000 (bytes 00 00 00 01)
//   24   4  block size B
//   28   4  padding
//   32   8  directory address
//   40   4  directory size in bytes (8 bytes per entry)
//   44   4  directory bits (2^bits entries)
//   48   4  bucket size (= B)
//   52   4  elements per bucket = (B - 136) / 24 + 1
//   56   8  next unallocated address (end of the used part)
//   64   4  header free-space table capacity = (B - 96) / 16 + 1
//   68   4  header free-space entries in use
//   72   8  address of the top free-space block of the stack, 0 for none
//   80  16n header free-space table, to the end of the block
//
// Free-space entry (16 bytes): size int32, 4 bytes padding, address int64. Tables are sorted by
// size, smallest first.
//
// Bucket (B bytes):
//    0   4  entries in the bucket's free-space table
//    4   4  padding
//    8  96  bucket free-space table, 6 entries
//  104   4  bucket bits (hash bits that lead to this bucket)
//  108   4  occupied elements
//  112  24n elements
//
// Element (24 bytes): hash int32 (-1: empty), first 4 key bytes (zero-padded), record address
// int64, key size int32, data size int32. A record is the key bytes followed by the data bytes.
//
// Free-space block on the stack ((header capacity * 16) / 2 + 32 bytes): capacity at push time
// int32, entry count int32, next block down the stack int64, then the entries.
//
// A new file: header at 0, directory at B (64 bytes doubled up to B, so B is 64 times a power of
// two), one bucket at 2B with bits 0, a bucket free-space entry {B, 3B}, next unallocated 4B.
#pragma once

#include <cstdint>

namespace kvd::hash_file_format {

inline constexpr char marker[16] = {'v', 's', 'e', ' ', 'p', 'r', 'o', 'p', 'a', 'l', 'o', '!', 0, 0, 0, 0};
inline constexpr uint32_t magic = 0x13579ACEu;
inline constexpr uint32_t version = 0x01000000u;

// Header offsets.
inline constexpr int h_marker = 0;
inline constexpr int h_magic = 16;
inline constexpr int h_version = 20;
inline constexpr int h_block_size = 24;
inline constexpr int h_dir_address = 32;
inline constexpr int h_dir_size = 40;
inline constexpr int h_dir_bits = 44;
inline constexpr int h_bucket_size = 48;
inline constexpr int h_bucket_elements = 52;
inline constexpr int h_next_address = 56;
inline constexpr int h_free_capacity = 64;
inline constexpr int h_free_count = 68;
inline constexpr int h_stack_top = 72;
inline constexpr int h_free_table = 80;
// Bytes read first on opening, enough to check magic and version and learn B.
inline constexpr int header_probe_bytes = 96;

// Free-space entry.
inline constexpr int free_entry_bytes = 16;
inline constexpr int f_size = 0;
inline constexpr int f_address = 8;

// Bucket offsets.
inline constexpr int b_free_count = 0;
inline constexpr int b_free_table = 8;
inline constexpr int bucket_free_entries = 6;
inline constexpr int b_bits = 104;
inline constexpr int b_count = 108;
inline constexpr int b_elements = 112;

// Element.
inline constexpr int element_bytes = 24;
inline constexpr int e_hash = 0;
inline constexpr int e_key_start = 4;
inline constexpr int key_start_bytes = 4;
inline constexpr int e_address = 8;
inline constexpr int e_key_size = 16;
inline constexpr int e_data_size = 20;
inline constexpr int32_t empty_hash = -1;

// Free-space block header.
inline constexpr int s_capacity = 0;
inline constexpr int s_count = 4;
inline constexpr int s_next = 8;
inline constexpr int s_entries = 16;

// Block sizes accepted from an existing file: powers of two in this range.
inline constexpr int32_t min_block_size = 512;
inline constexpr int32_t max_block_size = 1 << 24;

inline constexpr int initial_dir_bytes = 64;
inline constexpr int initial_dir_bits = 3;

constexpr int32_t elements_per_bucket(int32_t block) { return (block - 136) / 24 + 1; }
constexpr int32_t header_free_capacity(int32_t block) { return (block - 96) / 16 + 1; }
constexpr int32_t stack_block_bytes(int32_t capacity) { return (capacity * 16) / 2 + 32; }

}  // namespace kvd::hash_file_format
