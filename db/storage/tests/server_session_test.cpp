/*
 * Checks that a session is freed only through an owner that knows it, that a transaction belongs
 * to one session at a time, and that a handle table gives nonzero numbers which find their pointer
 * until removed. The sessions work with an owner double that is just a set of addresses, and with
 * transaction pointers that lead to no real object. The handle table is tested by itself.
 */
#include "db/storage/server_session.h"

#include "db/runtime/handle_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

using namespace kvd;

class owner_t final : public session_owner_t {
public:
    bool is_session(const server_session_t* session) const override { return sessions.count(session) != 0; }
    bool remove_session(server_session_t* session) override { return sessions.erase(session) != 0; }
    std::set<const server_session_t*> sessions;
};

// Stand-ins for server transactions: only their addresses are used.
server_trx_t* fake_trx(int i)
{
    // Gives distinct addresses for i from 0 to 3; the pointers must not be followed.
    static char storage[4];
    return reinterpret_cast<server_trx_t*>(&storage[i]);
}

TEST(ServerSession, TagReadsConnInMemory)
{
    server_session_t session(nullptr);
    std::uint32_t tag = server_session_t::tag_value;
    EXPECT_EQ(std::memcmp(&tag, "CONN", 4), 0);
    EXPECT_TRUE(session.has_tag());
}

TEST(ServerSession, CloseFreesOnlyARegisteredSession)
{
    owner_t owner;
    // On the heap because close deletes it, while the stranger on the stack must be refused and
    // left alone.
    auto* session = new server_session_t(nullptr);
    server_session_t stranger(nullptr);
    EXPECT_FALSE(server_session_t::close(&stranger, owner));
    EXPECT_FALSE(server_session_t::close(nullptr, owner));
    owner.sessions.insert(session);
    EXPECT_TRUE(server_session_t::close(session, owner));
    EXPECT_TRUE(owner.sessions.empty());
}

TEST(ServerSession, TransactionIsLinkedToOneSessionAtATime)
{
    server_session_t a(nullptr);
    server_session_t b(nullptr);
    a.add_transaction(fake_trx(0));
    a.add_transaction(fake_trx(1));
    EXPECT_TRUE(a.has_transaction(fake_trx(1)));
    try {
        b.add_transaction(fake_trx(0));
        FAIL() << "no error";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Busy trx in register");
    }
    EXPECT_FALSE(b.has_transaction(fake_trx(0)));
    // Only the session that lists a transaction can unlink it, so after this refusal a still has
    // it to remove.
    EXPECT_FALSE(b.remove_transaction(fake_trx(0)));
    EXPECT_TRUE(a.remove_transaction(fake_trx(0)));
    b.add_transaction(fake_trx(0));  // free again
    EXPECT_EQ(a.transactions().size(), 1u);
}

TEST(HandleTable, HandlesAreNonZeroAndLookedUpUntilRemoved)
{
    handle_table_t table;
    int x = 0, y = 0;
    const std::uint32_t hx = table.insert(&x);
    const std::uint32_t hy = table.insert(&y);
    EXPECT_NE(hx, 0u);
    EXPECT_NE(hx, hy);
    EXPECT_EQ(table.find(hx), &x);
    EXPECT_EQ(table.find(0), nullptr);
    EXPECT_EQ(table.find(hy + 1000), nullptr);  // never given
    EXPECT_EQ(table.remove(hx), &x);
    EXPECT_EQ(table.find(hx), nullptr);
    EXPECT_EQ(table.remove(hx), nullptr);
    const auto all = table.take_all();
    // The handle of x was removed above, so only y is left to take.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].second, &y);
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
