// Index creation (request 19) driven through an in-process kvd::Connection: the rows each key
// fill hands the index, read back from the index tree, and the grid a spatial index is given
// from its column's extent, as selects by extent read it back.
#include "index_request_support.h"

#include "db/catalog/dispatcher.h"
#include "db/engine/connection.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

constexpr const char* nothing_raised = "(nothing raised)";

using query_test::integer;
using query_test::real;
using query_test::text;
using query_test::value_t;
using client_test::ids_within;

class DispatcherAudit : public client_test::IndexRequestTest {
protected:
    std::vector<std::string> index_rows(const char16_t* table, std::int32_t number)
    {
        return query_test::index_rows(*schema_->find_table(table), number);
    }
};

// A key index over one column of each key type holds each row's value of that type and its id,
// in value order.
TEST_F(DispatcherAudit, KeyIndexOverEachKeyTypeHoldsTheRowsValues)
{
    struct case_t {
        std::int32_t type;
        std::vector<value_t> values;
        std::vector<std::string> rows;
    };
    const std::vector<case_t> cases = {
        {column_short, {integer(-3), integer(7), integer(-32768)}, {"3 -32768", "1 -3", "2 7"}},
        {column_int, {integer(2147483647), integer(-5), integer(0)}, {"2 -5", "3 0", "1 2147483647"}},
        {column_int64, {integer(1LL << 40), integer(-(1LL << 50)), integer(3)}, {"2 -1125899906842624", "3 3", "1 1099511627776"}},
        {column_int64_alt, {integer(9), integer(8), integer(-1)}, {"3 -1", "2 8", "1 9"}},
        {column_float, {real(0.5), real(-2.25), real(1e30)}, {"2 -2.25", "1 0.5", "3 1e+30"}},
        {column_double, {real(0.1), real(-1e300), real(2.5)}, {"2 -1.0000000000000001e+300", "1 0.10000000000000001", "3 2.5"}},
        {column_string, {text(u"pear"), text(u"apple"), text(u"fig")}, {"2 apple", "3 fig", "1 pear"}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + c));
        const column_info_t columns[] = {column(u"k", cases[c].type)};
        TableDef* table = schema_->create_table(nullptr, name.c_str(), 1, columns, nullptr);
        query_test::write_column(*schema_, *table, 0, {1, 2, 3}, cases[c].values);
    }
    reopen_and_connect();
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].type);
        const std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + c));
        ASSERT_EQ(raised_text([&] { EXPECT_TRUE(create_index(name.c_str(), {u"k"}, u"")); }), nothing_raised);
        EXPECT_EQ(index_rows(name.c_str(), 0), cases[c].rows);
    }
}

// A rect column contributes nothing to a key row: beside a number the number keys the row (the
// rect slot stays empty), and alone it leaves the index without rows.
TEST_F(DispatcherAudit, KeyIndexBesideARectColumnIsKeyedByTheNumber)
{
    const column_info_t columns[] = {column(u"n", column_int), column(u"box", column_rect)};
    TableDef* table = schema_->create_table(nullptr, u"boxes", 2, columns, nullptr);
    query_test::write_column(*schema_, *table, 0, {1, 2, 3}, {integer(30), integer(10), integer(20)});
    query_test::write_column(*schema_, *table, 1, {1, 2, 3},
                             {query_test::rect(1, 1), query_test::rect(2, 2), query_test::rect(3, 3)});
    reopen_and_connect();
    ASSERT_EQ(raised_text([&] { EXPECT_TRUE(create_index(u"boxes", {u"n", u"box"}, u"")); }), nothing_raised);
    EXPECT_EQ(index_rows(u"boxes", 0), (std::vector<std::string>{"2 10 r", "3 20 r", "1 30 r"}));
    ASSERT_EQ(raised_text([&] { EXPECT_TRUE(create_index(u"boxes", {u"box"}, u"")); }), nothing_raised);
    EXPECT_TRUE(index_rows(u"boxes", 1).empty());
}

// A column named twice walks its tree twice in step: each key row holds its value twice.
TEST_F(DispatcherAudit, IndexNamingAColumnTwice)
{
    const column_info_t columns[] = {column(u"n", column_int), column(u"geom", column_shape, u"xmin=0;xmax=100;ymin=0;ymax=100;")};
    TableDef* table = schema_->create_table(nullptr, u"twice", 2, columns, nullptr);
    query_test::write_column(*schema_, *table, 0, {1, 2}, {integer(5), integer(4)});
    query_test::write_column(*schema_, *table, 1, {1, 2},
                             {query_test::shape(1, {{{1, 1}}}), query_test::shape(1, {{{50, 50}}})});
    reopen_and_connect();
    EXPECT_EQ(raised_text([&] { EXPECT_TRUE(create_index(u"twice", {u"n", u"n"}, u"")); }), nothing_raised);
    EXPECT_EQ(index_rows(u"twice", 0), (std::vector<std::string>{"2 4 4", "1 5 5"}));
    EXPECT_EQ(raised_text([&] { EXPECT_TRUE(create_index(u"twice", {u"geom", u"geom"}, u"")); }), nothing_raised);
}

}  // namespace

// The grid text request 19 writes from the column extent is read back by the engine's own number
// reader. Whatever it reads back is the grid: the index made is one every select by extent opens
// and finds each row in, or the request is refused and nothing is made. The extents are one step
// wide (a line, to the grid) or wider; 0.9746834475750174 lies a step above 0.97468344757501724
// and below 0.97468344757501746, and each reads back as itself.
TEST_F(DispatcherAudit, GridWrittenFromTheColumnExtentIsTheOneSearchesOpen)
{
    struct case_t {
        const char16_t* extent;  // x min and x max of the column text
        const char* refused;     // or null when the index is made
    };
    const case_t cases[] = {
        {u"xmin=0.7635196737589155;xmax=0.7635196737589156;", nullptr},
        {u"xmin=0.97468344757501724;xmax=0.9746834475750174;", nullptr},
        {u"xmin=0.9746834475750174;xmax=10;", nullptr},
        {u"xmin=0.9746834475750174;xmax=0.97468344757501746;", nullptr},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::u16string name = u"line" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        const std::u16string text = std::u16string(cases[i].extent) + u"ymin=0;ymax=10;";
        const column_info_t columns[] = {column(u"geom", column_shape, text.c_str())};
        TableDef* table = schema_->create_table(nullptr, name.c_str(), 1, columns, nullptr);
        ravel::bbox_t extent;
        ASSERT_TRUE(table->get_extent(0, extent));
        query_test::write_column(*schema_, *table, 0, {1, 2, 3},
                                 {query_test::shape(1, {{{extent.xmin, 1}}}), query_test::shape(1, {{{extent.xmax, 5}}}),
                                  query_test::shape(1, {{{extent.xmin, 9}}})});
    }
    reopen_and_connect();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(ravel::str_t(cases[i].extent).mb_str());
        const std::u16string name = u"line" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        const std::string raised = raised_text([&] { create_index(name.c_str(), {u"geom"}, u""); });
        if (cases[i].refused != nullptr) {
            EXPECT_EQ(raised, cases[i].refused);
            EXPECT_EQ(schema_->find_table(name.c_str())->index_count(), 0);
            continue;
        }
        ASSERT_EQ(raised, nothing_raised);
        ravel::bbox_t extent;
        ASSERT_TRUE(schema_->find_table(name.c_str())->get_extent(0, extent));
        EXPECT_EQ(raised_text([&] {
                      EXPECT_EQ(ids_within(*connection_, name.c_str(), 0, 0, 20, 10), (std::vector<std::int64_t>{1, 2, 3}));
                      EXPECT_EQ(ids_within(*connection_, name.c_str(), 0, 4, 20, 6), (std::vector<std::int64_t>{2}));
                      EXPECT_EQ(ids_within(*connection_, name.c_str(), extent.xmin, 0, extent.xmax, 2),
                                (std::vector<std::int64_t>{1}));
                  }),
                  nothing_raised);
    }
}
