// The engine heap's first use builds its allocator, which takes memory of its own. Running out
// of memory then must read as a failed block, as every later failure does: callers test for
// null, and a raise would leak what they made just before (a hash map's header, say).
#include <gtest/gtest.h>

#include "core/tests/alloc_support/failing_new.h"
#include "db/runtime/engine_heap.h"

namespace {

TEST(EngineHeapAlloc, FirstUseRunningOutOfMemoryAnswersNullAndNeverRaises)
{
    void* block = nullptr;
    for (std::int64_t n = 0; block == nullptr; ++n) {
        ASSERT_LT(n, 1000) << "the heap never answered";
        alloc_test::fail_allocation_in(n);
        EXPECT_NO_THROW(block = kvd::kvd_alloc(64)) << "failing allocation " << n;
        alloc_test::fail_allocation_in(-1);
    }
    static_cast<unsigned char*>(block)[63] = 1;
    kvd::kvd_free(block);
}

}  // namespace
