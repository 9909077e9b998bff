// A program run again while memory runs out: the scanner that cannot start the text again fails
// the run with an error line that says why; it neither raises out of the run nor leaves the
// program unable to run whole afterwards.
#include "db/lang/ttm_program.h"

#include "db/lang/tests/alloc/lang_alloc_support.h"
#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kvd {
namespace {

using test::heap_t;
using test::run_failing;
using test::utf8;

// The scanner's buffer for the text read again is the first thing a run takes from the C heap.
TEST(PreparerRestartAlloc, AScannerThatCannotRestartFailsTheRunSayingWhy)
{
    for (const bool page : {false, true}) {
        SCOPED_TRACE(page ? "page" : "statements");
        const char* text = page ? "a<?ttm select u; ?>b" : "select u;";
        ttm_program_t program(nullptr, text);
        program.set_page_flag(page ? 1 : 0);
        if (page)
            program.driver().lexer().set_page_mode();
        ASSERT_TRUE(program.build_tree(page));
        const std::string tree = ttm_tree_text(program.driver().program_tree());
        bool built = true;
        std::int64_t used = 0;
        const char* raised = run_failing(heap_t::c_heap, 0, used, [&] { built = program.build_tree(page); });
        EXPECT_EQ(raised, nullptr) << raised;
        EXPECT_FALSE(built);
        EXPECT_EQ(program.driver().error_text(), ":1.1: out of dynamic memory in yy_create_buffer()\n");
        EXPECT_EQ(utf8(program.error_text()), program.driver().error_text());
        // The next run reads the whole text from its start, in the mode it had.
        ASSERT_TRUE(program.build_tree(page));
        EXPECT_EQ(ttm_tree_text(program.driver().program_tree()), tree);
    }
}

}  // namespace
}  // namespace kvd
