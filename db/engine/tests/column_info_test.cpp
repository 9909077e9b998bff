/*
 * Checks lookup of single values by key in a column's parameter text.
 */
#include "db/engine/column_info.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ColumnInfo, GetParamReadsTheParameterText)
{
    kvd::column_info_t column;
    column.name = u"geometry";
    column.type = 8;
    column.text = u"a=1;b=2";
    ravel::str_t out(u"unchanged");
    EXPECT_TRUE(column.get_param(u"b", out));
    EXPECT_EQ(std::u16string(out.c_str()), u"2");
    out = u"unchanged";
    // Keys are case-sensitive, and a failed lookup must leave `out` untouched, hence the reset
    // before it.
    EXPECT_FALSE(column.get_param(u"B", out));
    EXPECT_EQ(std::u16string(out.c_str()), u"unchanged");

    kvd::column_info_t empty;
    EXPECT_FALSE(empty.get_param(u"a", out));
}

}  // namespace
