// Bulk building read a fourth time: a full disk met at each page of the target's new tree.
#include "catalog_test_support.h"

#include "db/catalog/bulk_build.h"
#include "db/catalog/schema.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/bit_string.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

using namespace kvd;

namespace {

class BulkBuildAudit36 : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    static constexpr std::int32_t types_[2] = {column_int64, column_int64};

    // Rows (key(i), i) for i in [0, count) through the maker.
    template <class Key> static void feed(index_maker_t& maker, int count, Key key)
    {
        for (int i = 0; i < count; ++i) {
            row_t row(maker.source_layout(), nullptr);
            maker.source_layout().set_int(row, 0, key(i));
            maker.source_layout().set_int(row, 1, i);
            EXPECT_EQ(maker.add(row), 0);
            maker.source_layout().clear_row(row);
        }
    }

    static std::size_t target_rows(Schema& schema)
    {
        tree_handle_t* tree = schema.page_cache().get_spatial_tree(nullptr, u"IDX", 2, types_, compression_mode_1);
        tree_row_source_t scan(*tree, nullptr);
        std::size_t n = 0;
        while (scan.next() != nullptr)
            ++n;
        return n;
    }

    static std::set<std::int64_t> pages_in_use(Schema& schema)
    {
        const BitString& free = schema.get_storage()->free_map();
        std::set<std::int64_t> used;
        for (std::int64_t i = free.find_first(false); i >= 0; i = free.find_next(i, false))
            used.insert(i);
        return used;
    }
};

// A target holding 3,000 rows is rebuilt with 5,000 more from five spilled runs, the file
// allowed to grow by `room` pages only: a build that runs out of room answers false and gives
// back every page it wrote, so after the transaction commits the target holds its old rows on
// its old pages, and the file's free pages are those it had (nothing lost, nothing named twice).
TEST_F(BulkBuildAudit36, FullDiskAtEachPageOfTheNewTreeLeavesTheTargetAndItsPages)
{
    for (const int room : {0, 4, 9, 14, 200}) {
        SCOPED_TRACE(room);
        const std::u16string file = path("map" + std::to_string(room) + ".kvd");
        auto p = params(file, 0);
        p.page_size = 1024;
        auto schema = std::make_unique<Schema>(p);
        schema->create_lonely_index(u"IDX", 2, types_);
        server_trx_t* first = schema->begin_trx(nullptr);
        {
            index_maker_t maker(*schema, first, nullptr, u"IDX", 2, types_, u"");
            feed(maker, 3000, [](int i) { return std::int64_t{2} * i; });
            ASSERT_TRUE(maker.finish()) << maker.error();
        }
        ASSERT_TRUE(schema->commit_trx(first));
        schema->checkpoint();
        const std::set<std::int64_t> used = pages_in_use(*schema);

        server_trx_t* trx = schema->begin_trx(nullptr);
        bool built = false;
        {
            index_maker_t maker(*schema, trx, nullptr, u"IDX", 2, types_, u"", 1000);
            feed(maker, 5000, [](int i) { return static_cast<std::int64_t>((i * 2654435761u) % 1000003) * 977 + 1; });
            ASSERT_EQ(maker.temp_files(), 1u);
            const auto page_size = static_cast<rlim_t>(schema->get_storage()->page_size());
            storage_test::file_size_limit_t full((static_cast<rlim_t>(schema->get_storage()->page_limit()) + room) * page_size);
            built = maker.finish();
            EXPECT_EQ(built, room == 200) << maker.error();
        }
        ASSERT_TRUE(schema->commit_trx(trx));
        schema->checkpoint();
        EXPECT_EQ(target_rows(*schema), built ? 8000u : 3000u);
        if (!built) {
            EXPECT_EQ(pages_in_use(*schema), used);
        }
        schema.reset();
        Schema again(p);
        EXPECT_EQ(target_rows(again), built ? 8000u : 3000u);
    }
}

}  // namespace
