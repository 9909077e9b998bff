#include "db/engine/connection.h"

#include "connection_fixture.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace kvd;
using engine_test::raised;

class ConnectionMut38 : public engine_test::ConnectionFixture {
protected:
    ConnectionMut38() : ConnectionFixture(u"/virtual/connection.map") {}
};

// A begin the server refuses leaves no transaction object behind that names one: letting it go
// sends nothing, so the transaction already open (whatever its handle) goes on untouched.
TEST_F(ConnectionMut38, RefusedBeginSendsNothingMoreAndEndsNothing)
{
    ASSERT_TRUE(connection_->open(ravel::str_t(u"/virtual/connection.map")));
    Trx* held = connection_->begin_transaction();
    ASSERT_NE(held->handle(), 0u);
    schema_->fail_with_engine_error(request_begin_trx);
    const std::size_t before = schema_->codes().size();
    EXPECT_EQ(raised([&] { connection_->begin_transaction(); }), "server failure");
    EXPECT_EQ(schema_->codes().size(), before + 1) << "the begin only";
    EXPECT_TRUE(schema_->ended().empty());
    EXPECT_TRUE(connection_->commit(held));
    EXPECT_EQ(held->Release(), 0);
}

}  // namespace
