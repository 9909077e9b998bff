// A reply's text read while memory runs out at each allocation in turn: the read raises out of
// memory or reads the whole text. It never answers false, which callers take for a reply that
// could not be read, nor true with an empty text.
#include "core/tests/alloc_support/failing_new.h"
#include "db/engine/request.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

using namespace kvd;

TEST(ReplyTextAlloc, AReadRaisesOrTakesTheWholeText)
{
    const std::u16string sent(40, u'x');
    // Held: a text to take the new one in, shared with another string (so it is copied away
    // first) and shorter (so its buffer grows); fresh: an empty string.
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "fresh");
        std::int64_t failed = 0;
        for (std::int64_t n = 0; n < 10000; ++n) {
            arena_t arena;
            inproc_request_t request(arena_list(arena, {0, 0, 0}), nullptr, nullptr, nullptr);
            request.write_units(sent.data(), sent.size());
            request.rewind();
            const ravel::str_t other(u"short");
            ravel::str_t text = held ? other : ravel::str_t();
            bool read = false;
            bool raised = false;
            const std::int64_t start = alloc_test::allocations_made();
            alloc_test::fail_allocation_in(n);
            try {
                read = request.read_string(text);
            } catch (const std::bad_alloc&) {
                raised = true;
            }
            alloc_test::fail_allocation_in(-1);
            const std::int64_t used = alloc_test::allocations_made() - start;
            failed += raised;
            if (!raised) {
                EXPECT_TRUE(read) << "allocation " << n;
                EXPECT_EQ(std::u16string(text.c_str()), sent) << "allocation " << n;
            }
            EXPECT_EQ(std::u16string(other.c_str()), u"short") << "allocation " << n;
            if (HasFailure() || used <= n)
                break;
        }
        EXPECT_GT(failed, 0);
    }
}

}  // namespace
