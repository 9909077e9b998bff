#include "db/engine/row_layout.h"
#include "db/engine/spatial_key.h"

#include "db/engine/tests/engine_error_text.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;

// The edges of the grid: a box edge may lie up to one cell outside the full extent (its grid
// coordinate, half a cell added and cut toward zero, is at least -1 and at most n + 1); one more
// is refused. The full extent is 0..100 on both axes in 10 cells of 10.
TEST(SpatialKeyAudit, FromExtentAcceptsBoxesUpToOneCellOutside) {
    const double full[4] = {0, 0, 100, 100};
    const std::int32_t n = 10;
    struct case_t {
        double low, high;   // the box edges on the axis, in map units
        std::int32_t minimum, maximum;
        const char* error_x;  // null: accepted
        const char* error_y;
    };
    const case_t cases[] = {
        // -1.5 cells: -1.5 + 0.5 = -1, the last accepted minimum, taken as 0.
        {-15, 50, 0, 6, nullptr, nullptr},
        // -1.9 cells: -1.4 cuts toward zero to -1, still accepted.
        {-19, 50, 0, 6, nullptr, nullptr},
        // -2.5 cells: -2, refused.
        {-25, 50, 0, 0, "Illegal extent (minX)", "Illegal extent (minY)"},
        // n - 0.6 cells: n - 0.1 cuts to n - 1, whose following cell is n.
        {0, 94, 0, 10, nullptr, nullptr},
        // n + 1.4 cells: n + 1.9 cuts to n + 1, the last accepted maximum, taken as n.
        {0, 114, 0, 10, nullptr, nullptr},
        // n + 1.5 cells: n + 2, refused.
        {0, 115, 0, 0, "Illegal extent (maxX)", "Illegal extent (maxY)"},
        // A box outside below: its maximum cuts to -5, the cell after it -4 (not refused here).
        {-15, -55, 0, -4, nullptr, nullptr},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + " .. " + std::to_string(c.high));
        const double along_x[4] = {c.low, 20, c.high, 30};
        const double along_y[4] = {20, c.low, 30, c.high};
        spatial_key_t kx{}, ky{};
        if (c.error_x != nullptr) {
            EXPECT_EQ(engine_error_of([&] { kx.from_extent(along_x, full, n); }), c.error_x);
            EXPECT_EQ(engine_error_of([&] { ky.from_extent(along_y, full, n); }), c.error_y);
            continue;
        }
        kx.from_extent(along_x, full, n);
        ky.from_extent(along_y, full, n);
        EXPECT_EQ(kx.x_min, c.minimum);
        EXPECT_EQ(kx.x_max, c.maximum);
        EXPECT_EQ(kx.y_min, 2);
        EXPECT_EQ(kx.y_max, 4);
        EXPECT_EQ(ky.y_min, c.minimum);
        EXPECT_EQ(ky.y_max, c.maximum);
        EXPECT_EQ(ky.x_min, 2);
        EXPECT_EQ(ky.x_max, 4);
    }
}

// A full extent counts as a single line only below 2^-52 wide; one exactly that wide is still
// divided into its n cells.
TEST(SpatialKeyAudit, FromExtentDividesAFullExtentOfTwoToTheMinus52) {
    const double w = std::ldexp(1.0, -52);
    const double full[4] = {0, 0, w, w};
    const double box[4] = {0, 0, w, w};
    spatial_key_t k{};
    k.from_extent(box, full, 4);
    EXPECT_EQ(k.x_min, 0);
    EXPECT_EQ(k.x_max, 4);
    EXPECT_EQ(k.y_max, 4);
    // Half as wide: positions are taken as cells directly, so the whole box lies in cell 0.
    const double narrow[4] = {0, 0, w / 2, w / 2};
    const double narrow_box[4] = {0, 0, w / 2, w / 2};
    k.from_extent(narrow_box, narrow, 4);
    EXPECT_EQ(k.x_max, 1);
    EXPECT_EQ(k.y_max, 1);
}

// Two texts compare by the difference of their first differing bytes, taken unsigned; a text
// that is a prefix of the other meets the other's next byte with its zero byte.
TEST(RowLayoutAudit, StringSlotsCompareByTheFirstDifferingByte) {
    const std::int32_t type = column_string;
    row_layout_t layout(1, &type);
    struct case_t {
        const char* a;
        const char* b;
        int result;
    };
    const case_t cases[] = {
        {"ab", "abc", -'c'},
        {"abc", "ab", 'c'},
        {"ab\xC3", "abz", 0xC3 - 'z'},
        {"b", "a", 1},
        {"same", "same", 0},
        {"", "a", -'a'},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        row_t a(layout, nullptr), b(layout, nullptr);
        ASSERT_TRUE(layout.set_string_utf8(a, 0, c.a, nullptr));
        ASSERT_TRUE(layout.set_string_utf8(b, 0, c.b, nullptr));
        EXPECT_EQ(layout.compare(a, b), c.result);
    }
}

// A row whose bytes lie in an arena never frees them itself; reset hands it back to the heap
// state, after which the layout gives it heap bytes that the row frees (the sanitizers report a
// free of arena memory or a lost heap block otherwise).
TEST(RowLayoutAudit, RowsFreeOnlyTheirHeapBytes) {
    const std::int32_t types[] = {column_int, column_string};
    row_layout_t layout(2, types);
    arena_t arena;
    row_t row(layout, &arena);
    ASSERT_NE(row.data, nullptr);
    EXPECT_EQ(row.size, 24u);
    EXPECT_EQ(row.present, 2);
    EXPECT_EQ(row.flags & row_t::on_heap, 0);
    row.free_data();
    EXPECT_EQ(row.data, nullptr);
    row.size = 7;
    row.reset();
    EXPECT_EQ(row.flags, row_t::on_heap);
    EXPECT_EQ(row.size, 0u);
    EXPECT_EQ(row.data, nullptr);
    layout.init_row(row, nullptr);
    ASSERT_NE(row.data, nullptr);
    EXPECT_EQ(row.flags & row_t::on_heap, row_t::on_heap);
    EXPECT_EQ(row.size, 24u);

    // A copy into a row without bytes takes them from the arena when one is given.
    row_t target;
    target.present = 5;  // left from an earlier use: the copy sets it from the source
    layout.copy_row(target, row, &arena, true);
    ASSERT_NE(target.data, nullptr);
    EXPECT_EQ(target.flags & row_t::on_heap, 0);
    EXPECT_EQ(target.present, 2);
    layout.clear_row(target);
    layout.clear_row(row);
}

}  // namespace
}  // namespace kvd
