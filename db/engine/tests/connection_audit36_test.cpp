// A commit or rollback the server refuses (a commit that cannot be written, say) leaves the
// transaction as it was on the server: the client's transaction object keeps its handle, so
// that the caller can roll it back or commit it again, and releasing it rolls it back. With
// the handle cleared the transaction would stay open until the connection closes, and the
// connection's later requests, which still name it, would go into a transaction nothing ends.
// On a closed connection an end sends nothing and changes nothing.
#include "db/engine/connection.h"

#include "connection_fixture.h"
#include "db/engine/request.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace {

using namespace kvd;
using engine_test::raised;

constexpr const char16_t* db_path = u"/virtual/connection_audit36.map";

class ConnectionAudit36 : public engine_test::ConnectionFixture {
protected:
    ConnectionAudit36() : ConnectionFixture(db_path) {}
};

TEST_F(ConnectionAudit36, RefusedEndLeavesTheTransactionToBeEndedAgain)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    for (const std::int32_t refused : {std::int32_t{request_commit}, std::int32_t{request_rollback}}) {
        SCOPED_TRACE(refused);
        Trx* trx = connection_->begin_transaction();
        const std::uint32_t handle = trx->handle();
        ASSERT_NE(handle, 0u);
        schema_->fail_with_engine_error(refused);
        EXPECT_EQ(raised([&] {
                      refused == request_commit ? connection_->commit(trx) : connection_->rollback(trx);
                  }),
                  "server failure");
        EXPECT_EQ(trx->handle(), handle) << "the transaction can no longer be ended";
        EXPECT_EQ(connection_->current_trx(), handle);
        // Ended the second time; a third end sends nothing.
        EXPECT_TRUE(refused == request_commit ? connection_->commit(trx) : connection_->rollback(trx));
        ASSERT_FALSE(schema_->ended().empty());
        EXPECT_EQ(schema_->ended().back(), std::make_pair(refused, handle));
        const std::size_t sent = schema_->codes().size();
        EXPECT_FALSE(connection_->commit(trx));
        EXPECT_EQ(schema_->codes().size(), sent);
        EXPECT_EQ(trx->Release(), 0);
    }
    // Released after a refused commit, the transaction is rolled back.
    Trx* trx = connection_->begin_transaction();
    const std::uint32_t handle = trx->handle();
    schema_->fail_with_engine_error(request_commit);
    EXPECT_EQ(raised([&] { connection_->commit(trx); }), "server failure");
    EXPECT_EQ(trx->Release(), 0);
    ASSERT_FALSE(schema_->ended().empty());
    EXPECT_EQ(schema_->ended().back(), std::make_pair(std::int32_t{request_rollback}, handle));
}

// On a closed connection an end sends nothing and leaves the transaction as it is.
TEST_F(ConnectionAudit36, EndOnAClosedConnectionLeavesTheTransactionAsItIs)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    Trx* trx = connection_->begin_transaction();
    const std::uint32_t handle = trx->handle();
    ASSERT_TRUE(connection_->close());
    const std::size_t sent = schema_->codes().size();
    EXPECT_FALSE(connection_->commit(trx));
    EXPECT_FALSE(connection_->rollback(trx));
    EXPECT_EQ(trx->handle(), handle);
    EXPECT_EQ(schema_->codes().size(), sent);
    EXPECT_EQ(trx->Release(), 0);
}

}  // namespace
