#include "db/engine/row_layout.h"

#include "db/engine/row.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

namespace kvd {
namespace {

// set_present only ever moves the present count across column i: "yes" raises it to i + 1 when
// it is lower and never lowers it; "no" lowers it to i when it is higher and never raises it.
// The column coders mark rows column by column, so marking column 0 of a full row present must
// not drop the columns after it.
TEST(RowLayoutAudit33, SetPresentMovesTheCountOnlyAcrossTheColumn) {
    const std::int32_t types[] = {column_int, column_int, column_int, column_int, column_int};
    const row_layout_t layout(5, types);
    const struct {
        std::uint8_t before;
        std::uint32_t column;
        bool yes;
        std::uint8_t after;
    } cases[] = {
        {3, 0, true, 3}, {3, 2, true, 3}, {3, 3, true, 4}, {1, 4, true, 5}, {0, 0, true, 1},
        {3, 1, false, 1}, {3, 0, false, 0}, {3, 2, false, 2}, {1, 2, false, 1}, {1, 1, false, 1},
    };
    for (const auto& c : cases) {
        row_t row(layout, nullptr);
        row.present = c.before;
        layout.set_present(row, c.column, c.yes);
        EXPECT_EQ(row.present, c.after) << int{c.before} << " " << c.column << " " << c.yes;
        EXPECT_EQ(layout.is_present(row, c.column), c.yes);
    }
}

// A row without data is left as it is by clear_row, its present count included.
TEST(RowLayoutAudit33, ClearingARowWithoutDataKeepsItsCount) {
    const std::int32_t types[] = {column_string, column_int};
    const row_layout_t layout(2, types);
    row_t row;
    row.present = 2;
    layout.clear_row(row);
    EXPECT_EQ(row.present, 2);
    EXPECT_EQ(row.data, nullptr);
}

}  // namespace
}  // namespace kvd
