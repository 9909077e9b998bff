// The spatial index and the key collections read again against what their callers need: rows
// keyed just past the grid's maximum (as the fill keys them), merge probing of a search index,
// and pair lists cleared and filled again.
#include "client_test_support.h"

#include "db/catalog/client_queries.h"
#include "db/catalog/client_record_sets.h"
#include "db/catalog/key_index.h"
#include "db/catalog/spatial_index.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

constexpr const char* nothing_raised = "(nothing raised)";

class SpatialIndexAudit : public client_test::ClientTest {
protected:
    // "pts" with one point per row (ids 1, 2, ...) and a spatial index made through the client
    // (request 19) on the grid of the parameter text.
    void build(const std::vector<std::pair<double, double>>& points, const char16_t* parameters)
    {
        const column_info_t columns[] = {column(u"geom", column_shape)};
        TableDef* t = schema_->create_table(nullptr, u"pts", 1, columns, nullptr);
        std::vector<std::int64_t> ids;
        std::vector<query_test::value_t> shapes;
        t->next_object_id();  // 0 names no row
        for (const auto& [x, y] : points) {
            ids.push_back(static_cast<std::int64_t>(t->next_object_id()));
            shapes.push_back(query_test::shape(1, {{{x, y}}}));
        }
        query_test::write_column(*schema_, *t, 0, ids, shapes);
        reopen(schema_);
        connect();
        const char16_t* names[] = {u"geom"};
        bool made = false;
        ASSERT_EQ(raised_text([&] { made = connection_->create_index(u"pts", 1, names, parameters); }), nothing_raised);
        ASSERT_TRUE(made);
        table_.reset(connection_->table(u"pts"));
        ASSERT_NE(table_.get(), nullptr);
    }

    // The object ids a select by extent of {xmin, ymin, xmax, ymax} answers, sorted.
    std::vector<std::int64_t> ids_within(const std::array<double, 4>& w)
    {
        const ravel::bbox_t extent{
            .state = ravel::bbox_t::finite, .xmin = w[0], .xmax = w[2], .ymin = w[1], .ymax = w[3]};
        std::vector<std::int64_t> ids;
        EXPECT_EQ(raised_text([&] {
                      ref_ptr_t<IQuery> query(table_->new_spatial_select(extent));
                      const char16_t* list[] = {u"$OBJECTID$"};
                      query->set_columns(1, list);
                      ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
                      for (bool more = rows->execute(false); more; more = rows->next())
                          ids.push_back(rows->value(0)->Get<std::int64_t>());
                  }),
                  nothing_raised);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    ref_ptr_t<ITable> table_;
};

// A point between half a cell and a cell and a half past the grid's maximum is accepted by the
// fill, which keys it with its minimum one cell past the last (its maximum held on the last).
// A window over it, or over everything, still answers it, on either axis.
TEST_F(SpatialIndexAudit, PointsKeyedJustPastTheGridsMaximumAreFound)
{
    // Unit cells from 0 to 10 on both axes.
    build({{5, 5}, {10.7, 5}, {5, 10.7}, {10.7, 10.7}, {-0.7, 5}, {10.2, 2}},
          u"xmin=0;xmax=10;ymin=0;ymax=10;ncells=10;");
    struct case_t {
        const char* what;
        std::array<double, 4> window;  // xmin, ymin, xmax, ymax
        std::vector<std::int64_t> ids;
    };
    const case_t cases[] = {
        {"everything", {-100, -100, 100, 100}, {1, 2, 3, 4, 5, 6}},
        {"the grid and a cell beyond", {-1, -1, 11, 11}, {1, 2, 3, 4, 5, 6}},
        {"past the x maximum", {10.6, 4, 10.8, 6}, {2}},
        {"past the y maximum", {4, 10.6, 6, 10.8}, {3}},
        {"past both maxima", {10.6, 10.6, 10.8, 10.8}, {4}},
        {"past the x minimum", {-0.8, 4, -0.6, 6}, {5}},
        // Up to the grid's edge only: the points beyond it stay out.
        {"the grid alone", {0, 0, 10, 10}, {1, 5, 6}},
        // Wholly beside the grid, further than any stored key reaches.
        {"far beside", {14, 4, 20, 6}, {}},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(ids_within(c.window), c.ids) << c.what;
}

// Boxes on a grid of 64 cells over [0, 100]^2, a few of them reaching up to a cell and a half
// past an edge (what the fill accepts): every box that meets a window is answered, whatever
// else the grid's rounding adds.
TEST_F(SpatialIndexAudit, EveryBoxMeetingAWindowIsAnsweredNearTheGridsEdges)
{
    const double cell = 100.0 / 64;
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> where(-1.4 * cell, 100 + 1.4 * cell);
    std::uniform_real_distribution<double> size(0, 3 * cell);
    std::vector<std::array<double, 4>> boxes;
    std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
    const double full[4] = {0, 0, 100, 100};
    while (boxes.size() < 400) {
        const double x = where(random), y = where(random);
        const std::array<double, 4> b = {x, y, std::min(x + size(random), 100 + 1.4 * cell),
                                         std::min(y + size(random), 100 + 1.4 * cell)};
        spatial_key_t key{};
        key.from_extent(b.data(), full, 64);
        boxes.push_back(b);
        entries.emplace_back(key, static_cast<std::int64_t>(boxes.size()));
    }
    const column_info_t shape[] = {column(u"geom", column_shape)};
    schema_->create_table(nullptr, u"boxes", 1, shape, nullptr);
    MultiIndexDef* definition =
        schema_->create_index(nullptr, u"boxes", 1, shape, u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=64;");
    query_test::write_spatial_index(*schema_, *definition, entries, 8);  // small leaves: many seeks
    reopen(schema_);
    auto index = BTree2dRectSpatial::open(*schema_->find_table(u"boxes"), 0, nullptr);
    ASSERT_NE(index, nullptr);

    std::uniform_real_distribution<double> corner(-3 * cell, 100 + 3 * cell);
    std::size_t met = 0;
    for (int q = 0; q < 300; ++q) {
        const double x = corner(random), y = corner(random);
        const double query[4] = {x, y, x + size(random), y + size(random)};
        spatial_search_t search(*index, query, spatial_intersects, nullptr);
        std::set<std::int64_t> found;
        for (bool more = index->search_first(search); more; more = index->search_next(search))
            found.insert(search.id());
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const auto& b = boxes[i];
            if (b[0] <= query[2] && query[0] <= b[2] && b[1] <= query[3] && query[1] <= b[3]) {
                ++met;
                EXPECT_EQ(found.count(static_cast<std::int64_t>(i + 1)), 1u)
                    << "box " << i + 1 << " (" << b[0] << ", " << b[1] << ", " << b[2] << ", " << b[3]
                    << ") meets query (" << query[0] << ", " << query[1] << ", " << query[2] << ", " << query[3]
                    << ")";
            }
        }
    }
    EXPECT_GT(met, 50u);  // the windows are not all empty

    // A mode outside 0 to 3 is refused before anything is pinned.
    const double everything[4] = {0, 0, 100, 100};
    for (const std::int32_t mode : {-1, 4}) {
        spatial_search_t search(*index, everything, mode, nullptr);
        EXPECT_EQ(raised_text([&] { index->search_first(search); }), "spatial search: unknown mode") << mode;
        EXPECT_FALSE(search.pinned());
    }
}

// A cleared pair list holds nothing of what it held and takes its whole limit again.
TEST(PairListAudit, ClearedListTakesItsLimitAgainAndReadsOnlyNewPairs)
{
    id_pair_list_t pairs(u"p", 2);
    EXPECT_EQ(pairs.add(1, 1), 0);
    EXPECT_EQ(pairs.add(2, 2), 0);
    EXPECT_EQ(pairs.add(3, 3), -1);
    ASSERT_TRUE(pairs.sort());
    EXPECT_EQ(pairs.clear(), 1);
    EXPECT_EQ(pairs.size(), 0u);
    EXPECT_EQ(pairs.refused(), 0u);
    word_pair_t pair{};
    EXPECT_FALSE(pairs.next(pair)) << "cleared: not sorted, nothing to read";
    const int answers[3] = {pairs.add(9, 5), pairs.add(8, 5), pairs.add(7, 5)};
    EXPECT_EQ(std::vector<int>(answers, answers + 3), (std::vector<int>{0, 0, -1}));
    ASSERT_TRUE(pairs.sort());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    while (pairs.next(pair))
        seen.emplace_back(pair.first, pair.second);
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{8, 5}, {9, 5}}));
}

// Without a limit of its own a collection holds 4,000,000 entries: the next add answers -1 and
// stores nothing, and the entries held read back whole and in order.
TEST(PairListAudit, DefaultLimitHoldsFourMillionPairs)
{
    constexpr std::uint32_t limit = 4000000;
    id_pair_list_t pairs(u"p");
    int refused = 0;
    for (std::uint32_t i = 0; i < limit; ++i)
        refused += pairs.add(i, limit - i) != 0 ? 1 : 0;
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(pairs.add(0, 0), -1);
    EXPECT_EQ(pairs.size(), limit);
    EXPECT_EQ(pairs.refused(), 1u);
    ASSERT_TRUE(pairs.sort());
    word_pair_t pair{};
    std::uint32_t count = 0;
    bool ordered = true;
    while (pairs.next(pair)) {
        ++count;
        ordered = ordered && pair.second == count && pair.first == limit - count;
    }
    EXPECT_EQ(count, limit);
    EXPECT_TRUE(ordered) << "ascending by the second value, the refused (0, 0) not among them";
}

}  // namespace
