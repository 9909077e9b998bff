// The preparer's driver after a failed parse.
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

}  // namespace
}  // namespace kvd
