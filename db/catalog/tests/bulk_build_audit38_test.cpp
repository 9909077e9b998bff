// Index rows over a double column whose equal keys (NaN, both zeros, both infinities) run across
// many leaves and levels: the spilled runs' merge, the separators of the written tree and its
// seeks agree on one order (NaN after every number and tied with NaN, -0 tied with +0), so a
// seek of each value starts at the first of its rows, wherever a leaf boundary falls.
#include "db/catalog/bulk_build.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/tests/catalog_test_support.h"
#include "db/catalog/tree_scan.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kvd;

// The decided order of keys: numbers by value (-0 and +0 equal), then NaN.
int key_order(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) == std::isnan(b) ? 0 : (std::isnan(a) ? 1 : -1);
    return a < b ? -1 : (a > b ? 1 : 0);
}

class BulkBuildAudit38 : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }
    static constexpr std::int32_t types_[2] = {column_double, column_int64};
};

TEST_F(BulkBuildAudit38, EqualKeysAcrossLeavesAreFoundFromTheirFirstRow)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Few values, many rows each: every value spans several leaves of a 512-byte page.
    const double values[] = {-0.0, 0.0, nan, -nan, inf, -inf, 1.5, -1.5, 5e-324, -5e-324};
    constexpr std::int64_t rows = 6000;
    std::vector<std::pair<double, std::int64_t>> all;
    for (std::int64_t i = 0; i < rows; ++i)
        all.emplace_back(values[(i * 7 + i / 13) % 10], i);

    const std::u16string file = path("map.kvd");
    auto p = params(file, 0);
    p.page_size = 512;
    Schema schema(p);
    schema.create_lonely_index(u"IDX", 2, types_);
    server_trx_t* trx = schema.begin_trx(nullptr);
    {
        index_maker_t maker(schema, trx, nullptr, u"IDX", 2, types_, u"", 1000);
        for (const auto& [value, id] : all) {
            row_t row(maker.source_layout(), nullptr);
            maker.source_layout().set_double(row, 0, value);
            maker.source_layout().set_int(row, 1, id);
            ASSERT_EQ(maker.add(row), 0);
            maker.source_layout().clear_row(row);
        }
        ASSERT_EQ(maker.temp_files(), 1u);
        ASSERT_TRUE(maker.finish()) << maker.error();
    }
    ASSERT_TRUE(schema.commit_trx(trx));
    tree_handle_t* tree = schema.page_cache().get_spatial_tree(nullptr, u"IDX", 2, types_, compression_mode_1);
    ASSERT_NE(tree, nullptr);
    ASSERT_GE(catalog_tree_of(*tree).height(nullptr), 3);
    const row_layout_t& layout = *tree->layout();
    const auto value_of = [&](const row_t& row) {
        real_slot_t* slot = nullptr;
        return layout.get_double(row, 0, &slot) && slot != nullptr ? slot->value : -12345.0;
    };
    const auto id_of = [&](const row_t& row) {
        std::int64_t* slot = nullptr;
        return layout.get_int(row, 1, &slot) && slot != nullptr ? *slot : -1;
    };

    // The whole tree: the rows sorted by the decided order, ties by id (the row's second column).
    std::vector<std::pair<double, std::int64_t>> expected = all;
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        const int order = key_order(a.first, b.first);
        return order != 0 ? order < 0 : a.second < b.second;
    });
    {
        tree_scan_t scan(*tree, nullptr);
        std::size_t i = 0;
        for (const row_t* row = scan.first(); row != nullptr; row = scan.next(), ++i) {
            ASSERT_LT(i, expected.size());
            ASSERT_EQ(key_order(value_of(*row), expected[i].first), 0) << "row " << i;
            ASSERT_EQ(id_of(*row), expected[i].second) << "row " << i;
        }
        EXPECT_EQ(i, expected.size());
    }
    // A seek of each value (alone, and with an id below and above every id) lands on the first
    // row not below it in the decided order.
    for (const double value : values) {
        for (const std::int64_t id : {std::int64_t{-1}, std::int64_t{-2}, rows / 2, rows}) {
            SCOPED_TRACE(std::to_string(value) + " id " + std::to_string(id));
            row_t key(layout, nullptr);
            layout.set_double(key, 0, value);
            if (id != -2)
                layout.set_int(key, 1, id);
            else
                layout.set_count(key, 1);
            const auto first = std::find_if(expected.begin(), expected.end(), [&](const auto& e) {
                const int order = key_order(e.first, value);
                return order > 0 || (order == 0 && (id == -2 || e.second >= id));
            });
            tree_scan_t scan(*tree, nullptr);
            const row_t* row = scan.seek(key);
            layout.clear_row(key);
            if (first == expected.end()) {
                EXPECT_EQ(row, nullptr);
                continue;
            }
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(key_order(value_of(*row), first->first), 0);
            EXPECT_EQ(id_of(*row), first->second);
        }
    }
}

}  // namespace
