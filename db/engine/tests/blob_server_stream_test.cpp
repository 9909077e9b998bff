/*
 * Answers hand-built blob read requests through serve_blob_read and turns each reply into text
 * such as "[3]abc", so that chunk counts and bytes are compared together. The request object
 * carries both directions: the server writes its reply into it, then the helper rewinds it and
 * reads that reply back. The streams keep their read position between requests, so the order of
 * the asks within a test matters.
 */
#include "db/engine/blob_server_stream.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "db/engine/request.h"
#include "db/runtime/arena.h"
#include "db/storage/tests/server_trx_test_support.h"

namespace {

using server_trx_test::owner_double_t;
using server_trx_test::ServerTrx;

// The blob stream as a cursor of a transaction.
class ServerBlobStream : public ServerTrx {
protected:
    // The reply to a request of code 29 for `length` bytes, as (n, bytes) pairs.
    std::string ask(kvd::cursor_t* stream, std::int32_t length, bool first, bool* served = nullptr)
    {
        const kvd::item_t* list = kvd::arena_list(
            arena_, {kvd::request_read_blob, 0, arena_.box_int(0), arena_.box_int(1),
                     arena_.box_int(length), arena_.box_int(first ? 1 : 0)});
        kvd::inproc_request_t request(list, nullptr, nullptr, nullptr);
        const bool ok = kvd::serve_blob_read(owner_, stream, request);
        if (served)
            *served = ok;
        request.rewind();
        std::string reply;
        std::int32_t n = 0;
        // A reply that fills the asked length carries no closing 0, so the loop also ends when no
        // further count can be read.
        while (request.read_int(n)) {
            reply.append(1, '[').append(std::to_string(n)).append(1, ']');
            // No bytes follow a count of 0, and a negative one must not reach the size conversion
            // below.
            if (n <= 0)
                break;
            std::string bytes(static_cast<std::size_t>(n), '\0');
            if (!request.read_raw(bytes.data(), static_cast<std::uint32_t>(n)))
                break;
            reply += bytes;
        }
        return reply;
    }

    owner_double_t owner_;
    kvd::arena_t arena_;
};

TEST_F(ServerBlobStream, StartsOverOnTheFirstReadFlagAndSendsTheAskedLength)
{
    kvd::server_trx_t trx(owner_, *cache_, nullptr);
    // Made on the heap because closing the cursor frees it.
    auto* stream = new kvd::blobio_t(&owner_, *cache_, &trx);
    stream->set_inline(ravel::blob_t(reinterpret_cast<const std::uint8_t*>("abcdefgh"), 8));
    EXPECT_EQ(ask(stream, 3, true), "[3]abc");
    EXPECT_EQ(ask(stream, 3, false), "[3]def");
    // Six of the eight bytes are already taken, so the reply is the last 2 and a 0 for the end.
    EXPECT_EQ(ask(stream, 10, false), "[2]gh[0]");
    EXPECT_EQ(ask(stream, 2, true), "[2]ab");
    EXPECT_EQ(ask(stream, -5, false), "");  // a negative length asks for nothing
    EXPECT_TRUE(kvd::cursor_t::close(stream, owner_));
}

TEST_F(ServerBlobStream, UnknownStreamIsNotServed)
{
    kvd::server_trx_t trx(*cache_);
    kvd::blobio_t stream(*cache_, &trx);  // registered nowhere
    // Starts as true so that only the call itself can make it false.
    bool served = true;
    EXPECT_EQ(ask(&stream, 4, true, &served), "");
    EXPECT_FALSE(served);
}

TEST_F(ServerBlobStream, TransactionCloseClosesItsStreams)
{
    kvd::server_trx_t* trx = begin(owner_, nullptr);
    auto* stream = new kvd::blobio_t(&owner_, *cache_, trx);
    stream->set_inline(ravel::blob_t(reinterpret_cast<const std::uint8_t*>("xy"), 2));
    // The constructor alone has put the stream on the transaction's list.
    EXPECT_TRUE(trx->lists_cursor(stream));
    EXPECT_TRUE(kvd::server_trx_t::close(trx, owner_));
    EXPECT_TRUE(owner_.cursors.empty());  // closed and freed (the sanitizer sees a leak else)
}

}  // namespace
