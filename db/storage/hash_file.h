// The hash file: records keyed by byte strings, kept by extendible hashing (layout in
// hash_file_format.h). The storage keeps its pages in one, keyed by page number.
//
// The file may start at a base offset inside a larger disk file; every address inside it counts
// from that base.
//
// Everything read from the file (sizes, counts, addresses) is checked against the block size and
// the file's extent before it is used; a damaged file leads to the fatal handler, never to an
// out-of-bounds access or an unbounded allocation. A fatal error leaves the handle broken: every
// later fetch or store goes to the fatal handler again instead of working on a half-updated
// header, bucket or cache. A store whose writes fail once its changes are all made (a full disk,
// a failed flush) reports "write error" but leaves the handle whole: every later request, flush
// and close first writes what it left, and fails as it did while that cannot be written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvd {

struct hash_file_t;

// Error codes of the last operation (hash_file_errno).
enum hash_file_error : int {
    hash_file_no_error = 0,
    hash_file_malloc_error = 1,
    hash_file_block_size_error = 2,
    hash_file_open_error = 3,
    hash_file_write_error = 4,
    hash_file_seek_error = 5,
    hash_file_read_error = 6,
    hash_file_bad_magic = 7,
    hash_file_empty_database = 8,
    hash_file_cant_be_reader = 9,
    hash_file_cant_be_writer = 10,
    hash_file_reader_cant_store = 12,
    hash_file_item_not_found = 15,
    hash_file_cannot_replace = 17,
    hash_file_illegal_data = 18,
    hash_file_damaged_header = 19,  // header or directory fields out of range
};

// Open flags: the low three bits choose the access; 0x20 and 0x40 are switches.
enum : int {
    hash_file_reader = 0,
    hash_file_writer = 1,
    hash_file_create = 2,   // writer, creating the file when missing
    hash_file_new = 3,      // writer, emptying the file from its base on first
    hash_file_sync_writes = 0x20,  // flush after each header and directory write
    hash_file_no_lock = 0x40,      // take no advisory lock
};

// Receives the message of a fatal error ("lseek error", "write error", "read error", or a damage
// report), after which the handle refuses every request ("file broken by an earlier error"), or
// of a store refused with nothing changed ("bucket cannot be split"). It is expected to raise;
// when it returns, or when there is none, the engine error "gdbm fatal: " + message is raised.
// Running out of memory is no damage: std::bad_alloc goes to the caller, and the handle stays
// usable (a store that had begun changing it takes its state back from the disk), unless the
// store had already written over space it gave up: then it refuses as after a failed write.
using hash_file_fatal_t = void (*)(const char* message);

// The code of the last operation, process-wide.
int hash_file_errno();

// Opens or creates a hash file at `path` (UTF-8, local form) starting at `base`. `block_size`
// is used for a new file (below 512 becomes 1024; it must be 64 times a power of two). Null on
// failure with hash_file_errno set.
hash_file_t* hash_file_open(const std::string& path, uint64_t base, int block_size, int flags, unsigned mode,
                            hash_file_fatal_t fatal);

// Copies the data stored under the key into `data`. False with code 15 when the key is absent.
bool hash_file_fetch(hash_file_t* file, const void* key, std::size_t key_length, std::vector<uint8_t>& data);

// Stores data under the key. 0 on success; 1 when the key exists and `replace` is false (code
// 17); -1 for a reader (code 12) or a null key or data pointer (code 18).
int hash_file_store(hash_file_t* file, const void* key, std::size_t key_length, const void* data,
                    std::size_t data_length, bool replace);

// Clears the error code; nothing is flushed.
void hash_file_sync(hash_file_t* file);

// Writes what a failed store left unwritten, then pushes what a writer wrote to the disk. False
// with code 4 when either failed (what it wrote may be lost); true for a reader. Null is ignored
// (true).
bool hash_file_flush(hash_file_t* file);

// Flushes a writer as hash_file_flush does, releases the lock, closes the file and frees the
// handle. False with code 4 when the flush failed (what it wrote, or a failed store left, may be
// lost); the handle is freed either way. Null is ignored.
bool hash_file_close(hash_file_t* file);

// The 31-bit hash of a key.
int32_t hash_file_key_hash(const void* key, std::size_t key_length);

// The state of an open file, for tests.
struct hash_file_stats_t {
    int32_t block_size;
    int32_t directory_bits;
    int64_t directory_address;
    int64_t next_address;
    int32_t distinct_buckets;  // different bucket addresses in the directory
    int64_t stack_top;         // top free-space block, 0 for none
};
hash_file_stats_t hash_file_stats(const hash_file_t* file);

// Bytes of the disk file from the base on.
int64_t hash_file_extent(const hash_file_t* file);

struct hash_file_closer_t {
    void operator()(hash_file_t* file) const { hash_file_close(file); }
};
using hash_file_ptr = std::unique_ptr<hash_file_t, hash_file_closer_t>;

}  // namespace kvd
