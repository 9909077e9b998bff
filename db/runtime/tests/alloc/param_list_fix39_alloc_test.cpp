// A parameter text parsed while memory runs out, each allocation failing in turn (operator new's,
// then the arena's, which tries twice before it gives up): the parse either raises the list's
// out-of-memory error (or std::bad_alloc) or gives every pair exactly as with memory to spare.
// A name or value that is UTF-8 is never read byte by byte as a damaged one instead, which would
// hand the catalogue another name, reported as success.
#include "db/runtime/param_list.h"
#include "db/runtime/tests/param_list_text.h"
#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

namespace {

using param_list_test::text_of;
using param_list_test::value;

// Names and values in UTF-8 of one to four bytes a character, one that is no UTF-8 (kept one
// unit a byte), and a value longer than the arena's first block.
const std::u16string some_text()
{
    return u"%D0%94=v+w;last=%F0%9F%98%80;n=caf%E9;plain=1;long=" + std::u16string(9000, u'x') + u";%E2%82%AC=%C3%A9";
}

void expect_whole(const kvd::param_list_t& list, const std::string& where)
{
    EXPECT_EQ(list.count(), 6u) << where;
    EXPECT_EQ(value(list, u"\u0414"), u"v w") << where;
    EXPECT_EQ(value(list, u"last"), u"\U0001F600") << where;
    EXPECT_EQ(value(list, u"n"), u"caf\u00E9") << where;
    EXPECT_EQ(value(list, u"plain"), u"1") << where;
    EXPECT_EQ(value(list, u"long"), std::u16string(9000, u'x')) << where;
    EXPECT_EQ(value(list, u"\u20AC"), u"\u00E9") << where;
}

enum class failing_t { new_, heap };

class ParamListAlloc : public testing::TestWithParam<failing_t> {};

TEST_P(ParamListAlloc, AParseOutOfMemoryRaisesOrGivesEveryPair)
{
    const std::u16string text = some_text();
    const bool heap = GetParam() == failing_t::heap;
    std::int64_t raised = 0;
    for (std::int64_t n = 0; n < 100000; ++n) {
        const std::string where = "allocation " + std::to_string(n);
        kvd::param_list_t list(u"old=1");
        const std::int64_t start = heap ? alloc_test::heap_allocations_made() : alloc_test::allocations_made();
        if (heap)
            alloc_test::fail_heap_allocation_in(n, 2);
        else
            alloc_test::fail_allocation_in(n);
        std::string error;
        try {
            list.parse(text.c_str());
        } catch (const char* why) {
            error = why;
        } catch (const std::bad_alloc&) {
            error = "std::bad_alloc";
        }
        alloc_test::fail_heap_allocation_in(-1);
        alloc_test::fail_allocation_in(-1);
        const std::int64_t used =
            (heap ? alloc_test::heap_allocations_made() : alloc_test::allocations_made()) - start;
        if (error.empty()) {
            expect_whole(list, where);
        } else {
            ++raised;
            EXPECT_TRUE(error == "param_list_t: out of memory" || error == "std::bad_alloc") << where << ": " << error;
            // The list is still usable: a parse with memory to spare gives every pair.
            list.parse(text.c_str());
            expect_whole(list, where + ", parsed again");
        }
        if (HasFailure() || used <= n)
            break;
    }
    EXPECT_GT(raised, 0);
}

INSTANTIATE_TEST_SUITE_P(Failing, ParamListAlloc, testing::Values(failing_t::new_, failing_t::heap),
                         [](const testing::TestParamInfo<failing_t>& info) {
                             return info.param == failing_t::new_ ? std::string("new") : std::string("heap");
                         });

}  // namespace
