#include "db/lang/tests/ttm_test_support.h"
#include "db/runtime/arena.h"

#include <gtest/gtest.h>

namespace kvd {
namespace {

// Parses one statement and answers operand `i` (0 is the node kind) of its node; an
// assignment statement's node is the first of its block.
item_t operand_of_statement(ttm_driver& driver, const std::string& text, std::size_t i)
{
    driver.set_input(text.data(), text.size());
    driver.lexer().set_statement_mode();
    EXPECT_EQ(driver.parse(), 0) << text << driver.error_text();
    item_t statement = ttm_list_item(driver.statements(), 0);
    if (ttm_node_kind(statement) == ttm_block)
        statement = ttm_list_item(ttm_list_item(statement, 1), 0);
    return ttm_list_item(statement, i);
}

struct optional_case_t {
    const char* text;
    std::size_t operand;  // where the optional expression sits in the statement's node
};

// 0 stands for an absent optional part, and a literal 0 or FALSE is the item 0 too: left as
// it is, «DELETE t WHERE FALSE» would read as «DELETE t» and remove every row.
const optional_case_t optional_cases[] = {
    {"DELETE t WHERE FALSE;", 2},
    {"DELETE t WHERE 0;", 2},
    {"UPDATE t WHERE FALSE SET (a := 1);", 2},
    {"RETURN 0;", 1},
    {"RETURN FALSE;", 1},
};

TEST(PreparerAudit, ALiteralZeroInAnOptionalPlaceIsNotAbsent)
{
    for (const auto& c : optional_cases) {
        ttm_driver driver;
        const item_t present = operand_of_statement(driver, c.text, c.operand);
        EXPECT_NE(present, item_t{0}) << c.text;
        EXPECT_EQ(unbox_int(present), 0) << c.text;
        EXPECT_EQ(ttm_tree_text(present), "0") << c.text;
    }
    ttm_driver first, second, third;
    EXPECT_EQ(operand_of_statement(first, "DELETE t;", 2), item_t{0});
    EXPECT_EQ(operand_of_statement(second, "DELETE t WHERE 1;", 2), item_t{1});
    EXPECT_EQ(operand_of_statement(third, "RETURN;", 1), item_t{0});
}

// Statement lists nested in the last statement reduce after the program's own list has begun;
// the driver keeps the outermost list, every statement in source order.
TEST(PreparerAudit, TheDriverKeepsTheProgramsOwnStatementList)
{
    const auto outcome = test::parse_text(
        "x := 1; IF a THEN y := 2; ELSE ; END IF; select r CHEW {} HOOK h {CALL p();}; {z := 3;};");
    ASSERT_EQ(outcome.result, 0) << outcome.errors;
    EXPECT_EQ(outcome.tree,
              "((7 ((13 ((2 «x»)) 1))) "
              "(44 (2 «a») (7 ((7 ((13 ((2 «y»)) 2))))) (7 ())) "
              "(14 (39 (2 «r») (5 0 0 0) ((42 (2 «h») ((1 (2 «p») 0 1))))) 0) "
              "(7 ((7 ((13 ((2 «z»)) 3))))))");
}

}  // namespace
}  // namespace kvd
