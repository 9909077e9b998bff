// A lonely index created again under its name: the tree the old one kept goes with it, its pages
// free again (whether the old tree was opened in this session or only loaded from the file), and
// a tree a transaction is still writing is not pulled from under it.
#include "db/catalog/bulk_build.h"
#include "db/catalog/tests/catalog_test_support.h"
#include "db/catalog/tree_scan.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using namespace kvd;

class LonelyIndexFix41 : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { install_compressor_factory(); }

    // The definition's key types; the builder stores the first as a 64-bit integer.
    static constexpr std::int32_t types_[2] = {column_int, column_int64};
    // Enough rows for a tree of more than ten pages of 512 bytes, in two levels.
    static constexpr std::int64_t rows_ = 1000;

    std::unique_ptr<Schema> open(const std::u16string& file)
    {
        auto p = params(file, 0);
        p.page_size = 512;
        return std::make_unique<Schema>(p);
    }

    static void fill(Schema& schema, server_trx_t* trx)
    {
        index_maker_t maker(schema, trx, nullptr, u"IDX", 2, types_, u"");
        for (std::int64_t i = 0; i < rows_; ++i) {
            row_t row(maker.source_layout(), nullptr);
            maker.source_layout().set_int(row, 0, (i * 7919 % 100003) << 20);
            maker.source_layout().set_int(row, 1, i * 1000003);
            ASSERT_EQ(maker.add(row), 0);
            maker.source_layout().clear_row(row);
        }
        ASSERT_TRUE(maker.finish()) << maker.error();
    }

    static std::size_t pages_in_use(Schema& schema)
    {
        const BitString& free = schema.get_storage()->free_map();
        std::size_t used = 0;
        for (std::int64_t i = free.find_first(false); i >= 0; i = free.find_next(i, false))
            ++used;
        return used;
    }

    static std::size_t row_count(Schema& schema)
    {
        static constexpr std::int32_t stored[2] = {column_int64, column_int64};
        tree_handle_t* tree = schema.page_cache().get_spatial_tree(nullptr, u"IDX", 2, stored);
        std::size_t count = 0;
        tree_scan_t scan(*tree, nullptr);
        for (const row_t* row = scan.first(); row != nullptr; row = scan.next())
            ++count;
        return count;
    }
};

TEST_F(LonelyIndexFix41, ReplacingFreesThePagesOfTheOldTree)
{
    for (const bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "old tree loaded from the file" : "old tree opened in this session");
        const std::u16string file = path(reopened ? "loaded.kvd" : "opened.kvd");
        auto schema = open(file);
        schema->create_lonely_index(u"IDX", 2, types_);
        ASSERT_TRUE(schema->checkpoint());
        const std::size_t empty = pages_in_use(*schema);
        server_trx_t* trx = schema->begin_trx(nullptr);
        fill(*schema, trx);
        ASSERT_TRUE(schema->commit_trx(trx));
        ASSERT_TRUE(schema->checkpoint());
        ASSERT_EQ(row_count(*schema), static_cast<std::size_t>(rows_));
        ASSERT_GT(pages_in_use(*schema), empty + 10);
        if (reopened) {
            schema.reset();
            schema = open(file);
        }

        ASSERT_NE(schema->create_lonely_index(u"IDX", 2, types_), nullptr);
        EXPECT_EQ(row_count(*schema), 0u);
        ASSERT_TRUE(schema->checkpoint());
        EXPECT_EQ(pages_in_use(*schema), empty);
        schema.reset();
        schema = open(file);
        EXPECT_EQ(row_count(*schema), 0u);
        EXPECT_EQ(pages_in_use(*schema), empty);
    }
}

TEST_F(LonelyIndexFix41, ReplacingATreeATransactionWritesIsRefused)
{
    auto schema = open(path("map.kvd"));
    schema->create_lonely_index(u"IDX", 2, types_);
    server_trx_t* trx = schema->begin_trx(nullptr);
    fill(*schema, trx);
    EXPECT_EQ(catalog_test::raised_text([&] { schema->create_lonely_index(u"IDX", 2, types_); }),
              "tree changed by another transaction");
    ASSERT_TRUE(schema->commit_trx(trx));
    EXPECT_EQ(row_count(*schema), static_cast<std::size_t>(rows_));
    ASSERT_TRUE(schema->checkpoint());
    schema.reset();
    schema = open(path("map.kvd"));
    EXPECT_EQ(row_count(*schema), static_cast<std::size_t>(rows_));
}

// An index replaced while still empty, after the cache opened its tree: the handle and
// descriptor the cache kept for the dropped section go with it, and the name reaches the new
// section, which a transaction then fills.
TEST_F(LonelyIndexFix41, ReplacingAnEmptyOpenedIndexDropsWhatTheCacheKeptForIt)
{
    static constexpr std::int32_t stored[2] = {column_int64, column_int64};
    auto schema = open(path("map.kvd"));
    page_cache_t& cache = schema->page_cache();
    schema->create_lonely_index(u"IDX", 2, types_);
    const std::size_t opened = cache.section_tree_count();
    ASSERT_EQ(cache.get_spatial_tree(nullptr, u"IDX", 2, stored)->visible_root(nullptr), 0u);
    ASSERT_EQ(cache.section_tree_count(), opened + 1);

    ASSERT_NE(schema->create_lonely_index(u"IDX", 2, types_), nullptr);
    EXPECT_EQ(cache.section_tree_count(), opened);
    const tree_handle_t* again = cache.get_spatial_tree(nullptr, u"IDX", 2, stored);
    EXPECT_EQ(again->descriptor().section, schema->get_storage()->find_section(u"IDX"));
    server_trx_t* trx = schema->begin_trx(nullptr);
    fill(*schema, trx);
    ASSERT_TRUE(schema->commit_trx(trx));
    EXPECT_EQ(row_count(*schema), static_cast<std::size_t>(rows_));
}

}  // namespace
