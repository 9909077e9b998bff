// kvd::storage: the paged store of one database file (layout in storage_format.h).
//
// This is the storage's persistent side: enciphered page input and output, the main page,
// creating and opening, checkpoints and closing, chains of pages, the registry of named
// sections, the remap table and the free-page map. Everything read from the file (page sizes,
// used bytes, chain links, counts and lengths) is checked against the page size and the file's
// extent before it is used; a damaged or truncated storage raises the engine error.
#pragma once

#include "core/lock.h"
#include "core/str.h"
#include "db/storage/bit_string.h"
#include "db/runtime/byte_stream.h"
#include "db/storage/page_cipher.h"
#include "db/storage/storage_file.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvd {

class server_trx_t;
class storage;

// The open record of a database (filled by the database open, read by the schema and the storage).
struct database_open_params_t {
    const char16_t* path = nullptr;       // the database file (for the embedded map: the program)
    int32_t initial_page_count = 0;       // pages of a new file (5 when 0)
    int32_t page_cache_size = 0;          // page buffers (1024 when 0)
    const uint8_t* page_key = nullptr;    // page key bytes, or null
    int32_t page_key_length = 0;          // 0: pages in clear
    uint64_t base_offset = 0;             // replaced by the offset the scan finds
    int32_t page_size = 0;                // bytes per page (8192 when 0)
    int32_t new_file_kind = 0;            // for a new file: 2 a hash file, else a paged file
    int32_t default_compression_mode = 0;  // handed to new trees (2 when 0)
};

// Section descriptor: what a section is and how its registry body is written.
class sect_info_t {
public:
    virtual ~sect_info_t() = default;
    virtual int32_t kind() const = 0;
    virtual const char16_t* name() const = 0;
    // True when the descriptor writes the section's registry body itself.
    virtual bool writes_body() const = 0;
    virtual bool write_body(sess_t& stream) const = 0;
};

// The plain descriptor with a fixed kind and name that writes no body.
class simple_sect_info_t final : public sect_info_t {
public:
    simple_sect_info_t(int32_t kind, const char16_t* name) : kind_(kind), name_(name) {}
    int32_t kind() const override { return kind_; }
    const char16_t* name() const override { return name_; }
    bool writes_body() const override { return false; }
    bool write_body(sess_t&) const override { return true; }

    // The storage's own sections, kind 0.
    static const simple_sect_info_t& freelist();
    static const simple_sect_info_t& remap();

private:
    int32_t kind_;
    const char16_t* name_;
};

// One named section of the registry.
struct section_t {
    std::u16string name;
    int32_t kind = 0;
    uint32_t root = 0;                 // first page of its chain or root of its tree; 0: none
    uint32_t new_root = 0;             // for a tree changed in a transaction; 0: unchanged
    server_trx_t* owner_trx = nullptr;  // the transaction changing the tree, or null
    storage* store = nullptr;
    uint64_t owner_word = 0;           // kept for the section's owner, written back as read
    const sect_info_t* info = nullptr;  // not owned; null for a section loaded without one
    std::vector<uint8_t> body;         // the raw registry body when no descriptor writes it
};

// The storage's owner (the catalogue) loads registry bodies it understands.
class storage_owner_t {
public:
    // Loads one registry body of `length` bytes from the stream (which holds exactly those
    // bytes) into the section. False when it cannot; it may also raise the engine error.
    virtual bool load_registry_entry(section_t& section, uint32_t length, sess_t& stream) = 0;

protected:
    ~storage_owner_t() = default;
};

// What holds page images of a storage not yet written (its page cache): a checkpoint has them
// written back first, and closing drops them.
class storage_buffers_t {
public:
    virtual void write_back_dirty() = 0;
    virtual void drop_all() = 0;

protected:
    ~storage_buffers_t() = default;
};

class storage {
public:
    // Opens the storage named by the record, or creates it when its file does not exist. The
    // base offset found is written back into the record. Raises the engine error on failure,
    // having released what it acquired.
    storage(storage_owner_t* owner, database_open_params_t& params);
    // The short form: page size 8192, a paged file when new.
    storage(storage_owner_t* owner, const ravel::str_t& path, int32_t initial_page_count, int32_t cache_size,
            const uint8_t* key, int32_t key_length, uint64_t base_offset);
    storage(const storage&) = delete;
    storage& operator=(const storage&) = delete;
    ~storage();

    // Use count, 1 at creation; the last release closes and frees the storage. When that close
    // fails, its error passes on and the storage stays, with the caller's use, so that the
    // release can be tried again.
    void add_ref();
    void release();
    // For an owner that cannot keep the storage: a release after which the storage is gone
    // either way. One whose last close fails is freed all the same (its destructor trying the
    // close once more, quietly) before the error passes on.
    void release_or_drop();

    // ---- pages ----
    // Reads page n into a page-size buffer: deciphered, header words in host order. 0 or -1.
    int read_page(uint32_t n, uint8_t* buffer);
    // Writes a page-size image whose header is in host order; the image is not changed. 0 or -1.
    int write_page(uint32_t n, const uint8_t* page);

    // ---- chains ----
    // Appends the used payload of every page of the chain to the stream. -1 when a page cannot
    // be read, claims more bytes than a payload holds, the chain loops, or it describes more
    // bytes than the file holds.
    // With `pages`, the chain's page numbers are appended to it in order.
    int read_chain(uint32_t first, sess_t& stream, std::vector<uint32_t>* pages = nullptr);
    // Overwrites an existing chain page by page. -1 when a page fails or the bytes do not fit.
    int rewrite_chain(uint32_t first, const uint8_t* bytes, std::size_t length);
    // Writes a new chain of max(1, ceil(length / payload)) pages, the first at `first` (or a new
    // page when 0); returns its first page.
    uint32_t write_chain(uint32_t first, uint32_t type, const uint8_t* bytes, std::size_t length);
    // Marks every page of the chain free. 0 or -1. With `freed`, the pages marked are appended
    // to it.
    int free_chain(uint32_t first, std::vector<uint32_t>* freed = nullptr);

    // ---- page numbers ----
    uint32_t alloc_page_number();
    // Marks the page free. -1, releasing nothing, for page 0 (the main page), for a page past
    // the end of a paged file and for a number past the free-page map.
    int release_page_number(uint32_t n);

    // ---- sections ----
    section_t* add_section(const sect_info_t* info);
    section_t* find_section(const char16_t* name);
    // Removes the section from the registry. The storage's own "freelist" and "remap" sections
    // are never dropped: that raises "storage::Can't drop a storage section".
    void drop_section(section_t* section);
    // Sections in registry order: by kind, then by name.
    std::vector<const section_t*> sections() const;

    // ---- life ----
    // Writes everything back when the file is writable: the attached buffers first, then the
    // free-page map, the remap table, the registry and the main page, then flushes the file;
    // true. A failed write or flush raises ("storage::Can't write main page" for the flush).
    bool checkpoint();
    // Attaches (or with null detaches) the page buffers a checkpoint writes back.
    void attach_buffers(storage_buffers_t* buffers);
    // Checkpoints and closes the file; a flush that fails on closing raises as a checkpoint's. A
    // checkpoint that fails raises and leaves the storage open, so the close can be tried again.
    void close();
    // Keys the page cipher while the storage is being opened; see page_cipher_t. Once open,
    // raises "storage::vendor key has been already set".
    void set_vendor_key(const uint8_t* key, std::size_t length);
    // Raises "storage::illegal vendor key" unless the record's key is the one the open storage
    // was keyed with: a second opener of an open file shares it only with the right key.
    void check_opener_key(const database_open_params_t& params) const;
    // Switches the page file to writing (first change).
    void make_writable();

    // ---- state ----
    int32_t page_size() const { return page_size_; }
    int32_t payload_size() const { return page_size_ - 16; }
    bool is_writable() const { return io_ && io_->is_writable(); }
    const BitString& free_map() const { return free_map_; }
    const std::map<uint32_t, uint32_t>& remap_table() const { return remap_; }
    // Sets or removes (alternate 0) a remap pair; the transactions keep this table.
    void set_remap(uint32_t page, uint32_t alternate);
    uint32_t registry_head() const { return registry_head_; }
    uint32_t fingerprint() const { return cipher_.fingerprint(); }
    uint32_t random_value() const { return cipher_.random_value(); }
    uint64_t base_offset() const { return base_offset_; }
    int kind() const { return kind_; }
    // Page numbers below this may hold a page: a paged file's length in pages, a hash file's
    // count of numbers handed out. A number at or past it names no page.
    uint32_t page_limit() const;
    int32_t default_compression_mode() const { return default_compression_mode_; }
    int32_t page_cache_size() const { return page_cache_size_; }
    ravel::lock_t& lock() { return lock_; }

    // Process-wide counts of pages and bytes read.
    static uint64_t pages_read();
    static uint64_t bytes_read();

private:
    void open_or_create(database_open_params_t& params);
    void create(const database_open_params_t& params);
    // Writes the first pages and sections of the file create() has just made.
    void build_new_file(const database_open_params_t& params);
    void open_existing(database_open_params_t& params);
    void write_main_page();
    void save_all();
    // The pages of the catalogue chains as their loads read them (each chain from its first
    // page), and whether every one was of its chain's page type and named the page before it
    // (the first none).
    struct catalogue_chains_t {
        std::vector<uint32_t> pages;
        bool links_fit = true;
    };
    // read_chain that, given `chains`, also appends the pages to it and checks each page's type
    // against `type` and its back link (a mismatch clears links_fit; the read goes on).
    int read_catalogue_chain(uint32_t first, uint32_t type, sess_t& stream, catalogue_chains_t* chains);
    // The walk of read_chain; `seen`(page number, page) is called for each page after its bytes
    // went to the stream.
    template <class Seen> int read_chain_pages(uint32_t first, sess_t& stream, Seen&& seen);
    // The loads of the catalogue chains note the pages they read in `chains` when given.
    void load_registry(catalogue_chains_t* chains = nullptr);
    // Raises unless the pages of the registry, remap and free-page chains lie inside the file,
    // no page stands in two of them, each is of its chain's type and linked back to the page
    // before it, and no remap pair names one of them.
    void check_catalogue_chains(const catalogue_chains_t& chains);
    void save_registry();
    int load_remap(catalogue_chains_t* chains = nullptr);
    void save_remap(bool keep);
    int load_free_map(catalogue_chains_t* chains = nullptr);
    void save_free_map(bool keep);
    // The free-page map as its chain holds it: bit count, then the packed bits.
    std::vector<uint8_t> free_map_bytes() const;
    std::vector<uint8_t> read_chain_bytes(uint32_t first, int& result);
    // The numbers of a new chain of the length's pages (the first `first` unless 0), and the
    // chain written into them.
    std::vector<uint32_t> take_chain_pages(uint32_t first, std::size_t length);
    // `written`, when given, counts the pages whose write was begun.
    void write_chain_pages(const std::vector<uint32_t>& numbers, uint32_t type, const uint8_t* bytes, std::size_t length,
                           std::size_t* written = nullptr);
    // write_page enciphering into the caller's buffer (sized to a page when it is not yet).
    int write_page(uint32_t n, const uint8_t* page, std::vector<uint8_t>& scratch);
    // Frees the chain at `root` (when not 0) and writes the bytes as a new chain, whose first page
    // `root` becomes. A failure before the first write leaves the old chain as it was, taken and
    // named by `root`. When a page of the new chain cannot be written, the old chain's pages stay
    // taken and `root` becomes 0 before the error passes on.
    void replace_chain(uint32_t& root, uint32_t type, const std::vector<uint8_t>& bytes);
    // Pages of a paged file, from the file's length; -1 for a hash file, whose pages are records.
    int64_t file_pages() const;

    mutable ravel::lock_t lock_;  // guards everything below for section and page operations
    std::atomic<int> use_count_{1};
    bool closed_ = false;
    storage_owner_t* owner_ = nullptr;
    ravel::str_t path_;
    int32_t page_size_ = 8192;
    int32_t default_compression_mode_ = 2;
    int32_t page_cache_size_ = 1024;
    uint32_t registry_head_ = 0;
    uint32_t kept_word_ = 0;  // main-page word at offset 28
    // Bytes the free-page map's chain holds since the last save that wrote a new chain.
    std::size_t free_map_room_ = 0;
    uint64_t base_offset_ = 0;
    int kind_ = storage_kind_paged;
    std::map<std::u16string, std::unique_ptr<section_t>> sections_;
    std::map<uint32_t, uint32_t> remap_;  // page -> alternate page holding its committed content
    BitString free_map_;                  // bit n set: page n is free
    std::unique_ptr<basic_io_t> io_;
    page_cipher_t cipher_;
    bool opened_ = false;  // the key is fixed for the storage's life
    storage_buffers_t* buffers_ = nullptr;  // not owned
};

}  // namespace kvd
