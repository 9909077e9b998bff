// Index trees over a root page the page cache already holds under another row layout: a damaged
// catalogue naming one root for a column and an index. The cache keeps one tree per root, laid
// out as whoever opened it first, so the later opener is handed rows of another kind; each
// reader that meets such a tree refuses it rather than read its slots as its own.
#include "query_test_support.h"

#include "db/catalog/bulk_build.h"
#include "db/catalog/server_cursor.h"
#include "db/catalog/spatial_index.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

using names_t = std::vector<std::u16string>;

class TreeLayoutAudit31 : public query_test::QueryTest {
protected:
    void TearDown() override
    {
        schema_.reset();
        QueryTest::TearDown();
    }

    // "points" (n int, geom shape) with a spatial index: n = 3 * id, and each id keyed in a cell
    // of its own; then the index's root record names the tree of "n" in place of its own.
    // Reopened.
    void build_points()
    {
        schema_ = open();
        std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
        for (const std::int64_t id : ids_) {
            spatial_key_t key{};
            const auto cell = static_cast<std::int32_t>(10 * id);
            key.set_from_grid(cell, cell, cell, cell);
            entries.emplace_back(key, id);
        }
        const query_test::points_t points = query_test::write_points(*schema_, entries);
        points.index->entry()->root = points.table->getroot(0).root;
        reopen(schema_);
    }

    // "pairs" (a int, b string) with a key index over "b" whose root record names the tree of
    // "a", which holds 7 for every id; reopened.
    TableDef* build_pairs()
    {
        schema_ = open();
        const column_info_t columns[] = {column(u"a", column_int), column(u"b", column_string)};
        TableDef* t = schema_->create_table(nullptr, u"pairs", 2, columns, nullptr);
        MultiIndexDef* index = schema_->create_index(nullptr, u"pairs", 1, columns + 1, u"");
        query_test::write_column(*schema_, *t, 0, ids_,
                                 std::vector<query_test::value_t>(ids_.size(), query_test::integer(7)));
        index->entry()->root = t->getroot(0).root;
        reopen(schema_);
        return schema_->find_table(u"pairs");
    }

    // A cursor as the dispatcher makes it: on the heap, registered with the schema, which
    // destroys it when it closes.
    template <class Cursor, class... Args> Cursor& make(Args&&... args)
    {
        return *new Cursor(*schema_, nullptr, std::forward<Args>(args)...);
    }

    static ravel::bbox_t whole_grid()
    {
        ravel::bbox_t window;
        window.state = ravel::bbox_t::finite;
        window.xmin = window.ymin = 0;
        window.xmax = window.ymax = 1000;
        return window;
    }

    const std::vector<std::int64_t> ids_ = {1, 2, 4, 5, 9};
    std::unique_ptr<Schema> schema_;
};

// A spatial index whose root record names the tree of the integer column "n": a select by extent
// opens the column first (its rows are read beside the index), so the index is handed the
// column's tree. The search refuses a tree without rect keys before reading any entry, so the
// select answers no row built from integer slots. Opened the other way round, the index first,
// the column is refused as well.
TEST_F(TreeLayoutAudit31, SpatialIndexNamingAColumnTreeIsRefused)
{
    build_points();
    const std::vector<std::pair<names_t, std::vector<std::int32_t>>> selects = {
        {{u"$OBJECTID$", u"n"}, {column_int64_alt, column_int}}, {{u"$OBJECTID$"}, {column_int64_alt}}};
    for (const auto& [names, types] : selects) {
        EXPECT_EQ(raised_text([&] {
                      auto& select = make<RSetSelectExtent>(u"points", names, whole_grid());
                      query_test::select_rows(select, types);
                  }),
                  "spatial search over a tree that is not a spatial index");
    }

    reopen(schema_);
    TableDef* t = schema_->find_table(u"points");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(BTree2dRectSpatial::open(*t, 0, nullptr), nullptr);
    EXPECT_EQ(raised_text([&] { make<RSetSelect>(u"points", names_t{u"n"}); }),
              "damaged table: column tree of another type");
}

// A key index over the text column "b" whose root record names the tree of the integer column
// "a", written by the bulk builder once a select of "a" has opened that tree: the builder refuses
// the tree rather than merge its integer rows with text keys, and the column keeps its rows.
TEST_F(TreeLayoutAudit31, BulkBuildIntoAnIndexNamingAColumnTreeOfAnotherTypeFails)
{
    TableDef* t = build_pairs();
    ASSERT_NE(t, nullptr);
    auto& before = make<RSetSelect>(u"pairs", names_t{u"a"});
    EXPECT_EQ(query_test::select_rows(before, {column_int}).size(), ids_.size());

    const std::u16string name = t->index(0)->object_name();
    const std::int32_t types[2] = {column_string, column_int64_alt};
    {
        index_maker_t maker(*schema_, nullptr, t, name, 2, types, name);
        row_t row(maker.source_layout(), nullptr);
        maker.source_layout().set_string(row, 0, u"key");
        maker.source_layout().set_int(row, 1, 1);
        EXPECT_EQ(maker.add(row), 0);
        maker.source_layout().clear_row(row);
        EXPECT_FALSE(maker.finish());
        EXPECT_EQ(maker.error(), "index layout differs from its rows");
    }
    auto& after = make<RSetSelect>(u"pairs", names_t{u"$OBJECTID$", u"a"});
    std::vector<std::vector<std::int64_t>> expected;
    for (const std::int64_t id : ids_)
        expected.push_back({id, 7});
    std::vector<std::vector<std::int64_t>> got;
    for (const auto& row : query_test::select_rows(after, {column_int64_alt, column_int}))
        got.push_back({row[0].Get<std::int64_t>(), row[1].Get<std::int32_t>()});
    EXPECT_EQ(got, expected);
}

}  // namespace
