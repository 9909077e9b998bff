// Opening a storage reads each page of its catalogue chains once: the check that their pages are
// of their chain's type and linked back is made as the loads read them, not by a second pass.
#include "db/storage/storage.h"
#include "db/storage/tests/body_section.h"
#include "db/storage/tests/storage_pages_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using storage_test::storage_ptr;

class StorageChainsFix42 : public storage_test::StoragePagesTest {};

TEST_F(StorageChainsFix42, OpeningReadsEachCatalogueChainPageOnce)
{
    for (const int kind : {0, 2}) {
        SCOPED_TRACE(kind == 2 ? "hash file" : "paged file");
        const std::string file = path(kind == 2 ? "chains.hash" : "chains.db");
        // A registry of several pages of 48 payload bytes.
        const storage_test::body_sect_info_t body(300, u"body", std::string(5 * 48, 'c'));
        {
            storage_ptr s = open_storage(file, kind, 64);
            ASSERT_NE(s->add_section(&body), nullptr);
            ASSERT_TRUE(s->checkpoint());
        }
        const std::uint64_t before = kvd::storage::pages_read();
        storage_ptr s = open_storage(file, kind, 64);
        const std::uint64_t read = kvd::storage::pages_read() - before;

        std::vector<std::uint32_t> pages;
        kvd::memses_t ignored;
        ASSERT_EQ(s->read_chain(s->registry_head(), ignored, &pages), 0);
        ASSERT_GT(pages.size(), 5u);
        for (const char16_t* name : {u"remap", u"freelist"}) {
            const kvd::section_t* section = s->find_section(name);
            ASSERT_NE(section, nullptr);
            ASSERT_EQ(s->read_chain(section->root, ignored, &pages), 0);
        }
        EXPECT_EQ(read, pages.size());
    }
}

}  // namespace
