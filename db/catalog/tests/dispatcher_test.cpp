// The request dispatcher, driven through an in-process kvd::Connection over a database whose
// column trees the node builder wrote: cursor requests by raw request lists (open, execute,
// fetch, close, blob chunks), handles that are unknown, closed or foreign, malformed lists,
// the session and transaction requests, the catalogue changes and index creation, and the
// codes that answer false.
#include "query_test_support.h"

#include "db/catalog/dispatcher.h"
#include "db/catalog/server_cursor.h"
#include "db/catalog/value_conversion.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/connection.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

constexpr const char* nothing_raised = "(nothing raised)";

using query_test::bytes;
using query_test::integer;
using query_test::text;
using query_test::value_t;

// A square of side 1 at (x0, y0).
value_t square(double x0, double y0)
{
    return query_test::shape(5, {{{x0, y0}, {x0, y0 + 1}, {x0 + 1, y0 + 1}, {x0 + 1, y0}, {x0, y0}}});
}

// A reply of a request sent through the connection, freed with it.
class reply_t {
public:
    reply_t(Connection& connection, cli_request_t* request) : connection_(connection), request_(request) {}
    reply_t(const reply_t&) = delete;
    reply_t& operator=(const reply_t&) = delete;
    ~reply_t() { connection_.free_request(request_); }
    cli_request_t& operator*() const { return *request_; }
    cli_request_t* operator->() const { return request_; }

private:
    Connection& connection_;
    cli_request_t* request_;
};

class Dispatcher : public query_test::QueryTest {
protected:
    void SetUp() override
    {
        QueryTest::SetUp();
        kvd::engine_start_clients();
        ASSERT_EQ(raised_text([&] { build_roads(); }), nothing_raised);
        connection_ = connect();
    }
    void TearDown() override
    {
        for (Connection* c : connections_) {
            c->close();
            c->Release();
        }
        schema_.reset();
        QueryTest::TearDown();
    }

    Connection* connect()
    {
        auto* made = new Connection();
        connections_.push_back(made);
        made->open(ravel::str_t(file_.c_str()));
        return made;
    }

    void write_column(TableDef& table, std::int32_t position, const std::vector<value_t>& values)
    {
        query_test::write_column(*schema_, table, position, ids_, values);
    }

    // "roads": five rows (ids 1 to 5) of a number, a name, a photo (the first one too large
    // for a node, kept in pages) and a square of side 1 at (10 i, 10 i); "empty": no rows.
    void build_roads()
    {
        schema_ = open();
        const column_info_t columns[] = {column(u"n", column_int), column(u"name", column_string),
                                         column(u"photo", column_blob), column(u"geom", column_shape)};
        TableDef* t = schema_->create_table(nullptr, u"roads", 4, columns, u"kind=roads;");
        schema_->create_table(nullptr, u"empty", 4, columns, nullptr);
        for (int i = 0; i < 6; ++i)
            t->next_object_id();
        std::vector<value_t> n, names, photos, shapes;
        for (std::int64_t id : ids_) {
            n.push_back(integer(id * 100));
            names.push_back(text((u"road " + std::u16string(1, static_cast<char16_t>(u'0' + id))).c_str()));
            photos.push_back(id == 1 ? bytes(5000, 1) : bytes(3, 1));
            shapes.push_back(square(static_cast<double>(10 * id), static_cast<double>(10 * id)));
        }
        write_column(*t, 0, n);
        write_column(*t, 1, names);
        write_column(*t, 2, photos);
        write_column(*t, 3, shapes);
        reopen(schema_);
    }

    // A request list {code, session, transaction, arguments...} of the connection.
    const item_t* list(Connection& c, std::int32_t code, std::initializer_list<item_t> arguments)
    {
        std::vector<item_t> items{code, arena_.box_int(static_cast<std::int32_t>(c.session_handle())),
                                  arena_.box_int(static_cast<std::int32_t>(c.current_trx()))};
        items.insert(items.end(), arguments.begin(), arguments.end());
        return make_list(items);
    }
    const item_t* make_list(const std::vector<item_t>& items)
    {
        auto* out = static_cast<item_t*>(arena_.alloc_tagged(static_cast<std::uint32_t>(items.size() * sizeof(item_t)), tag_list));
        if (!items.empty())
            std::memcpy(out, items.data(), items.size() * sizeof(item_t));
        return out;
    }
    item_t wide(const char16_t* t) { return reinterpret_cast<item_t>(arena_.dup_wide_string(t)); }
    item_t sub(const std::vector<item_t>& items) { return reinterpret_cast<item_t>(make_list(items)); }
    item_t real(double v) { return reinterpret_cast<item_t>(arena_.box_int64(std::bit_cast<std::int64_t>(v))); }
    item_t id(std::int64_t v)
    {
        return reinterpret_cast<item_t>(
            arena_.box_pair(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32)));
    }
    item_t names(std::initializer_list<const char16_t*> list)
    {
        std::vector<item_t> items;
        for (const char16_t* n : list)
            items.push_back(wide(n));
        return sub(items);
    }

    std::unique_ptr<reply_t> send(Connection& c, std::int32_t code, std::initializer_list<item_t> arguments)
    {
        return std::make_unique<reply_t>(c, c.send_request(list(c, code, arguments)));
    }
    std::unique_ptr<reply_t> send(std::int32_t code, std::initializer_list<item_t> arguments)
    {
        return send(*connection_, code, arguments);
    }
    // The text a request raises through the connection, or nothing_raised.
    std::string raised_by(const item_t* request_list)
    {
        return raised_text([&] {
            cli_request_t* r = connection_->send_request(request_list);
            connection_->free_request(r);
        });
    }
    // The dispatcher's answer to a list, and what its reply holds.
    bool answer(const item_t* request_list, std::size_t* reply_bytes = nullptr)
    {
        inproc_request_t request(request_list, nullptr, nullptr, nullptr);
        const bool handled = dispatch_request(*schema_, request);
        if (reply_bytes != nullptr)
            *reply_bytes = static_cast<std::size_t>(request.reply().size());
        return handled;
    }

    // Opens a select of the names through a raw request 12; its cursor handle.
    std::uint32_t open_select(Connection& c, std::initializer_list<const char16_t*> columns)
    {
        auto r = send(c, request_select, {wide(u"roads"), static_cast<item_t>(columns.size()), names(columns), 0, 0, 0, 0});
        std::uint32_t handle = 0;
        EXPECT_TRUE((*r)->read_word(handle));
        return handle;
    }
    // Reads one row reply: nullopt at the end, else the values by the types.
    std::optional<std::vector<kvd_variant_t>> row(cli_request_t& reply, const std::vector<std::int32_t>& types)
    {
        std::int32_t more = -1;
        EXPECT_TRUE(reply.read_int(more));
        if (more != 1)
            return std::nullopt;
        std::vector<kvd_variant_t> values(types.size());
        for (std::size_t i = 0; i < types.size(); ++i)
            read_row_value(reply, types[i], values[i]);
        return values;
    }
    // Every row of a cursor: execute, then fetch until the end.
    std::vector<std::vector<kvd_variant_t>> rows(Connection& c, std::uint32_t cursor, const std::vector<std::int32_t>& types)
    {
        std::vector<std::vector<kvd_variant_t>> out;
        for (bool first = true; out.size() < 1000; first = false) {
            auto r = first ? send(c, request_first_rows, {static_cast<item_t>(cursor), 0, 0})
                           : send(c, request_next_rows, {static_cast<item_t>(cursor), 0, 0});
            auto values = row(**r, types);
            if (!values)
                break;
            out.push_back(*values);
        }
        return out;
    }
    std::vector<std::int64_t> ids_of(Connection& c, std::uint32_t cursor)
    {
        std::vector<std::int64_t> out;
        for (const auto& values : rows(c, cursor, {column_int64_alt}))
            out.push_back(values[0].Get<std::int64_t>());
        return out;
    }
    void close_cursor(Connection& c, std::uint32_t cursor) { send(c, request_close_cursor, {static_cast<item_t>(cursor)}); }

    std::unique_ptr<Schema> schema_;
    Connection* connection_ = nullptr;
    std::vector<Connection*> connections_;
    arena_t arena_;
    const std::vector<std::int64_t> ids_ = {1, 2, 3, 4, 5};
};

TEST_F(Dispatcher, SelectRoundTripOpensExecutesFetchesAndCloses)
{
    const std::size_t before = schema_->cursor_count();
    const std::uint32_t cursor = open_select(*connection_, {u"name", u"$OBJECTID$", u"n"});
    ASSERT_NE(cursor, 0u);
    EXPECT_EQ(schema_->cursor_count(), before + 1);
    const auto got = rows(*connection_, cursor, {column_string, column_int64_alt, column_int});
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::int64_t id = ids_[i];
        EXPECT_TRUE(got[i][0] == kvd_variant_t(ravel::str_t((u"road " + std::u16string(1, static_cast<char16_t>(u'0' + id))).c_str())));
        EXPECT_EQ(got[i][1].Get<std::int64_t>(), id);
        EXPECT_EQ(got[i][2].Get<std::int32_t>(), id * 100);
    }
    // Execute starts over.
    EXPECT_EQ(ids_of(*connection_, open_select(*connection_, {u"$OBJECTID$"})), ids_);
    close_cursor(*connection_, cursor);
    EXPECT_EQ(schema_->cursor_count(), before + 1);
}

TEST_F(Dispatcher, SelectByIdsTakesPairCellsAndSkipsMissingIds)
{
    auto r = send(request_select_ids,
                  {wide(u"roads"), 1, names({u"$OBJECTID$"}), 0, 0, 3, sub({id(4), id(99), id(2)})});
    std::uint32_t cursor = 0;
    ASSERT_TRUE((*r)->read_word(cursor));
    EXPECT_EQ(ids_of(*connection_, cursor), (std::vector<std::int64_t>{4, 2}));
}

TEST_F(Dispatcher, BlobChunksArriveThroughTheStreamHandleTheRowCarried)
{
    const std::uint32_t cursor = open_select(*connection_, {u"photo"});
    auto r = send(request_first_rows, {static_cast<item_t>(cursor), 0, 0});
    const auto values = row(**r, {column_blob});
    ASSERT_TRUE(values);
    ASSERT_EQ((*values)[0].type(), kvd_blob_stream);
    const std::uint32_t stream = (*values)[0].Get<blob_io_t>().stream_handle();
    ASSERT_NE(stream, 0u);
    std::vector<std::uint8_t> read;
    for (int first = 1; read.size() < 6000; first = 0) {
        auto chunk = send(request_read_blob, {static_cast<item_t>(stream), 1500, first});
        std::int32_t n = 0;
        std::size_t in_reply = 0;
        while ((*chunk)->read_int(n) && n > 0) {
            std::vector<std::uint8_t> part(static_cast<std::size_t>(n));
            ASSERT_TRUE((*chunk)->read_raw(part.data(), static_cast<std::uint32_t>(n)));
            read.insert(read.end(), part.begin(), part.end());
            in_reply += part.size();
        }
        if (in_reply == 0)
            break;
    }
    EXPECT_EQ(read, *bytes(5000, 1).bytes);
}

// Handles the schema does not hold: never given, of a closed cursor, and of an object of
// another kind (a session's handle used as a cursor's).
TEST_F(Dispatcher, UnknownAndClosedCursorHandlesAreRefused)
{
    const std::uint32_t closed = open_select(*connection_, {u"n"});
    close_cursor(*connection_, closed);
    const std::uint32_t select = open_select(*connection_, {u"n"});
    const std::uint32_t handles[] = {0, 0x7fff0001u, closed};
    for (const std::uint32_t handle : handles) {
        SCOPED_TRACE(handle);
        const auto h = static_cast<item_t>(arena_.box_int(static_cast<std::int32_t>(handle)));
        EXPECT_EQ(raised_by(list(*connection_, request_first_rows, {h, 0, 0})), "Invalid cursor handle");
        EXPECT_EQ(raised_by(list(*connection_, request_next_rows, {h, 0, 0})), "Invalid cursor handle");
        EXPECT_EQ(raised_by(list(*connection_, request_read_blob, {h, 10, 1})), "Invalid cursor handle");
        std::size_t reply_bytes = 99;
        EXPECT_FALSE(answer(list(*connection_, request_close_cursor, {h}), &reply_bytes));
        EXPECT_EQ(reply_bytes, 0u);
    }
    // A select is not a blob stream.
    EXPECT_EQ(raised_by(list(*connection_, request_read_blob, {static_cast<item_t>(select), 10, 1})),
              "Invalid cursor handle");
    EXPECT_TRUE(answer(list(*connection_, request_close_cursor, {static_cast<item_t>(select)})));
}

// A cursor opened in one session's transaction and closed through another session leaves the
// transaction's list all the same, so the transaction's end touches nothing freed.
TEST_F(Dispatcher, CursorClosedThroughAnotherSessionLeavesItsTransaction)
{
    Connection* other = connect();
    Trx* trx = connection_->begin_transaction();
    server_trx_t* server_trx = schema_->trx_of(trx->handle());
    ASSERT_NE(server_trx, nullptr);
    const std::uint32_t cursor = open_select(*connection_, {u"n", u"$OBJECTID$"});
    EXPECT_EQ(server_trx->cursor_count(), 1u);
    EXPECT_EQ(rows(*connection_, cursor, {column_int, column_int64_alt}).size(), 5u);
    EXPECT_TRUE(answer(list(*other, request_close_cursor, {static_cast<item_t>(cursor)})));
    EXPECT_EQ(server_trx->cursor_count(), 0u);
    EXPECT_EQ(schema_->cursor_of(cursor), nullptr);
    EXPECT_TRUE(connection_->commit(trx));
    EXPECT_EQ(schema_->trx_count(), 0u);
    trx->Release();
}

// Cursors opened in a transaction are closed with it; their handles then find nothing.
TEST_F(Dispatcher, TransactionEndClosesItsCursorsAndTheirHandles)
{
    Trx* trx = connection_->begin_transaction();
    const std::uint32_t cursor = open_select(*connection_, {u"n"});
    const std::size_t open = schema_->cursor_count();
    EXPECT_TRUE(connection_->rollback(trx));
    trx->Release();
    EXPECT_EQ(schema_->cursor_count(), open - 1);
    connection_->set_current_trx(0);
    EXPECT_EQ(raised_by(list(*connection_, request_next_rows, {static_cast<item_t>(cursor), 0, 0})),
              "Invalid cursor handle");
}

TEST_F(Dispatcher, WriteCursorsNeedATransaction)
{
    for (const std::int32_t code : {request_insert, request_update, request_delete})
        EXPECT_EQ(raised_by(list(*connection_, code, {wide(u"roads")})), "A transaction is required") << code;
    Trx* trx = connection_->begin_transaction();
    auto r = send(request_insert, {wide(u"roads")});
    std::uint32_t cursor = 0;
    ASSERT_TRUE((*r)->read_word(cursor));
    EXPECT_NE(schema_->cursor_of(cursor), nullptr);
    EXPECT_EQ(schema_->trx_of(trx->handle())->cursor_count(), 1u);
    EXPECT_EQ(raised_by(list(*connection_, request_insert, {wide(u"nothing")})), "insert into unknown table");
    EXPECT_TRUE(connection_->rollback(trx));
    trx->Release();
}

// Lists that lack items, carry items of another kind, or announce more than they hold.
TEST_F(Dispatcher, MalformedListsRaiseAndReleaseTheSchemaLock)
{
    const item_t two_names = names({u"n", u"name"});
    const std::vector<const item_t*> lists = {
        list(*connection_, request_select, {wide(u"roads"), 3, two_names, 0, 0, 0, 0}),
        list(*connection_, request_select, {wide(u"roads"), -1, two_names}),
        list(*connection_, request_select, {7, 2, two_names}),
        list(*connection_, request_select, {wide(u"roads"), 2, wide(u"n")}),
        list(*connection_, request_select, {wide(u"roads"), 1}),
        list(*connection_, request_select, {wide(u"roads"), 2, names({u"n"})}),
        list(*connection_, request_select_extent, {wide(u"roads"), 1, names({u"n"}), 0, sub({real(0), real(0), real(1)})}),
        list(*connection_, request_select_extent, {wide(u"roads"), 1, names({u"n"}), 0, sub({real(0), 5, real(1), real(1)})}),
        list(*connection_, request_select_ids, {wide(u"roads"), 1, names({u"n"}), 0, 0, 3, sub({id(1), id(2)})}),
        list(*connection_, request_select_ids, {wide(u"roads"), 1, names({u"n"}), 0, 0, 2, sub({id(1), 2})}),
        list(*connection_, request_table_by_name, {}),
        list(*connection_, request_create_table, {wide(u"t"), wide(u""), 2, sub({sub({wide(u"a"), 2, wide(u"")})})}),
        list(*connection_, request_create_table, {wide(u"t"), wide(u""), 1, sub({sub({wide(u"a"), 2})})}),
        list(*connection_, request_first_rows, {wide(u"x")}),
        make_list({}),
    };
    for (std::size_t i = 0; i < lists.size(); ++i) {
        EXPECT_EQ(raised_by(lists[i]), "Malformed request") << "list " << i;
        bool free = false;
        std::thread([&] {
            free = schema_->lock().try_lock();
            if (free)
                schema_->lock().unlock();
        }).join();
        EXPECT_TRUE(free) << "list " << i;
    }
    EXPECT_EQ(schema_->find_table(u"t"), nullptr);
}

}  // namespace
