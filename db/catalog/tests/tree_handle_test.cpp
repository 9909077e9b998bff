// Trees in a real storage: built with the node builder through the page cache, rooted with
// set_root in a transaction, committed, checkpointed, reopened, and read through the tree
// handle's walks against a sorted copy of their rows, on both storage kinds with and without a
// page key.
#include "column_tree_support.h"

#include "db/catalog/btree_codec.h"
#include "db/catalog/btree_node_format.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/tree_scan.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"
#include "db/storage/storage_format.h"

#include <algorithm>
#include <functional>
#include <utility>

using namespace kvd;
using namespace catalog_test;

namespace {

struct storage_case_t {
    int kind;
    bool keyed;
};

class TreeHandle : public ColumnTreeTest, public testing::WithParamInterface<storage_case_t> {
protected:
    int storage_kind() const override { return GetParam().kind; }
    const std::string* page_key() const override { return GetParam().keyed ? &key_ : nullptr; }

    // Builds the tree of the rows (in row order) in a transaction and commits it; returns the
    // root page.
    // With `pages`, the count of pages the tree took.
    std::uint32_t build(const std::vector<pair_t>& rows, std::uint32_t max_entries = 4096,
                        std::uint64_t* pages = nullptr)
    {
        server_trx_t* trx = schema_->begin_trx(nullptr);
        const std::uint32_t committed = descriptor().root;
        catalog_tree_t& tree = handle(trx);
        cache_page_sink_t sink(schema_->page_cache(), trx);
        const std::uint32_t root = write_rows(tree, sink, rows, max_entries);
        if (pages != nullptr)
            *pages = sink.pages();
        tree.set_root(root, trx);
        EXPECT_EQ(descriptor().root, committed) << "the committed root changes at commit only";
        EXPECT_EQ(tree.visible_root(trx), root);
        EXPECT_TRUE(schema_->commit_trx(trx));
        EXPECT_EQ(descriptor().root, root);
        return root;
    }

    // A key of the object id alone: it orders just before every row of that id.
    struct key_t {
        key_t(const row_layout_t& layout, std::int64_t id) : layout_(layout), row(layout, nullptr)
        {
            layout_.set_int(row, 0, id);
            layout_.set_count(row, 1);
        }
        ~key_t() { layout_.clear_row(row); }
        const row_layout_t& layout_;
        row_t row;
    };

    std::string key_ = "page key of the map";
};

// Rows of ascending object ids with values that do not follow them.
std::vector<pair_t> rows_of(std::size_t n)
{
    std::vector<pair_t> rows;
    for (std::size_t i = 0; i < n; ++i)
        rows.emplace_back(static_cast<std::int64_t>(3 * i + 10),
                          static_cast<std::int64_t>((i * 2654435761u) % 100000) - 50000);
    return rows;
}

struct shape_case_t {
    std::size_t rows;
    std::uint32_t max_entries;
    std::int32_t height;
};

// One leaf; two levels; four levels (nodes of 8 entries); one more leaf than fills the first
// interior node, which gives a root over an interior node of one entry.
const shape_case_t shapes[] = {{3, 4096, 1}, {1000, 64, 2}, {1200, 8, 4}, {257, 16, 3}};

TEST_P(TreeHandle, TreesComeBackAfterCommitCheckpointAndReopen)
{
    open();
    for (const shape_case_t& shape : shapes) {
        SCOPED_TRACE(shape.rows);
        const std::vector<pair_t> rows = rows_of(shape.rows);
        build(rows, shape.max_entries);
        reopen();
        EXPECT_EQ(handle().height(nullptr), shape.height);
        EXPECT_EQ(scan(), rows);
        // Cleared for the next shape.
        EXPECT_TRUE(handle().clear(nullptr));
        EXPECT_EQ(scan(), std::vector<pair_t>{});
    }
}

TEST_P(TreeHandle, EmptyTreeRootHoldsTheEmptyNode)
{
    open();
    const std::uint32_t root = build({});
    reopen();
    EXPECT_EQ(handle().height(nullptr), 1);
    EXPECT_EQ(scan(), std::vector<pair_t>{});
    // A plain node page: type 0 with bit 31 clear, 5 bytes used, count 0 and level 0.
    std::vector<std::uint8_t> page(static_cast<std::size_t>(schema_->get_storage()->page_size()));
    ASSERT_EQ(schema_->get_storage()->read_page(root, page.data()), 0);
    std::uint32_t word0 = 0, used = 0;
    std::memcpy(&word0, page.data(), 4);
    std::memcpy(&used, page.data() + 4, 4);
    EXPECT_EQ(word0, 0u);
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(page.begin() + 16, page.begin() + 21), std::vector<std::uint8_t>(5, 0));
}

// The first row whose object id is not below the id, or rows.end().
std::vector<pair_t>::const_iterator first_at(const std::vector<pair_t>& rows, std::int64_t id)
{
    return std::lower_bound(rows.begin(), rows.end(), id, [](const pair_t& r, std::int64_t k) { return r.first < k; });
}

TEST_P(TreeHandle, SeeksLandBeforeTheFirstRowNotBelowTheKey)
{
    open();
    // Four levels; and three whose second interior node has a single entry.
    for (const shape_case_t& shape : {shapes[2], shapes[3]}) {
        SCOPED_TRACE(shape.rows);
        const std::vector<pair_t> rows = rows_of(shape.rows);
        build(rows, shape.max_entries);
        reopen();
        catalog_tree_t& tree = handle();
        const row_layout_t& layout = *tree.layout();
        const std::int64_t last = rows.back().first;
        tree_path_t* path = nullptr;
        // Below, equal to, between and above the rows, then probes that jump about, all on one
        // path (within the current leaf, to a neighbour, far away).
        std::vector<std::int64_t> probes = {0, 10, 11, 13, last, last + 1, 1 << 30, 10, last};
        std::uint32_t state = 12345;
        for (int i = 0; i < 200; ++i) {
            state = state * 1103515245u + 12345u;
            probes.push_back(static_cast<std::int64_t>((state >> 8) % static_cast<std::uint32_t>(last + 20)));
        }
        for (const std::int64_t id : probes) {
            SCOPED_TRACE(id);
            key_t key(layout, id);
            ASSERT_TRUE(tree.seek(nullptr, key.row, path));
            const row_t* row = nullptr;
            const auto expected = first_at(rows, id);
            if (expected == rows.end()) {
                EXPECT_FALSE(tree.next(nullptr, row, path, false));
                continue;
            }
            ASSERT_TRUE(tree.next(nullptr, row, path, false));
            EXPECT_EQ(pair_of(*row), *expected);
            // The next few follow in order.
            for (auto it = expected + 1; it != rows.end() && it != expected + 20; ++it) {
                ASSERT_TRUE(tree.next(nullptr, row, path, false));
                EXPECT_EQ(pair_of(*row), *it);
            }
        }
        tree.release_path(nullptr, path);
        EXPECT_TRUE(nothing_pinned());
    }
}

TEST_P(TreeHandle, NextWithoutAPathOrWithReseekStartsAtTheGivenRow)
{
    open();
    const std::vector<pair_t> rows = rows_of(1000);
    build(rows, 32);
    reopen();
    catalog_tree_t& tree = handle();
    key_t key(*tree.layout(), 3 * 500 + 10);
    const row_t* row = &key.row;
    tree_path_t* path = nullptr;
    ASSERT_TRUE(tree.next(nullptr, row, path, false));
    EXPECT_EQ(pair_of(*row), rows[500]);
    // Reseeking to the row just returned steps past it.
    ASSERT_TRUE(tree.next(nullptr, row, path, true));
    EXPECT_EQ(pair_of(*row), rows[500]) << "seek lands before the equal row, next returns it";
    key_t back(*tree.layout(), 10);
    row = &back.row;
    ASSERT_TRUE(tree.next(nullptr, row, path, true));
    EXPECT_EQ(pair_of(*row), rows[0]);
    // Walked to the end, the path holds nothing pinned and stays at its end.
    std::size_t seen = 1;
    while (tree.next(nullptr, row, path, false))
        ++seen;
    EXPECT_EQ(seen, rows.size());
    EXPECT_TRUE(nothing_pinned());
    EXPECT_FALSE(tree.next(nullptr, row, path, false));
    tree.release_path(nullptr, path);
}

TEST_P(TreeHandle, BoundedNextStopsWithANullRowBeforeASubtreeAboveTheBound)
{
    open();
    const std::vector<pair_t> rows = rows_of(600);
    build(rows, 8);
    reopen();
    catalog_tree_t& tree = handle();
    for (const std::int64_t bound_id : {std::int64_t{10}, std::int64_t{3 * 300 + 10}, std::int64_t{3 * 599 + 11}}) {
        SCOPED_TRACE(bound_id);
        key_t bound(*tree.layout(), bound_id);
        key_t start(*tree.layout(), 0);
        const row_t* row = &start.row;
        tree_path_t* path = nullptr;
        std::vector<pair_t> seen;
        bool more = tree.next_bounded(nullptr, row, path, false, bound.row);
        while (more && row != nullptr) {
            seen.push_back(pair_of(*row));
            more = tree.next_bounded(nullptr, row, path, false, bound.row);
        }
        // Every row up to the bound, and at most the rest of the bound's leaf beyond it.
        const auto last = first_at(rows, bound_id + 1);
        ASSERT_GE(seen.size(), static_cast<std::size_t>(last - rows.begin()));
        EXPECT_EQ(seen, std::vector<pair_t>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(seen.size())));
        EXPECT_LE(seen.size(), static_cast<std::size_t>(last - rows.begin()) + 8);
        if (last == rows.end()) {
            EXPECT_FALSE(more) << "past every subtree the scan simply ends";
        } else {
            EXPECT_TRUE(more);
            EXPECT_EQ(row, nullptr);
            // The path stopped with its slot on the subtree above the bound and nothing pinned
            // below it; a reseek into that subtree pins its nodes again.
            const pair_t& following = rows[seen.size()];
            key_t again(*tree.layout(), following.first);
            row = &again.row;
            ASSERT_TRUE(tree.next(nullptr, row, path, true));
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(pair_of(*row), following);
        }
        tree.release_path(nullptr, path);
        EXPECT_TRUE(nothing_pinned());
    }
}

TEST_P(TreeHandle, WritesFailAndChangeNothing)
{
    open();
    const std::vector<pair_t> rows = rows_of(300);
    const std::uint32_t root = build(rows, 16);
    catalog_tree_t& tree = handle();
    key_t key(*tree.layout(), 11);
    row_t row(*tree.layout(), nullptr);
    tree.layout()->set_int(row, 0, 11);
    tree.layout()->set_int(row, 1, 5);
    server_trx_t* trx = schema_->begin_trx(nullptr);
    EXPECT_EQ(tree.insert(trx, row, nullptr), -1);
    EXPECT_EQ(tree.insert_key(trx, key.row, 1, nullptr), -1);
    EXPECT_EQ(tree.remove(trx, key.row, nullptr), -1);
    EXPECT_EQ(trx->touched_count(), 0u);
    EXPECT_TRUE(schema_->commit_trx(trx));
    tree.layout()->clear_row(row);
    EXPECT_EQ(descriptor().root, root);
    EXPECT_EQ(scan(), rows);
    EXPECT_TRUE(nothing_pinned());
}

std::size_t free_pages(const storage& store)
{
    std::size_t n = 0;
    for (std::int64_t i = store.free_map().find_first(true); i >= 0; i = store.free_map().find_next(i, true))
        ++n;
    return n;
}

TEST_P(TreeHandle, DroppingATreeFreesEveryPageOfIt)
{
    open();
    std::uint64_t pages = 0;
    build(rows_of(1000), 16, &pages);
    reopen();
    ASSERT_EQ(handle().height(nullptr), 3);
    const std::size_t before = free_pages(*schema_->get_storage());
    tree_handle_t* tree = &handle();
    schema_->page_cache().drop_tree(tree, nullptr);
    EXPECT_EQ(free_pages(*schema_->get_storage()), before + pages);
    EXPECT_TRUE(nothing_pinned());
}

TEST_P(TreeHandle, ASecondHandleUnderOneRootIsRefused)
{
    open();
    build(rows_of(10));
    catalog_tree_t& tree = handle();
    catalog_tree_t second(descriptor(), tree.layout(), schema_->page_cache(), false, btree_node_codec());
    EXPECT_EQ(raised_text([&] { schema_->page_cache().enrol_tree(second, descriptor().root); }),
              "Tree duplicate in ctor");
    EXPECT_EQ(descriptor().handle, &tree);
}

TEST_P(TreeHandle, RootChangesFollowTheirTransaction)
{
    open();
    const std::vector<pair_t> first = rows_of(50);
    const std::uint32_t root = build(first);
    // A rolled-back build leaves the committed tree, registered as before.
    server_trx_t* trx = schema_->begin_trx(nullptr);
    catalog_tree_t& tree = handle(trx);
    cache_page_sink_t sink(schema_->page_cache(), trx);
    node_builder builder(*tree.layout(), sink);
    tree.set_root(builder.finish(), trx);
    EXPECT_EQ(scan(trx), std::vector<pair_t>{});
    EXPECT_EQ(scan(nullptr), first) << "other readers keep the committed tree";
    // Another transaction may not change the tree meanwhile.
    server_trx_t* other = schema_->begin_trx(nullptr);
    EXPECT_EQ(raised_text([&] { tree.set_root(root, other); }), "tree changed by another transaction");
    EXPECT_TRUE(schema_->rollback_trx(other));
    EXPECT_TRUE(schema_->rollback_trx(trx));
    EXPECT_EQ(descriptor().root, root);
    EXPECT_EQ(schema_->page_cache().find_tree(root), &handle());
    reopen();
    EXPECT_EQ(scan(), first);
}

TEST_P(TreeHandle, SeekAfterTheRootChangedReadsTheNewTreeNotTheLeafThePathHolds)
{
    open();
    const std::vector<pair_t> first = rows_of(50);
    build(first);
    server_trx_t* trx = schema_->begin_trx(nullptr);
    catalog_tree_t& tree = handle(trx);
    // The path holds the committed tree's one leaf, which covers the key below.
    tree_path_t* path = nullptr;
    key_t key(*tree.layout(), first[20].first);
    ASSERT_TRUE(tree.seek(trx, key.row, path));
    // The transaction roots the tree anew: the same ids with other values.
    std::vector<pair_t> second = first;
    for (pair_t& r : second)
        r.second = -r.first;
    cache_page_sink_t sink(schema_->page_cache(), trx);
    tree.set_root(write_rows(tree, sink, second, 4096), trx);
    ASSERT_TRUE(tree.seek(trx, key.row, path));
    const row_t* row = nullptr;
    ASSERT_TRUE(tree.next(trx, row, path, false));
    EXPECT_EQ(pair_of(*row), second[20]);
    tree.release_path(trx, path);
    EXPECT_TRUE(schema_->rollback_trx(trx));
    EXPECT_TRUE(nothing_pinned());
}

// Writes the builder's nodes as real pages but gives the builder another page id for the first
// node written at one level, so that its parent names that page as the child.
class lying_sink_t final : public node_page_sink_t {
public:
    lying_sink_t(page_cache_t& cache, server_trx_t* trx, std::int32_t level, std::function<std::uint32_t()> lie)
        : real_(cache, trx), level_(level), lie_(std::move(lie))
    {
    }
    std::size_t node_capacity() const override { return real_.node_capacity(); }
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override
    {
        const std::uint32_t page = real_.write_node(bytes, length);
        const std::int32_t level = btree_format::read_level(bytes);
        if (level == 0 && first_leaf == 0)
            first_leaf = page;
        if (level != level_ || lied_)
            return page;
        lied_ = true;
        return lie_();
    }
    std::uint32_t first_leaf = 0;

private:
    cache_page_sink_t real_;
    std::int32_t level_;
    std::function<std::uint32_t()> lie_;
    bool lied_ = false;
};

TEST_P(TreeHandle, DamagedChildrenRaiseNamingTheirPageAndLeaveNothingPinned)
{
    open();
    const bool hash = GetParam().kind == storage_kind_hash;
    struct damage_t {
        const char* name;
        std::int32_t level;  // the level whose first node the parent misnames
        std::function<std::uint32_t(lying_sink_t&)> lie;
        std::string what;  // the text after "B-tree node on page <id>: "; empty: any
    };
    const damage_t damages[] = {
        {"a leaf where an interior node belongs", 1, [](lying_sink_t& sink) { return sink.first_leaf; },
         "level 0 where its parent wants 1"},
        {"a page past the file", 0, [](lying_sink_t&) { return 0x00FFFFF0u; }, "page past the end of the file"},
        // A number handed out but never written: a hash file has no record for it, a paged file
        // a page of zeros (deciphered into noise when keyed), refused for whatever it holds.
        {"a page never written", 0, [&](lying_sink_t&) { return schema_->get_storage()->alloc_page_number(); },
         hash ? "page cannot be read" : ""},
    };
    for (const damage_t& damage : damages) {
        SCOPED_TRACE(damage.name);
        std::uint32_t named = 0;
        {
            server_trx_t* trx = schema_->begin_trx(nullptr);
            catalog_tree_t& tree = handle(trx);
            std::unique_ptr<lying_sink_t> sink;
            sink = std::make_unique<lying_sink_t>(schema_->page_cache(), trx, damage.level, [&] {
                named = damage.lie(*sink);
                return named;
            });
            tree.set_root(write_rows(tree, *sink, rows_of(300), 16), trx);
            ASSERT_TRUE(schema_->commit_trx(trx));
        }
        reopen();

        const std::string prefix = "B-tree node on page " + std::to_string(named) + ": ";
        const auto raises = [&](const std::function<void()>& action) {
            const std::string text = raised_text(action);
            if (damage.what.empty())
                EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
            else
                EXPECT_EQ(text, prefix + damage.what);
        };
        catalog_tree_t& damaged = handle();
        tree_path_t* path = nullptr;
        const row_t* row = nullptr;
        raises([&] { damaged.move_first(nullptr, row, path); });
        EXPECT_TRUE(nothing_pinned());
        key_t key(*damaged.layout(), 10);
        raises([&] { damaged.seek(nullptr, key.row, path); });
        EXPECT_TRUE(nothing_pinned());
        row = &key.row;
        raises([&] { damaged.next(nullptr, row, path, true); });
        damaged.release_path(nullptr, path);
        raises([&] { damaged.clear(nullptr); });
        EXPECT_TRUE(nothing_pinned());
        // Healthy again for the next case.
        server_trx_t* fresh = schema_->begin_trx(nullptr);
        cache_page_sink_t empty_sink(schema_->page_cache(), fresh);
        node_builder empty(*damaged.layout(), empty_sink);
        handle(fresh).set_root(empty.finish(), fresh);
        ASSERT_TRUE(schema_->commit_trx(fresh));
    }
}

// Writes only the first node the builder hands it at each level and names that page for every
// later node of the level; interior nodes are written with their entry count raised to `count`.
// Over rows that are all equal every column codes in zero bits, so the raised count stands: each
// interior node names one child `count` times, a damaged tree whose walk would meet count^levels
// rows.
class shared_child_sink_t final : public node_page_sink_t {
public:
    shared_child_sink_t(page_cache_t& cache, server_trx_t* trx, std::int32_t count) : real_(cache, trx), count_(count)
    {
    }
    std::size_t node_capacity() const override { return real_.node_capacity(); }
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override
    {
        const std::int32_t level = btree_format::read_level(bytes);
        std::uint32_t& page = first_[level];
        if (page != 0)
            return page;
        std::vector<std::uint8_t> node(bytes, bytes + length);
        if (level > 0)
            btree_format::write_header(node.data(), count_, level);
        page = real_.write_node(node.data(), node.size());
        return page;
    }

private:
    cache_page_sink_t real_;
    std::int32_t count_;
    std::uint32_t first_[32] = {};
};

TEST_P(TreeHandle, ChildrenNamedOverAndOverRaiseInsteadOfWalkingOnAndOn)
{
    open();
    // A root naming one leaf of three rows 65,536 times: 196,608 rows from two pages (three
    // levels would make 2^32 times as many). Each walk meets more nodes than the file has pages,
    // which no tree can hold.
    std::uint32_t root = 0;
    {
        server_trx_t* trx = schema_->begin_trx(nullptr);
        catalog_tree_t& tree = handle(trx);
        shared_child_sink_t sink(schema_->page_cache(), trx, btree_format::max_read_count);
        root = write_rows(tree, sink, std::vector<pair_t>(9, pair_t{5, 5}), 3);
        tree.set_root(root, trx);
        ASSERT_TRUE(schema_->commit_trx(trx));
    }
    reopen();
    ASSERT_EQ(handle().height(nullptr), 2);
    const std::string text = "B-tree node on page " + std::to_string(root) + ": more nodes below it than the file has pages";
    catalog_tree_t& tree = handle();
    std::uint64_t rows = 0;
    tree_path_t* path = nullptr;
    EXPECT_EQ(raised_text([&] {
                  const row_t* row = nullptr;
                  for (bool more = tree.move_first(nullptr, row, path); more; more = tree.next(nullptr, row, path, false))
                      ++rows;
              }),
              text)
        << rows << " rows";
    tree.release_path(nullptr, path);
    EXPECT_TRUE(nothing_pinned());
    // The query cursors' scan steps within a leaf itself and asks the tree at its end.
    rows = 0;
    tree_scan_t scan(tree, nullptr);
    EXPECT_EQ(raised_text([&] {
                  for (const row_t* row = scan.first(); row != nullptr; row = scan.next())
                      ++rows;
              }),
              text)
        << rows << " rows";
    scan.release();
    EXPECT_TRUE(nothing_pinned());
    // Freeing the tree's pages would free the leaf again and again.
    server_trx_t* trx = schema_->begin_trx(nullptr);
    EXPECT_EQ(raised_text([&] { handle(trx).clear(trx); }), text);
    EXPECT_TRUE(schema_->rollback_trx(trx));
    EXPECT_EQ(descriptor().root, root);
    EXPECT_TRUE(nothing_pinned());
}

const storage_case_t storages[] = {{storage_kind_paged, false}, {storage_kind_paged, true},
                                   {storage_kind_hash, false}, {storage_kind_hash, true}};

INSTANTIATE_TEST_SUITE_P(Storages, TreeHandle, testing::ValuesIn(storages),
                         [](const testing::TestParamInfo<storage_case_t>& info) {
                             return std::string(info.param.kind == storage_kind_hash ? "Hash" : "Paged") +
                                    (info.param.keyed ? "Keyed" : "Clear");
                         });

}  // namespace
