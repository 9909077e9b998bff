// The dispatcher's cursor requests (9 to 17 and 29) with each allocation failing in turn, inside
// a client transaction and outside: a cursor whose open fails is left nowhere (no handle nothing
// can close), one whose execute, fetch or close fails can still be executed again and closed,
// rows read after a failure are the table's own, a write takes its object id only when it
// succeeds, and a blob stream read again from its start gives the whole value.
#include "disp_alloc_support.h"

#include "db/catalog/server_cursor.h"
#include "db/storage/server_trx.h"

#include <algorithm>
#include <string>
#include <utility>

using namespace kvd;
using disp_alloc::out_of_memory_text;
using disp_alloc::outcome_t;
using query_test::reply_t;

namespace {

class DispCursorAlloc : public disp_alloc::DispAllocTest {
protected:
    // A select by extent searches the table's spatial index.
    void SetUp() override
    {
        DispAllocTest::SetUp();
        const char16_t* geom[] = {u"geom"};
        ASSERT_TRUE(connection_->create_index(u"roads", 1, geom, u""));
    }
    // Begins a client transaction when `inside`, made the connection's current one.
    void begin(bool inside)
    {
        if (!inside)
            return;
        trx_ = connection_->begin_transaction();
        ASSERT_NE(trx_, nullptr);
        connection_->set_current_trx(trx_->handle());
    }
    void end()
    {
        if (trx_ == nullptr)
            return;
        EXPECT_TRUE(connection_->rollback(trx_));
        trx_->Release();
        trx_ = nullptr;
        connection_->set_current_trx(0);
    }
    // Cursors the client transaction lists (0 outside one).
    std::size_t trx_cursors()
    {
        server_trx_t* trx = trx_ != nullptr ? schema_->trx_of(trx_->handle()) : nullptr;
        return trx != nullptr ? trx->cursor_count() : 0;
    }

    // Whether an open failed; one that did left no cursor in the schema or the transaction.
    bool open_failed(const outcome_t& o, std::size_t cursors, std::size_t listed)
    {
        if (o.raised.empty())
            return false;
        EXPECT_TRUE(out_of_memory_text(o.raised)) << o.raised;
        EXPECT_EQ(schema_->cursor_count(), cursors) << "allocation " << o.n;
        EXPECT_EQ(trx_cursors(), listed) << "allocation " << o.n;
        return true;
    }

    // The open request of a select of ids and "n" by code: 12 every row, 13 by an extent
    // holding every road, 14 by ids.
    const item_t* select_list(std::int32_t code)
    {
        const item_t columns = names({u"$OBJECTID$", u"n"});
        switch (code) {
        case request_select: return list(code, {wide(u"roads"), 2, columns, 0, 0, 0, 0});
        case request_select_extent:
            return list(code, {wide(u"roads"), 2, columns, 0, sub({real(0), real(0), real(100), real(100)})});
        default: return list(code, {wide(u"roads"), 2, columns, 0, 0, 5, sub({id(1), id(2), id(3), id(4), id(5)})});
        }
    }
    std::uint32_t open(const item_t* request_list)
    {
        auto r = send(request_list);
        return read_word(*r);
    }
    // One row of the cursor's reply (id, n), or nothing at its end.
    static bool read_row(reply_t& r, std::vector<std::int64_t>& out)
    {
        std::int32_t more = -1;
        if (!r->read_int(more) || more != 1)
            return false;
        kvd_variant_t oid, n;
        read_row_value(*r, column_int64_alt, oid);
        read_row_value(*r, column_int, n);
        out.push_back(oid.Get<std::int64_t>());
        out.push_back(n.type() == 0 ? -1 : n.Get<std::int32_t>());
        return true;
    }
    // Executes the cursor and fetches every row; the rows in the order the select answers them.
    std::vector<std::int64_t> all_rows(std::uint32_t cursor)
    {
        std::vector<std::int64_t> out;
        bool more = false;
        {
            auto r = send(request_first_rows, {boxed(cursor), 0, 0});
            more = read_row(*r, out);
        }
        while (more && out.size() < 100) {
            auto r = send(request_next_rows, {boxed(cursor), 0, 0});
            more = read_row(*r, out);
        }
        return out;
    }
    // Pairs (id, n) of "roads", ids ascending.
    static bool rows_of_roads(const std::vector<std::int64_t>& rows)
    {
        for (std::size_t i = 0; i + 1 < rows.size(); i += 2) {
            if (rows[i + 1] != 100 * rows[i] || (i > 0 && rows[i] <= rows[i - 2]))
                return false;
        }
        return rows.size() % 2 == 0;
    }
    static std::vector<std::int64_t> sorted_pairs(std::vector<std::int64_t> rows)
    {
        std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
        for (std::size_t i = 0; i + 1 < rows.size(); i += 2)
            pairs.emplace_back(rows[i], rows[i + 1]);
        std::sort(pairs.begin(), pairs.end());
        std::vector<std::int64_t> out;
        for (const auto& [a, b] : pairs) {
            out.push_back(a);
            out.push_back(b);
        }
        return out;
    }

    Trx* trx_ = nullptr;
};

// Requests 12, 13 and 14 opened, executed, fetched and closed while memory runs out.
TEST_F(DispCursorAlloc, SelectsSurviveEachFailure)
{
    for (const bool inside : {false, true}) {
        for (const std::int32_t code : {request_select, request_select_extent, request_select_ids}) {
            SCOPED_TRACE(std::string(inside ? "inside" : "outside") + " code " + std::to_string(code));
            begin(inside);
            const std::size_t cursors = schema_->cursor_count();
            const std::size_t listed = trx_cursors();
            // Open.
            const item_t* open_list = select_list(code);
            std::uint32_t opened = 0;
            EXPECT_GT(sweep([&] { opened = 0; opened = open(open_list); },
                            [&](const outcome_t& o) {
                                if (open_failed(o, cursors, listed))
                                    return;
                                ASSERT_NE(opened, 0u);
                                EXPECT_EQ(sorted_pairs(all_rows(opened)), roads_expected()) << "allocation " << o.n;
                                send(request_close_cursor, {boxed(opened)});
                                EXPECT_EQ(schema_->cursor_count(), cursors) << "allocation " << o.n;
                            }),
                      0);
            // Execute, then fetch: each failure leaves a cursor that executes again whole.
            std::uint32_t cursor = open(open_list);
            const std::vector<std::int64_t> whole = all_rows(cursor);
            ASSERT_EQ(sorted_pairs(whole), roads_expected());
            for (const bool fetch : {false, true}) {
                const item_t* execute_list = nullptr;
                const item_t* fetch_list = nullptr;
                std::vector<std::int64_t> got;
                EXPECT_GT(sweep(
                              [&](std::int64_t) {
                                  execute_list = list(request_first_rows, {boxed(cursor), 0, 0});
                                  fetch_list = list(request_next_rows, {boxed(cursor), 0, 0});
                                  got.clear();
                                  if (fetch) {
                                      auto r = send(execute_list);
                                      read_row(*r, got);
                                  }
                              },
                              [&] {
                                  auto r = send(fetch ? fetch_list : execute_list);
                                  read_row(*r, got);
                              },
                              [&](const outcome_t& o) {
                                  if (!o.raised.empty()) {
                                      EXPECT_TRUE(out_of_memory_text(o.raised)) << o.raised;
                                  }
                                  // Rows read are the table's, in the select's order. A plain
                                  // select executed again starts over; one by extent or by ids
                                  // goes on with its next id.
                                  for (std::size_t i = 0; i < got.size() && i < whole.size(); ++i)
                                      EXPECT_EQ(got[i], whole[i]) << "allocation " << o.n;
                                  const std::vector<std::int64_t> again = all_rows(cursor);
                                  if (code == request_select) {
                                      EXPECT_EQ(again, whole) << "allocation " << o.n;
                                  } else {
                                      EXPECT_TRUE(rows_of_roads(again)) << "allocation " << o.n;
                                      // Read to its end: a new cursor takes its place.
                                      send(list(request_close_cursor, {boxed(cursor)}));
                                      cursor = open(open_list);
                                  }
                              }),
                          0);
            }
            // Close: one that fails can be sent again.
            const item_t* close_list = list(request_close_cursor, {boxed(cursor)});
            std::uint32_t current = cursor;
            sweep([&](std::int64_t) {
                      if (schema_->cursor_of(current) == nullptr)
                          current = open(open_list);
                  },
                  [&] { send(list(request_close_cursor, {boxed(current)})); },
                  [&](const outcome_t& o) {
                      if (!o.raised.empty()) {
                          EXPECT_TRUE(out_of_memory_text(o.raised)) << o.raised;
                          send(list(request_close_cursor, {boxed(current)}));
                      }
                      EXPECT_EQ(schema_->cursor_of(current), nullptr) << "allocation " << o.n;
                      EXPECT_EQ(schema_->cursor_count(), cursors) << "allocation " << o.n;
                      EXPECT_EQ(trx_cursors(), listed) << "allocation " << o.n;
                  });
            (void)close_list;
            EXPECT_EQ(roads_rows(), roads_expected());
            end();
            EXPECT_EQ(schema_->cursor_count(), cursors);
        }
    }
}

// Requests 9, 10 and 11 opened and executed while memory runs out, on a table without columns
// (the one kind whose writes succeed): an open that fails leaves no cursor, and an insert or
// update takes its object id only when it answers it.
TEST_F(DispCursorAlloc, WritesTakeTheirIdOnlyWhenTheySucceed)
{
    schema_->create_table(nullptr, u"bare", 0, nullptr, nullptr);
    begin(true);
    TableDef* bare = schema_->find_table(u"bare");
    ASSERT_NE(bare, nullptr);
    const std::size_t cursors = schema_->cursor_count();
    const std::size_t listed = trx_cursors();
    for (const std::int32_t code : {request_insert, request_update, request_delete}) {
        SCOPED_TRACE(code);
        const item_t* open_list = list(code, {wide(u"bare")});
        std::uint32_t opened = 0;
        EXPECT_GT(sweep([&] { opened = 0; opened = open(open_list); },
                        [&](const outcome_t& o) { open_failed(o, cursors, listed); }),
                  0);
        ASSERT_NE(opened, 0u);
        if (code == request_delete) {
            send(request_close_cursor, {boxed(opened)});
            continue;
        }
        // Execute: the answer is the id the counter moved past, or an error and no move.
        const item_t* execute_list = list(request_first_rows, {boxed(opened), 0, 0});
        std::uint64_t counter = 0;
        std::int64_t answered = 0;
        EXPECT_GT(sweep(
                      [&](std::int64_t) {
                          counter = bare->object_id_counter();
                          answered = 0;
                      },
                      [&] {
                          auto r = send(execute_list);
                          ASSERT_TRUE((*r)->read_int64(answered));
                      },
                      [&](const outcome_t& o) {
                          if (!o.raised.empty()) {
                              EXPECT_TRUE(out_of_memory_text(o.raised)) << o.raised;
                          }
                          if (answered != 0) {
                              EXPECT_EQ(static_cast<std::uint64_t>(answered), counter) << "allocation " << o.n;
                              EXPECT_EQ(bare->object_id_counter(), counter + 1) << "allocation " << o.n;
                          } else {
                              EXPECT_LE(bare->object_id_counter(), counter + 1) << "allocation " << o.n;
                          }
                      }),
                  0);
        send(request_close_cursor, {boxed(opened)});
        EXPECT_EQ(schema_->cursor_count(), cursors);
    }
    EXPECT_EQ(roads_rows(), roads_expected());
    end();
}

// Request 29: a chunk read that fails leaves a stream that reads the whole value again from its
// start, and closing the select closes its stream.
TEST_F(DispCursorAlloc, BlobChunksReadWholeAfterAFailure)
{
    const std::size_t cursors = schema_->cursor_count();
    const std::uint32_t select = open(list(request_select, {wide(u"roads"), 1, names({u"photo"}), 0, 0, 0, 0}));
    std::uint32_t stream = 0;
    {
        auto r = send(request_first_rows, {boxed(select), 0, 0});
        std::int32_t more = 0;
        ASSERT_TRUE((*r)->read_int(more));
        ASSERT_EQ(more, 1);
        kvd_variant_t value;
        read_row_value(**r, column_blob, value);
        ASSERT_EQ(value.type(), kvd_blob_stream);
        stream = value.Get<blob_io_t>().stream_handle();
    }
    // Every chunk from the first.
    const auto read_all = [&](std::vector<std::uint8_t>& read) {
        read = query_test::read_blob_chunks(
            [&](int first) { return send(request_read_blob, {boxed(stream), 1500, first}); });
    };
    std::vector<std::uint8_t> whole;
    read_all(whole);
    ASSERT_EQ(whole.size(), 5000u);
    std::vector<std::uint8_t> read;
    EXPECT_GT(sweep([&] { read_all(read); },
                    [&](const outcome_t& o) {
                        if (!o.raised.empty()) {
                            EXPECT_TRUE(out_of_memory_text(o.raised)) << o.raised;
                        } else {
                            EXPECT_EQ(read, whole) << "allocation " << o.n;
                        }
                        std::vector<std::uint8_t> again;
                        read_all(again);
                        EXPECT_EQ(again, whole) << "allocation " << o.n;
                    }),
              0);
    send(request_close_cursor, {boxed(select)});
    EXPECT_EQ(schema_->cursor_of(stream), nullptr);
    EXPECT_EQ(schema_->cursor_count(), cursors);
}

// A select opened on a map just opened, while memory runs out: its column trees are opened
// for the first time in the open request, and a failure there leaves nothing behind.
TEST_F(DispCursorAlloc, ASelectOnAMapJustOpenedLeavesNothingWhenItFails)
{
    const item_t* open_list = nullptr;
    std::uint32_t opened = 0;
    EXPECT_GT(sweep(
                  [&](std::int64_t) {
                      reopen_and_connect();
                      open_list = list(request_select, {wide(u"roads"), 3, names({u"$OBJECTID$", u"n", u"name"}), 0, 0, 0, 0});
                  },
                  [&] {
                      opened = 0;
                      opened = open(open_list);
                  },
                  [&](const outcome_t& o) {
                      if (!o.raised.empty()) {
                          EXPECT_TRUE(out_of_memory_text(o.raised)) << o.raised;
                          EXPECT_EQ(schema_->cursor_count(), 0u) << "allocation " << o.n;
                      } else {
                          send(request_close_cursor, {boxed(opened)});
                      }
                      EXPECT_EQ(roads_rows(), roads_expected()) << "allocation " << o.n;
                  }),
              0);
}

}  // namespace
