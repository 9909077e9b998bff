// The catalogue chains and page numbers at their limits: a checkpoint whose chains take hundreds
// of pages from the end of the file, and numbers handed out one by one from a free-page map that
// calls a page past the end of the file free.
#include "db/storage/storage.h"
#include "db/storage/tests/body_section.h"
#include "db/storage/tests/storage_pages_fixture.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
