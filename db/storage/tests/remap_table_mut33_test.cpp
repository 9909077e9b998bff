// Remap tables whose pairs name no alternate page, and a remap section without a chain, against
// hand-laid bytes.
#include "db/storage/tests/remap_table_support.h"
#include "db/storage/tests/storage_pages_fixture.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using storage_test::raised_text;
using storage_test::read_file;
using storage_test::write_file;

class RemapTableMut33 : public page_cache_test::RemapTableTest {};

// An alternate of 0 names no page, so pairs that each have it share no page: the table is not
// taken for one naming a page twice. The file opens; neither page can be read, and the others
// read as they were.
TEST_F(RemapTableMut33, SeveralPairsWithoutAnAlternateOpen) {
    open();
    ASSERT_EQ(committed_page("a"), 4u);
    ASSERT_EQ(committed_page("b"), 5u);
    ASSERT_EQ(committed_page("c"), 6u);
    close();
    write_remap({{4, 0}, {5, 0}});
    ASSERT_EQ(raised_text([&] { open(); }), "(nothing raised)");
    EXPECT_EQ(read(nullptr, 4), "(null)");
    EXPECT_EQ(read(nullptr, 5), "(null)");
    EXPECT_EQ(read(nullptr, 6), "c");
}

class RemapSectionMut33 : public storage_test::StoragePagesTest {};

// A remap section without a chain (root 0) holds an empty table: the file opens with no pair.
// (Files of 1024-byte pages: the registry on page 3 names "freelist" with root 1 and "remap" with
// root 2.)
TEST_F(RemapSectionMut33, SectionWithoutAChainIsAnEmptyTable) {
    const std::string file = path("good.db");
    { storage_test::storage_ptr s = open_storage(file); }
    std::vector<uint8_t> bytes = read_file(file);
    ASSERT_EQ(storage_test::be32(bytes, 24), 3u);
    // Two entries: name length and name, kind 0, root, owner word 0, body length 0.
    const std::vector<uint8_t> registry = {0x02, 0x08, 'f', 'r', 'e', 'e', 'l', 'i', 's', 't', 0x00, 0x01, 0x00, 0x00,
                                           0x05, 'r', 'e', 'm', 'a', 'p', 0x00, 0x02, 0x00, 0x00};
    constexpr std::size_t at = 3 * 1024 + 16;
    ASSERT_EQ(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + registry.size()), registry);
    bytes[at + 21] = 0x00;  // the remap root
    write_file(file, bytes);
    storage_test::storage_ptr s;
    ASSERT_EQ(raised_text([&] { s = open_storage(file, 0, 0); }), "(nothing raised)");
    EXPECT_TRUE(s->remap_table().empty());
}

}  // namespace
