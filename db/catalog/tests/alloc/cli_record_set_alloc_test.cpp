// Client record sets while memory runs out at each allocation in turn: a select opened, each of
// its rows fetched (numbers, texts, shapes and a photo read through its stream), selects by
// extent and by ids, and a transaction's record sets let go with the transaction. A failure
// raises the out-of-memory error, the record set in hand reads every row again afterwards, and
// once it is let go no server cursor, stream or transaction is left open.
#include "cli_alloc_support.h"

using namespace kvd;

namespace {

class CliRecordSetAlloc : public cli_alloc::SitesMap {
protected:
    void SetUp() override
    {
        SitesMap::SetUp();
        build();
        table_.reset(connection_->table(u"sites"));
        ASSERT_TRUE(table_);
        ref_ptr_t<IQuery> query(table_->new_select());
        ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
        all_rows_ = rows_text(*rows);
        ASSERT_NE(all_rows_.find("1 -7 site A 100.000000 100.000000 photo;"), std::string::npos) << all_rows_;
        rows.reset();
        ASSERT_EQ(schema_->cursor_count(), 0u);
    }
    void TearDown() override
    {
        table_.reset();
        SitesMap::TearDown();
    }

    // The object ids and numbers of the rows of rows_text, as "id n;" each.
    static std::string keys_of(const std::string& rows)
    {
        std::string out;
        std::size_t start = 0;
        for (std::size_t end = rows.find(';'); end != std::string::npos; end = rows.find(';', start)) {
            const std::string row = rows.substr(start, end - start);
            const std::size_t second = row.find(' ', row.find(' ') + 1);
            out += row.substr(0, second) + ";";
            start = end + 1;
        }
        return out;
    }

    // Sweeps a select made by `make` (which opens its server cursor): its execute, then every
    // row fetch. `expected` is what the whole record set reads; `restarts`: whether executing
    // it again starts from the first row (a plain select) rather than going on.
    void sweep_select(const std::function<IQuery*()>& make, const std::string& expected, bool restarts)
    {
        ref_ptr_t<IQuery> query(make());
        ref_ptr_t<IRecordSet> rows;
        std::int64_t raised = cli_alloc::sweep(
            [] {}, [&] { rows.reset(query->execute(nullptr)); },
            [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
                if (outcome.raised) {
                    EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                    EXPECT_FALSE(rows);
                    EXPECT_EQ(schema_->cursor_count(), 0u) << "a select that failed to open leaves no cursor";
                    return;
                }
                ASSERT_TRUE(rows);
                EXPECT_EQ(rows_text(*rows), expected);
                rows.reset();
                EXPECT_EQ(schema_->cursor_count(), 0u);
            });
        std::string read;
        raised += cli_alloc::sweep(
            [&] {
                read.clear();
                rows.reset(query->execute(nullptr));
            },
            [&] { read = rows_text(*rows); },
            [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
                if (outcome.raised) {
                    EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                } else {
                    // A text or shape the server could not copy for the reply comes back empty.
                    EXPECT_EQ(keys_of(read), keys_of(expected));
                }
                // The record set in hand reads every row again.
                if (restarts) {
                    EXPECT_EQ(rows_text(*rows), expected);
                }
                rows.reset();
                EXPECT_EQ(schema_->cursor_count(), 0u) << "letting it go closes its cursor and streams";
            });
        EXPECT_GT(raised, 0);
    }

    ref_ptr_t<ITable> table_;
    std::string all_rows_;
};

TEST_F(CliRecordSetAlloc, SelectOpenAndEachRowFetch)
{
    sweep_select([&] { return table_->new_select(); }, all_rows_, true);
}

TEST_F(CliRecordSetAlloc, SelectByExtent)
{
    ravel::bbox_t box;
    box.state = ravel::bbox_t::finite;
    box.xmin = 50, box.ymin = 50, box.xmax = 300, box.ymax = 300;
    sweep_select([&] { return table_->new_spatial_select(box); },
                 "1 -7 site A 100.000000 100.000000 photo;2 40 site B 200.000000 250.000000;", false);
}

TEST_F(CliRecordSetAlloc, SelectByIds)
{
    const std::int64_t ids[] = {5, 1, 3};
    sweep_select([&] { return table_->new_select_by_ids(ids, 3); },
                 "5 3 site E 900.000000 50.000000;1 -7 site A 100.000000 100.000000 photo;", false);
}

// A transaction with a select and a write record set in it, let go: first the record sets, then
// the transaction (which rolls it back), each allocation failing in turn. Letting go raises
// nothing, the connection's other objects go on working, and whatever the failed releases left
// (a cursor whose close, or a transaction whose rollback, could not be sent) is ended with the
// session when the connection closes.
TEST_F(CliRecordSetAlloc, TransactionsRecordSetsReleased)
{
    const std::size_t transactions = schema_->trx_count();
    ref_ptr_t<Connection> c;
    Trx* trx = nullptr;
    ref_ptr_t<IRecordSet> rows;
    ref_ptr_t<IRecordSet> writes;
    cli_alloc::sweep(
        [&] {
            c = another_connection();
            ref_ptr_t<ITable> sites(c->table(u"sites"));
            ref_ptr_t<IQuery> select(sites->new_select());
            ref_ptr_t<IQuery> insert(sites->new_insert_query());
            trx = c->begin_transaction();
            rows.reset(select->execute(trx));
            writes.reset(insert->execute(trx));
            ASSERT_TRUE(rows->execute(false));
            ASSERT_EQ(schema_->cursor_count(), 3u) << "the select, the first row's photo stream and the write";
        },
        [&] {
            rows.reset();
            writes.reset();
            Trx* released = trx;
            trx = nullptr;
            released->Release();
        },
        [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
            EXPECT_FALSE(outcome.raised) << "letting go raises nothing";
            ref_ptr_t<ITable> sites(c->table(u"sites"));
            ref_ptr_t<IQuery> select(sites->new_select());
            ref_ptr_t<IRecordSet> again(select->execute(nullptr));
            EXPECT_EQ(rows_text(*again), all_rows_);
            again.reset();
            select.reset();
            sites.reset();
            c.reset();
            EXPECT_EQ(schema_->cursor_count(), 0u) << "no cursor outlives the session";
            EXPECT_EQ(schema_->trx_count(), transactions) << "no transaction outlives the session";
        });
}

}  // namespace
