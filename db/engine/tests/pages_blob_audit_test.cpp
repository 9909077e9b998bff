// Blob streams read again after a fetch that raised.
#include "db/engine/blob_stream.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blob_stream_test_support.h"
#include "engine_test_support.h"

namespace {

using blob_stream_test::aperiodic;
using blob_stream_test::server_channel_t;
using engine_test::raised;

constexpr const char* damaged_blob = "damaged blob: its pages do not hold its size";

class BlobStreamAfterAnError : public blob_stream_test::BlobPagesTest {};

// A fetch that raised may have moved the server stream part of the way: it had read the bytes
// of one page when the next could not be read, or had reached the value's size when its chain
// ran on. Read again, the client must not take the bytes the server has from there for the ones
// it still wants: it starts the server over and passes what it already has, so it gets its own
// bytes once the page reads again, and the same error while the chain stays damaged, never a
// shifted value or a quiet end.
TEST_F(BlobStreamAfterAnError, AReadAfterAFetchThatRaisedGetsItsOwnBytesOrTheErrorAgain)
{
    struct case_t {
        const char* name;
        std::size_t stored;      // bytes laid into the chain from offset 7000
        std::uint64_t size;      // the size the stream is opened with
        std::uint32_t read_before;  // bytes read before the second page cannot be read (0: never)
    };
    const case_t cases[] = {
        // 1160 bytes in the first page, 3840 in the second. The second fetch takes the first
        // page's last 136 bytes before the second page fails.
        {"a page that cannot be read once", 5000, 5000, 1024},
        // 1160 bytes in the first page, the rest in two more. At the size the chain goes on:
        // the last fetch raises after the server has sent the value's last bytes.
        {"a chain that runs on past the size", 20000, 10000, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = aperiodic(c.stored);
        const auto [first, last] = store_value(value, 7000);
        const std::uint32_t second = next_page(first);
        kvd::blobio_t server(*cache_, nullptr);
        server.set_pages(first, last, 7000, c.size);
        server_channel_t channel(server);
        kvd::blob_io_t client;
        client.bind(&channel, 1, 1, c.size);
        std::vector<std::uint8_t> got(c.size);
        std::uint32_t have = 0;

        if (c.read_before != 0) {
            ASSERT_EQ(client.read(got.data(), c.read_before), c.read_before);
            have = c.read_before;
            set_words(second, 100, next_page(second));
        }
        EXPECT_EQ(raised([&] { client.read(got.data() + have, static_cast<std::uint32_t>(c.size - have)); }),
                  damaged_blob);
        if (c.read_before != 0) {
            set_words(second, data_bytes, next_page(second));
            EXPECT_EQ(client.read(got.data() + have, static_cast<std::uint32_t>(c.size - have)),
                      static_cast<std::int64_t>(c.size - have));
            EXPECT_EQ(got, value);
            EXPECT_EQ(client.position(), c.size);
            EXPECT_EQ(client.read(got.data(), 1), 0);
        } else {
            // Bytes the failed read copied out before it raised count as delivered; the rest
            // are not to be had.
            have = client.position();
            const auto rest = static_cast<std::uint32_t>(c.size - have);
            EXPECT_EQ(raised([&] { client.read(got.data() + have, rest); }), damaged_blob);
        }
    }
}

}  // namespace
