// A checkpoint whose free-page map, with its slack, fills its chain's pages exactly.
#include "db/storage/storage.h"

#include "db/storage/tests/body_section.h"
#include "db/storage/tests/storage_pages_fixture.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using storage_test::storage_ptr;

class StorageMut37 : public storage_test::StoragePagesTest {};

// The room the map's chain has is its pages' payload. Files of 1024-byte pages (1008 bytes of
// payload each) around 7,530 pages, none free, make a map of 2 + 942 bytes whose slack of 64
// takes its chain's one page to the last byte. A registry then taking 700 pages more grows the
// map past that page: the checkpoint must see it no longer fits (a room one page larger than the
// chain would let it try to write the grown map into the one page) and succeed.
TEST_F(StorageMut37, CheckpointWhoseMapFillsItsChainExactlyStillGrowsIt) {
    const storage_test::body_sect_info_t big(300, u"big", std::string(700 * 1008, 'g'));
    for (int32_t pages = 7520; pages <= 7540; ++pages) {
        SCOPED_TRACE(pages);
        initial_pages_ = pages;
        const std::string name = path("exact" + std::to_string(pages) + ".db");
        {
            storage_ptr s = open_storage(name);
            while (s->free_map().find_first(true) >= 0) s->alloc_page_number();
            ASSERT_TRUE(s->checkpoint());
            ASSERT_NE(s->add_section(&big), nullptr);
            ASSERT_EQ(storage_test::raised_text([&] { s->checkpoint(); }), "(nothing raised)");
        }
        storage_ptr again = open_storage(name);
        const kvd::section_t* back = again->find_section(u"big");
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->body.size(), 700u * 1008);
    }
}

}  // namespace
