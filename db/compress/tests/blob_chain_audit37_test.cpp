// Blob chain steps that fail when the file cannot grow.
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
    const kvd::page_ref_t ref = store_committed(value);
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

// A value going on in the previous value's last page, whose next page cannot be had, gives back
// only the pages it took: the page it shares with the previous value stays in use, so a
// transaction that goes on and commits after the failure still reads the previous value whole.
TEST_F(BlobChainAudit37, AFailedWriteAfterAValueKeepsTheirSharedPage) {
    const std::uint32_t c = kvd::blob_chain_data_bytes(8192);
    std::vector<std::uint8_t> first(c + 100);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 5 % 251);
    const kvd::page_ref_t ref = store_committed(first);
    while (store_->free_map().find_first(true) >= 0) store_->alloc_page_number();

    kvd::server_trx_t trx(*cache_);
    const std::vector<std::uint8_t> next(2 * c, 0x5A);
    // Room for the changed page's alternate, none for the value's next page.
    EXPECT_EQ(raised_with_room(8192, [&] { kvd::blob_pages_t{*cache_, &trx}.write(next.data(), 2 * c, &ref); }),
              "storage::Can't append page");
    expect_nothing_pinned();
    ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    EXPECT_FALSE(store_->free_map().test(ref.first_page));
    EXPECT_FALSE(store_->free_map().test(ref.last_page));
    std::vector<std::uint8_t> back(first.size());
    ASSERT_TRUE((kvd::blob_pages_t{*cache_, nullptr}.read(ref, static_cast<std::uint32_t>(back.size()), back.data())));
    EXPECT_EQ(back, first);
}

}  // namespace
