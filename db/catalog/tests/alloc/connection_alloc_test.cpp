// A client connection to the schema with each allocation failing in turn: its open, a
// transaction's commit and rollback, and its close. After each failure the server holds only
// sessions and transactions the client can still end, the connection is either open and usable
// or closed, and nothing leaks (LeakSanitizer runs at exit).
#include "../client_test_support.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <cstdint>
#include <string>

using namespace kvd;

namespace {

using alloc_sweep::no_failing_t;
using alloc_sweep::ran_out;

class ConnectionAlloc : public client_test::ClientTest {
protected:
    // Sweeps the step, running `prepare` before and `check` after each attempt. With `quiet`, the
    // step passes on no failure of its own (it drops them).
    template <class Prepare, class Step, class Check>
    void sweep(Prepare prepare, Step step, Check check, bool quiet = false)
    {
        no_failing_t guard;
        std::int64_t failed = 0;
        for (std::int64_t n = 0; n < 100000; ++n) {
            prepare();
            std::int64_t used = 0;
            failed += ran_out(n, step, used);
            check("allocation " + std::to_string(n));
            if (HasFailure() || used <= n)
                break;
        }
        EXPECT_TRUE(quiet || failed > 0);
    }
};

TEST_F(ConnectionAlloc, Open)
{
    const ravel::str_t path(file_.c_str());
    connection_.reset(new Connection());
    bool opened = false;
    const char* raised = nullptr;
    sweep([&] { opened = false, raised = nullptr; },
          [&] {
              try {
                  opened = connection_->open(path);
              } catch (const char* text) {
                  raised = text;
              }
          },
          [&](const std::string& where) {
              // Running out of memory is told as such (the server's reply says "out of memory"),
              // never as another failure.
              EXPECT_TRUE(raised == nullptr || std::string(raised) == "out of memory") << where << ": " << raised;
              EXPECT_EQ(connection_->connected(), opened) << where;
              EXPECT_EQ(schema_->session_count(), opened ? 1u : 0u) << where;
              if (connection_->connected()) {
                  Trx* trx = connection_->begin_transaction();
                  EXPECT_TRUE(connection_->commit(trx)) << where;
                  trx->Release();
                  EXPECT_TRUE(connection_->close()) << where;
              }
              EXPECT_EQ(schema_->session_count(), 0u) << where;
          });
}

TEST_F(ConnectionAlloc, CommitAndRollback)
{
    connect();
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        Trx* trx = nullptr;
        sweep([&] { trx = connection_->begin_transaction(); },
              [&] { commit ? connection_->commit(trx) : connection_->rollback(trx); },
              [&](const std::string& where) {
                  // Ended, or still open on both sides with its handle, to be ended again.
                  EXPECT_EQ(schema_->trx_count(), trx->handle() != 0 ? 1u : 0u) << where;
                  connection_->rollback(trx);
                  EXPECT_EQ(trx->Release(), 0) << where;
                  EXPECT_EQ(schema_->trx_count(), 0u) << where;
                  EXPECT_TRUE(connection_->connected()) << where;
              });
    }
}

// A table fetched, then all tables enumerated, each kept in the connection's cache: after a failure the table is cached
// whole or not at all, and the connection's end frees it (a table left with a reference nobody
// holds would keep the connection, and its session, for ever).
TEST_F(ConnectionAlloc, CachedTable)
{
    const column_info_t columns[] = {catalog_test::column(u"v", column_int)};
    schema_->create_table(nullptr, u"t", 1, columns, nullptr);
    Connection* connection = nullptr;
    const char* raised = nullptr;
    sweep(
        [&] {
            connection = new Connection();
            ASSERT_TRUE(connection->open(ravel::str_t(file_.c_str())));
        },
        [&] {
            try {
                ITable* table = connection->table(u"t");
                if (table != nullptr)
                    table->Release();
                IEnum* all = connection->tables(nullptr);
                if (all != nullptr)
                    all->Release();
            } catch (const char* text) {
                raised = text;
            }
        },
        [&](const std::string& where) {
            EXPECT_TRUE(raised == nullptr || std::string(raised) == "out of memory") << where << ": " << raised;
            raised = nullptr;
            ref_ptr_t<ITable> again(connection->table(u"t"));
            EXPECT_TRUE(again) << where;
            again.reset();
            connection->close();
            EXPECT_EQ(connection->Release(), 0) << where;
            EXPECT_EQ(schema_->session_count(), 0u) << where;
        });
}

TEST_F(ConnectionAlloc, Close)
{
    const ravel::str_t path(file_.c_str());
    connection_.reset(new Connection());
    bool closed = false;
    sweep(
        [&] {
            closed = false;
            ASSERT_TRUE(connection_->open(path));
            connection_->begin_transaction()->Release();
        },
        [&] { closed = connection_->close(); },
        [&](const std::string& where) {
            if (!closed && connection_->connected()) {
                EXPECT_TRUE(connection_->close()) << where;
            }
            EXPECT_FALSE(connection_->connected()) << where;
            EXPECT_EQ(schema_->session_count(), 0u) << where;
            EXPECT_EQ(schema_->trx_count(), 0u) << where;
        },
        true);
}

}  // namespace
