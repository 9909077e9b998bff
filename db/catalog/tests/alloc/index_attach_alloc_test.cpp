// An index over two tables made while memory runs out at each allocation in turn: whether the
// failure ends the request or is borne, both tables agree on the index and every index they name
// can be read; a table left holding an index its maker freed would not.
#include "../catalog_test_support.h"
#include "core/tests/alloc_support/failing_new.h"

#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"

#include <string>

using namespace kvd;
using namespace catalog_test;

namespace {

class IndexAttachAlloc : public CatalogTest {};

TEST_F(IndexAttachAlloc, AnIndexThatRunsOutOfMemoryIsOnNoTable)
{
    const std::u16string file = path("two.kvd");
    auto p = params(file, storage_kind_hash);
    Schema schema(p);
    const column_info_t columns[] = {column(u"a", column_int), column(u"b", column_string)};
    TableDef* first = schema.create_table(nullptr, u"T1", 2, columns, nullptr);
    TableDef* second = schema.create_table(nullptr, u"T2", 2, columns, nullptr);
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        const std::int32_t before = first->index_count();
        ASSERT_EQ(second->index_count(), before);
        index_descriptor_t both;
        const std::string name = "I" + std::to_string(n);
        both.name.assign(name.begin(), name.end());
        both.groups = {{u"T1", u"", {u"a"}}, {u"T2", u"", {u"b"}}};
        const std::int64_t start = alloc_test::allocations_made();
        alloc_test::fail_allocation_in(n);
        bool made = false;
        try {
            made = schema.create_multi_index(nullptr, both) != nullptr;
        } catch (...) {
            ++failed;
        }
        alloc_test::fail_allocation_in(-1);
        const std::int64_t used = alloc_test::allocations_made() - start;
        // Made or not, both tables agree, and every index they name can be read.
        ASSERT_EQ(first->index_count(), before + (made ? 1 : 0)) << "allocation " << n;
        ASSERT_EQ(second->index_count(), before + (made ? 1 : 0)) << "allocation " << n;
        for (TableDef* table : {first, second}) {
            for (std::int32_t i = 0; i < table->index_count(); ++i) {
                index_info_t info;
                ASSERT_TRUE(table->index_info(i, info)) << "allocation " << n;
            }
        }
        if (used <= n) {
            // No allocation was failed: the index is made, and each earlier one failed.
            EXPECT_TRUE(made);
            break;
        }
    }
    EXPECT_GT(failed, 10);
}

}  // namespace
