// Index rows that compare equal but differ (0.0 and -0.0 tie as keys): the builder keeps them in
// the order they were added, within a run as across spilled runs, so what a build stores does not
// depend on how the sort happens to move equal rows.
#include "db/catalog/bulk_build.h"
#include "db/catalog/tests/catalog_test_support.h"
#include "db/catalog/tree_scan.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace kvd;

class BulkBuildMut38 : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    static constexpr std::int32_t types_[1] = {column_double};
    static constexpr char16_t target_[] = u"IDX";
};

TEST_F(BulkBuildMut38, EqualKeysKeepTheOrderTheyWereAddedIn)
{
    // The sign of each zero, in the order added (true: -0.0).
    std::vector<bool> negative;
    for (int i = 0; i < 40; ++i)
        negative.push_back((i * 7) % 5 < 2);
    struct build_t {
        std::uint32_t run_limit;
        std::size_t temp_files;
        const char* what;
    };
    for (const build_t& b : {build_t{1000, 0, "in memory"}, build_t{6, 1, "spilled runs merged"}}) {
        SCOPED_TRACE(b.what);
        const std::u16string file = path(std::string("map-") + std::to_string(b.run_limit) + ".kvd");
        auto p = params(file, 0);
        Schema schema(p);
        schema.create_lonely_index(target_, 1, types_);
        server_trx_t* trx = schema.begin_trx(schema.open_session(0));
        {
            index_maker_t maker(schema, trx, nullptr, target_, 1, types_, u"", b.run_limit);
            for (const bool minus : negative) {
                row_t row(maker.source_layout(), nullptr);
                maker.source_layout().set_double(row, 0, minus ? -0.0 : 0.0);
                ASSERT_EQ(maker.add(row), 0);
                maker.source_layout().clear_row(row);
            }
            EXPECT_EQ(maker.temp_files(), b.temp_files);
            ASSERT_TRUE(maker.finish());
        }
        tree_handle_t* tree = schema.page_cache().get_spatial_tree(trx, target_, 1, types_, compression_mode_1);
        ASSERT_NE(tree, nullptr);
        std::vector<bool> seen;
        tree_scan_t scan(*tree, trx);
        for (const row_t* row = scan.first(); row != nullptr; row = scan.next()) {
            real_slot_t* slot = nullptr;
            ASSERT_TRUE(tree->layout()->get_double(*row, 0, &slot));
            ASSERT_EQ(slot->value, 0.0);
            seen.push_back(std::signbit(slot->value));
        }
        EXPECT_EQ(seen, negative);
        ASSERT_TRUE(schema.commit_trx(trx));
    }
}

}  // namespace
