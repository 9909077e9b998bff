// Tree handles in a real storage, second look: what a refused change leaves behind, and the
// cases of the walks and the bulk builder that the other tree tests leave out.
#include "catalog_test_support.h"

#include "db/catalog/btree_codec.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

using namespace kvd;
using namespace catalog_test;

namespace {

using pair_t = std::pair<std::int64_t, std::int64_t>;

// (object id, value) rows: the column tree of the table's one column.
constexpr std::int32_t column_types[2] = {column_int64_alt, column_int64};

class BTreeAudit : public CatalogTest {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    void SetUp() override
    {
        CatalogTest::SetUp();
        file_ = path("map.kvd");
        open();
    }
    void TearDown() override
    {
        schema_.reset();
        CatalogTest::TearDown();
    }

    void open()
    {
        schema_.reset();
        auto p = params(file_, 0);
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

    // Writes the rows (in row order) as a column tree of nodes of at most `max_entries` and
    // roots the tree on it in the transaction.
    void root_on(server_trx_t* trx, const std::vector<pair_t>& rows, std::uint32_t max_entries)
    {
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
        tree.set_root(builder.finish(), trx);
    }

    std::vector<pair_t> scan(server_trx_t* trx = nullptr)
    {
        catalog_tree_t& tree = handle(trx);
        const row_layout_t& layout = *tree.layout();
        std::vector<pair_t> out;
        tree_path_t* path = nullptr;
        const row_t* row = nullptr;
        for (bool more = tree.move_first(trx, row, path); more; more = tree.next(trx, row, path, false)) {
            std::int64_t* a = nullptr;
            std::int64_t* b = nullptr;
            layout.get_int(*row, 0, &a);
            layout.get_int(*row, 1, &b);
            out.emplace_back(a != nullptr ? *a : -1, b != nullptr ? *b : -1);
        }
        tree.release_path(trx, path);
        return out;
    }

    std::set<std::int64_t> pages_in_use()
    {
        const BitString& free = schema_->get_storage()->free_map();
        std::set<std::int64_t> used;
        for (std::int64_t i = free.find_first(false); i >= 0; i = free.find_next(i, false))
            used.insert(i);
        return used;
    }

    std::unique_ptr<Schema> schema_;
    std::u16string file_;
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
    server_trx_t* build = schema_->begin_trx(nullptr);
    root_on(build, rows, 16);
    ASSERT_TRUE(schema_->commit_trx(build));
    reopen();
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

}  // namespace
