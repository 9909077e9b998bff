// Coverage-guided fuzzing of damaged hash files and of the page files kept in them. Once per
// process a few template files are made (512-byte blocks with many records, so that buckets
// split, the directory doubles and replacements leave free space in buckets, in the header and
// on the free-space stack; long records; 1024-byte blocks at a base offset with empty keys and
// data; pages of a storage in 16384-byte blocks; a whole storage of 1024-byte pages with sections
// and chains). The input is
//   the template (the last byte), then a few patches on a fresh copy of it: bytes, 32-bit words
//   or 64-bit addresses written over a header field, a bucket field, a directory entry, a record
//   or anywhere, a range copied over another, the file cut or extended;
//   then a few operations: stores of new keys, replacements of known keys (of the same or
//   another size), stores without replacing, fetches, and for the page files new page numbers;
//   for the whole storage, chains written and freed, sections added and dropped, checkpoints
//   (see run_storage for what is held to there).
// The damaged copy is opened for reading and every key the template holds is fetched; then it is
// opened for writing, the operations run, it is closed, opened again, and every record is read
// back. An engine error anywhere is a fine end. Findings are crashes, sanitizer reports, leaks,
// hangs, allocations above the run's limit, and these answers of a run in which nothing raised:
// a record readable before that reads back otherwise (or not at all) though the run never stored
// under its key; a stored record that does not read back as stored; a store without replacing
// that took a key readable before; a new page number naming a page readable before; a file that
// opened before and no longer opens; bytes before the base offset that changed.
//
// With HASH_FUZZ_SEEDS=<folder> set, the harness writes its seed corpus into that folder and
// exits; with HASH_FUZZ_VERBOSE set, it prints what ends each input.
#include "db/runtime/byte_stream.h"
#include "db/storage/hash_file.h"
#include "db/storage/hash_file_format.h"
#include "db/storage/storage.h"
#include "db/storage/storage_file.h"
#include "db/storage/tests/body_section.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;

namespace {

namespace fs = std::filesystem;
namespace fmt = hash_file_format;
using bytes_t = std::vector<uint8_t>;

[[noreturn]] void finding(const char* what, const bytes_t& key = {}) {
    std::fprintf(stderr, "FUZZ FINDING: %s (key", what);
    for (const uint8_t b : key) std::fprintf(stderr, " %02x", b);
    std::fprintf(stderr, ")\n");
    std::abort();
}

bool verbose() {
    static const bool on = std::getenv("HASH_FUZZ_VERBOSE") != nullptr;
    return on;
}

void note(const char* what, const char* text) {
    if (verbose()) std::fprintf(stderr, "%s: %s\n", what, text);
}

// A folder of this process (in memory when the system has one), made when asked for and removed
// after each run: the fuzzer ends a process without running its exit handlers.
fs::path scratch() {
    static const fs::path root = [] {
        std::random_device source;
        const fs::path parent = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        return parent / ("ortelle_hash_fuzz_" + std::to_string(source()) + "_" + std::to_string(source()));
    }();
    fs::create_directories(root);
    return root;
}

struct scratch_remover_t {
    ~scratch_remover_t() {
        std::error_code ignored;
        fs::remove_all(scratch(), ignored);
    }
};

bytes_t read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole(const fs::path& path, const bytes_t& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
int64_t get64(const uint8_t* p) { return static_cast<int64_t>(uint64_t{get32(p)} | uint64_t{get32(p + 4)} << 32); }

bytes_t page_key(uint32_t n) {
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
}

bytes_t pattern(std::size_t size, uint32_t seed) {
    bytes_t data(size);
    for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<uint8_t>(seed * 131 + k * 7 + (k >> 8));
    return data;
}

// ---- Templates ----------------------------------------------------------------------------

struct template_t {
    const char* name;
    bool pages = false;  // a storage's page file: keys are page numbers, records pages
    bool storage = false;                       // a whole storage kept in the hash file
    std::vector<std::u16string> sections;       // the storage's sections
    std::vector<uint32_t> chains;               // first pages of the chains it holds
    std::vector<bool> free_pages;               // the storage's free-page map, one per page
    int64_t base = 0;
    int32_t block = 0;
    bytes_t bytes;                              // the whole disk file, prefix included
    std::map<bytes_t, bytes_t> records;         // what it holds
    std::vector<int64_t> buckets;               // distinct bucket addresses
    std::vector<int64_t> record_addresses;      // where the records lie
    std::vector<int64_t> addresses;             // every address worth writing into a field
    int64_t dir_address = 0;
    int64_t dir_entries = 0;
};

constexpr int32_t page_size = 8192;
constexpr int32_t page_header_bytes = 16;

// What a template's maker does to a fresh hash file.
struct maker_t {
    hash_file_t* file;
    std::map<bytes_t, bytes_t>& records;
    void store(const bytes_t& key, const bytes_t& data) {
        static const uint8_t nothing = 0;
        if (hash_file_store(file, key.empty() ? &nothing : key.data(), key.size(), data.empty() ? &nothing : data.data(),
                            data.size(), true) != 0) {
            std::fprintf(stderr, "template store failed\n");
            std::abort();
        }
        records[key] = data;
    }
};

// Reads the structure of a made template back from its bytes: buckets, records, free-space
// blocks, so that patches can aim at them.
void survey(template_t& t) {
    const uint8_t* h = t.bytes.data() + t.base;
    const int64_t size = static_cast<int64_t>(t.bytes.size()) - t.base;
    t.dir_address = get64(h + fmt::h_dir_address);
    t.dir_entries = int64_t{1} << get32(h + fmt::h_dir_bits);
    std::set<int64_t> buckets;
    for (int64_t k = 0; k < t.dir_entries; ++k) buckets.insert(get64(h + t.dir_address + 8 * k));
    t.buckets.assign(buckets.begin(), buckets.end());
    std::set<int64_t> addresses(buckets.begin(), buckets.end());
    for (const int64_t b : t.buckets) {
        const uint8_t* p = h + b;
        for (int32_t e = 0; e < fmt::elements_per_bucket(t.block); ++e) {
            const uint8_t* q = p + fmt::b_elements + e * fmt::element_bytes;
            if (static_cast<int32_t>(get32(q + fmt::e_hash)) == fmt::empty_hash) continue;
            t.record_addresses.push_back(get64(q + fmt::e_address));
        }
        for (uint32_t k = 0; k < std::min<uint32_t>(get32(p + fmt::b_free_count), 6); ++k)
            addresses.insert(get64(p + fmt::b_free_table + k * fmt::free_entry_bytes + fmt::f_address));
    }
    addresses.insert(t.record_addresses.begin(), t.record_addresses.end());
    for (int64_t top = get64(h + fmt::h_stack_top), n = 0; top > 0 && top < size && n < 100; ++n) {
        addresses.insert(top);
        top = get64(h + top + fmt::s_next);
    }
    addresses.insert({0, t.block, t.dir_address, get64(h + fmt::h_next_address), size, size - 1,
                      size + t.block, get64(h + fmt::h_stack_top)});
    t.addresses.assign(addresses.begin(), addresses.end());
}

// Holds a storage: close() releases it and lets a failed checkpoint's error through; a storage
// still held when an error leaves the scope is released with its error swallowed (a destructor
// cannot pass it on).
class held_storage_t {
public:
    explicit held_storage_t(storage* s) : s_(s) {}
    held_storage_t(const held_storage_t&) = delete;
    held_storage_t& operator=(const held_storage_t&) = delete;
    ~held_storage_t() {
        try {
            if (s_ != nullptr) s_->release_or_drop();
        } catch (const char*) {
        }
    }
    storage* operator->() const { return s_; }
    storage& operator*() const { return *s_; }
    void close() { std::exchange(s_, nullptr)->release_or_drop(); }

private:
    storage* s_;
};

storage* open_storage(const fs::path& path, int32_t new_file_kind) {
    const std::string narrow = path.string();
    const std::u16string wide(narrow.begin(), narrow.end());
    database_open_params_t params;
    params.path = wide.c_str();
    params.page_cache_size = 16;
    params.page_size = 1024;
    params.new_file_kind = new_file_kind;
    return new storage(nullptr, params);
}

bytes_t chain_bytes(storage& s, uint32_t first) {
    memses_t back;
    if (s.read_chain(first, back) != 0) return {0xDE, 0xAD};  // not a chain's bytes: every chain is longer
    bytes_t bytes(static_cast<std::size_t>(back.size()));
    back.copy_out(bytes.data(), -1);
    return bytes;
}

// A storage of 1024-byte pages in a hash file: sections with registry bodies, chains of one to
// several pages, one of them freed again.
void make_storage_template(template_t& t, const fs::path& path) {
    t.name = "a storage in a hash file";
    t.storage = true;
    static const storage_test::body_sect_info_t sections[] = {{257, u"roads", std::string(3000, 'r')},
                                              {258, u"names", "n"},
                                              {259, u"empty", ""}};
    {
        held_storage_t s(open_storage(path, storage_kind_hash));
        for (const auto& section : sections) s->add_section(&section);
        for (uint32_t n = 0; n < 8; ++n) {
            const bytes_t data = pattern(100 + n * 700, n);
            const uint32_t first = s->write_chain(0, 7, data.data(), data.size());
            if (n == 3) {
                s->free_chain(first);
            } else {
                t.chains.push_back(first);
            }
        }
        for (const section_t* section : s->sections()) t.sections.push_back(section->name);
        s.close();
    }
    {
        held_storage_t s(open_storage(path, 0));
        for (uint32_t n = 0; n < s->page_limit(); ++n) t.free_pages.push_back(s->free_map().test(n));
        s.close();
    }
    t.bytes = read_whole(path);
    t.block = static_cast<int32_t>(get32(t.bytes.data() + fmt::h_block_size));
}

template_t make_template(int which) {
    template_t t;
    const fs::path path = scratch() / ("template" + std::to_string(which));
    std::error_code ignored;
    fs::remove(path, ignored);
    if (which == 4) {
        make_storage_template(t, path);
        fs::remove(path, ignored);
        survey(t);
        return t;
    }
    int block = 512;
    switch (which) {
        case 0: t.name = "many records, 512-byte blocks"; break;
        case 1: t.name = "long records, 512-byte blocks"; break;
        case 2:
            t.name = "empty keys and data, 1024-byte blocks at a base offset";
            t.base = 1000;
            block = 0;  // becomes 1024
            write_whole(path, pattern(1000, 99));
            break;
        default:
            t.name = "pages of a storage";
            t.pages = true;
            block = storage_hash_block_size;
            break;
    }
    hash_file_t* file = hash_file_open(path.string(), static_cast<uint64_t>(t.base), block,
                                       hash_file_new | hash_file_no_lock, 0600, nullptr);
    if (file == nullptr) {
        std::fprintf(stderr, "template %d not made (code %d)\n", which, hash_file_errno());
        std::abort();
    }
    maker_t m{file, t.records};
    switch (which) {
        case 0:
            for (uint32_t n = 0; n < 1000; ++n) m.store(page_key(n), pattern((n * 37) % 120, n));
            for (uint32_t n = 0; n < 300; n += 2) m.store(page_key(n), pattern((n * 53) % 350 + 1, n + 1000));
            for (uint32_t n = 0; n < 300; n += 3) m.store(page_key(n), pattern((n * 11) % 90, n + 2000));
            break;
        case 1:
            for (uint32_t n = 0; n < 40; ++n) {
                bytes_t key = pattern(1 + n % 9, n + 7);
                key[0] = static_cast<uint8_t>(n);  // distinct, never starting as the runs' new keys do
                m.store(key, pattern(600 + (n * 331) % 3400, n));
            }
            for (uint32_t n = 0; n < 40; n += 2) {
                bytes_t key = pattern(1 + n % 9, n + 7);
                key[0] = static_cast<uint8_t>(n);
                m.store(key, pattern(100 + (n * 97) % 5000, n + 500));
            }
            break;
        case 2:
            m.store({}, {});
            for (uint32_t n = 0; n < 150; ++n) {
                const bytes_t key = n < 100 ? bytes_t{static_cast<uint8_t>(n)} : page_key(n * 7919);
                m.store(key, pattern(n % 5 == 0 ? 0 : (n * 29) % 700, n));
            }
            for (uint32_t n = 0; n < 150; n += 4) {
                const bytes_t key = n < 100 ? bytes_t{static_cast<uint8_t>(n)} : page_key(n * 7919);
                m.store(key, pattern((n * 13) % 40, n + 77));
            }
            break;
        default:
            for (uint32_t n = 0; n < 24; ++n) {
                bytes_t page = pattern(page_header_bytes + (n * 977) % (page_size - page_header_bytes), n);
                m.store(page_key(n), page);
            }
            for (uint32_t n = 0; n < 24; n += 3) m.store(page_key(n), pattern(page_header_bytes + n * 40, n + 50));
            break;
    }
    const hash_file_stats_t stats = hash_file_stats(file);
    if (!hash_file_close(file)) std::abort();
    t.block = stats.block_size;
    t.bytes = read_whole(path);
    fs::remove(path, ignored);
    survey(t);
    if (verbose()) {
        std::fprintf(stderr, "template %d (%s): %zu bytes, %zu records, %d directory bits, %zu buckets, stack %lld\n",
                     which, t.name, t.bytes.size(), t.records.size(), stats.directory_bits, t.buckets.size(),
                     static_cast<long long>(stats.stack_top));
    }
    return t;
}

constexpr int template_count = 5;

const std::vector<template_t>& templates() {
    static const std::vector<template_t> all = [] {
        const scratch_remover_t remover;
        std::vector<template_t> made;
        for (int k = 0; k < template_count; ++k) made.push_back(make_template(k));
        return made;
    }();
    return all;
}

// ---- Damage -------------------------------------------------------------------------------

// A position inside the hash file (from its base) the input aims at.
int64_t aim(FuzzedDataProvider& in, const template_t& t, int64_t size) {
    const int32_t b = t.block;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return in.ConsumeIntegral<uint32_t>() % std::max<int64_t>(size, 1);
        case 1: {  // a header field or free-space entry
            static const int fields[] = {fmt::h_block_size, fmt::h_dir_address, fmt::h_dir_size, fmt::h_dir_bits,
                                         fmt::h_bucket_size, fmt::h_bucket_elements, fmt::h_next_address,
                                         fmt::h_free_capacity, fmt::h_free_count, fmt::h_stack_top};
            if (in.ConsumeBool()) return fields[in.ConsumeIntegralInRange<std::size_t>(0, std::size(fields) - 1)];
            const int entry = in.ConsumeIntegralInRange<int>(0, fmt::header_free_capacity(b) - 1);
            return fmt::h_free_table + entry * fmt::free_entry_bytes + (in.ConsumeBool() ? fmt::f_address : 0);
        }
        case 2: {  // a bucket field or element
            const int64_t bucket = t.buckets[in.ConsumeIntegralInRange<std::size_t>(0, t.buckets.size() - 1)];
            switch (in.ConsumeIntegralInRange<int>(0, 2)) {
                case 0: return bucket + (in.ConsumeBool() ? fmt::b_bits : fmt::b_count);
                case 1:
                    return bucket + (in.ConsumeBool() ? fmt::b_free_count
                                                      : fmt::b_free_table +
                                                            in.ConsumeIntegralInRange<int>(0, 5) * fmt::free_entry_bytes +
                                                            (in.ConsumeBool() ? fmt::f_address : 0));
                default: {
                    static const int parts[] = {fmt::e_hash, fmt::e_key_start, fmt::e_address, fmt::e_key_size,
                                                fmt::e_data_size};
                    const int element = in.ConsumeIntegralInRange<int>(0, fmt::elements_per_bucket(b) - 1);
                    return bucket + fmt::b_elements + element * fmt::element_bytes +
                           parts[in.ConsumeIntegralInRange<std::size_t>(0, std::size(parts) - 1)];
                }
            }
        }
        case 3:  // a directory entry
            return t.dir_address + 8 * in.ConsumeIntegralInRange<int64_t>(0, t.dir_entries - 1);
        case 4:  // inside a record, or a free-space block of the stack
            if (!t.record_addresses.empty() && in.ConsumeBool())
                return t.record_addresses[in.ConsumeIntegralInRange<std::size_t>(0, t.record_addresses.size() - 1)] +
                       in.ConsumeIntegralInRange<int>(0, 63);
            return t.addresses[in.ConsumeIntegralInRange<std::size_t>(0, t.addresses.size() - 1)] +
                   in.ConsumeIntegralInRange<int>(0, 31);
        default: {  // a block, at an offset
            const int64_t blocks = std::max<int64_t>(size / b, 1);
            return in.ConsumeIntegralInRange<int64_t>(0, blocks - 1) * b + in.ConsumeIntegralInRange<int32_t>(0, b - 1);
        }
    }
}

int64_t interesting_word(FuzzedDataProvider& in, const template_t& t, int64_t size) {
    const int64_t b = t.block;
    const int64_t words[] = {0,         1,         -1,        2,         3,          4,          5,
                             6,         7,         16,        27,        28,         31,         32,
                             INT32_MAX, INT32_MIN, b,         b - 1,     b + 1,      2 * b,      b / 2,
                             size,      size - 1,  INT32_MAX - b,        fmt::elements_per_bucket(static_cast<int32_t>(b)),
                             fmt::elements_per_bucket(static_cast<int32_t>(b)) + 1,
                             fmt::header_free_capacity(static_cast<int32_t>(b)),
                             fmt::header_free_capacity(static_cast<int32_t>(b)) + 1};
    return words[in.ConsumeIntegralInRange<std::size_t>(0, std::size(words) - 1)] + in.ConsumeIntegralInRange<int>(-2, 2);
}

int64_t interesting_address(FuzzedDataProvider& in, const template_t& t) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        static const int64_t extremes[] = {-1, INT64_MAX, INT64_MIN, int64_t{1} << 62, int64_t{1} << 32, INT32_MAX};
        return extremes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(extremes) - 1)];
    }
    const int64_t base = t.addresses[in.ConsumeIntegralInRange<std::size_t>(0, t.addresses.size() - 1)];
    return base + (in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int64_t>(-t.block, t.block));
}

void put(bytes_t& file, int64_t at, const uint8_t* bytes, std::size_t n) {
    if (verbose()) {
        std::fprintf(stderr, "patch at %lld:", static_cast<long long>(at));
        for (std::size_t k = 0; k < n; ++k) std::fprintf(stderr, " %02x", bytes[k]);
        std::fprintf(stderr, "\n");
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (at + static_cast<int64_t>(k) >= 0 && at + static_cast<int64_t>(k) < static_cast<int64_t>(file.size()))
            file[static_cast<std::size_t>(at + static_cast<int64_t>(k))] = bytes[k];
    }
}

void put_le(bytes_t& file, int64_t at, uint64_t value, int width) {
    uint8_t bytes[8];
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
    put(file, at, bytes, static_cast<std::size_t>(width));
}

bytes_t damaged_copy(FuzzedDataProvider& in, const template_t& t) {
    bytes_t file = t.bytes;
    const int patches = in.ConsumeIntegralInRange<int>(0, 6);
    for (int p = 0; p < patches && in.remaining_bytes() > 0; ++p) {
        const int64_t size = static_cast<int64_t>(file.size()) - t.base;
        const int kind = in.ConsumeIntegralInRange<int>(0, 11);
        if (kind == 10) {  // cut
            const int64_t keep = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() % std::max<int64_t>(size, 1)
                                                  : size - in.ConsumeIntegralInRange<int64_t>(1, t.block);
            file.resize(static_cast<std::size_t>(t.base + std::max<int64_t>(keep, 0)));
            if (verbose()) std::fprintf(stderr, "cut to %zu bytes\n", file.size());
            continue;
        }
        if (kind == 11) {  // extension, of zeros or of a byte
            const std::size_t more = in.ConsumeIntegralInRange<std::size_t>(1, 64 * 1024);
            file.resize(file.size() + more, in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint8_t>());
            if (verbose()) std::fprintf(stderr, "extended to %zu bytes\n", file.size());
            continue;
        }
        const int64_t at = t.base + aim(in, t, size);
        if (kind < 4) {  // bytes
            const bytes_t raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 8));
            put(file, at, raw.data(), raw.size());
        } else if (kind < 7) {
            put_le(file, at, static_cast<uint64_t>(interesting_word(in, t, size)), 4);
        } else if (kind < 9) {
            put_le(file, at, static_cast<uint64_t>(interesting_address(in, t)), 8);
        } else {  // a range of the file copied over another (an element over an element, ...)
            const int64_t from = t.base + aim(in, t, size);
            const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 128);
            if (from >= 0 && from + static_cast<int64_t>(n) <= static_cast<int64_t>(file.size())) {
                const bytes_t range(file.begin() + from, file.begin() + from + static_cast<int64_t>(n));
                put(file, at, range.data(), range.size());
            }
        }
    }
    return file;
}

// ---- The file under test, as records keyed by bytes ----------------------------------------

// Either the hash file itself or the storage's page file over it; every call may raise.
class subject_t {
public:
    virtual ~subject_t() = default;
    virtual bool open(bool writer) = 0;
    // The record, or nothing when it is absent or cannot be read.
    virtual std::optional<bytes_t> fetch(const bytes_t& key) = 0;
    // 0 stored, 1 present and not replaced, -1 refused.
    virtual int store(const bytes_t& key, const bytes_t& data, bool replace) = 0;
    // A page number no record holds (page files only); -1 when there is none to ask for.
    virtual int64_t new_page(uint32_t) { return -1; }
    virtual bool close() = 0;
};

class hash_subject_t final : public subject_t {
public:
    hash_subject_t(std::string path, int64_t base) : path_(std::move(path)), base_(base) {}
    bool open(bool writer) override {
        file_.reset(hash_file_open(path_, static_cast<uint64_t>(base_), 512,
                                   (writer ? hash_file_writer : hash_file_reader) | hash_file_no_lock, 0600, nullptr));
        return file_ != nullptr;
    }
    std::optional<bytes_t> fetch(const bytes_t& key) override {
        static const uint8_t nothing = 0;
        bytes_t data;
        if (!hash_file_fetch(file_.get(), key.empty() ? &nothing : key.data(), key.size(), data)) {
            if (hash_file_errno() != hash_file_item_not_found) finding("a failed fetch with a code other than 15", key);
            return std::nullopt;
        }
        return data;
    }
    int store(const bytes_t& key, const bytes_t& data, bool replace) override {
        static const uint8_t nothing = 0;
        return hash_file_store(file_.get(), key.empty() ? &nothing : key.data(), key.size(),
                               data.empty() ? &nothing : data.data(), data.size(), replace);
    }
    bool close() override { return hash_file_close(file_.release()); }

private:
    std::string path_;
    int64_t base_;
    hash_file_ptr file_;
};

class page_subject_t final : public subject_t {
public:
    page_subject_t(const std::string& path, int64_t base) : path_(path.c_str()), base_(base) {}
    bool open(bool writer) override {
        io_ = std::make_unique<gdbm_file_io_t>();
        if (!io_->open(path_, page_size, static_cast<uint64_t>(base_), false)) return false;
        if (writer) io_->make_writable();
        return true;
    }
    std::optional<bytes_t> fetch(const bytes_t& key) override {
        bytes_t buffer(page_size);
        int32_t size = -1;
        if (!io_->read_page(get32(key.data()), buffer.data(), buffer.size(), size)) return std::nullopt;
        if (size < page_header_bytes || size > page_size) finding("a page read with a size out of range", key);
        buffer.resize(static_cast<std::size_t>(size));
        return buffer;
    }
    int store(const bytes_t& key, const bytes_t& data, bool) override {
        bytes_t page = data;
        page.resize(page_size);
        return io_->write_page(get32(key.data()), page.data(),
                               static_cast<int32_t>(data.size()) - page_header_bytes)
                   ? 0
                   : -1;
    }
    int64_t new_page(uint32_t from) override { return io_->append_page(from); }
    bool close() override {
        const bool closed = io_->close();
        io_.reset();
        return closed;
    }

private:
    ravel::str_t path_;
    int64_t base_;
    std::unique_ptr<gdbm_file_io_t> io_;
};

// ---- One run ------------------------------------------------------------------------------

struct expectation_t {
    std::map<bytes_t, bytes_t> readable;  // readable before, never stored under by the run
    std::map<bytes_t, bytes_t> stored;    // stored by the run, last value
};

bytes_t new_key(FuzzedDataProvider& in, bool pages) {
    if (pages) return page_key(in.ConsumeIntegralInRange<uint32_t>(24, 60));
    bytes_t key = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 7));
    key.insert(key.begin(), 0xF0);  // no template key starts so
    return key;
}

// The whole storage over a damaged hash file: opened, its chains and pages read, then changed
// (chains written and freed, sections added and dropped, checkpoints) and closed. Damage to its
// free-page map may hand out a page a chain of the template still uses, which nothing can tell, so
// only what the run itself wrote is held to: its chains read back as written, on the open storage
// and after reopening, and a storage that opened before and took the run's changes without an
// error opens again with the sections it was left with.
void run_storage(FuzzedDataProvider& in, const template_t& t, const fs::path& path, bool sound) {
    bool opened_before = false;
    // A free-page map damaged to call a page in use free is believed (only a walk of everything
    // the storage holds could tell): the run's chains may then take a page the registry or the
    // map itself is rewritten over, so what they read back is not held to.
    bool frees_a_page_in_use = false;
    try {
        held_storage_t s(open_storage(path, 0));
        opened_before = true;
        for (uint32_t n = 0; n < t.free_pages.size(); ++n)
            if (!t.free_pages[n] && s->free_map().test(n)) frees_a_page_in_use = true;
        for (const uint32_t first : t.chains) chain_bytes(*s, first);
        std::vector<uint8_t> page(static_cast<std::size_t>(s->page_size()));  // the size its main page states
        for (uint32_t n = 0; n < std::min<uint32_t>(s->page_limit(), 64); ++n) s->read_page(n, page.data());
        s.close();
    } catch (const char* text) {
        note("reading", text);
        if (sound) finding("an undamaged storage raised");
    }

    static const storage_test::body_sect_info_t added(300, u"added", "added body");
    std::set<std::u16string> sections;
    std::map<uint32_t, bytes_t> written;  // chains the run wrote, by first page
    std::set<uint32_t> freed;             // chains of the template the run freed
    bool raised = false;
    try {
        held_storage_t s(open_storage(path, 0));
        for (const section_t* section : s->sections()) sections.insert(section->name);
        s->make_writable();
        const int ops = in.ConsumeIntegralInRange<int>(0, 8);
        for (int op = 0; op < ops && in.remaining_bytes() > 0; ++op) {
            const int kind = in.ConsumeIntegralInRange<int>(0, 5);
            if (verbose()) std::fprintf(stderr, "storage operation %d\n", kind);
            switch (kind) {
                case 0:
                case 1: {
                    const bytes_t data = pattern(in.ConsumeIntegralInRange<std::size_t>(1, 6000), 5000u + op);
                    const uint32_t first = s->write_chain(0, 7, data.data(), data.size());
                    if (verbose()) std::fprintf(stderr, "chain of %zu bytes at page %u\n", data.size(), first);
                    if (written.count(first) != 0) finding("a new chain starts on a page of another new chain");
                    written[first] = data;
                    break;
                }
                case 2: {
                    // A chain is freed once, and before the run writes any: a chain freed again, or
                    // one whose damaged links lead into pages handed out since, would free what the
                    // run's chains hold, as a caller freeing what it does not own would.
                    const uint32_t first = t.chains[in.ConsumeIntegralInRange<std::size_t>(0, t.chains.size() - 1)];
                    if (written.empty() && freed.insert(first).second) s->free_chain(first);
                    break;
                }
                case 3:
                    if (s->find_section(added.name()) == nullptr && s->add_section(&added) != nullptr)
                        sections.insert(added.name());
                    break;
                case 4: {
                    const std::u16string& name = t.sections[in.ConsumeIntegralInRange<std::size_t>(0, t.sections.size() - 1)];
                    if (section_t* section = s->find_section(name.c_str()); section != nullptr && section->kind != 0) {
                        s->drop_section(section);
                        sections.erase(name);
                    }
                    break;
                }
                default: s->checkpoint(); break;
            }
        }
        for (const auto& [first, data] : written) {
            if (!frees_a_page_in_use && chain_bytes(*s, first) != data)
                finding("a chain the run wrote reads back otherwise on its storage");
        }
        s.close();  // checkpoints
    } catch (const char* text) {
        note("writing", text);
        if (sound) finding("a change of an undamaged storage raised");
        raised = true;
    }

    try {
        held_storage_t s(open_storage(path, 0));
        std::set<std::u16string> now;
        for (const section_t* section : s->sections()) now.insert(section->name);
        if (!raised && now != sections) finding("the storage reopened with other sections");
        for (const auto& [first, data] : written) {
            if (!raised && !frees_a_page_in_use && chain_bytes(*s, first) != data)
                finding("a chain the run wrote reads back otherwise");
        }
        s.close();
    } catch (const char* text) {
        note("reading back", text);
        if (opened_before && !raised && !frees_a_page_in_use)
            finding("a storage that opened before and took the changes no longer opens");
    }
}

void run(FuzzedDataProvider& in) {
    const auto& all = templates();
    const template_t& t = all[in.ConsumeIntegralInRange<std::size_t>(0, all.size() - 1)];
    if (verbose()) std::fprintf(stderr, "template: %s\n", t.name);
    const bytes_t file = damaged_copy(in, t);
    const bool sound = file == t.bytes;
    const scratch_remover_t remover;
    const fs::path path = scratch() / "run.db";
    write_whole(path, file);
    if (t.storage) {
        run_storage(in, t, path, sound);
        return;
    }
    std::unique_ptr<subject_t> subject;
    if (t.pages)
        subject = std::make_unique<page_subject_t>(path.string(), t.base);
    else
        subject = std::make_unique<hash_subject_t>(path.string(), t.base);

    std::vector<bytes_t> keys;
    for (const auto& [key, data] : t.records) keys.push_back(key);
    if (t.pages) keys.push_back(page_key(24));  // absent

    // Everything readable before, read by a reader that starts again after an error.
    expectation_t expect;
    bool opened_before = false;
    int reopenings = 0;
    std::size_t next = 0;
    while (next < keys.size() && reopenings < 4) {
        try {
            if (!subject->open(false)) break;
            opened_before = true;
            for (; next < keys.size(); ++next) {
                if (const auto data = subject->fetch(keys[next])) expect.readable[keys[next]] = *data;
            }
            subject->close();
        } catch (const char* text) {
            note("reading", text);
            if (sound) finding("a fetch from an undamaged file raised");
            ++next;
            ++reopenings;
            try {
                subject->close();
            } catch (const char*) {
            }
        }
    }

    // The run's changes, through a writer.
    bool raised = false;
    bool closed = false;
    try {
        if (subject->open(true)) {
            const int ops = in.ConsumeIntegralInRange<int>(0, 8);
            for (int op = 0; op < ops && in.remaining_bytes() > 0; ++op) {
                const int kind = in.ConsumeIntegralInRange<int>(0, 5);
                bytes_t key = kind <= 1 || keys.empty() ? new_key(in, t.pages)
                                                        : keys[in.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)];
                if (kind == 5) {  // a fetch
                    const auto data = subject->fetch(key);
                    const auto stored = expect.stored.find(key);
                    if (stored != expect.stored.end() && data != stored->second)
                        finding("a record stored by the run reads back otherwise on its handle", key);
                    continue;
                }
                if (t.pages && kind == 4) {  // a new page number, then a page there
                    const int64_t n = subject->new_page(in.ConsumeIntegralInRange<uint32_t>(0, 30));
                    if (n < 0) continue;
                    key = page_key(static_cast<uint32_t>(n));
                    if (expect.readable.count(key) != 0 || expect.stored.count(key) != 0)
                        finding("a new page number names a page readable before", key);
                }
                std::size_t size = 0;
                switch (in.ConsumeIntegralInRange<int>(0, 3)) {
                    case 0:  // the size it had
                        if (const auto had = expect.readable.find(key); had != expect.readable.end())
                            size = had->second.size();
                        break;
                    case 1: size = in.ConsumeIntegralInRange<std::size_t>(0, 64); break;
                    case 2: size = in.ConsumeIntegralInRange<std::size_t>(0, 3 * static_cast<std::size_t>(t.block)); break;
                    default: size = in.ConsumeIntegralInRange<std::size_t>(0, 70000); break;
                }
                if (t.pages) size = std::clamp<std::size_t>(size, page_header_bytes, page_size);
                const bytes_t data = pattern(size, in.ConsumeIntegral<uint8_t>() + 300u * static_cast<uint32_t>(op));
                const bool replace = kind != 3 || t.pages;  // a page is always replaced
                const bool was_readable = expect.readable.count(key) != 0 || expect.stored.count(key) != 0;
                const int stored = subject->store(key, data, replace);
                if (verbose()) {
                    std::fprintf(stderr, "store of %zu bytes%s under", data.size(), replace ? "" : " (no replacing)");
                    for (const uint8_t b : key) std::fprintf(stderr, " %02x", b);
                    std::fprintf(stderr, ": %d\n", stored);
                }
                if (stored == 0) {
                    if (!replace && was_readable) finding("a store without replacing took a key readable before", key);
                    expect.readable.erase(key);
                    expect.stored[key] = data;
                } else if (stored == 1) {
                    if (replace) finding("a replacing store answered that the key exists", key);
                } else {
                    // Refused (too long a record): the key keeps what it held.
                }
            }
        }
        closed = true;
        if (!subject->close()) finding("a close in memory failed its flush");
    } catch (const char* text) {
        note("writing", text);
        if (sound) finding("a store into an undamaged file raised");
        raised = true;
        if (!closed) {
            try {
                subject->close();
            } catch (const char*) {
            }
        }
    }

    // Everything read back.
    try {
        if (!subject->open(false)) {
            if (verbose()) std::fprintf(stderr, "reopening failed, code %d\n", hash_file_errno());
            if (opened_before && !raised) finding("a file that opened before no longer opens");
            return;
        }
        const auto check = [&](const bytes_t& key, const bytes_t& want, const char* what) {
            std::optional<bytes_t> got;
            try {
                got = subject->fetch(key);
            } catch (const char* text) {
                if (!raised) {
                    note("reading back", text);
                    finding(what, key);
                }
                throw;
            }
            if (!raised && got != want) finding(what, key);
        };
        for (const auto& [key, data] : expect.stored) check(key, data, "a stored record reads back otherwise");
        for (const auto& [key, data] : expect.readable)
            check(key, data, "a record readable before reads back otherwise after other stores");
        subject->close();
    } catch (const char* text) {
        note("reading back", text);
        try {
            subject->close();
        } catch (const char*) {
        }
    }
    if (t.base > 0) {
        const bytes_t now = read_whole(path);
        if (now.size() < static_cast<std::size_t>(t.base) || !std::equal(file.begin(), file.begin() + t.base, now.begin()))
            finding("the bytes before the base offset changed");
    }
}

// ---- The seed corpus ----------------------------------------------------------------------

void write_seeds(const fs::path& folder) {
    fs::create_directories(folder);
    std::mt19937 random(20261215);
    for (int t = 0; t < template_count; ++t) {
        for (int k = 0; k < 8; ++k) {
            bytes_t input(static_cast<std::size_t>(48 + 40 * k));
            for (uint8_t& b : input) b = static_cast<uint8_t>(random());
            input.back() = static_cast<uint8_t>(t);
            if (k == 0) input[input.size() - 2] = 0;  // no patch
            write_whole(folder / ("template" + std::to_string(t) + "_" + std::to_string(k)), input);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    templates();
    if (const char* folder = std::getenv("HASH_FUZZ_SEEDS")) {
        write_seeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    run(in);
    return 0;
}
