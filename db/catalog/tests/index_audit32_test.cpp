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
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

class SpatialIndexAudit32 : public query_test::QueryTest {
protected:
    // A table whose spatial index over [0, 1000]^2 (65536 cells) holds `count` random boxes
    // (ids 1 to count) in leaves of `max_entries`; `damage` sees the pages written (leaves first)
    // before the schema is reopened.
    void build(std::size_t count, std::uint32_t max_entries,
               const std::function<void(const std::vector<std::uint32_t>&)>& damage)
    {
        schema_ = open();
        const column_info_t shape[] = {column(u"geom", column_shape)};
        schema_->create_table(nullptr, u"parcels", 1, shape, nullptr);
        MultiIndexDef* index =
            schema_->create_index(nullptr, u"parcels", 1, shape, u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=65536;");
        std::mt19937_64 random(11);
        std::uniform_real_distribution<double> where(0, 990);
        std::uniform_real_distribution<double> size(0, 10);
        const double full[4] = {0, 0, 1000, 1000};
        std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
        for (std::size_t i = 0; i < count; ++i) {
            const double x = where(random), y = where(random);
            const double b[4] = {x, y, x + size(random), y + size(random)};
            spatial_key_t key{};
            key.from_extent(b, full, 65536);
            entries.emplace_back(key, static_cast<std::int64_t>(i + 1));
        }
        std::vector<std::uint32_t> pages;
        query_test::write_spatial_index(*schema_, *index, entries, max_entries, &pages);
        damage(pages);
        reopen(schema_);
        index_ = BTree2dRectSpatial::open(*schema_->find_table(u"parcels"), 0, nullptr);
        ASSERT_NE(index_, nullptr);
    }

    // Copies page `from` over page `to`, byte for byte.
    void copy_page(std::uint32_t from, std::uint32_t to)
    {
        std::vector<std::uint8_t> image(static_cast<std::size_t>(schema_->get_storage()->page_size()));
        ASSERT_EQ(schema_->page_cache().read_page_for(nullptr, from, image.data()), 0);
        ASSERT_EQ(schema_->page_cache().write_page_for(nullptr, to, image.data()), 0);
    }

    void TearDown() override
    {
        index_.reset();
        schema_.reset();
        QueryTest::TearDown();
    }

    std::unique_ptr<Schema> schema_;
    std::unique_ptr<BTree2dRectSpatial> index_;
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
        build(count, 8, [&](const std::vector<std::uint32_t>& pages) {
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
            EXPECT_FALSE(index_->search_next(search));
        }
        index_.reset();
        schema_.reset();
    }
}

}  // namespace
