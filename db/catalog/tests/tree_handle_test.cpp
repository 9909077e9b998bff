// Trees in a real storage: built with the node builder through the page cache, rooted with
// set_root in a transaction, committed, checkpointed, reopened, and read through the tree
// handle's walks against a sorted copy of their rows, on both storage kinds with and without a
// page key.
#include "catalog_test_support.h"

#include "db/catalog/btree_codec.h"
#include "db/catalog/btree_node_format.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"
#include "db/storage/storage_format.h"

#include <algorithm>
#include <utility>

using namespace kvd;
using namespace catalog_test;

namespace {

using pair_t = std::pair<std::int64_t, std::int64_t>;

struct storage_case_t {
    int kind;
    bool keyed;
};

// Trees of (object id, value) rows: the column tree of the table's one column.
constexpr std::int32_t column_types[2] = {column_int64_alt, column_int64};

class TreeHandle : public CatalogTest, public testing::WithParamInterface<storage_case_t> {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    void SetUp() override
    {
        CatalogTest::SetUp();
        file_ = path("map.kvd");
    }
    void TearDown() override
    {
        schema_.reset();
        CatalogTest::TearDown();
    }

    void open()
    {
        schema_.reset();
        auto p = params(file_, GetParam().kind, GetParam().keyed ? &key_ : nullptr);
        schema_ = std::make_unique<Schema>(p);
        if (schema_->find_table(u"roads") == nullptr) {
            const column_info_t columns[] = {column(u"class", column_int64)};
            schema_->create_table(nullptr, u"roads", 1, columns, nullptr);
        }
    }
    void reopen()
    {
        schema_->checkpoint();
        open();
    }

    tree_descriptor_t& descriptor() { return schema_->find_table(u"roads")->getroot(0); }

    catalog_tree_t& handle(server_trx_t* trx = nullptr)
    {
        auto* tree = dynamic_cast<catalog_tree_t*>(schema_->page_cache().get_tree(trx, descriptor(), 2, column_types));
        EXPECT_NE(tree, nullptr);
        return *tree;
    }

    // Builds the tree of the rows (in row order) in a transaction and commits it; returns the
    // root page.
    std::uint32_t build(const std::vector<pair_t>& rows, std::uint32_t max_entries = 4096)
    {
        server_trx_t* trx = schema_->begin_trx(nullptr);
        const std::uint32_t committed = descriptor().root;
        catalog_tree_t& tree = handle(trx);
        cache_page_sink_t sink(schema_->page_cache(), trx);
        node_builder_options_t options;
        options.separator_columns = 1;
        options.max_entries = max_entries;
        node_builder builder(*tree.layout(), sink, options);
        for (const pair_t& r : rows) {
            row_t row(*tree.layout(), nullptr);
            tree.layout()->set_int(row, 0, r.first);
            tree.layout()->set_int(row, 1, r.second);
            builder.add(row);
            tree.layout()->clear_row(row);
        }
        const std::uint32_t root = builder.finish();
        tree.set_root(root, trx);
        EXPECT_EQ(descriptor().root, committed) << "the committed root changes at commit only";
        EXPECT_EQ(tree.visible_root(trx), root);
        EXPECT_TRUE(schema_->commit_trx(trx));
        EXPECT_EQ(descriptor().root, root);
        return root;
    }

    pair_t pair_of(const row_t& row)
    {
        const row_layout_t& layout = *handle().layout();
        std::int64_t* a = nullptr;
        std::int64_t* b = nullptr;
        EXPECT_TRUE(layout.get_int(row, 0, &a));
        EXPECT_TRUE(layout.get_int(row, 1, &b));
        return {a != nullptr ? *a : -1, b != nullptr ? *b : -1};
    }

    // Every row from move_first on.
    std::vector<pair_t> scan(server_trx_t* trx = nullptr)
    {
        catalog_tree_t& tree = handle(trx);
        std::vector<pair_t> out;
        tree_path_t* path = nullptr;
        const row_t* row = nullptr;
        for (bool more = tree.move_first(trx, row, path); more; more = tree.next(trx, row, path, false))
            out.push_back(pair_of(*row));
        tree.release_path(trx, path);
        EXPECT_EQ(path, nullptr);
        return out;
    }

    std::unique_ptr<Schema> schema_;
    std::u16string file_;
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

// One leaf; two levels; three levels (nodes of 16 entries); one more leaf than fills the first
// interior node, which gives a root over an interior node of one entry.
const shape_case_t shapes[] = {{3, 4096, 1}, {1000, 64, 2}, {5000, 16, 4}, {257, 16, 3}};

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

const storage_case_t storages[] = {{storage_kind_paged, false}, {storage_kind_paged, true},
                                   {storage_kind_hash, false}, {storage_kind_hash, true}};

INSTANTIATE_TEST_SUITE_P(Storages, TreeHandle, testing::ValuesIn(storages),
                         [](const testing::TestParamInfo<storage_case_t>& info) {
                             return std::string(info.param.kind == storage_kind_hash ? "Hash" : "Paged") +
                                    (info.param.keyed ? "Keyed" : "Clear");
                         });

}  // namespace
