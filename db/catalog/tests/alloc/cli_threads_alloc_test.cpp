// One thread running out of memory at each allocation in turn while it fetches tables,
// enumerates them and reads a select, and another thread meanwhile taking and letting go of the
// same connection's cached tables and making queries on them. The counts of references must
// stay balanced (the connection closes once both are done) and nothing is freed while in use.
// The second thread sends no requests: one connection's requests are not made from two threads
// at once.
#include "cli_alloc_support.h"

#include <atomic>
#include <thread>

using namespace kvd;

namespace {

class CliThreadsAlloc : public cli_alloc::SitesMap {};

TEST_F(CliThreadsAlloc, SweepingThreadAndAThreadSharingTheCachedTables)
{
    build();
    ref_ptr_t<Connection> c = another_connection();
    std::string expected_rows;
    std::string sites_text;
    {
        ref_ptr_t<ITable> sites(c->table(u"sites"));
        ASSERT_TRUE(sites);
        sites_text = table_text(*sites);
        ref_ptr_t<IQuery> query(sites->new_select());
        ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
        expected_rows = rows_text(*rows);
    }
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread sharer([&] {
        while (!done.load()) {
            // Cached since the first fetch: handed out without a request.
            ref_ptr_t<ITable> sites(c->table(u"sites"));
            if (!sites) {
                ++wrong;
                continue;
            }
            if (table_text(*sites) != sites_text)
                ++wrong;
            ref_ptr_t<IQuery> query(sites->new_select());
            ref_ptr_t<IQuery> ids(sites->new_select_by_ids(nullptr, 0));
            ref_ptr_t<Connection> owner(query->connection());
            if (owner.get() != c.get())
                ++wrong;
        }
    });
    std::int64_t raised = 0;
    {
        ref_ptr_t<IEnum> items;
        ref_ptr_t<IRecordSet> rows;
        raised = cli_alloc::sweep(
            [&] {
                items.reset();
                rows.reset();
            },
            [&] {
                items.reset(c->tables(nullptr));
                ref_ptr_t<ITable> sites(c->table(u"sites"));
                ref_ptr_t<IQuery> query(sites->new_select());
                rows.reset(query->execute(nullptr));
                rows_text(*rows);
            },
            [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
                if (outcome.raised) {
                    EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                }
                if (rows) {
                    EXPECT_EQ(rows_text(*rows), expected_rows);
                }
            });
    }
    done = true;
    sharer.join();
    EXPECT_GT(raised, 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(schema_->cursor_count(), 0u);
    c.reset();
    EXPECT_EQ(sessions(), 1u) << "only the fixture's own connection is left";
}

}  // namespace
