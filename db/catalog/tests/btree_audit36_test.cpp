// Tree handles read a fourth time, against a sorted vector: trees of one to five levels (and
// deeper), written with whole rows or object ids as separators, walked from the first entry and
// sought from every entry, from keys of the first column alone, from keys between stored rows
// and from the integer limits, with one path kept across all the seeks.
#include "column_tree_support.h"

#include "db/catalog/btree_codec.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"
#include "db/catalog/catalog_trees.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/storage/server_trx.h"

#include <algorithm>
#include <set>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;
using namespace catalog_test;

namespace {

constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();

class BTreeAudit36 : public ColumnTreeTest {
protected:
    // The rows' tree in a database file of its own, committed and read again from the file.
    void commit_tree(const std::string& name, const std::vector<pair_t>& rows, std::uint32_t max_entries,
                     std::uint32_t separator_columns)
    {
        schema_.reset();
        file_ = path(name);
        open();
        server_trx_t* build = schema_->begin_trx(nullptr);
        catalog_tree_t& tree = handle(build);
        cache_page_sink_t sink(schema_->page_cache(), build);
        tree.set_root(write_rows(tree, sink, rows, max_entries, separator_columns), build);
        ASSERT_TRUE(schema_->commit_trx(build));
        reopen();
    }

    // A seek key: both columns, or the first alone.
    struct probe_t {
        pair_t key;
        bool whole;
    };

    // Seeks every probe with one path and checks the next `steps` rows against the sorted rows:
    // a whole key lands before the first row not less than it, a key of the first column alone
    // before the first row of that column value or above.
    void check_seeks(const std::vector<pair_t>& rows, const std::vector<probe_t>& probes, std::size_t steps)
    {
        catalog_tree_t& tree = handle();
        const row_layout_t& layout = *tree.layout();
        tree_path_t* path = nullptr;
        for (const probe_t& p : probes) {
            const auto at = p.whole ? std::lower_bound(rows.begin(), rows.end(), p.key)
                                    : std::lower_bound(rows.begin(), rows.end(), p.key.first,
                                                       [](const pair_t& r, std::int64_t v) { return r.first < v; });
            row_t key(layout, nullptr);
            layout.set_int(key, 0, p.key.first);
            if (p.whole)
                layout.set_int(key, 1, p.key.second);
            else
                layout.set_count(key, 1);
            const bool sought = tree.seek(nullptr, key, path);
            layout.clear_row(key);
            ASSERT_TRUE(sought);
            std::vector<pair_t> got;
            for (std::size_t k = 0; k < steps; ++k) {
                const row_t* row = nullptr;
                if (!tree.next(nullptr, row, path, false))
                    break;
                got.push_back(pair_of(*row));
            }
            const std::vector<pair_t> want(at, at + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                        steps, static_cast<std::size_t>(rows.end() - at))));
            ASSERT_EQ(got, want) << "seek " << p.key.first << "/" << p.key.second << (p.whole ? "" : " (first column)");
        }
        tree.release_path(nullptr, path);
        EXPECT_TRUE(nothing_pinned());
    }
};

// Random rows (no two alike: index rows carry their object id) with some at the integer limits,
// in nodes of two to six entries, so that the trees run from one level to nine; separators of
// whole rows (key trees) and of the first column (column trees, unique first columns). Each
// tree is walked whole, then sought from every row, from just above it, from its first column
// alone and from the column value above, in random order with one path, so that seeks within
// the current leaf, within the current subtree and from the root all happen.
TEST_F(BTreeAudit36, TreesOfEveryDepthAnswerSeeksLikeASortedVector)
{
    std::mt19937_64 random(36);
    const std::int64_t limits[] = {lowest, lowest + 1, -1, 0, 1, highest - 1, highest};
    const auto some_value = [&](std::int64_t spread) {
        return random() % 4 == 0 ? limits[random() % 7] : static_cast<std::int64_t>(random() % spread) - spread / 2;
    };
    struct shape_t {
        std::size_t rows;
        std::uint32_t max_entries;
        std::uint32_t separator_columns;
    };
    const shape_t shapes[] = {{1, 4, 0},   {3, 4, 0},   {4, 4, 1},   {12, 4, 0},  {60, 4, 1},  {250, 4, 0},
                              {900, 4, 1}, {300, 2, 0}, {200, 3, 1}, {700, 6, 0}, {64, 2, 1},  {1000, 5, 0}};
    std::vector<std::int32_t> heights;
    for (std::size_t s = 0; s < std::size(shapes); ++s) {
        const shape_t& shape = shapes[s];
        std::vector<pair_t> rows;
        while (rows.size() < shape.rows) {
            rows.emplace_back(shape.separator_columns == 1 ? some_value(1 << 20) : some_value(400), some_value(6));
            std::sort(rows.begin(), rows.end());
            // Rows are unique; so are first columns in a column tree.
            rows.erase(std::unique(rows.begin(), rows.end(),
                                   [&](const pair_t& a, const pair_t& b) {
                                       return shape.separator_columns == 1 ? a.first == b.first : a == b;
                                   }),
                       rows.end());
        }
        commit_tree("tree" + std::to_string(s) + ".kvd", rows, shape.max_entries, shape.separator_columns);
        const std::int32_t height = handle().height(nullptr);
        heights.push_back(height);
        SCOPED_TRACE("shape " + std::to_string(s) + ", height " + std::to_string(height));
        ASSERT_EQ(scan(), rows);

        std::vector<probe_t> probes;
        for (const pair_t& r : rows) {
            probes.push_back({r, true});
            probes.push_back({r, false});
            if (r.second != highest)
                probes.push_back({{r.first, r.second + 1}, true});
            if (r.first != highest)
                probes.push_back({{r.first + 1, lowest}, false});
        }
        for (const std::int64_t v : limits) {
            probes.push_back({{v, v}, true});
            probes.push_back({{v, 0}, false});
        }
        std::shuffle(probes.begin(), probes.end(), random);
        check_seeks(rows, probes, 5);
    }
    // Every depth from one to five levels was walked.
    for (std::int32_t levels = 1; levels <= 5; ++levels)
        EXPECT_NE(std::find(heights.begin(), heights.end(), levels), heights.end()) << levels;
}

// A path stepped to the end of the tree and a path that crossed every leaf boundary both seek
// again from where they stand: the ended path's nodes are gone, the long one's are kept where
// the new key's subtree is the same.
TEST_F(BTreeAudit36, EndedAndLongWalkedPathsSeekAgain)
{
    std::vector<pair_t> rows;
    for (std::int64_t i = 0; i < 200; ++i)
        rows.emplace_back(i * 5 - 500, i % 3);
    commit_tree("walked.kvd", rows, 3, 0);
    catalog_tree_t& tree = handle();
    ASSERT_GE(tree.height(nullptr), 5);
    const row_layout_t& layout = *tree.layout();
    tree_path_t* path = nullptr;
    const row_t* row = nullptr;
    std::size_t seen = 0;
    for (bool more = tree.move_first(nullptr, row, path); more; more = tree.next(nullptr, row, path, false))
        ASSERT_EQ(pair_of(*row), rows[seen++]);
    ASSERT_EQ(seen, rows.size());
    for (const std::size_t target : {std::size_t{0}, std::size_t{199}, std::size_t{100}, std::size_t{3}, std::size_t{197}}) {
        SCOPED_TRACE(target);
        row_t key(layout, nullptr);
        layout.set_int(key, 0, rows[target].first);
        layout.set_count(key, 1);
        const bool sought = tree.seek(nullptr, key, path);
        layout.clear_row(key);
        ASSERT_TRUE(sought);
        for (std::size_t i = target; i < rows.size(); ++i) {
            ASSERT_TRUE(tree.next(nullptr, row, path, false));
            ASSERT_EQ(pair_of(*row), rows[i]);
        }
        EXPECT_FALSE(tree.next(nullptr, row, path, false));
    }
    tree.release_path(nullptr, path);
    EXPECT_TRUE(nothing_pinned());
}

// Emptying a tree writes its new empty root before it frees a page: when that write fails (a
// full disk here), the tree still stands on every page it had, in the transaction and after
// its commit, instead of naming pages already given back.
TEST_F(BTreeAudit36, ClearWhoseEmptyRootCannotBeWrittenKeepsTheTreeWhole)
{
    std::vector<pair_t> rows;
    for (std::int64_t i = 0; i < 120; ++i)
        rows.emplace_back(i * 7, i % 4);
    commit_tree("clear.kvd", rows, 4, 1);
    const auto pages_in_use = [&] {
        const BitString& free = schema_->get_storage()->free_map();
        std::set<std::int64_t> used;
        for (std::int64_t i = free.find_first(false); i >= 0; i = free.find_next(i, false))
            used.insert(i);
        return used;
    };
    const std::set<std::int64_t> used = pages_in_use();
    server_trx_t* trx = schema_->begin_trx(nullptr);
    {
        const auto page_size = static_cast<rlim_t>(schema_->get_storage()->page_size());
        storage_test::file_size_limit_t full(static_cast<rlim_t>(schema_->get_storage()->page_limit()) * page_size);
        std::string raised;
        try {
            handle(trx).clear(trx);
        } catch (const char* text) {
            raised = text;
        }
        EXPECT_FALSE(raised.empty());
    }
    EXPECT_EQ(scan(trx), rows);
    ASSERT_TRUE(schema_->commit_trx(trx));
    EXPECT_EQ(scan(), rows);
    EXPECT_EQ(pages_in_use(), used);
    reopen();
    EXPECT_EQ(scan(), rows);
    EXPECT_TRUE(nothing_pinned());
}

}  // namespace
