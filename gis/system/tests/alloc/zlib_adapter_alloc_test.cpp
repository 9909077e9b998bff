// Raw deflate takes a buffer sized for the whole compressed stream; when memory for it cannot be
// had, the compression fails like any other zlib failure.
#include "gis/system/zlib_adapter.h"

#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Mirelon::System {
namespace {

TEST(ZlibAdapterAllocation, DeflateAnswersFalseWhenItsBufferCannotBeHad) {
    const std::string text(1000, 'x');
    std::vector<uint8_t> out;
    bool deflated = true;
    alloc_test::fail_allocation_in(0);  // the output buffer: zlib's own state is not from new
    EXPECT_NO_THROW(deflated = DeflateRaw(text.data(), text.size(), out));
    alloc_test::fail_allocation_in(-1);
    EXPECT_FALSE(deflated);
    // The stream that was started is ended (a leak would fail the run); the next one works.
    ASSERT_TRUE(DeflateRaw(text.data(), text.size(), out));
    std::vector<uint8_t> back(text.size());
    ASSERT_TRUE(InflateRaw(out.data(), out.size(), back.data(), back.size()));
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
}

}  // namespace
}  // namespace Mirelon::System
