// An index asked for over no key column is refused before anything is made: written, its
// definition would come back after a reopen as one key of type 0, another kind of index.
#include "catalog_test_support.h"

#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace kvd;
using namespace catalog_test;

namespace {

class SchemaFix45 : public CatalogTest {};

TEST_F(SchemaFix45, IndexWithoutKeyColumnsIsRefusedAndNothingIsWritten)
{
    const std::u16string file = path("no_key.kvd");
    const column_info_t columns[] = {column(u"N", column_int)};
    struct case_t {
        const char* what;
        std::int32_t count;
        const column_info_t* columns;
    };
    const case_t cases[] = {
        {"no column list", 0, nullptr},
        {"a list counted 0", 0, columns},
        {"a negative count", -1, columns},
    };
    {
        auto p = params(file, 2);
        Schema schema(p);
        schema.create_table(nullptr, u"T", 1, columns, nullptr);
        for (const case_t& c : cases) {
            EXPECT_EQ(raised_text([&] { schema.create_index(nullptr, u"T", c.count, c.columns, u""); }),
                      "An index needs at least one column")
                << c.what;
        }
        EXPECT_EQ(schema.find_table(u"T")->index_count(), 0);
        EXPECT_EQ(schema.objects().size(), 1u);
        schema.checkpoint();
    }
    auto p = params(file, 2);
    Schema reopened(p);
    EXPECT_EQ(reopened.objects().size(), 1u);
    EXPECT_EQ(reopened.find_table(u"T")->index_count(), 0);
}

}  // namespace
