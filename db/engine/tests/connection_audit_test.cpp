// Connection and request channel behaviour the other connection and request tests leave open:
// the current transaction after commit and rollback, a connect the server refuses, a transaction
// outliving its caller's reference to the connection, a request outliving its connection, and
// reply reads at their limits.
#include "db/engine/connection.h"

#include "connection_fixture.h"
#include "db/engine/database.h"
#include "db/engine/request.h"
#include "db/runtime/byte_stream.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace kvd;
using engine_test::raised;

constexpr const char16_t* db_path = u"/virtual/connection_audit.map";

class ConnectionAudit : public engine_test::ConnectionFixture {
protected:
    ConnectionAudit() : ConnectionFixture(db_path) {}

    // Sends a request the double answers with nothing; returns the transaction it carried.
    std::uint32_t stamped()
    {
        EXPECT_TRUE(connection_->set_table_text(u"t", u"x"));
        return schema_->transactions().back();
    }
};

// Ending a transaction does not change the current one: later requests still name the ended
// handle until the current handle is set explicitly.
TEST_F(ConnectionAudit, CommitAndRollbackLeaveTheCurrentTransactionNamed)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        Trx* trx = connection_->begin_transaction();
        const std::uint32_t handle = trx->handle();
        ASSERT_NE(handle, 0u);
        EXPECT_TRUE(commit ? connection_->commit(trx) : connection_->rollback(trx));
        EXPECT_EQ(schema_->ended().back(), std::make_pair(commit ? std::int32_t{request_commit} : request_rollback, handle));
        EXPECT_EQ(connection_->current_trx(), handle);
        EXPECT_EQ(stamped(), handle);
        EXPECT_EQ(trx->Release(), 0);
        EXPECT_EQ(stamped(), handle) << "releasing the ended transaction changes nothing";
    }
    connection_->set_current_trx(12345);
    EXPECT_EQ(stamped(), 12345u);
    connection_->set_current_trx(0);
    EXPECT_EQ(stamped(), 0u);
}

// A connect the server refuses raises its error, leaves the connection closed and keeps no use
// of the database: closing the database then ends it at once, and a later open succeeds.
TEST_F(ConnectionAudit, ConnectRefusedByTheServerLeavesTheConnectionClosedAndTheDatabaseFree)
{
    for (const bool out_of_memory : {false, true}) {
        SCOPED_TRACE(out_of_memory ? "out of memory" : "engine error");
        if (out_of_memory) {
            schema_->fail_with_out_of_memory(request_connect);
            EXPECT_THROW(connection_->open(ravel::str_t(db_path)), std::bad_alloc);
        } else {
            schema_->fail_with_engine_error(request_connect);
            EXPECT_EQ(raised([&] { connection_->open(ravel::str_t(db_path)); }), "server failure");
        }
        EXPECT_FALSE(connection_->connected());
        EXPECT_EQ(connection_->session_handle(), 0u);
        EXPECT_EQ(schema_->session_count(), 0u);
        EXPECT_EQ(schema_->codes().back(), request_connect);
        ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
        EXPECT_EQ(schema_->session_count(), 1u);
        ASSERT_TRUE(connection_->close());
    }
    schema_->fail_with_engine_error(request_connect);
    EXPECT_EQ(raised([&] { connection_->open(ravel::str_t(db_path)); }), "server failure");
    database_.close();
    EXPECT_EQ(Schema::live(), 0) << "the refused connection still holds the database";
}

// A transaction holds its connection: released after the caller's last reference, it still
// rolls back through that connection, and only then does the connection go (its session ends
// after the rollback).
TEST_F(ConnectionAudit, TransactionOutlivingTheCallersReferenceRollsBackThenLetsTheConnectionGo)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    Trx* trx = connection_->begin_transaction();
    const std::uint32_t handle = trx->handle();
    EXPECT_EQ(connection_->Release(), 1);
    connection_ = nullptr;
    EXPECT_EQ(schema_->session_count(), 1u) << "still open for the transaction";
    EXPECT_EQ(trx->Release(), 0);
    ASSERT_EQ(schema_->ended().size(), 1u);
    EXPECT_EQ(schema_->ended()[0], std::make_pair(std::int32_t{request_rollback}, handle));
    EXPECT_EQ(schema_->session_count(), 0u);
    const std::vector<std::int32_t> tail(schema_->codes().end() - 2, schema_->codes().end());
    EXPECT_EQ(tail, (std::vector<std::int32_t>{request_rollback, request_disconnect}));
}

// A stream value read from a reply is bound to the request's connection and transaction
// whatever its tag; a tag other than a stream or a local blob reads nothing past itself, and a
// null reads as no value and binds nothing.
TEST_F(ConnectionAudit, StreamValueOfAnotherTagReadsOnlyItsTagAndIsStillBound)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    arena_t arena;
    const item_t* list = arena_list(arena, {18, 0, arena.box_int(6)});
    struct case_t {
        const char* what;
        std::vector<std::uint8_t> reply;
        bool read;
        bool bound;
        std::uint32_t handle;
        std::uint64_t size;
        std::uint64_t left;  // bytes still unread after the value
    } const cases[] = {
        {"integer tag", {0x23, 0x44, 0x33, 0x22, 0x11}, true, true, 0, 0, 4},
        {"double tag", {0x26, 1, 2, 3, 4, 5, 6, 7, 8}, true, true, 0, 0, 8},
        {"stream", {0x31, 9, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0x28}, true, true, 9, 5, 1},
        {"null", {0x28, 0x23, 1, 0, 0, 0}, false, false, 0, 0, 5},
    };
    for (const case_t& c : cases) {
        cli_request_t* request = connection_->send_request(list);
        ASSERT_NE(request, nullptr);
        request->write_raw(c.reply.data(), static_cast<std::uint32_t>(c.reply.size()));
        request->rewind();
        blob_io_t stream;
        EXPECT_EQ(request->read_blob_stream(stream), c.read) << c.what;
        EXPECT_EQ(stream.channel(), c.bound ? connection_->implementation() : nullptr) << c.what;
        EXPECT_EQ(stream.trx_handle(), c.bound ? 6u : 0u) << c.what;
        EXPECT_EQ(stream.stream_handle(), c.handle) << c.what;
        EXPECT_EQ(stream.size(), c.size) << c.what;
        EXPECT_EQ(request->memory_reply()->available(), c.left) << c.what;
        if (c.what == std::string("integer tag")) {
            std::uint32_t word = 0;
            ASSERT_TRUE(request->read_word(word));
            EXPECT_EQ(word, 0x11223344u) << "the payload after the tag is left for the next read";
        }
        EXPECT_TRUE(connection_->free_request(request));
    }
}

// A request outliving its connection's close (a caller may still hold one; it is freed through
// the connection afterwards) names no connection any more: a stream value read from its reply
// then has no channel, while a local blob it carries still reads.
TEST_F(ConnectionAudit, RequestReadAfterItsConnectionClosedBindsStreamsToNoConnection)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    arena_t arena;
    const item_t* list = arena_list(arena, {Schema::code_local_blob, 0, arena.box_int(4)});
    cli_request_t* request = connection_->send_request(list);
    ASSERT_NE(request, nullptr);
    connection_->end_request(request);
    ASSERT_TRUE(connection_->close());
    EXPECT_EQ(request->connection(), nullptr);
    blob_io_t stream;
    ASSERT_TRUE(request->read_blob_stream(stream));
    EXPECT_EQ(stream.channel(), nullptr);
    EXPECT_EQ(stream.trx_handle(), 4u);
    char text[16] = {};
    EXPECT_EQ(stream.read(text, 16), 10);
    EXPECT_STREQ(text, "blob-bytes");

    // Opened again, the connection frees the old request and makes new ones that answer.
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    EXPECT_TRUE(connection_->free_request(request));
    cli_request_t* next = connection_->send_request(list);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->connection(), connection_->implementation());
    connection_->end_request(next);
    blob_io_t again;
    ASSERT_TRUE(next->read_blob_stream(again));
    EXPECT_EQ(again.channel(), connection_->implementation());
    EXPECT_TRUE(connection_->free_request(next));
}

// A request made before a close and reopen belongs to the connection that was closed: ending it
// through the reopened connection dispatches nothing (it would reach the server through what the
// closed connection held), and freeing it still frees it.
TEST_F(ConnectionAudit, RequestMadeBeforeAReopenIsNotDispatchedThroughTheNewConnection)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    arena_t arena;
    const item_t* list = arena_list(arena, {Schema::code_local_blob, 0, 0});
    cli_request_t* stale = connection_->send_request(list);
    ASSERT_NE(stale, nullptr);
    ASSERT_TRUE(connection_->close());
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    const std::size_t sent = schema_->codes().size();
    connection_->end_request(stale);
    EXPECT_EQ(schema_->codes().size(), sent);
    EXPECT_EQ(stale->memory_reply()->size(), 0u);
    EXPECT_TRUE(connection_->free_request(stale));
    EXPECT_EQ(stale, nullptr);
}

// A request over a list with no server, for the reply alone.
class ReplyAudit : public testing::Test {
protected:
    ReplyAudit() : list_(arena_list(arena_, {Schema::code_echo_tags, 0, 0})), request_(list_, nullptr, nullptr, nullptr)
    {
    }

    arena_t arena_;
    const item_t* list_;
    inproc_request_t request_;
};

// The buffer form keeps min(count, capacity - 1) units and its zero within the capacity, whatever
// the count's place around it; the buffer is exactly `capacity` units, so a unit or zero written
// past it is seen by the address checker.
TEST_F(ReplyAudit, StringIntoABufferOfEveryCapacityAroundItsLengthStaysInside)
{
    const std::u16string text = u"abcdefgh";
    for (const std::u16string& value : {text, std::u16string()}) {
        for (std::int32_t capacity = 1; capacity <= static_cast<std::int32_t>(value.size()) + 2; ++capacity) {
            request_.reset_reply();
            request_.write_string(value.c_str());
            request_.write_int(-7);
            request_.rewind();
            auto buffer = std::make_unique<char16_t[]>(static_cast<std::size_t>(capacity));
            ASSERT_TRUE(request_.read_string(buffer.get(), capacity)) << capacity;
            const std::size_t kept = std::min(value.size(), static_cast<std::size_t>(capacity - 1));
            EXPECT_EQ(std::u16string(buffer.get()), value.substr(0, kept)) << capacity;
            std::int32_t next = 0;
            ASSERT_TRUE(request_.read_int(next)) << capacity;
            EXPECT_EQ(next, -7) << capacity;
        }
    }
}

// Copying from a stream moves it in pieces; a stream of several pieces and a part arrives whole,
// byte for byte, and the count is every byte.
TEST_F(ReplyAudit, CopyFromAStreamOfSeveralPiecesAppendsItWhole)
{
    const std::size_t n = 3 * inproc_request_t::copy_piece + 5;
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 251);
    request_.write_raw("#", 1);  // what the reply already holds stays in front
    memses_t source;
    source.write(bytes.data(), n);
    EXPECT_EQ(request_.copy_from(source), static_cast<std::int64_t>(n));
    EXPECT_EQ(source.available(), 0u);
    std::vector<std::uint8_t> reply(request_.reply().size());
    request_.reply().copy_out(reply.data(), -1);
    ASSERT_EQ(reply.size(), n + 1);
    EXPECT_EQ(reply[0], '#');
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reply.begin() + 1));
    memses_t empty;
    EXPECT_EQ(request_.copy_from(empty), 0);
    EXPECT_EQ(request_.reply().size(), n + 1);
}

}  // namespace
