// The main page's kept word, the registry's byte order, the read counters, and damaged remap
// chains, against hand-laid bytes.
#include "db/storage/storage.h"
#include "db/storage/storage_format.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/tests/body_section.h"
#include "db/storage/tests/page_cache_test_support.h"
#include "db/storage/tests/storage_pages_fixture.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using storage_test::be32;
using storage_test::body_sect_info_t;
using storage_test::raised_text;
using storage_test::read_file;
using storage_test::storage_ptr;
using storage_test::write_file;

class StoragePages : public storage_test::StoragePagesTest {};

// The word at offset 28 belongs to no one here: a writer puts back what it read, whatever it is.
TEST_F(StoragePages, MainPageWordAtOffset28IsWrittenBackAsRead) {
    const std::string file = path("kept.db");
    { storage_ptr s = open_storage(file); }
    std::vector<uint8_t> bytes = read_file(file);
    ASSERT_EQ(be32(bytes, 28), 0u);  // 0 at creation
    const uint8_t word[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    std::memcpy(bytes.data() + 28, word, 4);
    write_file(file, bytes);
    {
        storage_ptr s = open_storage(file, 0, 0);
        s->make_writable();
        ASSERT_TRUE(s->checkpoint());
    }
    const std::vector<uint8_t> after = read_file(file);
    EXPECT_EQ(be32(after, 28), 0xDEADBEEFu);
    EXPECT_EQ(be32(after, 0), 1u);   // still the main page
    EXPECT_EQ(be32(after, 4), 28u);  // of 28 used bytes
}

// Sections go into the registry by kind, whatever order they were added in: here kinds 261, 0 and
// 257 beside the storage's own two of kind 0, those of one kind by name.
TEST_F(StoragePages, RegistryIsWrittenInTheOrderOfItsKinds) {
    const std::string file = path("order.db");
    const body_sect_info_t view(261, u"c", "C");
    const body_sect_info_t plain(0, u"b", "B");
    const body_sect_info_t table(257, u"a", "A");
    {
        storage_ptr s = open_storage(file);
        s->add_section(&view);
        s->add_section(&plain);
        s->add_section(&table);
    }
    const std::vector<uint8_t> bytes = read_file(file);
    // The close's checkpoint frees each chain before writing it again, so each takes its old
    // page back: the free-page map page 1, the remap table page 2, the registry page 3.
    ASSERT_EQ(be32(bytes, 24), 3u);
    const uint8_t registry[16 + 47] = {
        0x00, 0x00, 0x00, 0x02,  // type 2
        0x00, 0x00, 0x00, 0x2F,  // 47 bytes in use
        0x00, 0x00, 0x00, 0x00,  // no next page
        0x00, 0x00, 0x00, 0x00,  // no previous page
        0x05,                                                     // five sections
        0x01, 'b', 0x00, 0x00, 0x00, 0x01, 'B',                   // kind 0, root 0, owner 0, body
        0x08, 'f', 'r', 'e', 'e', 'l', 'i', 's', 't', 0x00, 0x01, 0x00, 0x00,  // kind 0, root 1
        0x05, 'r', 'e', 'm', 'a', 'p', 0x00, 0x02, 0x00, 0x00,                 // kind 0, root 2
        0x01, 'a', 0x81, 0x02, 0x00, 0x00, 0x01, 'A',             // kind 257
        0x01, 'c', 0x85, 0x02, 0x00, 0x00, 0x01, 'C',             // kind 261
    };
    const std::vector<uint8_t> written(bytes.begin() + 3 * 1024, bytes.begin() + 3 * 1024 + sizeof registry);
    EXPECT_EQ(written, std::vector<uint8_t>(std::begin(registry), std::end(registry)));
    // The rest of the page is zero.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 3 * 1024 + sizeof registry, bytes.begin() + 4 * 1024),
              std::vector<uint8_t>(1024 - sizeof registry, 0));
}

// Every page read counts once, with the bytes the page file handed over: a whole page from a
// paged file, the header and used payload from a hash file's record.
TEST_F(StoragePages, ReadsAreCountedWithTheBytesThePageFileGave) {
    const struct {
        const char* name;
        int kind;
        uint64_t bytes;  // for the registry page of a new file: 16 + 24 used bytes in a hash record
    } cases[] = {{"paged", 0, 1024}, {"hash", 2, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage_ptr s = open_storage(path(std::string(c.name) + ".db"), c.kind);
        std::vector<uint8_t> page(1024);
        const uint64_t pages = kvd::storage::pages_read();
        const uint64_t read = kvd::storage::bytes_read();
        ASSERT_EQ(s->read_page(s->registry_head(), page.data()), 0);
        EXPECT_EQ(kvd::storage::pages_read() - pages, 1u);
        EXPECT_EQ(kvd::storage::bytes_read() - read, c.bytes);
        // A page that cannot be read counts nothing.
        EXPECT_EQ(s->read_page(4000, page.data()), -1);
        EXPECT_EQ(kvd::storage::pages_read() - pages, 1u);
        EXPECT_EQ(kvd::storage::bytes_read() - read, c.bytes);
    }
}

// The remap chain of a new file of 1024-byte pages is page 2, holding count 0. Damage in it
// refuses the open with the remap table's error, before anything is written.
TEST_F(StoragePages, DamagedRemapChainRefusesTheOpen) {
    const std::string file = path("remap.db");
    { storage_ptr s = open_storage(file); }
    const std::vector<uint8_t> good = read_file(file);
    ASSERT_EQ(be32(good, 2 * 1024), 3u);      // type 3
    ASSERT_EQ(be32(good, 2 * 1024 + 4), 1u);  // one byte: count 0
    const struct {
        const char* name;
        std::vector<uint8_t> used_and_payload;  // header word 1 (big-endian), then the payload
    } cases[] = {
        {"count beyond the chain", {0x00, 0x00, 0x00, 0x01, 0x7F}},
        // One pair whose page number needs 33 bits (2^32).
        {"page number past 32 bits", {0x00, 0x00, 0x00, 0x07, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00}},
        {"alternate past 32 bits", {0x00, 0x00, 0x00, 0x07, 0x01, 0x05, 0x80, 0x80, 0x80, 0x80, 0x10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        std::copy(c.used_and_payload.begin(), c.used_and_payload.begin() + 4, bad.begin() + 2 * 1024 + 4);
        std::copy(c.used_and_payload.begin() + 4, c.used_and_payload.end(), bad.begin() + 2 * 1024 + 16);
        const std::string damaged = path("damaged.db");
        write_file(damaged, bad);
        EXPECT_EQ(raised_text([&] { open_storage(damaged, 0, 0); }), "storage::Can't load remap");
        EXPECT_EQ(read_file(damaged), bad);
    }
}

}  // namespace

class StoragePagesWithCache : public page_cache_test::StorageWithCacheTest {
protected:
    // A page holding `text`, committed by its own transaction; its page number.
    uint32_t committed_page(const std::string& text) {
        kvd::server_trx_t trx(*cache_);
        uint32_t id = 0;
        kvd::page_copy_t* page = cache_->new_page(&trx, id);
        EXPECT_NE(page, nullptr);
        if (page == nullptr) return 0;
        std::memset(page->image(), 0, page->size());
        page->set_word(1, static_cast<uint32_t>(text.size()));
        std::memcpy(page->payload(), text.data(), text.size());
        cache_->unpin_page(page, &trx, false);
        EXPECT_TRUE(kvd::server_trx_t::commit(&trx));
        return id;
    }
    std::string text_of(uint32_t id) {
        kvd::page_copy_t* page = cache_->pin_page(nullptr, id);
        if (page == nullptr) return "(unreadable)";
        const std::string text(reinterpret_cast<const char*>(page->payload()), page->word(1));
        cache_->unpin_page(page, nullptr, false);
        return text;
    }
};

// A remap pair naming a page of a catalogue chain, as page or as alternate, is damage: deleting
// the remapped page would free the chain's page, a new page would take it, and the next
// checkpoint would write the chain over that page's content. Such a storage is refused before
// anything is written.
TEST_F(StoragePagesWithCache, RemapPairNamingACataloguePageRefusesTheOpen) {
    open();
    const uint32_t data = committed_page("data");
    const uint32_t more = committed_page("more");
    close();
    const std::string file = path("db.strg");
    const std::vector<uint8_t> good = read_file(file);
    const uint32_t registry = be32(good, 24);
    // Pages 1 to 3 hold the chains: the free-page map, the remap table and the registry.
    ASSERT_EQ(registry, 3u);
    ASSERT_EQ(data, 4u);
    ASSERT_EQ(more, 5u);
    const struct {
        const char* name;
        uint8_t page;
        uint8_t alternate;
        const char* error;
    } cases[] = {
        {"alternate is the registry's page", 4, 3, "storage::damaged catalogue chains"},
        {"alternate is the free-page map's page", 4, 1, "storage::damaged catalogue chains"},
        {"remapped page is the remap table's own page", 2, 4, "storage::damaged catalogue chains"},
        {"a pair between two pages of data", 4, 5, "(nothing raised)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        // The remap chain, page 2: three bytes in use, one pair.
        const uint8_t used[4] = {0, 0, 0, 3};
        std::memcpy(bad.data() + 2 * 8192 + 4, used, 4);
        const uint8_t pair[3] = {1, c.page, c.alternate};
        std::memcpy(bad.data() + 2 * 8192 + 16, pair, 3);
        write_file(file, bad);
        EXPECT_EQ(raised_text([&] { open(); }), c.error);
        EXPECT_EQ(read_file(file), bad);  // nothing written
    }
}
