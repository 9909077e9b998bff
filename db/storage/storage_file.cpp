#include "db/storage/storage_file.h"

#include "core/path.h"
#include "db/runtime/error.h"
#include "db/storage/hash_file_format.h"
#include "db/storage/storage_format.h"

#include <cstring>
#include <new>
#include <vector>

namespace kvd {

namespace sf = storage_format;

namespace {

constexpr int64_t scan_block = 512;
constexpr int64_t scan_step = 16;
constexpr int64_t locate_max_blocks = 120000;  // the first 61,440,000 bytes
constexpr int64_t version_scan_max_blocks = 60000;
constexpr int64_t blocks_per_read = 128;

// Hash-file magic and version word, little-endian, as they sit 16 bytes into a hash file.
constexpr uint8_t hash_signature[8] = {0xCE, 0x9A, 0x57, 0x13, 0x00, 0x00, 0x00, 0x01};
// "STRG" and version 8 big-endian, bytes 16 to 23 of a paged file's page 0.
constexpr uint8_t paged_signature[8] = {'S', 'T', 'R', 'G', 0x00, 0x00, 0x00, 0x08};

struct scan_result_t {
    bool found = false;
    uint64_t base = 0;
    int kind = 0;
};

uint32_t get_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Whether the bytes around a signature hit start a storage. The program that carries a map
// appended to itself also carries both signatures among its own bytes (the constants above,
// instructions that write or compare the words), some at 16-byte aligned offsets ahead of the
// map; those hits are passed over. A hash file needs a power-of-two block size that its bucket
// size repeats; a paged file needs the header of a main page (type 1, 28 bytes used).
bool storage_starts_at(const platform::file_t& file, int64_t hit, bool hash) {
    uint8_t head[hash_file_format::h_bucket_size + 4];
    const int64_t need = hash ? hash_file_format::h_bucket_size + 4 : sf::page_header_bytes;
    if (file.read_at(hit - 16, head, static_cast<std::size_t>(need)) != need) return false;
    if (hash) {
        const uint32_t block = get_le32(head + hash_file_format::h_block_size);
        return block >= static_cast<uint32_t>(hash_file_format::min_block_size) &&
               block <= static_cast<uint32_t>(hash_file_format::max_block_size) && (block & (block - 1)) == 0 &&
               get_le32(head + hash_file_format::h_bucket_size) == block;
    }
    return sf::get_be32(head + 4 * sf::w_type) == sf::type_main &&
           sf::get_be32(head + 4 * sf::w_used) == sf::main_page_used;
}

// Tests the 16-byte aligned positions of each 512-byte block: hash-file signatures first, then,
// only when none matched in that block, paged-file signatures. A hit less than 16 bytes into the
// file has no room for the storage's first 16 bytes, and a hit without a storage around it
// (storage_starts_at) is no storage: both are passed over.
scan_result_t scan_file(const platform::file_t& file, int64_t max_blocks, bool hash_too) {
    const int64_t length = file.size();
    std::vector<uint8_t> chunk(static_cast<std::size_t>(scan_block * blocks_per_read));
    for (int64_t block = 0; block < max_blocks && block * scan_block < length; block += blocks_per_read) {
        const int64_t blocks = std::min(blocks_per_read, max_blocks - block);
        const int64_t got = file.read_at(block * scan_block, chunk.data(), static_cast<std::size_t>(blocks * scan_block));
        if (got <= 0) break;
        for (int64_t b = 0; b < blocks && b * scan_block < got; ++b) {
            const int64_t start = (block + b) * scan_block;
            const int64_t valid = std::min(scan_block, got - b * scan_block);
            const uint8_t* bytes = chunk.data() + b * scan_block;
            for (int pass = hash_too ? 0 : 1; pass < 2; ++pass) {
                const uint8_t* signature = pass == 0 ? hash_signature : paged_signature;
                for (int64_t p = 0; p + 8 <= valid; p += scan_step) {
                    if (start + p < 16 || std::memcmp(bytes + p, signature, 8) != 0) continue;
                    if (!storage_starts_at(file, start + p, pass == 0)) continue;
                    return {true, static_cast<uint64_t>(start + p - 16), pass == 0 ? storage_kind_hash : storage_kind_paged};
                }
            }
        }
        if (got < blocks * scan_block) break;
    }
    return {};
}

bool open_or_create_exclusive(platform::file_t& file, const std::string& local) {
    return file.open(local, platform::file_t::access::read_only) || file.create_exclusive(local, 0600);
}

}  // namespace

void raise_hash_file_fatal(const char*) { throw_engine_error("GDBM fatal error"); }

int make_folders(const ravel::str_t& path) { return platform::make_folders(storage_local_path(path)); }

std::string storage_local_path(const ravel::str_t& path) {
    std::string local = ravel::path_t(path).local();
    if (local.empty() && !path.empty()) throw std::bad_alloc();
    return local;
}

void ensure_storage_folder(const ravel::str_t& path) {
    const ravel::str_t folder = ravel::path_t(path).directory();
    if (folder.empty()) return;
    if (!platform::is_directory(storage_local_path(folder)) && make_folders(folder) != 0) {
        throw_engine_error("Can't create the path for storage");
    }
}

int locate_storage(const ravel::str_t& path, uint64_t& base, int& kind) {
    ensure_storage_folder(path);
    platform::file_t file;
    if (!open_or_create_exclusive(file, storage_local_path(path))) return -1;
    return locate_storage(file, base, kind);
}

int locate_storage(const platform::file_t& file, uint64_t& base, int& kind) {
    const scan_result_t hit = scan_file(file, locate_max_blocks, true);
    if (!hit.found) return -1;
    base = hit.base;
    kind = hit.kind;
    return 0;
}

// ---- paged file ----

basic_file_io_t::~basic_file_io_t() { file_.close(); }

bool basic_file_io_t::open(const ravel::str_t& path, int32_t page_size, uint64_t base, bool create) {
    ensure_storage_folder(path);
    const std::string local = storage_local_path(path);
    made_ = false;
    if (file_.open(local, platform::file_t::access::read_only)) {
        // Readers share the file; a writer holds it alone.
        if (!file_.try_lock_shared()) {
            file_.close();
            return false;
        }
    } else if (create && file_.create_exclusive(local, 0600)) {
        made_ = true;
    } else {
        return false;
    }
    path_ = path;
    base_ = base;
    writable_ = false;
    if (made_) {
        page_size_ = page_size;
        return true;
    }
    page_size_ = page_size;
    if (!verify_version()) {
        file_.close();
        return false;
    }
    return true;
}

bool basic_file_io_t::verify_version() {
    for (int pass = 0; pass < 2; ++pass) {
        if (base_ == scan_for_base) {
            const scan_result_t hit = scan_file(file_, version_scan_max_blocks, false);
            if (!hit.found) return false;
            base_ = hit.base;
        }
        uint8_t head[sf::m_page_size + 4] = {};
        if (base_ <= static_cast<uint64_t>(INT64_MAX)) file_.read_at(static_cast<int64_t>(base_), head, sizeof head);
        if (sf::get_be32(head + sf::m_version) == sf::version) {
            const uint32_t size = sf::get_be32(head + sf::m_page_size);
            if (size != 0) {
                if (size < sf::min_page_size || size > sf::max_page_size) {
                    throw_engine_error("storage::illegal page size");
                }
                page_size_ = static_cast<int32_t>(size);
            }
            return true;
        }
        if (pass == 0) base_ = scan_for_base;
    }
    throw_engine_error("storage::illegal file version");
}

bool basic_file_io_t::make_writable() {
    if (writable_) return true;
    const std::string local = storage_local_path(path_);
    file_.close();
    if (file_.open(local, platform::file_t::access::read_write) && file_.try_lock_exclusive()) {
        writable_ = true;
        return true;
    }
    file_.close();
    if (file_.open(local, platform::file_t::access::read_only)) {
        file_.try_lock_shared();
        throw_engine_error("this file is read only");
    }
    throw_engine_error("Can't reopen file ");
}

uint32_t basic_file_io_t::append_page(uint32_t) {
    const int64_t length = file_.size();
    const int64_t from_base = length - static_cast<int64_t>(base_);
    const int64_t n = from_base > 0 ? from_base / page_size_ : 0;
    // Page 0xFFFFFFFF is never handed out: the free-page map counts its bits in 32 bits, so it
    // has no bit for that page and could never record it as taken.
    if (length < 0 || n >= UINT32_MAX) throw_engine_error("storage::page number out of range");
    const std::vector<uint8_t> zeros(static_cast<std::size_t>(page_size_), 0);
    if (!write_page(static_cast<uint32_t>(n), zeros.data(), 0)) throw_engine_error("storage::Can't append page");
    return static_cast<uint32_t>(n);
}

bool basic_file_io_t::read_page(uint32_t n, uint8_t* buffer, std::size_t capacity, int32_t& size) {
    size = page_size_;
    if (capacity < static_cast<std::size_t>(page_size_)) return false;
    const int64_t position = static_cast<int64_t>(base_) + int64_t{n} * page_size_;
    // The file layer already repeats what can pass on a retry (an interrupted or not-yet-ready
    // read). A short read is the end of the file: a page past it, or a truncated map, which no
    // wait mends, so it fails at once instead of freezing the reader on every such page.
    return file_.read_at(position, buffer, static_cast<std::size_t>(page_size_)) == page_size_;
}

bool basic_file_io_t::write_page(uint32_t n, const uint8_t* buffer, int32_t) {
    const int64_t position = static_cast<int64_t>(base_) + int64_t{n} * page_size_;
    return file_.write_at(position, buffer, static_cast<std::size_t>(page_size_)) == page_size_;
}

bool basic_file_io_t::flush() { return file_.sync(); }

bool basic_file_io_t::close() {
    file_.close();
    return true;
}

int64_t basic_file_io_t::extent() const {
    const int64_t length = file_.size();
    return length < 0 ? 0 : std::max<int64_t>(0, length - static_cast<int64_t>(base_));
}

// ---- hash-file adapter ----

gdbm_file_io_t::~gdbm_file_io_t() { close(); }

bool gdbm_file_io_t::open(const ravel::str_t& path, int32_t page_size, uint64_t base, bool create) {
    writable_ = false;
    made_ = false;
    path_ = path;
    base_ = base;
    page_size_ = page_size;
    const std::string local = storage_local_path(path);
    file_ = hash_file_open(local, base, storage_hash_block_size,
                           hash_file_reader | hash_file_sync_writes | hash_file_no_lock, 0600, raise_hash_file_fatal);
    if (file_ == nullptr && create) {
        // The path is claimed first, so a file another process made meanwhile is neither
        // emptied here nor later taken for this open's own.
        platform::file_t claim;
        if (!claim.create_exclusive(local, 0600)) return false;
        claim.close();
        made_ = true;
        file_ = hash_file_open(local, base, storage_hash_block_size,
                               hash_file_new | hash_file_sync_writes | hash_file_no_lock, 0600, raise_hash_file_fatal);
        writable_ = file_ != nullptr;
    }
    return file_ != nullptr;
}

bool gdbm_file_io_t::make_writable() {
    if (writable_) return true;
    // The writer is opened beside the reader, which goes only once the writer stands: a map that
    // cannot be written (inside the running program, or on read-only media) stays readable after
    // the refused attempt.
    hash_file_t* writer = hash_file_open(storage_local_path(path_), base_, storage_hash_block_size,
                                         hash_file_writer | hash_file_sync_writes | hash_file_no_lock, 0600,
                                         raise_hash_file_fatal);
    if (writer == nullptr) throw_engine_error("Can't reopen file ");
    hash_file_close(file_);
    file_ = writer;
    writable_ = true;
    return true;
}

namespace {

void page_key(uint32_t n, uint8_t key[4]) {
    key[0] = static_cast<uint8_t>(n);
    key[1] = static_cast<uint8_t>(n >> 8);
    key[2] = static_cast<uint8_t>(n >> 16);
    key[3] = static_cast<uint8_t>(n >> 24);
}

}  // namespace

// New pages are numbered after the pages the free-page map knows. A number past them that already
// names a record (a map cut short by damage, or pages written after the map was last saved) is
// passed over: handed out, its record, perhaps a catalogue chain's page, would be replaced.
uint32_t gdbm_file_io_t::append_page(uint32_t page_count) {
    std::vector<uint8_t> record;
    uint8_t key[4];
    for (uint32_t n = page_count; file_ != nullptr; ++n) {
        if (n == UINT32_MAX) throw_engine_error("storage::page number out of range");
        page_key(n, key);
        if (!hash_file_fetch(file_, key, sizeof key, record)) return n;
    }
    return page_count;
}

bool gdbm_file_io_t::read_page(uint32_t n, uint8_t* buffer, std::size_t capacity, int32_t& size) {
    if (file_ == nullptr) return false;
    uint8_t key[4];
    page_key(n, key);
    std::vector<uint8_t> record;
    // Every stored page holds at least its header; a shorter record is damage, not a page.
    if (!hash_file_fetch(file_, key, sizeof key, record) || record.size() > capacity ||
        record.size() < static_cast<std::size_t>(sf::page_header_bytes))
        return false;
    std::memcpy(buffer, record.data(), record.size());
    std::memset(buffer + record.size(), 0, capacity - record.size());
    size = static_cast<int32_t>(record.size());
    return true;
}

bool gdbm_file_io_t::write_page(uint32_t n, const uint8_t* buffer, int32_t used) {
    if (file_ == nullptr || used < 0 || used > page_size_ - sf::page_header_bytes) return false;  // never stored
    uint8_t key[4];
    page_key(n, key);
    return hash_file_store(file_, key, sizeof key, buffer, static_cast<std::size_t>(used) + sf::page_header_bytes,
                           true) == 0;
}

bool gdbm_file_io_t::flush() {
    if (file_ == nullptr) return false;
    hash_file_sync(file_);
    // A checkpoint is the caller's point of durability: what the hash file wrote since it opened
    // has to be on the disk then, not only once it closes.
    return hash_file_flush(file_);
}

bool gdbm_file_io_t::close() {
    if (file_ == nullptr) return true;
    hash_file_sync(file_);
    const bool synced = hash_file_close(file_);
    file_ = nullptr;
    return synced;
}

int64_t gdbm_file_io_t::extent() const { return file_ == nullptr ? 0 : hash_file_extent(file_); }

}  // namespace kvd
