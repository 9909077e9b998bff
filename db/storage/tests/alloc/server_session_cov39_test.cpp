// Linking a transaction to a session with each allocation failing in turn: a link that fails
// leaves the transaction linked nowhere, so a transaction made later at the same address (the
// allocator hands a freed block out again) can still be linked.
#include "db/storage/server_session.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace kvd;

namespace {

using alloc_sweep::ran_out;

// Only its address is linked: the session never reads the transaction.
server_trx_t* address_of_a_transaction()
{
    static std::uint64_t block[4];
    return reinterpret_cast<server_trx_t*>(block);
}

TEST(ServerSessionAlloc, FailedLinkLeavesTheTransactionFree)
{
    server_trx_t* const trx = address_of_a_transaction();
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        server_session_t session(nullptr);
        const bool failed = ran_out(n, [&] { session.add_transaction(trx); }, used);
        if (failed) {
            EXPECT_FALSE(session.has_transaction(trx)) << where;
            EXPECT_TRUE(session.transactions().empty()) << where;
            // Another session takes the address: nothing holds it.
            server_session_t other(nullptr);
            std::string raised;
            try {
                other.add_transaction(trx);
            } catch (const char* text) {
                raised = text;
            }
            EXPECT_EQ(raised, "") << where;
            EXPECT_TRUE(other.remove_transaction(trx)) << where;
        } else {
            EXPECT_TRUE(session.has_transaction(trx)) << where;
            EXPECT_TRUE(session.remove_transaction(trx)) << where;
        }
        return failed;
    });
}

}  // namespace
