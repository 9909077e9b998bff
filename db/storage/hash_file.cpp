#include "db/storage/hash_file.h"

#include "db/runtime/error.h"
#include "db/storage/hash_file_format.h"
#include "platform/file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <new>
#include <set>

namespace kvd {

namespace fmt = hash_file_format;

namespace {

constexpr int cache_slots = 100;
// Block sizes accepted from a file or for a new file.
constexpr int32_t min_block_size = fmt::min_block_size;
constexpr int32_t max_block_size = fmt::max_block_size;
// Space may be allocated at the end of the used part before it is written (the leftover of the
// last block taken, a fresh block handed to a split bucket): the end of the used part may run
// this many blocks past the file's last byte.
constexpr int64_t unwritten_blocks_allowed = 64;
// The deepest a bucket or the directory goes: 2^27 directory entries take 1 GiB.
constexpr int32_t max_split_bits = 27;

std::atomic<int>& error_code() {
    static std::atomic<int> code{0};
    return code;
}

void set_error(int code) { error_code().store(code, std::memory_order_relaxed); }

uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
int32_t get_i32(const uint8_t* p) { return static_cast<int32_t>(get32(p)); }
int64_t get_i64(const uint8_t* p) {
    return static_cast<int64_t>(uint64_t{get32(p)} | uint64_t{get32(p + 4)} << 32);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
void put64(uint8_t* p, int64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
}

struct free_entry_t {
    int64_t size;  // stored as int32; every size kept here fits
    int64_t address;
};

struct element_t {
    int32_t hash = fmt::empty_hash;
    uint8_t key_start[fmt::key_start_bytes] = {};
    int64_t address = 0;
    int32_t key_size = 0;
    int32_t data_size = 0;
};

struct bucket_t {
    std::vector<free_entry_t> free;  // sorted by size, at most 6
    int32_t bits = 0;
    int32_t count = 0;
    std::vector<element_t> elements;
};

struct cache_slot_t {
    bucket_t bucket;
    int64_t address = -1;  // -1: the slot holds no bucket
    bool changed = false;
    // One-record data cache: the last record read or written through this bucket.
    int element = -1;  // -1: empty
    int32_t hash = 0;
    int32_t key_size = 0;
    int32_t data_size = 0;
    std::vector<uint8_t> record;  // key bytes, then data bytes
};

void insert_sorted(std::vector<free_entry_t>& table, free_entry_t entry) {
    auto at = std::upper_bound(table.begin(), table.end(), entry.size,
                               [](int64_t size, const free_entry_t& e) { return size < e.size; });
    table.insert(at, entry);
}

void resort(std::vector<free_entry_t>& table) {
    std::stable_sort(table.begin(), table.end(),
                     [](const free_entry_t& a, const free_entry_t& b) { return a.size < b.size; });
}

// Removes and returns the smallest entry of at least n bytes.
bool take_smallest(std::vector<free_entry_t>& table, int64_t n, free_entry_t& taken) {
    auto best = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->size >= n && (best == table.end() || it->size < best->size)) best = it;
    }
    if (best == table.end()) return false;
    taken = *best;
    table.erase(best);
    return true;
}

}  // namespace

struct hash_file_t {
    std::string path;
    bool writer = false;
    bool sync_writes = false;
    bool locking = false;
    hash_file_fatal_t fatal = nullptr;
    platform::file_t file;
    int64_t base = 0;
    int64_t end = 0;  // bytes of the disk file from the base on

    // Header.
    int32_t block = 0;
    int64_t dir_address = 0;
    int32_t dir_bits = 0;
    int32_t elements = 0;
    int64_t next_address = 0;
    int32_t free_capacity = 0;
    std::vector<free_entry_t> free;
    int64_t stack_top = 0;

    std::vector<int64_t> dir;
    // The distinct bucket addresses the directory names, sorted; rebuilt when a split changed it.
    std::vector<int64_t> buckets;
    bool buckets_stale = true;

    std::vector<cache_slot_t> cache;  // created on first use
    int last_slot = -1;
    int current = -1;
    int64_t dir_index = 0;

    bool header_changed = false;
    bool dir_changed = false;
    bool broken = false;  // a fatal error hit this handle; its state may be half updated
    // A store whose changes were all made but whose writes failed (a full disk, a failed flush):
    // its state is whole, and what it left unwritten (its record when `record_unwritten`, then the
    // buckets, directory and header still marked changed) is written by the next request.
    bool unwritten = false;
    bool record_unwritten = false;
    int64_t record_address = 0;
    std::vector<uint8_t> record;
    bool space_checked = false;  // the writer has checked the file's space before its first store
    // Space a store in progress gave up that the disk still names as in use (the record it
    // replaces, a bucket it split, a directory it doubled), and whether it wrote over any of it:
    // until then the disk still holds the state before the store.
    std::array<free_entry_t, 64> released{};
    std::size_t released_count = 0;
    bool released_written = false;
};

namespace {

// Notes space the disk still names as in use, given up by the store in progress.
void note_released(hash_file_t* f, int64_t address, int64_t size) {
    if (f->released_count == f->released.size()) {
        f->released_written = true;  // no room to follow it: taken as written over
        return;
    }
    f->released[f->released_count++] = {size, address};
}

// Hands the error to the file's handler, which is expected to raise; the handle stays usable.
[[noreturn]] void report(hash_file_t* f, const char* message) {
    if (f != nullptr && f->fatal != nullptr) f->fatal(message);
    std::string text = std::string("gdbm fatal: ") + message;
    throw_engine_error(text.c_str());
}

// Damage, or a read or write that failed: the handle's state may be half updated, so it refuses
// every later request.
[[noreturn]] void fatal(hash_file_t* f, const char* message) {
    if (f != nullptr) f->broken = true;
    report(f, message);
}

void read_at(hash_file_t* f, int64_t address, void* bytes, int64_t n) {
    if (address < 0 || n < 0 || address > f->end || n > f->end - address) fatal(f, "read error");
    if (f->file.read_at(f->base + address, bytes, static_cast<std::size_t>(n)) != n) fatal(f, "read error");
}

// False when the write failed.
bool try_write_at(hash_file_t* f, int64_t address, const void* bytes, int64_t n) {
    if (address < 0 || address > INT64_MAX - f->base - n) fatal(f, "lseek error");
    for (std::size_t k = 0; k < f->released_count; ++k) {
        const free_entry_t& r = f->released[k];
        if (address < r.address + r.size && r.address < address + n) f->released_written = true;
    }
    if (f->file.write_at(f->base + address, bytes, static_cast<std::size_t>(n)) != n) return false;
    f->end = std::max(f->end, address + n);
    return true;
}

void write_at(hash_file_t* f, int64_t address, const void* bytes, int64_t n) {
    if (!try_write_at(f, address, bytes, n)) fatal(f, "write error");
}

// Whether the n bytes at `address` (n > 0) share a byte with the directory.
bool overlaps_directory(const hash_file_t& f, int64_t address, int64_t n) {
    const int64_t dir_end = f.dir_address + (int64_t{8} << f.dir_bits);
    return address < dir_end && address + n > f.dir_address;
}

// A free space lies in the used part after the header and apart from the directory: handed out,
// space over the directory would have a record written over it, and the file would not open again.
bool free_entry_ok(const hash_file_t& f, const free_entry_t& e) {
    return e.size > 0 && e.size <= INT32_MAX && e.address >= f.block && e.address <= f.next_address - e.size &&
           !overlaps_directory(f, e.address, e.size);
}

// Whether the n bytes at `address` (n > 0) share a byte with a bucket the directory names. Free
// space read from the file that did, handed out, would have a record written over the bucket, and
// the bucket written back over the record: the records of both would be lost while every store
// reported success.
bool overlaps_bucket(hash_file_t& f, int64_t address, int64_t n) {
    if (f.buckets_stale) {
        f.buckets.assign(f.dir.begin(), f.dir.end());
        std::sort(f.buckets.begin(), f.buckets.end());
        f.buckets.erase(std::unique(f.buckets.begin(), f.buckets.end()), f.buckets.end());
        f.buckets_stale = false;
    }
    const auto first_reaching = std::upper_bound(f.buckets.begin(), f.buckets.end(), address - f.block);
    return first_reaching != f.buckets.end() && *first_reaching < address + n;
}

bool free_space_ok(hash_file_t& f, const free_entry_t& e) {
    return free_entry_ok(f, e) && !overlaps_bucket(f, e.address, e.size);
}

free_entry_t decode_free_entry(const uint8_t* p) {
    return {get_i32(p + fmt::f_size), get_i64(p + fmt::f_address)};
}

void encode_free_entry(uint8_t* p, const free_entry_t& e) {
    put32(p + fmt::f_size, static_cast<uint32_t>(e.size));
    put64(p + fmt::f_address, e.address);
}

std::vector<uint8_t> encode_header(const hash_file_t& f) {
    std::vector<uint8_t> out(static_cast<std::size_t>(f.block), 0);
    uint8_t* p = out.data();
    std::memcpy(p + fmt::h_marker, fmt::marker, sizeof fmt::marker);
    put32(p + fmt::h_magic, fmt::magic);
    put32(p + fmt::h_version, fmt::version);
    put32(p + fmt::h_block_size, static_cast<uint32_t>(f.block));
    put64(p + fmt::h_dir_address, f.dir_address);
    put32(p + fmt::h_dir_size, static_cast<uint32_t>(f.dir.size() * 8));
    put32(p + fmt::h_dir_bits, static_cast<uint32_t>(f.dir_bits));
    put32(p + fmt::h_bucket_size, static_cast<uint32_t>(f.block));
    put32(p + fmt::h_bucket_elements, static_cast<uint32_t>(f.elements));
    put64(p + fmt::h_next_address, f.next_address);
    put32(p + fmt::h_free_capacity, static_cast<uint32_t>(f.free_capacity));
    put32(p + fmt::h_free_count, static_cast<uint32_t>(f.free.size()));
    put64(p + fmt::h_stack_top, f.stack_top);
    for (std::size_t k = 0; k < f.free.size(); ++k) {
        encode_free_entry(p + fmt::h_free_table + k * fmt::free_entry_bytes, f.free[k]);
    }
    return out;
}

// Takes the header fields from a B-byte block. False when a field is out of range.
bool decode_header(hash_file_t& f, const uint8_t* p) {
    const int32_t block = f.block;
    const int32_t dir_size = get_i32(p + fmt::h_dir_size);
    const int32_t dir_bits = get_i32(p + fmt::h_dir_bits);
    if (get_i32(p + fmt::h_bucket_size) != block) return false;
    if (get_i32(p + fmt::h_bucket_elements) != fmt::elements_per_bucket(block)) return false;
    if (get_i32(p + fmt::h_free_capacity) != fmt::header_free_capacity(block)) return false;
    if (dir_bits < fmt::initial_dir_bits || dir_bits > max_split_bits) return false;
    if (int64_t{dir_size} != (int64_t{8} << dir_bits)) return false;
    f.dir_address = get_i64(p + fmt::h_dir_address);
    f.dir_bits = dir_bits;
    f.elements = fmt::elements_per_bucket(block);
    f.free_capacity = fmt::header_free_capacity(block);
    f.next_address = get_i64(p + fmt::h_next_address);
    f.stack_top = get_i64(p + fmt::h_stack_top);
    const int64_t blocks_in_file = (f.end + block - 1) / block;
    if (f.next_address < 3 * int64_t{block} || f.next_address % block != 0 ||
        f.next_address / block > blocks_in_file + unwritten_blocks_allowed) {
        return false;
    }
    // The directory lies inside the file and inside the used part: the blocks past its end are
    // handed out whole to records, which would be written over it.
    if (f.dir_address < block || f.dir_address > f.end - dir_size || f.dir_address > f.next_address - dir_size)
        return false;
    const int32_t free_count = get_i32(p + fmt::h_free_count);
    if (free_count < 0 || free_count > f.free_capacity) return false;
    f.free.clear();
    for (int32_t k = 0; k < free_count; ++k) {
        const free_entry_t e = decode_free_entry(p + fmt::h_free_table + k * fmt::free_entry_bytes);
        if (!free_entry_ok(f, e)) return false;
        f.free.push_back(e);
    }
    resort(f.free);
    const int64_t stack_bytes = fmt::stack_block_bytes(f.free_capacity);
    if (f.stack_top != 0 && (f.stack_top < block || f.stack_top > f.next_address - stack_bytes)) return false;
    return true;
}

void encode_bucket(const hash_file_t& f, const bucket_t& b, uint8_t* p) {
    std::memset(p, 0, static_cast<std::size_t>(f.block));
    put32(p + fmt::b_free_count, static_cast<uint32_t>(b.free.size()));
    for (std::size_t k = 0; k < b.free.size(); ++k) {
        encode_free_entry(p + fmt::b_free_table + k * fmt::free_entry_bytes, b.free[k]);
    }
    put32(p + fmt::b_bits, static_cast<uint32_t>(b.bits));
    put32(p + fmt::b_count, static_cast<uint32_t>(b.count));
    for (int k = 0; k < f.elements; ++k) {
        const element_t& e = b.elements[k];
        uint8_t* q = p + fmt::b_elements + k * fmt::element_bytes;
        put32(q + fmt::e_hash, static_cast<uint32_t>(e.hash));
        std::memcpy(q + fmt::e_key_start, e.key_start, fmt::key_start_bytes);
        put64(q + fmt::e_address, e.address);
        put32(q + fmt::e_key_size, static_cast<uint32_t>(e.key_size));
        put32(q + fmt::e_data_size, static_cast<uint32_t>(e.data_size));
    }
}

bucket_t decode_bucket(hash_file_t* f, const uint8_t* p) {
    bucket_t b;
    const int32_t free_count = get_i32(p + fmt::b_free_count);
    b.bits = get_i32(p + fmt::b_bits);
    b.count = get_i32(p + fmt::b_count);
    if (free_count < 0 || free_count > fmt::bucket_free_entries || b.bits < 0 || b.bits > f->dir_bits ||
        b.count < 0 || b.count > f->elements) {
        fatal(f, "damaged bucket");
    }
    for (int32_t k = 0; k < free_count; ++k) {
        const free_entry_t e = decode_free_entry(p + fmt::b_free_table + k * fmt::free_entry_bytes);
        if (!free_space_ok(*f, e)) fatal(f, "damaged bucket");
        b.free.push_back(e);
    }
    resort(b.free);
    b.elements.resize(static_cast<std::size_t>(f->elements));
    int32_t occupied = 0;
    for (int k = 0; k < f->elements; ++k) {
        const uint8_t* q = p + fmt::b_elements + k * fmt::element_bytes;
        element_t& e = b.elements[k];
        e.hash = get_i32(q + fmt::e_hash);
        if (e.hash == fmt::empty_hash) continue;
        std::memcpy(e.key_start, q + fmt::e_key_start, fmt::key_start_bytes);
        e.address = get_i64(q + fmt::e_address);
        e.key_size = get_i32(q + fmt::e_key_size);
        e.data_size = get_i32(q + fmt::e_data_size);
        const int64_t size = int64_t{e.key_size} + e.data_size;
        if (e.hash < 0 || e.key_size < 0 || e.data_size < 0 || e.address < f->block ||
            size > f->next_address - e.address) {
            fatal(f, "damaged bucket element");
        }
        // A record is written before the bucket that names it, so its bytes lie inside the file
        // (only an empty one may sit at the end of the used part): one running past the end was
        // cut off. Caught here, its size never sizes a buffer beyond what the file holds.
        if (size != 0 && size > f->end - e.address) fatal(f, "read error");
        // A record never shares a byte with the directory or a bucket: one that did would be
        // answered with their bytes, and replaced or freed over them.
        if (size != 0 && (overlaps_directory(*f, e.address, size) || overlaps_bucket(*f, e.address, size))) {
            fatal(f, "damaged bucket element");
        }
        ++occupied;
    }
    if (occupied != b.count) fatal(f, "damaged bucket");
    return b;
}

bucket_t empty_bucket(const hash_file_t& f, int32_t bits) {
    bucket_t b;
    b.bits = bits;
    b.elements.resize(static_cast<std::size_t>(f.elements));
    return b;
}

void clear_data_cache(cache_slot_t& slot) {
    slot.element = -1;
    slot.record.clear();
}

// `image` has room for a block.
void write_bucket(hash_file_t* f, cache_slot_t& slot, uint8_t* image) {
    encode_bucket(*f, slot.bucket, image);
    write_at(f, slot.address, image, f->block);
    slot.changed = false;
}

void write_bucket(hash_file_t* f, cache_slot_t& slot) {
    std::vector<uint8_t> image(static_cast<std::size_t>(f->block));
    write_bucket(f, slot, image.data());
}

// Running out of memory here is no damage: the cache stays unmade, nothing else has changed, and
// the allocation's error goes on to the caller. The next request makes the cache again.
void ensure_cache(hash_file_t* f) {
    if (f->cache.empty()) f->cache.resize(cache_slots);
}

// The next slot in rotation other than `avoid`, emptied (its bucket written back when changed).
int take_slot(hash_file_t* f, int avoid) {
    int slot = (f->last_slot + 1) % cache_slots;
    if (slot == avoid) slot = (slot + 1) % cache_slots;
    f->last_slot = slot;
    cache_slot_t& s = f->cache[slot];
    if (s.changed) write_bucket(f, s);
    s.address = -1;
    s.bucket = bucket_t();
    clear_data_cache(s);
    return slot;
}

// A bucket read through directory entry `index` must sit where its hash bits say: a bucket of
// b bits is named by the 2^(D - b) entries of its aligned run of the directory (D its bits) and by
// none of the neighbouring run, and every record's hash starts with the run's b bits. Its free
// spaces must not overlap a live record. Else a split would repoint another bucket's entries (and
// its records vanish) or a store would write over a live record, each reporting success.
void check_bucket_place(hash_file_t* f, const bucket_t& b, int64_t index, int64_t address) {
    const int shift = f->dir_bits - b.bits;
    const int64_t run = int64_t{1} << shift;
    const int64_t start = (index >> shift) << shift;
    for (int64_t k = start; k < start + run; ++k) {
        if (f->dir[static_cast<std::size_t>(k)] != address) fatal(f, "damaged bucket");
    }
    if (b.bits > 0 && f->dir[static_cast<std::size_t>(start ^ run)] == address) fatal(f, "damaged bucket");
    for (const element_t& e : b.elements) {
        if (e.hash == fmt::empty_hash) continue;
        if (b.bits > 0 && (e.hash >> (31 - b.bits)) != (index >> shift)) fatal(f, "damaged bucket element");
        const int64_t end = e.address + e.key_size + e.data_size;
        for (const free_entry_t& space : b.free) {
            if (space.address < end && e.address < space.address + space.size) fatal(f, "damaged bucket");
        }
    }
}

void get_bucket(hash_file_t* f, int64_t index) {
    ensure_cache(f);
    const int64_t address = f->dir[static_cast<std::size_t>(index)];
    f->dir_index = index;
    if (f->current >= 0 && f->cache[f->current].address == address) return;
    for (int k = 0; k < cache_slots; ++k) {
        if (f->cache[k].address == address) {
            f->current = k;
            return;
        }
    }
    const int slot = take_slot(f, -1);
    std::vector<uint8_t> image(static_cast<std::size_t>(f->block));
    read_at(f, address, image.data(), f->block);
    bucket_t bucket = decode_bucket(f, image.data());
    check_bucket_place(f, bucket, index, address);
    f->cache[slot].bucket = std::move(bucket);
    f->cache[slot].address = address;
    f->current = slot;
}

cache_slot_t& current_slot(hash_file_t* f) { return f->cache[f->current]; }

void free_space(hash_file_t* f, int64_t address, int64_t n);

void push_block(hash_file_t* f);

// Reads the top free-space block and merges its entries into the header table.
void pop_block(hash_file_t* f);

free_entry_t take_from_end(hash_file_t* f, int64_t n) {
    const int64_t blocks = (n + f->block - 1) / f->block;
    const free_entry_t taken{blocks * f->block, f->next_address};
    f->next_address += taken.size;
    f->header_changed = true;
    return taken;
}

void rebalance(hash_file_t* f) {
    bucket_t& b = current_slot(f).bucket;
    if (b.free.size() < 2 && !f->free.empty()) {
        insert_sorted(b.free, f->free.back());
        f->free.pop_back();
    }
    while (b.free.size() > 4 && f->free.size() < static_cast<std::size_t>(f->free_capacity)) {
        insert_sorted(f->free, b.free.front());
        b.free.erase(b.free.begin());
    }
    current_slot(f).changed = true;
    f->header_changed = true;
}

void insert_header(hash_file_t* f, free_entry_t entry) {
    if (f->free.size() == static_cast<std::size_t>(f->free_capacity)) push_block(f);
    insert_sorted(f->free, entry);
    f->header_changed = true;
}

void free_space(hash_file_t* f, int64_t address, int64_t n) {
    if (n <= 4) return;
    bucket_t& b = current_slot(f).bucket;
    if (n < f->block && b.free.size() < fmt::bucket_free_entries) {
        insert_sorted(b.free, {n, address});
        current_slot(f).changed = true;
        return;
    }
    insert_header(f, {n, address});
    rebalance(f);
}

int64_t alloc_space(hash_file_t* f, int64_t n) {
    free_entry_t taken{};
    if (take_smallest(current_slot(f).bucket.free, n, taken)) {
        current_slot(f).changed = true;
    } else {
        if (f->free.size() <= static_cast<std::size_t>(f->free_capacity / 2) && f->stack_top != 0) pop_block(f);
        if (take_smallest(f->free, n, taken)) {
            f->header_changed = true;
        } else {
            taken = take_from_end(f, n);
        }
    }
    if (taken.size > n) free_space(f, taken.address + n, taken.size - n);
    if (f->header_changed) rebalance(f);
    return taken.address;
}

void push_block(hash_file_t* f) {
    const int64_t bytes = fmt::stack_block_bytes(f->free_capacity);
    free_entry_t taken{};
    if (!take_smallest(f->free, bytes, taken)) taken = take_from_end(f, bytes);
    std::vector<free_entry_t> keep, moved;
    for (std::size_t k = 0; k < f->free.size(); ++k) (k % 2 == 1 ? moved : keep).push_back(f->free[k]);
    f->free = std::move(keep);
    std::vector<uint8_t> image(static_cast<std::size_t>(bytes), 0);
    put32(image.data() + fmt::s_capacity, static_cast<uint32_t>(f->free_capacity));
    put32(image.data() + fmt::s_count, static_cast<uint32_t>(moved.size()));
    put64(image.data() + fmt::s_next, f->stack_top);
    for (std::size_t k = 0; k < moved.size(); ++k) {
        encode_free_entry(image.data() + fmt::s_entries + k * fmt::free_entry_bytes, moved[k]);
    }
    write_at(f, taken.address, image.data(), bytes);
    f->stack_top = taken.address;
    f->header_changed = true;
    if (taken.size > bytes) free_space(f, taken.address + bytes, taken.size - bytes);
}

// Inserts space into the header table, merging it with an entry it touches.
void insert_header_merging(hash_file_t* f, free_entry_t e) {
    for (free_entry_t& t : f->free) {
        if (t.size + e.size > INT32_MAX) continue;
        if (t.address + t.size == e.address) {
            t.size += e.size;
            resort(f->free);
            return;
        }
        if (e.address + e.size == t.address) {
            t.address = e.address;
            t.size += e.size;
            resort(f->free);
            return;
        }
    }
    insert_header(f, e);
}

// Reads the free-space block at `address`: its entries and the block below it on the stack.
void read_stack_block(hash_file_t* f, int64_t address, std::vector<free_entry_t>& entries, int64_t& next) {
    const int64_t bytes = fmt::stack_block_bytes(f->free_capacity);
    if (address < f->block || address > f->next_address - bytes) fatal(f, "damaged free-space stack");
    std::vector<uint8_t> image(static_cast<std::size_t>(bytes));
    read_at(f, address, image.data(), bytes);
    const int32_t count = get_i32(image.data() + fmt::s_count);
    next = get_i64(image.data() + fmt::s_next);
    if (get_i32(image.data() + fmt::s_capacity) != f->free_capacity || count < 0 ||
        count > (bytes - fmt::s_entries) / fmt::free_entry_bytes || next == address ||
        (next != 0 && (next < f->block || next > f->next_address - bytes))) {
        fatal(f, "damaged free-space stack");
    }
    entries.clear();
    for (int32_t k = 0; k < count; ++k) {
        const free_entry_t e = decode_free_entry(image.data() + fmt::s_entries + k * fmt::free_entry_bytes);
        if (!free_space_ok(*f, e)) fatal(f, "damaged free-space stack");
        entries.push_back(e);
    }
}

void pop_block(hash_file_t* f) {
    if (f->free.size() == static_cast<std::size_t>(f->free_capacity)) push_block(f);
    const int64_t bytes = fmt::stack_block_bytes(f->free_capacity);
    const int64_t address = f->stack_top;
    std::vector<free_entry_t> entries;
    int64_t next = 0;
    read_stack_block(f, address, entries, next);
    // The successor becomes the top before the entries go in, so that a block pushed while they
    // are inserted links to it rather than to the block being taken apart.
    f->stack_top = next;
    f->header_changed = true;
    for (const free_entry_t& e : entries) insert_header_merging(f, e);
    insert_header_merging(f, {bytes, address});
}

// Before a writer's first store, every byte the file describes is accounted for once: the header,
// the directory, each bucket, each record, each free-space block of the stack, and each free space
// of the header, the buckets and the stack. A free space that shares a byte with anything else
// would be handed out and written over a record, a bucket or a space handed out again; a record
// sharing bytes with another would be replaced over it. Each checked where it is read sees only
// its own bucket or block, so the whole is checked once, before anything is written.
void check_space(hash_file_t* f) {
    struct region_t {
        int64_t start;
        int64_t end;
        bool space;  // free space, or a free-space block of the stack
    };
    std::vector<region_t> regions;
    const auto add = [&regions](int64_t start, int64_t size, bool space) {
        if (size > 0) regions.push_back({start, start + size, space});
    };
    add(0, f->block, false);
    add(f->dir_address, static_cast<int64_t>(f->dir.size()) * 8, false);
    for (const free_entry_t& e : f->free) add(e.address, e.size, true);
    // Where each bucket is named in the directory: a bucket is named by exactly the aligned run of
    // entries its depth gives. A stray entry naming it elsewhere would send stores to it that its
    // own entries never read back (a fetch through that entry refuses the bucket).
    struct named_t {
        int64_t first;
        int64_t last;
        int64_t count;
    };
    std::map<int64_t, named_t> buckets;
    for (std::size_t k = 0; k < f->dir.size(); ++k) {
        const int64_t index = static_cast<int64_t>(k);
        named_t& named = buckets.try_emplace(f->dir[k], named_t{index, index, 0}).first->second;
        named.last = index;
        ++named.count;
    }
    std::vector<uint8_t> image(static_cast<std::size_t>(f->block));
    for (const auto& [address, named] : buckets) {
        read_at(f, address, image.data(), f->block);
        const bucket_t b = decode_bucket(f, image.data());
        const int64_t run = int64_t{1} << (f->dir_bits - b.bits);
        if (named.count != run || named.last - named.first + 1 != run) fatal(f, "damaged bucket");
        check_bucket_place(f, b, named.first, address);
        add(address, f->block, false);
        for (const free_entry_t& e : b.free) add(e.address, e.size, true);
        for (const element_t& e : b.elements) {
            if (e.hash != fmt::empty_hash) add(e.address, int64_t{e.key_size} + e.data_size, false);
        }
    }
    const int64_t bytes = fmt::stack_block_bytes(f->free_capacity);
    std::vector<free_entry_t> entries;
    int64_t blocks = 0;
    for (int64_t top = f->stack_top; top != 0;) {
        // Blocks of the stack do not share bytes, so more than fit in the file is a loop.
        if (++blocks > f->next_address / bytes) fatal(f, "damaged free-space stack");
        add(top, bytes, true);
        read_stack_block(f, top, entries, top);
        for (const free_entry_t& e : entries) add(e.address, e.size, true);
    }
    std::sort(regions.begin(), regions.end(),
              [](const region_t& a, const region_t& b) { return a.start < b.start; });
    // Sorted by start, a region shares a byte with an earlier one when it starts before the
    // furthest end reached so far.
    int64_t reach = 0;
    bool reach_space = false;
    for (const region_t& r : regions) {
        if (r.start < reach) fatal(f, reach_space || r.space ? "damaged free space" : "damaged bucket element");
        if (r.end > reach) {
            reach = r.end;
            reach_space = r.space;
        }
    }
}

// Puts an element into the first empty slot from hash mod elements on; returns its index.
int place_element(hash_file_t* f, bucket_t& b, const element_t& e) {
    int k = e.hash % f->elements;
    for (int probes = 0; probes < f->elements; ++probes, k = (k + 1) % f->elements) {
        if (b.elements[k].hash == fmt::empty_hash) {
            b.elements[k] = e;
            ++b.count;
            return k;
        }
    }
    fatal(f, "damaged bucket");
}

// A split goes no deeper than the top 27 bits of a hash. When every key of the full current
// bucket shares them with the new key, each split would put them all on the new key's side again,
// doubling the directory up to 2^27 entries (1 GiB) before the deepest one failed.
bool can_split(hash_file_t* f, int32_t hash) {
    const std::vector<element_t>& full = current_slot(f).bucket.elements;
    return std::any_of(full.begin(), full.end(), [hash](const element_t& e) {
        return e.hash != fmt::empty_hash && (e.hash >> (31 - max_split_bits)) != (hash >> (31 - max_split_bits));
    });
}

void split_bucket(hash_file_t* f, int32_t hash) {
    std::vector<free_entry_t> old_directories;
    while (current_slot(f).bucket.count == f->elements) {
        const int cur = f->current;
        if (current_slot(f).bucket.bits >= max_split_bits) fatal(f, "bucket cannot be split");
        const int s0 = take_slot(f, cur);
        const int s1 = take_slot(f, cur);
        const int32_t new_bits = f->cache[cur].bucket.bits + 1;
        bucket_t b0 = empty_bucket(*f, new_bits);
        bucket_t b1 = empty_bucket(*f, new_bits);
        const int64_t a0 = alloc_space(f, f->block);
        const int64_t a1 = alloc_space(f, f->block);

        if (f->dir_bits == f->cache[cur].bucket.bits) {
            const int64_t old_size = static_cast<int64_t>(f->dir.size()) * 8;
            const int64_t new_address = alloc_space(f, old_size * 2);
            std::vector<int64_t> doubled(f->dir.size() * 2);
            for (std::size_t k = 0; k < f->dir.size(); ++k) doubled[2 * k] = doubled[2 * k + 1] = f->dir[k];
            note_released(f, f->dir_address, old_size);
            old_directories.push_back({old_size, f->dir_address});
            f->dir = std::move(doubled);
            f->dir_address = new_address;
            ++f->dir_bits;
            f->header_changed = true;
            f->dir_index *= 2;
        }

        const bucket_t& old = f->cache[cur].bucket;
        for (const element_t& e : old.elements) {
            if (e.hash == fmt::empty_hash) continue;
            place_element(f, ((e.hash >> (31 - new_bits)) & 1) != 0 ? b1 : b0, e);
        }
        b1.free.push_back(take_from_end(f, f->block));
        b0.free = old.free;
        if (b0.free.size() == fmt::bucket_free_entries) {
            insert_sorted(b1.free, b0.free.front());
            b0.free.erase(b0.free.begin());
        }

        const int shift = f->dir_bits - new_bits;
        int64_t start1 = (f->dir_index >> shift) | 1;
        const int64_t end = (start1 + 1) << shift;
        start1 <<= shift;
        const int64_t start0 = start1 - (end - start1);
        f->buckets_stale = true;
        for (int64_t k = start0; k < start1; ++k) f->dir[static_cast<std::size_t>(k)] = a0;
        for (int64_t k = start1; k < end; ++k) f->dir[static_cast<std::size_t>(k)] = a1;
        f->dir_changed = true;

        f->cache[s0].bucket = std::move(b0);
        f->cache[s0].address = a0;
        f->cache[s0].changed = true;
        f->cache[s1].bucket = std::move(b1);
        f->cache[s1].address = a1;
        f->cache[s1].changed = true;

        const int64_t old_address = f->cache[cur].address;
        note_released(f, old_address, f->block);
        f->cache[cur].address = -1;
        f->cache[cur].changed = false;
        f->cache[cur].bucket = bucket_t();
        clear_data_cache(f->cache[cur]);

        f->dir_index = hash >> (31 - f->dir_bits);
        const bool first = f->dir[static_cast<std::size_t>(f->dir_index)] == a0;
        f->current = first ? s0 : s1;
        bucket_t& other = f->cache[first ? s1 : s0].bucket;
        if (other.free.size() < fmt::bucket_free_entries) {
            insert_sorted(other.free, {f->block, old_address});
        } else {
            insert_header(f, {f->block, old_address});
        }
    }
    for (const free_entry_t& d : old_directories) free_space(f, d.address, d.size);
}

// Writes what a store left unwritten: its record, then the changed buckets, the directory and
// the header. Every image is made before the first write: memory running out here leaves the file
// as it was, never the record written over a record the buckets on the disk still name, nor a
// bucket naming space the header on the disk counts as unused. False when a write or a flush
// fails: what is not yet written stays marked, so that it is written again, in the same order.
bool write_unwritten(hash_file_t* f) {
    std::vector<uint8_t> bucket(static_cast<std::size_t>(f->block));
    std::vector<uint8_t> dir(f->dir_changed ? f->dir.size() * 8 : 0);
    const std::vector<uint8_t> header = f->header_changed ? encode_header(*f) : std::vector<uint8_t>();
    f->unwritten = true;
    if (f->record_unwritten) {
        if (!try_write_at(f, f->record_address, f->record.data(), static_cast<int64_t>(f->record.size()))) return false;
        f->record_unwritten = false;
        f->record.clear();
    }
    for (cache_slot_t& slot : f->cache) {
        if (!slot.changed || slot.address < 0) continue;
        encode_bucket(*f, slot.bucket, bucket.data());
        if (!try_write_at(f, slot.address, bucket.data(), f->block)) return false;
        slot.changed = false;
    }
    if (f->dir_changed) {
        for (std::size_t k = 0; k < f->dir.size(); ++k) put64(dir.data() + k * 8, f->dir[k]);
        if (!try_write_at(f, f->dir_address, dir.data(), static_cast<int64_t>(dir.size()))) return false;
        if (!f->header_changed && f->sync_writes && !f->file.sync()) return false;
        f->dir_changed = false;
    }
    if (f->header_changed) {
        if (!try_write_at(f, 0, header.data(), f->block)) return false;
        if (f->sync_writes && !f->file.sync()) return false;
        f->header_changed = false;
    }
    f->unwritten = false;
    return true;
}

// A request first writes what an earlier store left unwritten; while that fails, it fails too,
// and the handle stays usable for the next try.
void write_earlier_store(hash_file_t* f) {
    if (f->unwritten && !write_unwritten(f)) {
        set_error(hash_file_write_error);
        report(f, "write error");
    }
}

// For a flush or a close, which answer rather than raise: whether nothing an earlier store left
// is unwritten any more. A handle broken since has no state worth writing.
bool wrote_earlier_store(hash_file_t* f) {
    if (!f->unwritten) return true;
    if (f->broken) return false;
    try {
        return write_unwritten(f);
    } catch (...) {  // memory for the images, or damage the handler raised for
        return false;
    }
}

// Ends a store whose changes are all made: its record at `address`, then what changed.
void end_update(hash_file_t* f, int64_t address, const std::vector<uint8_t>& record) {
    f->record = record;
    f->record_address = address;
    f->record_unwritten = true;
    if (!write_unwritten(f)) {
        set_error(hash_file_write_error);
        report(f, "write error");
    }
}

// Takes the header, the directory and the free space back as the disk has them, with an empty
// cache: what a store changed in memory before it failed, having written nothing, is dropped.
// False when they cannot be read again.
bool reload(hash_file_t* f) {
    for (cache_slot_t& slot : f->cache) {
        slot.address = -1;
        slot.changed = false;
        slot.bucket = bucket_t();
        clear_data_cache(slot);
    }
    f->current = -1;
    f->last_slot = -1;
    f->header_changed = false;
    f->dir_changed = false;
    f->buckets_stale = true;
    f->unwritten = false;
    f->record_unwritten = false;
    f->record.clear();
    std::vector<uint8_t> header(static_cast<std::size_t>(f->block));
    if (f->file.read_at(f->base, header.data(), header.size()) != f->block || !decode_header(*f, header.data())) {
        return false;
    }
    const std::size_t entries = std::size_t{1} << f->dir_bits;
    std::vector<uint8_t> dir(entries * 8);
    if (f->file.read_at(f->base + f->dir_address, dir.data(), dir.size()) != static_cast<int64_t>(dir.size())) {
        return false;
    }
    f->dir.resize(entries);
    for (std::size_t k = 0; k < entries; ++k) f->dir[k] = get_i64(dir.data() + k * 8);
    f->dir_index = 0;
    return true;
}

void check_usable(hash_file_t* f) {
    if (f->broken) fatal(f, "file broken by an earlier error");
}

// Whether a record (key bytes, then data bytes) starts with the key. An empty key with empty data
// has a record without any bytes, so no pointer may be handed to memcmp.
bool record_has_key(const std::vector<uint8_t>& record, const uint8_t* key, int32_t length) {
    return record.size() >= static_cast<std::size_t>(length) && std::equal(key, key + length, record.begin());
}

// Loads the key's bucket and finds its element; -1 when absent. A match fills the current
// slot's data cache with the record.
int find_key(hash_file_t* f, const uint8_t* key, int32_t length, int32_t& hash) {
    hash = hash_file_key_hash(key, static_cast<std::size_t>(length));
    get_bucket(f, hash >> (31 - f->dir_bits));
    cache_slot_t& slot = current_slot(f);
    if (slot.element >= 0 && slot.hash == hash && slot.key_size == length &&
        record_has_key(slot.record, key, length)) {
        return slot.element;
    }
    const int start = hash % f->elements;
    int k = start;
    do {
        const element_t& e = slot.bucket.elements[k];
        if (e.hash == fmt::empty_hash) return -1;
        if (e.hash == hash && e.key_size == length &&
            std::memcmp(e.key_start, key, static_cast<std::size_t>(std::min(length, fmt::key_start_bytes))) == 0) {
            std::vector<uint8_t> record(static_cast<std::size_t>(int64_t{e.key_size} + e.data_size));
            // A record of no bytes (the empty key with empty data) has nothing to read, and its
            // address may lie past the file's last byte: space a split took at the end of the
            // used part and nothing has written yet.
            if (!record.empty()) read_at(f, e.address, record.data(), static_cast<int64_t>(record.size()));
            slot.element = k;
            slot.hash = e.hash;
            slot.key_size = e.key_size;
            slot.data_size = e.data_size;
            slot.record = std::move(record);
            if (record_has_key(slot.record, key, length)) return k;
        }
        k = (k + 1) % f->elements;
    } while (k != start);
    return -1;
}

}  // namespace

int hash_file_errno() { return error_code().load(std::memory_order_relaxed); }

int32_t hash_file_key_hash(const void* key, std::size_t key_length) {
    const auto* bytes = static_cast<const uint8_t*>(key);
    uint32_t value = static_cast<uint32_t>(key_length) * 0x238F13AFu;
    for (std::size_t i = 0; i < key_length; ++i) {
        const uint32_t byte = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bytes[i])));
        value = (value + (byte << ((5 * i) % 24))) & 0x7FFFFFFFu;
    }
    return static_cast<int32_t>((12345u - value * 1043968405u) & 0x7FFFFFFFu);
}

hash_file_t* hash_file_open(const std::string& path, uint64_t base, int block_size, int flags, unsigned mode,
                            hash_file_fatal_t fatal_handler) {
    set_error(hash_file_no_error);
    auto f = std::make_unique<hash_file_t>();
    f->path = path;
    f->fatal = fatal_handler;
    const int access = flags & 7;
    f->writer = access != hash_file_reader;
    f->sync_writes = (flags & hash_file_sync_writes) != 0;
    f->locking = (flags & hash_file_no_lock) == 0;
    if (base > static_cast<uint64_t>(INT64_MAX / 2)) {
        set_error(hash_file_seek_error);
        return nullptr;
    }
    f->base = static_cast<int64_t>(base);

    bool opened = false;
    switch (access) {
        case hash_file_reader: opened = f->file.open(path, platform::file_t::access::read_only); break;
        case hash_file_writer: opened = f->file.open(path, platform::file_t::access::read_write); break;
        default: opened = f->file.open_or_create(path, mode); break;
    }
    if (!opened) {
        set_error(hash_file_open_error);
        return nullptr;
    }
    if (f->locking) {
        if (!f->writer && !f->file.try_lock_shared()) {
            set_error(hash_file_cant_be_reader);
            return nullptr;
        }
        if (f->writer && !f->file.try_lock_exclusive()) {
            set_error(hash_file_cant_be_writer);
            return nullptr;
        }
    }
    int64_t length = f->file.size();
    if (length < 0) {
        set_error(hash_file_read_error);
        return nullptr;
    }
    if (!f->writer && length == 0) {
        set_error(hash_file_empty_database);
        return nullptr;
    }
    bool existing = length != 0;
    if (access == hash_file_new) {
        // Only the hash file is emptied: the bytes before its base belong to the file carrying it.
        if (length > f->base && !f->file.truncate(f->base)) {
            set_error(hash_file_write_error);
            return nullptr;
        }
        existing = false;
    }
    f->end = existing ? std::max<int64_t>(0, length - f->base) : 0;

    if (existing) {
        uint8_t probe[fmt::header_probe_bytes];
        if (f->file.read_at(f->base, probe, sizeof probe) != static_cast<int64_t>(sizeof probe)) {
            set_error(hash_file_read_error);
            return nullptr;
        }
        if (get32(probe + fmt::h_magic) != fmt::magic || get32(probe + fmt::h_version) != fmt::version) {
            set_error(hash_file_bad_magic);
            return nullptr;
        }
        const int32_t block = get_i32(probe + fmt::h_block_size);
        if (block < min_block_size || block > max_block_size || (block & (block - 1)) != 0) {
            set_error(hash_file_damaged_header);
            return nullptr;
        }
        f->block = block;
        std::vector<uint8_t> header(static_cast<std::size_t>(block));
        if (f->file.read_at(f->base, header.data(), header.size()) != block) {
            set_error(hash_file_read_error);
            return nullptr;
        }
        if (!decode_header(*f, header.data())) {
            set_error(hash_file_damaged_header);
            return nullptr;
        }
        const std::size_t entries = std::size_t{1} << f->dir_bits;
        std::vector<uint8_t> dir(entries * 8);
        if (f->file.read_at(f->base + f->dir_address, dir.data(), dir.size()) != static_cast<int64_t>(dir.size())) {
            set_error(hash_file_read_error);
            return nullptr;
        }
        f->dir.resize(entries);
        for (std::size_t k = 0; k < entries; ++k) {
            f->dir[k] = get_i64(dir.data() + k * 8);
            if (f->dir[k] < block || f->dir[k] > f->next_address - block) {
                set_error(hash_file_damaged_header);
                return nullptr;
            }
        }
        for (const free_entry_t& e : f->free) {
            if (overlaps_bucket(*f, e.address, e.size)) {
                set_error(hash_file_damaged_header);
                return nullptr;
            }
        }
    } else {
        int64_t block = block_size < min_block_size ? 1024 : block_size;
        int64_t dir_size = fmt::initial_dir_bytes;
        int32_t dir_bits = fmt::initial_dir_bits;
        while (dir_size < block) {
            dir_size *= 2;
            ++dir_bits;
        }
        if (dir_size != block || block > max_block_size) {
            set_error(hash_file_block_size_error);
            return nullptr;
        }
        f->block = static_cast<int32_t>(block);
        f->dir_address = block;
        f->dir_bits = dir_bits;
        f->elements = fmt::elements_per_bucket(f->block);
        f->free_capacity = fmt::header_free_capacity(f->block);
        f->next_address = 4 * block;
        f->stack_top = 0;
        f->dir.assign(static_cast<std::size_t>(dir_size / 8), 2 * block);
        bucket_t first = empty_bucket(*f, 0);
        first.free.push_back({block, 3 * block});

        const std::vector<uint8_t> header = encode_header(*f);
        std::vector<uint8_t> dir(static_cast<std::size_t>(block));
        for (std::size_t k = 0; k < f->dir.size(); ++k) put64(dir.data() + k * 8, f->dir[k]);
        std::vector<uint8_t> bucket(static_cast<std::size_t>(block));
        encode_bucket(*f, first, bucket.data());
        if (f->file.write_at(f->base, header.data(), header.size()) != block ||
            f->file.write_at(f->base + block, dir.data(), dir.size()) != block ||
            f->file.write_at(f->base + 2 * block, bucket.data(), bucket.size()) != block) {
            set_error(hash_file_write_error);
            return nullptr;
        }
        // A new file whose first blocks may not have reached the disk is not handed out as made.
        if (!f->file.sync()) {
            set_error(hash_file_write_error);
            return nullptr;
        }
        f->end = 3 * block;
    }
    f->current = -1;
    f->dir_index = 0;
    f->last_slot = -1;
    return f.release();
}

bool hash_file_fetch(hash_file_t* f, const void* key, std::size_t key_length, std::vector<uint8_t>& data) {
    set_error(hash_file_no_error);
    data.clear();
    if (f == nullptr || key == nullptr || key_length > INT32_MAX) {
        set_error(hash_file_illegal_data);
        return false;
    }
    check_usable(f);
    write_earlier_store(f);
    int32_t hash = 0;
    const int k = find_key(f, static_cast<const uint8_t*>(key), static_cast<int32_t>(key_length), hash);
    if (k < 0) {
        set_error(hash_file_item_not_found);
        return false;
    }
    const cache_slot_t& slot = current_slot(f);
    data.assign(slot.record.begin() + slot.key_size, slot.record.end());
    return true;
}

int hash_file_store(hash_file_t* f, const void* key, std::size_t key_length, const void* data,
                    std::size_t data_length, bool replace) {
    set_error(hash_file_no_error);
    if (f == nullptr || key == nullptr || data == nullptr) {
        set_error(hash_file_illegal_data);
        return -1;
    }
    if (!f->writer) {
        set_error(hash_file_reader_cant_store);
        return -1;
    }
    // Record sizes are 32-bit words, and the blocks taken for one must stay countable in them.
    if (key_length > INT32_MAX / 2 || data_length > INT32_MAX / 2 ||
        key_length + data_length > static_cast<std::size_t>(INT32_MAX - f->block)) {
        set_error(hash_file_illegal_data);
        return -1;
    }
    check_usable(f);
    write_earlier_store(f);
    if (!f->space_checked) {
        check_space(f);
        f->space_checked = true;
    }
    const auto* key_bytes = static_cast<const uint8_t*>(key);
    const int32_t key_size = static_cast<int32_t>(key_length);
    const int32_t data_size = static_cast<int32_t>(data_length);
    const int64_t new_size = int64_t{key_size} + data_size;
    // Up to here nothing has changed, so running out of memory leaves the handle usable.
    std::vector<uint8_t> record(key_bytes, key_bytes + key_size);
    record.insert(record.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + data_size);
    int32_t hash = 0;
    int k = find_key(f, key_bytes, key_size, hash);
    if (k >= 0 && !replace) {
        set_error(hash_file_cannot_replace);
        return 1;
    }
    // Refused before any space is taken: the handle stays usable for other keys.
    if (k < 0 && current_slot(f).bucket.count == f->elements && !can_split(f, hash)) {
        report(f, "bucket cannot be split");
    }
    f->released_count = 0;
    f->released_written = false;
    try {
        int64_t address = 0;
        if (k >= 0) {
            const element_t old = current_slot(f).bucket.elements[k];
            const int64_t old_size = int64_t{old.key_size} + old.data_size;
            if (old_size == new_size) {
                address = old.address;
            } else {
                note_released(f, old.address, old_size);
                free_space(f, old.address, old_size);
                address = alloc_space(f, new_size);
            }
        } else {
            address = alloc_space(f, new_size);
            if (current_slot(f).bucket.count == f->elements) split_bucket(f, hash);
            element_t e;
            e.hash = hash;
            std::memcpy(e.key_start, key_bytes, static_cast<std::size_t>(std::min(key_size, fmt::key_start_bytes)));
            k = place_element(f, current_slot(f).bucket, e);
        }
        cache_slot_t& slot = current_slot(f);
        element_t& e = slot.bucket.elements[k];
        e.address = address;
        e.key_size = key_size;
        e.data_size = data_size;
        slot.record = std::move(record);
        slot.changed = true;
        slot.element = k;
        slot.hash = hash;
        slot.key_size = key_size;
        slot.data_size = data_size;
        end_update(f, address, slot.record);
    } catch (const std::bad_alloc&) {
        // Out of memory once the free space, the buckets or the directory began to change: the
        // handle's state is half updated, and believed, a later store could hand out space a
        // record still holds. What the store wrote so far went to space the disk counts as free
        // (its record and images go last, all made beforehand), so the disk still has the state
        // before the store, which is read back. Had it written over space it gave up (a
        // free-space block over a replaced record, say), or when the reading fails, the handle
        // refuses as after a failed write.
        bool reloaded = false;
        if (!f->released_written) {
            try {
                reloaded = reload(f);
            } catch (const std::bad_alloc&) {
            }
        }
        if (!reloaded) f->broken = true;
        throw;
    }
    return 0;
}

void hash_file_sync(hash_file_t*) { set_error(hash_file_no_error); }

bool hash_file_flush(hash_file_t* f) {
    set_error(hash_file_no_error);
    if (f == nullptr || !f->writer) return true;
    if (wrote_earlier_store(f) && f->file.sync()) return true;
    set_error(hash_file_write_error);
    return false;
}

bool hash_file_close(hash_file_t* f) {
    if (f == nullptr) return true;
    // What a store left unwritten is written now, or lost with the handle.
    const bool synced = !f->writer || (wrote_earlier_store(f) && f->file.sync());
    if (!synced) set_error(hash_file_write_error);
    if (f->locking) f->file.unlock();
    f->file.close();
    delete f;
    return synced;
}

hash_file_stats_t hash_file_stats(const hash_file_t* f) {
    std::set<int64_t> buckets(f->dir.begin(), f->dir.end());
    return {f->block, f->dir_bits, f->dir_address, f->next_address, static_cast<int32_t>(buckets.size()), f->stack_top};
}

int64_t hash_file_extent(const hash_file_t* f) { return f->end; }

}  // namespace kvd
