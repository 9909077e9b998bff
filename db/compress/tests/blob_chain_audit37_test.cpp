// Copies of a shared blob page made when the file cannot grow.
#include "db/compress/tests/blob_chain_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using BlobChainAudit37 = kvd::testing::blob_chain_storage_test;

// The page two values share is copied before a value moves to another node or one is written
// between them. When no page can be had for the copy (a full disk), the copy raises and lets go
// of the page it read: no buffer stays pinned, and once there is room the page is copied whole,
// still leading on to the value's next page.
TEST_F(BlobChainAudit37, ACopyThatCannotGetAPageLeavesNothingPinned) {
    const std::uint32_t c = kvd::blob_chain_data_bytes(8192);
    std::vector<std::uint8_t> value(c + 100);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7 % 251);
    kvd::page_ref_t ref;
    {
        kvd::server_trx_t trx(*cache_);
        ref = kvd::blob_pages_t{*cache_, &trx}.write(value.data(), static_cast<std::uint32_t>(value.size()), nullptr);
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    }
    // Every page of the file in use, so that the copy's page grows it.
    while (store_->free_map().find_first(true) >= 0) store_->alloc_page_number();

    kvd::server_trx_t trx(*cache_);
    EXPECT_EQ(raised_with_room(0, [&] { kvd::blob_pages_t{*cache_, &trx}.copy_page(ref.first_page); }),
              "storage::Can't append page");
    expect_nothing_pinned();

    kvd::blob_pages_t pages{*cache_, &trx};
    kvd::page_ref_t moved = ref;
    moved.first_page = pages.copy_page(ref.first_page);
    EXPECT_NE(moved.first_page, ref.first_page);
    std::vector<std::uint8_t> back(value.size());
    ASSERT_TRUE(pages.read(moved, static_cast<std::uint32_t>(back.size()), back.data()));
    EXPECT_EQ(back, value);
    expect_nothing_pinned();
    kvd::server_trx_t::rollback(&trx);
}

}  // namespace
