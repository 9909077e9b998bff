// Column trees as the select and write cursors open them, when the page cache already holds the
// tree of that root with another layout.
#include "query_test_support.h"

#include "db/catalog/server_cursor.h"
#include "db/catalog/value_conversion.h"
#include "db/engine/request.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

    // "shared" (a int, b string) as a damaged catalogue leaves it: both root records name the
    // tree of "a", which holds 7 for ids 1 to 3; reopened.
    TableDef* build_shared()
    {
        schema_ = open();
        const column_info_t columns[] = {column(u"a", column_int), column(u"b", column_string)};
        TableDef* t = schema_->create_table(nullptr, u"shared", 2, columns, nullptr);
        query_test::write_column(*schema_, *t, 0, {1, 2, 3},
                                 std::vector<query_test::value_t>(3, query_test::integer(7)));
        t->getroot(1).root = t->getroot(0).root;
        reopen(schema_);
        return schema_->find_table(u"shared");
    }

    // What a write cursor raises for one request announcing `count` values (the cursor lives on
    // the heap, registered with the schema, which destroys it when it closes).
    std::string write_error(RSetWrite::kind_t kind, std::int32_t count, const std::int32_t* types,
                            const kvd_variant_t* values)
    {
        auto& cursor = *new RSetWrite(*schema_, nullptr, u"shared", kind);
        inproc_request_t r(arena_list(arena_, {request_first_rows, 0, 0, 1, count, 0}), nullptr, nullptr, nullptr);
        write_params(r, types, values, static_cast<std::size_t>(count));
        r.rewind();
        return catalog_test::raised_text([&] { cursor.execute(r); });
    }

    arena_t arena_;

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

// The same damage met by the write cursors: the tree of the first column held with text rows
// (as a select of "b" opens it). An insert would write the first column's integer into a text
// slot, a delete would remove the id from rows read as text: both are refused before any write,
// and the rows stay.
TEST_F(ColumnTreeMut32, WritesThroughAColumnNamingATreeOfAnotherTypeAreRefused)
{
    TableDef* t = build_shared();
    ASSERT_NE(t, nullptr);
    const std::int32_t text_rows[2] = {column_int64, column_string};
    ASSERT_NE(schema_->page_cache().get_tree(nullptr, t->getroot(0), 2, text_rows), nullptr);
    const std::int32_t types[2] = {column_int, column_string};
    const kvd_variant_t row[2] = {std::int32_t{1}, ravel::str_t(u"text")};
    EXPECT_EQ(write_error(RSetWrite::insert, 2, types, row), "damaged table: column tree of another type");
    const std::int32_t id_type = column_int64;
    const kvd_variant_t id = std::int64_t{2};
    EXPECT_EQ(write_error(RSetWrite::remove, 1, &id_type, &id), "damaged table: column tree of another type");

    reopen(schema_);
    auto& select = *new RSetSelect(*schema_, nullptr, u"shared", std::vector<std::u16string>{u"$OBJECTID$", u"a"});
    EXPECT_EQ(query_test::select_rows(select, {column_int64_alt, column_int}).size(), 3u);
}

}  // namespace
