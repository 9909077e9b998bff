// Sessions of one database on several threads, each with its own connection, as the server's
// clients and the drawing threads use one map: one session changes the catalogue in transactions
// it commits or rolls back (index fills, table and column texts), a checkpoint runs beside it,
// and readers select every row, select by extent through the spatial index, select by ids and
// read the table's description all the while. Each reader must see the committed rows whole
// every time, and what stays after reopening is what was committed.
#include "client_test_support.h"

#include "db/engine/connection.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kvd;

namespace {

using client_test::text_of;

using catalog_test::faults_t;

std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

class SessionsOnThreads : public client_test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        query_test::write_roads(*schema_);
        reopen(schema_);
        // The spatial index every extent select walks, filled by the server from the rows.
        connect();
        const char16_t* geom[] = {u"geom"};
        ASSERT_TRUE(connection_->create_index(u"roads", 1, geom, u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=16;"));
    }

    static ref_ptr_t<Connection> connected(const std::u16string& file)
    {
        ref_ptr_t<Connection> c(new Connection());
        c->open(ravel::str_t(file.c_str()));
        return c;
    }

    // Every row of the roads as the reader sees them, checked against what write_roads wrote.
    static void check_rows(Connection& c, const std::string& who, faults_t& faults)
    {
        ref_ptr_t<ITable> roads(c.table(u"roads"));
        if (!roads) {
            faults.add(who + ": no roads");
            return;
        }
        {
            ref_ptr_t<IQuery> query(roads->new_select());
            const char16_t* list[] = {u"$OBJECTID$", u"n", u"name"};
            query->set_columns(3, list);
            ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
            std::int64_t expected = 1;
            for (bool more = rows->execute(false); more; more = rows->next(), ++expected) {
                const std::int64_t id = rows->value(0)->Get<std::int64_t>();
                const std::int32_t n = rows->value(1)->Get<std::int32_t>();
                const std::u16string name = text_of(rows->value(2)->Get<ravel::str_t>());
                const std::u16string wanted = u"road " + std::u16string(1, static_cast<char16_t>(u'0' + id));
                if (id != expected || n != 100 * id || name != wanted)
                    faults.add(who + ": row " + std::to_string(expected) + " read as id " + std::to_string(id) + ", n " +
                               std::to_string(n) + ", name '" + narrow(name) + "'");
            }
            if (expected != 6)
                faults.add(who + ": select gave " + std::to_string(expected - 1) + " rows");
        }
        {
            ravel::bbox_t window;
            window.state = ravel::bbox_t::finite;
            window.xmin = window.ymin = 0;
            window.xmax = window.ymax = 25;
            ref_ptr_t<IQuery> query(roads->new_spatial_select(window));
            const char16_t* list[] = {u"$OBJECTID$"};
            query->set_columns(1, list);
            ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
            std::set<std::int64_t> ids;
            for (bool more = rows->execute(false); more; more = rows->next())
                ids.insert(rows->value(0)->Get<std::int64_t>());
            if (ids != std::set<std::int64_t>{1, 2})
                faults.add(who + ": select by extent gave " + std::to_string(ids.size()) + " rows");
        }
        {
            const std::int64_t wanted[] = {4, 9, 2};
            ref_ptr_t<IQuery> query(roads->new_select_by_ids(wanted, 3));
            const char16_t* list[] = {u"$OBJECTID$", u"n"};
            query->set_columns(2, list);
            ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
            std::vector<std::int64_t> ids;
            for (bool more = rows->execute(false); more; more = rows->next()) {
                ids.push_back(rows->value(0)->Get<std::int64_t>());
                if (rows->value(1)->Get<std::int32_t>() != 100 * ids.back())
                    faults.add(who + ": select by ids read a wrong n");
            }
            if (ids != std::vector<std::int64_t>{4, 2})
                faults.add(who + ": select by ids gave " + std::to_string(ids.size()) + " rows");
        }
    }
};

TEST_F(SessionsOnThreads, ReadersSeeTheCommittedRowsWhileAnotherSessionChangesTheCatalogue)
{
    constexpr int rounds = 6;
    faults_t faults;
    std::atomic<bool> writing{true};
    std::atomic<int> passes{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        ref_ptr_t<Connection> c = connected(file_);
        // The readers are under way before the first change.
        while (passes < 3)
            std::this_thread::yield();
        for (int round = 0; round < rounds; ++round) {
            Trx* trx = c->begin_transaction();
            c->set_current_trx(trx->handle());
            const char16_t* key[] = {u"n"};
            if (!c->create_index(u"roads", 1, key, u"unique=0;"))
                faults.add("writer: index fill " + std::to_string(round) + " refused");
            const std::u16string text = u"kind=roads;round=" + std::u16string(1, static_cast<char16_t>(u'0' + round)) + u";";
            if (!c->set_table_text(u"roads", text.c_str()))
                faults.add("writer: table text refused");
            const column_info_t name = catalog_test::column(u"name", column_string, text.c_str());
            if (!c->alter_column_meta(u"roads", 1, name))
                faults.add("writer: column text refused");
            if (!(round % 2 == 0 ? c->commit(trx) : c->rollback(trx)))
                faults.add("writer: transaction " + std::to_string(round) + " did not end");
            c->set_current_trx(0);
            trx->Release();
        }
        c->close();
        writing = false;
    });
    threads.emplace_back([&] {
        while (writing) {
            if (!schema_->checkpoint())
                faults.add("checkpoint failed");
            std::this_thread::yield();
        }
    });
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, r] {
            const std::string who = "reader " + std::to_string(r);
            ref_ptr_t<Connection> c = connected(file_);
            for (int pass = 0; writing || pass < 2; ++pass) {
                try {
                    check_rows(*c, who, faults);
                    // The descriptions are read whole: the roads' text is one the writer set.
                    ref_ptr_t<IEnum> tables(c->tables(u""));
                    tables->reset();
                    IRefCnt* item = nullptr;
                    int count = 0;
                    while (tables->next(item)) {
                        ++count;
                        auto* table = static_cast<ITable*>(item);
                        const std::u16string text = text_of(table->text());
                        if (text_of(table->name()) == u"roads" && text != u"kind=roads;" &&
                            !(text.size() == 19 && text.starts_with(u"kind=roads;round=") && text.ends_with(u";")))
                            faults.add(who + ": roads described with text '" + narrow(text) + "'");
                    }
                    if (item != nullptr)
                        item->Release();
                    if (count != 2)
                        faults.add(who + ": " + std::to_string(count) + " tables described");
                } catch (const char* text) {
                    faults.add(who + " caught: " + text);
                }
                ++passes;
            }
            c->close();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& f : faults.found())
        ADD_FAILURE() << f;
    std::printf("%d reader passes beside %d rounds of changes\n", passes.load(), rounds);

    // After a checkpoint and reopening: the rows as written, the last table text set, and every
    // index definition the writer's fills made.
    ASSERT_TRUE(schema_->checkpoint());
    connection_->close();
    connection_.reset();
    reopen(schema_);
    connect();
    faults_t after;
    check_rows(*connection_, "after reopening", after);
    for (const std::string& f : after.found())
        ADD_FAILURE() << f;
    ref_ptr_t<ITable> roads(connection_->table(u"roads"));
    ASSERT_TRUE(roads);
    EXPECT_EQ(text_of(roads->text()), u"kind=roads;round=5;");
    column_info_t name;
    ASSERT_TRUE(roads->column_info(1, name));
    EXPECT_EQ(text_of(name.text), u"kind=roads;round=5;");
    EXPECT_EQ(roads->index_count(), 1 + rounds);
}

}  // namespace
