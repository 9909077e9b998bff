// A client transaction begun while memory runs out at each allocation in turn: a begin that
// fails leaves no transaction open on the server and no reference on the connection, so every
// transaction the server holds is one the client can end, and the connection closes at the end.
// A begin that succeeds hands back a transaction the server holds, never one of handle 0, which
// names no transaction and would have its changes written at once.
#include "../client_test_support.h"
#include "core/tests/alloc_support/failing_new.h"

#include <functional>

using namespace kvd;

namespace {

class BeginTransactionAlloc : public client_test::ClientTest {
protected:
    // Begins with the n-th allocation from now failing (through `fail`, -1 turning it off), for
    // every n until a begin uses fewer allocations (counted by `made`).
    void sweep(const std::function<void(std::int64_t)>& fail, const std::function<std::int64_t()>& made)
    {
        connect();
        const std::size_t before = schema_->trx_count();
        std::int64_t failed = 0;
        for (std::int64_t n = 0; n < 100000; ++n) {
            const std::int64_t start = made();
            fail(n);
            Trx* trx = nullptr;
            try {
                trx = connection_->begin_transaction();
            } catch (...) {
                ++failed;
            }
            fail(-1);
            const std::int64_t used = made() - start;
            ASSERT_EQ(schema_->trx_count(), before + (trx != nullptr ? 1 : 0)) << "allocation " << n;
            if (trx != nullptr) {
                EXPECT_NE(trx->handle(), 0u) << "allocation " << n;
                EXPECT_TRUE(connection_->commit(trx)) << "allocation " << n;
                trx->Release();
            }
            ASSERT_EQ(schema_->trx_count(), before) << "allocation " << n;
            if (HasFailure() || used <= n)
                break;
        }
        EXPECT_GT(failed, 0);
        // Only the test's own reference is left: the connection goes when it is let go of.
        Connection* connection = connection_.get();
        connection->AddRef();
        EXPECT_EQ(connection->Release(), 1);
    }
};

TEST_F(BeginTransactionAlloc, AFailedBeginLeavesNothingOpen)
{
    sweep(alloc_test::fail_allocation_in, alloc_test::allocations_made);
}

// The C heap holds the request's list: a begin whose request cannot be built raises.
TEST_F(BeginTransactionAlloc, ABeginWhoseRequestCannotBeBuiltRaises)
{
    // An arena tries twice before it gives up.
    sweep([](std::int64_t n) { alloc_test::fail_heap_allocation_in(n, 2); }, alloc_test::heap_allocations_made);
}

}  // namespace
