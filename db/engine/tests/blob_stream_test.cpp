#include "db/engine/blob_stream.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> pattern(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return bytes;
}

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
            if (!drop_last_raw)
                request->write_raw(blob.data() + position, chunk);
            position += chunk;
            remaining -= chunk;
            sent += chunk;
        }
        if (remaining == 0)
            request->write_integer(0);
        fetches.push_back({trx, stream, length, first, drop_last_raw ? 0 : sent});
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

}  // namespace
