// Client requests while memory runs out, each allocation failing in turn (those of the C++ heap
// and those of the C heap the request arenas take their blocks from).
//
// Record sets and transactions let go: letting go raises nothing and ends what it names on the
// server: once the release is over, the server holds no cursor or transaction of it, another
// transaction of the same connection commits, and a reopened map reads every value.
//
// Requests whose list cannot be built whole: they raise "out of memory" and send nothing, never
// a list with an item missing, which the server would answer as another request (a table by a
// null name is no table; a select missing ids reads other rows).
#include "cli_alloc_support.h"

#include "db/storage/server_session.h"

#include <functional>

using namespace kvd;

namespace {

enum class heap_t { cxx, c };

// Runs `action` with its n-th allocation of the heap failing; answers how many allocations of
// that heap it made.
std::int64_t run_failing(heap_t heap, std::int64_t n, const std::function<void()>& action)
{
    const bool cxx = heap == heap_t::cxx;
    const std::int64_t start = cxx ? alloc_test::allocations_made() : alloc_test::heap_allocations_made();
    if (cxx)
        alloc_test::fail_allocation_in(n);
    else
        alloc_test::fail_heap_allocation_in(n, 2);  // an arena asks twice
    action();
    alloc_test::fail_allocation_in(-1);
    alloc_test::fail_heap_allocation_in(-1);
    return (cxx ? alloc_test::allocations_made() : alloc_test::heap_allocations_made()) - start;
}

class ClientReleaseAlloc : public cli_alloc::SitesMap {
protected:
    void SetUp() override
    {
        SitesMap::SetUp();
        build();
        ref_ptr_t<ITable> sites(connection_->table(u"sites"));
        ref_ptr_t<IQuery> select(sites->new_select());
        ref_ptr_t<IRecordSet> rows(select->execute(nullptr));
        all_rows_ = rows_text(*rows);
        ASSERT_NE(all_rows_.find("1 -7 site A"), std::string::npos) << all_rows_;
    }

    // The objects one round lets go: a connection of its own, a transaction, and in it a select
    // of "sites" (its first row read, with the photo's stream) and an insert into "plain"; a
    // select of "sites" outside it.
    struct objects_t {
        ref_ptr_t<Connection> connection;
        Trx* trx = nullptr;  // one reference, the round's
        ref_ptr_t<IRecordSet> rows_in_trx;
        ref_ptr_t<IRecordSet> writes;
        ref_ptr_t<IRecordSet> rows_alone;

        void release_trx()
        {
            Trx* released = trx;
            trx = nullptr;
            if (released != nullptr)
                released->Release();
        }
    };

    void make(objects_t& o)
    {
        o.connection = another_connection();
        ref_ptr_t<ITable> sites(o.connection->table(u"sites"));
        ref_ptr_t<IQuery> select(sites->new_select());
        ref_ptr_t<ITable> plain(o.connection->table(u"plain"));
        ref_ptr_t<IQuery> insert(plain->new_insert_query());
        o.trx = o.connection->begin_transaction();
        o.writes.reset(insert->execute(o.trx));
        o.rows_alone.reset(select->execute(nullptr));
        ASSERT_TRUE(o.rows_alone->execute(false));
        o.rows_in_trx.reset(select->execute(o.trx));
        ASSERT_TRUE(o.rows_in_trx->execute(false));
        // Each select with its first row's photo stream, and the insert.
        ASSERT_EQ(schema_->cursor_count(), 5u);
        ASSERT_EQ(schema_->trx_count(), 1u);
    }

    // Sweeps `release` (which lets go of some of the objects, after `before` let go of others
    // with memory to spare) over both heaps; after it, the server must hold `cursors` cursors
    // and `transactions` transactions.
    void sweep(const std::function<void(objects_t&)>& before, const std::function<void(objects_t&)>& release,
               std::size_t cursors, std::size_t transactions)
    {
        for (const heap_t heap : {heap_t::cxx, heap_t::c}) {
            SCOPED_TRACE(heap == heap_t::cxx ? "operator new" : "malloc");
            for (std::int64_t n = 0; n < 100000; ++n) {
                SCOPED_TRACE("allocation " + std::to_string(n));
                objects_t o;
                make(o);
                if (HasFatalFailure())
                    return;
                before(o);
                bool raised = false;
                const std::int64_t used = run_failing(heap, n, [&] {
                    try {
                        release(o);
                    } catch (...) {
                        raised = true;
                    }
                });
                EXPECT_FALSE(raised) << "letting go raises nothing";
                EXPECT_EQ(schema_->cursor_count(), cursors) << "every cursor let go is closed";
                EXPECT_EQ(schema_->trx_count(), transactions) << "a transaction let go is rolled back";
                // The connection goes on: another transaction of it commits.
                Trx* other = o.connection->begin_transaction();
                EXPECT_TRUE(o.connection->commit(other));
                other->Release();
                EXPECT_EQ(schema_->trx_count(), transactions);
                o.release_trx();
                o = objects_t();
                EXPECT_EQ(schema_->cursor_count(), 0u);
                EXPECT_EQ(schema_->trx_count(), 0u);
                if (HasFailure() || used <= n)
                    break;
            }
        }
        connection_->close();
        connection_.reset();
        reopen(schema_);
        connect();
        ref_ptr_t<ITable> sites(connection_->table(u"sites"));
        ref_ptr_t<IQuery> select(sites->new_select());
        ref_ptr_t<IRecordSet> rows(select->execute(nullptr));
        EXPECT_EQ(rows_text(*rows), all_rows_);
    }

    static void nothing(objects_t&) {}

    std::string all_rows_;
};

TEST_F(ClientReleaseAlloc, SelectOutsideATransaction)
{
    sweep(nothing, [](objects_t& o) { o.rows_alone.reset(); }, 3, 1);
}

TEST_F(ClientReleaseAlloc, SelectInATransaction)
{
    sweep(nothing, [](objects_t& o) { o.rows_in_trx.reset(); }, 4, 1);  // its stream goes with the transaction
}

TEST_F(ClientReleaseAlloc, WriteRecordSet)
{
    sweep(nothing, [](objects_t& o) { o.writes.reset(); }, 4, 1);
}

TEST_F(ClientReleaseAlloc, Transaction)
{
    sweep(
        [](objects_t& o) {
            o.rows_in_trx.reset();
            o.writes.reset();
        },
        [](objects_t& o) { o.release_trx(); }, 2, 0);
}

// The record sets hold the transaction: the last of them to go rolls it back.
TEST_F(ClientReleaseAlloc, TransactionWithItsRecordSets)
{
    sweep([](objects_t& o) { o.release_trx(); },
          [](objects_t& o) {
              o.rows_in_trx.reset();
              o.writes.reset();
          },
          2, 0);
}

// Sweeps the C heap's allocations (the request arenas' blocks) over `request`, after `setup`:
// each run raises "out of memory" or, once memory is back, `read` answers `expected`.
void sweep_request(const std::function<void()>& setup, const std::function<void()>& request,
                   const std::function<std::string()>& read, const std::string& expected)
{
    std::int64_t raised = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        setup();
        std::string error;
        const std::int64_t used = run_failing(heap_t::c, n, [&] {
            try {
                request();
            } catch (const char* text) {
                error = text;
            } catch (const std::bad_alloc&) {
                error = "out of memory";
            }
        });
        if (error.empty()) {
            EXPECT_EQ(read(), expected);
        } else {
            EXPECT_EQ(error, "out of memory");
            ++raised;
        }
        if (::testing::Test::HasFailure() || used <= n)
            break;
    }
    EXPECT_GT(raised, 0);
}

TEST_F(ClientReleaseAlloc, TableByNameNeverAsksForANullName)
{
    ref_ptr_t<Connection> c;
    ref_ptr_t<ITable> sites;
    sweep_request([&] { c = another_connection(); }, [&] { sites.reset(c->table(u"sites")); },
                  [&] { return sites ? std::string(sites->name().mb_str()) : std::string("(none)"); }, "sites");
}

// Enough ids that their pairs take a second arena block: the object ids of the rows read are
// those asked for.
TEST_F(ClientReleaseAlloc, SelectByIdsSendsEveryId)
{
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 60; ++i)
        ids.insert(ids.end(), {5, 1, 4, 2});
    ref_ptr_t<ITable> sites(connection_->table(u"sites"));
    ref_ptr_t<IQuery> query(sites->new_select_by_ids(ids.data(), static_cast<std::int32_t>(ids.size())));
    ref_ptr_t<IRecordSet> rows;
    const auto read_ids = [&] {
        std::string out;
        for (bool more = rows->execute(false); more; more = rows->next())
            out += std::to_string(rows->value(0)->Get<std::int64_t>()) + " ";
        rows.reset();
        return out;
    };
    std::string expected;
    for (const std::int64_t id : ids)
        expected += std::to_string(id) + " ";
    sweep_request([] {}, [&] { rows.reset(query->execute(nullptr)); }, read_ids, expected);
}

// A photo kept in pages, read through its stream: each fetch's request list is built in the
// connection's arena.
TEST_F(ClientReleaseAlloc, PhotoStreamFetchNeverSendsAnEmptyRequest)
{
    ref_ptr_t<ITable> sites(connection_->table(u"sites"));
    ref_ptr_t<IQuery> query(sites->new_select());
    ref_ptr_t<IRecordSet> rows;
    std::vector<std::uint8_t> read;
    sweep_request(
        [&] {
            rows.reset(query->execute(nullptr));
            ASSERT_TRUE(rows->execute(false));
            read.clear();
        },
        [&] {
            blob_io_t stream = rows->value(4)->Get<blob_io_t>();
            read = cli_alloc::read_stream(stream);
        },
        [&] {
            rows.reset();
            return read == photo_expected() ? std::string("photo") : "photo of " + std::to_string(read.size()) + " bytes";
        },
        "photo");
}

// A connection closed while memory runs out ends its server session: the disconnect goes from a
// list that needs no memory.
TEST_F(ClientReleaseAlloc, CloseEndsTheSession)
{
    const std::size_t sessions = schema_->session_count();
    for (const heap_t heap : {heap_t::cxx, heap_t::c}) {
        for (std::int64_t n = 0; n < 100000; ++n) {
            SCOPED_TRACE(std::string(heap == heap_t::cxx ? "operator new" : "malloc") + ", allocation " +
                         std::to_string(n));
            ref_ptr_t<Connection> c = another_connection();
            ASSERT_EQ(schema_->session_count(), sessions + 1);
            bool closed = false;
            const std::int64_t used = run_failing(heap, n, [&] { closed = c->close(); });
            EXPECT_TRUE(closed);
            EXPECT_FALSE(c->connected());
            EXPECT_EQ(schema_->session_count(), sessions) << "the session ended with the close";
            if (HasFailure() || used <= n)
                break;
        }
    }
}

// A transaction a session could not take for want of memory is not left registered as linked:
// the address can join a session again (a later transaction made there would be refused "Busy
// trx in register").
TEST(ServerSessionAlloc, ATransactionNotTakenIsNotLeftLinked)
{
    static char place;
    auto* trx = reinterpret_cast<server_trx_t*>(&place);
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        server_session_t session(nullptr);
        bool ran_out = false;
        const std::int64_t used = run_failing(heap_t::cxx, n, [&] {
            try {
                session.add_transaction(trx);
            } catch (const std::bad_alloc&) {
                ran_out = true;
            }
        });
        failed += ran_out ? 1 : 0;
        EXPECT_EQ(session.has_transaction(trx), !ran_out);
        server_session_t other(nullptr);
        if (!ran_out) {
            EXPECT_TRUE(session.remove_transaction(trx));
        }
        EXPECT_NO_THROW(other.add_transaction(trx));
        EXPECT_TRUE(other.remove_transaction(trx));
        if (HasFailure() || used <= n)
            break;
    }
    EXPECT_GT(failed, 0);
}

}  // namespace
