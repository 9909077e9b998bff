// What table queries report of their columns and parameters, and the checks they make before
// anything is sent.
#include "db/catalog/table_query.h"

#include "catalog_test_support.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

// The table's columns in order. LANES is number 1 here, and parameters use this numbering.
std::vector<column_info_t> roads()
{
    return {column(u"NAME", column_string), column(u"LANES", column_short), column(u"GEOM", column_shape)};
}

TEST(TableQuery, SelectWithoutListReportsTheObjectIdFirst)
{
    // Without a select list the object id takes place 0 and moves the table's columns up by one,
    // so LANES, table column 1, is result column 2. A number outside 0 to 3 answers false and does
    // not raise.
    const table_query_t query(query_select, roads());
    EXPECT_EQ(query.kind(), query_select);
    ASSERT_EQ(query.column_count(), 4);
    column_info_t info;
    ASSERT_TRUE(query.column_info(0, info));
    EXPECT_TRUE(info.name == u"$OBJECTID$");
    EXPECT_EQ(info.type, column_int64_alt);
    EXPECT_FALSE(info.nullable);
    ASSERT_TRUE(query.column_info(2, info));
    EXPECT_TRUE(info.name == u"LANES");
    EXPECT_FALSE(query.column_info(4, info));
    EXPECT_FALSE(query.column_info(-1, info));
    ASSERT_TRUE(query.column_info_by_name(u"$OBJECTID$", info));
    EXPECT_EQ(info.type, column_int64_alt);
    EXPECT_FALSE(query.column_info_by_name(u"name", info));  // names compare exactly
    EXPECT_EQ(query.result_names(), (std::vector<std::u16string>{u"$OBJECTID$", u"NAME", u"LANES", u"GEOM"}));
}

TEST(TableQuery, SelectListDecidesColumnsAndUnknownNamesFailWhenTheRecordSetIsBuilt)
{
    table_query_t query(query_select, roads());
    EXPECT_TRUE(query.set_columns({u"$OBJECTID$", u"NAME"}));
    ASSERT_EQ(query.column_count(), 2);
    column_info_t info;
    ASSERT_TRUE(query.column_info_by_name(u"NAME", info));
    EXPECT_EQ(info.type, column_string);
    EXPECT_TRUE(info.nullable);
    EXPECT_FALSE(query.column_info_by_name(u"LANES", info));  // not listed
    ASSERT_TRUE(query.column_info(0, info));
    EXPECT_TRUE(info.name == u"$OBJECTID$");

    // Replaces the earlier list. An unknown name is not refused yet: asking for its column answers
    // false, and only result_columns raises.
    EXPECT_TRUE(query.set_columns({u"NAME", u"DEPTH"}));  // accepted here...
    EXPECT_FALSE(query.column_info(1, info));
    EXPECT_EQ(raised_text([&] { query.result_columns(); }), "incorrect field name in select");  // ...refused here
}

TEST(TableQuery, ParametersAreTheTablesColumnsForEveryKind)
{
    // Parameter numbers follow the table's columns for every kind of query and are not shifted by
    // the object id, so 1 is LANES, a short. The type must match exactly: even the wider int is
    // refused.
    for (const query_kind_t kind : {query_select, query_insert, query_update, query_delete}) {
        table_query_t query(kind, roads());
        EXPECT_EQ(query.param_count(), 3) << kind;
        EXPECT_EQ(query.param_type(1), column_short) << kind;
        EXPECT_EQ(query.param_name(0), u"") << kind;
        EXPECT_EQ(raised_text([&] { query.param_type(3); }), "Unknown parameter") << kind;
        EXPECT_EQ(raised_text([&] { query.param_name(-1); }), "Unknown parameter") << kind;
        EXPECT_EQ(raised_text([&] { query.check_param_type(3, column_short); }), "Unknown parameter") << kind;
        EXPECT_EQ(raised_text([&] { query.check_param_type(1, column_int); }), "Illegal parameter type") << kind;
        EXPECT_EQ(raised_text([&] { query.check_param_type(1, column_short); }), "(nothing raised)") << kind;
        // Writes keep no select list and report the table's columns.
        EXPECT_TRUE(query.set_columns({u"NAME"}));
        // set_columns answers true for writes as well but changes nothing there: a select now
        // reports 1 column, the others still 3.
        EXPECT_EQ(query.column_count(), kind == query_select ? 1 : 3) << kind;
    }
}

TEST(TableQuery, ParameterSlotsAreBoundChecked)
{
    const table_query_t insert(query_insert, roads());
    std::vector<kvd_variant_t> params(3);
    // param_value hands back a reference into the caller's vector, so the assignment changes
    // params[2] itself, and the slot takes the type of the assigned value. Numbers outside 0 to 2
    // raise instead of reaching past the vector.
    insert.param_value(params, 2) = std::int32_t{4};
    EXPECT_EQ(params[2].type(), kvd_int);
    EXPECT_EQ(raised_text([&] { insert.param_value(params, 3); }), "Unknown parameter");
    EXPECT_EQ(raised_text([&] { insert.param_value(params, -1); }), "Unknown parameter");
}

}  // namespace
