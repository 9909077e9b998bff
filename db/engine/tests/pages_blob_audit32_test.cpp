// One blob value reached by two routes: through streams of two transactions, through a page it
// shares with its neighbour, through a stream assigned from another mid-read. And client streams
// whose reply carries more than they asked for.
#include "db/engine/blob_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "blob_stream_test_support.h"

namespace {

using blob_stream_test::aperiodic;
using blob_stream_test::server_channel_t;

class BlobStreamRoutes : public blob_stream_test::BlobPagesTest {
protected:
    // Overwrites the bytes of a value laid from `start_offset` over the chain from `first` with
    // `bytes`, in the transaction's own versions of its pages.
    void rewrite_value(kvd::server_trx_t* trx, std::uint32_t first, std::uint32_t start_offset,
                       const std::vector<std::uint8_t>& bytes)
    {
        std::size_t done = 0;
        std::uint32_t page = first;
        std::uint32_t offset = start_offset;
        while (done < bytes.size()) {
            ASSERT_NE(page, 0u);
            ASSERT_NE(cache_->pin_page(trx, page), nullptr);
            kvd::page_copy_t* writable = cache_->modify_page(page, trx);
            ASSERT_NE(writable, nullptr);
            const std::size_t n = std::min<std::size_t>(data_bytes - offset, bytes.size() - done);
            std::memcpy(writable->payload() + offset, bytes.data() + done, n);
            const std::uint32_t next = writable->word(2);
            cache_->unpin_page(writable, trx, false);
            done += n;
            offset = 0;
            page = next;
        }
    }

    // Every byte a client stream reads through a server stream of the transaction.
    std::vector<std::uint8_t> read_through(kvd::server_trx_t* trx, std::uint32_t first,
                                           std::uint32_t last, std::uint32_t start_offset,
                                           std::size_t size)
    {
        kvd::blobio_t server(*cache_, trx);
        server.set_pages(first, last, start_offset, size);
        server_channel_t channel(server);
        kvd::blob_io_t client;
        client.bind(&channel, 1, 1, size);
        std::vector<std::uint8_t> got(size + 1);
        got.resize(static_cast<std::size_t>(client.read(got.data(), static_cast<std::uint32_t>(got.size()))));
        return got;
    }
};

// A server stream reads its value's pages as its transaction sees them: a transaction that
// rewrote the value reads its own bytes, every other reader the committed ones, until the
// commit makes the new bytes everyone's (a rollback keeps the old ones). Two streams of two
// transactions read the one chain in turn, each its own version.
TEST_F(BlobStreamRoutes, AStreamReadsThePageVersionsItsTransactionSees)
{
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        // 5160 bytes in the first page from offset 3000, 4840 in the second.
        const auto committed = aperiodic(10000);
        auto changed = committed;
        std::reverse(changed.begin(), changed.end());
        const auto [first, last] = store_value(committed, 3000);
        ASSERT_NE(first, last);

        auto writer = std::make_unique<kvd::server_trx_t>(*cache_);
        kvd::server_trx_t reader(*cache_);
        rewrite_value(writer.get(), first, 3000, changed);
        EXPECT_EQ(read_through(writer.get(), first, last, 3000, changed.size()), changed);
        EXPECT_EQ(read_through(&reader, first, last, 3000, committed.size()), committed);
        EXPECT_EQ(read_through(nullptr, first, last, 3000, committed.size()), committed);

        // Fetches of the two transactions' streams in turn.
        kvd::blobio_t own(*cache_, writer.get());
        kvd::blobio_t other(*cache_, &reader);
        own.set_pages(first, last, 3000, changed.size());
        other.set_pages(first, last, 3000, committed.size());
        server_channel_t own_channel(own);
        server_channel_t other_channel(other);
        kvd::blob_io_t own_client;
        kvd::blob_io_t other_client;
        own_client.bind(&own_channel, 1, 1, changed.size());
        other_client.bind(&other_channel, 2, 2, committed.size());
        std::vector<std::uint8_t> own_got(changed.size());
        std::vector<std::uint8_t> other_got(committed.size());
        for (std::uint32_t at = 0; at < changed.size(); at += 2500) {
            ASSERT_EQ(own_client.read(own_got.data() + at, 2500), 2500);
            ASSERT_EQ(other_client.read(other_got.data() + at, 2500), 2500);
        }
        EXPECT_EQ(own_got, changed);
        EXPECT_EQ(other_got, committed);

        ASSERT_TRUE(commit ? kvd::server_trx_t::commit(writer.get()) : kvd::server_trx_t::rollback(writer.get()));
        writer.reset();
        EXPECT_EQ(read_through(nullptr, first, last, 3000, committed.size()), commit ? changed : committed);
        EXPECT_EQ(read_through(&reader, first, last, 3000, committed.size()), commit ? changed : committed);
        for (std::int32_t i = 0; i < cache_->size(); ++i)
            EXPECT_EQ(cache_->buffer(i)->pins, 0);
    }
}

// Values laid one after another share pages: a value ends inside the page the next one starts
// in, or at a page's end with the chain going on into the next value's pages. A stream over
// either reads exactly its own bytes and stops at its own last page, however the chain goes on.
TEST_F(BlobStreamRoutes, ValuesSharingPagesWithTheirNeighboursReadExactlyTheirBytes)
{
    struct case_t {
        const char* name;
        std::uint32_t start_offset;  // of the first value in its first page
        std::size_t first_size;
        std::size_t second_size;
    };
    const case_t cases[] = {
        // 5000 bytes, then 20000 from offset 5000 of the same page into two more pages.
        {"the first ends inside the page the second starts in", 0, 5000, 20000},
        // 12000 bytes from offset 100 over two pages, the second continuing from offset 3940.
        {"the first spans pages and ends inside one", 100, 12000, 9000},
        // The first ends exactly at its page's end; the chain goes on into the second's pages.
        {"the first ends on a page edge", 160, 8000, 9000},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto both = aperiodic(c.first_size + c.second_size);
        const auto [first, last] = store_value(both, c.start_offset);
        std::vector<std::uint32_t> chain{first};
        while (chain.back() != last)
            chain.push_back(next_page(chain.back()));
        const std::uint64_t end = c.start_offset + c.first_size;  // the first value's end
        const std::uint32_t first_last = chain[(end - 1) / data_bytes];
        const std::uint32_t second_first = chain[end / data_bytes];
        const auto second_offset = static_cast<std::uint32_t>(end % data_bytes);
        ASSERT_NE(next_page(first_last), 0u) << "the chain goes on past the first value";

        const std::vector<std::uint8_t> first_value(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(c.first_size));
        const std::vector<std::uint8_t> second_value(both.begin() + static_cast<std::ptrdiff_t>(c.first_size), both.end());
        EXPECT_EQ(read_through(nullptr, first, first_last, c.start_offset, c.first_size), first_value);
        EXPECT_EQ(read_through(nullptr, second_first, last, second_offset, c.second_size), second_value);
    }
}

// A server whose first reply announces and carries more bytes than the fetch asked for. The
// client takes no more than it asked (its chunk buffer holds no more), and, the server standing
// further on than the client took, starts it over for the next fetch and passes what it has, so
// the value still arrives whole and in order.
class oversending_channel_t final : public kvd::blob_channel_t {
public:
    explicit oversending_channel_t(std::vector<std::uint8_t> blob) : blob_(std::move(blob)) {}
    std::uint32_t extra = 0;  // bytes the next reply carries beyond the length (one reply only)
    std::vector<bool> firsts;

    kvd::blob_request_t* send_blob_request(std::uint32_t, std::uint32_t, std::uint32_t length,
                                           bool first) override
    {
        firsts.push_back(first);
        if (first)
            position_ = 0;
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length + extra, blob_.size() - position_));
        extra = 0;
        auto request = std::make_unique<kvd::inproc_request_t>(
            kvd::arena_list(arena_, {kvd::request_read_blob, 0, 0}), nullptr, nullptr, nullptr);
        request->write_integer(static_cast<std::int32_t>(n));
        if (n != 0)
            request->write_raw(blob_.data() + position_, n);
        position_ += n;
        request->rewind();
        return request.release();
    }
    void free_request(kvd::blob_request_t* request) override
    {
        delete static_cast<kvd::inproc_request_t*>(request);
    }

private:
    std::vector<std::uint8_t> blob_;
    std::size_t position_ = 0;
    kvd::arena_t arena_;
};

TEST(BlobIoReply, AReplyCarryingMoreThanWasAskedGivesOnlyTheAskedBytes)
{
    const auto value = aperiodic(3000);
    oversending_channel_t channel(value);
    channel.extra = 2000;  // 3024 bytes for the first fetch of 1024
    kvd::blob_io_t stream;
    stream.bind(&channel, 1, 1, value.size());
    std::vector<std::uint8_t> got(value.size());
    ASSERT_EQ(stream.read(got.data(), 100), 100);
    ASSERT_EQ(stream.read(got.data() + 100, 2900), 2900);
    EXPECT_EQ(got, value);
    EXPECT_EQ(stream.position(), 3000u);
    // Fetch 0 (first, 3024 sent), then a start-over passing the 1024 bytes taken, then 1024..2047
    // and 2048..2999.
    EXPECT_EQ(channel.firsts, (std::vector<bool>{true, true, false, false}));
}

// An assigned stream takes over the other's place as well as its value: it goes on from the
// bytes it holds and then from where the other had taken the server, also when the other reads
// on first, and it keeps nothing of what it read before.
TEST_F(BlobStreamRoutes, AStreamAssignedMidReadGoesOnWhereTheOtherStood)
{
    const auto value = aperiodic(4000);
    kvd::blobio_t server(*cache_, nullptr);
    server.set_inline(ravel::blob_t(value.data(), value.size()));
    server_channel_t channel(server);
    kvd::blob_io_t stream;
    stream.bind(&channel, 1, 1, value.size());
    std::vector<std::uint8_t> got(value.size());
    ASSERT_EQ(stream.read(got.data(), 10), 10);  // the server stands at 1024

    const auto before = aperiodic(50);
    kvd::blob_io_t assigned{ravel::blob_t(before.data(), before.size())};
    ASSERT_EQ(assigned.read(got.data(), 5), 5);
    assigned = stream;
    EXPECT_EQ(assigned.local(), nullptr);
    EXPECT_EQ(assigned.size(), value.size());
    ASSERT_EQ(assigned.read(got.data(), 2000), 2000);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2000, value.begin() + 10));

    ASSERT_EQ(stream.read(got.data(), 1500), 1500);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1500, value.begin() + 10));
    ASSERT_EQ(assigned.read(got.data(), 2000), 1990);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1990, value.begin() + 2010));
    EXPECT_EQ(assigned.position(), value.size());
}

}  // namespace
