// A parse while memory runs out at each allocation in turn: a parse that fails leaves no
// statements.
#include "db/lang/ttm_driver.h"

#include "db/lang/tests/alloc/lang_alloc_support.h"
#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kvd {
namespace {

using test::heap_t;
using test::run_failing;

class PreparerFix40Alloc : public testing::TestWithParam<heap_t> {};

// The statements before the failing one are made and handed to the driver before the parse
// fails: a syntax error's message, page text or a token that gets no memory.
TEST_P(PreparerFix40Alloc, AParseThatFailsLeavesNoStatements)
{
    const heap_t heap = GetParam();
    const struct {
        const char* text;
        bool page;
    } cases[] = {
        {"x := 1; y := 2; z w;", false},
        {"<?ttm x := 1; y := 2; ?>page text longer than a short string's room<?ttm z := 3; ?>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        std::int64_t failures = 0;
        for (std::int64_t n = 0; n < 10000; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            ttm_driver driver;
            driver.set_input(text.data(), text.size());
            driver.set_page_flag(c.page ? 1 : 0);
            if (c.page)
                driver.lexer().set_page_mode();
            else
                driver.lexer().set_statement_mode();
            int result = 0;
            std::int64_t used = 0;
            const char* raised = run_failing(heap, n, used, [&] { result = driver.parse(); });
            if (raised != nullptr || result != 0) {
                ++failures;
                EXPECT_EQ(ttm_list_size(driver.statements()), 0u) << ttm_tree_text(driver.statements());
            }
            if (used <= n)
                break;
        }
        EXPECT_GT(failures, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Heaps, PreparerFix40Alloc, testing::Values(heap_t::operator_new, heap_t::c_heap),
                         test::heap_name);

}  // namespace
}  // namespace kvd
