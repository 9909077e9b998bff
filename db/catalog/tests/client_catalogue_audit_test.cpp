// More cases of the client's catalogue objects: what a prepare reply's status means, which of
// two equal names a lookup answers, names a view keeps whole, a locator asked before its first
// group column, and descriptions changed on the server after an object was built.
#include "client_test_support.h"

#include "db/catalog/client_catalogue.h"
#include "db/catalog/dispatcher.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;
using client_test::text_of;

namespace {

// A reply written by hand, read back from its start.
class AuditReply : public ::testing::Test {
protected:
    AuditReply() : reply_(arena_list(arena_, {request_prepare, 0, 0}), nullptr, nullptr, nullptr) {}

    cli_request_t& written()
    {
        reply_.rewind();
        return reply_;
    }

    arena_t arena_;
    inproc_request_t reply_;
};

// A prepare reply whose status is anything but 0 carries the compile error and nothing else:
// its text is raised, whatever the non-zero status is.
TEST(PrepareStatus, EveryStatusButZeroRaisesTheCompileError)
{
    for (const std::int32_t status : {1, 2, -1, INT_MIN, INT_MAX}) {
        arena_t arena;
        inproc_request_t reply(arena_list(arena, {request_prepare, 0, 0}), nullptr, nullptr, nullptr);
        reply.write_int(status);
        reply.write_string(u"Unresolved symbol:'x'");
        reply.rewind();
        ref_ptr_t<Connection> connection(new Connection());
        EXPECT_EQ(raised_text([&] { catalogue_client().read_prepared(*connection, reply); }),
                  "Unresolved symbol:'x'")
            << "status " << status;
    }
}

// Lookups by name answer the first entry of the name, as the reply listed them.
TEST_F(AuditReply, LookupsByNameAnswerTheFirstOfEqualNames)
{
    reply_.write_string(u"t");
    reply_.write_string(u"");
    reply_.write_int(2);
    reply_.write_string(u"A");
    reply_.write_int(column_int);
    reply_.write_string(u"first;");
    reply_.write_string(u"A");
    reply_.write_int(column_string);
    reply_.write_string(u"second;");
    for (const double corner : {1.0, 2.0, 3.0, 4.0})
        reply_.write_double(corner);
    reply_.write_int(2);
    for (const char16_t* params : {u"p=1;", u"p=2;"}) {
        reply_.write_int(index_key);
        reply_.write_int(column_int);
        reply_.write_string(u"IDX");
        reply_.write_string(u"t");
        reply_.write_string(u"A");
        reply_.write_string(params);
    }
    // A view after it in the same reply, with two result columns of one name.
    reply_.write_string(u"v");
    reply_.write_string(u"q");
    reply_.write_string(u"m");
    reply_.write_int(2);
    reply_.write_string(u"N");
    reply_.write_int(column_double);
    reply_.write_string(u"N");
    reply_.write_int(column_blob);
    reply_.write_int(0);
    reply_.write_word(1);

    cli_request_t& reply = written();
    ref_ptr_t<ITable> table(catalogue_client().read_table(reply));
    ref_ptr_t<IView> view(catalogue_client().read_view(reply));
    column_info_t info;
    ASSERT_TRUE(table->column_info_by_name(u"A", info));
    EXPECT_EQ(info.type, column_int);
    EXPECT_EQ(text_of(info.text), u"first;");
    index_info_t index;
    ASSERT_TRUE(table->index_info_by_name(u"IDX", index));
    EXPECT_EQ(text_of(index.param_text), u"p=1;");
    ASSERT_TRUE(view->column_info_by_name(u"N", info));
    EXPECT_EQ(info.type, column_double);
}

// Only a prepared statement keeps its names to 63 units; a view keeps every name whole.
TEST_F(AuditReply, ViewNamesAreKeptWhole)
{
    const std::u16string name(100, u'v');
    const std::u16string result(100, u'r');
    const std::u16string param(100, u'p');
    reply_.write_string(name.c_str());
    reply_.write_string(u"q");
    reply_.write_string(u"m");
    reply_.write_int(1);
    reply_.write_string(result.c_str());
    reply_.write_int(column_int);
    reply_.write_int(1);
    reply_.write_string(param.c_str());
    reply_.write_int(column_string);
    reply_.write_word(9);
    ref_ptr_t<IView> view(catalogue_client().read_view(written()));
    EXPECT_EQ(text_of(view->name()), name);
    column_info_t info;
    ASSERT_TRUE(view->column_info(0, info));
    EXPECT_EQ(text_of(info.name), result);
    EXPECT_TRUE(view->column_info_by_name(result.c_str(), info));
    EXPECT_EQ(text_of(view->param_name(0)), param);
    EXPECT_EQ(view->param_type(0), column_string);
    EXPECT_EQ(view->handle(), 9);
}

// Group columns before the first answer "" as past the last do; key columns past nine are
// named with every digit.
TEST_F(AuditReply, LocatorAnswersNothingBeforeEitherStart)
{
    reply_.write_int(index_multi_key);
    reply_.write_string(u"IDX");
    reply_.write_string(u"");
    reply_.write_int(11);
    for (std::int32_t i = 0; i < 11; ++i)
        reply_.write_int(i == 10 ? column_double : column_int);
    reply_.write_int(1);
    reply_.write_string(u"roads");
    reply_.write_string(u"r");
    reply_.write_int(1);
    reply_.write_string(u"NAME");
    ref_ptr_t<ILocator> locator(catalogue_client().read_locator(written()));

    EXPECT_EQ(text_of(locator->group_column(0, 0)), u"NAME");
    EXPECT_EQ(text_of(locator->group_column(0, -1)), u"");
    EXPECT_EQ(text_of(locator->group_column(-1, 0)), u"");
    EXPECT_EQ(text_of(locator->group_table(-1)), u"");
    EXPECT_EQ(locator->group_column_count(-1), 0);
    column_info_t info;
    ASSERT_TRUE(locator->key_info(10, info));
    EXPECT_EQ(text_of(info.name), u"COL_N10");
    EXPECT_EQ(info.type, column_double);
    EXPECT_FALSE(locator->key_info(11, info));
}

class ClientCatalogueAudit : public client_test::ClientTest {};

// A description is a snapshot: a table object built before its text, a column's text or its
// indexes change on the server keeps what it was told; a connection that asks afterwards is told
// the new description. Locators read after the index was made see it.
TEST_F(ClientCatalogueAudit, ObjectsKeepTheDescriptionTheyWereBuiltFrom)
{
    const column_info_t columns[] = {column(u"V", column_int, u"unit=m;"), column(u"W", column_double)};
    schema_->create_table(nullptr, u"t", 2, columns, u"owner=city;");
    connect();
    ref_ptr_t<ITable> before(connection_->table(u"t"));
    ASSERT_TRUE(before);
    ref_ptr_t<IEnum> locators_before(connection_->locators(u""));

    EXPECT_TRUE(connection_->set_table_text(u"t", u"owner=town;"));
    EXPECT_TRUE(connection_->alter_column_meta(u"t", 0, column(u"V", column_int, u"unit=km;")));
    const char16_t* const keys[] = {u"V"};
    EXPECT_TRUE(connection_->create_index(u"t", 1, keys, u""));

    EXPECT_EQ(text_of(before->text()), u"owner=city;");
    column_info_t info;
    ASSERT_TRUE(before->column_info(0, info));
    EXPECT_EQ(text_of(info.text), u"unit=m;");
    EXPECT_EQ(before->index_count(), 0);
    locators_before->reset();
    IRefCnt* item = nullptr;
    EXPECT_FALSE(locators_before->next(item));

    ref_ptr_t<Connection> other(new Connection());
    ASSERT_EQ(raised_text([&] { other->open(ravel::str_t(file_.c_str())); }), "(nothing raised)");
    ref_ptr_t<ITable> after(other->table(u"t"));
    ASSERT_TRUE(after);
    EXPECT_EQ(text_of(after->text()), u"owner=town;");
    ASSERT_TRUE(after->column_info(0, info));
    EXPECT_EQ(text_of(info.text), u"unit=km;");
    ASSERT_EQ(after->index_count(), 1);
    index_info_t index;
    ASSERT_TRUE(after->index_info(0, index));
    EXPECT_EQ(text_of(index.column_name), u"V");
    ref_ptr_t<ILocator> locator(connection_->locator(text_of(index.index_name).c_str()));
    ASSERT_TRUE(locator);
    EXPECT_EQ(locator->key_count(), 1);
    after.reset();
    other->close();
}

// A change made through the connection itself is seen by its next lookup of the table, by name
// and in the enumeration, while the object handed out before keeps its own description.
TEST_F(ClientCatalogueAudit, ChangeThroughTheConnectionIsSeenByItsNextLookup)
{
    const char16_t* const keys[] = {u"V"};
    const struct {
        const char* change;
        std::function<bool(Connection&)> make;
        std::function<void(ITable&)> expect_new;
    } cases[] = {
        {"table text", [](Connection& c) { return c.set_table_text(u"t", u"owner=town;"); },
         [](ITable& t) { EXPECT_EQ(text_of(t.text()), u"owner=town;"); }},
        {"column text",
         [](Connection& c) { return c.alter_column_meta(u"t", 0, column(u"V", column_int, u"unit=km;")); },
         [](ITable& t) {
             column_info_t info;
             ASSERT_TRUE(t.column_info(0, info));
             EXPECT_EQ(text_of(info.text), u"unit=km;");
         }},
        {"index", [&](Connection& c) { return c.create_index(u"t", 1, keys, u""); },
         [](ITable& t) { EXPECT_EQ(t.index_count(), 1); }},
    };
    const column_info_t columns[] = {column(u"V", column_int, u"unit=m;")};
    schema_->create_table(nullptr, u"t", 1, columns, u"owner=city;");
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        ref_ptr_t<ITable> before(connection_->table(u"t"));
        ASSERT_TRUE(before);
        const ravel::str_t old_text = before->text();
        const std::int32_t old_indexes = before->index_count();
        ASSERT_TRUE(c.make(*connection_));

        ref_ptr_t<ITable> by_name(connection_->table(u"t"));
        ASSERT_TRUE(by_name);
        c.expect_new(*by_name);
        EXPECT_EQ(client_test::first_listed_table(*connection_).get(), by_name.get());
        EXPECT_EQ(text_of(before->text()), text_of(old_text));
        EXPECT_EQ(before->index_count(), old_indexes);
    }
}

}  // namespace
