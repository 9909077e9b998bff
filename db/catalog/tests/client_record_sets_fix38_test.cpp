// A select row whose reply ends before the row does: the record set raises the engine's bad-reply
// error rather than reading the missing values as nulls, and its close still reaches the server.
#include "client_test_support.h"

#include "db/catalog/value_conversion.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"
#include "db/runtime/request_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

constexpr const char* bad_reply = "Catalogue reply could not be read";

// A stand-in server: the table from the schema, cursor 9 for a select, and for the first row
// the status 1 followed by what `row` writes.
namespace stand_in {

constexpr const char16_t* name = u"record-set-fix38";
constexpr std::uint32_t cursor = 9;

Schema* schema = nullptr;
std::function<void(cli_request_t&)> row;
std::vector<std::uint32_t> closed;

bool dispatch(server_instance_t&, cli_request_t& request)
{
    switch (request.code()) {
    case request_connect: request.write_word(41); break;
    case request_table_by_name: schema->describe_table(request_item_text(request.list(), 3), request); break;
    case request_select: request.write_word(cursor); break;
    case request_first_rows:
        request.write_int(1);
        row(request);
        break;
    case request_next_rows: request.write_int(0); break;
    case request_close_cursor: closed.push_back(static_cast<std::uint32_t>(request_item_int(request.list(), 3))); break;
    default: break;
    }
    request.rewind();
    return true;
}

}  // namespace stand_in

class SelectRowReply : public client_test::StandInServerTest {
protected:
    void SetUp() override
    {
        StandInServerTest::SetUp();
        register_server<&stand_in::dispatch>(stand_in::name);
        stand_in::schema = schema_.get();
        stand_in::closed.clear();
    }
    void TearDown() override
    {
        stand_in::schema = nullptr;
        stand_in::row = nullptr;
        StandInServerTest::TearDown();
    }
};

void raw(cli_request_t& request, std::initializer_list<std::uint8_t> bytes)
{
    const std::vector<std::uint8_t> b(bytes);
    request.write_raw(b.data(), static_cast<std::uint32_t>(b.size()));
}

TEST_F(SelectRowReply, EndingBeforeTheRowDoesRaisesAndTheCursorStillCloses)
{
    // Columns n (int), name (text), d (double).
    const column_info_t columns[] = {column(u"n", column_int), column(u"name", column_string),
                                     column(u"d", column_double)};
    schema_->create_table(nullptr, u"t", 3, columns, nullptr);
    const struct {
        const char* what;
        std::function<void(cli_request_t&)> row;
        bool whole;
    } cases[] = {
        {"every value", [](cli_request_t& r) { r.write_int(5); r.write_string(u"ab"); r.write_double(1.5); }, true},
        {"nulls", [](cli_request_t& r) { r.write_null(); r.write_null(); r.write_null(); }, true},
        {"an empty text", [](cli_request_t& r) { r.write_int(5); r.write_string(u""); r.write_double(1.5); }, true},
        {"no value", [](cli_request_t&) {}, false},
        {"the last value missing", [](cli_request_t& r) { r.write_int(5); r.write_string(u"ab"); }, false},
        {"the last two missing", [](cli_request_t& r) { r.write_int(5); }, false},
        // A double's tag (0x23 stands for any tag that is not null) and 3 of its 8 bytes.
        {"the last value cut",
         [](cli_request_t& r) { r.write_int(5); r.write_string(u"ab"); raw(r, {reply_int, 0, 0, 0}); }, false},
        // A text of 3 units (tag '%', count as a '#' value) with 1 unit there.
        {"a text cut", [](cli_request_t& r) { r.write_int(5); raw(r, {reply_string, reply_int, 3, 0, 0, 0, 'a', 0}); },
         false},
        // A text's tag and half its count.
        {"a text's head cut", [](cli_request_t& r) { r.write_int(5); raw(r, {reply_string, reply_int, 3}); }, false},
        {"an int cut", [](cli_request_t& r) { raw(r, {reply_int, 5, 0}); }, false},
    };
    ref_ptr_t<Connection> connection(new Connection());
    ASSERT_EQ(raised_text([&] { connection->open(ravel::str_t(stand_in::name)); }), "(nothing raised)");
    ref_ptr_t<ITable> table(connection->table(u"t"));
    ASSERT_TRUE(table);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stand_in::row = c.row;
        stand_in::closed.clear();
        {
            ref_ptr_t<IQuery> query(table->new_select());
            const char16_t* names[] = {u"n", u"name", u"d"};
            ASSERT_TRUE(query->set_columns(3, names));
            ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
            ASSERT_TRUE(rows);
            bool first = false;
            const std::string raised = raised_text([&] { first = rows->execute(false); });
            if (c.whole) {
                EXPECT_EQ(raised, "(nothing raised)");
                EXPECT_TRUE(first);
                EXPECT_FALSE(rows->next());
            } else {
                EXPECT_EQ(raised, bad_reply);
                // Still usable: asking again raises the same way, and its values can be read.
                EXPECT_EQ(raised_text([&] { rows->execute(false); }), bad_reply);
                EXPECT_NE(rows->value(2), nullptr);
            }
            EXPECT_TRUE(stand_in::closed.empty());
        }
        EXPECT_EQ(stand_in::closed, std::vector<std::uint32_t>{stand_in::cursor}) << "closed on release";
    }
}

// Read on their own, a row's values stop at the reply's end: a column that reads nothing (a
// rect does not travel) may stand last, but a travelling one may not.
TEST(RowReply, ValuesPastTheEndRaiseWhileARectNeedsNone)
{
    arena_t arena;
    inproc_request_t request(arena_list(arena, {request_first_rows, 0, 0}), nullptr, nullptr, nullptr);
    request.write_int(7);
    request.rewind();
    kvd_variant_t row[2];
    const std::int32_t with_rect[] = {column_int, column_rect};
    EXPECT_EQ(raised_text([&] { read_row(request, with_rect, row, 2); }), "(nothing raised)");
    EXPECT_EQ(row[0].Get<std::int32_t>(), 7);
    EXPECT_TRUE(row[1].empty());
    request.rewind();
    const std::int32_t two_ints[] = {column_int, column_int};
    EXPECT_EQ(raised_text([&] { read_row(request, two_ints, row, 2); }), bad_reply);
}

}  // namespace
