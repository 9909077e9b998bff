// The process-wide general allocator's first use while allocations fail: it raises bad_alloc,
// leaves nothing behind (LeakSanitizer at exit) and is built whole by a later call.
#include "core/allocator.h"
#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <new>

namespace {

TEST(CRTGeneralAllocatorAlloc, FirstUseWithoutMemoryRaisesAndLeavesNothing) {
    ravel::GeneralAllocator* crt = nullptr;
    int raised = 0;
    for (std::int64_t n = 0; crt == nullptr; ++n) {
        ASSERT_LT(n, 100) << "the allocator was never built";
        alloc_test::fail_allocation_in(n);
        try {
            crt = ravel::GetCRTGeneralAllocator();
        } catch (const std::bad_alloc&) {
            ++raised;
        }
        alloc_test::fail_allocation_in(-1);
    }
    // The allocator and its own registration each take memory: failing either raised.
    EXPECT_GE(raised, 2);
    {
        ravel::BasicChildAllocator child(crt);
    }
    // Still the same, living allocator after its last outside child ended.
    ravel::BasicChildAllocator child(ravel::GetCRTGeneralAllocator());
    EXPECT_EQ(child.parent(), crt);
    void* block = child.allocate(16);
    ASSERT_NE(block, nullptr);
    child.free(block);
}

}  // namespace
