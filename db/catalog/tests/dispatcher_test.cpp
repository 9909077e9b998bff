// The request dispatcher, driven through an in-process kvd::Connection over a database whose
// column trees the node builder wrote: cursor requests by raw request lists (open, execute,
// fetch, close, blob chunks), handles that are unknown, closed or foreign, malformed lists,
// the session and transaction requests, the catalogue changes and index creation, and the
// codes that answer false.
#include "query_test_support.h"

#include "db/catalog/dispatcher.h"
#include "db/catalog/bulk_build.h"
#include "db/catalog/server_cursor.h"
#include "db/catalog/spatial_index.h"
#include "db/catalog/value_conversion.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/connection.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

constexpr const char* nothing_raised = "(nothing raised)";

using query_test::bytes;
using query_test::index_rows;
using query_test::integer;
using query_test::text;
using query_test::value_t;

// A square of side 1 at (x0, y0).
value_t square(double x0, double y0)
{
    return query_test::shape(5, {{{x0, y0}, {x0, y0 + 1}, {x0 + 1, y0 + 1}, {x0 + 1, y0}, {x0, y0}}});
}

using query_test::reply_t;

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

    // "roads" and "empty" (query_test::write_roads), and "survey".
    void build_roads()
    {
        schema_ = open();
        query_test::write_roads(*schema_);
        // "survey": squares near x = 123456789 in a column whose extent is the data's own to the
        // last digit; six significant digits would move the grid off the data.
        const column_info_t survey[] = {column(u"geom", column_shape, survey_extent), column(u"n", column_int)};
        TableDef* s = schema_->create_table(nullptr, u"survey", 2, survey, nullptr);
        query_test::write_column(*schema_, *s, 0, {1, 2, 3},
                                 {query_test::shape(5, {{{123456789.125, -0.000123456789}, {123456789.125, 1},
                                                         {123456790, 1}, {123456789.125, -0.000123456789}}}),
                                  query_test::shape(1, {{{123456794, 5}}}),
                                  query_test::shape(1, {{{123456799.5, 10}}})});
        query_test::write_column(*schema_, *s, 1, {1, 2, 3}, {integer(7), integer(8), integer(9)});
        reopen(schema_);
    }
    static constexpr const char16_t* survey_extent =
        u"xmin=123456789.125;xmax=123456799.5;ymin=-0.000123456789;ymax=10;";

    // Closes every connection, checkpoints and reopens the database, and connects again.
    void reopen_all()
    {
        for (Connection* c : connections_) {
            c->close();
            c->Release();
        }
        connections_.clear();
        reopen(schema_);
        connection_ = connect();
    }

    // A request list {code, session, transaction, arguments...} of the connection.
    const item_t* list(Connection& c, std::int32_t code, std::initializer_list<item_t> arguments)
    {
        std::vector<item_t> items{arena_.box_int(code), arena_.box_int(static_cast<std::int32_t>(c.session_handle())),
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
    // A handle as a list item: boxed, since handles grow past the immediate range.
    item_t boxed(std::uint32_t handle) { return arena_.box_int(static_cast<std::int32_t>(handle)); }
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
            reply_t r(*connection_, connection_->send_request(request_list));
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
            auto r = first ? send(c, request_first_rows, {boxed(cursor), 0, 0})
                           : send(c, request_next_rows, {boxed(cursor), 0, 0});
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
    void close_cursor(Connection& c, std::uint32_t cursor) { send(c, request_close_cursor, {boxed(cursor)}); }
    // Opens a select of "photo" and executes it: the select's handle and the handle of the blob
    // stream its first row (a photo kept in pages) opened, 0 when the row carried none.
    struct photo_stream_t {
        std::uint32_t select = 0;
        std::uint32_t stream = 0;
    };
    photo_stream_t first_photo_stream()
    {
        photo_stream_t out;
        out.select = open_select(*connection_, {u"photo"});
        auto r = send(request_first_rows, {boxed(out.select), 0, 0});
        const auto values = row(**r, {column_blob});
        if (values && (*values)[0].type() == kvd_blob_stream)
            out.stream = (*values)[0].Get<blob_io_t>().stream_handle();
        return out;
    }

    // Ends the connection's transaction (commit or rollback), releases it and leaves the
    // connection without a current transaction; the answer is the commit's or rollback's.
    bool end_trx(Trx* trx, bool commit)
    {
        const bool ended = commit ? connection_->commit(trx) : connection_->rollback(trx);
        trx->Release();
        connection_->set_current_trx(0);
        return ended;
    }

    // Request 19 through the connection.
    bool create_index(const char16_t* table, std::initializer_list<const char16_t*> columns, const char16_t* parameters)
    {
        std::vector<const char16_t*> list(columns);
        return connection_->create_index(table, static_cast<std::int32_t>(list.size()), list.data(), parameters);
    }
    // The object ids a select by extent (request 13) answers, in the order it answers them.
    std::vector<std::int64_t> ids_within(const char16_t* table, double xmin, double ymin, double xmax, double ymax)
    {
        std::vector<std::int64_t> ids;
        EXPECT_EQ(raised_text([&] {
                      auto r = send(request_select_extent, {wide(table), 1, names({u"$OBJECTID$"}), 0,
                                                            sub({real(xmin), real(ymin), real(xmax), real(ymax)})});
                      std::uint32_t cursor = 0;
                      EXPECT_TRUE((*r)->read_word(cursor));
                      ids = ids_of(*connection_, cursor);
                      close_cursor(*connection_, cursor);
                  }),
                  nothing_raised);
        return ids;
    }
    // The spatial index of the table's index `number`, as a search opens it.
    std::unique_ptr<BTree2dRectSpatial> spatial(const char16_t* table, std::int32_t number)
    {
        return BTree2dRectSpatial::open(*schema_->find_table(table), number, nullptr);
    }
    // Indexes "roads" by its shapes with the parameter text, then searches a window at each
    // square's far corner: each finds its square alone.
    void expect_corners_found(const char16_t* parameters)
    {
        ASSERT_EQ(raised_text([&] { create_index(u"roads", {u"geom"}, parameters); }), nothing_raised);
        EXPECT_EQ(spatial(u"roads", 0)->cell_count(), 1000000);
        for (const std::int64_t id : ids_) {
            const double corner = static_cast<double>(10 * id + 1);
            EXPECT_EQ(ids_within(u"roads", corner, corner, corner + 0.5, corner + 0.5), std::vector<std::int64_t>{id});
        }
    }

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

// An object id travels as two 32-bit halves, low then high: an id past 32 bits is found whole.
TEST_F(Dispatcher, SelectByIdsJoinsBothHalvesOfALargeId)
{
    const std::int64_t large = (std::int64_t{1} << 32) + 5;
    TableDef* wide_ids = schema_->create_table(nullptr, u"wide_ids", 1, std::array{column(u"n", column_int)}.data(), nullptr);
    query_test::write_column(*schema_, *wide_ids, 0, {5, large}, {integer(1), integer(2)});
    auto r = send(request_select_ids, {wide(u"wide_ids"), 1, names({u"$OBJECTID$"}), 0, 0, 1, sub({id(large)})});
    std::uint32_t cursor = 0;
    ASSERT_TRUE((*r)->read_word(cursor));
    EXPECT_EQ(ids_of(*connection_, cursor), (std::vector<std::int64_t>{large}));
}

// A count past the immediate range travels boxed and is read as the number it holds.
TEST_F(Dispatcher, SelectByIdsReadsABoxedCount)
{
    std::vector<item_t> wanted;
    for (std::int64_t v = 10000; v > 0; --v)
        wanted.push_back(id(v));
    ASSERT_NE(arena_.box_int(10000), static_cast<item_t>(10000));
    auto r = send(request_select_ids,
                  {wide(u"roads"), 1, names({u"$OBJECTID$"}), 0, 0, arena_.box_int(10000), sub(wanted)});
    std::uint32_t cursor = 0;
    ASSERT_TRUE((*r)->read_word(cursor));
    EXPECT_EQ(ids_of(*connection_, cursor), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
}

TEST_F(Dispatcher, BlobChunksArriveThroughTheStreamHandleTheRowCarried)
{
    const std::uint32_t stream = first_photo_stream().stream;
    ASSERT_NE(stream, 0u);
    const std::vector<std::uint8_t> read = query_test::read_blob_chunks(
        [&](int first) { return send(request_read_blob, {boxed(stream), 1500, first}); });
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
    EXPECT_EQ(raised_by(list(*connection_, request_read_blob, {boxed(select), 10, 1})),
              "Invalid cursor handle");
    EXPECT_TRUE(answer(list(*connection_, request_close_cursor, {boxed(select)})));
}

// Row requests that go back and forth between two cursors each find their own; once one is
// closed (by request or by the end of its transaction), the handle it was just found by is
// refused while the other goes on.
TEST_F(Dispatcher, CursorsAskedForInTurnAndThenClosedAreTold)
{
    for (const bool by_trx : {false, true}) {
        SCOPED_TRACE(by_trx);
        Trx* trx = by_trx ? connection_->begin_transaction() : nullptr;
        const std::uint32_t first = open_select(*connection_, {u"n"});
        connection_->set_current_trx(0);
        const std::uint32_t second = open_select(*connection_, {u"$OBJECTID$"});
        const item_t a = boxed(first);
        const item_t b = boxed(second);
        for (const item_t h : {a, b, a, b, a})
            EXPECT_EQ(raised_by(list(*connection_, request_next_rows, {h, 0, 0})), nothing_raised);
        if (by_trx) {
            EXPECT_TRUE(end_trx(trx, false));
        } else {
            EXPECT_TRUE(answer(list(*connection_, request_close_cursor, {a})));
        }
        EXPECT_EQ(raised_by(list(*connection_, request_next_rows, {a, 0, 0})), "Invalid cursor handle");
        EXPECT_EQ(raised_by(list(*connection_, request_next_rows, {b, 0, 0})), nothing_raised);
        EXPECT_TRUE(answer(list(*connection_, request_close_cursor, {b})));
        EXPECT_EQ(raised_by(list(*connection_, request_next_rows, {b, 0, 0})), "Invalid cursor handle");
    }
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
    EXPECT_TRUE(answer(list(*other, request_close_cursor, {boxed(cursor)})));
    EXPECT_EQ(server_trx->cursor_count(), 0u);
    EXPECT_EQ(schema_->cursor_of(cursor), nullptr);
    EXPECT_TRUE(connection_->commit(trx));
    EXPECT_EQ(schema_->trx_count(), 0u);
    trx->Release();
}

// Cursors opened in a transaction are closed with it, the blob streams their rows opened too;
// their handles then find nothing.
TEST_F(Dispatcher, TransactionEndClosesItsCursorsAndTheirHandles)
{
    const std::size_t before = schema_->cursor_count();
    Trx* trx = connection_->begin_transaction();
    const auto [cursor, handle] = first_photo_stream();
    ASSERT_NE(handle, 0u);
    const item_t stream = arena_.box_int(static_cast<std::int32_t>(handle));
    EXPECT_EQ(schema_->cursor_count(), before + 2);
    EXPECT_TRUE(connection_->rollback(trx));
    trx->Release();
    EXPECT_EQ(schema_->cursor_count(), before);
    connection_->set_current_trx(0);
    EXPECT_EQ(raised_by(list(*connection_, request_next_rows, {boxed(cursor), 0, 0})),
              "Invalid cursor handle");
    EXPECT_EQ(raised_by(list(*connection_, request_read_blob, {stream, 10, 1})), "Invalid cursor handle");
}

// Blob streams a select's rows opened outside a transaction close with the select (no
// transaction's end would close them), each once: also a stream the client closed first. In a
// transaction they stay until the transaction ends.
TEST_F(Dispatcher, ClosingASelectClosesTheBlobStreamsItsRowsOpenedOutsideATransaction)
{
    const struct {
        const char* what;
        bool in_trx;
        bool stream_closed_first;
    } cases[] = {
        {"no transaction", false, false},
        {"no transaction, each stream closed by the client first", false, true},
        {"in a transaction", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = schema_->cursor_count();
        Trx* trx = c.in_trx ? connection_->begin_transaction() : nullptr;
        std::vector<photo_stream_t> opened;
        for (int i = 0; i < 3; ++i) {
            opened.push_back(first_photo_stream());
            ASSERT_NE(opened.back().stream, 0u);
            auto chunk = send(request_read_blob, {boxed(opened.back().stream), 100, 1});
            std::int32_t n = 0;
            EXPECT_TRUE((*chunk)->read_int(n));
            EXPECT_EQ(n, 100);
        }
        EXPECT_EQ(schema_->cursor_count(), before + 6);
        for (const photo_stream_t& o : opened) {
            if (c.stream_closed_first) {
                EXPECT_TRUE(answer(list(*connection_, request_close_cursor, {boxed(o.stream)})));
            }
            EXPECT_TRUE(answer(list(*connection_, request_close_cursor, {boxed(o.select)})));
        }
        EXPECT_EQ(schema_->cursor_count(), before + (c.in_trx ? 3 : 0));
        for (const photo_stream_t& o : opened) {
            const std::string read = raised_by(list(*connection_, request_read_blob, {boxed(o.stream), 10, 1}));
            EXPECT_EQ(read, c.in_trx ? nothing_raised : "Invalid cursor handle");
        }
        if (trx != nullptr) {
            EXPECT_TRUE(end_trx(trx, false));
        }
        EXPECT_EQ(schema_->cursor_count(), before);
    }
}

// A caller that holds the schema's lock looks cursors up without taking it again; a guard of
// another lock, or one that does not own it, takes it. Either way a handle finds only a cursor
// the schema holds.
TEST_F(Dispatcher, CursorLookupUnderTheSchemaLockFindsOnlyHeldCursors)
{
    Trx* trx = connection_->begin_transaction();
    const std::uint32_t cursor = open_select(*connection_, {u"n"});
    ravel::lock_t other;
    const auto lookups = [&](std::uint32_t handle) {
        std::vector<cursor_t*> found{schema_->cursor_of(handle)};
        {
            const std::unique_lock<ravel::lock_t> held(schema_->lock());
            found.push_back(schema_->cursor_of(handle, held));
        }
        {
            const std::unique_lock<ravel::lock_t> foreign(other);
            found.push_back(schema_->cursor_of(handle, foreign));
        }
        const std::unique_lock<ravel::lock_t> deferred(schema_->lock(), std::defer_lock);
        found.push_back(schema_->cursor_of(handle, deferred));
        return found;
    };
    ASSERT_NE(schema_->cursor_of(cursor), nullptr);
    EXPECT_EQ(lookups(cursor), std::vector<cursor_t*>(4, schema_->cursor_of(cursor)));
    const std::uint32_t not_cursors[] = {0, trx->handle(), connection_->session_handle(), cursor + 1000};
    for (const std::uint32_t handle : not_cursors)
        EXPECT_EQ(lookups(handle), std::vector<cursor_t*>(4, nullptr)) << handle;
    EXPECT_TRUE(answer(list(*connection_, request_close_cursor, {boxed(cursor)})));
    EXPECT_EQ(lookups(cursor), std::vector<cursor_t*>(4, nullptr));
    EXPECT_TRUE(end_trx(trx, false));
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
    // A blob stream that a row opened: its chunk requests must carry a length and a flag.
    const std::uint32_t handle = first_photo_stream().stream;
    ASSERT_NE(handle, 0u);
    const item_t stream = arena_.box_int(static_cast<std::int32_t>(handle));
    // A write cursor: its execute must announce the parameter count as an integer.
    Trx* trx = connection_->begin_transaction();
    std::uint32_t insert = 0;
    ASSERT_TRUE((*send(request_insert, {wide(u"roads")}))->read_word(insert));
    const item_t writer = arena_.box_int(static_cast<std::int32_t>(insert));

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
        list(*connection_, request_select_ids, {wide(u"roads"), 1, names({u"n"}), 0, 0, 1, sub({wide(u"1")})}),
        list(*connection_, request_select_extent,
             {wide(u"roads"), 1, names({u"n"}), 0, sub({real(0), wide(u"0"), real(1), real(1)})}),
        list(*connection_, request_table_by_name, {}),
        list(*connection_, request_create_table, {wide(u"t"), wide(u""), 2, sub({sub({wide(u"a"), 2, wide(u"")})})}),
        list(*connection_, request_create_table, {wide(u"t"), wide(u""), 1, sub({sub({wide(u"a"), 2})})}),
        list(*connection_, request_first_rows, {wide(u"x")}),
        list(*connection_, request_first_rows, {writer}),
        list(*connection_, request_first_rows, {writer, wide(u"x")}),
        list(*connection_, request_first_rows, {writer, real(4)}),
        list(*connection_, request_read_blob, {stream, wide(u"x"), 1}),
        list(*connection_, request_read_blob, {stream, 10, wide(u"y")}),
        list(*connection_, request_read_blob, {stream, 10}),
        list(*connection_, request_read_blob, {stream}),
        // Counts at either end of the immediate range are numbers, never addresses.
        list(*connection_, request_select, {wide(u"roads"), static_cast<item_t>(immediate_int_min), two_names, 0, 0, 0, 0}),
        list(*connection_, request_select, {wide(u"roads"), static_cast<item_t>(immediate_int_max), two_names, 0, 0, 0, 0}),
        // Items a request does not use must still be of their kind.
        list(*connection_, request_alter_column_meta, {wide(u"roads"), 5, 3, wide(u"a=1;")}),
        list(*connection_, request_create_view, {wide(u"v"), 5, wide(u"")}),
        list(*connection_, request_create_view, {wide(u"v"), wide(u""), 5}),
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
    EXPECT_TRUE(connection_->rollback(trx));
    trx->Release();
}

}  // namespace

namespace {

// Codes without a handler, and the table requests naming a table the schema lacks: false, and
// nothing in the reply.
// A request without a list has no code to read: it is malformed, and nothing is read from it.
TEST_F(Dispatcher, RequestWithoutAListIsMalformed)
{
    inproc_request_t request(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(raised_text([&] { dispatch_request(*schema_, request); }), "Malformed request");
}

TEST_F(Dispatcher, UnknownCodesAndUnknownTablesAnswerFalseWithAnEmptyReply)
{
    for (const std::int32_t code : {18, 25, 28, 0, 30, -1, 100000}) {
        std::size_t reply_bytes = 99;
        EXPECT_FALSE(answer(list(*connection_, code, {wide(u"roads")}), &reply_bytes)) << code;
        EXPECT_EQ(reply_bytes, 0u) << code;
    }
    const std::vector<const item_t*> lists = {
        list(*connection_, request_create_index, {wide(u"nothing"), 1, names({u"n"}), wide(u"")}),
        list(*connection_, request_alter_column_meta, {wide(u"nothing"), wide(u"n"), 0, wide(u"a=1;")}),
        list(*connection_, request_set_table_text, {wide(u"nothing"), wide(u"a=1;")}),
    };
    for (const item_t* request : lists) {
        std::size_t reply_bytes = 99;
        EXPECT_FALSE(answer(request, &reply_bytes));
        EXPECT_EQ(reply_bytes, 0u);
    }
    EXPECT_EQ(schema_->find_table(u"nothing"), nullptr);
}

// The catalogue changes answer true for a table the schema holds, whatever kind of index is made.
TEST_F(Dispatcher, CatalogueChangesOfAKnownTableAnswerTrue)
{
    EXPECT_TRUE(answer(list(*connection_, request_create_index, {wide(u"roads"), 1, names({u"n"}), wide(u"")})));
    EXPECT_TRUE(answer(list(*connection_, request_create_index, {wide(u"roads"), 1, names({u"name"}), wide(u"type=freetext;")})));
    EXPECT_TRUE(answer(list(*connection_, request_alter_column_meta, {wide(u"roads"), wide(u"n"), 0, wide(u"a=1;")})));
    EXPECT_TRUE(answer(list(*connection_, request_set_table_text, {wide(u"roads"), wide(u"a=1;")})));
    EXPECT_EQ(schema_->find_table(u"roads")->index_count(), 2);
}

// Every code the dispatcher knows answers true once handled, also when its reply says "none"
// or carries a compile failure.
TEST_F(Dispatcher, KnownRequestsAnswerTrue)
{
    const auto handled = [&](std::int32_t code, item_t session, item_t trx, std::initializer_list<item_t> arguments,
                             std::uint32_t* handle = nullptr) {
        std::vector<item_t> items{arena_.box_int(code), session, trx};
        items.insert(items.end(), arguments.begin(), arguments.end());
        inproc_request_t request(make_list(items), nullptr, nullptr, nullptr);
        bool answered = false;
        EXPECT_EQ(raised_text([&] { answered = dispatch_request(*schema_, request); }), nothing_raised) << code;
        if (handle != nullptr) {
            EXPECT_TRUE(request.read_word(*handle)) << code;
        }
        return answered;
    };
    std::uint32_t session = 0, trx = 0, select = 0, writer = 0;
    EXPECT_TRUE(handled(request_connect, 0, 0, {}, &session));
    const item_t s = boxed(session);
    EXPECT_TRUE(handled(request_begin_trx, s, 0, {}, &trx));
    const item_t t = boxed(trx);
    EXPECT_TRUE(handled(request_enum_tables, s, 0, {}));
    EXPECT_TRUE(handled(request_table_by_name, s, 0, {wide(u"roads")}));
    EXPECT_TRUE(handled(request_table_by_name, s, 0, {wide(u"nothing")}));
    EXPECT_TRUE(handled(request_create_table, s, 0, {wide(u"plain"), 0, 1, sub({sub({wide(u"c"), 2, 0})})}));
    for (const std::int32_t code : {request_insert, request_update, request_delete}) {
        EXPECT_TRUE(handled(code, s, t, {wide(u"roads")}, &writer)) << code;
        EXPECT_TRUE(handled(request_close_cursor, s, t, {boxed(writer)})) << code;
    }
    EXPECT_TRUE(handled(request_select, s, 0, {wide(u"roads"), 1, names({u"n"}), 0, 0, 0, 0}, &select));
    EXPECT_TRUE(handled(request_first_rows, s, 0, {boxed(select), 0, 0}));
    EXPECT_TRUE(handled(request_next_rows, s, 0, {boxed(select), 0, 0}));
    EXPECT_TRUE(handled(request_close_cursor, s, 0, {boxed(select)}));
    EXPECT_TRUE(handled(request_create_index, s, 0, {wide(u"roads"), 1, names({u"geom"}), wide(u"")}));
    EXPECT_TRUE(handled(request_select_extent, s, 0,
                        {wide(u"roads"), 1, names({u"n"}), 0, sub({real(0), real(0), real(100), real(100)})}, &select));
    EXPECT_TRUE(handled(request_close_cursor, s, 0, {boxed(select)}));
    EXPECT_TRUE(handled(request_select_ids, s, 0, {wide(u"roads"), 1, names({u"n"}), 0, 0, 1, sub({id(2)})}, &select));
    EXPECT_TRUE(handled(request_close_cursor, s, 0, {boxed(select)}));
    const photo_stream_t photo = first_photo_stream();
    ASSERT_NE(photo.stream, 0u);
    EXPECT_TRUE(handled(request_read_blob, s, 0, {boxed(photo.stream), 1500, 1}));
    EXPECT_TRUE(handled(request_prepare, s, t, {wide(u"select 1"), 0}));
    EXPECT_TRUE(handled(request_enum_locators, s, 0, {}));
    EXPECT_TRUE(handled(request_locator_by_name, s, 0, {wide(u"nothing")}));
    EXPECT_TRUE(handled(request_view_by_name, s, 0, {wide(u"nothing")}));
    EXPECT_TRUE(handled(request_commit, s, t, {}));
    EXPECT_TRUE(handled(request_disconnect, s, 0, {}));
}

TEST_F(Dispatcher, TableByNameAnswersZeroAloneForAnUnknownTable)
{
    auto r = send(request_table_by_name, {wide(u"nothing")});
    std::int32_t found = -1, more = -1;
    EXPECT_TRUE((*r)->read_int(found));
    EXPECT_EQ(found, 0);
    EXPECT_FALSE((*r)->read_int(more));
    auto known = send(request_table_by_name, {wide(u"roads")});
    ravel::str_t name;
    ASSERT_TRUE((*known)->read_int(found));
    EXPECT_EQ(found, 1);
    ASSERT_TRUE((*known)->read_string(name));
    EXPECT_EQ(std::u16string(name.c_str()), u"roads");
}

TEST_F(Dispatcher, CreateTableTakesItsCellsAndRefusesATakenName)
{
    EXPECT_TRUE(connection_->create_table(u"bare", 0, nullptr, u""));
    const column_info_t columns[] = {column(u"a", column_double, u"unit=m;"), column(u"b", column_string)};
    EXPECT_TRUE(connection_->create_table(u"two", 2, columns, u"owner=x;"));
    EXPECT_EQ(raised_text([&] { connection_->create_table(u"two", 2, columns, u""); }), "Such a table already exists");
    reopen_all();
    ASSERT_NE(schema_->find_table(u"bare"), nullptr);
    EXPECT_EQ(schema_->find_table(u"bare")->column_count(), 0);
    TableDef* two = schema_->find_table(u"two");
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(two->column_count(), 2);
    EXPECT_EQ(two->column(0).name, u"a");
    EXPECT_EQ(two->column(0).type, column_double);
    EXPECT_EQ(two->column(0).text, u"unit=m;");
    EXPECT_EQ(two->column(0).nullable, 1);
    EXPECT_EQ(two->column(1).type, column_string);
    EXPECT_EQ(two->param_text(), u"owner=x;");
    // A null column text and a null table text are empty texts.
    EXPECT_EQ(raised_by(list(*connection_, request_create_table, {wide(u"plain"), 0, 1, sub({sub({wide(u"c"), 2, 0})})})),
              nothing_raised);
    TableDef* plain = schema_->find_table(u"plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->column(0).text, u"");
    EXPECT_EQ(plain->param_text(), u"");
    // A null column name is the empty name; the table reads back after a reopen.
    EXPECT_EQ(raised_by(list(*connection_, request_create_table, {wide(u"unnamed"), 0, 1, sub({sub({0, 2, 0})})})),
              nothing_raised);
    reopen_all();
    ASSERT_NE(schema_->find_table(u"unnamed"), nullptr);
    EXPECT_EQ(schema_->find_table(u"unnamed")->column(0).name, u"");
}

TEST_F(Dispatcher, ColumnAndTableTextsChangeAndOutliveAReopen)
{
    column_info_t changed = column(u"ignored", column_int, u"xmin=1;xmax=2;ymin=3;ymax=4;");
    EXPECT_TRUE(connection_->alter_column_meta(u"roads", 3, changed));
    EXPECT_TRUE(connection_->set_table_text(u"roads", u"owner=me;scale=5;"));
    EXPECT_EQ(raised_text([&] { connection_->alter_column_meta(u"roads", 4, changed); }),
              "Incorrect col in alterFieldMeta");
    reopen_all();
    TableDef* roads = schema_->find_table(u"roads");
    EXPECT_EQ(roads->param_text(), u"owner=me;scale=5;");
    EXPECT_EQ(roads->column(3).text, u"xmin=1;xmax=2;ymin=3;ymax=4;");
    ravel::bbox_t extent;
    ASSERT_TRUE(roads->get_extent(3, extent));
    EXPECT_EQ(extent.ymax, 4);
}

// Each text change alone reaches the file: on a database just reopened nothing else has made
// its storage writable.
TEST_F(Dispatcher, EachTextChangeAloneOutlivesAReopen)
{
    EXPECT_TRUE(connection_->set_table_text(u"roads", u"owner=me;"));
    reopen_all();
    EXPECT_EQ(schema_->find_table(u"roads")->param_text(), u"owner=me;");
    EXPECT_TRUE(connection_->alter_column_meta(u"roads", 3, column(u"ignored", column_int, u"xmin=1;xmax=2;ymin=3;ymax=4;")));
    reopen_all();
    EXPECT_EQ(schema_->find_table(u"roads")->column(3).text, u"xmin=1;xmax=2;ymin=3;ymax=4;");
}

// An empty parameter text becomes the column's extent with every digit, and the grid has a
// million cells; the index answers searches after commit and reopen.
TEST_F(Dispatcher, SpatialIndexFromTheColumnExtentAnswersSearchesAfterReopen)
{
    Trx* trx = connection_->begin_transaction();
    ASSERT_EQ(raised_text([&] { create_index(u"roads", {u"geom"}, u""); }), nothing_raised);
    ASSERT_EQ(raised_text([&] { create_index(u"survey", {u"geom", u"n"}, nullptr); }), nothing_raised);
    EXPECT_TRUE(end_trx(trx, true));
    reopen_all();
    index_info_t info;
    ASSERT_TRUE(schema_->find_table(u"roads")->index_info(0, info));
    EXPECT_EQ(info.kind, index_spatial);
    EXPECT_EQ(std::u16string(info.param_text.c_str()), u"xmin=0;ymin=0;xmax=100;ymax=100;");
    EXPECT_EQ(spatial(u"roads", 0)->cell_count(), 1000000);
    EXPECT_EQ(ids_within(u"roads", 15, 15, 35, 35), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(ids_within(u"roads", 0, 0, 100, 100), ids_);
    EXPECT_TRUE(ids_within(u"roads", 60, 0, 100, 5).empty());

    ASSERT_TRUE(schema_->find_table(u"survey")->index_info(0, info));
    EXPECT_EQ(std::u16string(info.param_text.c_str()),
              u"xmin=123456789.125;ymin=-0.000123456789;xmax=123456799.5;ymax=10;");
    const auto survey = spatial(u"survey", 0);
    EXPECT_EQ(survey->full_extent()[0], 123456789.125);
    EXPECT_EQ(survey->full_extent()[1], -0.000123456789);
    EXPECT_EQ(ids_within(u"survey", 123456793, 4, 123456800, 11), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(ids_within(u"survey", 123456789, -1, 123456789.5, 0.5), (std::vector<std::int64_t>{1}));
}

// A given parameter text is kept as it stands; a missing "ymin" is 0 and "ncells" is read.
TEST_F(Dispatcher, SpatialIndexGridFromTheParameterText)
{
    ASSERT_EQ(raised_text([&] { create_index(u"roads", {u"geom"}, u"xmin=5;xmax=80;ymax=90;ncells=5000;"); }),
              nothing_raised);
    index_info_t info;
    ASSERT_TRUE(schema_->find_table(u"roads")->index_info(0, info));
    EXPECT_EQ(std::u16string(info.param_text.c_str()), u"xmin=5;xmax=80;ymax=90;ncells=5000;");
    const auto index = spatial(u"roads", 0);
    EXPECT_EQ(index->full_extent()[0], 5);
    EXPECT_EQ(index->full_extent()[1], 0);
    EXPECT_EQ(index->cell_count(), 5000);
    EXPECT_EQ(ids_within(u"roads", 39, 39, 52, 52), (std::vector<std::int64_t>{4, 5}));
}

// A select by extent takes its box as (x min, y min, x max, y max), each bound cutting on its
// own: "survey" holds a square near the origin's y and two points further up and right, so
// every bound leaves rows out that the others keep.
TEST_F(Dispatcher, SelectByExtentHonoursEachBoundOfItsBox)
{
    ASSERT_EQ(raised_text([&] { create_index(u"survey", {u"geom"}, nullptr); }), nothing_raised);
    // Row 1: x 123456789.125..123456790, y -0.000123456789..1; row 2: (123456794, 5); row 3:
    // (123456799.5, 10).
    EXPECT_EQ(ids_within(u"survey", 123456793, -1, 123456800, 11), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(ids_within(u"survey", 123456780, 4, 123456800, 11), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(ids_within(u"survey", 123456780, -1, 123456795, 11), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(ids_within(u"survey", 123456780, -1, 123456800, 6), (std::vector<std::int64_t>{1, 2}));
}

// Shapes that all lie on one vertical line, or on one point, give a grid with no width on that
// axis (or on both); a select by extent still finds every row it meets, and none beside the line.
TEST_F(Dispatcher, SelectByExtentFindsShapesOfAGridWithoutWidth)
{
    const column_info_t line[] = {column(u"geom", column_shape, u"xmin=5;xmax=5;ymin=0;ymax=10;")};
    write_column(*schema_->create_table(nullptr, u"line", 1, line, nullptr), 0,
                 {query_test::shape(1, {{{5, 0}}}), query_test::shape(1, {{{5, 2}}}),
                  query_test::shape(3, {{{5, 3}, {5, 4}}}), query_test::shape(1, {{{5, 7}}}),
                  query_test::shape(1, {{{5, 10}}})});
    const column_info_t spot[] = {column(u"geom", column_shape, u"xmin=3;xmax=3;ymin=4;ymax=4;")};
    query_test::write_column(*schema_, *schema_->create_table(nullptr, u"spot", 1, spot, nullptr), 0, {1},
                             {query_test::shape(1, {{{3, 4}}})});
    reopen_all();
    ASSERT_EQ(raised_text([&] { create_index(u"line", {u"geom"}, u""); }), nothing_raised);
    ASSERT_EQ(raised_text([&] { create_index(u"spot", {u"geom"}, u""); }), nothing_raised);
    const std::vector<std::int64_t> none;
    EXPECT_EQ(ids_within(u"line", 0, 0, 10, 10), ids_);
    EXPECT_EQ(ids_within(u"line", 5, 0, 5, 10), ids_);
    EXPECT_EQ(ids_within(u"line", 4, 2.5, 6, 6), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(ids_within(u"line", 5, 7, 5, 7), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(ids_within(u"line", 6, 0, 10, 10), none);
    EXPECT_EQ(ids_within(u"line", -10, 0, 4, 10), none);
    EXPECT_EQ(ids_within(u"spot", 0, 0, 10, 10), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(ids_within(u"spot", 3, 4, 3, 4), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(ids_within(u"spot", 3, 5, 3, 6), none);
    EXPECT_EQ(ids_within(u"spot", 0, 0, 2, 10), none);
    // The other modes of the search: rows within a window, and rows holding one.
    const auto index = spatial(u"line", 0);
    const auto found = [&](const double (&q)[4], std::int32_t mode) {
        std::vector<std::int64_t> ids;
        spatial_search_t search(*index, q, mode, nullptr);
        for (bool more = index->search_first(search); more; more = index->search_next(search))
            ids.push_back(search.id());
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(found({0, 0, 10, 10}, spatial_within), ids_);
    EXPECT_EQ(found({5, 1, 5, 5}, spatial_within), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(found({5, 3.5, 5, 3.5}, spatial_contains), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(found({6, 3.5, 7, 3.5}, spatial_contains), none);
    // A shape's test meets a key where its row lies: a triangle whose box crosses the line
    // passes (5, 7) a quarter unit to the right, and meets the line only below it.
    const auto meeting = [&](const query_test::value_t& shape) {
        std::vector<std::int64_t> ids;
        spatial_search_t search(*index, *shape.shape, nullptr);
        for (bool more = index->search_first(search); more; more = index->search_next(search))
            ids.push_back(search.id());
        return ids;
    };
    EXPECT_EQ(meeting(query_test::shape(5, {{{4.5, 6}, {6, 8}, {6, 6}, {4.5, 6}}})), none);
    EXPECT_EQ(meeting(query_test::shape(5, {{{4, 6}, {5.5, 8}, {6, 6}, {4, 6}}})), (std::vector<std::int64_t>{4}));
}

// A window wholly beside the indexed extent meets nothing there, however close its near edge
// would come to the border once pulled inside; a window reaching in still finds the border rows.
TEST_F(Dispatcher, SelectByExtentBesideTheGridFindsNothing)
{
    ASSERT_EQ(raised_text([&] { create_index(u"survey", {u"geom"}, nullptr); }), nothing_raised);
    // Row 3 is the point (123456799.5, 10), the grid's top right corner; row 1 reaches its bottom
    // left corner (123456789.125, -0.000123456789).
    const std::vector<std::int64_t> none;
    EXPECT_EQ(ids_within(u"survey", 123456800, 0, 123456900, 20), none);
    EXPECT_EQ(ids_within(u"survey", 123456790, 10.5, 123456900, 20), none);
    EXPECT_EQ(ids_within(u"survey", 123456700, -5, 123456789, 5), none);
    EXPECT_EQ(ids_within(u"survey", 123456780, -5, 123456800, -0.001), none);
    EXPECT_EQ(ids_within(u"survey", 123456799.5, 10, 123456900, 20), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(ids_within(u"survey", 123456700, -5, 123456789.125, 0), (std::vector<std::int64_t>{1}));
}

// A point is found by a window that only touches it, also where its coordinate lies on half a
// grid cell, which rounds up: here a cell is 0.0001 wide, and 0.00015 and 0.00065 are such
// points.
TEST_F(Dispatcher, SelectByExtentFindsAPointByAWindowThatTouchesIt)
{
    const column_info_t pins[] = {column(u"geom", column_shape, u"xmin=0;xmax=100;ymin=0;ymax=100;")};
    const std::vector<std::pair<double, double>> at = {
        {0.00015, 50}, {50, 0.00065}, {0.00105, 0.00145}, {37.5, 62.5}, {100, 100}};
    std::vector<value_t> points;
    for (const auto& [x, y] : at)
        points.push_back(query_test::shape(1, {{{x, y}}}));
    write_column(*schema_->create_table(nullptr, u"pins", 1, pins, nullptr), 0, points);
    reopen_all();
    ASSERT_EQ(raised_text([&] { create_index(u"pins", {u"geom"}, u""); }), nothing_raised);
    for (std::size_t i = 0; i < at.size(); ++i) {
        const auto [x, y] = at[i];
        const std::vector<std::int64_t> id = {ids_[i]};
        EXPECT_EQ(ids_within(u"pins", x, y, x, y), id) << x << ", " << y;
        const std::vector<std::int64_t> found = ids_within(u"pins", x - 1, y - 1, x, y);
        EXPECT_EQ(std::count(found.begin(), found.end(), ids_[i]), 1) << x << ", " << y;
    }
}

// An index over several shape columns with no grid given takes the box that covers every
// column's extent, each bound from whichever column reaches furthest.
TEST_F(Dispatcher, SpatialGridOverSeveralShapeColumnsCoversEveryColumnsExtent)
{
    const column_info_t columns[] = {column(u"a", column_shape, u"xmin=0;xmax=10;ymin=5;ymax=20;"),
                                     column(u"b", column_shape, u"xmin=-5;xmax=8;ymin=6;ymax=30;")};
    schema_->create_table(nullptr, u"two", 2, columns, nullptr);
    reopen_all();
    // In either order: each column gives two of the bounds.
    ASSERT_EQ(raised_text([&] { create_index(u"two", {u"a", u"b"}, u""); }), nothing_raised);
    ASSERT_EQ(raised_text([&] { create_index(u"two", {u"b", u"a"}, u""); }), nothing_raised);
    for (const std::int32_t number : {0, 1}) {
        index_info_t info;
        ASSERT_TRUE(schema_->find_table(u"two")->index_info(number, info));
        EXPECT_EQ(std::u16string(info.param_text.c_str()), u"xmin=-5;ymin=5;xmax=10;ymax=30;") << number;
    }
}

// A column that is not a shape among a spatial index's columns adds nothing to the grid, and
// the shape columns after it still do.
TEST_F(Dispatcher, SpatialGridPassesOverAColumnThatIsNotAShape)
{
    const column_info_t columns[] = {column(u"a", column_shape, u"xmin=0;xmax=10;ymin=5;ymax=20;"),
                                     column(u"n", column_int),
                                     column(u"b", column_shape, u"xmin=-5;xmax=8;ymin=6;ymax=30;")};
    schema_->create_table(nullptr, u"mixed", 3, columns, nullptr);
    ASSERT_EQ(raised_text([&] { create_index(u"mixed", {u"a", u"n", u"b"}, u""); }), nothing_raised);
    index_info_t info;
    ASSERT_TRUE(schema_->find_table(u"mixed")->index_info(0, info));
    EXPECT_EQ(std::u16string(info.param_text.c_str()), u"xmin=-5;ymin=5;xmax=10;ymax=30;");
}

// A spatial index's grid is checked before its definition is made: one the index could not be
// opened over (a single cell on an axis of some width; "ncells" outside 1 to the 32-bit limit)
// is refused and leaves nothing, and every grid accepted answers searches. "ncells" is cut
// toward zero.
// A spatial index stored with a cell count no grid can have (request 19 refuses to make one, but
// a database written elsewhere may hold it): selects by extent and index fills on its table
// answer on the default grid.
TEST_F(Dispatcher, StoredSpatialIndexWithAHugeCellCountStillAnswers)
{
    const column_info_t geom[] = {column(u"geom", column_shape)};
    ASSERT_EQ(raised_text([&] {
                  schema_->create_index(nullptr, u"roads", 1, geom, u"xmin=0;ymin=0;xmax=100;ymax=100;ncells=1e30;");
              }),
              nothing_raised);
    reopen_all();
    EXPECT_EQ(spatial(u"roads", 0)->cell_count(), 1000000);
    EXPECT_TRUE(ids_within(u"roads", 0, 0, 100, 100).empty()) << "the stored index holds no rows";
    bool made = false;
    EXPECT_EQ(raised_text([&] { made = create_index(u"roads", {u"n"}, u""); }), nothing_raised);
    EXPECT_TRUE(made);
}

// Extreme numbers in the grid of a spatial index: in the column's text (the grid an index made
// without parameters takes), in the parameters a client sends, and stored in a definition as a
// database written elsewhere may hold it. Every request answers or raises an engine error (the
// sanitizer build also checks every conversion to an integer): an index that is made answers
// every square, one whose fill failed is not kept, and a stored empty index answers nothing.
TEST_F(Dispatcher, ExtremeGridNumbersAnswerOrRaise)
{
    enum route_t { column_text, sent, stored };
    const char16_t* keys[] = {u"xmin", u"xmax", u"ymin", u"ymax", u"ncells"};
    const char16_t* values[] = {u"1e308", u"-1e308", u"inf", u"-inf", u"nan", u"1e30", u"-1e30", u"4.9e-324", u"0"};
    const std::vector<std::int64_t> none;
    int made = 0;
    int refused = 0;
    int n = 0;
    for (const char16_t* key : keys) {
        for (const char16_t* value : values) {
            for (const route_t route : {column_text, sent, stored}) {
                const bool cells = std::u16string(key) == u"ncells";
                if (route == column_text && cells)
                    continue;  // a column's text names no cell count
                std::map<std::u16string, std::u16string> grid = {
                    {u"xmin", u"0"}, {u"xmax", u"100"}, {u"ymin", u"0"}, {u"ymax", u"100"}, {u"ncells", u"100"}};
                grid[key] = value;
                std::u16string extent;
                for (const char16_t* side : {u"xmin", u"xmax", u"ymin", u"ymax"})
                    extent += side + (u"=" + grid[side]) + u";";
                const std::u16string parameters = extent + u"ncells=" + grid[u"ncells"] + u";";
                SCOPED_TRACE(ravel::str_t(parameters.c_str()).mb_str() + std::string(" route ") + std::to_string(route));
                ++n;
                const std::u16string name = u"g" + std::u16string(1, static_cast<char16_t>(u'A' + n % 26)) +
                                            std::u16string(1, static_cast<char16_t>(u'A' + n / 26));
                const column_info_t columns[] = {
                    column(u"geom", column_shape, route == column_text ? extent.c_str() : u"xmin=0;xmax=100;ymin=0;ymax=100;"),
                    column(u"n", column_int)};
                TableDef* table = schema_->create_table(nullptr, name.c_str(), 2, columns, nullptr);
                std::vector<value_t> squares;
                for (std::int64_t id : ids_)
                    squares.push_back(square(static_cast<double>(10 * id), static_cast<double>(10 * id)));
                write_column(*table, 0, squares);
                std::string raised;
                if (route == stored) {
                    ASSERT_EQ(raised_text([&] { schema_->create_index(nullptr, name.c_str(), 1, columns, parameters.c_str()); }),
                              nothing_raised);
                    EXPECT_EQ(raised_text([&] { EXPECT_TRUE(create_index(name.c_str(), {u"n"}, u"")); }), nothing_raised);
                    EXPECT_EQ(ids_within(name.c_str(), 0, 0, 100, 100), none);
                    continue;
                }
                raised = raised_text([&] { create_index(name.c_str(), {u"geom"}, route == sent ? parameters.c_str() : u""); });
                if (raised == nothing_raised) {
                    ++made;
                    EXPECT_EQ(ids_within(name.c_str(), 0, 0, 100, 100), ids_);
                } else if (cells) {
                    ++refused;
                    EXPECT_EQ(raised, "Illegal ncells in index parameters");
                    EXPECT_EQ(table->index_count(), 0);
                } else {
                    ++refused;
                    EXPECT_EQ(raised.rfind("Illegal extent (", 0), 0u) << raised;
                    EXPECT_EQ(table->index_count(), 0);
                }
            }
        }
    }
    // Both outcomes are reached: numbers the grid reader takes as 0 ("inf", "nan") or that
    // leave room for every square give an index, the others a refusal.
    EXPECT_GT(made, 0);
    EXPECT_GT(refused, 0);
}

TEST_F(Dispatcher, SpatialIndexGridIsCheckedBeforeTheDefinitionIsMade)
{
    struct case_t {
        const char16_t* parameters;
        std::int32_t cells;   // the grid's cells per axis when accepted
        const char* refused;  // else the error
    };
    const case_t cases[] = {
        {u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=250;", 250, nullptr},
        {u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=2;", 2, nullptr},
        {u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=2147483647;", 2147483647, nullptr},
        {u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=7.9;", 7, nullptr},
        {u"", 1000000, nullptr},
        {u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=1;", 0, "given fullExtent is invalid (X)"},
        {u"xmin=0;xmax=100;ymin=50;ymax=50.000000000001;", 0, "given fullExtent is invalid (Y)"},
        {u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=0;", 0, "Illegal ncells in index parameters"},
        {u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=-5;", 0, "Illegal ncells in index parameters"},
        {u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=2147483648;", 0, "Illegal ncells in index parameters"},
        {u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=abc;", 0, "Illegal ncells in index parameters"},
    };
    const column_info_t columns[] = {
        column(u"geom", column_shape, u"xmin=0;xmax=100;ymin=0;ymax=100;")};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const case_t& c = cases[i];
        SCOPED_TRACE(ravel::str_t(c.parameters).mb_str());
        // A table of its own for each case: a table's searches use its first spatial index.
        const std::u16string name = u"grid" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        TableDef* table = schema_->create_table(nullptr, name.c_str(), 1, columns, nullptr);
        std::vector<value_t> squares;
        for (std::int64_t id : ids_)
            squares.push_back(square(static_cast<double>(10 * id), static_cast<double>(10 * id)));
        write_column(*table, 0, squares);
        const std::string raised = raised_text([&] { create_index(name.c_str(), {u"geom"}, c.parameters); });
        if (c.refused != nullptr) {
            EXPECT_EQ(raised, c.refused);
            EXPECT_EQ(table->index_count(), 0);
            continue;
        }
        ASSERT_EQ(raised, nothing_raised);
        ASSERT_EQ(table->index_count(), 1);
        EXPECT_EQ(raised_text([&] { EXPECT_EQ(spatial(name.c_str(), 0)->cell_count(), c.cells); }), nothing_raised);
        EXPECT_EQ(ids_within(name.c_str(), 0, 0, 100, 100), ids_);
    }
}

// A key index holds (values, object id) rows in key order; shapes may only lead.
TEST_F(Dispatcher, KeyIndexFillsFromTheRowsAndShapesMayNotFollow)
{
    EXPECT_TRUE(create_index(u"roads", {u"name", u"n"}, u"unique=0;"));
    reopen_all();
    TableDef* roads = schema_->find_table(u"roads");
    ASSERT_EQ(roads->index_count(), 1);
    EXPECT_EQ(roads->index(0)->index_kind(), index_key);
    tree_handle_t* tree = roads->open_index(0, nullptr, 0);
    ASSERT_NE(tree, nullptr);
    std::vector<std::int64_t> ids, numbers;
    tree_row_source_t scan(*tree, nullptr);
    while (const row_t* row = scan.next()) {
        std::int64_t* value = nullptr;
        ASSERT_TRUE(tree->layout()->get_int(*row, 1, &value));
        numbers.push_back(*value);
        ASSERT_TRUE(tree->layout()->get_int(*row, 2, &value));
        ids.push_back(*value);
    }
    EXPECT_EQ(ids, ids_);
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{100, 200, 300, 400, 500}));

    // (int, shape): the definition is made, the fill then fails and the definition goes again.
    EXPECT_EQ(raised_text([&] { create_index(u"roads", {u"n", u"geom"}, u""); }), "Shapes may not be subindexed");
    EXPECT_EQ(roads->index_count(), 1);
    EXPECT_EQ(raised_text([&] { create_index(u"roads", {u"n", u"depth"}, u""); }),
              "inexistent column in multiindex create");
    EXPECT_EQ(raised_text([&] { create_index(u"roads", {}, u""); }), "An index needs at least one column");
    EXPECT_EQ(roads->index_count(), 1);
}

// A blob column beside key columns contributes nothing to the index rows, wherever it stands and
// whether the row's bytes are in the node or in pages: every row is indexed by its number.
TEST_F(Dispatcher, KeyIndexOverABlobColumnIndexesTheOtherColumns)
{
    const std::vector<std::vector<const char16_t*>> cases = {{u"n", u"photo"}, {u"photo", u"n"}};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        const std::vector<const char16_t*>& names = cases[c];
        EXPECT_EQ(raised_text([&] {
                      EXPECT_TRUE(connection_->create_index(u"roads", 2, names.data(), u""));
                  }),
                  nothing_raised);
        TableDef* roads = schema_->find_table(u"roads");
        ASSERT_EQ(roads->index_count(), static_cast<std::int32_t>(c + 1));
        tree_handle_t* tree = roads->open_index(static_cast<std::int32_t>(c), nullptr, 0);
        ASSERT_NE(tree, nullptr);
        const std::uint32_t number_column = names[0] == std::u16string(u"n") ? 0 : 1;
        std::vector<std::int64_t> ids, numbers;
        tree_row_source_t scan(*tree, nullptr);
        while (const row_t* row = scan.next()) {
            std::int64_t* value = nullptr;
            ASSERT_TRUE(tree->layout()->get_int(*row, number_column, &value));
            numbers.push_back(*value);
            ASSERT_TRUE(tree->layout()->get_int(*row, 2, &value));
            ids.push_back(*value);
        }
        EXPECT_EQ(ids, ids_);
        EXPECT_EQ(numbers, (std::vector<std::int64_t>{100, 200, 300, 400, 500}));
    }
}

// A key fill copies each row's values through a scratch arena that is emptied as it grows past
// a million bytes: rows handed to the builder before an emptying keep their own values.
TEST_F(Dispatcher, KeyIndexOverLongTextsKeepsEveryRowAcrossScratchResets)
{
    constexpr std::int64_t rows = 2000;
    const auto name_of = [](std::int64_t id) {
        // 600 units, distinct per id and sorting in the opposite order of the ids.
        const std::u16string digits = [&] {
            std::u16string out;
            for (std::int64_t v = 100000 - id; v > 0; v /= 10)
                out.insert(out.begin(), static_cast<char16_t>(u'0' + v % 10));
            return out;
        }();
        return digits + std::u16string(600 - digits.size(), static_cast<char16_t>(u'a' + id % 26));
    };
    const column_info_t columns[] = {column(u"label", column_string)};
    TableDef* table = schema_->create_table(nullptr, u"labels", 1, columns, nullptr);
    std::vector<std::int64_t> ids;
    std::vector<value_t> labels;
    for (std::int64_t id = 1; id <= rows; ++id) {
        ids.push_back(id);
        labels.push_back(text(name_of(id).c_str()));
    }
    query_test::write_column(*schema_, *table, 0, ids, labels);
    reopen_all();
    ASSERT_EQ(raised_text([&] { create_index(u"labels", {u"label"}, nullptr); }), nothing_raised);
    reopen_all();

    tree_handle_t* tree = schema_->find_table(u"labels")->open_index(0, nullptr, 0);
    ASSERT_NE(tree, nullptr);
    tree_row_source_t scan(*tree, nullptr);
    std::int64_t expected_id = rows;  // key order is the reverse of id order
    std::u16string label(700, u'\0');
    while (const row_t* row = scan.next()) {
        ASSERT_GE(expected_id, 1);
        str_value_t* value = nullptr;
        std::int64_t* id = nullptr;
        ASSERT_TRUE(tree->layout()->get_string(*row, 0, &value));
        ASSERT_TRUE(tree->layout()->get_int(*row, 1, &id));
        label.resize(700);
        label.resize(to_wide(*value, label.data(), label.size()));
        ASSERT_EQ(*id, expected_id);
        ASSERT_EQ(label, name_of(expected_id)) << "id " << expected_id;
        --expected_id;
    }
    EXPECT_EQ(expected_id, 0) << "every row is in the index";
}

// Full-text and routing definitions are made with their sections and left for their own
// builders: no key rows are written into them.
TEST_F(Dispatcher, FullTextAndRoutingDefinitionsAreNotFilledWithKeyRows)
{
    ASSERT_EQ(raised_text([&] { create_index(u"roads", {u"name"}, u"type=freetext;"); }), nothing_raised);
    ASSERT_EQ(raised_text([&] { create_index(u"roads", {u"geom"}, u"type=routing;"); }), nothing_raised);
    TableDef* roads = schema_->find_table(u"roads");
    ASSERT_EQ(roads->index_count(), 2);
    EXPECT_EQ(roads->index(0)->index_kind(), index_fulltext);
    EXPECT_EQ(roads->index(1)->index_kind(), index_routing);
    EXPECT_EQ(roads->index(0)->tree().root, 0u);
    EXPECT_EQ(roads->index(1)->tree().root, 0u);
}

// An index made in the client's transaction is filled in that transaction: rolled back, the
// definition stays (definitions are not transactional) and the index holds no row.
TEST_F(Dispatcher, IndexFilledInTheClientsTransactionGoesWithItsRollback)
{
    Trx* trx = connection_->begin_transaction();
    ASSERT_EQ(raised_text([&] { create_index(u"roads", {u"geom"}, u""); }), nothing_raised);
    EXPECT_EQ(ids_within(u"roads", 0, 0, 100, 100), ids_);
    EXPECT_TRUE(end_trx(trx, false));
    EXPECT_EQ(schema_->find_table(u"roads")->index_count(), 1);
    EXPECT_TRUE(ids_within(u"roads", 0, 0, 100, 100).empty());
}

// A select another session keeps open while a transaction indexes the same table reads the same
// rows whether the transaction commits or rolls back, and whether the select was opened before
// or after the fill and inside a transaction of its own or not: the column trees it walks are
// the ones the fill read too.
TEST_F(Dispatcher, SelectOfAnotherSessionReadsEveryRowAcrossAnIndexFillAndItsEnd)
{
    struct case_t {
        bool commit, select_first, own_trx;
    };
    const case_t cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, false},
                            {false, false, true},  {true, false, true},  {false, true, true},  {true, true, true}};
    const std::vector<std::int32_t> types = {column_int, column_string, column_shape};
    for (const case_t& c : cases) {
        SCOPED_TRACE(::testing::Message() << "commit " << c.commit << ", select first " << c.select_first
                                        << ", own transaction " << c.own_trx);
        Connection* other = connect();
        Trx* own = c.own_trx ? other->begin_transaction() : nullptr;
        std::uint32_t cursor = 0;
        std::vector<std::int32_t> got;
        const auto take = [&](cli_request_t& reply) {
            auto values = row(reply, types);
            if (values)
                got.push_back((*values)[0].Get<std::int32_t>());
            return values.has_value();
        };
        const auto open_and_read_one = [&] {
            cursor = open_select(*other, {u"n", u"name", u"geom"});
            auto first = send(*other, request_first_rows, {boxed(cursor), 0, 0});
            EXPECT_TRUE(take(**first));
        };
        if (c.select_first)
            open_and_read_one();
        Trx* trx = connection_->begin_transaction();
        ASSERT_EQ(raised_text([&] {
                      create_index(u"roads", {u"name"}, u"");
                      create_index(u"roads", {u"n"}, u"");
                  }),
                  nothing_raised);
        if (!c.select_first)
            open_and_read_one();
        EXPECT_TRUE(end_trx(trx, c.commit));
        EXPECT_EQ(raised_text([&] {
                      for (int more = 1; more != 0 && got.size() < 10;) {
                          auto next = send(*other, request_next_rows, {boxed(cursor), 0, 0});
                          more = take(**next) ? 1 : 0;
                      }
                  }),
                  nothing_raised);
        EXPECT_EQ(got, (std::vector<std::int32_t>{100, 200, 300, 400, 500}));
        close_cursor(*other, cursor);
        if (own != nullptr) {
            EXPECT_TRUE(other->commit(own));
            own->Release();
            other->set_current_trx(0);
        }
        EXPECT_EQ(schema_->cursor_count(), 0u);
    }
}

// An index filled and searched in the client's transaction answers every row once committed,
// both to a search outside any transaction and to one in the next transaction.
TEST_F(Dispatcher, IndexSearchedInItsTransactionAnswersAfterCommit)
{
    Trx* trx = connection_->begin_transaction();
    ASSERT_EQ(raised_text([&] { create_index(u"roads", {u"geom"}, u""); }), nothing_raised);
    EXPECT_EQ(ids_within(u"roads", 0, 0, 100, 100), ids_);
    EXPECT_TRUE(end_trx(trx, true));
    EXPECT_EQ(schema_->trx_count(), 0u);
    EXPECT_EQ(ids_within(u"roads", 0, 0, 100, 100), ids_);
    Trx* next = connection_->begin_transaction();
    EXPECT_EQ(ids_within(u"roads", 0, 0, 100, 100), ids_);
    EXPECT_TRUE(end_trx(next, true));
    reopen_all();
    EXPECT_EQ(ids_within(u"roads", 0, 0, 100, 100), ids_);
}

// The rollback request ends its transaction without keeping what it wrote: a fill that nothing
// read inside the transaction is gone too.
TEST_F(Dispatcher, RollbackRequestDropsTheIndexFillOfItsTransaction)
{
    Trx* trx = connection_->begin_transaction();
    ASSERT_EQ(raised_text([&] { create_index(u"roads", {u"geom"}, u""); }), nothing_raised);
    EXPECT_TRUE(end_trx(trx, false));
    EXPECT_EQ(schema_->trx_count(), 0u);
    EXPECT_TRUE(ids_within(u"roads", 0, 0, 100, 100).empty());
}

// A client gone with its transaction still open is not taken to have meant it: closing the
// connection rolls back what the transaction wrote.
TEST_F(Dispatcher, ClosingAConnectionRollsBackTheTransactionItStillHolds)
{
    Connection* other = connect();
    Trx* held = other->begin_transaction();
    const char16_t* columns[] = {u"geom"};
    ASSERT_EQ(raised_text([&] { other->create_index(u"roads", 1, columns, u""); }), nothing_raised);
    other->close();
    held->Release();
    EXPECT_EQ(schema_->trx_count(), 0u);
    EXPECT_EQ(schema_->find_table(u"roads")->index_count(), 1);
    EXPECT_TRUE(ids_within(u"roads", 0, 0, 100, 100).empty());
}

// Without a cell count in its parameters, an index is filled on the grid its searches open (a
// million cells per axis): a window touching a square only at its far corner finds it, whether
// the grid comes from the column's extent or from the parameter text.
TEST_F(Dispatcher, IndexWithoutACellCountIsFilledOnTheGridSearchesOpen)
{
    expect_corners_found(u"");
}

TEST_F(Dispatcher, IndexWithAGridButNoCellCountIsFilledOnTheGridSearchesOpen)
{
    expect_corners_found(u"xmin=0;xmax=100;ymin=0;ymax=100;");
}

TEST_F(Dispatcher, IndexOnAnEmptyTableIsMadeEmpty)
{
    ASSERT_EQ(raised_text([&] { create_index(u"empty", {u"geom"}, u"xmin=0;xmax=10;ymin=0;ymax=10;"); }),
              nothing_raised);
    // No row: nothing to refuse.
    ASSERT_EQ(raised_text([&] { create_index(u"empty", {u"n", u"geom"}, u""); }), nothing_raised);
    EXPECT_EQ(schema_->find_table(u"empty")->index_count(), 2);
    reopen_all();
    EXPECT_TRUE(ids_within(u"empty", 0, 0, 10, 10).empty());
}

}  // namespace

namespace {

struct prepared_call_t {
    std::u16string text;
    bool page = false;
    server_trx_t* trx = nullptr;
};
prepared_call_t last_prepared;

// A stand-in for the statement compiler: records the call, answers a statement handle of 77
// with no parameters and one column.
void fake_preparer(Schema&, server_trx_t* trx, const char16_t* text, bool page, cli_request_t& reply)
{
    last_prepared = {text != nullptr ? text : u"", page, trx};
    reply.write_int(0);
    reply.write_word(77);
    reply.write_int(0);
    reply.write_int(1);
    reply.write_string(u"A");
    reply.write_int(column_int);
}

TEST_F(Dispatcher, PrepareAnswersACompileFailureUntilACompilerIsInstalled)
{
    {
        auto r = send(request_prepare, {wide(u"select roads;"), 0});
        std::int32_t status = -1;
        ravel::str_t error;
        ASSERT_TRUE((*r)->read_int(status));
        EXPECT_EQ(status, 1);
        ASSERT_TRUE((*r)->read_string(error));
        EXPECT_EQ(std::u16string(error.c_str()), u"statement compiler not available");
    }
    set_statement_preparer(&fake_preparer);
    // The page flag and the transaction are passed on as the request gives them.
    send(request_prepare, {wide(u"select roads;"), 0});
    EXPECT_EQ(last_prepared.text, u"select roads;");
    EXPECT_FALSE(last_prepared.page);
    EXPECT_EQ(last_prepared.trx, nullptr);
    Trx* trx = connection_->begin_transaction();
    auto r = send(request_prepare, {wide(u"<?ttm ?>"), 1});
    set_statement_preparer(nullptr);
    EXPECT_EQ(last_prepared.text, u"<?ttm ?>");
    EXPECT_TRUE(last_prepared.page);
    EXPECT_EQ(last_prepared.trx, schema_->trx_of(trx->handle()));
    std::int32_t status = -1;
    std::uint32_t handle = 0;
    ASSERT_TRUE((*r)->read_int(status));
    EXPECT_EQ(status, 0);
    ASSERT_TRUE((*r)->read_word(handle));
    EXPECT_EQ(handle, 77u);
    EXPECT_TRUE(connection_->rollback(trx));
    trx->Release();
}

// Views live in the relation "$SYS_VIEWS$"; what a view describes needs the compiler, but an
// unknown view is answered and a taken name refused without it.
TEST_F(Dispatcher, ViewsAnswerUnknownNamesAndRefuseTakenOnes)
{
    const auto describe = [&](const char16_t* name) {
        std::int32_t found = -1;
        const std::string raised = raised_text([&] {
            auto r = send(request_view_by_name, {wide(name)});
            EXPECT_TRUE((*r)->read_int(found));
        });
        return raised == nothing_raised ? std::to_string(found) : raised;
    };
    const auto create = [&](const char16_t* name) {
        return raised_by(list(*connection_, request_create_view, {wide(name), wide(u"roads"), wide(u"")}));
    };
    EXPECT_EQ(describe(u"v1"), "0");
    EXPECT_EQ(create(u"v1"), "View statements need the statement compiler");

    const column_info_t columns[] = {column(u"NAME", column_string), column(u"TEXT", column_blob),
                                     column(u"META", column_blob)};
    TableDef* views = schema_->create_table(nullptr, u"$SYS_VIEWS$", 3, columns, nullptr);
    query_test::write_column(*schema_, *views, 0, {1, 2, 3}, {text(u"v1"), text(u"\u00e9t\u00e9"), query_test::none()});
    EXPECT_EQ(describe(u"v1"), "View statements need the statement compiler");
    EXPECT_EQ(describe(u""), "0") << "a row without a name names no view";
    EXPECT_EQ(describe(u"\u00e9t\u00e9"), "View statements need the statement compiler");
    EXPECT_EQ(describe(u"v2"), "0");
    EXPECT_EQ(create(u"v1"), "Such a View already exists");
    EXPECT_EQ(create(u"v2"), "View statements need the statement compiler");
    EXPECT_EQ(raised_text([&] { send(request_view_by_name, {0}); }), nothing_raised) << "a null name";
}

// A row without a name is passed over: the views stored after it are still found.
TEST_F(Dispatcher, ViewAfterANamelessRowIsFound)
{
    const column_info_t columns[] = {column(u"NAME", column_string)};
    TableDef* views = schema_->create_table(nullptr, u"$SYS_VIEWS$", 1, columns, nullptr);
    query_test::write_column(*schema_, *views, 0, {1, 2}, {query_test::none(), text(u"v1")});
    EXPECT_EQ(raised_by(list(*connection_, request_view_by_name, {wide(u"v1")})),
              "View statements need the statement compiler");
    EXPECT_EQ(raised_by(list(*connection_, request_create_view, {wide(u"v1"), wide(u"roads"), wide(u"")})),
              "Such a View already exists");
}

// A views relation whose names are not texts (a damaged or foreign file) holds no view.
TEST_F(Dispatcher, ViewsRelationWithoutTextNamesHoldsNoView)
{
    const column_info_t columns[] = {column(u"NAME", column_int)};
    TableDef* views = schema_->create_table(nullptr, u"$SYS_VIEWS$", 1, columns, nullptr);
    query_test::write_column(*schema_, *views, 0, {1}, {integer(1)});
    auto r = send(request_view_by_name, {wide(u"1")});
    std::int32_t found = -1;
    EXPECT_TRUE((*r)->read_int(found));
    EXPECT_EQ(found, 0);
}

}  // namespace

namespace {

// Handles of another kind and of another open database find nothing here: cursor requests
// refuse them, and the session and transaction requests leave everything as it was.
TEST_F(Dispatcher, ForeignHandlesFindNothing)
{
    const std::u16string other_file = path("other.kvd");
    auto p = params(other_file, 2);
    Schema other(p);
    other.create_table(nullptr, u"t", 0, nullptr, nullptr);
    auto* elsewhere = new RSetSelect(other, nullptr, u"t", {u"$OBJECTID$"});
    const std::uint32_t foreign_cursor = other.cursor_handle(elsewhere);
    server_trx_t* foreign_trx = other.begin_trx(other.open_session(0));
    const std::uint32_t foreign_trx_handle = other.trx_handle(foreign_trx);
    ASSERT_NE(foreign_cursor, 0u);

    const std::uint32_t session = connection_->session_handle();
    for (const std::uint32_t handle : {foreign_cursor, session, foreign_trx_handle}) {
        SCOPED_TRACE(handle);
        const item_t h = arena_.box_int(static_cast<std::int32_t>(handle));
        EXPECT_EQ(raised_by(list(*connection_, request_first_rows, {h, 0, 0})), "Invalid cursor handle");
        EXPECT_EQ(raised_by(list(*connection_, request_read_blob, {h, 10, 1})), "Invalid cursor handle");
        EXPECT_FALSE(answer(list(*connection_, request_close_cursor, {h})));
        // As a transaction: the end requests find none; a cursor opened under it has none.
        EXPECT_TRUE(answer(list(*connection_, request_commit, {h})));
        EXPECT_TRUE(answer(list(*connection_, request_rollback, {h})));
    }
    EXPECT_TRUE(other.has_cursor(elsewhere));
    EXPECT_TRUE(other.is_trx(foreign_trx));
    EXPECT_EQ(schema_->session_count(), 1u);

    // As a session: a transaction cannot be begun in it, and closing it closes nothing.
    const std::size_t sessions = other.session_count();
    const item_t foreign_session = arena_.box_int(static_cast<std::int32_t>(foreign_cursor));
    const item_t begin[] = {arena_.box_int(request_begin_trx), foreign_session, 0};
    EXPECT_EQ(raised_by(make_list({begin[0], begin[1], begin[2]})), "Unknown session");
    EXPECT_TRUE(answer(make_list({arena_.box_int(request_disconnect), foreign_session, 0})));
    EXPECT_EQ(other.session_count(), sessions);
    EXPECT_EQ(schema_->session_count(), 1u);
    EXPECT_EQ(schema_->trx_count(), 0u);
}

// Closing a session rolls back the transactions begun in it, closing their cursors, and closes
// the selects opened through it outside a transaction, whether the session ends by request 2
// or by its connection closing with a transaction or a select still held. A transaction or
// select opened without a session stays until it is ended by its handle; a select closed
// first is not closed again.
TEST_F(Dispatcher, ClosingASessionEndsWhatWasOpenedThroughIt)
{
    std::uint32_t session = 0;
    ASSERT_TRUE((*send(request_connect, {}))->read_word(session));
    const item_t s = boxed(session);
    const auto begin = [&](item_t in) {
        std::uint32_t trx = 0;
        reply_t r(*connection_, connection_->send_request(make_list({arena_.box_int(request_begin_trx), in, 0})));
        EXPECT_TRUE(r->read_word(trx));
        return trx;
    };
    const std::uint32_t first = begin(s);
    const std::uint32_t second = begin(s);
    const std::uint32_t alone = begin(0);
    std::uint32_t cursor = 0;
    {
        reply_t r(*connection_, connection_->send_request(make_list(
                                    {arena_.box_int(request_select), s, boxed(first), wide(u"roads"), 1, names({u"n"}), 0, 0, 0, 0})));
        ASSERT_TRUE(r->read_word(cursor));
    }
    const auto select = [&](item_t in) {
        std::uint32_t handle = 0;
        reply_t r(*connection_, connection_->send_request(make_list(
                                    {arena_.box_int(request_select), in, 0, wide(u"roads"), 1, names({u"n"}), 0, 0, 0, 0})));
        EXPECT_TRUE(r->read_word(handle));
        return handle;
    };
    const std::uint32_t outside = select(s);
    const std::uint32_t closed_first = select(s);
    const std::uint32_t unowned = select(0);
    EXPECT_TRUE(answer(make_list({arena_.box_int(request_close_cursor), s, 0, boxed(closed_first)})));
    ASSERT_NE(schema_->cursor_of(cursor), nullptr);
    ASSERT_NE(schema_->cursor_of(outside), nullptr);
    EXPECT_EQ(schema_->trx_count(), 3u);
    const std::size_t cursors = schema_->cursor_count();
    EXPECT_TRUE(answer(make_list({arena_.box_int(request_disconnect), s, 0})));
    EXPECT_EQ(schema_->trx_of(first), nullptr);
    EXPECT_EQ(schema_->trx_of(second), nullptr);
    EXPECT_EQ(schema_->cursor_of(cursor), nullptr);
    EXPECT_EQ(schema_->cursor_of(outside), nullptr);
    EXPECT_EQ(schema_->cursor_count(), cursors - 2);
    ASSERT_NE(schema_->trx_of(alone), nullptr);
    ASSERT_NE(schema_->cursor_of(unowned), nullptr);
    EXPECT_TRUE(answer(make_list({arena_.box_int(request_rollback), 0, 0, boxed(alone)})));
    EXPECT_TRUE(answer(make_list({arena_.box_int(request_close_cursor), 0, 0, boxed(unowned)})));
    EXPECT_EQ(schema_->trx_count(), 0u);
    EXPECT_EQ(schema_->cursor_count(), 0u);

    // A connection closed while its client still holds a transaction and a select.
    Connection* other = connect();
    Trx* held = other->begin_transaction();
    ASSERT_NE(schema_->trx_of(held->handle()), nullptr);
    other->set_current_trx(0);
    const std::uint32_t open = open_select(*other, {u"n"});
    ASSERT_NE(schema_->cursor_of(open), nullptr);
    other->close();
    EXPECT_EQ(schema_->trx_count(), 0u);
    EXPECT_EQ(schema_->cursor_count(), 0u);
    held->Release();
    EXPECT_EQ(schema_->session_count(), 1u);
}

// Sessions and transactions through raw requests: a session's handle, a transaction begun in
// it, committed once; the second commit finds nothing.
TEST_F(Dispatcher, SessionAndTransactionRequestsHandOutHandles)
{
    std::uint32_t session = 0;
    {
        auto r = send(request_connect, {});
        ASSERT_TRUE((*r)->read_word(session));
    }
    ASSERT_NE(schema_->session_of(session), nullptr);
    const item_t s = arena_.box_int(static_cast<std::int32_t>(session));
    std::uint32_t trx = 0;
    {
        auto r = std::make_unique<reply_t>(*connection_,
                                           connection_->send_request(make_list({arena_.box_int(request_begin_trx), s, 0})));
        ASSERT_TRUE((*r)->read_word(trx));
    }
    server_trx_t* server_trx = schema_->trx_of(trx);
    ASSERT_NE(server_trx, nullptr);
    EXPECT_TRUE(schema_->session_of(session)->has_transaction(server_trx));
    const item_t t = arena_.box_int(static_cast<std::int32_t>(trx));
    EXPECT_TRUE(answer(make_list({arena_.box_int(request_commit), s, t})));  // no item 3: item 2
    EXPECT_EQ(schema_->trx_of(trx), nullptr);
    EXPECT_TRUE(answer(make_list({arena_.box_int(request_commit), s, 0, t})));
    EXPECT_TRUE(answer(make_list({arena_.box_int(request_disconnect), s, 0})));
    EXPECT_EQ(schema_->session_of(session), nullptr);
    EXPECT_EQ(schema_->session_count(), 1u);
}

// Handles missing from the end of a short list are none: closing no session closes nothing,
// a transaction begun without a session is one of no session, and ending none ends nothing.
TEST_F(Dispatcher, HandlesMissingFromAShortListAreNone)
{
    EXPECT_TRUE(answer(make_list({arena_.box_int(request_disconnect)})));
    EXPECT_EQ(schema_->session_count(), 1u);
    std::uint32_t trx = 0;
    {
        reply_t r(*connection_, connection_->send_request(make_list({arena_.box_int(request_begin_trx)})));
        ASSERT_TRUE(r->read_word(trx));
    }
    ASSERT_NE(schema_->trx_of(trx), nullptr);
    EXPECT_TRUE(answer(make_list({arena_.box_int(request_commit)})));
    EXPECT_TRUE(answer(make_list({arena_.box_int(request_rollback), 0})));
    EXPECT_NE(schema_->trx_of(trx), nullptr);
    EXPECT_TRUE(answer(make_list({arena_.box_int(request_rollback), 0, boxed(trx)})));
    EXPECT_EQ(schema_->trx_count(), 0u);
}

// A select's count may take fewer names than its list holds: the rows carry only those.
TEST_F(Dispatcher, SelectTakesAsManyNamesAsItsCountSays)
{
    auto r = send(request_select, {wide(u"roads"), 1, names({u"n", u"name"}), 0, 0, 0, 0});
    std::uint32_t cursor = 0;
    ASSERT_TRUE((*r)->read_word(cursor));
    const auto got = rows(*connection_, cursor, {column_int});
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0][0].Get<std::int32_t>(), 100);
    EXPECT_EQ(got[4][0].Get<std::int32_t>(), 500);
    close_cursor(*connection_, cursor);
}

}  // namespace

namespace {

// Connections on several threads open, run and close selects at once; the schema lock keeps
// every cursor request whole.
TEST_F(Dispatcher, SelectsOnSeveralThreadsEachSeeEveryRow)
{
    std::vector<Connection*> connections;
    for (int t = 0; t < 4; ++t)
        connections.push_back(connect());
    // Request lists are built before the threads start: the fixture's arena is not shared.
    std::vector<std::vector<const item_t*>> opens(connections.size());
    for (std::size_t t = 0; t < connections.size(); ++t) {
        for (int i = 0; i < 10; ++i)
            opens[t].push_back(list(*connections[t], request_select,
                                    {wide(u"roads"), 2, names({u"$OBJECTID$", u"name"}), 0, 0, 0, 0}));
    }
    std::vector<int> complete(connections.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < connections.size(); ++t) {
        threads.emplace_back([&, t] {
            Connection& c = *connections[t];
            arena_t arena;
            const item_t session = arena.box_int(static_cast<std::int32_t>(c.session_handle()));
            for (const item_t* open : opens[t]) {
                std::uint32_t cursor = 0;
                reply_t(c, c.send_request(open))->read_word(cursor);
                const item_t h = arena.box_int(static_cast<std::int32_t>(cursor));
                int rows = 0;
                for (bool first = true;; first = false) {
                    const item_t* step = arena_list(
                        arena, {first ? request_first_rows : request_next_rows, session, 0, h, 0, 0});
                    std::int32_t more = 0;
                    reply_t(c, c.send_request(step))->read_int(more);
                    if (more != 1)
                        break;
                    ++rows;
                }
                reply_t(c, c.send_request(arena_list(arena, {request_close_cursor, session, 0, h})));
                complete[t] += rows == 5 ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(complete, std::vector<int>(connections.size(), 10));
}

}  // namespace

namespace {

// A spatial fill that meets a shape outside its grid after other rows went to the builder
// fails the request and takes its definition out again, in the client's transaction as in one
// of the request's own, and no page stays taken for it. A retry with a grid that holds every
// shape then makes the table's only spatial index, and a select by extent answers every row,
// also after a reopen (a kept empty index stood first and answered none).
TEST_F(Dispatcher, FailedFillLeavesNoIndexAndARetryWithAGoodGridAnswersEveryRow)
{
    struct case_t {
        const char16_t* table;
        const char16_t* parameters;  // a grid holding the first rows but not the third
        bool client_trx;
        double box[4];  // a box holding every shape of the table
        std::vector<std::int64_t> ids;
    };
    const case_t cases[] = {
        {u"roads", u"xmin=0;xmax=30;ymin=0;ymax=30;", true, {0, 0, 100, 100}, ids_},
        {u"roads", u"xmin=0;xmax=30;ymin=0;ymax=30;", false, {0, 0, 100, 100}, ids_},
        {u"survey", u"xmin=123456789;xmax=123456795;ymin=-1;ymax=10;", true, {123456780, -1, 123456800, 11}, {1, 2, 3}},
        {u"survey", u"xmin=123456789;xmax=123456795;ymin=-1;ymax=10;", false, {123456780, -1, 123456800, 11}, {1, 2, 3}},
    };
    // Indexes each table holds from the earlier cases' retries (the first case of each table
    // meets none).
    std::map<std::u16string, std::int32_t> made;
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.client_trx ? "client's transaction on " : "own transaction on ") +
                     ravel::str_t(c.table).mb_str());
        reopen_all();
        const std::set<std::int64_t> pages = catalog_test::pages_in_use(*schema_);
        Trx* trx = c.client_trx ? connection_->begin_transaction() : nullptr;
        EXPECT_EQ(raised_text([&] { create_index(c.table, {u"geom"}, c.parameters); }), "Illegal extent (maxX)");
        EXPECT_EQ(schema_->find_table(c.table)->index_count(), made[c.table]);
        if (trx != nullptr) {
            EXPECT_TRUE(end_trx(trx, true));
        }
        reopen_all();
        EXPECT_EQ(schema_->find_table(c.table)->index_count(), made[c.table]);
        EXPECT_EQ(catalog_test::pages_in_use(*schema_), pages);

        trx = c.client_trx ? connection_->begin_transaction() : nullptr;
        EXPECT_EQ(raised_text([&] { EXPECT_TRUE(create_index(c.table, {u"geom"}, u"")); }), nothing_raised);
        EXPECT_EQ(ids_within(c.table, c.box[0], c.box[1], c.box[2], c.box[3]), c.ids);
        if (trx != nullptr) {
            EXPECT_TRUE(end_trx(trx, true));
        }
        reopen_all();
        ASSERT_EQ(schema_->find_table(c.table)->index_count(), ++made[c.table]);
        EXPECT_EQ(ids_within(c.table, c.box[0], c.box[1], c.box[2], c.box[3]), c.ids);
    }
}

}  // namespace

namespace {

// Column trees hold one entry per row in object-id order. A fill over trees that end apart or
// name different rows at the same step raises, as a select over them does, and takes the new
// definition out again: values of one row are never filed under another row's id.
TEST_F(Dispatcher, FillOverColumnTreesOutOfStepRaisesAndLeavesNoIndex)
{
    struct case_t {
        const char* what;
        std::vector<std::int64_t> second_ids;  // the first column holds ids 1, 2, 3
        std::vector<const char16_t*> indexed;
    };
    const case_t cases[] = {
        {"a row missing in the middle of the second column", {1, 3, 4}, {u"a", u"b"}},
        {"the second column ends first", {1, 2}, {u"a", u"b"}},
        {"the first column ends first", {1, 2, 3, 4}, {u"a", u"b"}},
        {"key index led by the second column", {1, 3, 4}, {u"b", u"a"}},
        {"spatial index, the key column out of step", {1, 3, 4}, {u"geom", u"b"}},
    };
    const column_info_t columns[] = {column(u"a", column_int), column(u"b", column_int),
                                     column(u"geom", column_shape, u"xmin=0;xmax=100;ymin=0;ymax=100;")};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const case_t& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::u16string name = u"skew" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        TableDef* table = schema_->create_table(nullptr, name.c_str(), 3, columns, nullptr);
        query_test::write_column(*schema_, *table, 0, {1, 2, 3}, {integer(10), integer(20), integer(30)});
        std::vector<value_t> seconds, squares;
        for (const std::int64_t id : c.second_ids)
            seconds.push_back(integer(static_cast<std::int32_t>(id * 100)));
        query_test::write_column(*schema_, *table, 1, c.second_ids, seconds);
        for (const std::int64_t id : {1, 2, 3})
            squares.push_back(square(static_cast<double>(10 * id), static_cast<double>(10 * id)));
        query_test::write_column(*schema_, *table, 2, {1, 2, 3}, squares);

        EXPECT_EQ(raised_text([&] {
                      connection_->create_index(name.c_str(), static_cast<std::int32_t>(c.indexed.size()),
                                                c.indexed.data(), u"xmin=0;xmax=100;ymin=0;ymax=100;");
                  }),
                  "damaged table: column trees out of step");
        EXPECT_EQ(table->index_count(), 0);
    }
}

// A select by extent that its table's spatial index refuses (none, or a grid no index can be
// opened over, as a damaged file may hold) raises and leaves no cursor behind, in a
// transaction or not; the schema's end then closes only live cursors.
TEST_F(Dispatcher, SelectByExtentRefusedLeavesNoCursor)
{
    const column_info_t geom[] = {column(u"geom", column_shape, u"xmin=0;xmax=100;ymin=0;ymax=100;")};
    TableDef* badgrid = schema_->create_table(nullptr, u"badgrid", 1, geom, nullptr);
    query_test::write_column(*schema_, *badgrid, 0, {1}, {square(10, 10)});
    // Made past the request's grid check, as a file could hold it.
    column_info_t key = column(u"geom", column_shape);
    schema_->create_index(nullptr, u"badgrid", 1, &key, u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=1;");
    ASSERT_EQ(badgrid->index_count(), 1);

    const struct {
        const char16_t* table;
        const char* raised;
    } cases[] = {
        {u"roads", "select by extent needs a spatial index"},
        {u"badgrid", "given fullExtent is invalid (X)"},
    };
    for (const bool in_trx : {false, true}) {
        Trx* trx = in_trx ? connection_->begin_transaction() : nullptr;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.raised) + (in_trx ? " in a transaction" : ""));
            const std::size_t before = schema_->cursor_count();
            EXPECT_EQ(raised_by(list(*connection_, request_select_extent,
                                     {wide(c.table), 1, names({u"$OBJECTID$"}), 0,
                                      sub({real(0), real(0), real(100), real(100)})})),
                      c.raised);
            EXPECT_EQ(schema_->cursor_count(), before);
            if (trx != nullptr) {
                EXPECT_EQ(schema_->trx_of(trx->handle())->cursor_count(), 0u);
            }
        }
        if (trx != nullptr) {
            EXPECT_TRUE(end_trx(trx, false));
        }
    }
}

}  // namespace

namespace {

// An empty parameter text is replaced by the column extent's numbers with every digit a double
// has, URL-coded ('+' of an exponent as "%2B"), and the index opens over exactly that grid.
// The expected texts are worked out by hand from the extents.
TEST_F(Dispatcher, GridTextFromTheColumnExtentKeepsEveryDigitAndIsUrlCoded)
{
    const struct {
        const char16_t* extent;  // the column's text
        const char16_t* stored;  // the index's parameter text
        double full[4];          // the grid it opens over: xmin, ymin, xmax, ymax
    } cases[] = {
        {u"xmin=-1e20;xmax=1e20;ymin=0.1;ymax=1e5;",
         u"xmin=-1e%2B20;ymin=0.10000000000000001;xmax=1e%2B20;ymax=100000;",
         {-1e20, 0.1, 1e20, 1e5}},
        {u"xmin=-2.5e-7;xmax=123.456;ymin=-2.5e-7;ymax=123.456;",
         u"xmin=-2.4999999999999999e-07;ymin=-2.4999999999999999e-07;xmax=123.456;ymax=123.456;",
         {-2.5e-7, -2.5e-7, 123.456, 123.456}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(ravel::str_t(c.extent).mb_str());
        const std::u16string name = u"coded" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        const column_info_t columns[] = {column(u"geom", column_shape, c.extent)};
        TableDef* table = schema_->create_table(nullptr, name.c_str(), 1, columns, nullptr);
        std::vector<value_t> squares;
        for (const std::int64_t id : ids_)
            squares.push_back(square(static_cast<double>(10 * id), static_cast<double>(10 * id)));
        write_column(*table, 0, squares);
        ASSERT_EQ(raised_text([&] { create_index(name.c_str(), {u"geom"}, u""); }), nothing_raised);
        index_info_t info;
        ASSERT_TRUE(table->index_info(0, info));
        EXPECT_EQ(std::u16string(info.param_text.c_str()), c.stored);
        const auto index = spatial(name.c_str(), 0);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(index->full_extent()[k], c.full[k]) << k;
        EXPECT_EQ(ids_within(name.c_str(), -1e21, -1e21, 1e21, 1e21), ids_);
    }
}

// A shape column whose text names no extent has the extent of zeros: an index over it, on a table
// without rows, keeps that grid.
TEST_F(Dispatcher, GridTextOfAColumnWithoutAnExtentIsZeros)
{
    const column_info_t columns[] = {column(u"geom", column_shape)};
    TableDef* table = schema_->create_table(nullptr, u"bare", 1, columns, nullptr);
    ASSERT_EQ(raised_text([&] { create_index(u"bare", {u"geom"}, u""); }), nothing_raised);
    index_info_t info;
    ASSERT_TRUE(table->index_info(0, info));
    EXPECT_EQ(std::u16string(info.param_text.c_str()), u"xmin=0;ymin=0;xmax=0;ymax=0;");
    EXPECT_TRUE(ids_within(u"bare", -1, -1, 1, 1).empty());
}

}  // namespace

namespace {

// Requests 7 and 24 answer only for a name of their own kind: a table's name is no index, an
// index's name (or one of the key sections a full-text index keeps) is no table. Request 23
// counts the index definitions alone.
TEST_F(Dispatcher, TableAndIndexByNameAnswerOnlyTheirOwnKind)
{
    ASSERT_EQ(raised_text([&] { create_index(u"roads", {u"n"}, u""); }), nothing_raised);
    ASSERT_EQ(raised_text([&] { create_index(u"roads", {u"name"}, u"type=freetext;"); }), nothing_raised);
    TableDef* roads = schema_->find_table(u"roads");
    ASSERT_EQ(roads->index_count(), 2);
    const std::u16string key_index = roads->index(0)->object_name();
    const std::u16string text_index = roads->index(1)->object_name();
    const std::u16string text_section = text_index + u"_DATA";
    ASSERT_NE(schema_->find_lonely(text_section.c_str()), nullptr);

    // The name each request reads back first when it answers 1.
    const auto found_by = [&](std::int32_t code, item_t name) -> std::u16string {
        auto r = send(code, {name});
        std::int32_t found = -1;
        EXPECT_TRUE((*r)->read_int(found));
        if (found != 1) {
            std::int32_t more = 0;
            EXPECT_FALSE((*r)->read_int(more)) << "int 0 stands alone";
            return found == 0 ? u"(none)" : u"(bad flag)";
        }
        std::int32_t kind = 0;
        if (code == request_locator_by_name) {
            EXPECT_TRUE((*r)->read_int(kind));
        }
        ravel::str_t read;
        EXPECT_TRUE((*r)->read_string(read));
        return read.c_str() != nullptr ? read.c_str() : u"";
    };
    const struct {
        item_t name;
        const char16_t* as_table;
        const char16_t* as_index;
    } cases[] = {
        {wide(u"roads"), u"roads", u"(none)"},
        {wide(key_index.c_str()), u"(none)", key_index.c_str()},
        {wide(text_index.c_str()), u"(none)", text_index.c_str()},
        {wide(text_section.c_str()), u"(none)", u"(none)"},
        {wide(u"nothing"), u"(none)", u"(none)"},
        {wide(u""), u"(none)", u"(none)"},
        {0, u"(none)", u"(none)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(found_by(request_table_by_name, c.name), c.as_table);
        EXPECT_EQ(found_by(request_locator_by_name, c.name), c.as_index);
    }
    auto every = send(request_enum_locators, {wide(u"")});
    std::int32_t n = -1;
    ASSERT_TRUE((*every)->read_int(n));
    EXPECT_EQ(n, 2);
}

}  // namespace

namespace {

// Rows without a value in the indexed columns: a key index over one column leaves them out; over
// several it keeps a row holding any of its values (the others as the empty value); a spatial
// index leaves out a row none of whose shapes is there and unites the extents of those that are.
TEST_F(Dispatcher, IndexFillsLeaveOutRowsWithoutAnIndexedValue)
{
    const column_info_t columns[] = {column(u"n", column_int), column(u"label", column_string),
                                     column(u"geom", column_shape, u"xmin=0;xmax=100;ymin=0;ymax=100;"),
                                     column(u"geom2", column_shape, u"xmin=0;xmax=100;ymin=0;ymax=100;")};
    const std::vector<std::int64_t> ids = {1, 2, 3, 4};
    for (const char16_t* name : {u"gaps", u"gaps2"}) {
        TableDef* table = schema_->create_table(nullptr, name, 4, columns, nullptr);
        query_test::write_column(*schema_, *table, 0, ids, {integer(10), query_test::none(), integer(30), query_test::none()});
        query_test::write_column(*schema_, *table, 1, ids, {text(u"a"), text(u"b"), query_test::none(), query_test::none()});
        // Row 3 holds a null shape, which has no extent.
        query_test::write_column(*schema_, *table, 2, ids,
                                 {square(0, 0), query_test::none(), query_test::shape(0, {}), square(50, 50)});
        query_test::write_column(*schema_, *table, 3, ids, {query_test::none(), square(20, 20), query_test::none(), square(80, 80)});
    }
    reopen_all();

    ASSERT_EQ(raised_text([&] { create_index(u"gaps", {u"n"}, u""); }), nothing_raised);
    ASSERT_EQ(raised_text([&] { create_index(u"gaps", {u"n", u"label"}, u""); }), nothing_raised);
    ASSERT_EQ(raised_text([&] { create_index(u"gaps", {u"geom"}, u"xmin=0;xmax=100;ymin=0;ymax=100;"); }),
              nothing_raised);
    ASSERT_EQ(raised_text([&] { create_index(u"gaps2", {u"geom", u"geom2"}, u"xmin=0;xmax=100;ymin=0;ymax=100;"); }),
              nothing_raised);
    reopen_all();
    TableDef* gaps = schema_->find_table(u"gaps");
    ASSERT_EQ(gaps->index_count(), 3);
    EXPECT_EQ(index_rows(*gaps, 0), (std::vector<std::string>{"1 10", "3 30"}));
    // Row 2's missing number is the empty value (0), row 3's missing label the empty text.
    EXPECT_EQ(index_rows(*gaps, 1), (std::vector<std::string>{"2 0 b", "1 10 a", "3 30 "}));
    EXPECT_EQ(ids_within(u"gaps", 0, 0, 100, 100), (std::vector<std::int64_t>{1, 4}));
    // Over (geom, geom2): row 2 by its second shape, row 4 by the union of both.
    EXPECT_EQ(ids_within(u"gaps2", 0, 0, 100, 100), (std::vector<std::int64_t>{1, 2, 4}));
    EXPECT_EQ(ids_within(u"gaps2", 20.2, 20.2, 20.8, 20.8), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(ids_within(u"gaps2", 70, 70, 71, 71), (std::vector<std::int64_t>{4}));
}

// Rows the builder cannot store fail the request, which takes its definition out again: a text
// too large for any node, and a raster column beside a key column (which, unlike a blob, is not
// given an empty value). The rows that fitted leave no page taken.
TEST_F(Dispatcher, KeyIndexFillOfRowsTheBuilderCannotStoreFailsAndLeavesNoIndex)
{
    // Each text fits a node of its column tree; both together do not fit one of the index.
    const column_info_t labels[] = {column(u"first", column_string), column(u"second", column_string)};
    TableDef* long_texts = schema_->create_table(nullptr, u"long_texts", 2, labels, nullptr);
    std::u16string long_text;
    for (std::uint32_t i = 0, v = 1; i < 12000; ++i, v = v * 1103515245u + 12345u)
        long_text.push_back(static_cast<char16_t>(u'a' + (v >> 16) % 26));
    for (std::int32_t c = 0; c < 2; ++c)
        query_test::write_column(*schema_, *long_texts, c, {1, 2, 3}, {text(u"a"), text(long_text.c_str()), text(u"c")});
    reopen_all();
    const std::set<std::int64_t> pages = catalog_test::pages_in_use(*schema_);
    const std::string too_large = raised_text([&] { create_index(u"long_texts", {u"first", u"second"}, u""); });
    EXPECT_EQ(too_large, "Index fill failed: row too large for a node");
    EXPECT_EQ(schema_->find_table(u"long_texts")->index_count(), 0);
    // The handle the builder opened on the index's tree goes with the definition: a second
    // failure leaves the cache holding the handles the first left it.
    const std::size_t handles = schema_->page_cache().own_tree_count();
    // In a transaction of the client's, which then commits: the rows that fitted stay out too.
    Trx* trx = connection_->begin_transaction();
    EXPECT_EQ(raised_text([&] { create_index(u"long_texts", {u"first", u"second"}, u""); }), too_large);
    EXPECT_EQ(schema_->page_cache().own_tree_count(), handles);
    EXPECT_TRUE(end_trx(trx, true));
    EXPECT_EQ(schema_->find_table(u"long_texts")->index_count(), 0);
    reopen_all();
    EXPECT_EQ(schema_->find_table(u"long_texts")->index_count(), 0);
    EXPECT_EQ(catalog_test::pages_in_use(*schema_), pages);

    const column_info_t columns[] = {column(u"n", column_int), column(u"pic", column_raster)};
    TableDef* table = schema_->create_table(nullptr, u"pictures", 2, columns, nullptr);
    query_test::write_column(*schema_, *table, 0, {1, 2}, {integer(10), integer(20)});
    query_test::write_column(*schema_, *table, 1, {1, 2}, {query_test::none(), query_test::none()});
    reopen_all();
    EXPECT_EQ(raised_text([&] { create_index(u"pictures", {u"n", u"pic"}, u""); }), "can not copy raster handle");
    TableDef* pictures = schema_->find_table(u"pictures");
    EXPECT_EQ(pictures->index_count(), 0);
    // Over the raster alone no row holds a value: the index is made empty.
    EXPECT_EQ(raised_text([&] { create_index(u"pictures", {u"pic"}, u""); }), nothing_raised);
    ASSERT_EQ(pictures->index_count(), 1);
    EXPECT_TRUE(index_rows(*pictures, 0).empty());
}

// Request 19 with a null item for a column name names no column; a null parameter text is an
// empty one (the grid then comes from the column's extent).
TEST_F(Dispatcher, IndexRequestWithNullItems)
{
    EXPECT_EQ(raised_by(list(*connection_, request_create_index, {wide(u"roads"), 2, sub({wide(u"n"), 0}), wide(u"")})),
              "inexistent column in multiindex create");
    EXPECT_EQ(raised_by(list(*connection_, request_create_index, {wide(u"roads"), 1, names({u"geom"}), 0})),
              nothing_raised);
    TableDef* roads = schema_->find_table(u"roads");
    ASSERT_EQ(roads->index_count(), 1);
    index_info_t info;
    ASSERT_TRUE(roads->index_info(0, info));
    EXPECT_EQ(std::u16string(info.param_text.c_str()), u"xmin=0;ymin=0;xmax=100;ymax=100;");
    EXPECT_EQ(ids_within(u"roads", 0, 0, 100, 100), ids_);
}

// Request 8 refuses a table without a name (empty or a null item) and a name an index has.
TEST_F(Dispatcher, CreateTableRefusesMissingNamesAndIndexNames)
{
    const item_t no_columns = sub({});
    EXPECT_EQ(raised_by(list(*connection_, request_create_table, {wide(u""), wide(u""), 0, no_columns})),
              "A table needs a name");
    EXPECT_EQ(raised_by(list(*connection_, request_create_table, {0, wide(u""), 0, no_columns})), "A table needs a name");
    ASSERT_TRUE(create_index(u"roads", {u"n"}, u""));
    index_info_t info;
    ASSERT_TRUE(schema_->find_table(u"roads")->index_info(0, info));
    EXPECT_EQ(raised_by(list(*connection_, request_create_table, {wide(info.index_name.c_str()), wide(u""), 0, no_columns})),
              "Such a name is taken by an index");
    EXPECT_EQ(schema_->find_table(info.index_name.c_str()), nullptr);
}

// A table may bear the name an index over another table would be given: the index then takes
// another name instead of being refused.
TEST_F(Dispatcher, IndexNameTakenByATableIsMadeUnique)
{
    connection_->create_table(u"roads$$$$string", 0, nullptr, u"");
    ASSERT_NE(schema_->find_table(u"roads$$$$string"), nullptr);
    EXPECT_EQ(raised_text([&] { EXPECT_TRUE(create_index(u"roads", {u"name"}, u"")); }), nothing_raised);
    TableDef* roads = schema_->find_table(u"roads");
    ASSERT_EQ(roads->index_count(), 1);
    index_info_t info;
    ASSERT_TRUE(roads->index_info(0, info));
    EXPECT_NE(std::u16string(info.index_name.c_str()), u"roads$$$$string");
    reopen_all();
    EXPECT_NE(schema_->find_table(u"roads$$$$string"), nullptr);
    EXPECT_EQ(schema_->find_table(u"roads")->index_count(), 1);
}

// Many indexes over the same columns each get a name of their own at once. The names begin as
// the generated name with one more '_' each (skipping a name a table bears); a longer run gives
// way to a number. (Over an int and a shape, the fill of a table without rows meets no shape.)
TEST_F(Dispatcher, ManyIndexesOverTheSameColumnsEachGetANameOfTheirOwn)
{
    const column_info_t bare_columns[] = {column(u"n", column_int),
                                          column(u"geom", column_shape, u"xmin=0;xmax=100;ymin=0;ymax=100;")};
    schema_->create_table(nullptr, u"bare", 2, bare_columns, nullptr);
    const std::u16string base = u"bare$$$$int$$shape";
    connection_->create_table((base + u"__").c_str(), 0, nullptr, u"");
    constexpr std::size_t indexes = 1000;
    for (std::size_t i = 0; i < indexes; ++i)
        ASSERT_EQ(raised_text([&] { EXPECT_TRUE(create_index(u"bare", {u"n", u"geom"}, u"")); }), nothing_raised) << i;
    TableDef* bare = schema_->find_table(u"bare");
    ASSERT_EQ(bare->index_count(), static_cast<std::int32_t>(indexes));
    std::vector<std::u16string> expected;
    for (std::size_t underscores = 0; underscores <= 16; ++underscores) {
        if (underscores != 2)
            expected.push_back(base + std::u16string(underscores, u'_'));
    }
    for (std::size_t number = expected.size(); expected.size() < indexes; ++number) {
        const std::string digits = std::to_string(number);
        expected.push_back(base + u"_" + std::u16string(digits.begin(), digits.end()));
    }
    for (std::size_t i = 0; i < indexes; ++i) {
        index_info_t info;
        ASSERT_TRUE(bare->index_info(static_cast<std::int32_t>(i), info));
        ASSERT_EQ(std::u16string(info.index_name.c_str()), expected[i]) << i;
    }
}

// A column tree entry without its object id (a damaged node) raises in an index fill and in a
// select, rather than pairing a value with no row.
TEST_F(Dispatcher, ColumnEntryWithoutAnObjectIdRaises)
{
    const column_info_t columns[] = {column(u"a", column_int), column(u"b", column_int)};
    TableDef* table = schema_->create_table(nullptr, u"idless", 2, columns, nullptr);
    query_test::write_column(*schema_, *table, 0, {1, 2}, {integer(10), integer(20)});
    const std::int32_t types[2] = {column_int64, column_int};
    const row_layout_t layout(2, types);
    table->getroot(1).root = query_test::build_tree(
        *schema_, layout, 2,
        [&](std::size_t i, row_t& row) {
            layout.set_int(row, 0, static_cast<std::int64_t>(i + 1));
            layout.set_int(row, 1, 7);
            if (i == 1)
                layout.set_present(row, 0, false);
        },
        1);
    reopen_all();
    EXPECT_EQ(raised_text([&] { create_index(u"idless", {u"a", u"b"}, u""); }),
              "damaged table: column entry without an object id");
    EXPECT_EQ(raised_text([&] {
                  auto r = send(request_select, {wide(u"idless"), 1, names({u"b"}), 0, 0, 0, 0});
                  std::uint32_t cursor = 0;
                  (*r)->read_word(cursor);
                  rows(*connection_, cursor, {column_int});
              }),
              "damaged table: column entry without an object id");
}

}  // namespace
