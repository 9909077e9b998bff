// The request dispatcher driven through an in-process kvd::Connection and raw request lists:
// what an index fill that fails (request 19) leaves behind once the database is reopened, a
// spatial index made from a column's extent on a table without rows, and which requests run
// under the schema lock.
#include "index_request_support.h"

#include "db/catalog/dispatcher.h"
#include "db/engine/connection.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

constexpr const char* nothing_raised = "(nothing raised)";

using query_test::integer;
using query_test::value_t;
using client_test::ids_within;

// A square of side 1 at (x0, y0).
value_t square(double x0, double y0)
{
    return query_test::shape(5, {{{x0, y0}, {x0, y0 + 1}, {x0 + 1, y0 + 1}, {x0 + 1, y0}, {x0, y0}}});
}

class DispatcherAudit31 : public client_test::IndexRequestTest {};

}  // namespace

// A fill that fails once the definition is made (a shape after the first key column) takes the
// definition out again, also in the file: after a reopen the table has no index, and other
// indexes are made and answer.
TEST_F(DispatcherAudit31, FailedFillLeavesNoDefinitionAcrossAReopen)
{
    const column_info_t columns[] = {column(u"n", column_int), column(u"geom", column_shape, u"xmin=0;xmax=100;ymin=0;ymax=100;")};
    TableDef* table = schema_->create_table(nullptr, u"parcels", 2, columns, nullptr);
    query_test::write_column(*schema_, *table, 0, {1, 2, 3}, {integer(30), integer(10), integer(20)});
    query_test::write_column(*schema_, *table, 1, {1, 2, 3}, {square(5, 5), square(50, 50), square(90, 90)});
    reopen_and_connect();

    EXPECT_EQ(raised_text([&] { create_index(u"parcels", {u"n", u"geom"}, u""); }), "Shapes may not be subindexed");
    EXPECT_EQ(schema_->find_table(u"parcels")->index_count(), 0);
    reopen_and_connect();
    TableDef* parcels = schema_->find_table(u"parcels");
    EXPECT_EQ(parcels->index_count(), 0);

    ASSERT_EQ(raised_text([&] { EXPECT_TRUE(create_index(u"parcels", {u"n"}, u"")); }), nothing_raised);
    ASSERT_EQ(raised_text([&] { EXPECT_TRUE(create_index(u"parcels", {u"geom"}, u"")); }), nothing_raised);
    reopen_and_connect();
    parcels = schema_->find_table(u"parcels");
    ASSERT_EQ(parcels->index_count(), 2);
    for (std::int32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        if (parcels->index(i)->index_kind() == index_key) {
            EXPECT_EQ(query_test::index_rows(*parcels, i), (std::vector<std::string>{"2 10", "3 20", "1 30"}));
        }
    }
    EXPECT_EQ(ids_within(*connection_, u"parcels", 0, 0, 100, 100), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(ids_within(*connection_, u"parcels", 40, 40, 60, 60), (std::vector<std::int64_t>{2}));
}

// An index request that raises while filling leaves the table as it was, and the connection's
// next lookup, by name and in the enumeration, says so: no index is listed, and the object
// handed out before keeps its own description.
TEST_F(DispatcherAudit31, FailedFillLeavesTheConnectionsTableWithoutTheIndex)
{
    struct case_t {
        const char* error;
        column_info_t second;
        value_t value;
    };
    const case_t cases[] = {
        {"Shapes may not be subindexed", column(u"b", column_shape, u"xmin=0;xmax=100;ymin=0;ymax=100;"),
         square(5, 5)},
        {"can not copy raster handle", column(u"b", column_raster), query_test::none()},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.error);
        if (connection_)
            connection_->close();
        connection_.reset();
        schema_.reset();
        file_ = path(std::string("renewed_") + std::to_string(&c - cases) + ".kvd");
        schema_ = open();
        const column_info_t columns[] = {column(u"a", column_int), c.second};
        TableDef* table = schema_->create_table(nullptr, u"t", 2, columns, nullptr);
        query_test::write_column(*schema_, *table, 0, {1}, {integer(7)});
        query_test::write_column(*schema_, *table, 1, {1}, {c.value});
        reopen_and_connect();

        ref_ptr_t<ITable> before(connection_->table(u"t"));
        ASSERT_TRUE(before);
        ASSERT_EQ(before->index_count(), 0);
        EXPECT_EQ(raised_text([&] { create_index(u"t", {u"a", u"b"}, u""); }), c.error);
        ASSERT_EQ(schema_->find_table(u"t")->index_count(), 0);

        ref_ptr_t<ITable> by_name(connection_->table(u"t"));
        ASSERT_TRUE(by_name);
        EXPECT_EQ(by_name->index_count(), 0);
        EXPECT_EQ(client_test::first_listed_table(*connection_).get(), by_name.get());
        EXPECT_EQ(before->index_count(), 0);
    }
}

// On a table without rows a spatial index with no parameter text still takes its grid from the
// column's extent (written into its text) and is made empty.
TEST_F(DispatcherAudit31, SpatialIndexOnAnEmptyTableTakesTheColumnExtent)
{
    const column_info_t columns[] = {column(u"geom", column_shape, u"xmin=-5;xmax=10;ymin=2.5;ymax=20;")};
    schema_->create_table(nullptr, u"bare", 1, columns, nullptr);
    reopen_and_connect();
    ASSERT_EQ(raised_text([&] { EXPECT_TRUE(create_index(u"bare", {u"geom"}, u"")); }), nothing_raised);
    reopen_and_connect();
    TableDef* bare = schema_->find_table(u"bare");
    ASSERT_EQ(bare->index_count(), 1);
    index_info_t info;
    ASSERT_TRUE(bare->index_info(0, info));
    EXPECT_EQ(info.kind, index_spatial);
    EXPECT_EQ(std::u16string(info.param_text.c_str()), u"xmin=-5;ymin=2.5;xmax=10;ymax=20;");
    EXPECT_TRUE(query_test::index_rows(*bare, 0).empty());
    EXPECT_TRUE(ids_within(*connection_, u"bare", -5, 2.5, 10, 20).empty());
}

namespace {

// Whether another thread can take the lock now: the schema lock is recursive, so a try on the
// thread that runs the request would succeed even while that thread holds it.
bool free_elsewhere(ravel::lock_t& lock)
{
    bool free = false;
    std::thread([&] {
        free = lock.try_lock();
        if (free)
            lock.unlock();
    }).join();
    return free;
}

// A server cursor that notes, at each call the dispatcher makes, whether the schema lock was
// free for other threads.
class lock_noting_cursor_t final : public cursor_t {
public:
    lock_noting_cursor_t(Schema& schema, std::vector<std::string>& notes)
        : cursor_t(&schema, nullptr), schema_(schema), notes_(notes)
    {
    }
    ~lock_noting_cursor_t() override { note("close"); }
    int execute(cli_request_t&) override
    {
        note("execute");
        arenas.push_back(client_arena);
        return 0;
    }
    int fetch(cli_request_t&) override
    {
        note("fetch");
        return 0;
    }

    // client_arena as each execute found it.
    std::vector<std::uintptr_t> arenas;

private:
    void note(const char* call) { notes_.push_back(std::string(call) + (free_elsewhere(schema_.lock()) ? " free" : " held")); }

    Schema& schema_;
    std::vector<std::string>& notes_;
};

std::vector<std::string>* preparer_notes = nullptr;
Schema* preparer_schema = nullptr;

void lock_noting_preparer(Schema&, server_trx_t*, const char16_t*, bool, cli_request_t& reply)
{
    preparer_notes->push_back(std::string("prepare") + (free_elsewhere(preparer_schema->lock()) ? " free" : " held"));
    reply.write_int(1);
    reply.write_string(u"noted");
}

}  // namespace

// Execute, fetch and close of a cursor run under the schema lock, so one database's cursors are
// served one request at a time; a statement is prepared without it. An execute hands the cursor
// the client's arena word first.
TEST_F(DispatcherAudit31, CursorRequestsRunUnderTheSchemaLockAndPrepareWithoutIt)
{
    std::vector<std::string> notes;
    auto* cursor = new lock_noting_cursor_t(*schema_, notes);
    const std::uint32_t handle = schema_->cursor_handle(cursor);
    ASSERT_NE(handle, 0u);
    preparer_notes = &notes;
    preparer_schema = schema_.get();
    set_statement_preparer(&lock_noting_preparer);
    arena_t arena;
    const auto send = [&](std::int32_t code, std::initializer_list<item_t> arguments) {
        std::vector<item_t> items{arena.box_int(code), 0, 0};
        items.insert(items.end(), arguments.begin(), arguments.end());
        inproc_request_t request(arena_list(arena, items.data(), items.size()), nullptr, nullptr, nullptr);
        return raised_text([&] { EXPECT_TRUE(dispatch_request(*schema_, request)) << code; });
    };
    const item_t boxed = arena.box_int(static_cast<std::int32_t>(handle));
    // Item 5 of an execute is the client's word for its arena, kept by the cursor as it came.
    EXPECT_EQ(send(request_first_rows, {boxed, 0, 0x1234}), nothing_raised);
    EXPECT_EQ(send(request_first_rows, {boxed, 0, 0}), nothing_raised);
    EXPECT_EQ(cursor->arenas, (std::vector<std::uintptr_t>{0x1234, 0}));
    EXPECT_EQ(send(request_next_rows, {boxed}), nothing_raised);
    EXPECT_EQ(send(request_close_cursor, {boxed}), nothing_raised);
    const item_t text = reinterpret_cast<item_t>(arena.dup_wide_string(u"select 1"));
    EXPECT_EQ(send(request_prepare, {text, 0}), nothing_raised);
    set_statement_preparer(nullptr);
    EXPECT_EQ(notes, (std::vector<std::string>{"execute held", "execute held", "fetch held", "close held", "prepare free"}));
    EXPECT_EQ(schema_->cursor_of(handle), nullptr);
}
