#include "db/engine/blob_stream.h"

#include "db/engine/blob_server_stream.h"
#include "db/storage/page_cache.h"
#include "db/engine/request.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "blob_stream_test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using blob_stream_test::aperiodic;
using blob_stream_test::pattern;
using blob_stream_test::server_channel_t;

// A reply as the request channel delivers it: integers and raw byte runs in order.
class scripted_request_t final : public kvd::blob_request_t {
public:
    struct item_t {
        bool is_integer;
        std::int32_t integer;
        std::vector<std::uint8_t> raw;
    };
    std::deque<item_t> items;
    std::vector<std::uint32_t> raw_reads;  // sizes asked of read_raw

    void reset_reply() override { items.clear(); }
    void write_integer(std::int32_t value) override { items.push_back({true, value, {}}); }
    void write_raw(const void* bytes, std::uint32_t count) override
    {
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        items.push_back({false, 0, std::vector<std::uint8_t>(p, p + count)});
    }
    bool read_integer(std::int32_t& value) override
    {
        if (items.empty() || !items.front().is_integer)
            return false;
        value = items.front().integer;
        items.pop_front();
        return true;
    }
    bool read_raw(void* bytes, std::uint32_t count) override
    {
        raw_reads.push_back(count);
        if (items.empty() || items.front().is_integer || items.front().raw.size() < count)
            return false;
        auto& raw = items.front().raw;
        std::memcpy(bytes, raw.data(), count);
        raw.erase(raw.begin(), raw.begin() + count);
        if (raw.empty())
            items.pop_front();
        return true;
    }
};

// A server holding one blob: answers each fetch with chunks of at most 4096 bytes and a final 0.
class fake_channel_t final : public kvd::blob_channel_t {
public:
    struct fetch_t {
        std::uint32_t trx, stream, length;
        bool first;
        std::uint32_t received;
    };
    std::vector<std::uint8_t> blob;
    std::size_t position = 0;
    std::vector<fetch_t> fetches;
    std::vector<std::uint32_t> raw_reads;
    bool drop_last_raw = false;  // the reply loses the bytes of its first chunk
    // How many raw bytes of the next reply arrive; the rest is lost (one reply only).
    std::size_t keep_raw = SIZE_MAX;
    int live_requests = 0;

    kvd::blob_request_t* send_blob_request(std::uint32_t trx, std::uint32_t stream,
                                           std::uint32_t length, bool first) override
    {
        if (first)
            position = 0;
        auto* request = new scripted_request_t;
        ++live_requests;
        std::uint32_t remaining = length;
        std::uint32_t sent = 0;
        while (remaining > 0) {
            const std::uint32_t chunk = static_cast<std::uint32_t>(
                std::min<std::size_t>({remaining, 4096, blob.size() - position}));
            request->write_integer(static_cast<std::int32_t>(chunk));
            if (chunk == 0)
                break;
            const std::size_t arrive = drop_last_raw ? 0 : std::min<std::size_t>(chunk, keep_raw);
            if (arrive > 0)
                request->write_raw(blob.data() + position, static_cast<std::uint32_t>(arrive));
            if (keep_raw != SIZE_MAX)
                keep_raw -= arrive;
            position += chunk;
            remaining -= chunk;
            sent += static_cast<std::uint32_t>(arrive);
        }
        if (remaining == 0)
            request->write_integer(0);
        keep_raw = SIZE_MAX;
        fetches.push_back({trx, stream, length, first, sent});
        return request;
    }
    void free_request(kvd::blob_request_t* request) override
    {
        if (!request)
            return;
        auto* scripted = static_cast<scripted_request_t*>(request);
        raw_reads.insert(raw_reads.end(), scripted->raw_reads.begin(), scripted->raw_reads.end());
        --live_requests;
        delete scripted;
    }
};

TEST(BlobIo, NewStreamIsEmptyAndUnbound)
{
    kvd::blob_io_t stream;
    EXPECT_EQ(stream.size(), 0u);
    EXPECT_EQ(stream.position(), 0u);
    EXPECT_EQ(stream.channel(), nullptr);
    EXPECT_EQ(stream.local(), nullptr);
}

TEST(BlobIo, LocalBlobReadsExactlyItsSizeThenZero)
{
    const auto bytes = pattern(2500);
    kvd::blob_io_t stream(ravel::blob_t(bytes.data(), bytes.size()));
    EXPECT_EQ(stream.size(), 2500u);
    std::vector<std::uint8_t> got(4000);
    EXPECT_EQ(stream.read(got.data(), 4000), 2500);
    got.resize(2500);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(stream.position(), 2500u);
    EXPECT_EQ(stream.read(got.data(), 10), 0);

    stream.rewind();
    EXPECT_EQ(stream.position(), 0u);
    EXPECT_EQ(stream.read(got.data(), 100), 100);
    EXPECT_EQ(got[99], bytes[99]);
}

// A stream bound again (a reply reading the next row's blob into it) starts over on the new value.
TEST(BlobIo, StreamBoundAgainReadsTheNewValueFromItsStart)
{
    const auto old_bytes = pattern(700);
    kvd::blob_io_t stream(ravel::blob_t(old_bytes.data(), old_bytes.size()));
    std::vector<std::uint8_t> got(600);
    ASSERT_EQ(stream.read(got.data(), 300), 300);
    fake_channel_t channel;
    channel.blob = pattern(600);
    std::reverse(channel.blob.begin(), channel.blob.end());
    stream.bind(&channel, 1, 3, 600);
    EXPECT_EQ(stream.position(), 0u);
    EXPECT_EQ(stream.read(got.data(), 600), 600);
    EXPECT_EQ(got, channel.blob);
}

TEST(BlobIo, StoredBlobArrivesThroughFetchesOfTheChunkSize)
{
    fake_channel_t channel;
    channel.blob = pattern(3000);
    kvd::blob_io_t stream;
    stream.bind(&channel, 7, 42, 3000);
    EXPECT_EQ(stream.size(), 3000u);

    std::vector<std::uint8_t> got(3000);
    EXPECT_EQ(stream.read(got.data(), 3000), 3000);
    EXPECT_EQ(got, channel.blob);
    EXPECT_EQ(stream.position(), 3000u);

    ASSERT_EQ(channel.fetches.size(), 3u);
    const std::uint32_t received[] = {1024, 1024, 952};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(channel.fetches[i].trx, 7u);
        EXPECT_EQ(channel.fetches[i].stream, 42u);
        EXPECT_EQ(channel.fetches[i].length, 1024u);
        EXPECT_EQ(channel.fetches[i].first, i == 0);
        EXPECT_EQ(channel.fetches[i].received, received[i]);
    }
    // Raw reads of at most 512 bytes: 1024 = 512 + 512, 952 = 512 + 440.
    const std::vector<std::uint32_t> raw = {512, 512, 512, 512, 512, 440};
    EXPECT_EQ(channel.raw_reads, raw);
    EXPECT_EQ(channel.live_requests, 0);

    // At the end a further fetch brings nothing.
    EXPECT_EQ(stream.read(got.data(), 10), 0);
}

TEST(BlobIo, RewindFetchesAgainFromTheStart)
{
    fake_channel_t channel;
    channel.blob = pattern(1500);
    kvd::blob_io_t stream;
    stream.bind(&channel, 1, 2, 1500);
    std::vector<std::uint8_t> got(1500);
    ASSERT_EQ(stream.read(got.data(), 1100), 1100);
    stream.rewind();
    EXPECT_EQ(stream.position(), 0u);
    ASSERT_EQ(stream.read(got.data(), 1500), 1500);
    EXPECT_EQ(got, channel.blob);
    ASSERT_EQ(channel.fetches.size(), 4u);
    EXPECT_TRUE(channel.fetches[2].first);
    EXPECT_FALSE(channel.fetches[3].first);
}

TEST(BlobIo, FetchWithoutConnectionRaisesConnectionClosed)
{
    kvd::blob_io_t stream;
    stream.bind(nullptr, 0, 5, 100);
    std::uint8_t byte = 0;
    std::string text;
    try {
        stream.read(&byte, 1);
    } catch (const char* raised) {
        text = raised;
    }
    EXPECT_EQ(text, "Connection closed");
}

TEST(BlobIo, ShortReplyEndsTheRead)
{
    fake_channel_t channel;
    channel.blob = pattern(600);
    channel.drop_last_raw = true;
    kvd::blob_io_t stream;
    stream.bind(&channel, 1, 1, 600);
    std::vector<std::uint8_t> got(600);
    EXPECT_EQ(stream.read(got.data(), 600), 0);
    EXPECT_EQ(channel.live_requests, 0);
}

TEST(BlobIo, CopyKeepsBufferedBytesAndPositions)
{
    fake_channel_t channel;
    channel.blob = pattern(2000);
    kvd::blob_io_t stream;
    stream.bind(&channel, 1, 1, 2000);
    std::vector<std::uint8_t> got(2000);
    ASSERT_EQ(stream.read(got.data(), 10), 10);

    kvd::blob_io_t copy(stream);
    EXPECT_EQ(copy.position(), 10u);
    ASSERT_EQ(copy.read(got.data(), 1014), 1014);  // from the copied chunk, no fetch
    EXPECT_EQ(channel.fetches.size(), 1u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1014, channel.blob.begin() + 10));

    kvd::blob_io_t assigned;
    assigned = stream;
    EXPECT_EQ(assigned.stream_handle(), 1u);
    EXPECT_EQ(assigned.position(), 10u);
}

// Copies of a stream share one server stream. A copy that fetches after another moved the server
// has it start over and passes the bytes it already took, so each copy reads its own bytes.
TEST(BlobIo, CopiesReadingInTurnEachGetTheirOwnBytes)
{
    fake_channel_t channel;
    channel.blob = aperiodic(3000);
    kvd::blob_io_t stream;
    stream.bind(&channel, 1, 1, 3000);
    std::vector<std::uint8_t> got(3000);
    ASSERT_EQ(stream.read(got.data(), 10), 10);  // fetch 0: bytes 0..1023
    kvd::blob_io_t copy(stream);
    ASSERT_EQ(copy.read(got.data(), 2000), 2000);  // its chunk, then fetch 1: bytes 1024..2047
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2000, channel.blob.begin() + 10));

    // The original's next fetch finds the server at 2048, not at the 1024 it took.
    ASSERT_EQ(stream.read(got.data(), 1500), 1500);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1500, channel.blob.begin() + 10));
    ASSERT_EQ(channel.fetches.size(), 4u);
    EXPECT_TRUE(channel.fetches[2].first) << "the server starts over";
    EXPECT_EQ(channel.fetches[2].length, 1024u) << "and passes the 1024 bytes taken";
    EXPECT_FALSE(channel.fetches[3].first);

    // The copy goes on from byte 2010, wherever the server now stands.
    ASSERT_EQ(copy.read(got.data(), 990), 990);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 990, channel.blob.begin() + 2010));
    EXPECT_EQ(copy.read(got.data(), 1), 0);
    EXPECT_EQ(channel.live_requests, 0);
}

// A reply that lost its bytes leaves the server further on than the stream took. The stream's
// next fetch, and a copy's, start the server over and pass what each already has, so neither
// takes later bytes for the ones it still wants.
TEST(BlobIo, ReadsAfterAReplyThatLostItsBytesStartTheServerOver)
{
    for (const bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "a copy reads first" : "the stream reads again");
        fake_channel_t channel;
        channel.blob = aperiodic(3000);
        kvd::blob_io_t stream;
        stream.bind(&channel, 1, 1, 3000);
        std::vector<std::uint8_t> got(3000);
        channel.drop_last_raw = true;
        ASSERT_EQ(stream.read(got.data(), 10), 0);  // the server sent bytes 0..1023, none arrived
        channel.drop_last_raw = false;
        if (copied) {
            kvd::blob_io_t copy(stream);
            ASSERT_EQ(copy.read(got.data(), 100), 100);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, channel.blob.begin()));
        }
        ASSERT_EQ(stream.read(got.data(), 100), 100);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, channel.blob.begin()));
        EXPECT_TRUE(channel.fetches.back().first);
    }
}

// A start-over whose passing reply itself loses bytes leaves the server's position unknown
// again: the read ends there rather than passing bytes that never arrived, and the next read
// starts over once more and still gets the bytes it wants.
TEST(BlobIo, AStartOverWhosePassingReplyLosesBytesEndsTheRead)
{
    fake_channel_t channel;
    channel.blob = aperiodic(3000);
    kvd::blob_io_t stream;
    stream.bind(&channel, 1, 1, 3000);
    std::vector<std::uint8_t> got(3000);
    ASSERT_EQ(stream.read(got.data(), 10), 10);  // fetch 0: bytes 0..1023
    kvd::blob_io_t copy(stream);
    ASSERT_EQ(copy.read(got.data(), 2000), 2000);  // the server now stands at 2048

    // The stream's next fetch starts over to pass its 1024 bytes; half of that reply is lost.
    channel.keep_raw = 512;
    ASSERT_EQ(stream.read(got.data(), 1114), 1014);  // only what it had buffered
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1014, channel.blob.begin() + 10));
    ASSERT_EQ(channel.fetches.size(), 3u) << "nothing is fetched after the lost reply";
    EXPECT_TRUE(channel.fetches[2].first);

    ASSERT_EQ(stream.read(got.data(), 100), 100);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, channel.blob.begin() + 1024));
    EXPECT_TRUE(channel.fetches[3].first) << "the server starts over again";
    EXPECT_EQ(channel.live_requests, 0);
}

// ---- the server side, over blob pages of a storage ----

class BlobServerStream : public blob_stream_test::BlobPagesTest {};

TEST_F(BlobServerStream, ReplyIsChunksOfTheRequestedLength)
{
    // 10000 bytes from offset 5000: 3160 in the first page, 6840 in the second, end offset
    // (5000 + 10000) mod 8160 = 6840.
    const auto value = pattern(10000);
    const auto [first, last] = store_value(value, 5000);
    ASSERT_NE(first, last);
    kvd::blobio_t server(*cache_, nullptr);
    server.set_pages(first, last, 5000, value.size());

    struct send_case_t {
        std::uint32_t length;
        std::vector<std::int32_t> integers;  // the chunk counts of the reply, in order
    };
    const send_case_t cases[] = {
        {1024, {1024}},
        {8000, {4096, 3904}},
        {5000, {976, 0}},  // only 976 bytes are left
        {100, {0}},
    };
    std::vector<std::uint8_t> received;
    for (const send_case_t& c : cases) {
        scripted_request_t request;
        request.write_integer(99);  // a stale reply is emptied first
        server.send(request, c.length);
        std::vector<std::int32_t> integers;
        for (const auto& item : request.items) {
            if (item.is_integer)
                integers.push_back(item.integer);
            else
                received.insert(received.end(), item.raw.begin(), item.raw.end());
        }
        EXPECT_EQ(integers, c.integers) << c.length;
    }
    EXPECT_EQ(received, value);
    EXPECT_EQ(server.position(), value.size());
}

TEST_F(BlobServerStream, StoredBlobArrivesThroughAClientStream)
{
    const auto value = pattern(5000);
    const auto [first, last] = store_value(value, 7000);  // 1160 bytes, then 3840
    kvd::blobio_t server(*cache_, nullptr);
    server.set_pages(first, last, 7000, value.size());
    server_channel_t channel(server);
    kvd::blob_io_t client;
    client.bind(&channel, 1, 1, value.size());

    std::vector<std::uint8_t> got(value.size());
    ASSERT_EQ(client.read(got.data(), static_cast<std::uint32_t>(got.size())), 5000);
    EXPECT_EQ(got, value);
    EXPECT_EQ(channel.lengths, std::vector<std::uint32_t>(5, 1024));  // 4 x 1024 + 904

    // Rewound, the next fetch starts the server over.
    client.rewind();
    ASSERT_EQ(client.read(got.data(), 10), 10);
    EXPECT_TRUE(channel.firsts.back());
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10, value.begin()));
}

TEST_F(BlobServerStream, InlineBlobArrivesInThreeFetches)
{
    const auto value = pattern(3000);
    kvd::blobio_t server(*cache_, nullptr);
    server.set_inline(ravel::blob_t(value.data(), value.size()));
    server_channel_t channel(server);
    kvd::blob_io_t client;
    client.bind(&channel, 1, 1, value.size());

    std::vector<std::uint8_t> got(3000);
    ASSERT_EQ(client.read(got.data(), 3000), 3000);
    EXPECT_EQ(got, value);
    EXPECT_EQ(channel.lengths, (std::vector<std::uint32_t>{1024, 1024, 1024}));
    EXPECT_EQ(client.read(got.data(), 1), 0);
}

// Values that end exactly on the end of a page's data area (an end offset of 0), span whole
// pages, or are empty read exactly their bytes and then nothing, however the reads are cut.
TEST_F(BlobServerStream, ValuesEndingOnAPageEdgeOrEmptyReadExactlyTheirBytes)
{
    struct case_t {
        std::size_t size;
        std::uint32_t start_offset;
    };
    const case_t cases[] = {
        {data_bytes, 0},                 // one full page
        {data_bytes - 5000, 5000},       // the rest of the first page
        {2 * data_bytes - 100, 100},     // ends on the second page's end
        {1, data_bytes - 1},             // the first page's last byte
        {0, 0},                          // empty, inline below
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.size);
        const auto value = pattern(c.size);
        kvd::blobio_t server(*cache_, nullptr);
        if (c.size == 0) {
            server.set_inline(ravel::blob_t());
        } else {
            const auto [first, last] = store_value(value, c.start_offset);
            server.set_pages(first, last, c.start_offset, value.size());
        }
        server_channel_t channel(server);
        kvd::blob_io_t client;
        client.bind(&channel, 1, 1, value.size());
        std::vector<std::uint8_t> got;
        std::uint8_t piece[777];
        for (;;) {
            const std::int64_t n = client.read(piece, sizeof piece);
            ASSERT_GE(n, 0);
            if (n == 0)
                break;
            got.insert(got.end(), piece, piece + n);
        }
        EXPECT_EQ(got, value);
        EXPECT_EQ(client.position(), value.size());
        EXPECT_EQ(client.read(piece, 1), 0);
    }
    kvd::blob_io_t empty_local{ravel::blob_t()};
    std::uint8_t byte = 0;
    EXPECT_EQ(empty_local.size(), 0u);
    EXPECT_EQ(empty_local.read(&byte, 1), 0);
}

TEST_F(BlobServerStream, ReplyBytesAreTaggedCountsAndRawBytes)
{
    kvd::blobio_t server(*cache_, nullptr);
    server.set_inline(ravel::blob_t("hello", 5));
    kvd::arena_t arena;
    kvd::inproc_request_t request(kvd::arena_list(arena, {kvd::request_read_blob, 0, 0}), nullptr,
                                  nullptr, nullptr);
    server.send(request, 1024);
    // 23 05 00 00 00   '#' and the chunk count 5, little-endian
    // 68 65 6C 6C 6F   the five bytes, no tag
    // 23 00 00 00 00   '#' 0: the end of the blob
    const std::vector<std::uint8_t> expected = {0x23, 0x05, 0x00, 0x00, 0x00, 0x68, 0x65, 0x6C,
                                                0x6C, 0x6F, 0x23, 0x00, 0x00, 0x00, 0x00};
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(request.reply().size()));
    request.reply().copy_out(reply.data(), -1);
    EXPECT_EQ(reply, expected);
}

// A stored value whose page chain cannot give its size (a page the file lacks, a chain that
// ends early, a last page the chain runs past) raises instead of ending the reply as if the
// value were shorter, and leaves no page pinned.
TEST_F(BlobServerStream, DamagedChainRaisesAndPinsNothing)
{
    const auto value = pattern(20000);  // three pages: 8160, 8160, 3680
    const auto [first, last] = store_value(value, 0);
    const std::uint32_t second = next_page(first);
    struct case_t {
        const char* name;
        std::uint32_t second_used;  // the second page's used and next words
        std::uint32_t second_next;
        std::uint32_t last;         // the last page set_pages is given
        std::uint64_t size;
    };
    const case_t cases[] = {
        {"sound", data_bytes, last, last, value.size()},
        {"a page the file does not have", data_bytes, 5000, last, value.size()},
        {"the chain ends early", data_bytes, 0, last, value.size()},
        {"the chain runs on past its size", data_bytes, last, last, 10000},
        {"the last page is never met", data_bytes, first, last, value.size()},
        // The bytes past a page's used count read as zeros.
        {"a page using fewer bytes than the value takes from it", 100, last, last, value.size()},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        set_words(second, c.second_used, c.second_next);
        kvd::blobio_t server(*cache_, nullptr);
        server.set_pages(first, c.last, 0, c.size);
        std::vector<std::uint8_t> received;
        std::string raised = "(nothing raised)";
        try {
            for (int fetch = 0; fetch < 10; ++fetch) {
                scripted_request_t request;
                server.send(request, 8192);
                for (const auto& item : request.items)
                    received.insert(received.end(), item.raw.begin(), item.raw.end());
            }
        } catch (const char* text) {
            raised = text;
        }
        if (c.second_used == data_bytes && c.second_next == last && c.size == value.size()) {
            EXPECT_EQ(raised, "(nothing raised)");
            EXPECT_EQ(received, value);
        } else {
            EXPECT_EQ(raised, "damaged blob: its pages do not hold its size");
        }
        for (std::int32_t i = 0; i < cache_->size(); ++i)
            EXPECT_EQ(cache_->buffer(i)->pins, 0);
    }
}

}  // namespace
