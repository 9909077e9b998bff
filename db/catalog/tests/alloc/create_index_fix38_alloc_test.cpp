// Index creation (request 19) over columns that all exist, while memory runs out at each
// allocation in turn up to the first that leaves a definition (the columns were looked up by
// then): a request that fails does so for want of memory, never by calling one of the columns it
// names unknown.
#include "../index_request_support.h"
#include "core/tests/alloc_support/failing_new.h"

#include "db/runtime/column_types.h"

#include <new>
#include <string>

using namespace kvd;

namespace {

class CreateIndexAlloc : public client_test::IndexRequestTest {};

TEST_F(CreateIndexAlloc, RunningOutOfMemoryNeverNamesARealColumnUnknown)
{
    const column_info_t columns[] = {catalog_test::column(u"a", column_int), catalog_test::column(u"b", column_string)};
    TableDef* table = schema_->create_table(nullptr, u"T", 2, columns, nullptr);
    connect();
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100000 && table->index_count() == 0; ++n) {
        alloc_test::fail_allocation_in(n);
        std::string error;
        try {
            create_index(u"T", {u"a", u"b"}, u"");
        } catch (const char* text) {
            error = text;
        } catch (const std::bad_alloc&) {
            error = "(bad_alloc)";
        }
        alloc_test::fail_allocation_in(-1);
        ASSERT_NE(error, "inexistent column in multiindex create") << "allocation " << n;
        if (!error.empty())
            ++failed;
    }
    EXPECT_EQ(table->index_count(), 1);
    EXPECT_GT(failed, 10);
}

}  // namespace
