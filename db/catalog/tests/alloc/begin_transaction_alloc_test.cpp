// A client transaction begun while memory runs out at each allocation in turn: a begin that
// fails leaves no transaction open on the server and no reference on the connection, so every
// transaction the server holds is one the client can end, and the connection closes at the end.
#include "../client_test_support.h"
#include "core/tests/alloc_support/failing_new.h"

using namespace kvd;

namespace {

class BeginTransactionAlloc : public client_test::ClientTest {};

TEST_F(BeginTransactionAlloc, AFailedBeginLeavesNothingOpen)
{
    connect();
    const std::size_t before = schema_->trx_count();
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        const std::int64_t start = alloc_test::allocations_made();
        alloc_test::fail_allocation_in(n);
        Trx* trx = nullptr;
        try {
            trx = connection_->begin_transaction();
        } catch (...) {
            ++failed;
        }
        alloc_test::fail_allocation_in(-1);
        const std::int64_t used = alloc_test::allocations_made() - start;
        ASSERT_EQ(schema_->trx_count(), before + (trx != nullptr ? 1 : 0)) << "allocation " << n;
        if (trx != nullptr) {
            EXPECT_TRUE(connection_->commit(trx)) << "allocation " << n;
            trx->Release();
        }
        ASSERT_EQ(schema_->trx_count(), before) << "allocation " << n;
        if (used <= n)
            break;
    }
    EXPECT_GT(failed, 0);
    // Only the test's own reference is left: the connection goes when it is let go of.
    Connection* connection = connection_.get();
    connection->AddRef();
    EXPECT_EQ(connection->Release(), 1);
}

}  // namespace
