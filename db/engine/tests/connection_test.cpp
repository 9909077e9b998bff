/*
 * Drives a connection against a schema double that records the request codes, transaction handles
 * and arguments reaching it, and checks both the answers and that record. The fixture supplies an
 * open database and a closed connection, so a test that needs a session opens the connection
 * first. From there a begin yields a transaction whose handle goes into later requests until a
 * commit, a rollback or the last Release ends it. The record grows throughout a test, so checks
 * that nothing was sent compare its size before and after the calls. Failures are armed on the
 * double by request code, just before the step that should meet them.
 */
#include "db/engine/connection.h"

#include "connection_fixture.h"
#include "db/engine/database.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kvd;
using engine_test::raised;

// The fixture opens the database under this path and the connection has to be opened by the same
// one: a name that no open database has makes open raise.
constexpr const char16_t* db_path = u"/virtual/connection.map";

class ConnectionTest : public engine_test::ConnectionFixture {
protected:
    ConnectionTest() : ConnectionFixture(db_path) {}
};

TEST_F(ConnectionTest, OpenObtainsASessionAndCloseEndsIt)
{
    EXPECT_FALSE(connection_->connected());
    EXPECT_EQ(connection_->session_handle(), 0u);
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    EXPECT_TRUE(connection_->connected());
    EXPECT_NE(connection_->session_handle(), 0u);
    EXPECT_EQ(schema_->session_count(), 1u);
    ASSERT_TRUE(connection_->close());
    EXPECT_EQ(schema_->session_count(), 0u);
    EXPECT_EQ(connection_->session_handle(), 0u);
    // The whole exchange is two requests, so neither open nor close may send anything extra.
    EXPECT_EQ(schema_->codes(), (std::vector<std::int32_t>{request_connect, request_disconnect}));
    // A connect names no transaction.
    ASSERT_FALSE(schema_->transactions().empty());
    EXPECT_EQ(schema_->transactions().front(), 0u);
}

TEST_F(ConnectionTest, UnknownNameRaisesAndLeavesTheConnectionClosed)
{
    EXPECT_EQ(raised([&] { connection_->open(ravel::str_t(u"/no/such/database")); }),
              "Impossible to get server in inproc connection");
    EXPECT_FALSE(connection_->connected());
    EXPECT_EQ(schema_->session_count(), 0u);
}

TEST_F(ConnectionTest, BeginOnAClosedConnectionRaises)
{
    EXPECT_EQ(raised([&] { connection_->begin_transaction(); }), "Connection closed");
}

TEST_F(ConnectionTest, TransactionHandleIsStampedIntoLaterRequests)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    arena_t arena;
    std::int32_t stamped = -1;
    const auto send = [&] {
        // Reset to -1 so that a callback that never runs cannot pass for a request stamped with
        // handle 0.
        stamped = -1;
        connection_->run(Schema::code_local_blob, {}, arena,
                         [&](cli_request_t& reply) { stamped = static_cast<std::int32_t>(reply.transaction()); });
    };
    // Before any transaction the requests name none.
    EXPECT_EQ(connection_->current_trx(), 0u);
    send();
    EXPECT_EQ(stamped, 0);
    Trx* trx = connection_->begin_transaction();
    ASSERT_NE(trx, nullptr);
    EXPECT_NE(trx->handle(), 0u);
    EXPECT_EQ(connection_->current_trx(), trx->handle());
    send();
    EXPECT_EQ(static_cast<std::uint32_t>(stamped), trx->handle());
    // Kept aside because the commit sets the object's handle to 0, and the record is compared with
    // the old value at the end.
    const std::uint32_t handle = trx->handle();
    EXPECT_TRUE(connection_->commit(trx));
    EXPECT_EQ(trx->handle(), 0u);
    // An ended transaction sends nothing.
    const std::size_t sent = schema_->codes().size();
    EXPECT_FALSE(connection_->commit(trx));
    EXPECT_FALSE(connection_->rollback(trx));
    EXPECT_FALSE(connection_->commit(nullptr));
    EXPECT_EQ(schema_->codes().size(), sent);
    EXPECT_EQ(trx->Release(), 0);
    // Still one entry although the transaction was also released: after a commit, Release adds no
    // rollback.
    ASSERT_EQ(schema_->ended().size(), 1u);
    EXPECT_EQ(schema_->ended()[0], std::make_pair(std::int32_t{request_commit}, handle));
}

TEST_F(ConnectionTest, ReleasedTransactionSendsItsRollback)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    Trx* trx = connection_->begin_transaction();
    // Read before the Release, which frees the object.
    const std::uint32_t handle = trx->handle();
    EXPECT_EQ(schema_->trx_count(), 1u);
    // A result of 0 means begin_transaction handed over the only reference, so this call destroys
    // the transaction and thereby sends the rollback.
    EXPECT_EQ(trx->Release(), 0);
    ASSERT_EQ(schema_->ended().size(), 1u);
    EXPECT_EQ(schema_->ended()[0], std::make_pair(std::int32_t{request_rollback}, handle));
    EXPECT_EQ(schema_->trx_count(), 0u);
}

TEST_F(ConnectionTest, ReleasedTransactionWhoseRollbackRunsOutOfMemoryIsStillFreed)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    // The transaction holds a reference on the connection. If the failing path kept it, the
    // fixture's final Release would not return 0 and TearDown would report it.
    Trx* trx = connection_->begin_transaction();
    ASSERT_NE(trx, nullptr);
    schema_->fail_with_out_of_memory(request_rollback);
    // The failure stays inside the destructor; the transaction and its connection reference go.
    EXPECT_EQ(trx->Release(), 0);
    EXPECT_EQ(schema_->codes().back(), request_rollback);
    // The rollback shows in codes() as an attempt, but the double ended nothing.
    EXPECT_TRUE(schema_->ended().empty());
}

TEST_F(ConnectionTest, CloseWhoseDisconnectRunsOutOfMemoryStillClosesTheConnection)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    schema_->fail_with_out_of_memory(request_disconnect);
    // The result is true because the connection's own state is cleared whether or not the server
    // could carry out the disconnect.
    EXPECT_TRUE(connection_->close());
    EXPECT_FALSE(connection_->connected());
    EXPECT_EQ(schema_->codes().back(), request_disconnect);
}

TEST_F(ConnectionTest, FailingServerCallRaisesAndLeaksNothing)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    // The request object, its reply and the blob it holds are freed on the raising path; the
    // leak check of the sanitizer build would report them otherwise.
    for (int i = 0; i < 3; ++i) {
        arena_t arena;
        EXPECT_EQ(raised([&] { connection_->run(Schema::code_raise, {}, arena); }), "server failure");
    }
    arena_t arena;
    // The same failure taken through the separate steps that run otherwise covers in one call:
    // make the request, end it, free it.
    const item_t* list = arena_list(arena, {Schema::code_raise, 0, 0});
    cli_request_t* request = connection_->send_request(list);
    ASSERT_NE(request, nullptr);
    // The error comes out of end_request, not send_request, and the request object survives it, so
    // the caller still has to free it.
    EXPECT_EQ(raised([&] { connection_->end_request(request); }), "server failure");
    EXPECT_TRUE(connection_->free_request(request));
    // A failed request does not cost the session: four errors later the connection is still open.
    EXPECT_TRUE(connection_->connected());
}

TEST_F(ConnectionTest, NoReplyRequestsCarryTheirItemsInOrder)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    column_info_t columns[2];
    columns[0].name = ravel::str_t(u"NAME");
    columns[0].type = 7;
    columns[0].text = ravel::str_t(u"len=20;");
    columns[1].name = ravel::str_t(u"SHAPE");
    columns[1].type = 8;
    // The double does not handle these codes: each request still runs and is freed.
    EXPECT_TRUE(connection_->create_table(u"roads", 2, columns, u"meta"));
    EXPECT_TRUE(connection_->set_table_text(u"roads", u"t"));
    EXPECT_TRUE(connection_->alter_column_meta(u"roads", 1, columns[1]));
    const char16_t* names[] = {u"NAME"};
    EXPECT_TRUE(connection_->create_index(u"roads", 1, names, u"unique=1;"));
    EXPECT_TRUE(connection_->create_view(u"v", u"select", u"m"));
    // The connect heads the list because the record starts before open is called.
    const std::vector<std::int32_t> expected = {request_connect, request_create_table, request_set_table_text,
                                                request_alter_column_meta, request_create_index, request_create_view};
    EXPECT_EQ(schema_->codes(), expected);
}

TEST_F(ConnectionTest, RequestArgumentsFollowTheDocumentedOrder)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    column_info_t columns[2];
    columns[0].name = ravel::str_t(u"ID");
    columns[0].type = 2;
    columns[0].nullable = true;  // not sent
    columns[0].text = ravel::str_t(u"x=1;");
    columns[1].name = ravel::str_t(u"SHAPE");
    columns[1].type = 8;
    const char16_t* names[] = {u"ID", u"SHAPE"};
    struct case_t {
        // Held as a callable so that each request is sent inside the loop, right before its
        // arguments are read; otherwise last_arguments would show just the final one.
        std::function<bool()> call;
        const char16_t* arguments;
    };
    // The double writes the items after the code separated by commas, with lists in brackets. The
    // sent order differs from the parameter order: create_table puts the meta text before the
    // count, and alter_column_meta puts the column name before its index and leaves out the type.
    // An empty text still takes its place, as in [SHAPE,8,], and null names with count 0 give []
    // followed by an empty text.
    const case_t cases[] = {
        {[&] { return connection_->create_table(u"t1", 2, columns, u"meta"); }, u"t1,meta,2,[[ID,2,x=1;],[SHAPE,8,]]"},
        {[&] { return connection_->set_table_text(u"t1", u"text"); }, u"t1,text"},
        {[&] { return connection_->alter_column_meta(u"t1", 1, columns[0]); }, u"t1,ID,1,x=1;"},
        {[&] { return connection_->create_index(u"t1", 2, names, u"unique=1;"); }, u"t1,2,[ID,SHAPE],unique=1;"},
        {[&] { return connection_->create_view(u"v", u"select", u"m"); }, u"v,select,m"},
        {[&] { return connection_->create_index(u"t1", 0, nullptr, nullptr); }, u"t1,0,[],"},
    };
    for (const case_t& c : cases) {
        EXPECT_TRUE(c.call());  // unhandled by the double, but sent and freed
        EXPECT_EQ(schema_->last_arguments(), c.arguments);
    }
}

TEST_F(ConnectionTest, ParametersAndLastError)
{
    // The connection is never opened here: parameters are kept on the connection itself and need
    // no session.
    connection_->set_param(u"user", u"anna");
    EXPECT_TRUE(connection_->get_param(u"user").equals(u"anna"));
    // A name that was never set reads as empty, the same as one that was cleared.
    EXPECT_TRUE(connection_->get_param(u"none").empty());
    connection_->clear_params();
    EXPECT_TRUE(connection_->get_param(u"user").empty());
    // Filled with a marker character, so that an untouched buffer can be told from one that
    // received an empty string.
    char16_t buffer[4] = {u'q', u'q', u'q', u'q'};
    EXPECT_EQ(connection_->last_error(buffer, 4), 0);
    EXPECT_EQ(buffer[0], u'q');
}

TEST_F(ConnectionTest, ReferencesAreCounted)
{
    // The count starts at 1 with the fixture's reference. The Release that follows must bring it
    // back to 1, since TearDown expects its own Release to reach 0.
    EXPECT_EQ(connection_->AddRef(), 2);
    EXPECT_EQ(connection_->Release(), 1);
}

// Before open and after close every request answers false or nothing, and nothing is sent.
TEST_F(ConnectionTest, ClosedConnectionSendsNothing)
{
    column_info_t column;
    column.name = ravel::str_t(u"ID");
    column.type = 2;
    const char16_t* names[] = {u"ID"};
    arena_t arena;
    const item_t* list = arena_list(arena, {request_enum_tables, 0, 0});
    // The never opened round has to come first, because the second round opens and closes the same
    // connection.
    for (const bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "closed after open" : "never opened");
        // Stays null in the first round, so end_request and free_request are also tried without a
        // request.
        cli_request_t* made_before = nullptr;
        if (opened) {
            ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
            made_before = connection_->send_request(list);
            ASSERT_NE(made_before, nullptr);
            ASSERT_TRUE(connection_->close());
        }
        // Counted after the close, so the connect and disconnect of the second round are already
        // included.
        const std::size_t sent = schema_->codes().size();
        EXPECT_FALSE(connection_->create_table(u"t", 1, &column, u""));
        EXPECT_FALSE(connection_->set_table_text(u"t", u"x"));
        EXPECT_FALSE(connection_->alter_column_meta(u"t", 0, column));
        EXPECT_FALSE(connection_->create_index(u"t", 1, names, u""));
        EXPECT_FALSE(connection_->create_view(u"v", u"select", u""));
        EXPECT_EQ(connection_->send_request(list), nullptr);
        // A request made before the close is still freed (the leak check would see it), and one
        // left unsent is never dispatched.
        connection_->end_request(made_before);
        // Freeing answers true for the real request of the second round and false for the null one
        // of the first. It works on a closed connection and sets the caller's pointer to null.
        EXPECT_EQ(connection_->free_request(made_before), opened);
        EXPECT_EQ(made_before, nullptr);
        EXPECT_EQ(schema_->codes().size(), sent);
    }
}

// Commit and rollback need a transaction with a handle: a null one, or one already ended, answers
// false and sends nothing.
TEST_F(ConnectionTest, EndingNoTransactionOrAnEndedOneSendsNothing)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    EXPECT_FALSE(connection_->commit(nullptr));
    EXPECT_FALSE(connection_->rollback(nullptr));
    Trx* trx = connection_->begin_transaction();
    EXPECT_TRUE(connection_->commit(trx));
    const std::size_t sent = schema_->codes().size();
    EXPECT_FALSE(connection_->commit(trx));
    EXPECT_FALSE(connection_->rollback(trx));
    EXPECT_EQ(trx->Release(), 0);
    EXPECT_EQ(schema_->codes().size(), sent) << "an ended transaction sends no rollback when released";

    // The same after a rollback.
    trx = connection_->begin_transaction();
    EXPECT_TRUE(connection_->rollback(trx));
    // Rollback clears the handle just as commit does, so whichever comes first, both calls after
    // it answer false.
    EXPECT_EQ(trx->handle(), 0u);
    const std::size_t rolled_back = schema_->codes().size();
    EXPECT_FALSE(connection_->rollback(trx));
    EXPECT_FALSE(connection_->commit(trx));
    EXPECT_EQ(trx->Release(), 0);
    EXPECT_EQ(schema_->codes().size(), rolled_back);
}

// A transaction handed to a connection on another database is refused: its handle means nothing
// there, and the server would answer it as ended while it goes on. It stays usable where it began.
TEST_F(ConnectionTest, TransactionOfAnotherConnectionIsRefusedAndStaysUsable)
{
    constexpr const char16_t* other_path = u"/virtual/connection_other.map";
    // A second database with its own schema double, so requests that reach the wrong server are
    // counted apart from those that reach the right one.
    database_t other_database;
    other_database.open(other_path, nullptr, 0, 0, 0, 0);
    Schema* const other_schema = other_database.schema();
    ASSERT_NE(other_schema, nullptr);
    Connection* other = nullptr;
    create_connection(&other);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->open(ravel::str_t(other_path)));
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    for (const std::int32_t code : {request_commit, request_rollback}) {
        SCOPED_TRACE(code);
        // Takes the connection as an argument so that the same ending can be tried first on the
        // wrong connection and then on the right one.
        const auto end = [code](Connection& on, Trx* trx) {
            return code == request_commit ? on.commit(trx) : on.rollback(trx);
        };
        Trx* trx = connection_->begin_transaction();
        const std::uint32_t handle = trx->handle();
        const std::size_t sent = other_schema->codes().size();
        // Taken anew in each pass: in the second, ended() already holds the commit of the first,
        // so the base is 1 and not 0.
        const std::size_t ended = schema_->ended().size();
        // This raises, unlike a null or ended transaction, which just answers false. The checks
        // below show that the refusal comes before anything is sent and leaves the handle in
        // place.
        EXPECT_EQ(raised([&] { end(*other, trx); }), "Transaction of another connection");
        EXPECT_EQ(other_schema->codes().size(), sent);
        EXPECT_EQ(trx->handle(), handle);
        EXPECT_EQ(schema_->ended().size(), ended);
        EXPECT_TRUE(end(*connection_, trx));
        ASSERT_EQ(schema_->ended().size(), ended + 1);
        EXPECT_EQ(schema_->ended().back(), std::make_pair(code, handle));
        EXPECT_EQ(trx->Release(), 0);
    }
    // Reaching 0 also shows that the refused calls left no reference on the other connection.
    EXPECT_EQ(other->Release(), 0);
    EXPECT_TRUE(other_database.close());
}

// A begin is sent without a transaction even while one is current; the new one is stamped into
// the requests after it.
TEST_F(ConnectionTest, BeginIsSentWithoutTheCurrentTransaction)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    Trx* first = connection_->begin_transaction();
    Trx* second = connection_->begin_transaction();
    // The handles must differ, or the last check could not tell which transaction was stamped.
    ASSERT_NE(first->handle(), second->handle());
    EXPECT_TRUE(connection_->set_table_text(u"t", u"x"));
    // Guards the iterator arithmetic below, since end() - 3 is undefined on a shorter vector.
    ASSERT_GE(schema_->transactions().size(), 3u);
    // The last three entries belong to the two begins and set_table_text. The middle 0 is the one
    // that matters: the second begin was sent while the first transaction was current.
    const std::vector<std::uint32_t> last(schema_->transactions().end() - 3, schema_->transactions().end());
    EXPECT_EQ(last, (std::vector<std::uint32_t>{0, 0, second->handle()}));
    // The first transaction is released while the second is current; either can go without waiting
    // for the other.
    EXPECT_EQ(first->Release(), 0);
    EXPECT_EQ(second->Release(), 0);
}

// A begin the server refuses raises and leaves the current transaction as it was: later requests
// still carry it.
TEST_F(ConnectionTest, RefusedBeginKeepsTheCurrentTransaction)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    Trx* trx = connection_->begin_transaction();
    // Armed after the first begin has succeeded, so it is the second one that meets the error.
    schema_->fail_with_engine_error(request_begin_trx);
    EXPECT_EQ(raised([&] { connection_->begin_transaction(); }), "server failure");
    EXPECT_EQ(connection_->current_trx(), trx->handle());
    EXPECT_EQ(trx->Release(), 0);
}

// A released transaction whose rollback the server refuses with an engine error is still freed;
// the error is reported on the standard error stream and goes no further.
TEST_F(ConnectionTest, ReleasedTransactionWhoseRollbackFailsIsStillFreed)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    Trx* trx = connection_->begin_transaction();
    schema_->fail_with_engine_error(request_rollback);
    ::testing::internal::CaptureStderr();
    // Has to run while the standard error stream is captured, because the message is written
    // during the release.
    EXPECT_EQ(trx->Release(), 0);
    const std::string diagnostic = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostic.find("Rollback of a released transaction failed"), std::string::npos) << diagnostic;
    EXPECT_EQ(schema_->codes().back(), request_rollback);
    // The 2 is the fixture's reference plus this probe; 3 would mean that the transaction had kept
    // its own. The Release below takes the probe back.
    EXPECT_EQ(connection_->AddRef(), 2) << "the transaction's reference went";
    connection_->Release();
}

}  // namespace
