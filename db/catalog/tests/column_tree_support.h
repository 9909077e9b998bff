// The column tree the tree tests build, root, reopen and read: the (object id, value) rows of
// the one int64 column of table "roads" in a database file of their own.
#pragma once

#include "catalog_test_support.h"

#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace catalog_test {

inline constexpr std::int32_t column_tree_types[2] = {kvd::column_int64_alt, kvd::column_int64};

using pair_t = std::pair<std::int64_t, std::int64_t>;

class ColumnTreeTest : public CatalogTest {
protected:
    static void SetUpTestSuite() { kvd::install_compressor_factory(); }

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

    // The database file's storage kind and page key (null: none).
    virtual int storage_kind() const { return 0; }
    virtual const std::string* page_key() const { return nullptr; }

    void open()
    {
        schema_.reset();
        auto p = params(file_, storage_kind(), page_key());
        schema_ = std::make_unique<kvd::Schema>(p);
        if (schema_->find_table(u"roads") == nullptr) {
            const kvd::column_info_t columns[] = {column(u"class", kvd::column_int64)};
            schema_->create_table(nullptr, u"roads", 1, columns, nullptr);
        }
    }
    void reopen()
    {
        schema_->checkpoint();
        open();
    }

    kvd::tree_descriptor_t& descriptor() { return schema_->find_table(u"roads")->getroot(0); }

    kvd::catalog_tree_t& handle(kvd::server_trx_t* trx = nullptr)
    {
        auto* tree = dynamic_cast<kvd::catalog_tree_t*>(
            schema_->page_cache().get_tree(trx, descriptor(), 2, column_tree_types));
        EXPECT_NE(tree, nullptr);
        return *tree;
    }

    // Writes the rows (in row order) as a column tree through the sink (separators of the object
    // id alone, or of `separator_columns` columns, 0 for whole rows); returns the root page.
    static std::uint32_t write_rows(kvd::catalog_tree_t& tree, kvd::node_page_sink_t& sink,
                                    const std::vector<pair_t>& rows, std::uint32_t max_entries,
                                    std::uint32_t separator_columns = 1)
    {
        kvd::node_builder_options_t options;
        options.separator_columns = separator_columns;
        options.max_entries = max_entries;
        kvd::node_builder builder(*tree.layout(), sink, options);
        for (const pair_t& r : rows) {
            kvd::row_t row(*tree.layout(), nullptr);
            tree.layout()->set_int(row, 0, r.first);
            tree.layout()->set_int(row, 1, r.second);
            builder.add(row);
            tree.layout()->clear_row(row);
        }
        return builder.finish();
    }

    pair_t pair_of(const kvd::row_t& row)
    {
        const kvd::row_layout_t& layout = *handle().layout();
        std::int64_t* a = nullptr;
        std::int64_t* b = nullptr;
        EXPECT_TRUE(layout.get_int(row, 0, &a));
        EXPECT_TRUE(layout.get_int(row, 1, &b));
        return {a != nullptr ? *a : -1, b != nullptr ? *b : -1};
    }

    // Every row from move_first on.
    std::vector<pair_t> scan(kvd::server_trx_t* trx = nullptr)
    {
        kvd::catalog_tree_t& tree = handle(trx);
        std::vector<pair_t> out;
        kvd::tree_path_t* path = nullptr;
        const kvd::row_t* row = nullptr;
        for (bool more = tree.move_first(trx, row, path); more; more = tree.next(trx, row, path, false))
            out.push_back(pair_of(*row));
        tree.release_path(trx, path);
        EXPECT_EQ(path, nullptr);
        return out;
    }

    // No buffer of the cache is pinned.
    bool nothing_pinned()
    {
        kvd::page_cache_t& cache = schema_->page_cache();
        for (std::int32_t i = 0; i < cache.size(); ++i)
            if (cache.buffer(i)->pins != 0)
                return false;
        return true;
    }

    std::unique_ptr<kvd::Schema> schema_;
    std::u16string file_;
};

}  // namespace catalog_test
