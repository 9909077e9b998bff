// The spatial index and the key collections read a third time: a spatial tree whose nodes a
// damaged file puts out of order, and the limits and failure paths of the collections.
#include "query_test_support.h"

#include "db/catalog/key_index.h"
#include "db/catalog/spatial_index.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

class SpatialIndexAudit32 : public query_test::SpatialTableTest {
protected:
    // The table's spatial index over [0, 1000]^2 (`cells` cells a side) holds `count` random
    // boxes (ids 1 to count, kept in entries_) in leaves of `max_entries`; `damage` sees the pages
    // written (leaves first) before the schema is reopened.
    void build(std::size_t count, std::uint32_t max_entries, std::int32_t cells,
               const std::function<void(const std::vector<std::uint32_t>&)>& damage = nullptr)
    {
        std::mt19937_64 random(11);
        std::uniform_real_distribution<double> where(0, 990);
        std::uniform_real_distribution<double> size(0, 10);
        const double full[4] = {0, 0, 1000, 1000};
        entries_.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const double x = where(random), y = where(random);
            const double b[4] = {x, y, x + size(random), y + size(random)};
            spatial_key_t key{};
            key.from_extent(b, full, cells);
            entries_.emplace_back(key, static_cast<std::int64_t>(i + 1));
        }
        const std::string text = "xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=" + std::to_string(cells) + ";";
        build_index(std::u16string(text.begin(), text.end()), max_entries, damage);
    }

    // Copies page `from` over page `to`, byte for byte.
    void copy_page(std::uint32_t from, std::uint32_t to)
    {
        std::vector<std::uint8_t> image(static_cast<std::size_t>(schema_->get_storage()->page_size()));
        ASSERT_EQ(schema_->page_cache().read_page_for(nullptr, from, image.data()), 0);
        ASSERT_EQ(schema_->page_cache().write_page_for(nullptr, to, image.data()), 0);
    }
};

// A damaged file can hold a leaf whose entries lie below the separator its parent keeps for it
// (here the first leaf written again over the second). A seek then lands on an entry before the
// box it looks for; taken as a sound answer, the search split the box down to single keys and
// sought each of them, answering the same rows again and again practically without end. It
// ends with an error instead, nothing left pinned, and stays ended. A leaf whose entries lie
// above their place (a later leaf written over an earlier one) answers rows twice or not at all,
// as damage that still decodes may, but the search ends.
TEST_F(SpatialIndexAudit32, LeafOutOfPlaceEndsTheSearch)
{
    constexpr std::size_t count = 400;
    struct case_t {
        const char* what;
        std::size_t from, to;  // leaf written over another
        const char* raised;
    } const cases[] = {
        {"below its separator", 0, 1, "damaged spatial index: entries out of order"},
        {"above its place", 6, 1, "(nothing raised)"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        file_ = path(std::string("leaf_") + std::to_string(c.from) + ".kvd");
        build(count, 8, 65536, [&](const std::vector<std::uint32_t>& pages) {
            ASSERT_GT(pages.size(), 10u);
            copy_page(pages[c.from], pages[c.to]);
        });
        {
            const double everything[4] = {0, 0, 1000, 1000};
            spatial_search_t search(*index_, everything, spatial_intersects, nullptr);
            std::multiset<std::int64_t> answered;
            const auto run = [&] {
                // Bounded, so that an endless search fails instead of hanging.
                for (bool more = index_->search_first(search); more && answered.size() <= 2 * count;
                     more = index_->search_next(search))
                    answered.insert(search.id());
            };
            EXPECT_EQ(raised_text(run), c.raised);
            EXPECT_LE(answered.size(), count + 8);
            EXPECT_FALSE(search.pinned());
            page_cache_t& cache = schema_->page_cache();
            for (std::int32_t i = 0; i < cache.size(); ++i)
                EXPECT_EQ(cache.buffer(i)->pins, 0) << "buffer " << i;
            EXPECT_FALSE(index_->search_next(search));
        }
        index_.reset();
        schema_.reset();
    }
}

// The first and last cell counts a grid can have (one cell is too few: the extent would be
// exactly one cell wide): with two cells nearly every key is one of a handful, run across many
// leaves; with 2147483647 the boxes are split along every bit of the coordinates. Each mode
// answers what a test of every stored key answers.
TEST_F(SpatialIndexAudit32, SmallestAndLargestCellCountsAnswerLikeEveryKeyTested)
{
    for (const std::int32_t cells : {2, 2147483647}) {
        SCOPED_TRACE(cells);
        file_ = path("cells_" + std::to_string(cells) + ".kvd");
        build(1500, 8, cells);
        const double cell = 1000.0 / cells;
        const auto g = [&](double v) {
            return static_cast<std::uint32_t>(cells * std::clamp(v, 0.0, 1000.0) / 1000 + 0.5);
        };
        std::mt19937_64 random(3);
        std::uniform_real_distribution<double> where(-100, 1100);
        std::exponential_distribution<double> size(1 / 80.0);
        std::size_t hits = 0;
        for (int q = 0; q < 40; ++q) {
            const double x = where(random), y = where(random);
            const double query[4] = {x, y, x + size(random), y + size(random)};
            // Wholly beside the grid, further than any stored key reaches: nothing.
            const bool beside = query[2] < -3 * cell || query[0] > 1000 + 3 * cell || query[3] < -3 * cell ||
                                query[1] > 1000 + 3 * cell;
            const std::uint32_t qx0 = g(query[0]), qy0 = g(query[1]), qx1 = g(query[2]), qy1 = g(query[3]);
            for (const std::int32_t mode : {spatial_intersects, spatial_contains, spatial_within}) {
                std::multiset<std::int64_t> expected;
                for (const auto& [key, id] : entries_) {
                    if (query_test::grid_key_answers(key, mode, qx0, qy0, qx1, qy1) && !beside)
                        expected.insert(id);
                }
                spatial_search_t search(*index_, query, mode, nullptr);
                std::multiset<std::int64_t> found;
                for (bool more = index_->search_first(search); more; more = index_->search_next(search))
                    found.insert(search.id());
                EXPECT_EQ(found, expected) << "query " << q << " mode " << mode;
                EXPECT_FALSE(search.pinned());
                hits += expected.size();
            }
        }
        EXPECT_GT(hits, 200u);  // the queries are not all empty
        index_.reset();
        schema_.reset();
    }

    // One cell a side, stored by a file written elsewhere: the index cannot be opened.
    file_ = path("one_cell.kvd");
    schema_ = open();
    const column_info_t shape[] = {column(u"geom", column_shape)};
    TableDef* table = schema_->create_table(nullptr, u"one", 1, shape, nullptr);
    schema_->create_index(nullptr, u"one", 1, shape, u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=1;");
    EXPECT_EQ(raised_text([&] { BTree2dRectSpatial::open(*table, 0, nullptr); }), "given fullExtent is invalid (X)");
}

// Query bounds from a client may be infinite: an infinite side reaches as far as the grid, a
// query wholly beyond it meets nothing, and a NaN is refused as an inverted bound.
TEST_F(SpatialIndexAudit32, InfiniteQueryBoundsAnswerLikeTheirFiniteForms)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    build(300, 8, 65536);
    const auto answer = [&](const std::array<double, 4>& q) {
        spatial_search_t search(*index_, q.data(), spatial_intersects, nullptr);
        std::multiset<std::int64_t> found;
        const std::string raised = raised_text([&] {
            for (bool more = index_->search_first(search); more; more = index_->search_next(search))
                found.insert(search.id());
        });
        EXPECT_FALSE(search.pinned());
        return std::make_pair(raised, found);
    };
    struct case_t {
        std::array<double, 4> query, finite;  // finite: the same query within the grid
        const char* raised;
        bool some;  // rows answered
    } const cases[] = {
        {{-inf, -inf, inf, inf}, {0, 0, 1000, 1000}, "(nothing raised)", true},
        {{-inf, 400, inf, 600}, {-1e9, 400, 1e9, 600}, "(nothing raised)", true},
        {{250, -inf, 450, 1e300}, {250, 0, 450, 1000}, "(nothing raised)", true},
        {{inf, -inf, inf, inf}, {5000, 0, 5000, 1000}, "(nothing raised)", false},
        {{-inf, -inf, -inf, inf}, {-5000, 0, -5000, 1000}, "(nothing raised)", false},
        {{-inf, -inf, inf, nan}, {0, 0, 1000, 1000}, "moveFirst: invalid extent (Y)", false},
        {{inf, 0, -inf, 10}, {0, 0, 1000, 1000}, "moveFirst: invalid extent (X)", false},
    };
    for (const case_t& c : cases) {
        const auto [raised, found] = answer(c.query);
        EXPECT_EQ(raised, c.raised) << c.query[0] << ", " << c.query[1] << ", " << c.query[2] << ", " << c.query[3];
        if (raised != "(nothing raised)")
            continue;
        EXPECT_EQ(found, answer(c.finite).second)
            << c.query[0] << ", " << c.query[1] << ", " << c.query[2] << ", " << c.query[3];
        EXPECT_EQ(!found.empty(), c.some) << c.query[0] << ", " << c.query[1] << ", " << c.query[2] << ", " << c.query[3];
    }
    EXPECT_EQ(answer({-inf, -inf, inf, inf}).second.size(), 300u);
}

}  // namespace
