// Shared pieces of the query tests: trees written by the node builder into the schema's storage,
// and a schema opened, checkpointed and reopened over a fresh file.
#pragma once

#include "catalog_test_support.h"

#include "db/catalog/btree_codec.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/schema.h"
#include "db/compress/compressor.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"

#include <cmath>
#include <memory>
#include <vector>

namespace query_test {

// A ring of n points on a 1/1000 grid, closed (the last point repeats the first).
inline kvd::testing::test_part_t ring(double cx, double cy, double radius, std::size_t n)
{
    kvd::testing::test_part_t out;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double a = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(n - 1);
        out.emplace_back(std::round((cx + radius * std::cos(a)) * 1000) / 1000,
                         std::round((cy + radius * std::sin(a)) * 1000) / 1000);
    }
    out.push_back(out.front());
    return out;
}

// The schema's own page sink, recording the pages it writes (leaves first).
class recording_sink_t final : public kvd::node_page_sink_t {
public:
    explicit recording_sink_t(kvd::Schema& schema) : inner_(schema.page_cache(), nullptr) {}
    std::size_t node_capacity() const override { return inner_.node_capacity(); }
    std::uint32_t write_node(const std::uint8_t* bytes, std::size_t length) override
    {
        pages.push_back(inner_.write_node(bytes, length));
        return pages.back();
    }
    std::vector<std::uint32_t> pages;

private:
    kvd::cache_page_sink_t inner_;
};

// Builds a tree of the rows (given in row order) and returns its root page.
template <class FillRow>
std::uint32_t build_tree(kvd::Schema& schema, const kvd::row_layout_t& layout, std::size_t count, FillRow fill,
                         std::uint32_t separator_columns, std::uint32_t max_entries = 4096,
                         std::vector<std::uint32_t>* pages = nullptr)
{
    recording_sink_t sink(schema);
    kvd::node_builder_options_t options;
    options.cache = &schema.page_cache();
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

// A schema over a fresh hash file per test.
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
        return std::make_unique<kvd::Schema>(p);
    }
    // Checkpoints, closes and opens the database again.
    void reopen(std::unique_ptr<kvd::Schema>& schema)
    {
        schema->checkpoint();
        schema.reset();
        schema = open();
    }

    std::u16string file_;
};

}  // namespace query_test
