#include "db/storage/storage.h"

#include "core/path.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/storage/storage_format.h"
#include "db/runtime/varint.h"
#include "platform/file.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace kvd {

namespace sf = storage_format;

namespace {

constexpr int32_t default_initial_pages = 5;
constexpr int32_t default_cache_size = 1024;
constexpr int32_t default_compression = 2;
// Zero bytes written after the free-page map on its first save at a checkpoint, so that the
// map, grown by the pages the later chains take, still fits its chain when it is rewritten in
// place by the second save.
constexpr std::size_t free_map_slack = 64;

std::atomic<uint64_t>& read_page_count() {
    static std::atomic<uint64_t> count{0};
    return count;
}

std::atomic<uint64_t>& read_byte_count() {
    static std::atomic<uint64_t> count{0};
    return count;
}

// Header words of an in-memory page image are in host order.
uint32_t word(const uint8_t* page, int w) {
    uint32_t v;
    std::memcpy(&v, page + 4 * w, 4);
    return v;
}

void set_word(uint8_t* page, int w, uint32_t v) { std::memcpy(page + 4 * w, &v, 4); }

// The open record's key length; a negative one counts as no key.
std::size_t key_length(const database_open_params_t& params) {
    return params.page_key_length > 0 ? static_cast<std::size_t>(params.page_key_length) : 0;
}

void header_to_disk(uint8_t* page) {
    for (int w = 0; w < 4; ++w) sf::put_be32(page + 4 * w, word(page, w));
}

void header_to_host(uint8_t* page) {
    for (int w = 0; w < 4; ++w) set_word(page, w, sf::get_be32(page + 4 * w));
}

std::vector<uint8_t> stream_bytes(const memses_t& stream) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(stream.size()));
    stream.copy_out(bytes.data(), -1);
    return bytes;
}

// Reads a vluint7 that must fit in 32 bits.
uint32_t read_u32_field(sess_t& stream, const char* error) {
    const uint64_t value = readVluint7(stream);
    if (value > UINT32_MAX) throw_engine_error(error);
    return static_cast<uint32_t>(value);
}

}  // namespace

const simple_sect_info_t& simple_sect_info_t::freelist() {
    static const simple_sect_info_t info(0, u"freelist");
    return info;
}

const simple_sect_info_t& simple_sect_info_t::remap() {
    static const simple_sect_info_t info(0, u"remap");
    return info;
}

uint64_t storage::pages_read() { return read_page_count().load(); }
uint64_t storage::bytes_read() { return read_byte_count().load(); }

storage::storage(storage_owner_t* owner, database_open_params_t& params) : owner_(owner) {
    open_or_create(params);
}

storage::storage(storage_owner_t* owner, const ravel::str_t& path, int32_t initial_page_count, int32_t cache_size,
                 const uint8_t* key, int32_t key_length, uint64_t base_offset)
    : owner_(owner) {
    database_open_params_t params;
    params.path = path.c_str();
    params.initial_page_count = initial_page_count;
    params.page_cache_size = cache_size;
    params.page_key = key;
    params.page_key_length = key_length;
    params.base_offset = base_offset;
    params.page_size = sf::default_page_size;
    params.new_file_kind = 0;
    params.default_compression_mode = default_compression;
    open_or_create(params);
}

storage::~storage() {
    // A destructor cannot pass an error on; release() closes first and lets it through. When the
    // close fails here too (a storage dropped after its release failed), the file and what is
    // held are let go without the last checkpoint.
    try {
        close();
    } catch (...) {
    }
}

void storage::add_ref() { use_count_.fetch_add(1); }

void storage::release() {
    if (use_count_.fetch_sub(1) != 1) return;
    try {
        close();
    } catch (...) {
        // Freed now, its changes would be lost for good (the destructor's last try cannot report
        // a failure): the caller keeps its use and may try again once the disk has room.
        use_count_.fetch_add(1);
        throw;
    }
    delete this;
}

void storage::release_or_drop() {
    try {
        release();
    } catch (...) {
        delete this;
        throw;
    }
}

void storage::open_or_create(database_open_params_t& params) {
    if (params.path == nullptr) throw_engine_error("Can't open storage");
    path_ = ravel::str_t(params.path);
    // The string is left empty when memory runs out: an empty name would be taken for a file that
    // does not exist.
    if (params.path[0] != 0 && path_.empty()) throw std::bad_alloc();
    default_compression_mode_ = params.default_compression_mode != 0 ? params.default_compression_mode : default_compression;
    page_cache_size_ = params.page_cache_size > 0 ? params.page_cache_size : default_cache_size;
    ensure_storage_folder(path_);
    if (!platform::path_exists(storage_local_path(path_))) {
        create(params);
    } else {
        open_existing(params);
    }
}

void storage::create(const database_open_params_t& params) {
    // A key the cipher refuses is refused before the file is made: a file left half made would
    // keep every later open of the path failing.
    page_cipher_t::check_key_length(params.page_key, key_length(params));
    const int32_t page_size = params.page_size != 0 ? params.page_size : sf::default_page_size;
    if (page_size < sf::min_page_size || page_size > sf::max_page_size) throw_engine_error("Can't create storage");
    kind_ = params.new_file_kind == storage_kind_hash ? storage_kind_hash : storage_kind_paged;
    if (kind_ == storage_kind_hash)
        io_ = std::make_unique<gdbm_file_io_t>();
    else
        io_ = std::make_unique<basic_file_io_t>();
    page_size_ = page_size;
    base_offset_ = 0;
    // Nothing was at the path: a file made here that cannot be finished (a full disk) goes
    // again, since a file left half made would keep every later open of the path failing. What
    // this open did not make (a link, or a file another process made since the path was found
    // empty) is neither written over nor removed.
    try {
        if (!io_->open(path_, page_size_, 0, true) || !io_->made_file()) throw_engine_error("Can't create storage");
        build_new_file(params);
    } catch (...) {
        const bool made = io_->made_file();
        try {
            io_->close();
        } catch (const char*) {
        }
        io_.reset();
        if (made) {
            std::error_code ignored;
            std::filesystem::remove(ravel::path_t(path_).local(), ignored);
        }
        throw;
    }
}

void storage::build_new_file(const database_open_params_t& params) {
    const int32_t initial = params.initial_page_count > 0 ? params.initial_page_count : default_initial_pages;
    io_->make_writable();

    registry_head_ = 0;
    kept_word_ = 0;
    std::vector<uint8_t> zeroed(static_cast<std::size_t>(page_size_), 0);
    if (write_page(static_cast<uint32_t>(initial - 1), zeroed.data()) != 0) {
        throw_engine_error("storage::Can't write main page");
    }
    free_map_ = BitString();
    free_map_.clear(0);
    if (initial > 1) free_map_.flip_range(1, initial - 1);

    if (add_section(&simple_sect_info_t::freelist()) == nullptr) throw_engine_error("storage::Can't create freelist");
    if (add_section(&simple_sect_info_t::remap()) == nullptr) throw_engine_error("storage::Can't create remap");

    cipher_.set_random_value(page_cipher_t::draw_random_value());
    set_vendor_key(params.page_key, key_length(params));
    opened_ = true;

    save_all();
}

void storage::open_existing(database_open_params_t& params) {
    uint64_t base = 0;
    int kind = 0;
    if (locate_storage(path_, base, kind) != 0) throw_engine_error("Can't open storage");
    params.base_offset = base;
    base_offset_ = base;
    kind_ = kind;
    if (kind_ == storage_kind_hash)
        io_ = std::make_unique<gdbm_file_io_t>();
    else
        io_ = std::make_unique<basic_file_io_t>();
    if (!io_->open(path_, page_size_, base_offset_, false)) throw_engine_error("Can't open storage");

    // The main page is read straight from the page file: it is never enciphered, and it says
    // the page size the rest is read with.
    std::vector<uint8_t> main(static_cast<std::size_t>(std::max(io_->page_size(), sf::min_page_size)), 0);
    int32_t size = 0;
    if (!io_->read_page(0, main.data(), main.size(), size)) throw_engine_error("Can't open storage");
    if (std::memcmp(main.data() + sf::m_signature, sf::signature, 4) != 0 ||
        sf::get_be32(main.data() + sf::m_version) != sf::version) {
        throw_engine_error("storage::illegal file version");
    }
    const uint32_t stated = sf::get_be32(main.data() + sf::m_page_size);
    if (stated != 0) {
        if (stated < static_cast<uint32_t>(sf::min_page_size) || stated > static_cast<uint32_t>(sf::max_page_size)) {
            throw_engine_error("storage::illegal page size");
        }
        page_size_ = static_cast<int32_t>(stated);
    } else {
        page_size_ = io_->page_size();
    }
    io_->set_page_size(page_size_);

    cipher_.set_random_value(sf::get_be32(main.data() + sf::m_random));
    cipher_.clear_key();
    set_vendor_key(params.page_key, key_length(params));
    if (sf::get_be32(main.data() + sf::m_fingerprint) != cipher_.fingerprint()) {
        throw_engine_error("storage::illegal vendor key");
    }
    opened_ = true;
    registry_head_ = sf::get_be32(main.data() + sf::m_registry);
    kept_word_ = sf::get_be32(main.data() + sf::m_kept_word);

    // The pages of the three catalogue chains, as their loads read them.
    catalogue_chains_t chains;
    load_registry(&chains);
    if (load_remap(&chains) != 0) throw_engine_error("storage::Can't load remap");
    if (load_free_map(&chains) != 0) throw_engine_error("storage::Can't load freelist");
    check_catalogue_chains(chains);
    // The chains' pages, and a remapped page with the alternate holding its committed content,
    // are in use. Handed out as free, one would be written over with other data: a chain's page
    // is then freed and written again by the next checkpoint, and a remapped page reads as what
    // was written. Whatever else the map says, these pages are taken as in use (the next
    // checkpoint records it); a reader is not kept from the file for a map it never changes.
    // (Only a set bit is cleared: clearing one past the map's end would grow it to any damaged
    // number.)
    const auto take = [this](uint32_t n) {
        if (free_map_.test(n)) free_map_.clear(n);
    };
    for (const uint32_t n : chains.pages) take(n);
    for (const auto& [page, alternate] : remap_) {
        take(page);
        take(alternate);
    }
}

int64_t storage::file_pages() const {
    if (kind_ == storage_kind_hash || !io_) return -1;
    return io_->extent() / page_size_;
}

// The next checkpoint frees these chains and writes new ones: a page two chains share, or one
// past the file, would have one chain written over another (the registry over the free-page map,
// say), and the storage would never open again. Such a storage is refused before anything is
// written.
void storage::check_catalogue_chains(const catalogue_chains_t& chains) {
    const int64_t pages_in_file = file_pages();
    std::unordered_set<uint32_t> taken;
    // A chain never repeats a page (read_chain refuses loops), so a page seen twice lies in two.
    for (const uint32_t n : chains.pages) {
        if ((pages_in_file >= 0 && int64_t{n} >= pages_in_file) || !taken.insert(n).second) {
            throw_engine_error("storage::damaged catalogue chains");
        }
    }
    // Each chain's pages are of its type and name the page that leads to them, the first page
    // none (the loads checked this as they read them). A link damaged to lead into another chain
    // (a blob's, a tree's, or one freed before) may read well, the bytes past the catalogue's own
    // being ignored, but the checkpoint's free of the catalogue chain would free the other
    // chain's pages while their owner still holds them.
    if (!chains.links_fit) throw_engine_error("storage::damaged catalogue chains");
    // A remapped page and its alternate hold a tree's page, never a chain's: deleting the page
    // would free the chain's page for a new page, which the checkpoint's rewrite of the chain
    // then writes over.
    for (const auto& [page, alternate] : remap_) {
        if (taken.count(page) != 0 || taken.count(alternate) != 0) throw_engine_error("storage::damaged catalogue chains");
    }
}

uint32_t storage::page_limit() const {
    const int64_t pages_in_file = file_pages();
    if (pages_in_file < 0) return free_map_.size();
    return static_cast<uint32_t>(std::min<int64_t>(pages_in_file, UINT32_MAX));
}

void storage::set_vendor_key(const uint8_t* key, std::size_t length) {
    // Once open, pages already written were enciphered under the key the storage was opened
    // with (or none); another key would read them back as noise.
    if (opened_) throw_engine_error("storage::vendor key has been already set");
    cipher_.set_vendor_key(key, length);
}

void storage::check_opener_key(const database_open_params_t& params) const {
    if (!cipher_.accepts(params.page_key, key_length(params))) throw_engine_error("storage::illegal vendor key");
}

void storage::make_writable() {
    if (io_ && !io_->is_writable()) io_->make_writable();
}

// ---- pages ----

int storage::read_page(uint32_t n, uint8_t* buffer) {
    int32_t size = 0;
    if (!io_ || !io_->read_page(n, buffer, static_cast<std::size_t>(page_size_), size)) return -1;
    read_page_count().fetch_add(1);
    read_byte_count().fetch_add(static_cast<uint64_t>(size));
    cipher_.apply(n, buffer, static_cast<std::size_t>(page_size_));
    header_to_host(buffer);
    // A hash-file record holds only the used part; what the cipher made of the rest is noise.
    // A record holding less than its header says it uses was cut: its missing bytes would read
    // as zeros.
    if (size < page_size_ && word(buffer, sf::w_used) > static_cast<uint32_t>(size - sf::page_header_bytes)) return -1;
    const uint32_t used = std::min<uint32_t>(word(buffer, sf::w_used), static_cast<uint32_t>(payload_size()));
    if (size < page_size_) std::memset(buffer + 16 + used, 0, static_cast<std::size_t>(payload_size()) - used);
    return 0;
}

int storage::write_page(uint32_t n, const uint8_t* page) {
    std::vector<uint8_t> scratch;
    return write_page(n, page, scratch);
}

int storage::write_page(uint32_t n, const uint8_t* page, std::vector<uint8_t>& scratch) {
    const uint32_t used = word(page, sf::w_used);
    if (!io_ || used > static_cast<uint32_t>(payload_size())) return -1;
    scratch.assign(page, page + page_size_);
    header_to_disk(scratch.data());
    cipher_.apply(n, scratch.data(), scratch.size());
    return io_->write_page(n, scratch.data(), static_cast<int32_t>(used)) ? 0 : -1;
}

// ---- chains ----

int storage::read_chain(uint32_t first, sess_t& stream, std::vector<uint32_t>* pages) {
    return read_chain_pages(first, stream, [pages](uint32_t n, const uint8_t*) {
        if (pages != nullptr) pages->push_back(n);
    });
}

int storage::read_catalogue_chain(uint32_t first, uint32_t type, sess_t& stream, catalogue_chains_t* chains) {
    uint32_t previous = 0;
    return read_chain_pages(first, stream, [&](uint32_t n, const uint8_t* page) {
        if (chains == nullptr) return;
        chains->pages.push_back(n);
        if ((word(page, sf::w_type) & sf::type_mask) != type || word(page, sf::w_previous) != previous) {
            chains->links_fit = false;
        }
        previous = n;
    });
}

template <class Seen> int storage::read_chain_pages(uint32_t first, sess_t& stream, Seen&& seen) {
    std::vector<uint8_t> page(static_cast<std::size_t>(page_size_));
    std::unordered_set<uint32_t> visited;
    const int64_t extent = io_ ? io_->extent() : 0;
    int64_t total = 0;
    for (uint32_t n = first; n != 0; n = word(page.data(), sf::w_next)) {
        if (!visited.insert(n).second || static_cast<int64_t>(visited.size()) > extent / 16 + 1) return -1;
        if (read_page(n, page.data()) != 0) return -1;
        const uint32_t used = word(page.data(), sf::w_used);
        if (used > static_cast<uint32_t>(payload_size())) return -1;
        total += used;
        if (total > extent) return -1;
        stream.write(page.data() + 16, used);
        seen(n, page.data());
    }
    return 0;
}

int storage::rewrite_chain(uint32_t first, const uint8_t* bytes, std::size_t length) {
    std::vector<uint8_t> page(static_cast<std::size_t>(page_size_));
    std::unordered_set<uint32_t> visited;
    std::size_t done = 0;
    for (uint32_t n = first; n != 0; n = word(page.data(), sf::w_next)) {
        if (!visited.insert(n).second) return -1;
        if (read_page(n, page.data()) != 0) return -1;
        const std::size_t part = std::min(static_cast<std::size_t>(payload_size()), length - done);
        std::memcpy(page.data() + 16, bytes + done, part);
        std::memset(page.data() + 16 + part, 0, static_cast<std::size_t>(payload_size()) - part);
        set_word(page.data(), sf::w_used, static_cast<uint32_t>(part));
        if (write_page(n, page.data()) != 0) return -1;
        done += part;
    }
    return done == length ? 0 : -1;
}

uint32_t storage::write_chain(uint32_t first, uint32_t type, const uint8_t* bytes, std::size_t length) {
    const std::vector<uint32_t> numbers = take_chain_pages(first, length);
    write_chain_pages(numbers, type, bytes, length);
    return numbers[0];
}

std::vector<uint32_t> storage::take_chain_pages(uint32_t first, std::size_t length) {
    const std::size_t payload = static_cast<std::size_t>(payload_size());
    const std::size_t pages = std::max<std::size_t>(1, (length + payload - 1) / payload);
    std::vector<uint32_t> numbers(pages);
    // Every page of the chain is written only after all its numbers are taken, so a number handed
    // out twice (a damaged map marking `first` free, say) would have one page overwrite another.
    // A repeat is passed over: its bit is clear now, so the next allocation gives another number.
    std::unordered_set<uint32_t> taken;
    std::size_t k = 0;
    try {
        for (; k < pages; ++k) {
            uint32_t n = k == 0 && first != 0 ? first : alloc_page_number();
            // Recorded before the set may fail to grow, so that a failure gives every number back.
            numbers[k] = n;
            while (!taken.insert(n).second) numbers[k] = n = alloc_page_number();
        }
    } catch (...) {
        // Out of memory (or out of numbers) halfway: the numbers taken so far are free again,
        // never written, and the caller's `first` stays its own.
        for (std::size_t i = 0; i <= k && i < pages; ++i) {
            if (numbers[i] != 0 && !(i == 0 && first != 0) && !free_map_.test(numbers[i])) {
                release_page_number(numbers[i]);
            }
        }
        throw;
    }
    return numbers;
}

void storage::write_chain_pages(const std::vector<uint32_t>& numbers, uint32_t type, const uint8_t* bytes,
                                std::size_t length, std::size_t* written) {
    const std::size_t payload = static_cast<std::size_t>(payload_size());
    // Both buffers are made before the first write, so running out of memory leaves the chain's
    // pages as they were.
    std::vector<uint8_t> page(static_cast<std::size_t>(page_size_));
    std::vector<uint8_t> scratch(static_cast<std::size_t>(page_size_));
    std::size_t done = 0;
    for (std::size_t k = 0; k < numbers.size(); ++k) {
        const std::size_t part = std::min(payload, length - done);
        std::memset(page.data(), 0, page.size());
        set_word(page.data(), sf::w_type, type & sf::type_mask);
        set_word(page.data(), sf::w_used, static_cast<uint32_t>(part));
        set_word(page.data(), sf::w_next, k + 1 < numbers.size() ? numbers[k + 1] : 0);
        set_word(page.data(), sf::w_previous, k > 0 ? numbers[k - 1] : 0);
        if (part != 0) std::memcpy(page.data() + 16, bytes + done, part);
        if (written != nullptr) ++*written;
        if (write_page(numbers[k], page.data(), scratch) != 0) throw_engine_error("storage::Can't write chain");
        done += part;
    }
}

void storage::replace_chain(uint32_t& root, uint32_t type, const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> old_pages;
    std::vector<uint32_t> numbers;
    std::size_t written = 0;
    try {
        if (root != 0) free_chain(root, &old_pages);
        numbers = take_chain_pages(0, bytes.size());
        write_chain_pages(numbers, type, bytes.data(), bytes.size(), &written);
    } catch (...) {
        if (written == 0) {
            // Nothing was written (the file could not grow, or memory ran out first): the old
            // chain is whole and `root` still names it, so its pages are taken back and the new
            // numbers given back. Left free, the old pages would be handed out as new pages, and
            // the next save would free the chain again through them, then write its new chain
            // over whatever they hold by then.
            for (const uint32_t n : numbers) {
                if (!free_map_.test(n)) release_page_number(n);
            }
            for (const uint32_t n : old_pages) {
                if (free_map_.test(n)) free_map_.clear(n);
            }
        } else {
            // Some pages of the new chain may be written over pages of the old one, and the rest
            // of the old pages may be free again: read from `root` the next time, the chain could
            // lead through pages handed out meanwhile, which would then be freed while in use.
            // The old chain's pages stay taken (lost until the file is rebuilt, never handed out
            // twice) and the next save writes a chain afresh.
            for (const uint32_t n : old_pages) free_map_.clear(n);
            root = 0;
        }
        throw;
    }
    root = numbers[0];
}

int storage::free_chain(uint32_t first, std::vector<uint32_t>* freed) {
    make_writable();
    std::vector<uint8_t> page(static_cast<std::size_t>(page_size_));
    std::unordered_set<uint32_t> visited;
    for (uint32_t n = first; n != 0; n = word(page.data(), sf::w_next)) {
        if (!visited.insert(n).second) return -1;
        if (read_page(n, page.data()) != 0) return -1;
        if (n <= free_map_.size()) {
            // Listed before it is freed: a caller taking the chain back on a failure finds every
            // page freed in the list.
            if (freed != nullptr) freed->push_back(n);
            free_map_.set(n);
        }
    }
    return 0;
}

// ---- page numbers ----

uint32_t storage::alloc_page_number() {
    make_writable();
    int64_t found = free_map_.find_first(true);
    // A free bit at or past the end of the paged file (a damaged map, or the release of a number
    // never handed out) names a page that does not exist yet. Handed out, it stays unwritten until
    // its owner writes it, and an append in the meantime returns the same number for another use.
    // Such bits are dropped, so that every number handed out lies inside the file and the map
    // saved next agrees with it. A hash file has no end: its numbers only have to be unused.
    if (found >= 0 && kind_ != storage_kind_hash) {
        const int64_t file_pages = io_->extent() / page_size_;
        if (found >= file_pages) {
            for (int64_t i = found; i >= 0; i = free_map_.find_next(i, true)) free_map_.clear(i);
            found = -1;
        }
    }
    const uint32_t n = found >= 0 ? static_cast<uint32_t>(found) : io_->append_page(free_map_.size());
    if (n == 0) throw_engine_error("storage::Can't allocate page");  // page 0 is the main page
    // A number the map cannot record as taken would stay free in it and be handed out again.
    if (!free_map_.clear(n)) throw_engine_error("storage::page number out of range");
    return n;
}

int storage::release_page_number(uint32_t n) {
    // Page 0 is the main page and is never free; a page past a paged file's end was never handed
    // out. A damaged node naming either as a child must not put it into the free-page map, where
    // every later allocation, checkpoint and close would stumble over it.
    const int64_t pages_in_file = file_pages();
    if (n == 0 || n > free_map_.size() || (pages_in_file >= 0 && int64_t{n} >= pages_in_file)) return -1;
    make_writable();
    return free_map_.set(n) ? 0 : -1;
}

void storage::set_remap(uint32_t page, uint32_t alternate) {
    ravel::scoped_lock_t guard(lock_);
    if (alternate == 0)
        remap_.erase(page);
    else
        remap_[page] = alternate;
}

// ---- sections ----

section_t* storage::add_section(const sect_info_t* info) {
    ravel::scoped_lock_t guard(lock_);
    if (info == nullptr || info->name() == nullptr) return nullptr;
    make_writable();
    auto section = std::make_unique<section_t>();
    section->name = info->name();
    section->kind = info->kind();
    section->store = this;
    section->info = info;
    section_t* result = section.get();
    sections_[section->name] = std::move(section);
    return result;
}

section_t* storage::find_section(const char16_t* name) {
    ravel::scoped_lock_t guard(lock_);
    if (name == nullptr) return nullptr;
    auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : it->second.get();
}

void storage::drop_section(section_t* section) {
    ravel::scoped_lock_t guard(lock_);
    if (section == nullptr) return;
    if (section->name == simple_sect_info_t::freelist().name() || section->name == simple_sect_info_t::remap().name()) {
        throw_engine_error("storage::Can't drop a storage section");
    }
    make_writable();
    auto it = sections_.find(section->name);
    if (it != sections_.end() && it->second.get() == section) sections_.erase(it);
}

std::vector<const section_t*> storage::sections() const {
    ravel::scoped_lock_t guard(lock_);
    std::vector<const section_t*> list;
    for (const auto& [name, section] : sections_) list.push_back(section.get());
    std::stable_sort(list.begin(), list.end(),
                     [](const section_t* a, const section_t* b) { return a->kind < b->kind; });
    return list;
}

// ---- registry ----

void storage::load_registry(catalogue_chains_t* chains) {
    ravel::scoped_lock_t guard(lock_);
    constexpr const char* error = "storage::Can't load registry";
    memses_t stream;
    if (registry_head_ != 0 && read_catalogue_chain(registry_head_, sf::type_registry, stream, chains) != 0) {
        throw_engine_error(error);
    }
    if (stream.size() == 0) return;
    const uint64_t count = readVluint7(stream);
    // An entry takes at least five bytes (five numbers of one byte each).
    if (count > stream.available() / 5) throw_engine_error(error);
    for (uint64_t k = 0; k < count; ++k) {
        auto section = std::make_unique<section_t>();
        {
            // Freed also when copying the name runs out of memory.
            const std::unique_ptr<char16_t, void (*)(void*)> name(read_wide_string(stream), kvd_free);
            if (name == nullptr) throw_engine_error(error);
            section->name = name.get();
        }
        section->kind = static_cast<int32_t>(read_u32_field(stream, error));
        section->root = read_u32_field(stream, error);
        section->owner_word = readVluint7(stream);
        section->store = this;
        // The storage's own sections are of kind 0; another kind under their names is damage
        // that would have an ordinary body read as the free-page map or the remap table.
        if (section->kind != 0 && (section->name == simple_sect_info_t::freelist().name() ||
                                   section->name == simple_sect_info_t::remap().name())) {
            throw_engine_error(error);
        }
        // The storage writes every name once. A repeat would replace the record loaded first,
        // which its owner may already hold as the record of the object it made from it.
        if (sections_.count(section->name) != 0) throw_engine_error(error);
        const uint64_t length = readVluint7(stream);
        if (length > stream.available()) throw_engine_error(error);
        if (length != 0) {
            std::vector<uint8_t> body(static_cast<std::size_t>(length));
            read_exact(stream, body.data(), body.size());
            if (owner_ != nullptr) {
                memses_t body_stream;
                body_stream.write(body.data(), body.size());
                if (!owner_->load_registry_entry(*section, static_cast<uint32_t>(length), body_stream)) {
                    throw_engine_error(error);
                }
            } else {
                section->body = std::move(body);
            }
        }
        sections_[section->name] = std::move(section);
    }
}

void storage::save_registry() {
    memses_t out;
    const std::vector<const section_t*> list = sections();
    write_vluint64(list.size(), out);
    for (const section_t* section : list) {
        write_wide_string(out, section->name.c_str());
        write_vluint32(static_cast<uint32_t>(section->kind), out);
        write_vluint32(section->root, out);
        write_vluint64(section->owner_word, out);
        if (section->info != nullptr && section->info->writes_body()) {
            memses_t body;
            if (!section->info->write_body(body)) throw_engine_error("storage::Can't save registry");
            write_vluint64(body.size(), out);
            body.pipe_to(out, body.size());
        } else {
            write_vluint64(section->body.size(), out);
            if (!section->body.empty()) out.write(section->body.data(), section->body.size());
        }
    }
    const std::vector<uint8_t> bytes = stream_bytes(out);
    replace_chain(registry_head_, sf::type_registry, bytes);
}

// ---- remap table ----

int storage::load_remap(catalogue_chains_t* chains) {
    section_t* section = find_section(simple_sect_info_t::remap().name());
    if (section == nullptr) return -1;
    if (section->root == 0) return 0;
    memses_t stream;
    if (read_catalogue_chain(section->root, sf::type_remap, stream, chains) != 0) return -1;
    if (stream.size() == 0) return 0;
    constexpr const char* error = "storage::Can't load remap";
    remap_.clear();
    const uint64_t count = readVluint7(stream);
    if (count > stream.available() / 2) return -1;
    for (uint64_t k = 0; k < count; ++k) {
        const uint32_t page = read_u32_field(stream, error);
        remap_[page] = read_u32_field(stream, error);
    }
    // An alternate is a page of its own: never a remapped page (itself included) nor another
    // pair's alternate. Committing a change of a remapped page gives its alternate back to the
    // free-page map, so a page a damaged table names twice would be freed while still in use and
    // written over by the next new page. (An alternate of 0 names no page; reading its page fails.)
    std::unordered_set<uint32_t> alternates;
    for (const auto& [page, alternate] : remap_) {
        if (alternate != 0 && (remap_.count(alternate) != 0 || !alternates.insert(alternate).second)) return -1;
    }
    return 0;
}

void storage::save_remap(bool keep) {
    section_t* section = find_section(simple_sect_info_t::remap().name());
    if (section == nullptr) throw_engine_error("storage::Can't create remap");
    memses_t out;
    write_vluint64(remap_.size(), out);
    for (const auto& [page, alternate] : remap_) {
        write_vluint32(page, out);
        write_vluint32(alternate, out);
    }
    const std::vector<uint8_t> bytes = stream_bytes(out);
    // The second save of a checkpoint writes the same table into the chain the first save made,
    // in place: taking new pages now would change the free-page map after it was recorded.
    if (keep && section->root != 0) {
        if (rewrite_chain(section->root, bytes.data(), bytes.size()) != 0) throw_engine_error("storage::Can't save remap");
        return;
    }
    replace_chain(section->root, sf::type_remap, bytes);
}

// ---- free-page map ----

int storage::load_free_map(catalogue_chains_t* chains) {
    section_t* section = find_section(simple_sect_info_t::freelist().name());
    if (section == nullptr) return -1;
    memses_t stream;
    if (section->root == 0 || read_catalogue_chain(section->root, sf::type_freelist, stream, chains) != 0) return -1;
    const uint64_t bits = readVluint7(stream);
    if (bits > UINT32_MAX || (bits + 7) / 8 > stream.available()) return -1;
    std::vector<uint8_t> packed(static_cast<std::size_t>((bits + 7) / 8));
    read_exact(stream, packed.data(), packed.size());
    BitString map;
    if (!map.resize(static_cast<int64_t>(bits))) return -1;
    for (uint64_t i = 0; i < bits; ++i) {
        if ((packed[i / 8] >> (i % 8)) & 1) map.set(static_cast<int64_t>(i));
    }
    if (map.test(0)) return -1;  // page 0 is the main page, never free
    free_map_ = std::move(map);
    return 0;
}

std::vector<uint8_t> storage::free_map_bytes() const {
    memses_t out;
    const uint32_t bits = free_map_.size();
    write_vluint32(bits, out);
    std::vector<uint8_t> packed((bits + 7u) / 8u, 0);
    for (uint32_t i = 0; i < bits; ++i) {
        if (free_map_.test(i)) packed[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    if (!packed.empty()) out.write(packed.data(), packed.size());
    return stream_bytes(out);
}

void storage::save_free_map(bool keep) {
    section_t* section = find_section(simple_sect_info_t::freelist().name());
    if (section == nullptr) throw_engine_error("storage::Can't create freelist");
    std::vector<uint8_t> bytes = free_map_bytes();
    if (keep && section->root != 0) {
        if (rewrite_chain(section->root, bytes.data(), bytes.size()) != 0) {
            throw_engine_error("storage::Can't save freelist");
        }
        return;
    }
    bytes.resize(bytes.size() + free_map_slack, 0);
    replace_chain(section->root, sf::type_freelist, bytes);
    const std::size_t payload = static_cast<std::size_t>(payload_size());
    free_map_room_ = (bytes.size() + payload - 1) / payload * payload;
}

// ---- main page, checkpoint, close ----

void storage::write_main_page() {
    if (!is_writable()) return;
    std::vector<uint8_t> page(static_cast<std::size_t>(page_size_), 0);
    set_word(page.data(), sf::w_type, sf::type_main);
    set_word(page.data(), sf::w_used, sf::main_page_used);
    std::memcpy(page.data() + sf::m_signature, sf::signature, 4);
    sf::put_be32(page.data() + sf::m_version, sf::version);
    sf::put_be32(page.data() + sf::m_registry, registry_head_);
    sf::put_be32(page.data() + sf::m_kept_word, kept_word_);
    sf::put_be32(page.data() + sf::m_fingerprint, cipher_.fingerprint());
    sf::put_be32(page.data() + sf::m_random, cipher_.random_value());
    sf::put_be32(page.data() + sf::m_page_size, static_cast<uint32_t>(page_size_));
    if (write_page(0, page.data()) != 0) throw_engine_error("storage::Can't write main page");
}

// The first pass takes pages for the new chains, which changes the free-page map; the second
// pass records the final map and remap table in the chains the registry already names.
void storage::save_all() {
    // Chains that grew by more pages than the slack has bits for (a registry or remap table
    // hundreds of pages longer) leave the map too long for its chain: the first pass runs again,
    // its chains now taking back the pages they just freed, so that the map grows by a page or
    // two at most. The bound only guards against a map that never settles.
    for (int pass = 0;; ++pass) {
        save_free_map(false);
        save_remap(false);
        save_registry();
        if (free_map_bytes().size() <= free_map_room_) break;
        if (pass == 7) throw_engine_error("storage::Can't save freelist");
    }
    save_free_map(true);
    save_remap(true);
    write_main_page();
    // The main page names the chains just written: until the flush has put them on the disk, the
    // checkpoint has not happened.
    if (!io_->flush()) throw_engine_error("storage::Can't write main page");
}

bool storage::checkpoint() {
    ravel::scoped_lock_t guard(lock_);
    if (!is_writable()) return true;
    if (buffers_ != nullptr) buffers_->write_back_dirty();
    save_all();
    return true;
}

void storage::attach_buffers(storage_buffers_t* buffers) {
    ravel::scoped_lock_t guard(lock_);
    buffers_ = buffers;
}

void storage::close() {
    ravel::scoped_lock_t guard(lock_);
    if (closed_) return;
    // A last checkpoint that fails (memory or the disk running out) leaves the storage open, as
    // consistent as any failed checkpoint leaves it, so that the close can be tried again.
    if (io_) checkpoint();
    closed_ = true;
    if (!io_) return;
    if (buffers_ != nullptr) buffers_->drop_all();
    sections_.clear();
    remap_.clear();
    const bool closed = io_->close();
    io_.reset();
    // A hash file flushes what it wrote only on closing.
    if (!closed) throw_engine_error("storage::Can't write main page");
}

}  // namespace kvd
