// The catalogue chains and page numbers at their limits: a checkpoint whose chains take hundreds
// of pages from the end of the file, and numbers handed out one by one from a free-page map that
// calls a page past the end of the file free.
#include "db/storage/storage.h"
#include "db/storage/tests/body_section.h"
#include "db/storage/tests/storage_pages_fixture.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using storage_test::be32;
using storage_test::storage_ptr;

class StorageChains36 : public storage_test::StoragePagesTest {};

// The first save of a checkpoint takes pages for the new chains; when none is free they come from
// the end of the file, and the free-page map, serialised before them, grows by one bit each. The
// second save writes the grown map into the chain the first save made, which must hold it. Here
// the map of 5 bits grows past the 368 bits one page of 48 payload bytes holds, as the registry
// grows from one page to 450, all but one appended; the checkpoint, the map it saves and the
// reopened file agree that every one of them is in use.
TEST_F(StorageChains36, CheckpointWhoseChainsAppendHundredsOfPagesRecordsThemAll)
{
    const std::string file = path("grown.db");
    const std::string body(450 * 48 - 100, 'g');
    const storage_test::body_sect_info_t big(300, u"big", body);
    {
        storage_ptr s = open_storage(file, 0, 64);
        ASSERT_NE(s->add_section(&big), nullptr);
        ASSERT_TRUE(s->checkpoint());
        const auto pages = std::filesystem::file_size(file) / 64;
        EXPECT_GT(pages, 450u);
        EXPECT_EQ(s->free_map().size(), pages);
    }
    // Closing saved the chains once more (the free-page map's own chain now a page longer).
    const auto pages = std::filesystem::file_size(file) / 64;
    storage_ptr again = open_storage(file, 0, 64);
    EXPECT_EQ(again->free_map().size(), pages);
    const kvd::section_t* section = again->find_section(u"big");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(std::string(section->body.begin(), section->body.end()), body);
    kvd::memses_t bytes;
    std::vector<std::uint32_t> chain;
    ASSERT_EQ(again->read_chain(again->registry_head(), bytes, &chain), 0);
    EXPECT_GT(chain.size(), 440u);
    for (const std::uint32_t n : chain)
        EXPECT_FALSE(again->free_map().test(n)) << n;
}

// A damaged free-page map of 8 bits calls page 4 and page 7 free, while the file holds 5 pages:
// page 7 does not exist yet. Handed out as it is, it would be handed out a second time when the
// file grows to it. Numbers taken one at a time (as new pages and alternates take them) are all
// different and all inside the file.
TEST_F(StorageChains36, NumbersTakenOneByOneNeverRepeatAPagePastTheFileEnd)
{
    const std::string file = path("past_end.db");
    { storage_ptr created = open_storage(file, 0, 1024); }
    std::vector<std::uint8_t> bytes = storage_test::read_file(file);
    ASSERT_EQ(bytes.size(), 5u * 1024);
    ASSERT_EQ(be32(bytes, 1024 + 4), 2u);  // the map's chain: page 1, 2 bytes used
    ASSERT_EQ(bytes[1024 + 16], 0x05);
    ASSERT_EQ(bytes[1024 + 17], 0x10);
    bytes[1024 + 16] = 0x08;
    bytes[1024 + 17] = 0x90;
    storage_test::write_file(file, bytes);

    storage_ptr s = open_storage(file, 0, 1024);
    std::set<std::uint32_t> given;
    for (int k = 0; k < 5; ++k) {
        const std::uint32_t n = s->alloc_page_number();
        EXPECT_TRUE(given.insert(n).second) << "page " << n << " handed out twice";
        EXPECT_LT(n, std::filesystem::file_size(file) / 1024) << "page " << n;
    }
    EXPECT_EQ(given, (std::set<std::uint32_t>{4, 5, 6, 7, 8}));
}

// Every page of a chain names the page that leads to it (the first page none), and a catalogue
// chain's pages are of its type. A damaged link that leads a catalogue chain on into a chain the
// storage's owner holds (a blob's, say) reads well, the bytes past the catalogue's own being
// ignored; but the next checkpoint frees the catalogue chain, the owner's pages with it, and
// hands them out again while the owner still reads them. Such a storage is refused before
// anything is written.
TEST_F(StorageChains36, CatalogueChainLinkedIntoAnotherChainIsRefused)
{
    const std::string file = path("linked.db");
    {
        storage_ptr s = open_storage(file, 0, 1024);
        // Three pages of 1008 payload bytes; zeros read as an empty remap table or free-page map.
        const std::vector<std::uint8_t> data(2500, 0);
        s->write_chain(0, 7, data.data(), data.size());
    }
    // The closing checkpoint wrote the catalogue chains afresh: their pages are read back now.
    const auto pages_of = [](kvd::storage& s, std::uint32_t first) {
        kvd::memses_t bytes;
        std::vector<std::uint32_t> pages;
        EXPECT_EQ(s.read_chain(first, bytes, &pages), 0);
        return pages;
    };
    std::vector<std::uint32_t> owned, registry, free_map;
    std::uint32_t remap = 0;
    {
        storage_ptr s = open_storage(file);
        registry = pages_of(*s, s->registry_head());
        free_map = pages_of(*s, s->find_section(u"freelist")->root);
        remap = s->find_section(u"remap")->root;
        for (std::uint32_t n = 1; n < s->page_limit() && owned.empty(); ++n) {
            std::vector<std::uint8_t> page(1024);
            ASSERT_EQ(s->read_page(n, page.data()), 0);
            std::uint32_t type = 0;  // the header words are in host order
            std::memcpy(&type, page.data(), 4);
            if (type == 7) owned = pages_of(*s, n);
        }
    }
    ASSERT_EQ(owned.size(), 3u);
    ASSERT_LT(owned[0], 128u);
    const std::vector<std::uint8_t> good = storage_test::read_file(file);
    const auto next_word = [](std::uint32_t page) { return std::size_t{page} * 1024 + 8; };
    const auto big_endian = [](std::uint32_t n) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    };
    // The registry's payload: count 2, "freelist" (name length, 8 bytes, kind, root, owner word,
    // body length), then "remap" (name length, 5 bytes, kind), then the remap table's root.
    const std::size_t remap_root = std::size_t{registry[0]} * 1024 + 16 + 1 + 13 + 7;
    ASSERT_EQ(good[remap_root], remap);

    struct Case {
        const char* name;
        std::size_t at;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"registry into the middle of the owner's chain", next_word(registry.back()), big_endian(owned[1])},
        {"registry onto the first page of the owner's chain", next_word(registry.back()), big_endian(owned[0])},
        {"free-page map onto the last page of the owner's chain", next_word(free_map.back()), big_endian(owned[2])},
        {"remap table rooted in the owner's chain", remap_root, {static_cast<std::uint8_t>(owned[0])}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bad = good;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.at));
        storage_test::write_file(file, bad);
        EXPECT_EQ(storage_test::raised_text([&] { open_storage(file); }), "storage::damaged catalogue chains");
        EXPECT_EQ(storage_test::read_file(file), bad);
    }
}

}  // namespace
