// An index over three tables made while memory runs out at each allocation in turn, each try on
// a schema in the same state (a fresh map, the same index name), so that every allocation of the
// request is failed once: the allocations between two tables taking the index included.
#include "../catalog_test_support.h"
#include "core/tests/alloc_support/failing_new.h"

#include "db/runtime/column_types.h"

#include <memory>
#include <string>

using namespace kvd;
using namespace catalog_test;

namespace {

class SchemaMut38Alloc : public CatalogTest {};

TEST_F(SchemaMut38Alloc, EveryAllocationOfAThreeTableIndexLeavesTheTablesAgreeing)
{
    const column_info_t columns[] = {column(u"a", column_int), column(u"b", column_string)};
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        const std::u16string file = path("map" + std::to_string(n) + ".kvd");
        auto p = params(file, storage_kind_hash);
        auto schema = std::make_unique<Schema>(p);
        TableDef* tables[3] = {schema->create_table(nullptr, u"T1", 2, columns, nullptr),
                               schema->create_table(nullptr, u"T2", 2, columns, nullptr),
                               schema->create_table(nullptr, u"T3", 2, columns, nullptr)};
        index_descriptor_t all;
        all.name = u"IDX";
        all.groups = {{u"T1", u"", {u"a"}}, {u"T2", u"", {u"b"}}, {u"T3", u"", {u"a", u"b"}}};
        const std::int64_t start = alloc_test::allocations_made();
        alloc_test::fail_allocation_in(n);
        bool made = false;
        try {
            made = schema->create_multi_index(nullptr, all) != nullptr;
        } catch (...) {
            ++failed;
        }
        alloc_test::fail_allocation_in(-1);
        const std::int64_t used = alloc_test::allocations_made() - start;
        for (TableDef* table : tables) {
            ASSERT_EQ(table->index_count(), made ? 1 : 0) << "allocation " << n;
            index_info_t info;
            if (made) {
                ASSERT_TRUE(table->index_info(0, info)) << "allocation " << n;
            }
        }
        schema.reset();
        if (used <= n) {
            EXPECT_TRUE(made);
            break;
        }
    }
    EXPECT_GT(failed, 10);
}

}  // namespace
