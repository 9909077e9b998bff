// The preparer's driver after a failed parse or a refused input, and error positions after the
// short script brackets.
#include "db/lang/ttm_program.h"

#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace kvd {
namespace {

// Each reduction leaves the statements so far with the driver; a parse that fails must not
// leave the statements before the failure to be read as the program.
TEST(PreparerFix40, AFailedParseLeavesNoStatements)
{
    const struct {
        const char* text;
        int result;
    } cases[] = {
        {"x := 1; y := 2; z w;", 1},              // a syntax error
        {"x := 1; { y := 2; } 'a';", 1},          // an unclosed quote after a block
        {"x := 1; y := 3000000000;", -1},         // a scanner failure
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ttm_driver driver;
        const std::string text = c.text;
        driver.set_input(text.data(), text.size());
        driver.lexer().set_statement_mode();
        EXPECT_EQ(driver.parse(), c.result);
        EXPECT_EQ(ttm_list_size(driver.statements()), 0u);
        // The next parse of a whole program gives its statements.
        const std::string whole = "x := 1; y := 2;";
        driver.set_input(whole.data(), whole.size());
        driver.lexer().set_statement_mode();
        ASSERT_EQ(driver.parse(), 0);
        EXPECT_EQ(ttm_list_size(driver.statements()), 2u);
    }
}

// A text longer than the driver reads is refused before a byte of it is read, and the driver
// keeps the input it had.
TEST(PreparerFix40, AnInputPastTheLimitIsRefusedAndChangesNothing)
{
    ttm_driver driver;
    const std::string text = "x := 1;";
    driver.set_input(text.data(), text.size());
    driver.lexer().set_statement_mode();
    const char* raised = nullptr;
    try {
        driver.set_input(text.data(), ttm_driver::max_input_size + 1);
    } catch (const char* message) {
        raised = message;
    }
    ASSERT_NE(raised, nullptr);
    EXPECT_STREQ(raised, "program text too long");
    ASSERT_EQ(driver.parse(), 0);
    EXPECT_EQ(ttm_tree_text(driver.statements()), "((7 ((13 ((2 «x»)) 1))))");
}

// "<?=" and "<?V" give back "=", "<?/" and "<?U" give back "/": the character given back is
// counted once, where it stands in the page.
TEST(PreparerFix40, ErrorsAfterAShortBracketNameTheirColumn)
{
    const struct {
        const char* page;
        const char* error;
    } cases[] = {
        {"ab<?= x ?>", ":1.5: syntax error, unexpected '=', expecting TTM_DO or TTM_WHILE\n"},
        {"ab<?V x ?>", ":1.5: syntax error, unexpected '=', expecting TTM_DO or TTM_WHILE\n"},
        {"<?/ x ?>", ":1.3: syntax error, unexpected '/', expecting TTM_DO or TTM_WHILE\n"},
        {"line\nab<?U x ?>", ":1.10: syntax error, unexpected '/', expecting TTM_DO or TTM_WHILE\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        ttm_program_t program(nullptr, c.page);
        program.set_page_flag(1);
        program.driver().lexer().set_page_mode();
        EXPECT_FALSE(program.build_tree(true));
        EXPECT_EQ(program.driver().error_text(), c.error);
    }
}

}  // namespace
}  // namespace kvd
