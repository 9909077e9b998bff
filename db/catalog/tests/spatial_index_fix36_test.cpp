// Boxes just past the grid's maximum, which the keys hold with their minimum on the cell after
// the last and their maximum on the last: the spatial search answers them in every rectangle
// mode, and the probe of a key collection meets them, against brute-force oracles over every
// stored box.
#include "query_test_support.h"

#include "db/catalog/key_index.h"
#include "db/catalog/spatial_index.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

using namespace kvd;
using catalog_test::column;

namespace {

using box_t = std::array<double, 4>;  // xmin, ymin, xmax, ymax

bool meet(const box_t& a, const box_t& b) { return a[0] <= b[2] && b[0] <= a[2] && a[1] <= b[3] && b[1] <= a[3]; }
bool holds(const box_t& outer, const box_t& inner)
{
    return outer[0] <= inner[0] && inner[2] <= outer[2] && outer[1] <= inner[1] && inner[3] <= outer[3];
}

// Random boxes of `cells` unit-free cells of size `cell` from the origin, most of them within a
// few cells of the grid's upper border on either axis, some starting past it (up to a cell and a
// third, which the keys still take) and some further inside.
std::vector<box_t> boxes_near_the_border(std::mt19937_64& random, std::size_t count, double cell, double cells)
{
    const double top = cell * cells;
    std::uniform_real_distribution<double> near(top - 4 * cell, top + 1.3 * cell), inside(0, top);
    std::uniform_real_distribution<double> size(0, 0.9 * cell), wide(0, 6 * cell);
    std::vector<box_t> out;
    while (out.size() < count) {
        const std::size_t kind = out.size() % 4;
        const double x = kind == 3 ? inside(random) : near(random);
        const double y = kind == 0 ? near(random) : inside(random);
        const double w = (out.size() % 3 == 0 ? wide : size)(random), h = size(random);
        box_t b = {x, y, x + w, y + h};
        // Keys refuse a maximum a cell and a half or more past the border.
        b[2] = std::min(b[2], top + 1.4 * cell);
        b[3] = std::min(b[3], top + 1.4 * cell);
        out.push_back(b);
    }
    return out;
}

class SpatialBorder : public query_test::QueryTest {
protected:
    static constexpr std::int32_t cells = 1000;  // unit cells over [0, 1000] on both axes

    void TearDown() override
    {
        index_.reset();
        schema_.reset();
        QueryTest::TearDown();
    }

    // A table's spatial index holding `boxes` (ids from 1), keyed as the fill keys them, written
    // in small nodes and read back after a reopen.
    void build(const std::vector<box_t>& boxes)
    {
        schema_ = open();
        const column_info_t shape[] = {column(u"geom", column_shape)};
        schema_->create_table(nullptr, u"parcels", 1, shape, nullptr);
        MultiIndexDef* index =
            schema_->create_index(nullptr, u"parcels", 1, shape, u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=1000;");
        const double full[4] = {0, 0, cells, cells};
        std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            spatial_key_t key{};
            key.from_extent(boxes[i].data(), full, cells);
            entries.emplace_back(key, static_cast<std::int64_t>(i + 1));
            keys_.push_back(key);
        }
        query_test::write_spatial_index(*schema_, *index, entries, 16);
        reopen(schema_);
        index_ = BTree2dRectSpatial::open(*schema_->find_table(u"parcels"), 0, nullptr);
        ASSERT_NE(index_, nullptr);
    }

    std::multiset<std::int64_t> run(const box_t& query, std::int32_t mode)
    {
        spatial_search_t search(*index_, query.data(), mode, nullptr);
        std::multiset<std::int64_t> out;
        for (bool more = index_->search_first(search); more; more = index_->search_next(search))
            out.insert(search.id());
        return out;
    }

    // The keys a query must answer, key by key. A query bound maps to its grid cell after
    // clamping into the grid; a bound past the grid's maximum also reaches the cell after the
    // last, where the keys of boxes starting past the border have their minimum.
    std::multiset<std::int64_t> oracle(const box_t& q, std::int32_t mode) const
    {
        const auto g = [](double v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0, 1.0 * cells) + 0.5); };
        const auto reach = [&](double v) {
            return v > cells ? std::max(g(v), std::min<std::uint32_t>(static_cast<std::uint32_t>(v + 0.5), cells + 1))
                             : g(v);
        };
        // Further than three cells beside the grid, a query meets nothing.
        for (int axis = 0; axis < 2; ++axis) {
            if (q[axis + 2] < -3 || q[axis] > cells + 3)
                return {};
        }
        std::multiset<std::int64_t> out;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            const spatial_key_t& k = keys_[i];
            const auto x0 = static_cast<std::uint32_t>(k.x_min), x1 = static_cast<std::uint32_t>(k.x_max);
            const auto y0 = static_cast<std::uint32_t>(k.y_min), y1 = static_cast<std::uint32_t>(k.y_max);
            bool hit = false;
            switch (mode) {
            case spatial_intersects:
                hit = x0 <= reach(q[2]) && x1 >= g(q[0]) && y0 <= reach(q[3]) && y1 >= g(q[1]);
                break;
            case spatial_contains:
                hit = x0 <= reach(q[0]) && x1 >= g(q[2]) && y0 <= reach(q[1]) && y1 >= g(q[3]);
                break;
            default:
                hit = x0 >= g(q[0]) && x1 <= g(q[2]) && x0 <= std::max<std::uint32_t>(cells, reach(q[2])) &&
                      y0 >= g(q[1]) && y1 <= g(q[3]) && y0 <= std::max<std::uint32_t>(cells, reach(q[3]));
                break;
            }
            if (hit)
                out.insert(static_cast<std::int64_t>(i + 1));
        }
        return out;
    }

    std::unique_ptr<Schema> schema_;
    std::unique_ptr<BTree2dRectSpatial> index_;
    std::vector<spatial_key_t> keys_;
};

// Queries about the border, some wholly past it, some from well inside to past it, and the
// whole grid and more: each mode answers what its oracle answers, and a box that meets (mode 0)
// or holds (mode 1) the query as the boxes lie answers it.
TEST_F(SpatialBorder, RectangleModesAnswerBoxesKeyedPastTheMaximum)
{
    std::mt19937_64 random(36);
    const std::vector<box_t> boxes = boxes_near_the_border(random, 3000, 1, cells);
    ASSERT_NO_FATAL_FAILURE(build(boxes));
    std::size_t past = 0;
    for (const spatial_key_t& k : keys_)
        past += k.x_min == cells + 1 || k.y_min == cells + 1;
    ASSERT_GT(past, 100u);  // the boxes keyed past the maximum are there to be found

    std::uniform_real_distribution<double> near(cells - 5, cells + 1.8), size(0, 2.5);
    std::vector<box_t> queries = {{-10, -10, cells + 10, cells + 10}, {cells - 20, 0, cells + 2, cells + 2}};
    for (int i = 0; i < 150; ++i) {
        const double x = near(random), y = i % 2 == 0 ? near(random) : 300 + size(random);
        queries.push_back({x, y, x + size(random), y + size(random)});
    }
    std::size_t hits[3] = {};
    for (std::size_t q = 0; q < queries.size(); ++q) {
        for (const std::int32_t mode : {spatial_intersects, spatial_contains, spatial_within}) {
            const auto found = run(queries[q], mode);
            const auto expected = oracle(queries[q], mode);
            EXPECT_EQ(found, expected) << "query " << q << " mode " << mode;
            hits[mode] += expected.size();
            if (mode == spatial_within)
                continue;
            for (std::size_t i = 0; i < boxes.size(); ++i) {
                const bool must = mode == spatial_intersects ? meet(boxes[i], queries[q]) : holds(boxes[i], queries[q]);
                if (must) {
                    EXPECT_EQ(found.count(static_cast<std::int64_t>(i + 1)), 1u)
                        << "query " << q << " mode " << mode << " box " << i + 1;
                }
            }
        }
    }
    for (const std::size_t h : hits)
        EXPECT_GT(h, 200u);  // every mode answers rows
}

// The probe of a spatial key collection over a grid of 1,000,000 cells a side: every box that
// meets the probed one as the boxes lie is answered, and nothing three cells or more away (a key
// ends up to a cell and a half past its box; on the last cell it may stand for a box ending up to
// a cell and a half before the border or starting as far past it).
TEST_F(SpatialBorder, ProbeMeetsBoxesKeyedPastTheMaximum)
{
    schema_ = open();
    const double extent[4] = {0, 0, 100, 100};
    const double cell = 100.0 / spx_index_t::grid_cells;
    spx_index_t index(schema_->temp_cache(), u"j", extent);
    std::mt19937_64 random(3636);
    const std::vector<box_t> boxes = boxes_near_the_border(random, 2000, cell, spx_index_t::grid_cells);
    const auto set_key = [&](row_t& row, const box_t& b, std::int64_t id) {
        spatial_key_t key{};
        index.key_of(b.data(), key);
        index.layout().set_rect(row, 0, key);
        index.layout().set_int(row, 1, id);
    };
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        row_t row(index.layout(), nullptr);
        set_key(row, boxes[i], static_cast<std::int64_t>(i + 1));
        ASSERT_EQ(index.add(row), 0);
        index.layout().clear_row(row);
    }
    std::size_t met = 0;
    for (std::size_t p = 0; p < boxes.size(); p += 7) {
        row_t row(index.layout(), nullptr);
        set_key(row, boxes[p], 0);
        std::set<std::int64_t> found;
        word_pair_t id{};
        for (bool more = index.probe(row, id, true); more; more = index.probe(row, id, false))
            found.insert(static_cast<std::int64_t>((std::uint64_t{id.second} << 32) | id.first));
        index.layout().clear_row(row);
        const box_t& q = boxes[p];
        const box_t slack = {q[0] - 3 * cell, q[1] - 3 * cell, q[2] + 3 * cell, q[3] + 3 * cell};
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const auto id_of = static_cast<std::int64_t>(i + 1);
            if (meet(boxes[i], q)) {
                EXPECT_EQ(found.count(id_of), 1u) << "probe " << p << " box " << i;
            }
            if (found.count(id_of) != 0) {
                EXPECT_TRUE(meet(boxes[i], slack)) << "probe " << p << " box " << i;
            }
        }
        met += found.size();
    }
    EXPECT_GT(met, 1000u);
}

}  // namespace
