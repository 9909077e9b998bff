// Second look at the select record sets and the value conversions they share: what a select by
// extent or by ids does when it is executed again in the middle of its rows, and shapes and
// rasters given as parameters.
#include "query_test_support.h"

#include "db/catalog/server_cursor.h"
#include "db/catalog/value_conversion.h"
#include "db/engine/request.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

using names_t = std::vector<std::u16string>;
// A row as ($OBJECTID$, n), or nothing at the end.
using row_seen_t = std::optional<std::pair<std::int64_t, std::int32_t>>;

class RecordSetAudit : public query_test::QueryTest {
protected:
    void TearDown() override
    {
        schema_.reset();
        QueryTest::TearDown();
    }

    // A "points" table whose column "n" holds 3 times each id, with a spatial index naming
    // `ids`, each in a cell of its own inside (0, 0)-(100, 100); the schema is then reopened.
    void build_points(const std::vector<std::int64_t>& ids)
    {
        schema_ = open();
        const column_info_t columns[] = {column(u"n", column_int), column(u"geom", column_shape)};
        TableDef* t = schema_->create_table(nullptr, u"points", 2, columns, nullptr);
        MultiIndexDef* index = schema_->create_index(nullptr, u"points", 1, columns + 1,
                                                     u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=1000;");
        std::vector<query_test::value_t> values;
        std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
        for (const std::int64_t id : ids) {
            values.push_back(query_test::integer(id * 3));
            // Keys in the reverse order of the ids, so that the index hands them out unsorted.
            spatial_key_t key{};
            const auto cell = static_cast<std::int32_t>(90 - id);
            key.set_from_grid(cell, cell, cell, cell);
            entries.emplace_back(key, id);
        }
        query_test::write_column(*schema_, *t, 0, ids, values);
        query_test::write_spatial_index(*schema_, *index, entries);
        reopen(schema_);
    }

    // Executes (first) or fetches from the cursor: the row as the client reads it.
    row_seen_t row(RSetSelect& cursor, bool first)
    {
        const item_t* list = arena_list(arena_, {request_first_rows, 0, 0, 1, 0, 0});
        inproc_request_t r(list, nullptr, nullptr, nullptr);
        if (first)
            cursor.execute(r);
        else
            cursor.fetch(r);
        r.rewind();
        std::int32_t more = -1;
        EXPECT_TRUE(r.read_int(more));
        if (more == 0)
            return std::nullopt;
        EXPECT_EQ(more, 1);
        kvd_variant_t id;
        kvd_variant_t n;
        read_row_value(r, column_int64_alt, id);
        read_row_value(r, column_int, n);
        return std::make_pair(id.Get<std::int64_t>(), n.Get<std::int32_t>());
    }

    // A cursor as the dispatcher makes it: on the heap, registered with the schema, which
    // destroys it when it closes.
    template <class Cursor, class... Args> Cursor& make(Args&&... args)
    {
        return *new Cursor(*schema_, nullptr, std::forward<Args>(args)...);
    }

    static row_seen_t seen(std::int64_t id) { return std::make_pair(id, static_cast<std::int32_t>(id * 3)); }

    std::unique_ptr<Schema> schema_;
    arena_t arena_;
};

// Executed again, a select by extent or by ids goes on with its next id (neither its batch nor
// its position starts over), and a select that reached its end stays there. The id after the
// second execute follows the one before it: the columns were let go meanwhile, so the walk
// seeks it rather than stepping on from nowhere.
TEST_F(RecordSetAudit, SelectsByExtentAndByIdsExecutedAgainGoOnWithTheirNextId)
{
    build_points({1, 2, 3, 5, 6, 7});
    ravel::bbox_t window;
    window.state = ravel::bbox_t::finite;
    window.xmin = window.ymin = 0;
    window.xmax = window.ymax = 100;
    auto& extent = make<RSetSelectExtent>(u"points", names_t{u"$OBJECTID$", u"n"}, window);
    EXPECT_EQ(row(extent, true), seen(1));
    EXPECT_EQ(row(extent, false), seen(2));
    EXPECT_EQ(row(extent, true), seen(3));
    EXPECT_EQ(row(extent, false), seen(5));
    EXPECT_EQ(row(extent, true), seen(6));
    EXPECT_EQ(row(extent, false), seen(7));
    EXPECT_EQ(row(extent, false), std::nullopt);
    EXPECT_EQ(row(extent, true), std::nullopt);

    auto& ids = make<RSetSelectIDs>(u"points", names_t{u"$OBJECTID$", u"n"}, std::vector<std::int64_t>{6, 2, 3, 5});
    EXPECT_EQ(row(ids, true), seen(6));
    EXPECT_EQ(row(ids, true), seen(2));
    EXPECT_EQ(row(ids, false), seen(3));
    EXPECT_EQ(row(ids, true), seen(5));
    EXPECT_EQ(row(ids, false), std::nullopt);
    EXPECT_EQ(row(ids, true), std::nullopt);
}

// Shapes and rasters given as parameters reach the server as the values given, of variant types
// 7 and 11, and as the objects of insert cells; given as another type they are refused with
// nothing written.
TEST(RecordSetAuditValues, ShapeAndRasterParametersTravelAsTheirValues)
{
    const ravel::shp_t shape = kvd::testing::make_test_shape(3, {{{1, 2}, {3.5, -4}}, {{10, 20}, {30, 40}}});
    const raster_t raster = *query_test::raster(3, 2, 5).raster;
    const std::uint8_t byte_values[] = {1, 2, 3};
    const ravel::blob_t blob(byte_values, sizeof byte_values);
    struct {
        const char* what;
        std::int32_t column;
        kvd_variant_t value;
        bool travels;
    } const cases[] = {
        {"shape", column_shape, kvd_variant_t(shape), true},
        {"raster", column_raster, kvd_variant_t(raster), true},
        {"shape as blob", column_shape, kvd_variant_t(blob), false},
        {"raster as shape", column_raster, kvd_variant_t(shape), false},
        {"blob as raster", column_blob, kvd_variant_t(raster), false},
        {"string as shape", column_string, kvd_variant_t(shape), false},
    };
    arena_t arena;
    const item_t* list = arena_list(arena, {request_first_rows, 0, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool as_cell : {false, true}) {
            inproc_request_t r(list, nullptr, nullptr, nullptr);
            EXPECT_EQ(write_param_value(r, c.column, c.value), c.travels);
            r.write_int(77);  // a sentinel behind the value
            r.rewind();
            kvd_variant_t read(std::int32_t{-1});
            if (as_cell) {
                param_cell_t cell;
                read_param_cell(r, c.column, cell);
                EXPECT_EQ(cell.null, !c.travels);
                read = cell.object;
            } else {
                read_variant_value(r, c.column, read);
            }
            if (!c.travels)
                continue;  // nothing was written: the sentinel stood in the value's place
            ASSERT_EQ(read.type(), c.value.type());
            if (c.column == column_shape)
                EXPECT_TRUE(read.Get<ravel::shp_t>() == shape);
            else
                EXPECT_TRUE(read.Get<raster_t>() == raster);
            std::int32_t sentinel = 0;
            EXPECT_TRUE(r.read_int(sentinel));
            EXPECT_EQ(sentinel, 77);
        }
    }
}

}  // namespace
