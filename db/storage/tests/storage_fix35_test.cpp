// Page numbers at the end of the numbering.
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

}  // namespace
