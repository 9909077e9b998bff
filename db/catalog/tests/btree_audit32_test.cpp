// Tree handles, stored nodes and bulk building, third look: the bounds a stored tree is read
// within (a node's entry count, the levels of a cursor path, the page numbers of roots and
// children) at their last valid value and one past it, and the order bulk building keeps over runs
// of several levels and for rows that compare equal.
#include "column_tree_support.h"

#include "db/catalog/btree_codec.h"
#include "db/catalog/btree_node_format.h"
#include "db/catalog/bulk_build.h"
#include "db/catalog/catalog_node.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/node_reader.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;
using namespace catalog_test;

namespace {

using bytes_t = std::vector<std::uint8_t>;

// Keeps every node the builder writes, in order, and numbers the pages as it is told (the n-th
// write gets ids[n], later ones 1000 + n): so a node can be made that names chosen children.
class chosen_ids_sink_t final : public node_page_sink_t {
public:
    chosen_ids_sink_t(std::size_t capacity, std::vector<std::uint32_t> ids) : capacity_(capacity), ids_(std::move(ids)) {}
    std::size_t node_capacity() const override { return capacity_; }
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override
    {
        const std::size_t n = written.size();
        written.emplace_back(bytes, bytes + length);
        return n < ids_.size() ? ids_[n] : static_cast<std::uint32_t>(1000 + n);
    }
    std::vector<bytes_t> written;

private:
    std::size_t capacity_;
    std::vector<std::uint32_t> ids_;
};

struct node_deleter_t {
    void operator()(catalog_node_t* node) const { node->release(); }
};

class BTreeAudit32 : public ColumnTreeTest {
protected:
    void SetUp() override
    {
        ColumnTreeTest::SetUp();
        open();
    }

    // The nodes the builder writes for rows (first, 0), (first + 1, 0), ... in nodes of at most
    // two entries, its pages numbered by `ids`. Five rows give: leaves [0 1] [2 3] [4] (writes 0,
    // 1, 2), the level-1 nodes [0 2] (write 3) and [4] (write 4, one entry naming write 2) and the
    // level-2 root [3 4] whose separator is row 4's object id (write 5).
    std::vector<bytes_t> five_row_nodes(std::int64_t first, std::vector<std::uint32_t> ids)
    {
        catalog_tree_t& tree = handle();
        const cache_page_sink_t pages(schema_->page_cache(), nullptr);
        chosen_ids_sink_t sink(pages.node_capacity(), std::move(ids));
        std::vector<pair_t> rows;
        for (std::int64_t i = 0; i < 5; ++i)
            rows.emplace_back(first + i, 0);
        write_rows(tree, sink, rows, 2);
        EXPECT_EQ(sink.written.size(), 6u);
        return sink.written;
    }

    // Stores a node's bytes in a new page of the transaction, its level byte set to `level`.
    std::uint32_t store(server_trx_t* trx, bytes_t node, std::int32_t level)
    {
        node[btree_format::level_offset] = static_cast<std::uint8_t>(level);
        cache_page_sink_t sink(schema_->page_cache(), trx);
        return sink.write_node(node.data(), node.size());
    }
};

// A root at level 31 makes a path of all 32 levels, the most a tree has. Two chains of
// one-entry interior nodes run from it down to two leaves, so a scan crossing from the first leaf
// to the second climbs every level and descends every level again; a seek lands in either leaf,
// and a bound below the second leaf's separator stops the scan at the root.
TEST_F(BTreeAudit32, TreeOfThirtyTwoLevelsIsWalkedThroughEveryLevel)
{
    std::vector<pair_t> first_rows;
    std::vector<pair_t> second_rows;
    for (std::int64_t i = 0; i < 30; ++i)
        first_rows.emplace_back(10 + i, 100 - i);
    for (std::int64_t i = 0; i < 30; ++i)
        second_rows.emplace_back(50 + i, 7 * i);

    server_trx_t* trx = schema_->begin_trx(nullptr);
    catalog_tree_t& tree = handle(trx);
    const auto chain = [&](const std::vector<pair_t>& rows) {
        cache_page_sink_t sink(schema_->page_cache(), trx);
        std::uint32_t page = write_rows(tree, sink, rows, 4096);  // one leaf
        for (std::int32_t level = 1; level <= 30; ++level)
            page = store(trx, five_row_nodes(0, {1, 2, page})[4], level);
        return page;
    };
    const std::uint32_t first_top = chain(first_rows);
    const std::uint32_t second_top = chain(second_rows);
    // The two-entry root: its separator is the first object id of the second leaf.
    const std::uint32_t root = store(trx, five_row_nodes(46, {1, 2, 3, first_top, second_top})[5], 31);
    tree.set_root(root, trx);
    ASSERT_TRUE(schema_->commit_trx(trx));
    reopen();

    catalog_tree_t& deep = handle();
    EXPECT_EQ(deep.height(nullptr), 32);
    std::vector<pair_t> all = first_rows;
    all.insert(all.end(), second_rows.begin(), second_rows.end());
    EXPECT_EQ(scan(), all);

    const row_layout_t& layout = *deep.layout();
    row_t key(layout, nullptr);
    const struct {
        std::int64_t id;
        std::int64_t expected;  // first object id a next after the seek returns; -1: none
    } seeks[] = {{0, 10}, {39, 39}, {40, 50}, {50, 50}, {79, 79}, {80, -1}, {12, 12}};
    tree_path_t* path = nullptr;
    for (const auto& s : seeks) {
        SCOPED_TRACE(s.id);
        layout.set_int(key, 0, s.id);
        layout.set_count(key, 1);
        ASSERT_TRUE(deep.seek(nullptr, key, path));
        const row_t* row = nullptr;
        if (s.expected < 0) {
            EXPECT_FALSE(deep.next(nullptr, row, path, false));
        } else {
            ASSERT_TRUE(deep.next(nullptr, row, path, false));
            EXPECT_EQ(pair_of(*row).first, s.expected);
        }
    }

    // From the last row of the first leaf, a bound below the second leaf's separator.
    layout.set_int(key, 0, 39);
    layout.set_count(key, 1);
    ASSERT_TRUE(deep.seek(nullptr, key, path));
    const row_t* row = nullptr;
    ASSERT_TRUE(deep.next(nullptr, row, path, false));
    EXPECT_EQ(pair_of(*row).first, 39);
    layout.set_int(key, 0, 45);
    EXPECT_TRUE(deep.next_bounded(nullptr, row, path, false, key));
    EXPECT_EQ(row, nullptr) << "the subtree above the bound is not entered";
    layout.clear_row(key);
    deep.release_path(nullptr, path);
    EXPECT_TRUE(nothing_pinned());
}

// The entry count a stored node may name runs to 65,536; one more is refused before anything is
// allocated. Evenly spaced object ids and one value code in zero bits per row, so the node of
// 4,096 such rows the builder writes reads as a node of any count once its count field is
// raised.
TEST_F(BTreeAudit32, NodeOfTheMostEntriesIsReadAndOneMoreIsRefused)
{
    const row_layout_t& layout = *handle().layout();
    chosen_ids_sink_t sink(4096, {});
    node_builder_options_t options;
    options.separator_columns = 1;
    node_builder builder(layout, sink, options);
    for (std::int64_t i = 0; i < 4096; ++i) {
        row_t row(layout, nullptr);
        layout.set_int(row, 0, 10 + i);
        layout.set_int(row, 1, 5);
        builder.add(row);
        layout.clear_row(row);
    }
    builder.finish();
    ASSERT_EQ(sink.written.size(), 1u);
    const bytes_t leaf = sink.written[0];
    ASSERT_EQ(btree_format::read_count(leaf.data()), 4096);

    for (const std::int32_t count : {65535, 65536, 65537}) {
        SCOPED_TRACE(count);
        bytes_t page = leaf;
        btree_format::write_header(page.data(), count, 0);
        std::unique_ptr<catalog_node_t, node_deleter_t> node(new catalog_node_t(layout));
        if (count > btree_format::max_read_count) {
            EXPECT_EQ(raised_text([&] { node_reader::read(*node, page.data(), page.size(), 9); }),
                      "B-tree node on page 9: entry count above 65536");
            EXPECT_EQ(node->count(), 0u);
            continue;
        }
        node_reader::read(*node, page.data(), page.size(), 9);
        ASSERT_EQ(node->count(), static_cast<std::uint32_t>(count));
        for (const std::uint32_t i : {0u, 4095u, 4096u, static_cast<std::uint32_t>(count - 1)}) {
            EXPECT_EQ(pair_of(node->row(i)), pair_t(10 + i, 5)) << i;
        }
    }
}

// Gives the builder page 0 for the first leaf it writes, so that the leaf's parent names page 0
// as its child (the page ids of stored nodes are never 0).
class zero_child_sink_t final : public node_page_sink_t {
public:
    zero_child_sink_t(page_cache_t& cache, server_trx_t* trx) : real_(cache, trx) {}
    std::size_t node_capacity() const override { return real_.node_capacity(); }
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override
    {
        const std::uint32_t page = real_.write_node(bytes, length);
        if (btree_format::read_level(bytes) != 0 || lied_)
            return page;
        lied_ = true;
        return 0;
    }

private:
    cache_page_sink_t real_;
    bool lied_ = false;
};

// Page numbers a damaged file gives the walk: a root one past the file's last page, and an
// interior node naming page 0 as a child. Every read raises naming the page (the parent for
// page 0) and leaves nothing pinned; the path the failed reads made is released as usual.
TEST_F(BTreeAudit32, DamagedRootAndChildPageNumbersRaiseNamingThePage)
{
    std::vector<pair_t> rows;
    for (std::int64_t i = 0; i < 100; ++i)
        rows.emplace_back(10 + i, i);
    struct damage_t {
        const char* what;
        bool root_past_the_file;  // else the first leaf is named page 0
    };
    for (const damage_t& damage : {damage_t{"root past the file", true}, damage_t{"child page 0", false}}) {
        SCOPED_TRACE(damage.what);
        std::uint32_t parent = 0;
        {
            server_trx_t* trx = schema_->begin_trx(nullptr);
            catalog_tree_t& tree = handle(trx);
            zero_child_sink_t lying(schema_->page_cache(), trx);
            cache_page_sink_t honest(schema_->page_cache(), trx);
            parent = write_rows(tree, damage.root_past_the_file ? static_cast<node_page_sink_t&>(honest) : lying, rows, 16);
            tree.set_root(parent, trx);
            ASSERT_TRUE(schema_->commit_trx(trx));
        }
        reopen();
        std::string expected = "B-tree node on page " + std::to_string(parent) + ": child page 0";
        if (damage.root_past_the_file) {
            // The catalogue names the page just past the file's end as the root.
            const std::uint32_t limit = schema_->get_storage()->page_limit();
            descriptor().root = limit;
            expected = "B-tree node on page " + std::to_string(limit) + ": page past the end of the file";
        }
        catalog_tree_t& damaged = handle();
        const row_layout_t& layout = *damaged.layout();
        row_t key(layout, nullptr);
        layout.set_int(key, 0, 10);
        layout.set_count(key, 1);
        tree_path_t* path = nullptr;
        const row_t* row = nullptr;
        EXPECT_EQ(raised_text([&] { damaged.move_first(nullptr, row, path); }), expected);
        EXPECT_TRUE(nothing_pinned());
        EXPECT_EQ(raised_text([&] { damaged.seek(nullptr, key, path); }), expected);
        EXPECT_TRUE(nothing_pinned());
        row = &key;
        EXPECT_EQ(raised_text([&] { damaged.next(nullptr, row, path, true); }), expected);
        EXPECT_TRUE(nothing_pinned());
        damaged.release_path(nullptr, path);
        EXPECT_EQ(path, nullptr);
        if (damage.root_past_the_file) {
            EXPECT_EQ(raised_text([&] { damaged.height(nullptr); }), expected);
        } else {
            EXPECT_EQ(damaged.height(nullptr), 2) << "the root itself reads";
        }
        EXPECT_TRUE(nothing_pinned());
        layout.clear_row(key);

        // A healthy tree again for the next case.
        if (damage.root_past_the_file)
            descriptor().root = 0;
        server_trx_t* fresh = schema_->begin_trx(nullptr);
        cache_page_sink_t empty_sink(schema_->page_cache(), fresh);
        node_builder empty(*handle(fresh).layout(), empty_sink);
        handle(fresh).set_root(empty.finish(), fresh);
        ASSERT_TRUE(schema_->commit_trx(fresh));
        reopen();
    }
}

// Runs deep enough to be trees of several levels, more of them than the temporary storage's page
// buffers: every run's path stays pinned through the merge, so the buffers of a temporary storage
// must grow to hold them, and the merge still takes the rows in row order. Twenty-one runs fill
// one temporary file and start a second; what is left in memory is the last input.
TEST_F(BTreeAudit32, DeepRunsMergeInRowOrderWhileEveryRunsPathIsPinned)
{
    constexpr std::int32_t types[2] = {column_int64, column_int64};
    constexpr std::uint32_t run_limit = 3000;
    constexpr std::int64_t count = 21 * run_limit + 700;
    using rows_t = std::vector<std::pair<std::int64_t, std::int64_t>>;
    rows_t rows;
    std::uint32_t state = 7;
    for (std::int64_t i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        // Keys repeat about three times; the second column, spread over 40 bits so that a leaf
        // holds far fewer rows than a run, tells the rows apart.
        const std::int64_t key = static_cast<std::int64_t>((state >> 8) % 21000) - 10000;
        rows.emplace_back(key, static_cast<std::int64_t>((static_cast<std::uint64_t>(i) * 2654435761u) % (1ull << 40)));
    }
    // Builds the lonely index `name` from the first `n` rows in one transaction; the answer of
    // finish and the number of temporary files made.
    const auto build = [&](const char16_t* name, std::size_t n, std::uint32_t limit) {
        schema_->create_lonely_index(name, 2, types);
        server_trx_t* trx = schema_->begin_trx(nullptr);
        index_maker_t maker(*schema_, trx, nullptr, name, 2, types, u"", limit);
        for (std::size_t i = 0; i < n; ++i) {
            row_t row(maker.source_layout(), nullptr);
            maker.source_layout().set_int(row, 0, rows[i].first);
            maker.source_layout().set_int(row, 1, rows[i].second);
            EXPECT_EQ(maker.add(row), 0);
            maker.source_layout().clear_row(row);
        }
        const std::vector<std::string> spills = maker.temp_paths();
        const bool built = maker.finish();
        EXPECT_EQ(maker.failed_rows(), 0u);
        for (const std::string& spill : spills)
            EXPECT_FALSE(fs::exists(spill)) << spill;
        EXPECT_TRUE(schema_->commit_trx(trx));
        return std::make_pair(built, spills.size());
    };
    const auto height = [&](const char16_t* name) {
        tree_handle_t* tree = schema_->page_cache().get_spatial_tree(nullptr, name, 2, types, 0);
        return catalog_tree_of(*tree).height(nullptr);
    };
    ASSERT_EQ(build(u"RUN", run_limit, 0), std::make_pair(true, std::size_t{0}));
    ASSERT_GE(height(u"RUN"), 2) << "a run of this many rows is a tree of several levels";
    ASSERT_EQ(build(u"IDX", rows.size(), run_limit), std::make_pair(true, std::size_t{2}));
    reopen();

    tree_handle_t* target = schema_->page_cache().get_spatial_tree(nullptr, u"IDX", 2, types, 0);
    const row_layout_t& layout = *target->layout();
    rows_t seen;
    {
        tree_row_source_t source(*target, nullptr);
        while (const row_t* row = source.next()) {
            std::int64_t* key = nullptr;
            std::int64_t* id = nullptr;
            ASSERT_TRUE(layout.get_int(*row, 0, &key) && layout.get_int(*row, 1, &id));
            seen.emplace_back(*key, *id);
        }
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(seen, rows);
    EXPECT_TRUE(nothing_pinned());
}

// Rows that compare equal yet can be told apart: a real column orders +0.0 and -0.0 as equal, and
// the stored column keeps the sign. Equal rows leave the build in the order they were added: a
// run's sort keeps the order of its rows, the merge takes the earlier run first (across the two
// temporary files too), and the rows still in memory come last. Without a spill the one sort
// keeps that order alone.
TEST_F(BTreeAudit32, EqualRowsLeaveTheBuildInTheOrderTheyWereAdded)
{
    constexpr std::int32_t types[2] = {column_int64, column_double};
    struct build_case_t {
        const char16_t* name;
        std::uint32_t run_limit;
        std::uint32_t files;
    };
    for (const build_case_t& c : {build_case_t{u"SPILLED", 4, 2}, build_case_t{u"IN_MEMORY", 0, 0}}) {
        SCOPED_TRACE(c.run_limit);
        // 90 rows: 22 runs of 4 (20 in the first file, 2 in the second) and 2 rows in memory.
        // Each key comes twice in a row, so equal rows meet within a run, across runs and files,
        // and between the runs and memory.
        std::vector<std::pair<std::int64_t, bool>> added;  // (key, negative zero)
        std::uint32_t state = 3;
        for (std::int64_t i = 0; i < 90; ++i) {
            state = state * 1103515245u + 12345u;
            added.emplace_back((i / 2) % 5, (state >> 16) % 2 == 1);
        }
        schema_->create_lonely_index(c.name, 2, types);
        server_trx_t* trx = schema_->begin_trx(nullptr);
        {
            index_maker_t maker(*schema_, trx, nullptr, c.name, 2, types, u"", c.run_limit);
            for (const auto& [key, negative] : added) {
                row_t row(maker.source_layout(), nullptr);
                maker.source_layout().set_int(row, 0, key);
                maker.source_layout().set_double(row, 1, negative ? -0.0 : 0.0);
                ASSERT_EQ(maker.add(row), 0);
                maker.source_layout().clear_row(row);
            }
            EXPECT_EQ(maker.temp_files(), c.files);
            ASSERT_TRUE(maker.finish()) << maker.error();
        }
        ASSERT_TRUE(schema_->commit_trx(trx));

        std::vector<std::pair<std::int64_t, bool>> expected = added;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        tree_handle_t* target = schema_->page_cache().get_spatial_tree(nullptr, c.name, 2, types, 0);
        const row_layout_t& layout = *target->layout();
        std::vector<std::pair<std::int64_t, bool>> seen;
        tree_row_source_t rows(*target, nullptr);
        while (const row_t* row = rows.next()) {
            std::int64_t* key = nullptr;
            real_slot_t* value = nullptr;
            ASSERT_TRUE(layout.get_int(*row, 0, &key) && layout.get_double(*row, 1, &value));
            ASSERT_EQ(value->value, 0.0);
            seen.emplace_back(*key, std::signbit(value->value));
        }
        EXPECT_EQ(seen, expected);
    }
}

// A bounded step enters the next subtree unless its separator lies above the bound: a bound
// equal to the separator enters it (the subtree may hold rows equal to the bound), one below it
// stops with a null row. The path stands on the last row of the first leaf each time.
TEST_F(BTreeAudit32, BoundedStepEntersASubtreeWhoseSeparatorEqualsTheBound)
{
    std::vector<pair_t> rows;
    for (std::int64_t i = 0; i < 64; ++i)
        rows.emplace_back(10 + i, 5 * i);  // leaves of 8 rows: the second starts at object id 18
    {
        server_trx_t* trx = schema_->begin_trx(nullptr);
        catalog_tree_t& tree = handle(trx);
        cache_page_sink_t sink(schema_->page_cache(), trx);
        tree.set_root(write_rows(tree, sink, rows, 8), trx);
        ASSERT_TRUE(schema_->commit_trx(trx));
    }
    reopen();
    catalog_tree_t& tree = handle();
    ASSERT_EQ(tree.height(nullptr), 2);
    const row_layout_t& layout = *tree.layout();
    const struct {
        std::int64_t bound;
        std::int64_t next;  // object id of the row the bounded step returns; -1: a null row
    } cases[] = {{17, -1}, {18, 18}, {19, 18}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        row_t key(layout, nullptr);
        layout.set_int(key, 0, 17);
        layout.set_count(key, 1);
        tree_path_t* path = nullptr;
        const row_t* row = nullptr;
        ASSERT_TRUE(tree.seek(nullptr, key, path));
        ASSERT_TRUE(tree.next(nullptr, row, path, false));
        ASSERT_EQ(pair_of(*row), rows[7]);
        layout.set_int(key, 0, c.bound);
        EXPECT_TRUE(tree.next_bounded(nullptr, row, path, false, key));
        if (c.next < 0) {
            EXPECT_EQ(row, nullptr);
        } else {
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(pair_of(*row), rows[static_cast<std::size_t>(c.next - 10)]);
        }
        tree.release_path(nullptr, path);
        layout.clear_row(key);
    }
    EXPECT_TRUE(nothing_pinned());
}

}  // namespace
