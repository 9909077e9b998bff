// The page files behind a storage, and the scan that finds a storage inside a larger file.
//
// A storage keeps fixed-size pages in one of two kinds of file behind kvd::basic_io_t:
// - the paged file (basic_file_io_t): page n at byte base + n * page size; page 0 carries the
//   signature "STRG" 00 00 00 08 at bytes 16 to 23;
// - the hash-file adapter (gdbm_file_io_t): page n is the hash-file record keyed by the four
//   little-endian bytes of n, holding the 16-byte page header and the used payload only.
// Either may start at a base offset inside a larger file (the viewer's executable with the map
// appended); locate_storage finds it.
#pragma once

#include "core/str.h"
#include "db/storage/hash_file.h"
#include "platform/file.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvd {

// Storage kinds reported by locate_storage.
inline constexpr int storage_kind_paged = 1;
inline constexpr int storage_kind_hash = 2;

// Block size of the hash files the engine creates.
inline constexpr int storage_hash_block_size = 16384;

// A base offset that asks basic_file_io_t::open to scan for the paged-file signature.
inline constexpr uint64_t scan_for_base = ~uint64_t{0};

class basic_io_t {
public:
    basic_io_t() = default;
    basic_io_t(const basic_io_t&) = delete;
    basic_io_t& operator=(const basic_io_t&) = delete;
    virtual ~basic_io_t() = default;

    // Opens, or with `create` creates when opening fails. True on success.
    virtual bool open(const ravel::str_t& path, int32_t page_size, uint64_t base, bool create) = 0;
    // True when the last open made the file rather than opening one already there.
    bool made_file() const { return made_; }
    // Switches an open file to reading and writing; raises when it cannot.
    virtual bool make_writable() = 0;
    virtual bool is_writable() const = 0;
    // Number of a new page at the end of the file.
    virtual uint32_t append_page(uint32_t page_count) = 0;
    // Reads page n into the buffer (room for `capacity` bytes); `size` gets the bytes the page
    // file holds for it. False when the page cannot be read or does not fit.
    virtual bool read_page(uint32_t n, uint8_t* buffer, std::size_t capacity, int32_t& size) = 0;
    // Writes page n; `used` is the payload in use behind the 16-byte header.
    virtual bool write_page(uint32_t n, const uint8_t* buffer, int32_t used) = 0;
    // Pushes what was written to the disk; false when it may not have got there.
    virtual bool flush() = 0;
    // False when the file's last flush on closing failed; the file is closed either way.
    virtual bool close() = 0;

    // The page size the file knows (from page 0 of an opened paged file; else as set).
    virtual int32_t page_size() const = 0;
    // The storage tells the file the page size its main page states.
    virtual void set_page_size(int32_t page_size) = 0;
    // Bytes the storage occupies from its base on: no chain or count read from it can describe
    // more than this.
    virtual int64_t extent() const = 0;

protected:
    bool made_ = false;  // set by open
};

class basic_file_io_t final : public basic_io_t {
public:
    ~basic_file_io_t() override;

    // Opening an existing file checks its version: bytes 20 to 23 of page 0 must be 00 00 00 08.
    // When they are not, the file is scanned once for the paged-file signature; still no
    // version 8 raises "storage::illegal file version". The page size comes from page 0.
    bool open(const ravel::str_t& path, int32_t page_size, uint64_t base, bool create) override;
    // Reopens for reading and writing with an exclusive advisory lock in place of the denied
    // sharing: raises "this file is read only" when that fails, "Can't reopen file " when even
    // the file cannot be opened again.
    bool make_writable() override;
    bool is_writable() const override { return writable_; }
    // (file length - base) / page size; a zeroed page is written there. A file that already
    // holds 0xFFFFFFFF pages has no page number left: "storage::page number out of range".
    uint32_t append_page(uint32_t page_count) override;
    // A short read of a page not at file position 0 is retried up to 9 times, 1 ms before the
    // first retry and twice as long before each next one.
    bool read_page(uint32_t n, uint8_t* buffer, std::size_t capacity, int32_t& size) override;
    bool write_page(uint32_t n, const uint8_t* buffer, int32_t used) override;
    bool flush() override;
    bool close() override;
    int32_t page_size() const override { return page_size_; }
    void set_page_size(int32_t page_size) override { page_size_ = page_size; }
    int64_t extent() const override;

    uint64_t base() const { return base_; }

private:
    bool verify_version();

    platform::file_t file_;
    int32_t page_size_ = 8192;
    uint64_t base_ = 0;
    bool writable_ = false;
    ravel::str_t path_;
};

class gdbm_file_io_t final : public basic_io_t {
public:
    ~gdbm_file_io_t() override;

    // Opens the hash file for reading (no locking, no fast writing); with `create`, when that
    // fails, makes a new one and is writable at once.
    bool open(const ravel::str_t& path, int32_t page_size, uint64_t base, bool create) override;
    // Reopens as a writer; raises "Can't reopen file " when that fails (no hash file is open then).
    bool make_writable() override;
    bool is_writable() const override { return writable_; }
    // The first number from its argument on that names no record: new pages are numbered after
    // the last known one, and never over a page already stored.
    uint32_t append_page(uint32_t page_count) override;
    bool read_page(uint32_t n, uint8_t* buffer, std::size_t capacity, int32_t& size) override;
    // Stores the header and the used payload (used + 16 bytes), replacing an earlier record.
    bool write_page(uint32_t n, const uint8_t* buffer, int32_t used) override;
    // Flushes the hash file's descriptor: false when what it wrote may not have reached the disk.
    bool flush() override;
    bool close() override;
    int32_t page_size() const override { return page_size_; }
    void set_page_size(int32_t page_size) override { page_size_ = page_size; }
    int64_t extent() const override;

private:
    int32_t page_size_ = 8192;
    bool writable_ = false;
    uint64_t base_ = 0;
    ravel::str_t path_;
    hash_file_t* file_ = nullptr;
};

// The fatal handler the adapter gives the hash file: raises "GDBM fatal error".
[[noreturn]] void raise_hash_file_fatal(const char* message);

// Scans the file for a storage signature at 16-byte aligned positions, 512 bytes at a time,
// over at most the first 61,440,000 bytes. Within one 512-byte block a hash-file signature wins
// over a paged-file one; an earlier block wins over a later one. The storage starts 16 bytes
// before the hit; a hit counts only when a storage starts there (a hash-file header with a
// power-of-two block size, or a main page), so the signature bytes that the program holding the
// map carries in its own code are passed over. 0 with base and kind set when found, -1
// otherwise. A missing folder is made
// ("Can't create the path for storage" when it cannot be) and a missing file is created empty.
int locate_storage(const ravel::str_t& path, uint64_t& base, int& kind);
// The same scan over a file the caller opened: nothing is made or created, and the file scanned
// is the one the caller holds, whatever its name names meanwhile.
int locate_storage(const platform::file_t& file, uint64_t& base, int& kind);

// Creates every missing folder of a path; 0, or -1 when a folder can neither be found nor made.
int make_folders(const ravel::str_t& path);

// Makes sure the folder of a storage path exists; raises "Can't create the path for storage".
void ensure_storage_folder(const ravel::str_t& path);

// The file system's name for a storage path. The string's conversion gives an empty text when
// memory runs out; that raises std::bad_alloc here, so that it is never taken for a file that
// cannot be found, opened or created.
std::string storage_local_path(const ravel::str_t& path);

}  // namespace kvd
