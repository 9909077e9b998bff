// The spatial index: interleaved keys, grid validation, the four query modes against a
// brute-force oracle over a tree written by the node builder and read back after reopening, and
// damaged input.
#include "query_test_support.h"

#include "core/shape_format.h"
#include "db/catalog/shape_box.h"
#include "db/catalog/spatial_index.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

using points_t = std::vector<std::vector<std::pair<double, double>>>;

// Builds a shape from one point list per part. The total point count must be known before init, so
// it is summed first; the coordinates are then flattened to x, y, x, y and the part offsets
// gathered in the same pass.
ravel::shp_t make_shape(std::int32_t code, const points_t& parts)
{
    std::int32_t n = 0;
    for (const auto& part : parts)
        n += static_cast<std::int32_t>(part.size());
    ravel::shp_t shape;
    EXPECT_TRUE(shape.init(code, n, static_cast<std::int32_t>(parts.size())));
    std::vector<double> xy;
    std::int32_t start = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Only lines and polygons get part offsets here; for a point or multipoint the offsets are
        // left alone. Two parts of 5 points each get the offsets 0 and 5.
        if (code != ravel::shape_point && code != ravel::shape_multipoint)
            shape.parts()[i] = start;
        start += static_cast<std::int32_t>(parts[i].size());
        for (const auto& [x, y] : parts[i]) {
            xy.push_back(x);
            xy.push_back(y);
        }
    }
    // The points go in before the extent and info are updated, since both calls take no argument
    // and work from what the shape already holds.
    shape.set_points(xy.data(), n);
    shape.update_extent();
    shape.update_info();
    return shape;
}

// Marks the box finite as well as setting its bounds. The order is xmin, ymin, xmax, ymax, unlike
// the min, max pairs per axis of set_from_grid.
ravel::bbox_t box(double xmin, double ymin, double xmax, double ymax)
{
    ravel::bbox_t b;
    b.state = ravel::bbox_t::finite;
    b.xmin = xmin;
    b.ymin = ymin;
    b.xmax = xmax;
    b.ymax = ymax;
    return b;
}

// Each grid coordinate gives one bit to every group of four key bits: bit j of x minimum lands on
// key bit 4j+3 and bit j of y minimum on 4j+1, while the complemented maxima take the two even
// places. Complementing makes a larger maximum sort earlier, so a rectangle from 0 to the largest
// coordinate on both axes has the smallest key.
TEST(SpatialKey, InterleavesByBitWithMaximaComplementedMostSignificantWordFirst)
{
    struct {
        std::uint32_t x_min, x_max, y_min, y_max;
        std::uint32_t words[4];
    } const cases[] = {
        // Complemented maxima of 0 set bits 4j+2 and 4j of the 128-bit key; x minimum 1 sets bit 3,
        // which lies in the least significant word (the last).
        {1, 0, 0, 0, {0x55555555, 0x55555555, 0x55555555, 0x5555555D}},
        // The smallest key of all.
        {0, 0xFFFFFFFF, 0, 0xFFFFFFFF, {0, 0, 0, 0}},
        // Bit 31 of y minimum is key bit 125: bit 29 of the most significant word.
        {0, 0xFFFFFFFF, 0x80000000, 0xFFFFFFFF, {0x20000000, 0, 0, 0}},
        // Bit 8 of x minimum is key bit 35: bit 3 of the third word.
        {0x100, 0xFFFFFFFF, 0, 0xFFFFFFFF, {0, 0, 0x8, 0}},
    };
    for (const auto& c : cases) {
        // The key takes signed coordinates, so the casts carry the bit pattern across: 0xFFFFFFFF
        // goes in as -1 and its complement is 0.
        spatial_key_t key{};
        key.set_from_grid(static_cast<std::int32_t>(c.x_min), static_cast<std::int32_t>(c.x_max),
                          static_cast<std::int32_t>(c.y_min), static_cast<std::int32_t>(c.y_max));
        for (int w = 0; w < 4; ++w)
            EXPECT_EQ(key.interleaved[w], c.words[w]) << c.x_min << " word " << w;
    }
}

// The rectangle is closed, so touching an edge counts as meeting it. Overlapping extents are not
// enough: the line from (9, 12) to (12, 9) has an extent that overlaps the corner, but on it x + y
// is 21, while the corner (10, 10) gives only 20. For polygons the interior counts too, less holes
// and notches, even when no edge comes near the rectangle.
TEST(ShapeBox, MeetsClosedRectangle)
{
    const ravel::bbox_t r = box(0, 0, 10, 10);
    struct {
        const char* what;
        std::int32_t code;
        points_t parts;
        int expected;
    } const cases[] = {
        {"point inside", ravel::shape_point, {{{5, 5}}}, 1},
        {"point on the edge", ravel::shape_point, {{{10, 3}}}, 1},
        {"point on the top edge", ravel::shape_point, {{{3, 10}}}, 1},
        {"point outside", ravel::shape_point, {{{10.5, 3}}}, 0},
        {"multipoint with one inside", ravel::shape_multipoint, {{{-1, -1}, {20, 20}, {0, 0}}}, 1},
        {"line crossing", ravel::shape_polyline, {{{-5, 5}, {15, 6}}}, 1},
        {"line near a corner, outside", ravel::shape_polyline, {{{9, 12}, {12, 9}}}, 0},
        {"line along an edge", ravel::shape_polyline, {{{-5, 10}, {3, 10}}}, 1},
        // Lying on an edge line, both ends beyond the corners: no end is inside.
        {"line over the whole top edge", ravel::shape_polyline, {{{-5, 10}, {15, 10}}}, 1},
        {"line over the whole bottom edge", ravel::shape_polyline, {{{15, 0}, {-5, 0}}}, 1},
        {"line over the whole left edge", ravel::shape_polyline, {{{0, -5}, {0, 15}}}, 1},
        {"line over the whole right edge", ravel::shape_polyline, {{{10, 15}, {10, -5}}}, 1},
        {"line wholly left", ravel::shape_polyline, {{{-5, -50}, {-1, 50}}}, 0},
        {"second part crosses", ravel::shape_polyline, {{{-5, -5}, {-4, -4}}, {{5, -1}, {5, 11}}}, 1},
        {"polygon enclosing the rectangle", ravel::shape_polygon, {{{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}}}, 1},
        {"polygon beside", ravel::shape_polygon, {{{11, 0}, {11, 5}, {15, 5}, {11, 0}}}, 0},
        {"polygon with the rectangle in its hole", ravel::shape_polygon,
         {{{-50, -50}, {-50, 50}, {50, 50}, {50, -50}, {-50, -50}}, {{-20, -20}, {20, -20}, {20, 20}, {-20, 20}, {-20, -20}}},
         0},
        // The rectangle wholly inside, away from the polygon's centre and edges.
        {"triangle enclosing the rectangle off its centre", ravel::shape_polygon,
         {{{-30, -10}, {5, 60}, {40, -10}, {-30, -10}}}, 1},
        {"rectangle in the notch of a U", ravel::shape_polygon,
         {{{-20, -20}, {30, -20}, {30, 30}, {20, 30}, {20, -10}, {-10, -10}, {-10, 30}, {-20, 30}, {-20, -20}}}, 0},
        {"null shape", 0, {}, 0},
    };
    for (const auto& c : cases) {
        // Code 0 stands for the null shape, which is default-constructed and never passes through
        // make_shape; it must answer 0 rather than fail.
        const ravel::shp_t shape = c.code == 0 ? ravel::shp_t() : make_shape(c.code, c.parts);
        EXPECT_EQ(shape_intersects_box(shape, r), c.expected) << c.what;
    }
}

// Part offsets come from stored shapes: a range outside the points, or running backwards, is not
// read. Each line crosses the rectangle, so reading the damaged part would answer 1.
TEST(ShapeBox, DamagedPartOffsetsAreNotRead)
{
    const ravel::bbox_t r = box(0, 0, 10, 10);
    const points_t crossing = {{{-5, 5}, {15, 5}}, {{5, -5}, {5, 15}}};
    struct {
        const char* what;
        std::int32_t first, second;
    } const cases[] = {
        {"first part starts before the points", -1, 1},
        {"second part starts past the points", 0, 5},
        {"parts out of order", 3, 1},
    };
    for (const auto& c : cases) {
        ravel::shp_t shape = make_shape(ravel::shape_polyline, crossing);
        // Shows that the undamaged shape answers 1, so that the 0 expected below can only come
        // from the offsets. The shape is made anew for each case because the offsets are
        // overwritten in place.
        ASSERT_EQ(shape_intersects_box(shape, r), 1) << c.what;
        // The intact offsets are 0 and 2 over four points. With -1 and 1 the second part would
        // still cover points 1 to 3, which lie in range and cross the rectangle, yet 0 is
        // expected: one bad offset discards the whole shape.
        shape.parts()[0] = c.first;
        shape.parts()[1] = c.second;
        EXPECT_EQ(shape_intersects_box(shape, r), 0) << c.what;
    }
}

// ---- grid ----

class SpatialGrid : public query_test::QueryTest {
protected:
    // The index of a table with a grid of 10 x 10 unit cells from the origin.
    static std::unique_ptr<BTree2dRectSpatial> ten_by_ten(Schema& schema)
    {
        // The same one-column array describes both the table and its index. Ten cells over a range
        // of 10 give a cell size of 1, so grid and world coordinates coincide in the tests below.
        const column_info_t shape[] = {column(u"geom", column_shape)};
        schema.create_table(nullptr, u"t", 1, shape, nullptr);
        schema.create_index(nullptr, u"t", 1, shape, u"xmin=0;xmax=10;ymin=0;ymax=10;ncells=10;");
        return BTree2dRectSpatial::open(*schema.find_table(u"t"), 0, nullptr);
    }
};

// An axis must be wider than one cell, which is why an extent of 1 with cell 1 is refused. An axis
// without width is accepted when its cell size is no larger than its width: its maximum is then
// set to its minimum and its cell size to 1.
TEST_F(SpatialGrid, ConstructorRefusesBadExtentsAndFlattensNarrowOnes)
{
    auto schema = open();
    auto index = ten_by_ten(*schema);
    ASSERT_NE(index, nullptr);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In the rows with too many cells, 1e4 / 1e-6 asks for 1e10 cells, more than a 32-bit grid
    // coordinate can number. The last row follows from the default grid: (-1e60 - 1e60) / 1000000
    // is -2e54 in x and (-1e60 - 0) / 1000000 is -1e54 in y, so the width equals a million
    // negative cells and the axis is flattened instead of refused.
    struct {
        const char* what;
        double cell_x, cell_y;
        double extent[4];  // xmin, ymin, xmax, ymax
        const char* error;   // null: accepted
        double xmax_after, cell_x_after;
    } const cases[] = {
        {"ordinary", 1, 1, {0, 0, 10, 10}, nullptr, 10, 1},
        {"one cell wide", 1, 1, {0, 0, 1, 10}, "given fullExtent is invalid (X)", 0, 0},
        {"one cell high", 1, 1, {0, 0, 10, 1}, "given fullExtent is invalid (Y)", 0, 0},
        {"inverted", 1, 1, {10, 0, 0, 10}, "given fullExtent is invalid (X)", 0, 0},
        {"degenerate with cell 0", 0, 1, {5, 0, 5, 10}, nullptr, 5, 1},
        {"narrower than the limit", 0, 1, {5, 0, 5 + 1e-17, 10}, nullptr, 5, 1},
        {"tiny cell, wide extent", 1e-17, 1, {0, 0, 1, 10}, "given fullExtent is invalid (X)", 0, 0},
        {"NaN bound", 1, 1, {nan, 0, 10, 10}, "given fullExtent is invalid (X)", 0, 0},
        {"NaN cell", 1, nan, {0, 0, 10, 10}, "given fullExtent is invalid (Y)", 0, 0},
        {"too many cells", 1e-6, 1, {0, 0, 1e4, 10}, "gridSizeX is too small", 0, 0},
        {"too many cells in y", 1, 1e-6, {0, 0, 10, 1e4}, "gridSizeY is too small", 0, 0},
        {"grid defaults of a table without a spatial index", -2e54, -1e54, {1e60, 0, -1e60, -1e60}, nullptr, 1e60, 1},
    };
    for (const auto& c : cases) {
        std::unique_ptr<BTree2dRectSpatial> made;
        const std::string raised = raised_text([&] {
            made = std::make_unique<BTree2dRectSpatial>(schema->page_cache(), index->tree(), c.cell_x, c.cell_y,
                                                        c.extent, 10);
        });
        // When the constructor raises, nothing is assigned to the pointer, so the checks that
        // dereference it have to be skipped.
        if (c.error != nullptr) {
            EXPECT_EQ(raised, c.error) << c.what;
            continue;
        }
        ASSERT_EQ(raised, "(nothing raised)") << c.what;
        EXPECT_EQ(made->full_extent()[2], c.xmax_after) << c.what;
        EXPECT_EQ(made->cell_x(), c.cell_x_after) << c.what;
    }
}

TEST_F(SpatialGrid, MappingRoundsClampsAndFlattens)
{
    auto schema = open();
    auto index = ten_by_ten(*schema);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->cell_x(), 1.0);
    // A coordinate is rounded to the nearest grid line by adding a half and truncating: 2.49
    // becomes 2.99 and gives 2, while 2.5 becomes 3.0 and gives 3.
    EXPECT_EQ(index->grid_x(2.49), 2u);
    EXPECT_EQ(index->grid_x(2.5), 3u);
    EXPECT_EQ(index->grid_x(-3), 0u);
    // The limit is the range of the 32-bit result, not the grid's ten cells. Converting a double
    // that does not fit an unsigned integer is undefined, so the clamp has to come first.
    EXPECT_EQ(index->grid_x(1e300), 4294967295u);  // clamped before the conversion
    EXPECT_EQ(index->grid_y(-1e300), 0u);
    spatial_key_t key{};
    // The arguments are x minimum, x maximum, y minimum, y maximum. With unit cells from the
    // origin they come back unchanged as world bounds.
    key.set_from_grid(2, 4, 1, 9);
    const ravel::bbox_t world = index->grid_to_extent(key);
    EXPECT_EQ(world.xmin, 2.0);
    EXPECT_EQ(world.xmax, 4.0);
    EXPECT_EQ(world.ymax, 9.0);

    const double flat[4] = {5, 0, 5, 10};
    BTree2dRectSpatial degenerate(schema->page_cache(), index->tree(), 0, 1, flat, 10);
    for (const double x : {-1e9, 5.0, 7.0, 1e300})
        EXPECT_EQ(degenerate.grid_x(std::min(std::max(x, 5.0), 5.0)), 0u) << x;
}

// A cell count read from a stored index that no grid can have (a database written elsewhere or
// damaged) keeps the default, so that keys are made and searched on one grid; it is never
// converted to an integer it does not fit.
TEST_F(SpatialGrid, StoredCellCountNoGridCanHaveKeepsTheDefault)
{
    struct case_t {
        const char16_t* ncells;
        std::int64_t cells;
    };
    // The text is read as a floating-point number and truncated, so 7.9 gives 7. The upper limit
    // is the largest signed 32-bit value: 2147483647 is kept and 2147483648 falls back to 1000000,
    // as do fractions below 1, negative numbers, nan, inf and text that is no number.
    const case_t cases[] = {
        {u"64", 64}, {u"7.9", 7}, {u"2", 2}, {u"2147483647", 2147483647},
        {u"1e30", 1000000},  {u"-1e30", 1000000}, {u"nan", 1000000}, {u"inf", 1000000},
        {u"0", 1000000},     {u"0.5", 1000000},  {u"-5", 1000000},  {u"2147483648", 1000000},
        {u"3e9", 1000000},   {u"abc", 1000000},
    };
    auto schema = open();
    const column_info_t shape[] = {column(u"geom", column_shape)};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const case_t& c = cases[i];
        SCOPED_TRACE(ravel::str_t(c.ncells).mb_str());
        // Every case needs a table of its own in the shared schema, so the names run ta, tb, tc
        // and so on.
        const std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        TableDef* table = schema->create_table(nullptr, name.c_str(), 1, shape, nullptr);
        const std::u16string text = u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=" + std::u16string(c.ncells) + u";";
        schema->create_index(nullptr, name.c_str(), 1, shape, text.c_str());
        double xmin, xmax, ymin, ymax;
        std::int64_t cells = 0;
        table->spatial_grid(xmin, xmax, ymin, ymax, cells);
        EXPECT_EQ(cells, c.cells);
        // The count is checked twice, as the table reports it and as the opened index uses it. If
        // the two differed, keys would be made on one grid and searched on another.
        auto index = BTree2dRectSpatial::open(*table, 0, nullptr);
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(index->cell_count(), c.cells);
    }
}

TEST_F(SpatialGrid, OpenIndexOfKindThreeWithoutSpatialIndexUsesTheDefaults)
{
    auto schema = open();
    const column_info_t columns[] = {column(u"geom", column_shape), column(u"class", column_int)};
    TableDef* table = schema->create_table(nullptr, u"t", 2, columns, nullptr);
    // Passing columns + 1 indexes the integer column, so the table has a shape column and an
    // index, but no spatial index.
    schema->create_index(nullptr, u"t", 1, columns + 1, u"");
    double xmin, xmax, ymin, ymax;
    std::int64_t cells;
    table->spatial_grid(xmin, xmax, ymin, ymax, cells);
    EXPECT_EQ(xmin, 1e60);
    EXPECT_EQ(xmax, -1e60);
    EXPECT_EQ(ymin, 0.0);
    EXPECT_EQ(ymax, -1e60);
    EXPECT_EQ(cells, 1000000);
    auto index = BTree2dRectSpatial::open(*table, 0, nullptr);
    ASSERT_NE(index, nullptr);
    // Both axes are inverted, so both are flattened onto their minimum with cell size 1.
    EXPECT_EQ(index->full_extent()[0], 1e60);
    EXPECT_EQ(index->full_extent()[2], 1e60);
    EXPECT_EQ(index->full_extent()[1], 0.0);
    EXPECT_EQ(index->full_extent()[3], 0.0);
    EXPECT_EQ(index->cell_x(), 1.0);
    EXPECT_EQ(index->cell_y(), 1.0);
    // The tree under it is the key index's, not a spatial one: a search says so.
    const double query[4] = {0, 0, 1, 1};
    // Neither opening the index nor setting up the search looks at what kind of tree lies below;
    // the mismatch is reported once search_first runs.
    spatial_search_t search(*index, query, spatial_intersects, nullptr);
    EXPECT_EQ(raised_text([&] { index->search_first(search); }),
              "spatial search over a tree that is not a spatial index");
    // 5 is beyond both the one index created here and the two columns. The answer is null, not an
    // exception.
    EXPECT_EQ(BTree2dRectSpatial::open(*table, 5, nullptr), nullptr);
}

// ---- searches over a built tree ----

struct stored_t {
    // The key as rounded onto the grid, not the original rectangle. The oracle tests these values,
    // so it judges the same rounded data that the tree holds.
    spatial_key_t key;
    std::int64_t id;
};

// build fills stored_ and writes the same entries to a tree, run collects what a search of that
// tree returns, and oracle works out the expected answer by scanning stored_. A test compares the
// last two.
class SpatialSearch : public query_test::QueryTest {
protected:
    // These two must agree with ncells and the bounds in the text given to create_index below.
    // Otherwise the keys would be made on a different grid from the one the index searches. One
    // cell is 1000 / 65536, about 0.01526.
    static constexpr std::int32_t cells = 65536;
    static constexpr double width = 1000;
    static constexpr double cell = width / cells;

    // A table with a shape column and a spatial index over [0, 1000]^2 holding `count` random
    // rectangles (ids 1 to count), written by the node builder in small nodes, then reopened.
    // `before_reopen` sees the pages written (leaves first).
    using pages_hook_t = std::function<void(const std::vector<std::uint32_t>&)>;
    // Turns an exception during the build into a test failure that shows its text.
    void build(std::size_t count, std::uint32_t max_entries, const pages_hook_t& before_reopen = nullptr)
    {
        const std::string raised = raised_text([&] { build_raising(count, max_entries, before_reopen); });
        ASSERT_EQ(raised, "(nothing raised)");
    }
    void build_raising(std::size_t count, std::uint32_t max_entries, const pages_hook_t& before_reopen)
    {
        schema_ = open();
        const column_info_t shape[] = {column(u"geom", column_shape)};
        schema_->create_table(nullptr, u"parcels", 1, shape, nullptr);
        MultiIndexDef* index =
            schema_->create_index(nullptr, u"parcels", 1, shape, u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=65536;");
        std::mt19937_64 random(42);
        // Corners are drawn from beyond the grid on purpose: clamping then leaves many rectangles
        // lying on the border, some without any width. A corner at x = -12 with a size of 5 ends
        // up as 0 to 0.
        std::uniform_real_distribution<double> where(-20, width + 20);
        std::exponential_distribution<double> size(1 / 15.0);
        const double full[4] = {0, 0, width, width};
        // Given rectangles override the requested count, so a test that fills boxes_ can pass 0.
        if (!boxes_.empty())
            count = boxes_.size();
        for (std::size_t i = 0; i < count; ++i) {
            double x = where(random), y = where(random);
            double b[4] = {std::clamp(x, 0.0, width), std::clamp(y, 0.0, width),
                           std::clamp(x + size(random), 0.0, width), std::clamp(y + size(random), 0.0, width)};
            if (!boxes_.empty())
                std::copy(boxes_[i].begin(), boxes_[i].end(), b);
            stored_t s{};
            s.key.from_extent(b, full, cells);
            s.id = static_cast<std::int64_t>(i + 1);
            stored_.push_back(s);
        }
        // The tree needs its entries in ascending key order, with the id deciding between equal
        // keys. A copy is sorted, which leaves stored_ in id order.
        std::vector<stored_t> sorted = stored_;
        std::sort(sorted.begin(), sorted.end(), [](const stored_t& a, const stored_t& b) {
            const int c = spatial_key_t::compare(a.key, b.key);
            return c != 0 ? c < 0 : a.id < b.id;
        });
        const row_layout_t& layout = fixed_layout(fixed_layout_t::spatial_index);
        std::vector<std::uint32_t> pages;
        const std::uint32_t root = query_test::build_tree(
            *schema_, layout, sorted.size(),
            [&](std::size_t i, row_t& row) {
                layout.set_rect(row, 0, sorted[i].key);
                layout.set_int(row, 1, sorted[i].id);
            },
            0, max_entries, &pages);
        // The root has to be in the index entry before the schema is reopened, because that entry
        // is what leads the reopened index to the tree.
        index->entry()->root = root;
        // Runs while the schema that wrote the pages is still open, so a test can damage a page
        // and have the reopened index read it.
        if (before_reopen)
            before_reopen(pages);
        reopen(schema_);
        index_ = BTree2dRectSpatial::open(*schema_->find_table(u"parcels"), 0, nullptr);
        EXPECT_NE(index_, nullptr);
    }

    void TearDown() override
    {
        // The index is released before the schema it was opened from, and both before the base
        // class cleans up.
        index_.reset();
        schema_.reset();
        QueryTest::TearDown();
    }

    // Puts a query bound on the grid by clamping it and rounding to the nearest line. 500 gives
    // 32768 and 1000 gives 65536, so the lines run from 0 to 65536, one more than there are cells.
    std::uint32_t g(double v) const
    {
        return static_cast<std::uint32_t>(std::clamp(v, 0.0, width) / cell + 0.5);
    }

    // What the index must answer, by testing every stored key.
    std::multiset<std::int64_t> oracle(const double q[4], std::int32_t mode, const ravel::shp_t* shape) const
    {
        const std::uint32_t qx0 = g(q[0]), qy0 = g(q[1]), qx1 = g(q[2]), qy1 = g(q[3]);
        std::multiset<std::int64_t> out;
        // A query wholly beside the grid, further than stored keys reach (under three cells),
        // meets nothing: pulled onto the border it would meet the rows there.
        for (int axis = 0; axis < 2; ++axis) {
            // Three cells are about 0.046. A query starting at 1000.0153, one cell outside, is
            // therefore still pulled onto the border and meets the rows there, while one starting
            // at 1001 meets nothing.
            if (q[axis + 2] < -3 * cell || q[axis] > width + 3 * cell)
                return out;
        }
        for (const stored_t& s : stored_) {
            const auto x0 = static_cast<std::uint32_t>(s.key.x_min), x1 = static_cast<std::uint32_t>(s.key.x_max);
            const auto y0 = static_cast<std::uint32_t>(s.key.y_min), y1 = static_cast<std::uint32_t>(s.key.y_max);
            bool hit = false;
            // The modes are named from the stored rectangle's side: contains means that it covers
            // the query, within that it lies inside the query. Shared borders count in all of
            // them.
            switch (mode) {
            case spatial_contains: hit = x0 <= qx0 && x1 >= qx1 && y0 <= qy0 && y1 >= qy1; break;
            case spatial_within: hit = x0 >= qx0 && x1 <= qx1 && y0 >= qy0 && y1 <= qy1; break;
            default:
                hit = x0 <= qx1 && x1 >= qx0 && y0 <= qy1 && y1 >= qy0;
                // The shape is tested only after its extent has hit, and against the rounded
                // rectangle turned back into world units. Multiplying by the cell size is enough
                // because the grid starts at 0.
                if (hit && mode == spatial_shape)
                    hit = shape_intersects_box(*shape, box(x0 * cell, y0 * cell, x1 * cell, y1 * cell)) != 0;
            }
            if (hit)
                out.insert(s.id);
        }
        return out;
    }

    // Returns a multiset, so an entry reported twice fails the comparison just as a missing one
    // does.
    std::multiset<std::int64_t> run(spatial_search_t& search) { return query_test::search_ids(*index_, search); }

    std::unique_ptr<Schema> schema_;
    std::unique_ptr<BTree2dRectSpatial> index_;
    // build appends here and never clears, so a test builds only once.
    std::vector<stored_t> stored_;
    // Rectangles to store instead of random ones.
    std::vector<std::array<double, 4>> boxes_;
};

TEST_F(SpatialSearch, FourModesAnswerLikeTheOracle)
{
    // With at most 24 entries to a node, 3000 entries need at least 125 leaves, so searches have
    // to move between many nodes.
    build(3000, 24);
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> where(-50, width + 50);
    std::exponential_distribution<double> size(1 / 60.0);
    std::size_t hits = 0;
    for (int q = 0; q < 60; ++q) {
        const double x = where(random), y = where(random);
        const double query[4] = {x, y, x + size(random), y + size(random)};
        for (const std::int32_t mode : {spatial_intersects, spatial_contains, spatial_within}) {
            spatial_search_t search(*index_, query, mode, nullptr);
            const auto expected = oracle(query, mode, nullptr);
            EXPECT_EQ(run(search), expected) << "query " << q << " mode " << mode;
            hits += expected.size();
        }
        // The triangle fills the half of the query box next to its minimum corner. Rectangles near
        // the opposite corner meet the box but not the triangle, which tells shape mode apart from
        // plain intersection.
        const ravel::shp_t triangle = make_shape(
            ravel::shape_polygon, {{{query[0], query[1]}, {query[2], query[1]}, {query[0], query[3]}, {query[0], query[1]}}});
        spatial_search_t search(*index_, triangle, nullptr);
        const auto expected = oracle(query, spatial_shape, &triangle);
        EXPECT_EQ(run(search), expected) << "shape query " << q;
    }
    EXPECT_GT(hits, 300u);  // the queries are not all empty
}

TEST_F(SpatialSearch, FullExtentReturnsEveryEntryAndClampedQueriesMatchTheirClampedForm)
{
    build(2000, 4096);
    const double everything[4] = {-1e9, -1e9, 1e9, 1e9};
    spatial_search_t all(*index_, everything, spatial_intersects, nullptr);
    EXPECT_EQ(run(all).size(), stored_.size());

    const double outside[4] = {-400, 800, 200, 5000};
    const double clamped[4] = {0, 800, 200, 1000};
    spatial_search_t a(*index_, outside, spatial_intersects, nullptr);
    spatial_search_t b(*index_, clamped, spatial_intersects, nullptr);
    const auto found = run(a);
    EXPECT_EQ(found, run(b));
    // Without this, two empty answers would pass as equal.
    EXPECT_FALSE(found.empty());
}

TEST_F(SpatialSearch, NextAfterTheEndReleasesThePathAndRestartsCleanly)
{
    build(500, 16);
    const double query[4] = {100, 100, 300, 300};
    spatial_search_t search(*index_, query, spatial_intersects, nullptr);
    ASSERT_TRUE(index_->search_first(search));
    EXPECT_TRUE(search.pinned());
    // Starts at 1 because search_first already stands on a match.
    std::size_t n = 1;
    while (index_->search_next(search))
        ++n;
    EXPECT_FALSE(search.pinned());
    // Asking again after the end must keep answering false and must not pin anything anew.
    EXPECT_FALSE(index_->search_next(search));
    EXPECT_FALSE(search.pinned());
    EXPECT_EQ(n, oracle(query, spatial_intersects, nullptr).size());
    // A restart finds the same first match.
    ASSERT_TRUE(index_->search_first(search));
    // The search already stands on its first match when run takes it over, and the full count is
    // still expected.
    EXPECT_EQ(run(search).size(), n);
}

// Every comparison with NaN is false, so a plain test for maximum below minimum would let NaN
// through; it has to be refused as an invalid extent on its own axis.
TEST_F(SpatialSearch, InvertedAndNaNQueriesRaise)
{
    build(10, 4096);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct {
        double q[4];
        const char* error;
    } const cases[] = {
        {{5, 0, 4, 10}, "moveFirst: invalid extent (X)"},
        {{0, 5, 10, 4}, "moveFirst: invalid extent (Y)"},
        {{nan, 0, 10, 10}, "moveFirst: invalid extent (X)"},
        {{0, 0, nan, 10}, "moveFirst: invalid extent (X)"},
        {{0, nan, 10, 10}, "moveFirst: invalid extent (Y)"},
    };
    for (const auto& c : cases) {
        // Constructing the search with a bad extent does not raise. The check belongs to
        // search_first, which must leave nothing pinned when it fails.
        spatial_search_t search(*index_, c.q, spatial_intersects, nullptr);
        EXPECT_EQ(raised_text([&] { index_->search_first(search); }), c.error);
        EXPECT_FALSE(search.pinned());
    }
}

TEST_F(SpatialSearch, DamagedNodeRaisesAClearError)
{
    std::uint32_t leaf = 0;
    build(600, 16, [&](const std::vector<std::uint32_t>& pages) {
        // With more than three pages there are several nodes, so the first page written is a leaf
        // below the root and the search has to descend to reach it.
        ASSERT_GT(pages.size(), 3u);
        // Overwrite a leaf (the first page written) with a node whose count is far too large.
        leaf = pages[0];
        const std::uint8_t damaged[] = {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
        ASSERT_EQ(schema_->page_cache().write_node_page(nullptr, leaf, false, damaged, sizeof damaged), 0);
    });
    const double everything[4] = {0, 0, width, width};
    spatial_search_t search(*index_, everything, spatial_intersects, nullptr);
    const std::string raised = raised_text([&] {
        // The query covers the whole grid, so the walk must come to the damaged leaf, whether in
        // search_first or in a later search_next. The pins taken on the way there have to be
        // released when the error is raised.
        for (bool more = index_->search_first(search); more; more = index_->search_next(search)) {
        }
    });
    EXPECT_EQ(raised, "B-tree node on page " + std::to_string(leaf) + ": entry count above 65536");
    EXPECT_FALSE(search.pinned());
}

}  // namespace

// Rectangles on the grid's corners and edges, points among them, each stored many times so that
// equal keys run across many small leaves; queries on the same edges, on the border lines, and
// just beside the grid answer like the oracle in every mode.
TEST_F(SpatialSearch, EdgesOfTheGridAndEqualKeysAcrossLeavesAnswerLikeTheOracle)
{
    const double w = width;
    const std::vector<std::array<double, 4>> shapes = {
        {0, 0, 0, 0},   {w, w, w, w},   {0, w, 0, w},   {w, 0, w, 0},     {0, 0, w, w},
        {0, 0, w, 0},   {0, 0, 0, w},   {w, 0, w, w},   {0, w, w, w},     {500, 500, 500, 500},
        {499.99, 499.99, 500.01, 500.01}, {250, 250, 750, 750}};
    // Thirty copies of 12 rectangles make 360 entries. At four entries to a leaf, the 30 equal
    // keys of one rectangle spread over at least 8 leaves, so a search must not stop at the first
    // leaf that holds a key.
    for (int copies = 0; copies < 30; ++copies)
        boxes_.insert(boxes_.end(), shapes.begin(), shapes.end());
    build(0, 4);
    std::vector<std::array<double, 4>> queries = shapes;
    queries.push_back({-1, -1, w + 1, w + 1});
    queries.push_back({w, w, 2 * w, 2 * w});
    queries.push_back({-5, -5, 0, 0});
    queries.push_back({500, 0, 500, w});
    queries.push_back({0, 500, w, 500});
    // One to two cells beyond the right border: near enough to be pulled onto it, so the rows on
    // that border are expected.
    queries.push_back({w + cell, 0, w + 2 * cell, w});
    std::size_t hits = 0;
    for (std::size_t q = 0; q < queries.size(); ++q)
        for (const std::int32_t mode : {spatial_intersects, spatial_contains, spatial_within}) {
            spatial_search_t search(*index_, queries[q].data(), mode, nullptr);
            const auto expected = oracle(queries[q].data(), mode, nullptr);
            EXPECT_EQ(run(search), expected) << "query " << q << " mode " << mode;
            hits += expected.size();
        }
    EXPECT_GT(hits, 1000u);  // the queries are not all empty
}
