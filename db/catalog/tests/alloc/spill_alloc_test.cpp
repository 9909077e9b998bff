// An index build spilling its runs while memory runs out at each allocation in turn: every
// temporary file in the schema's scratch folder is one the builder knows (and removes), never
// one left for the schema's close.
#include "db/catalog/bulk_build.h"
#include "db/catalog/tests/spill_test_support.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/server_trx.h"
#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace kvd;

namespace {

class SpillAlloc : public spill_test::SpillTest {};

TEST_F(SpillAlloc, EveryScratchFileIsOneTheBuilderKnows)
{
    Schema& schema = *schema_;
    const std::int32_t* types = spill_test::key_types;
    std::int64_t failed = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        server_trx_t* trx = schema.begin_trx(nullptr);
        std::int64_t used = 0;
        {
            // Runs of 3 rows: the third row spills the first run to a scratch file.
            index_maker_t maker(schema, trx, nullptr, u"IDX", 2, types, u"", 3);
            const std::int64_t start = alloc_test::allocations_made();
            alloc_test::fail_allocation_in(n);
            try {
                for (std::int64_t i = 0; i < 4; ++i) {
                    row_t row(maker.source_layout(), nullptr);
                    maker.source_layout().set_int(row, 0, i);
                    maker.source_layout().set_int(row, 1, i);
                    maker.add(row);
                    maker.source_layout().clear_row(row);
                }
            } catch (...) {
                ++failed;
            }
            alloc_test::fail_allocation_in(-1);
            used = alloc_test::allocations_made() - start;
            ASSERT_EQ(scratch_files().size(), maker.temp_files()) << "allocation " << n;
        }
        ASSERT_EQ(scratch_files().size(), 0u) << "allocation " << n;
        schema.rollback_trx(trx);
        if (used <= n)
            break;
    }
    EXPECT_GT(failed, 0);
}

}  // namespace
