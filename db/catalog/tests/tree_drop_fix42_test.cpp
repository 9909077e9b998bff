// Dropping a stored tree reads all of it before it frees a page: a damaged node met on the way
// raises with every page of the tree still in use and the tree still registered, where freeing
// while walking gave back the pages walked before the damage (given out again while the tree,
// still in place, named them).
#include "column_tree_support.h"

#include "db/catalog/btree_codec.h"
#include "db/catalog/btree_node_format.h"
#include "db/storage/server_trx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

using namespace kvd;
using namespace catalog_test;

namespace {

// A page number past the end of every file of these tests.
constexpr std::uint32_t missing_page = 0x00FFFFF0u;

// Writes every node, but gives the builder a page past the file for the third leaf, so that its
// parent names a page that cannot be read after two leaves that can.
class third_leaf_missing_sink_t final : public node_page_sink_t {
public:
    third_leaf_missing_sink_t(page_cache_t& cache, server_trx_t* trx) : real_(cache, trx) {}
    std::size_t node_capacity() const override { return real_.node_capacity(); }
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override
    {
        const std::uint32_t page = real_.write_node(bytes, length);
        if (btree_format::read_level(bytes) == 0 && ++leaves_ == 3)
            return missing_page;
        return page;
    }

private:
    cache_page_sink_t real_;
    int leaves_ = 0;
};

class TreeDropFix42 : public ColumnTreeTest {
protected:
    std::set<std::int64_t> pages_in_use() { return catalog_test::pages_in_use(*schema_); }
};

TEST_F(TreeDropFix42, ADamagedNodeLeavesEveryPageOfTheTreeInUse)
{
    open();
    {
        server_trx_t* trx = schema_->begin_trx(nullptr);
        catalog_tree_t& tree = handle(trx);
        third_leaf_missing_sink_t sink(schema_->page_cache(), trx);
        std::vector<pair_t> rows;
        for (std::int64_t i = 0; i < 200; ++i)
            rows.emplace_back(3 * i + 10, -i);
        tree.set_root(write_rows(tree, sink, rows, 16), trx);
        ASSERT_TRUE(schema_->commit_trx(trx));
    }
    reopen();
    const std::uint32_t root = descriptor().root;
    const std::set<std::int64_t> used = pages_in_use();

    tree_handle_t* tree = &handle();
    EXPECT_EQ(raised_text([&] { schema_->page_cache().drop_tree(tree, nullptr); }),
              "B-tree node on page " + std::to_string(missing_page) + ": page past the end of the file");
    EXPECT_EQ(tree, &handle());
    EXPECT_EQ(descriptor().root, root);
    EXPECT_EQ(schema_->page_cache().find_tree(root), tree);
    EXPECT_EQ(pages_in_use(), used);
    EXPECT_TRUE(nothing_pinned());
    // Nothing was freed on disk either.
    reopen();
    EXPECT_EQ(pages_in_use(), used);
}

}  // namespace
