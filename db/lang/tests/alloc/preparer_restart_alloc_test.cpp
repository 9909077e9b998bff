// A program run again while memory runs out: the scanner that cannot start the text again fails
// the run with an error line that says why; it neither raises out of the run nor leaves the
// program unable to run whole afterwards.
#include "db/lang/ttm_driver.h"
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

// Tokens the scanner hands out from where it stands up to the end of its input.
std::size_t tokens_to_end(ttm_driver& driver)
{
    yy::ttm_parser::value_type value{};
    yy::ttm_parser::location_type location;
    std::size_t tokens = 0;
    while (driver.lex(value, location) != 0)
        ++tokens;
    return tokens;
}

// A rewind whose scanner buffer cannot be made changes nothing: the scanner goes on from where
// it stood (not from the first byte again) and keeps what it echoed. One that succeeds reads
// the text from its start and empties the echo.
TEST(PreparerRestartAlloc, ARewindThatRaisesChangesNothing)
{
    const std::string statements = "x := 1; y := 2;";
    ttm_driver whole;
    whole.set_input(statements.data(), statements.size());
    whole.lexer().set_statement_mode();
    const std::size_t all_tokens = tokens_to_end(whole);
    ASSERT_GT(all_tokens, 1u);

    ttm_driver driver;
    driver.set_input(statements.data(), statements.size());
    driver.lexer().set_statement_mode();
    yy::ttm_parser::value_type value{};
    yy::ttm_parser::location_type location;
    ASSERT_NE(driver.lex(value, location), 0);
    std::int64_t used = 0;
    const char* raised = run_failing(heap_t::c_heap, 0, used, [&] { driver.rewind_input(); });
    ASSERT_NE(raised, nullptr);
    EXPECT_EQ(tokens_to_end(driver), all_tokens - 1);
    driver.rewind_input();
    EXPECT_EQ(tokens_to_end(driver), all_tokens);

    // The first state echoes newlines to the output.
    const std::string lines = "ab\ncd\n\n";
    ttm_driver echoing;
    echoing.set_input(lines.data(), lines.size());
    EXPECT_EQ(tokens_to_end(echoing), 0u);
    ASSERT_EQ(echoing.output().size(), 3u);
    raised = run_failing(heap_t::c_heap, 0, used, [&] { echoing.rewind_input(); });
    ASSERT_NE(raised, nullptr);
    EXPECT_EQ(echoing.output().size(), 3u);
    echoing.rewind_input();
    EXPECT_EQ(echoing.output().size(), 0u);
}

}  // namespace
}  // namespace kvd
