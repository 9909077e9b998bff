// Client objects a caller keeps while their connection closes the database they came from and
// opens another: a table, a query, a record set, a transaction, a view or a statement names
// things of the first database only (columns, cursor, transaction and statement handles). Used,
// it raises instead of speaking to the second, whose same-named table has other columns; let
// go, it sends nothing that could close or end something of the second.
#include "client_test_support.h"

#include "db/catalog/client_queries.h"
#include "db/catalog/client_record_sets.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"
#include "db/runtime/request_items.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

constexpr const char* nothing_raised = "(nothing raised)";
constexpr const char* closed_database = "Object belongs to a database that was closed";

class KeptClientObjects : public client_test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // Both maps have "sites", with other columns of other types.
        const column_info_t first[] = {column(u"n", column_int), column(u"name", column_string)};
        schema_->create_table(nullptr, u"sites", 2, first, nullptr);
        other_file_ = path("other.kvd");
        auto p = params(other_file_, 2);
        other_ = std::make_unique<Schema>(p);
        const column_info_t second[] = {column(u"name", column_int), column(u"n", column_double),
                                        column(u"code", column_string)};
        other_->create_table(nullptr, u"sites", 3, second, nullptr);
        connect();
    }
    void TearDown() override
    {
        if (connection_)
            connection_->close();
        other_.reset();
        ClientTest::TearDown();
    }
    void reopen_on_other_map()
    {
        connection_->close();
        ASSERT_EQ(raised_text([&] { connection_->open(ravel::str_t(other_file_.c_str())); }), nothing_raised);
    }
    ref_ptr_t<ITable> sites() { return ref_ptr_t<ITable>(connection_->table(u"sites")); }

    std::u16string other_file_;
    std::unique_ptr<Schema> other_;
};

// A statement or view reply written by hand (the statement handle 7), bound to the connection.
ref_ptr_t<IHQuery> statement_of(Connection& connection)
{
    arena_t arena;
    inproc_request_t reply(arena_list(arena, {request_prepare, 0, 0}), nullptr, nullptr, nullptr);
    reply.write_int(0);
    reply.write_word(7);
    reply.write_int(0);
    reply.write_int(0);
    reply.rewind();
    return ref_ptr_t<IHQuery>(catalogue_client().read_prepared(connection, reply));
}

ref_ptr_t<IView> view_of(Connection& connection)
{
    arena_t arena;
    inproc_request_t reply(arena_list(arena, {request_view_by_name, 0, 0}), nullptr, nullptr, nullptr);
    for (const char16_t* text : {u"v", u"select 1", u""})
        reply.write_string(text);
    reply.write_int(0);
    reply.write_int(0);
    reply.write_word(7);
    reply.rewind();
    ref_ptr_t<IView> view(catalogue_client().read_view(reply));
    view->set_connection(&connection);
    return view;
}

// Every use of a kept object that would send a request raises, and the second map's "sites" is
// never read or written through it; the same use on the first map raises nothing of the kind.
TEST_F(KeptClientObjects, UsingAnObjectOfAClosedDatabaseRaises)
{
    ref_ptr_t<ITable> table = sites();
    ASSERT_TRUE(table);
    ref_ptr_t<ITable> listed = client_test::first_listed_table(*connection_);
    ASSERT_TRUE(listed);
    ref_ptr_t<IQuery> select(table->new_select());
    ref_ptr_t<IRecordSet> rows(select->execute(nullptr));
    ref_ptr_t<Trx> trx(connection_->begin_transaction());
    ref_ptr_t<IQuery> insert(table->new_insert_query());
    ref_ptr_t<IRecordSet> writes(insert->execute(trx.get()));
    ref_ptr_t<IHQuery> statement = statement_of(*connection_);
    ref_ptr_t<IView> view = view_of(*connection_);
    const std::int64_t ids[] = {1};
    const ravel::bbox_t box{};

    reopen_on_other_map();
    ref_ptr_t<ITable> fresh = sites();
    ASSERT_EQ(fresh->column_count(), 3);
    ref_ptr_t<IQuery> fresh_insert(fresh->new_insert_query());

    struct case_t {
        const char* what;
        std::function<void()> use;
    } const cases[] = {
        {"select of a kept table", [&] { ref_ptr_t<IQuery>(table->new_select()); }},
        {"select by ids of a kept table", [&] { ref_ptr_t<IQuery>(table->new_select_by_ids(ids, 1)); }},
        {"spatial select of a kept table", [&] { ref_ptr_t<IQuery>(table->new_spatial_select(box)); }},
        {"insert into a kept table", [&] { ref_ptr_t<IQuery>(table->new_insert_query()); }},
        {"update of a kept table", [&] { ref_ptr_t<IQuery>(table->new_update_query()); }},
        {"delete from a kept table", [&] { ref_ptr_t<IQuery>(table->new_delete_query()); }},
        {"select of a listed table", [&] { ref_ptr_t<IQuery>(listed->new_select()); }},
        {"a kept query", [&] { ref_ptr_t<IRecordSet>(select->execute(nullptr)); }},
        {"the first row of a kept select", [&] { rows->execute(true); }},
        {"the next row of a kept select", [&] { rows->next(); }},
        {"reopening a kept select", [&] { rows->open(); }},
        {"a kept insert", [&] { writes->execute(true); }},
        {"a kept transaction's commit", [&] { connection_->commit(trx.get()); }},
        {"a kept transaction's rollback", [&] { connection_->rollback(trx.get()); }},
        {"a new query in a kept transaction", [&] { ref_ptr_t<IRecordSet>(fresh_insert->execute(trx.get())); }},
        {"a kept statement", [&] { ref_ptr_t<IRecordSet>(statement->execute(nullptr)); }},
        {"a kept view", [&] { ref_ptr_t<IRecordSet>(view->execute(nullptr)); }},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(raised_text(c.use), closed_database) << c.what;
    // Nothing of the second map was touched: no cursor opened, no transaction begun.
    EXPECT_EQ(other_->cursor_count(), 0u);
    EXPECT_EQ(other_->trx_count(), 0u);
    // What the second map's own objects do is as before.
    ref_ptr_t<IQuery> fresh_select(fresh->new_select());
    EXPECT_EQ(raised_text([&] { ref_ptr_t<IRecordSet>(fresh_select->execute(nullptr)); }), nothing_raised);
}

// A stand-in server that numbers its cursors and transactions from the same start on every
// opening, as a server of its own per database does: a kept object's handle then names an object
// of the database open now. It records the cursors closed and the transactions rolled back.
namespace stand_in {

constexpr const char16_t* name = u"kept-objects";
constexpr std::uint32_t cursor = 9;
constexpr std::uint32_t transaction = 5;

Schema* schema = nullptr;
std::vector<std::uint32_t> closed;
std::vector<std::uint32_t> rolled_back;
std::vector<std::uint32_t> lookup_transactions;  // item 2 of each table lookup

bool dispatch(server_instance_t&, cli_request_t& request)
{
    switch (request.code()) {
    case request_connect: request.write_word(41); break;
    case request_begin_trx: request.write_word(transaction); break;
    case request_rollback: rolled_back.push_back(static_cast<std::uint32_t>(request_item_int(request.list(), 3))); break;
    case request_table_by_name:
        lookup_transactions.push_back(static_cast<std::uint32_t>(request_item_int(request.list(), 2)));
        schema->describe_table(request_item_text(request.list(), 3), request);
        break;
    case request_select: request.write_word(cursor); break;
    case request_close_cursor: closed.push_back(static_cast<std::uint32_t>(request_item_int(request.list(), 3))); break;
    default: break;
    }
    request.rewind();
    return true;
}

}  // namespace stand_in

class KeptObjectsReleased : public client_test::StandInServerTest {
protected:
    void SetUp() override
    {
        StandInServerTest::SetUp();
        register_server<&stand_in::dispatch>(stand_in::name);
        stand_in::schema = schema_.get();
        const column_info_t columns[] = {column(u"n", column_int)};
        schema_->create_table(nullptr, u"sites", 1, columns, nullptr);
    }
    void TearDown() override
    {
        stand_in::schema = nullptr;
        stand_in::closed.clear();
        stand_in::rolled_back.clear();
        stand_in::lookup_transactions.clear();
        StandInServerTest::TearDown();
    }
};

// A record set or a transaction made before the reopen and let go after it closes no cursor and
// ends no transaction of the database open now, although its handle names one there; the
// objects of the reopened database still close and roll back theirs.
TEST_F(KeptObjectsReleased, ReleasingAnObjectOfAClosedDatabaseSendsNothing)
{
    ref_ptr_t<Connection> connection(new Connection());
    const auto open = [&] {
        ASSERT_EQ(raised_text([&] { connection->open(ravel::str_t(stand_in::name)); }), nothing_raised);
    };
    const auto select = [&] {
        ref_ptr_t<ITable> table(connection->table(u"sites"));
        ref_ptr_t<IQuery> query(table->new_select());
        return query->execute(nullptr);
    };
    open();
    IRecordSet* kept_rows = select();
    Trx* kept_trx = connection->begin_transaction();
    connection->close();
    open();
    IRecordSet* rows = select();
    Trx* trx = connection->begin_transaction();

    kept_rows->Release();
    kept_trx->Release();
    EXPECT_TRUE(stand_in::closed.empty());
    EXPECT_TRUE(stand_in::rolled_back.empty());
    rows->Release();
    trx->Release();
    EXPECT_EQ(stand_in::closed, std::vector<std::uint32_t>{stand_in::cursor});
    EXPECT_EQ(stand_in::rolled_back, std::vector<std::uint32_t>{stand_in::transaction});
    connection->close();
}

// The transaction current when the database closed went with it: requests to the database
// opened next run in none, not in whatever transaction of that one has the same handle.
TEST_F(KeptObjectsReleased, CurrentTransactionEndsWithTheClose)
{
    ref_ptr_t<Connection> connection(new Connection());
    ASSERT_EQ(raised_text([&] { connection->open(ravel::str_t(stand_in::name)); }), nothing_raised);
    ref_ptr_t<Trx> trx(connection->begin_transaction());
    ASSERT_EQ(connection->current_trx(), stand_in::transaction);
    connection->close();
    EXPECT_EQ(connection->current_trx(), 0u);
    ASSERT_EQ(raised_text([&] { connection->open(ravel::str_t(stand_in::name)); }), nothing_raised);
    EXPECT_TRUE(ref_ptr_t<ITable>(connection->table(u"sites")));
    EXPECT_EQ(stand_in::lookup_transactions, std::vector<std::uint32_t>{0});
    trx.reset();
    connection->close();
}

}  // namespace
