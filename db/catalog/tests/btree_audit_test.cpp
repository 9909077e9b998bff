// Tree handles in a real storage, second look: what a refused change leaves behind, and the
// cases of the walks and the bulk builder that the other tree tests leave out.
#include "column_tree_support.h"

#include "db/catalog/btree_codec.h"
#include "db/catalog/bulk_build.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;
using namespace catalog_test;

namespace {

constexpr std::int32_t index_types[2] = {column_int64, column_int64};

class BTreeAudit : public ColumnTreeTest {
protected:
    void SetUp() override
    {
        ColumnTreeTest::SetUp();
        open();
    }

    // Writes the rows (in row order) as a column tree of nodes of at most `max_entries` and
    // roots the tree on it in the transaction.
    void root_on(server_trx_t* trx, const std::vector<pair_t>& rows, std::uint32_t max_entries,
                 std::uint32_t separator_columns = 1)
    {
        catalog_tree_t& tree = handle(trx);
        cache_page_sink_t sink(schema_->page_cache(), trx);
        tree.set_root(write_rows(tree, sink, rows, max_entries, separator_columns), trx);
    }

    // The rows' tree committed, checkpointed and read again from the file.
    void commit_tree(const std::vector<pair_t>& rows, std::uint32_t max_entries, std::uint32_t separator_columns = 1)
    {
        server_trx_t* build = schema_->begin_trx(nullptr);
        root_on(build, rows, max_entries, separator_columns);
        ASSERT_TRUE(schema_->commit_trx(build));
        reopen();
    }

    // Rows (k, -k) for k from `from` on into the lonely index "IDX" (index_types) by a bulk
    // build in the transaction, spilled in runs of `run_limit` rows (0: none); finish's answer
    // and reason. The build's temporary files are gone afterwards.
    std::pair<bool, std::string> fill_index(server_trx_t* trx, std::int64_t from, std::int64_t count,
                                            std::uint32_t run_limit = 0)
    {
        index_maker_t maker(*schema_, trx, nullptr, u"IDX", 2, index_types, u"", run_limit);
        for (std::int64_t k = from; k < from + count; ++k) {
            row_t row(maker.source_layout(), nullptr);
            maker.source_layout().set_int(row, 0, k);
            maker.source_layout().set_int(row, 1, -k);
            EXPECT_EQ(maker.add(row), 0);
            maker.source_layout().clear_row(row);
        }
        EXPECT_EQ(maker.temp_files(), run_limit == 0 ? 0u : 1u);
        const std::vector<std::string> spills = maker.temp_paths();
        const bool built = maker.finish();
        for (const std::string& spill : spills)
            EXPECT_FALSE(fs::exists(spill)) << spill;
        return {built, maker.error()};
    }

    std::set<std::int64_t> pages_in_use()
    {
        const BitString& free = schema_->get_storage()->free_map();
        std::set<std::int64_t> used;
        for (std::int64_t i = free.find_first(false); i >= 0; i = free.find_next(i, false))
            used.insert(i);
        return used;
    }
};

std::vector<pair_t> rows_of(std::size_t n, std::int64_t value)
{
    std::vector<pair_t> rows;
    for (std::size_t i = 0; i < n; ++i)
        rows.emplace_back(static_cast<std::int64_t>(3 * i + 10), value + static_cast<std::int64_t>(i % 7));
    return rows;
}

// While one transaction roots a tree anew, another may not empty it: the refusal comes before
// anything is freed or written, so the second transaction commits nothing, and the committed
// tree keeps every page it stands on once the first transaction rolls back.
TEST_F(BTreeAudit, ClearRefusedForAnotherTransactionsTreeFreesNothing)
{
    const std::vector<pair_t> rows = rows_of(1000, 100);
    commit_tree(rows, 16);
    const std::set<std::int64_t> used = pages_in_use();

    server_trx_t* owner = schema_->begin_trx(nullptr);
    root_on(owner, rows_of(40, -100), 16);
    server_trx_t* other = schema_->begin_trx(nullptr);
    EXPECT_EQ(raised_text([&] { handle(other).clear(other); }), "tree changed by another transaction");
    EXPECT_EQ(other->touched_count(), 0u) << "nothing freed or written for the refused change";
    EXPECT_TRUE(schema_->commit_trx(other));
    EXPECT_TRUE(schema_->rollback_trx(owner));
    EXPECT_TRUE(schema_->checkpoint());
    EXPECT_EQ(pages_in_use(), used);

    // Pages the free map handed out again would be overwritten by the next tree written.
    reopen();
    EXPECT_EQ(scan(), rows);
}

// A reader's path keeps the nodes it pinned while a transaction empties the tree: freeing a page
// takes the pin of the walk that frees it, never the reader's, so the reader goes on through
// the committed tree it started in.
TEST_F(BTreeAudit, PathKeepsItsNodesWhileATransactionClearsTheTree)
{
    const std::vector<pair_t> rows = rows_of(600, 7);
    commit_tree(rows, 16);
    catalog_tree_t& tree = handle();
    ASSERT_EQ(tree.height(nullptr), 3);
    const row_layout_t& layout = *tree.layout();
    const auto id_of = [&](const row_t& row) {
        std::int64_t* id = nullptr;
        return layout.get_int(row, 0, &id) && id != nullptr ? *id : -1;
    };
    for (const bool with_trx : {true, false}) {
        SCOPED_TRACE(with_trx ? "in a transaction" : "without one");
        tree_path_t* path = nullptr;
        const row_t* row = nullptr;
        ASSERT_TRUE(tree.move_first(nullptr, row, path));
        std::vector<std::int64_t> seen = {id_of(*row)};
        server_trx_t* trx = with_trx ? schema_->begin_trx(nullptr) : nullptr;
        EXPECT_TRUE(tree.clear(trx));
        // The rest of the first leaf, as it stood.
        for (int i = 0; i < 10 && tree.next(nullptr, row, path, false); ++i)
            seen.push_back(id_of(*row));
        tree.release_path(nullptr, path);
        std::vector<std::int64_t> expected;
        for (std::size_t i = 0; i < seen.size(); ++i)
            expected.push_back(rows[i].first);
        EXPECT_EQ(seen, expected);
        if (trx != nullptr) {
            EXPECT_TRUE(schema_->rollback_trx(trx));
        }
        EXPECT_TRUE(nothing_pinned());
    }
    EXPECT_EQ(scan(), std::vector<pair_t>{});
}

// A bulk build into a target that holds rows gives the old tree's pages back in its
// transaction; a reader's path over the committed tree keeps the nodes it holds, root included.
TEST_F(BTreeAudit, PathKeepsItsNodesWhileABulkBuildReplacesTheTree)
{
    schema_->create_lonely_index(u"IDX", 2, index_types);
    server_trx_t* first = schema_->begin_trx(nullptr);
    ASSERT_TRUE(fill_index(first, 0, 5000).first);
    ASSERT_TRUE(schema_->commit_trx(first));

    tree_handle_t* target = schema_->page_cache().get_spatial_tree(nullptr, u"IDX", 2, index_types, 0);
    catalog_tree_t& tree = catalog_tree_of(*target);
    ASSERT_GE(tree.height(nullptr), 2);
    tree_path_t* path = nullptr;
    const row_t* row = nullptr;
    ASSERT_TRUE(tree.move_first(nullptr, row, path));
    server_trx_t* second = schema_->begin_trx(nullptr);
    ASSERT_TRUE(fill_index(second, 5000, 10).first);
    std::vector<std::int64_t> seen;
    const row_layout_t& layout = *tree.layout();
    do {
        std::int64_t* k = nullptr;
        seen.push_back(layout.get_int(*row, 0, &k) && k != nullptr ? *k : -1);
    } while (seen.size() < 5 && tree.next(nullptr, row, path, false));
    tree.release_path(nullptr, path);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(schema_->commit_trx(second));
    EXPECT_TRUE(nothing_pinned());
}


// A tree that has no root yet (a new table's column) answers every read as empty: no first
// entry, no seek, no next, height 0; clearing it is false and a write is refused.
TEST_F(BTreeAudit, TreeWithoutARootReadsAsEmpty)
{
    ASSERT_EQ(descriptor().root, 0u);
    catalog_tree_t& tree = handle();
    const row_layout_t& layout = *tree.layout();
    row_t key(layout, nullptr);
    layout.set_int(key, 0, 10);
    layout.set_count(key, 1);
    tree_path_t* path = nullptr;
    const row_t* row = &key;
    EXPECT_FALSE(tree.seek(nullptr, key, path));
    EXPECT_FALSE(tree.next(nullptr, row, path, false));
    row = &key;
    EXPECT_FALSE(tree.next_bounded(nullptr, row, path, true, key));
    row = nullptr;
    EXPECT_FALSE(tree.next(nullptr, row, path, true));
    EXPECT_FALSE(tree.move_first(nullptr, row, path));
    tree.release_path(nullptr, path);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(tree.height(nullptr), 0);
    EXPECT_EQ(tree.insert(nullptr, key, nullptr), -1);
    EXPECT_FALSE(tree.clear(nullptr));
    EXPECT_EQ(descriptor().root, 0u);
    layout.clear_row(key);
    EXPECT_TRUE(nothing_pinned());
}


// A bulk build into a tree another transaction is rooting anew fails honestly: finish is false
// with the reason, the pages the build wrote are given back, and the committed tree is whole.
TEST_F(BTreeAudit, BulkBuildIntoAnotherTransactionsTreeLeavesNothingBehind)
{
    schema_->create_lonely_index(u"IDX", 2, index_types);
    server_trx_t* first = schema_->begin_trx(nullptr);
    ASSERT_TRUE(fill_index(first, 0, 3000).first);
    ASSERT_TRUE(schema_->commit_trx(first));
    ASSERT_TRUE(schema_->checkpoint());
    const std::set<std::int64_t> used = pages_in_use();

    server_trx_t* owner = schema_->begin_trx(nullptr);
    ASSERT_TRUE(fill_index(owner, 3000, 10).first);
    for (const std::uint32_t run_limit : {0u, 1000u}) {
        SCOPED_TRACE(run_limit);
        server_trx_t* other = schema_->begin_trx(nullptr);
        EXPECT_EQ(fill_index(other, 5000, 2000, run_limit),
                  std::make_pair(false, std::string("tree changed by another transaction")));
        EXPECT_EQ(other->touched_count(), 0u);
        EXPECT_TRUE(schema_->commit_trx(other));
    }
    EXPECT_TRUE(schema_->rollback_trx(owner));
    EXPECT_TRUE(schema_->checkpoint());
    EXPECT_EQ(pages_in_use(), used);
    tree_handle_t* target = schema_->page_cache().get_spatial_tree(nullptr, u"IDX", 2, index_types, 0);
    tree_row_source_t rows(*target, nullptr);
    std::int64_t n = 0;
    const row_layout_t& layout = *target->layout();
    while (const row_t* row = rows.next()) {
        std::int64_t* k = nullptr;
        EXPECT_TRUE(layout.get_int(*row, 0, &k) && k != nullptr && *k == n);
        ++n;
    }
    EXPECT_EQ(n, 3000);
    EXPECT_TRUE(nothing_pinned());
}

// Rows sharing their first column across node boundaries, as in a key index (whole rows as
// separators; a column tree's object ids are unique): a key of that column alone orders before
// all of them, so a seek lands before the first of them even when they began in an earlier leaf;
// a whole row lands before that row. One path serves every seek, within the current leaf and
// across it.
TEST_F(BTreeAudit, SeeksFindTheFirstOfRowsSharingAKeyAcrossLeaves)
{
    std::vector<pair_t> rows;
    for (std::int64_t id = 0; id < 60; ++id)
        for (std::int64_t v = 0; v < 7; ++v)
            rows.emplace_back(id, v);
    commit_tree(rows, 8, 0);
    catalog_tree_t& tree = handle();
    ASSERT_EQ(tree.height(nullptr), 3);
    const row_layout_t& layout = *tree.layout();
    struct probe_t {
        std::int64_t id;
        std::int64_t value;  // -1: the key holds the first column only
    };
    std::vector<probe_t> probes;
    for (std::int64_t id : {0, 1, 8, 9, 23, 59, 58, 30, 31})
        for (std::int64_t v : {-1, 0, 3, 6})
            probes.push_back({id, v});
    tree_path_t* path = nullptr;
    for (const probe_t& p : probes) {
        SCOPED_TRACE(std::to_string(p.id) + "/" + std::to_string(p.value));
        row_t key(layout, nullptr);
        layout.set_int(key, 0, p.id);
        if (p.value >= 0)
            layout.set_int(key, 1, p.value);
        else
            layout.set_count(key, 1);
        ASSERT_TRUE(tree.seek(nullptr, key, path));
        layout.clear_row(key);
        const auto first = static_cast<std::size_t>(p.id * 7 + std::max<std::int64_t>(p.value, 0));
        for (std::size_t i = first; i < std::min(rows.size(), first + 10); ++i) {
            const row_t* row = nullptr;
            ASSERT_TRUE(tree.next(nullptr, row, path, false));
            EXPECT_EQ(pair_of(*row), rows[i]);
        }
    }
    tree.release_path(nullptr, path);
    EXPECT_TRUE(nothing_pinned());
}

}  // namespace
