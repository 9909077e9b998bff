// Parsing helpers shared by the relational language's tests.
#pragma once

#include "db/lang/ttm_driver.h"
#include "db/lang/ttm_tree.h"

#include <string>

namespace kvd::test {

// The outcome of parsing one text: the statement list as printed by ttm_tree_text, or the
// driver's error text.
struct parse_outcome_t {
    int result = -1;
    std::string tree;
    std::string errors;
};

inline parse_outcome_t parse_text(const std::string& text, bool page = false)
{
    ttm_driver driver;
    driver.set_input(text.data(), text.size());
    if (page) {
        driver.set_page_flag(1);
        driver.lexer().set_page_mode();
    } else {
        driver.lexer().set_statement_mode();
    }
    parse_outcome_t outcome;
    outcome.result = driver.parse();
    if (outcome.result == 0)
        outcome.tree = ttm_tree_text(driver.statements());
    outcome.errors = driver.error_text();
    return outcome;
}

}  // namespace kvd::test
