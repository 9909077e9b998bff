// The queries a client table makes: what each kind reports of its columns and parameters, and
// what executing it needs.
#include "client_test_support.h"

#include "db/catalog/client_queries.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;
using client_test::text_of;

namespace {

// Runs each way a client table can make a query through the same checks, on a three-column "roads"
// table that has no connection, so descriptions and argument checks are exercised without a
// server. The tests loop over one table of factories, which pairs a maker with the kind and column
// count expected of it, and branch on the kind where selects and writes differ. A fresh table is
// described for each test and released before the base fixture is torn down.
class ClientQueries : public client_test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        const column_info_t columns[] = {column(u"NAME", column_string), column(u"LANES", column_short),
                                         column(u"GEOM", column_shape)};
        schema_->create_table(nullptr, u"roads", 3, columns, nullptr);
        table_.reset(client_test::described_table(*schema_, u"roads"));
        ASSERT_TRUE(table_);
    }
    void TearDown() override
    {
        table_.reset();
        ClientTest::TearDown();
    }

    ref_ptr_t<ITable> table_;
};

// One way of making a query and what it should report. The pointer that make returns carries a
// reference the caller must release, so the tests wrap it in a ref_ptr_t at once.
struct factory_case_t {
    const char* what;
    std::function<IQuery*(ITable&)> make;
    std::int32_t kind;
    std::int32_t columns;  // without a select list
};

const std::int64_t some_ids[] = {3, 9};

// Selects report 4 columns because "$OBJECTID$" comes ahead of the table's three; writes report
// just the three. A new kind of query added here is picked up by every test that loops over the
// list.
const factory_case_t factories[] = {
    {"select", [](ITable& t) { return t.new_select(); }, query_select, 4},
    {"select by extent", [](ITable& t) { return t.new_spatial_select(ravel::bbox_t{}); }, query_select, 4},
    {"select by ids", [](ITable& t) { return t.new_select_by_ids(some_ids, 2); }, query_select, 4},
    {"insert", [](ITable& t) { return t.new_insert_query(); }, query_insert, 3},
    {"update", [](ITable& t) { return t.new_update_query(); }, query_update, 3},
    {"delete", [](ITable& t) { return t.new_delete_query(); }, query_delete, 3},
};

TEST_F(ClientQueries, EveryKindDescribesItselfFromTheTable)
{
    for (const factory_case_t& c : factories) {
        ref_ptr_t<IQuery> query(c.make(*table_));
        ASSERT_TRUE(query) << c.what;
        EXPECT_EQ(query->kind(), c.kind) << c.what;
        EXPECT_EQ(query->column_count(), c.columns) << c.what;
        column_info_t info;
        ASSERT_TRUE(query->column_info(0, info)) << c.what;
        EXPECT_EQ(text_of(info.name), c.kind == query_select ? u"$OBJECTID$" : u"NAME") << c.what;
        // c.columns is one past the last index, 4 for a select and 3 for a write. An index out of
        // range returns false here, whereas the parameter calls below raise.
        EXPECT_FALSE(query->column_info(c.columns, info)) << c.what;
        ASSERT_TRUE(query->column_info_by_name(u"LANES", info)) << c.what;
        EXPECT_EQ(info.type, column_short) << c.what;

        // Parameters: the table's columns, nameless, bound-checked.
        EXPECT_EQ(query->param_count(), 3) << c.what;
        // Parameters are numbered by the table's own columns, without the object id, even for
        // selects: parameter 2 is GEOM, while column 2 of an unlisted select is LANES.
        EXPECT_EQ(query->param_type(2), column_shape) << c.what;
        EXPECT_EQ(text_of(query->param_name(0)), u"") << c.what;
        EXPECT_EQ(raised_text([&] { query->param_type(3); }), "Unknown parameter") << c.what;
        EXPECT_EQ(raised_text([&] { query->param_name(3); }), "Unknown parameter") << c.what;
        // Parameter 1 is LANES, a short. The type must match, so an int is refused rather than
        // narrowed.
        EXPECT_EQ(raised_text([&] { query->check_param_type(1, column_int); }), "Illegal parameter type") << c.what;
        EXPECT_EQ(raised_text([&] { query->check_param_type(1, column_short); }), "(nothing raised)") << c.what;
        EXPECT_EQ(query->connection(), nullptr) << "the table has no connection: " << c.what;
    }
}

TEST_F(ClientQueries, SelectListDecidesTheColumnsOfSelectsOnly)
{
    // The names are deliberately not in table order, so finding "$OBJECTID$" at index 1 shows that
    // the list sets the order as well as the choice of columns.
    const char16_t* list[] = {u"LANES", u"$OBJECTID$"};
    for (const factory_case_t& c : factories) {
        ref_ptr_t<IQuery> query(c.make(*table_));
        // Writes also answer true, so the result does not tell whether the list was kept.
        EXPECT_TRUE(query->set_columns(2, list)) << c.what;
        column_info_t info;
        if (c.kind != query_select) {
            EXPECT_EQ(query->column_count(), 3) << "writes keep no list: " << c.what;
            continue;
        }
        ASSERT_EQ(query->column_count(), 2) << c.what;
        ASSERT_TRUE(query->column_info(1, info)) << c.what;
        EXPECT_EQ(text_of(info.name), u"$OBJECTID$") << c.what;
        EXPECT_EQ(info.type, column_int64_alt) << c.what;
        EXPECT_FALSE(info.nullable) << c.what;
        ASSERT_TRUE(query->column_info_by_name(u"LANES", info)) << c.what;
        EXPECT_EQ(info.type, column_short) << c.what;
        EXPECT_FALSE(query->column_info_by_name(u"NAME", info)) << "not listed: " << c.what;
        EXPECT_FALSE(query->column_info_by_name(nullptr, info)) << c.what;
        // A list of no names is no list: the select is of every column again.
        EXPECT_TRUE(query->set_columns(0, nullptr)) << c.what;
        ASSERT_EQ(query->column_count(), 4) << c.what;
        ASSERT_TRUE(query->column_info(0, info)) << c.what;
        EXPECT_EQ(text_of(info.name), u"$OBJECTID$") << c.what;
        ASSERT_TRUE(query->column_info_by_name(u"NAME", info)) << c.what;
    }
}

// Writes need a transaction with a handle. The table has no connection, so a write given one
// reaches no server: nothing runs and no id comes back.
TEST_F(ClientQueries, WritesNeedAServerTransaction)
{
    // A handle of 0 counts as no transaction and raises the same text as a null pointer; 5 passes
    // the check.
    Trx* ended = new Trx(0, nullptr);
    Trx* open = new Trx(5, nullptr);
    for (const factory_case_t& c : factories) {
        if (c.kind == query_select)
            continue;
        ref_ptr_t<IQuery> query(c.make(*table_));
        EXPECT_EQ(raised_text([&] { query->execute(nullptr); }), "Illegal (null) transaction handle") << c.what;
        EXPECT_EQ(raised_text([&] { query->execute(ended); }), "Illegal (null) transaction handle") << c.what;
        ref_ptr_t<IRecordSet> rows(query->execute(open));
        ASSERT_TRUE(rows) << c.what;
        EXPECT_FALSE(rows->execute(false)) << c.what;
        // Starts non-empty so that the check below proves get_value cleared it, rather than left
        // it untouched.
        kvd_variant_t id = std::int32_t{1};
        rows->get_value(0, id);
        EXPECT_TRUE(id.empty()) << c.what;
    }
    ended->Release();
    open->Release();
}

TEST_F(ClientQueries, AnUnknownListedNameFailsWhenTheRecordSetIsMade)
{
    ref_ptr_t<IQuery> query(table_->new_select());
    const char16_t* list[] = {u"NAME", u"DEPTH"};
    // set_columns does not check names against the table: DEPTH is accepted here and raises at
    // execute.
    EXPECT_TRUE(query->set_columns(2, list));
    EXPECT_EQ(raised_text([&] { query->execute(nullptr); }), "incorrect field name in select");
    // A null name in the list is no column's name either.
    const char16_t* with_null[] = {u"NAME", nullptr};
    EXPECT_TRUE(query->set_columns(2, with_null));
    EXPECT_EQ(raised_text([&] { query->execute(nullptr); }), "incorrect field name in select");
}

TEST_F(ClientQueries, QueriesHoldTheirTable)
{
    ref_ptr_t<IQuery> query(table_->new_select_by_ids(nullptr, 0));
    // Drops the fixture's own reference, so from here the query must keep the table alive by
    // itself.
    table_.reset();
    EXPECT_EQ(query->column_count(), 4);
    // Without a connection the select reaches no server: no rows, no cursor.
    ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->open(), -1);
    EXPECT_FALSE(rows->execute(false));
    // The values exist before any row is fetched, one for each of the 4 columns, and are empty;
    // index 4 is the first to raise.
    EXPECT_EQ(rows->value(0)->type(), kvd_empty);
    EXPECT_EQ(raised_text([&] { rows->value(4); }), "incorrect resultset column");
    EXPECT_EQ(raised_text([&] { rows->param_value(0); }), "Unknown parameter");
}

}  // namespace
