// The spatial index read a fourth time, on a grid of sixteen cells a side where every stored
// rectangle is exact: points, horizontal and vertical lines and boxes, many with the same key,
// on the grid's edges too, searched in all four modes by windows whose sides fall on cells,
// on cell borders (half a cell, where the grid rounds up) or collapse to lines and points, and
// answered like a test of every stored key.
#include "query_test_support.h"

#include "db/catalog/spatial_index.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;

namespace {

constexpr std::uint32_t cells = 16;

// Grids of sixteen cells a side over [0, 16]^2: a cell is one unit.
class SpatialIndexAudit36 : public query_test::SpatialTableTest {};

TEST_F(SpatialIndexAudit36, DegenerateRectanglesOnASmallGridAnswerLikeEveryKeyTested)
{
    std::mt19937_64 random(36);
    const auto coordinate = [&] { return static_cast<std::uint32_t>(random() % (cells + 1)); };
    const auto up_to_edge = [&](std::uint32_t from) { return from + static_cast<std::uint32_t>(random() % (cells + 1 - from)); };
    std::int64_t id = 1;
    for (int i = 0; i < 600; ++i) {
        const std::uint32_t x0 = coordinate(), y0 = coordinate();
        std::uint32_t x1 = x0, y1 = y0;  // a point
        switch (i % 4) {
        case 1: x1 = up_to_edge(x0); break;  // a horizontal line
        case 2: y1 = up_to_edge(y0); break;  // a vertical line
        case 3: x1 = up_to_edge(x0), y1 = up_to_edge(y0); break;
        default: break;
        }
        spatial_key_t key{};
        key.set_from_grid(static_cast<std::int32_t>(x0), static_cast<std::int32_t>(x1), static_cast<std::int32_t>(y0),
                          static_cast<std::int32_t>(y1));
        entries_.emplace_back(key, id++);
        if (i % 3 == 0)
            entries_.emplace_back(key, id++);  // the same key again
    }
    // The grid's corners and its whole extent.
    for (const auto& [x0, x1, y0, y1] : {std::array<std::int32_t, 4>{0, 0, 0, 0}, {16, 16, 16, 16}, {0, 16, 0, 16},
                                        {0, 16, 16, 16}, {16, 16, 0, 16}}) {
        spatial_key_t key{};
        key.set_from_grid(x0, x1, y0, y1);
        entries_.emplace_back(key, id++);
    }

    for (const std::uint32_t max_entries : {3u, 64u}) {
        SCOPED_TRACE(max_entries);
        file_ = path("grid" + std::to_string(max_entries) + ".kvd");
        build_index(u"xmin=0;xmax=16;ymin=0;ymax=16;ncells=16;", max_entries);
        std::size_t hits = 0;
        for (int q = 0; q < 120; ++q) {
            // Sides on whole cells or on half cells (borders, which round up); a third of the
            // windows are flat on an axis.
            const auto side = [&] { return static_cast<double>(random() % (2 * cells + 1)) / 2; };
            double a = side(), b = q % 3 == 0 ? a : side(), c = side(), d = q % 3 == 1 ? c : side();
            const double window[4] = {std::min(a, b), std::min(c, d), std::max(a, b), std::max(c, d)};
            const auto g = [](double v) { return static_cast<std::uint32_t>(v + 0.5); };
            const std::uint32_t qx0 = g(window[0]), qy0 = g(window[1]), qx1 = g(window[2]), qy1 = g(window[3]);
            // The same window as a polygon, for mode 3.
            ravel::shp_t polygon;
            ASSERT_TRUE(polygon.init(ravel::shape_polygon, 5, 1));
            polygon.parts()[0] = 0;
            const double ring[10] = {window[0], window[1], window[0], window[3], window[2],
                                     window[3], window[2], window[1], window[0], window[1]};
            polygon.set_points(ring, 5);
            polygon.update_extent();
            polygon.update_info();
            for (const std::int32_t mode : {spatial_intersects, spatial_contains, spatial_within, spatial_shape}) {
                std::multiset<std::int64_t> expected;
                for (const auto& [key, entry] : entries_) {
                    // Mode 3: both on the grid, the key must also meet the window itself, not
                    // only its cells (a cell being one unit, a key's world rectangle is its grid
                    // rectangle).
                    const bool meets_window = key.x_min <= window[2] && key.x_max >= window[0] &&
                                              key.y_min <= window[3] && key.y_max >= window[1];
                    if (query_test::grid_key_answers(key, mode, qx0, qy0, qx1, qy1) &&
                        (mode != spatial_shape || meets_window))
                        expected.insert(entry);
                }
                std::multiset<std::int64_t> found;
                if (mode == spatial_shape) {
                    spatial_search_t search(*index_, polygon, nullptr);
                    found = query_test::search_ids(*index_, search);
                } else {
                    spatial_search_t search(*index_, window, mode, nullptr);
                    found = query_test::search_ids(*index_, search);
                }
                ASSERT_EQ(found, expected) << "window " << window[0] << " " << window[1] << " " << window[2] << " "
                                           << window[3] << ", mode " << mode;
                hits += expected.size();
            }
        }
        EXPECT_GT(hits, 1000u);
        index_.reset();
        schema_.reset();
    }
}

}  // namespace
