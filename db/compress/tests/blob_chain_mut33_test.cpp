// Blob chain writes going on in the page where the previous value ends, while another transaction
// changes that page.
#include "db/compress/tests/blob_chain_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using storage_test::raised_text;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((seed * 31 + i * 7) % 251);
    return v;
}

class BlobChainMut33 : public kvd::testing::blob_chain_storage_test {
protected:
    std::vector<std::uint8_t> read(const kvd::page_ref_t& ref, std::uint32_t size, kvd::server_trx_t* trx) {
        std::vector<std::uint8_t> out(size);
        EXPECT_TRUE((kvd::blob_pages_t{*cache_, trx}.read(ref, size, out.data())));
        return out;
    }
};

// A value written after one whose last page another transaction is changing cannot go on in that
// page: the write raises "blob page busy", takes no page and leaves nothing pinned, and the
// other transaction's value, once committed, reads back beside the first.
TEST_F(BlobChainMut33, AWriteAfterAPageAnotherTransactionChangesIsRefused) {
    const std::uint32_t c = kvd::blob_chain_data_bytes(8192);
    const auto first = pattern(c + 100, 1);
    const kvd::page_ref_t first_ref = store_committed(first);
    ASSERT_EQ(first_ref.end_offset, 100u);

    kvd::server_trx_t writer(*cache_);
    const auto second = pattern(50, 2);
    const kvd::page_ref_t second_ref = kvd::blob_pages_t{*cache_, &writer}.write(second.data(), 50, &first_ref);
    EXPECT_EQ(second_ref.first_page, first_ref.last_page);
    EXPECT_EQ(second_ref.start_offset, 100u);

    kvd::server_trx_t other(*cache_);
    std::vector<bool> free_before;
    for (std::uint32_t i = 0; i < store_->free_map().size(); ++i) free_before.push_back(store_->free_map().test(i));
    const auto third = pattern(60, 3);
    EXPECT_EQ(raised_text([&] { kvd::blob_pages_t{*cache_, &other}.write(third.data(), 60, &first_ref); }),
              "blob page busy");
    expect_nothing_pinned();
    for (std::uint32_t i = 0; i < free_before.size(); ++i)
        EXPECT_EQ(store_->free_map().test(i), free_before[i]) << "page " << i;
    kvd::server_trx_t::rollback(&other);

    ASSERT_TRUE(kvd::server_trx_t::commit(&writer));
    EXPECT_EQ(read(first_ref, c + 100, nullptr), first);
    EXPECT_EQ(read(second_ref, 50, nullptr), second);
    expect_nothing_pinned();
}

// A value written after one whose last page cannot be read (a damaged reference naming a page past
// the file's end) raises "blob reading failed", takes no page and leaves nothing pinned.
TEST_F(BlobChainMut33, AWriteAfterAPageThatCannotBeReadFails) {
    const std::uint32_t c = kvd::blob_chain_data_bytes(8192);
    const auto first = pattern(c + 100, 4);
    kvd::page_ref_t ref = store_committed(first);
    ref.last_page = static_cast<std::uint32_t>(store_->free_map().size()) + 5;
    std::vector<bool> free_before;
    for (std::uint32_t i = 0; i < store_->free_map().size(); ++i) free_before.push_back(store_->free_map().test(i));
    kvd::server_trx_t trx(*cache_);
    const auto next = pattern(20, 5);
    EXPECT_EQ(raised_text([&] { kvd::blob_pages_t{*cache_, &trx}.write(next.data(), 20, &ref); }),
              "blob reading failed");
    expect_nothing_pinned();
    ASSERT_EQ(store_->free_map().size(), free_before.size());
    for (std::uint32_t i = 0; i < free_before.size(); ++i)
        EXPECT_EQ(store_->free_map().test(i), free_before[i]) << "page " << i;
    kvd::server_trx_t::rollback(&trx);
}

// A value going on in the previous value's last page whose next page cannot be had (the file
// cannot grow) gives back the page it was writing in: the write raises, nothing stays pinned, and
// the previous value reads back whole once the transaction is rolled back.
TEST_F(BlobChainMut33, AWriteGoingOnInThePreviousPageThatCannotGrowReleasesThatPage) {
    const std::uint32_t c = kvd::blob_chain_data_bytes(8192);
    const auto first = pattern(c + 100, 6);
    const kvd::page_ref_t ref = store_committed(first);
    // Every page of the file in use, so that each new one grows it.
    while (store_->free_map().find_first(true) >= 0) store_->alloc_page_number();

    kvd::server_trx_t trx(*cache_);
    const auto next = pattern(c, 7);  // more than is left of the page
    // Room for the changed page's alternate, none for the value's next page.
    const std::string raised =
        raised_with_room(8192, [&] { kvd::blob_pages_t{*cache_, &trx}.write(next.data(), c, &ref); });

    EXPECT_EQ(raised, "storage::Can't append page");
    expect_nothing_pinned();
    kvd::server_trx_t::rollback(&trx);
    EXPECT_FALSE(store_->free_map().test(ref.first_page));
    EXPECT_FALSE(store_->free_map().test(ref.last_page));
    EXPECT_EQ(read(ref, c + 100, nullptr), first);
    expect_nothing_pinned();
}

}  // namespace
