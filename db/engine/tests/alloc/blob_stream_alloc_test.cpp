// A client blob stream reading a value of several pages through a server stream while memory
// runs out at each allocation in turn. A read that runs out delivers nothing and moves nothing:
// read again, the stream goes on where it was, so the bytes read in all are the value exactly.
#include "db/engine/tests/blob_stream_test_support.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using blob_stream_test::aperiodic;
using blob_stream_test::server_channel_t;

class BlobStreamAlloc : public blob_stream_test::BlobPagesTest {};

TEST_F(BlobStreamAlloc, ReadGoesOnAfterRunningOut)
{
    alloc_sweep::no_failing_t guard;
    const std::vector<std::uint8_t> value = aperiodic(20000);
    const auto [first, last] = store_value(value, 3000);
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        const std::string where = "allocation " + std::to_string(n);
        cache_->drop_all();
        kvd::server_trx_t trx(*cache_);
        kvd::blobio_t server(*cache_, &trx);
        server.set_pages(first, last, 3000, value.size());
        server_channel_t channel(server);
        kvd::blob_io_t client;
        client.bind(&channel, 1, 1, value.size());
        std::vector<std::uint8_t> got;
        got.reserve(value.size());  // taking the bytes read never runs out itself
        std::vector<std::uint8_t> piece(7000);
        std::int64_t used = 0;
        std::string raised;
        bool ran_out = alloc_sweep::ran_out(n, [&] {
            try {
                for (std::int64_t k; (k = client.read(piece.data(), static_cast<std::uint32_t>(piece.size()))) > 0;)
                    got.insert(got.end(), piece.begin(), piece.begin() + k);
            } catch (const char* text) {
                raised = text;
            }
        }, used);
        // Running out of memory is told as such (the stream's own text is "out of memory").
        EXPECT_TRUE(raised.empty() || raised == "out of memory") << where << ": " << raised;
        ran_out = ran_out || !raised.empty();
        failed += ran_out;
        // The rest, read with memory to spare.
        for (std::int64_t k; (k = client.read(piece.data(), static_cast<std::uint32_t>(piece.size()))) > 0;)
            got.insert(got.end(), piece.begin(), piece.begin() + k);
        EXPECT_EQ(got, value) << where;
        if (HasFailure() || used <= n)
            break;
    }
    EXPECT_GT(failed, 0);
}

}  // namespace
