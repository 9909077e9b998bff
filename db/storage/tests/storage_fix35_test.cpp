// Page numbers at the end of the numbering, and a catalogue chain whose new pages cannot be
// written after its old pages were freed.
#include "db/storage/storage.h"
#include "db/storage/storage_format.h"
#include "db/storage/tests/body_section.h"
#include "db/storage/tests/storage_pages_fixture.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using storage_test::body_sect_info_t;
using storage_test::raised_text;
using storage_test::storage_ptr;

class StorageFix35 : public storage_test::StoragePagesTest {};

// The free-page map counts its bits in 32 bits: it has no bit for page 0xFFFFFFFF, so that page
// could never be recorded as taken and would be handed out again and again. A paged file that
// already holds 0xFFFFFFFF pages (256 GiB of 64-byte pages, sparse here) is full: the allocation
// is refused, and neither the file nor the map grows.
TEST_F(StorageFix35, PagedFileHoldingEveryPageNumberRefusesTheNext) {
    const std::string file = path("full.db");
    storage_ptr s = open_storage(file, 0, 64);
    while (s->free_map().find_first(true) >= 0) s->alloc_page_number();
    const uint32_t map_bits = s->free_map().size();
    const auto full = static_cast<std::uintmax_t>(UINT32_MAX) * 64;
    std::filesystem::resize_file(file, full);

    EXPECT_EQ(raised_text([&] { s->alloc_page_number(); }), "storage::page number out of range");
    EXPECT_EQ(std::filesystem::file_size(file), full);
    EXPECT_EQ(s->free_map().size(), map_bits);
    EXPECT_LT(s->free_map().find_first(true), 0);
    // Whatever may be asked of the file next, page 0xFFFFFFFF is never among the numbers given.
    EXPECT_EQ(raised_text([&] { s->alloc_page_number(); }), "storage::page number out of range");
    std::filesystem::resize_file(file, 64 * 64);  // the rest of the test's run needs no sparse giant
}

// A checkpoint frees the old registry chain, then writes the new one. When a page of the new
// chain cannot be written (an I/O error, here a write past the file-size limit into a page the
// file already has), some of the old chain's pages are free again while the registry head still
// names the old chain. Handed out, such a page would then be freed, in use, by the next
// checkpoint's walk of that chain, and written over. The old chain's pages stay taken instead,
// and the next checkpoint writes the registry afresh.
TEST_F(StorageFix35, ChainPageWriteFailingAfterTheOldChainWasFreedHandsOutNoPageOfIt) {
    const std::string file = path("io_error.db");
    const int32_t page_size = 1024;
    std::vector<uint32_t> old_chain;
    uint32_t given = 0;
    {
        storage_ptr s = open_storage(file, 0, page_size);
        // A section whose body spans the registry over two pages, then dropped: the next registry
        // needs one page, which the allocation takes from the lowest free one (the old chain's
        // first), leaving the old chain's second page free.
        const body_sect_info_t big(300, u"big", std::string(1500, 'b'));
        ASSERT_NE(s->add_section(&big), nullptr);
        ASSERT_TRUE(s->checkpoint());
        kvd::memses_t bytes;
        ASSERT_EQ(s->read_chain(s->registry_head(), bytes, &old_chain), 0);
        ASSERT_EQ(old_chain.size(), 2u);
        s->drop_section(s->find_section(u"big"));

        const uint32_t first_old = *std::min_element(old_chain.begin(), old_chain.end());
        {
            // The free-page map and remap chains lie below the registry's: they are written.
            storage_test::file_size_limit_t limit(static_cast<rlim_t>(first_old) * page_size);
            EXPECT_EQ(raised_text([&] { s->checkpoint(); }), "storage::Can't write chain");
        }
        given = s->alloc_page_number();
        EXPECT_EQ(std::count(old_chain.begin(), old_chain.end(), given), 0) << given;

        std::vector<uint8_t> page(static_cast<std::size_t>(page_size), 0x5A);
        const uint32_t header[4] = {0, 100, 0, 0};  // host order: type 0, 100 bytes, no links
        std::memcpy(page.data(), header, sizeof header);
        ASSERT_EQ(s->write_page(given, page.data()), 0);
        ASSERT_TRUE(s->checkpoint());
        EXPECT_FALSE(s->free_map().test(given));
    }
    storage_ptr again = open_storage(file, 0, page_size);
    EXPECT_FALSE(again->free_map().test(given));
    EXPECT_EQ(again->find_section(u"big"), nullptr);
    EXPECT_NE(again->find_section(u"freelist"), nullptr);
    std::vector<uint8_t> back(static_cast<std::size_t>(page_size));
    ASSERT_EQ(again->read_page(given, back.data()), 0);
    EXPECT_EQ(back[16], 0x5A);
    EXPECT_EQ(back[16 + 99], 0x5A);
    const uint32_t next = again->alloc_page_number();
    EXPECT_NE(next, given);
}

// The new chain may also be written partly over the old one: its first pages then lead on, by
// their new links, to a page the failed write never reached, whose stale links lead anywhere.
// Here the registry grows from two pages to three, the third page (free, but once a page whose
// link names page 6, which is in use) cannot be written, and a walk of the chain from the old
// head would free page 6. The next checkpoint writes the registry afresh instead.
TEST_F(StorageFix35, ChainWrittenPartlyOverItsOldPagesIsNotWalkedAgain) {
    const std::string file = path("partly.db");
    const int32_t page_size = 1024;
    storage_ptr s = open_storage(file, 0, page_size);
    body_sect_info_t body(300, u"body", std::string(1500, 'b'));
    ASSERT_NE(s->add_section(&body), nullptr);
    ASSERT_TRUE(s->checkpoint());
    ASSERT_EQ(s->registry_head(), 3u);
    const uint32_t stale = s->alloc_page_number();
    const uint32_t in_use = s->alloc_page_number();
    ASSERT_EQ(stale, 5u);
    ASSERT_EQ(in_use, 6u);
    std::vector<uint8_t> page(static_cast<std::size_t>(page_size), 0x5A);
    const uint32_t data_header[4] = {0, 100, 0, 0};  // host order
    std::memcpy(page.data(), data_header, sizeof data_header);
    ASSERT_EQ(s->write_page(in_use, page.data()), 0);
    std::vector<uint8_t> old_page(static_cast<std::size_t>(page_size), 0);
    const uint32_t stale_header[4] = {0, 10, in_use, 0};
    std::memcpy(old_page.data(), stale_header, sizeof stale_header);
    ASSERT_EQ(s->write_page(stale, old_page.data()), 0);
    ASSERT_EQ(s->release_page_number(stale), 0);

    // The registry now takes pages 3, 4 and 5; 3 and 4 are written, 5 is not.
    const body_sect_info_t longer(300, u"body", std::string(2500, 'c'));
    ASSERT_NE(s->add_section(&longer), nullptr);
    {
        storage_test::file_size_limit_t limit(static_cast<rlim_t>(stale) * page_size);
        EXPECT_EQ(raised_text([&] { s->checkpoint(); }), "storage::Can't write chain");
    }
    ASSERT_TRUE(s->checkpoint());
    EXPECT_FALSE(s->free_map().test(in_use));
    std::vector<uint8_t> back(static_cast<std::size_t>(page_size));
    ASSERT_EQ(s->read_page(in_use, back.data()), 0);
    EXPECT_EQ(back[16 + 99], 0x5A);
    s.reset();
    storage_ptr again = open_storage(file, 0, page_size);
    EXPECT_FALSE(again->free_map().test(in_use));
    const kvd::section_t* reread = again->find_section(u"body");
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(std::string(reread->body.begin(), reread->body.end()), std::string(2500, 'c'));
}

}  // namespace
