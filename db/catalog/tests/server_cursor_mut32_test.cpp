// Column trees as the select and write cursors open them, when the page cache already holds the
// tree of that root with another layout.
#include "query_test_support.h"

#include "db/catalog/server_cursor.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

using namespace kvd;
using catalog_test::column;

namespace {

class ColumnTreeMut32 : public query_test::QueryTest {
protected:
    void TearDown() override
    {
        schema_.reset();
        QueryTest::TearDown();
    }

    std::unique_ptr<Schema> schema_;
};

// A damaged catalogue may name, for an int column, the root of a key index over (int64, int):
// the index's rows begin with a 64-bit value and an int like a column's (object id, value), but
// hold a third value. Opened first with the index's layout, the tree is refused as the column's
// tree, not read as (object id, value) pairs.
TEST_F(ColumnTreeMut32, TreeHeldWithMoreColumnsIsNotAColumnTree)
{
    schema_ = open();
    const column_info_t columns[] = {column(u"n", column_int)};
    TableDef* t = schema_->create_table(nullptr, u"t", 1, columns, nullptr);
    ASSERT_NE(t, nullptr);
    const std::vector<std::int64_t> ids = {1, 2, 3};
    query_test::write_column(*schema_, *t, 0, ids,
                             std::vector<query_test::value_t>(ids.size(), query_test::integer(5)));
    reopen(schema_);
    t = schema_->find_table(u"t");
    ASSERT_NE(t, nullptr);

    const std::int32_t index_types[3] = {column_int64, column_int, column_int64};
    ASSERT_NE(schema_->page_cache().get_tree(nullptr, t->getroot(0), 3, index_types), nullptr);
    EXPECT_EQ(catalog_test::raised_text([&] { open_column_tree(*schema_, *t, nullptr, 0); }),
              "damaged table: column tree of another type");
}

}  // namespace
