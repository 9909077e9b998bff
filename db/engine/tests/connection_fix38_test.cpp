#include "db/engine/connection.h"

#include "connection_fixture.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kvd;
using engine_test::raised;

constexpr const char16_t* db_path = u"/virtual/connection_fix38.map";

class ConnectionBeginReply : public engine_test::ConnectionFixture {
protected:
    ConnectionBeginReply() : ConnectionFixture(db_path) {}
};

// A begin reply that names no transaction (no handle, or handle 0) is a failed begin: it raises,
// makes no transaction object, takes no reference on the connection, and the transaction that
// was current stays current, so later requests still go into it.
TEST_F(ConnectionBeginReply, WithoutAUsableHandleIsAFailedBegin)
{
    const std::function<void(Schema&)> damage[] = {
        [](Schema& schema) { schema.reply_begin_without_handle(); },
        [](Schema& schema) { schema.reply_begin_with_handle_zero(); },
    };
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    Trx* held = connection_->begin_transaction();
    const std::uint32_t held_handle = held->handle();
    ASSERT_NE(held_handle, 0u);
    for (std::size_t i = 0; i < std::size(damage); ++i) {
        SCOPED_TRACE(i);
        damage[i](*schema_);
        EXPECT_EQ(raised([&] { connection_->begin_transaction(); }), "Catalogue reply could not be read");
        EXPECT_EQ(connection_->current_trx(), held_handle);
        EXPECT_EQ(connection_->AddRef(), 3) << "only the caller's and the held transaction's references";
        connection_->Release();
        arena_t arena;
        connection_->run(Schema::code_local_blob, {}, arena);
        EXPECT_EQ(schema_->transactions().back(), held_handle);
        EXPECT_TRUE(schema_->ended().empty()) << "nothing was ended";
    }
    // A begin answered whole works again afterwards.
    Trx* next = connection_->begin_transaction();
    EXPECT_NE(next->handle(), 0u);
    EXPECT_EQ(next->Release(), 0);
    EXPECT_EQ(held->Release(), 0);
    ASSERT_EQ(schema_->ended().size(), 2u);
    EXPECT_EQ(schema_->ended()[1], std::make_pair(std::int32_t{request_rollback}, held_handle));
}

}  // namespace
