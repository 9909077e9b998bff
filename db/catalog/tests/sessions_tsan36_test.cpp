// Sessions of one map on several threads, each doing what a drawing thread or a client does: its
// own transactions begun and committed or rolled back, inserts taking object ids, selects (all
// rows, by extent, by ids) inside and outside its transaction, record sets left before their
// last row, and the definitions read. Record sets and transactions handed from the thread that
// made them to another, which finishes and releases them there; a connection's objects let go on
// other threads while it works, or while nothing else holds it; databases closed and opened again
// while their connections work on other threads; and procedures registered while the engine
// starts and stops.
#include "builtin_procs_test_support.h"
#include "client_test_support.h"

#include "db/catalog/builtin_procs.h"
#include "db/catalog/schema.h"
#include "db/engine/connection.h"
#include "db/engine/database.h"
#include "db/engine/engine.h"
#include "db/engine/resources.h"
#include "db/engine/server_interface.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kvd;

namespace {

using catalog_test::faults_t;

ref_ptr_t<Connection> connected(const std::u16string& file)
{
    ref_ptr_t<Connection> c(new Connection());
    c->open(ravel::str_t(file.c_str()));
    return c;
}

// The object ids of the rows a record set gives, from its current row on.
std::vector<std::int64_t> ids_from(IRecordSet& rows, bool more)
{
    std::vector<std::int64_t> ids;
    for (; more; more = rows.next())
        ids.push_back(rows.value(0)->Get<std::int64_t>());
    return ids;
}

std::string listed(const std::vector<std::int64_t>& ids)
{
    std::string out;
    for (const std::int64_t id : ids)
        out += (out.empty() ? "" : " ") + std::to_string(id);
    return "{" + out + "}";
}

IRecordSet* select_all(ITable& roads, Trx* trx)
{
    ref_ptr_t<IQuery> query(roads.new_select());
    const char16_t* list[] = {u"$OBJECTID$", u"n"};
    query->set_columns(2, list);
    return query->execute(trx);
}

IRecordSet* select_window(ITable& roads, Trx* trx, double high)
{
    ravel::bbox_t window;
    window.state = ravel::bbox_t::finite;
    window.xmin = window.ymin = 0;
    window.xmax = window.ymax = high;
    ref_ptr_t<IQuery> query(roads.new_spatial_select(window));
    const char16_t* list[] = {u"$OBJECTID$"};
    query->set_columns(1, list);
    return query->execute(trx);
}

IRecordSet* select_ids(ITable& roads, Trx* trx, std::initializer_list<std::int64_t> wanted)
{
    const std::vector<std::int64_t> ids(wanted);
    ref_ptr_t<IQuery> query(roads.new_select_by_ids(ids.data(), static_cast<std::int32_t>(ids.size())));
    const char16_t* list[] = {u"$OBJECTID$"};
    query->set_columns(1, list);
    return query->execute(trx);
}

// The roads of write_roads (rows 1 to 5, squares at 10 id), "bare" (no columns: its inserts
// succeed and take object ids, the first one `first_id`), and a spatial index over the roads'
// shapes that the extent selects walk.
class SessionsTsan36 : public client_test::ClientTest {
protected:
    static constexpr std::uint64_t first_id = 1000;

    void SetUp() override
    {
        ClientTest::SetUp();
        query_test::write_roads(*schema_);
        TableDef* bare = schema_->create_table(nullptr, u"bare", 0, nullptr, nullptr);
        while (bare->object_id_counter() < first_id)
            bare->next_object_id();
        reopen(schema_);
        connect();
        const char16_t* geom[] = {u"geom"};
        ASSERT_TRUE(connection_->create_index(u"roads", 1, geom, u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=16;"));
    }

    std::uint64_t counter() const { return schema_->find_table(u"bare")->object_id_counter(); }
};

// Every session begins its own transactions and ends them (commits and rollbacks alternate, and
// the sessions are out of step), inserting into "bare" and reading the roads inside them, while
// the others do the same. The server hands every object id to exactly one insert, whichever
// session asked and whether its transaction is committed or rolled back; each select answers the
// committed rows; the record sets left early and the transactions leave no cursor behind.
TEST_F(SessionsTsan36, EverySessionEndsItsOwnTransactionsBesideTheOthers)
{
    constexpr int sessions = 4;
    constexpr int rounds = 8;
    constexpr int inserts = 3;
    faults_t faults;
    std::vector<std::vector<std::int64_t>> taken(sessions);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < sessions; ++s) {
        threads.emplace_back([&, s] {
            const std::string who = "session " + std::to_string(s);
            try {
                ref_ptr_t<Connection> c = connected(file_);
                ref_ptr_t<ITable> roads(c->table(u"roads"));
                ref_ptr_t<ITable> bare(c->table(u"bare"));
                if (!roads || !bare) {
                    faults.add(who + ": tables missing");
                    return;
                }
                ++ready;
                while (ready < sessions)
                    std::this_thread::yield();
                for (int round = 0; round < rounds; ++round) {
                    const std::string at = who + " round " + std::to_string(round);
                    Trx* trx = c->begin_transaction();
                    {
                        ref_ptr_t<IQuery> insert(bare->new_insert_query());
                        ref_ptr_t<IRecordSet> write(insert->execute(trx));
                        for (int i = 0; i < inserts; ++i) {
                            kvd_variant_t id;
                            if (!write->execute(false)) {
                                faults.add(at + ": insert failed");
                                continue;
                            }
                            write->get_value(0, id);
                            taken[s].push_back(id.Get<std::int64_t>());
                        }
                    }
                    {
                        // Left after its second row: releasing it closes its cursor.
                        ref_ptr_t<IRecordSet> rows(select_all(*roads, trx));
                        std::vector<std::int64_t> ids;
                        if (rows->execute(false))
                            ids.push_back(rows->value(0)->Get<std::int64_t>());
                        if (rows->next())
                            ids.push_back(rows->value(0)->Get<std::int64_t>());
                        if (ids != std::vector<std::int64_t>{1, 2})
                            faults.add(at + ": first rows " + listed(ids));
                    }
                    {
                        ref_ptr_t<IRecordSet> rows(select_window(*roads, trx, 25));
                        const std::vector<std::int64_t> ids = ids_from(*rows, rows->execute(false));
                        if (std::set<std::int64_t>(ids.begin(), ids.end()) != std::set<std::int64_t>{1, 2})
                            faults.add(at + ": by extent " + listed(ids));
                    }
                    const bool ended = (round + s) % 2 == 0 ? c->commit(trx) : c->rollback(trx);
                    if (!ended)
                        faults.add(at + ": transaction did not end");
                    c->set_current_trx(0);
                    trx->Release();
                    {
                        ref_ptr_t<IRecordSet> rows(select_ids(*roads, nullptr, {5, 3, 8}));
                        const std::vector<std::int64_t> ids = ids_from(*rows, rows->execute(false));
                        if (ids != std::vector<std::int64_t>{5, 3})
                            faults.add(at + ": by ids " + listed(ids));
                    }
                    {
                        ref_ptr_t<IEnum> tables(c->tables(u""));
                        tables->reset();
                        IRefCnt* item = nullptr;
                        std::set<std::u16string> names;
                        while (tables->next(item))
                            names.insert(client_test::text_of(static_cast<ITable*>(item)->name()));
                        if (item != nullptr)
                            item->Release();
                        if (names != std::set<std::u16string>{u"bare", u"empty", u"roads"})
                            faults.add(at + ": " + std::to_string(names.size()) + " tables described");
                        ref_ptr_t<IEnum> locators(c->locators(u""));
                        locators->reset();
                        int count = 0;
                        item = nullptr;
                        while (locators->next(item))
                            ++count;
                        if (item != nullptr)
                            item->Release();
                        if (count != 1)
                            faults.add(at + ": " + std::to_string(count) + " indexes described");
                    }
                }
                c->close();
            } catch (const char* text) {
                faults.add(who + " caught: " + text);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& f : faults.found())
        ADD_FAILURE() << f;

    std::vector<std::int64_t> all;
    for (const std::vector<std::int64_t>& ids : taken) {
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "one session's ids rise";
        all.insert(all.end(), ids.begin(), ids.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(sessions * rounds * inserts));
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id handed out twice";
    EXPECT_EQ(all.front(), static_cast<std::int64_t>(first_id));
    EXPECT_EQ(all.back(), static_cast<std::int64_t>(first_id) + sessions * rounds * inserts - 1);
    EXPECT_EQ(counter(), first_id + sessions * rounds * inserts);
    EXPECT_EQ(schema_->cursor_count(), 0u);
    EXPECT_EQ(schema_->trx_count(), 0u);
    EXPECT_EQ(schema_->session_count(), 1u) << "only the fixture's own session is left";
}

// A thread that made record sets and a transaction hands them, part read, to another thread
// and stops using its connection; that thread reads them to their ends, ends the transaction
// and releases everything, and the first one then goes on with the connection. Meanwhile the
// first thread reads through a second connection of its own.
TEST_F(SessionsTsan36, RecordSetsAndTransactionHandedToAnotherThreadEndThere)
{
    struct handed_t {
        ref_ptr_t<Connection> connection;
        Trx* trx = nullptr;
        ref_ptr_t<IRecordSet> all, window, by_ids, in_trx;
    };
    faults_t faults;
    for (int repeat = 0; repeat < 10; ++repeat) {
        std::promise<handed_t*> hand;
        std::promise<void> back;
        std::thread owner([&] {
            handed_t made;
            made.connection = connected(file_);
            ref_ptr_t<ITable> roads(made.connection->table(u"roads"));
            made.all = ref_ptr_t<IRecordSet>(select_all(*roads, nullptr));
            made.window = ref_ptr_t<IRecordSet>(select_window(*roads, nullptr, 25));
            made.by_ids = ref_ptr_t<IRecordSet>(select_ids(*roads, nullptr, {4, 1}));
            made.trx = made.connection->begin_transaction();
            made.in_trx = ref_ptr_t<IRecordSet>(select_all(*roads, made.trx));
            for (IRecordSet* rows : {made.all.get(), made.window.get(), made.by_ids.get(), made.in_trx.get()}) {
                if (!rows->execute(false))
                    faults.add("no first row");
            }
            roads.reset();
            std::future<void> done = back.get_future();
            hand.set_value(&made);
            // Reads through a connection of its own while the other thread has the first one.
            ref_ptr_t<Connection> own = connected(file_);
            ref_ptr_t<ITable> own_roads(own->table(u"roads"));
            while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                ref_ptr_t<IRecordSet> rows(select_all(*own_roads, nullptr));
                if (ids_from(*rows, rows->execute(false)) != std::vector<std::int64_t>{1, 2, 3, 4, 5})
                    faults.add("owner's second connection read wrong rows");
            }
            own_roads.reset();
            own->close();
            // The first connection works again, with nothing of the handed objects left.
            ref_ptr_t<ITable> again(made.connection->table(u"roads"));
            ref_ptr_t<IRecordSet> rows(select_ids(*again, nullptr, {2}));
            if (ids_from(*rows, rows->execute(false)) != std::vector<std::int64_t>{2})
                faults.add("the connection could not be used again");
            rows.reset();
            again.reset();
            made.connection->close();
        });
        std::thread taker([&] {
            handed_t* got = hand.get_future().get();
            const auto rest = [&](ref_ptr_t<IRecordSet>& rows, const std::vector<std::int64_t>& wanted,
                                  const char* what, bool any_order = false) {
                std::vector<std::int64_t> ids{rows->value(0)->Get<std::int64_t>()};
                const std::vector<std::int64_t> more = ids_from(*rows, rows->next());
                ids.insert(ids.end(), more.begin(), more.end());
                if (any_order)
                    std::sort(ids.begin(), ids.end());
                if (ids != wanted)
                    faults.add(std::string(what) + " read " + listed(ids));
                rows.reset();
            };
            rest(got->all, {1, 2, 3, 4, 5}, "select");
            rest(got->window, {1, 2}, "select by extent", true);
            rest(got->by_ids, {4, 1}, "select by ids");
            if (repeat % 2 == 0) {
                rest(got->in_trx, {1, 2, 3, 4, 5}, "select in the transaction");
                if (!got->connection->commit(got->trx))
                    faults.add("commit refused");
            } else {
                // Released before its last row; the transaction's release rolls it back.
                got->in_trx.reset();
            }
            got->trx->Release();
            back.set_value();
        });
        owner.join();
        taker.join();
        EXPECT_EQ(schema_->cursor_count(), 0u) << "repeat " << repeat;
        EXPECT_EQ(schema_->trx_count(), 0u) << "repeat " << repeat;
        EXPECT_EQ(schema_->session_count(), 1u) << "repeat " << repeat;
    }
    for (const std::string& f : faults.found())
        ADD_FAILURE() << f;
}

// Descriptions of indexes hold their connection and do nothing else with it, and a table left
// to the cache only looks whether its connection is still reachable, so they may be released on
// any thread: here on one while the connection's own thread goes on using it (its tables looked
// up, selects, closed and opened again).
TEST_F(SessionsTsan36, DescriptionsReleasedOnAnotherThreadWhileTheConnectionWorks)
{
    constexpr int held = 64;
    faults_t faults;
    for (int repeat = 0; repeat < 4; ++repeat) {
        ref_ptr_t<Connection> c = connected(file_);
        std::vector<IRefCnt*> objects;
        for (int i = 0; i < held; ++i) {
            if (i % 4 == 0)
                objects.push_back(c->table(i % 8 == 0 ? u"roads" : u"bare"));
            ref_ptr_t<IEnum> all(c->locators(u""));
            all->reset();
            IRefCnt* item = nullptr;
            if (all->next(item))
                objects.push_back(item);
        }
        ASSERT_EQ(objects.size(), static_cast<std::size_t>(held + held / 4));
        std::atomic<bool> started{false};
        std::thread releaser([&] {
            while (!started)
                std::this_thread::yield();
            for (IRefCnt* object : objects) {
                object->Release();
                std::this_thread::yield();
            }
        });
        started = true;
        for (int pass = 0; pass < 8; ++pass) {
            ref_ptr_t<ITable> roads(c->table(u"roads"));
            ref_ptr_t<IRecordSet> rows(select_ids(*roads, nullptr, {2, 5}));
            if (ids_from(*rows, rows->execute(false)) != std::vector<std::int64_t>{2, 5})
                faults.add("wrong rows by id");
            rows.reset();
            roads.reset();
            ref_ptr_t<IEnum> tables(c->tables(u""));
            tables.reset();
            if (pass % 3 == 2) {
                c->close();
                c->open(ravel::str_t(file_.c_str()));
            }
        }
        releaser.join();
        c->close();
        EXPECT_EQ(schema_->session_count(), 1u) << "repeat " << repeat;
    }
    for (const std::string& f : faults.found())
        ADD_FAILURE() << f;
}

// A connection nobody holds but its cached tables, whose last outside references are dropped on
// two threads at once: it closes once, and it and its tables are freed.
TEST_F(SessionsTsan36, CachedTablesLetGoOnTwoThreadsAtOnceCloseTheirConnectionOnce)
{
    for (int repeat = 0; repeat < 200; ++repeat) {
        ITable* roads = nullptr;
        ITable* bare = nullptr;
        {
            ref_ptr_t<Connection> c = connected(file_);
            roads = c->table(u"roads");
            bare = c->table(u"bare");
            ASSERT_NE(roads, nullptr);
            ASSERT_NE(bare, nullptr);
        }
        ASSERT_EQ(schema_->session_count(), 2u) << "the tables keep their connection open";
        std::atomic<int> ready{0};
        const auto let_go = [&](ITable* table) {
            ++ready;
            while (ready < 2)
                std::this_thread::yield();
            table->Release();
        };
        std::thread first(let_go, roads);
        std::thread second(let_go, bare);
        first.join();
        second.join();
        ASSERT_EQ(schema_->session_count(), 1u) << "repeat " << repeat << ": the connection did not close";
    }
}

// The engine left to the databases the test opens: each open starts it, the last close stops it.
class DatabasesOnThreadsTsan36 : public catalog_test::CatalogTest {
protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        install_compressor_factory();
        install_catalogue();
        file_ = path("shared.kvd");
        database_t db;
        db.open(file_.c_str(), nullptr, 0, 0, 0, 0);
        query_test::write_roads(*db.schema());
        db.schema()->checkpoint();
        db.close();
    }
    void TearDown() override
    {
        set_schema_factory(nullptr, nullptr);
        set_schema_allocator(nullptr);
        set_catalogue_client_factory(nullptr);
        CatalogTest::TearDown();
    }

    std::u16string file_;
};

// The holder of a database closes it, and holders open and close it again, while connections to
// it select on other threads and close one after another. The database stays usable by every
// connection still open, a holder opening it meanwhile shares the one open, and once the last
// connection and holder are gone nothing of it remains registered and it opens again whole.
TEST_F(DatabasesOnThreadsTsan36, HoldersCloseAndReopenWhileConnectionsWorkOnOtherThreads)
{
    constexpr int readers = 3;
    faults_t faults;
    for (int repeat = 0; repeat < 4; ++repeat) {
        auto first = std::make_unique<database_t>();
        first->open(file_.c_str(), nullptr, 0, 0, 0, 0);
        std::atomic<int> connected_count{0};
        std::atomic<int> closed{0};
        std::vector<std::thread> threads;
        for (int r = 0; r < readers; ++r) {
            threads.emplace_back([&, r] {
                const std::string who = "reader " + std::to_string(r);
                try {
                    ref_ptr_t<Connection> c = connected(file_);
                    ++connected_count;
                    ref_ptr_t<ITable> roads(c->table(u"roads"));
                    // Each reader closes after a different number of passes.
                    for (int pass = 0; pass < 3 + 4 * r; ++pass) {
                        ref_ptr_t<IRecordSet> rows(select_all(*roads, nullptr));
                        if (ids_from(*rows, rows->execute(false)) != std::vector<std::int64_t>{1, 2, 3, 4, 5})
                            faults.add(who + ": wrong rows");
                        ref_ptr_t<IRecordSet> by_ids(select_ids(*roads, nullptr, {3}));
                        if (ids_from(*by_ids, by_ids->execute(false)) != std::vector<std::int64_t>{3})
                            faults.add(who + ": wrong row by id");
                    }
                    roads.reset();
                    c->close();
                } catch (const char* text) {
                    faults.add(who + " caught: " + text);
                }
                ++closed;
            });
        }
        while (connected_count < readers && closed < readers)
            std::this_thread::yield();
        // The first holder goes while the connections work; others come and go beside them.
        first->close();
        first.reset();
        while (closed < readers) {
            try {
                database_t holder;
                holder.open(file_.c_str(), nullptr, 0, 0, 0, 0);
                if (holder.schema()->find_table(u"roads") == nullptr)
                    faults.add("a holder opened without the roads");
                holder.close();
            } catch (const char* text) {
                faults.add(std::string("holder caught: ") + text);
            }
        }
        for (std::thread& thread : threads)
            thread.join();
        server_instance_t record{};
        EXPECT_EQ(find_server_instance(file_, &record), -1) << "repeat " << repeat;
    }
    for (const std::string& f : faults.found())
        ADD_FAILURE() << f;
    database_t again;
    again.open(file_.c_str(), nullptr, 0, 0, 0, 0);
    ASSERT_NE(again.schema()->find_table(u"roads"), nullptr);
    again.close();
}

// Row procedures are registered and looked up while the only database opens and closes on another
// thread, so that the engine starts and stops under them, and a plug-in's registrations (which
// each stop takes back out of the lookup) come and go. A name a client registered is always
// found, as the client's record or, over it, the plug-in's; once the engine has stopped for the
// last time the client's own is found again.
TEST_F(DatabasesOnThreadsTsan36, ProceduresRegisteredWhileTheEngineStartsAndStops)
{
    using builtin_test::answers;
    // The engine runs for the database alone: its last close stops it.
    engine_stop();
    engine_teardown();
    ASSERT_FALSE(engine_running());
    constexpr int clients = 2;
    constexpr int rounds = 200;
    faults_t faults;
    std::atomic<bool> stop{false};
    std::atomic<int> closes{0};
    const auto own_name = [](int client, int k) {
        return u"row_proc_" + std::u16string(1, static_cast<char16_t>(u'a' + client)) +
               std::u16string(1, static_cast<char16_t>(u'a' + k % 26));
    };
    register_builtin_proc(u"row_proc_shared", builtin_routine, column_int, 0, nullptr, nullptr, &answers<1>);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) {
            try {
                database_t db;
                db.open(file_.c_str(), nullptr, 0, 0, 0, 0);
                // What a plug-in registers once the engine runs: over a client's name, and one
                // of its own.
                const builtin_proc_desc_t over{u"row_proc_shared", builtin_routine, column_int, 0, nullptr, nullptr,
                                               &answers<7>};
                const builtin_proc_desc_t own{u"plugin_proc", builtin_routine, column_int, 0, nullptr, nullptr,
                                              &answers<8>};
                if (add_shcall(&over) != 0 || add_shcall(&own) != 0)
                    faults.add("a plug-in's registration was refused");
                db.close();
                ++closes;
            } catch (const char* text) {
                faults.add(std::string("open or close caught: ") + text);
            }
        }
    });
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            const char16_t* names[] = {u"row"};
            const std::int32_t types[] = {column_int64};
            builtin_context_t context;
            // Until the engine has stopped a few times under them (bounded, should opens fail).
            for (int k = 0; k < rounds || (closes < 5 && k < 100 * rounds); ++k) {
                const std::u16string own = own_name(client, k);
                register_builtin_proc(own.c_str(), builtin_routine, column_int, 1, names, types, &answers<2>);
                const builtin_proc_t* mine = find_builtin_proc(own.c_str());
                if (mine == nullptr || mine->from_plugin || mine->argument_count != 1)
                    faults.add("a client's own procedure was not found whole");
                const builtin_proc_t* shared = find_builtin_proc(u"ROW_PROC_SHARED");
                if (shared == nullptr) {
                    faults.add("the shared name was lost");
                    continue;
                }
                value_cell_t result;
                shared->callback(&result, context, nullptr);
                if (result.get_int() != (shared->from_plugin ? 7 : 1))
                    faults.add("the shared name answered " + std::to_string(result.get_int()));
                if (const builtin_proc_t* plugin = find_builtin_proc(u"plugin_proc"); plugin != nullptr && !plugin->from_plugin)
                    faults.add("the plug-in's name found a client's record");
            }
        });
    }
    for (std::size_t t = 1; t < threads.size(); ++t)
        threads[t].join();
    stop = true;
    threads[0].join();
    for (const std::string& f : faults.found())
        ADD_FAILURE() << f;
    EXPECT_GE(closes.load(), 5);
    EXPECT_FALSE(engine_running());
    const builtin_proc_t* shared = find_builtin_proc(u"row_proc_shared");
    ASSERT_NE(shared, nullptr);
    EXPECT_FALSE(shared->from_plugin) << "the last stop took the plug-in's record out";
    EXPECT_EQ(find_builtin_proc(u"plugin_proc"), nullptr);
    for (int client = 0; client < clients; ++client)
        EXPECT_NE(find_builtin_proc(own_name(client, 0).c_str()), nullptr);
    engine_start();  // the use the fixture gives back
}

}  // namespace
