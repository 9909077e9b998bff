// Chains written from a page the free-page map still calls free.
#include "db/storage/storage.h"
#include "db/storage/tests/body_section.h"
#include "db/storage/tests/storage_pages_fixture.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using storage_test::be32;
using storage_test::read_file;
using storage_test::storage_ptr;
using storage_test::write_file;

class StorageMut36 : public storage_test::StoragePagesTest {
protected:
    // A new file of five pages, its free-page map (page 1) of 5 bits with page 4 free made to say
    // `bits` bits with the first byte `first`; the file is opened again.
    storage_ptr open_with_map(const std::string& name, uint8_t bits, uint8_t first) {
        const std::string file = path(name);
        { storage_ptr created = open_storage(file); }
        std::vector<uint8_t> bytes = read_file(file);
        EXPECT_EQ(bytes.size(), 5u * 1024);
        EXPECT_EQ(be32(bytes, 1024 + 4), 2u);
        EXPECT_EQ(bytes[1024 + 16], 0x05);
        EXPECT_EQ(bytes[1024 + 17], 0x10);
        bytes[1024 + 16] = bits;
        bytes[1024 + 17] = first;
        write_file(file, bytes);
        return open_storage(file);
    }
};

// A chain written from a given first page takes new numbers for its other pages. When the map
// still marks the first page free (its owner gave the number back, or the map is damaged), the
// next allocation hands that same number out again: taken for the second page, it would have the
// second part written over the first and the page link to itself. The repeat is passed over and
// every part gets a page of its own.
TEST_F(StorageMut36, ChainFromAPageTheMapCallsFreeGivesEveryPartItsOwnPage) {
    storage_ptr s = open_storage(path("given_free.db"));
    const uint32_t given = s->alloc_page_number();
    ASSERT_EQ(s->release_page_number(given), 0);
    ASSERT_EQ(s->free_map().find_first(true), static_cast<int64_t>(given));
    std::string text;
    for (char c : {'a', 'b', 'c'}) text += std::string(1008, c);  // three whole payloads

    ASSERT_EQ(s->write_chain(given, 9, reinterpret_cast<const uint8_t*>(text.data()), text.size()), given);
    kvd::memses_t bytes;
    std::vector<uint32_t> pages;
    ASSERT_EQ(s->read_chain(given, bytes, &pages), 0);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0], given);
    EXPECT_EQ(std::set<uint32_t>(pages.begin(), pages.end()).size(), 3u);
    std::string back(static_cast<std::size_t>(bytes.size()), '\0');
    bytes.read(back.data(), back.size());
    EXPECT_EQ(back, text);
    for (const uint32_t n : pages) EXPECT_FALSE(s->free_map().test(n)) << n;
}

// A chain whose last link leads back to its first page has no end: freeing it stops at the repeat
// with -1 instead of going round for ever.
TEST_F(StorageMut36, FreeingAChainThatLoopsBackEndsWithAnError) {
    storage_ptr s = open_storage(path("loop.db"));
    const uint32_t a = s->alloc_page_number();
    const uint32_t b = s->alloc_page_number();
    std::vector<uint8_t> page(1024, 0);
    for (const auto& [at, next] : {std::pair{a, b}, std::pair{b, a}}) {
        const uint32_t header[4] = {9, 10, next, 0};  // host order: type, used, next, previous
        std::memcpy(page.data(), header, sizeof header);
        ASSERT_EQ(s->write_page(at, page.data()), 0);
    }
    EXPECT_EQ(s->free_chain(a), -1);
}

// A free-page map that calls free the page just past the file's end (a damaged map) would hand
// out a number no page stands for yet; the next page appended to the file gets that number too.
// Bits at and past the end are dropped: every allocation gives a number of its own.
TEST_F(StorageMut36, FreeBitForThePageJustPastTheFileEndIsNotHandedOut) {
    // Six bits with pages 4 and 5 free: page 5 is the first page past the end of the file.
    storage_ptr s = open_with_map("just_past.db", 6, 0x30);
    std::set<uint32_t> given;
    for (int k = 0; k < 3; ++k) given.insert(s->alloc_page_number());
    EXPECT_EQ(given, (std::set<uint32_t>{4, 5, 6}));
}

// A map shorter than the file (pages appended after the last checkpoint, then a crash) has no
// bit for the page just past its end, though the page is in the file. Given back, that page is
// free again and the next allocation takes it, instead of staying lost while the file grows.
TEST_F(StorageMut36, PageJustPastAShortMapIsGivenBackAndTakenAgain) {
    // Four bits with no page free: page 4 lies past the map's end.
    storage_ptr s = open_with_map("short_map.db", 4, 0x00);
    ASSERT_EQ(s->free_map().size(), 4u);
    EXPECT_EQ(s->release_page_number(4), 0);
    EXPECT_EQ(s->alloc_page_number(), 4u);
    EXPECT_EQ(s->release_page_number(6), -1);  // past the file
}

// The first save of a checkpoint records the free-page map; the registry written after it may take
// pages appended to the file, one more bit each, and the second save writes the grown map into the
// chain the first save made. A registry that grows by more pages than the map's spare room has
// bits for (here 700 pages, 88 bytes of bits) must not fail the checkpoint of a healthy file: it
// succeeds, and the file opens again with the section and a map that holds every registry page
// as taken.
TEST_F(StorageMut36, CheckpointWhoseRegistryTakesManyNewPagesKeepsTheMapWhole) {
    const std::string file = path("grown.db");
    // 7472 pages, none of them free: the map takes 2 + 934 bytes, with its slack of zero bytes
    // most of its chain's one page.
    initial_pages_ = 7472;
    for (const std::size_t pages : {std::size_t{100}, std::size_t{700}}) {
        SCOPED_TRACE(pages);
        const std::string name = file + std::to_string(pages);
        // The registry grows by `pages` pages, all appended to the file.
        const storage_test::body_sect_info_t big(300, u"big", std::string(pages * 1008, 'g'));
        {
            storage_ptr s = open_storage(name);
            while (s->free_map().find_first(true) >= 0) s->alloc_page_number();
            ASSERT_TRUE(s->checkpoint());
            ASSERT_NE(s->add_section(&big), nullptr);
            EXPECT_EQ(storage_test::raised_text([&] { s->checkpoint(); }), "(nothing raised)");
        }
        storage_ptr again = open_storage(name);
        const kvd::section_t* back = again->find_section(u"big");
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->body.size(), pages * 1008);
        kvd::memses_t registry;
        std::vector<uint32_t> chain;
        ASSERT_EQ(again->read_chain(again->registry_head(), registry, &chain), 0);
        EXPECT_GT(chain.size(), pages);
        for (const uint32_t n : chain) EXPECT_FALSE(again->free_map().test(n)) << n;
    }
}

}  // namespace
