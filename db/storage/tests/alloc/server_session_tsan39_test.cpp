// A session's transaction list running out of memory while a transaction joins it: the
// transaction is refused whole, so the process-wide set of linked transactions does not keep it.
// Kept there, any later transaction the heap places at the same address (freed memory is soon
// reused outside the sanitizers' quarantine) would be refused as "Busy trx in register".
#include "core/tests/alloc_support/alloc_sweep.h"
#include "db/storage/server_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace kvd;

namespace {

TEST(ServerSessionAlloc, TransactionRefusedForWantOfMemoryCanJoinAgain)
{
    // Only its address is kept: a stand-in for a transaction freed and made again at one place.
    alignas(std::max_align_t) unsigned char place[64] = {};
    auto* trx = reinterpret_cast<server_trx_t*>(place);
    std::int64_t refused = 0;
    alloc_test::for_each_round([&](std::int64_t n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        server_session_t session(nullptr);  // fresh each round: an empty list must grow
        const alloc_test::failing_run_t run = alloc_test::run_failing(n, [&] { session.add_transaction(trx); });
        if (run.raised()) {
            ++refused;
            EXPECT_TRUE(run.out_of_memory) << run.text;
            EXPECT_FALSE(session.has_transaction(trx));
            session.add_transaction(trx);  // raises "Busy trx in register" when the set kept it
        }
        EXPECT_TRUE(session.has_transaction(trx));
        EXPECT_TRUE(session.remove_transaction(trx));
        return run.reached(n) && !::testing::Test::HasFailure();
    });
    EXPECT_GT(refused, 0);
}

}  // namespace
