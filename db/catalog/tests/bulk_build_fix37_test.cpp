// Index rows over a double column holding NaN: the bulk builder's sort and merge, the stored
// tree's order and its seeks agree on one total order, NaN after every number (+inf included)
// and tied with any other NaN, so every row is found by its own value and by a range.
#include "db/catalog/bulk_build.h"
#include "db/catalog/tests/catalog_test_support.h"
#include "db/catalog/tests/spill_test_support.h"
#include "db/catalog/tree_scan.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kvd;

using real_rows_t = std::vector<std::pair<double, std::int64_t>>;

// The decided order of keys: numbers by value, then NaN.
int key_order(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) == std::isnan(b) ? 0 : (std::isnan(a) ? 1 : -1);
    return a < b ? -1 : (a > b ? 1 : 0);
}

double real_of(const row_layout_t& layout, const row_t& row)
{
    real_slot_t* slot = nullptr;
    return layout.get_double(row, 0, &slot) && slot != nullptr ? slot->value : -12345.0;
}

std::int64_t id_of(const row_layout_t& layout, const row_t& row)
{
    std::int64_t* slot = nullptr;
    return layout.get_int(row, 1, &slot) && slot != nullptr ? *slot : -999;
}

class NaNKeys : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    static constexpr std::int32_t types_[2] = {column_double, column_int64};
    static constexpr char16_t target_[] = u"IDX";

    // Finite values, both infinities, signed zeros and NaNs of several bit patterns, each
    // several times, in a scattered order; the id is the row's position.
    static real_rows_t rows()
    {
        const double inf = std::numeric_limits<double>::infinity();
        const double nans[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                               std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}),
                               std::bit_cast<double>(std::uint64_t{0x7ff8000000abcdef})};
        const double values[] = {3.5, -inf, 0.0, 1e300, -2.25, inf, -0.0, 7.0, -1e-300, 42.0};
        real_rows_t out;
        for (std::int64_t i = 0; i < 90; ++i) {
            const std::int64_t pick = (i * 37) % 14;
            out.emplace_back(pick < 10 ? values[pick] : nans[pick - 10], i);
        }
        return out;
    }

    // The rows of the target tree in tree order, as `trx` sees it.
    static real_rows_t scan_all(tree_handle_t& tree, server_trx_t* trx)
    {
        real_rows_t out;
        tree_scan_t scan(tree, trx);
        for (const row_t* row = scan.first(); row != nullptr; row = scan.next())
            out.emplace_back(real_of(*tree.layout(), *row), id_of(*tree.layout(), *row));
        return out;
    }

    // The ids of the rows from the first not less than `low` while not greater than `high`,
    // found by a seek of a key holding only the value.
    static std::vector<std::int64_t> range(tree_handle_t& tree, double low, double high)
    {
        const row_layout_t& layout = *tree.layout();
        row_t key(layout, nullptr);
        layout.set_double(key, 0, low);
        layout.set_count(key, 1);
        std::vector<std::int64_t> ids;
        tree_scan_t scan(tree, nullptr);
        for (const row_t* row = scan.seek(key); row != nullptr; row = scan.next()) {
            if (key_order(real_of(layout, *row), high) > 0)
                break;
            ids.push_back(id_of(layout, *row));
        }
        layout.clear_row(key);
        return ids;
    }

    // The ids of `all` whose value lies in [low, high] in the decided order, sorted by id.
    static std::vector<std::int64_t> expected_ids(const real_rows_t& all, double low, double high)
    {
        std::vector<std::int64_t> ids;
        for (const auto& [value, id] : all)
            if (key_order(value, low) >= 0 && key_order(value, high) <= 0)
                ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(NaNKeys, BuiltIndexKeepsOneOrderAndFindsEveryRowByValueAndRange)
{
    struct build_t {
        std::uint32_t run_limit;
        std::size_t temp_files;
        const char* what;
    };
    const real_rows_t all = rows();
    real_rows_t expected = all;
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        const int order = key_order(a.first, b.first);
        return order != 0 ? order < 0 : a.second < b.second;
    });
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const build_t& b : {build_t{1000, 0, "in memory"}, build_t{7, 1, "spilled runs merged"}}) {
        SCOPED_TRACE(b.what);
        const std::u16string file = path(std::string("map-") + std::to_string(b.run_limit) + ".kvd");
        {
            auto p = params(file, 0);
            Schema schema(p);
            schema.create_lonely_index(target_, 2, types_);
            server_trx_t* trx = schema.begin_trx(schema.open_session(0));
            index_maker_t maker(schema, trx, nullptr, target_, 2, types_, u"", b.run_limit);
            for (const auto& [value, id] : all) {
                row_t row(maker.source_layout(), nullptr);
                maker.source_layout().set_double(row, 0, value);
                maker.source_layout().set_int(row, 1, id);
                ASSERT_EQ(maker.add(row), 0);
                maker.source_layout().clear_row(row);
            }
            EXPECT_EQ(maker.temp_files(), b.temp_files);
            ASSERT_TRUE(maker.finish());
            EXPECT_EQ(maker.failed_rows(), 0u);
            ASSERT_TRUE(schema.commit_trx(trx));
            ASSERT_TRUE(schema.checkpoint());
        }
        auto p = params(file, 0);
        Schema reopened(p);
        tree_handle_t* tree = reopened.page_cache().get_spatial_tree(nullptr, target_, 2, types_, compression_mode_1);
        ASSERT_NE(tree, nullptr);

        const real_rows_t seen = scan_all(*tree, nullptr);
        ASSERT_EQ(seen.size(), expected.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(key_order(seen[i].first, expected[i].first), 0) << seen[i].first << " vs " << expected[i].first;
            EXPECT_EQ(seen[i].second, expected[i].second);
        }

        // Every row by a seek of its own value (a NaN finds every NaN).
        for (const auto& [value, id] : all) {
            std::vector<std::int64_t> found = range(*tree, value, value);
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, expected_ids(all, value, value)) << "value " << value;
            EXPECT_TRUE(std::binary_search(found.begin(), found.end(), id)) << "row " << id;
        }
        // Ranges across the numbers, up to +inf (no NaN) and on into the NaNs.
        const std::pair<double, double> ranges[] = {{-inf, inf}, {-1.0, 10.0}, {0.0, 0.0}, {7.0, inf},
                                                    {inf, inf},  {42.0, nan},  {-inf, nan}, {nan, nan}};
        for (const auto& [low, high] : ranges) {
            std::vector<std::int64_t> found = range(*tree, low, high);
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, expected_ids(all, low, high)) << "range " << low << " .. " << high;
        }
    }
}

// A spill storage that cannot be made (the disk full at each point of its making) raises from the
// add that spills, and its file is gone at once, not left behind until the schema closes; with
// room for it the run is written.
class SpillStorage : public spill_test::SpillTest {};

TEST_F(SpillStorage, ThatCannotBeMadeLeavesNoFile)
{
    Schema& schema = *schema_;
    const std::int32_t* types = spill_test::key_types;
    const auto page = static_cast<rlim_t>(schema.get_storage()->page_size());
    const auto left = [this] { return scratch_files(); };
    for (const rlim_t room : {rlim_t{0}, rlim_t{100}, page, 2 * page + 10, 3 * page, 5 * page}) {
        SCOPED_TRACE(room);
        server_trx_t* trx = schema.begin_trx(nullptr);
        {
            index_maker_t maker(schema, trx, nullptr, u"IDX", 2, types, u"", 3);
            bool raised = false;
            {
                storage_test::file_size_limit_t full(room);
                for (std::int64_t i = 0; i < 3 && !raised; ++i) {
                    row_t row(maker.source_layout(), nullptr);
                    maker.source_layout().set_int(row, 0, i);
                    maker.source_layout().set_int(row, 1, i);
                    try {
                        maker.add(row);
                    } catch (const char*) {
                        raised = true;
                    }
                    maker.source_layout().clear_row(row);
                }
            }
            EXPECT_EQ(raised, room < 5 * page);
            if (raised) {
                EXPECT_EQ(maker.temp_files(), 0u);
                EXPECT_EQ(left(), std::vector<std::string>{}) << "while the maker lives";
            }
        }
        EXPECT_EQ(left(), std::vector<std::string>{});
        schema.rollback_trx(trx);
    }
}

}  // namespace
