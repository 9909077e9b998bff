// Shared pieces of the query tests: a node codec that reads stored nodes (the catalogue's
// default codec cannot), a page sink that writes the node builder's nodes into a storage, and a
// schema opened over a fresh file with that codec installed.
#pragma once

#include "catalog_test_support.h"

#include "db/catalog/catalog_node.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/node_reader.h"
#include "db/catalog/schema.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"

#include <memory>
#include <vector>

namespace query_test {

class reading_codec_t final : public kvd::node_codec_t {
public:
    kvd::btree_node_t* create_node(kvd::catalog_tree_t& tree, kvd::server_trx_t*) override
    {
        return new kvd::catalog_node_t(*tree.layout());
    }
    std::size_t decode_node(kvd::catalog_tree_t& tree, kvd::btree_node_t& node, const std::uint8_t* payload,
                            std::size_t length) override
    {
        auto& catalog = static_cast<kvd::catalog_node_t&>(node);
        // Blob-family columns read their paged values through the tree's pages.
        catalog.view().cache = &tree.cache();
        catalog.view().trx = node.trx();
        return kvd::node_reader::read(catalog, payload, length, node.page_id());
    }
    void delete_pages_under(kvd::catalog_tree_t&, kvd::server_trx_t*, std::uint32_t) override {}
};

// Writes each node into a new page of the schema's storage, outside any transaction.
class storage_sink_t final : public kvd::node_page_sink_t {
public:
    explicit storage_sink_t(kvd::Schema& schema) : schema_(schema) {}
    std::size_t node_capacity() const override
    {
        return static_cast<std::size_t>(schema_.get_storage()->payload_size());
    }
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override
    {
        const std::uint32_t page = schema_.get_storage()->alloc_page_number();
        EXPECT_EQ(schema_.page_cache().write_node_page(nullptr, page, false, bytes, length), 0);
        pages.push_back(page);
        return page;
    }
    std::vector<std::uint32_t> pages;

private:
    kvd::Schema& schema_;
};

// Builds a tree of the rows (given in row order) and returns its root page.
template <class FillRow>
std::uint32_t build_tree(kvd::Schema& schema, const kvd::row_layout_t& layout, std::size_t count, FillRow fill,
                         std::uint32_t separator_columns, std::uint32_t max_entries = 4096,
                         std::vector<std::uint32_t>* pages = nullptr)
{
    storage_sink_t sink(schema);
    kvd::node_builder_options_t options;
    options.blob_pages = &schema.page_cache();
    options.separator_columns = separator_columns;
    options.max_entries = max_entries;
    kvd::node_builder builder(layout, sink, options);
    for (std::size_t i = 0; i < count; ++i) {
        kvd::row_t row(layout, nullptr);
        fill(i, row);
        builder.add(row);
        layout.clear_row(row);
    }
    const std::uint32_t root = builder.finish();
    if (pages != nullptr)
        *pages = sink.pages;
    return root;
}

// A schema over a fresh hash file per test, with the reading codec installed in every schema
// the test opens.
class QueryTest : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { kvd::install_compressor_factory(); }
    void SetUp() override
    {
        CatalogTest::SetUp();
        file_ = path("query.kvd");
    }
    std::unique_ptr<kvd::Schema> open()
    {
        auto p = params(file_, 2);
        auto schema = std::make_unique<kvd::Schema>(p);
        schema->tree_factory().set_node_codec(&codec_);
        return schema;
    }
    // Checkpoints, closes and opens the database again.
    void reopen(std::unique_ptr<kvd::Schema>& schema)
    {
        schema->checkpoint();
        schema.reset();
        schema = open();
    }

    reading_codec_t codec_;
    std::u16string file_;
};

}  // namespace query_test
