// Parsing helpers shared by the relational language's tests.
#pragma once

#include "core/str.h"
#include "db/lang/ttm_driver.h"
#include "db/lang/ttm_tree.h"

#include <string>

namespace kvd::test {

// A text as UTF-8 (error texts are compared as such).
inline std::string utf8(const ravel::str_t& text)
{
    std::string out(static_cast<std::size_t>(text.utf8_length()) + 1, '\0');
    out.resize(static_cast<std::size_t>(text.to_utf8(out.data(), static_cast<int>(out.size()))));
    return out;
}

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

#include <cstdio>
#include <vector>

namespace kvd::test {

// One scanned token: its code, its value as text and its location as error lines print it.
struct scanned_t {
    int code;
    std::string value;
    std::string location;
};

inline std::string wide_value_text(item_t item)
{
    // ttm_tree_text prints texts as «...»; strip the guillemets.
    std::string text = ttm_tree_text(item);
    if (text.size() >= 4 && text.rfind("\xC2\xAB", 0) == 0)
        return text.substr(2, text.size() - 4);
    return text;
}

// Scans the whole text (the end token included) in statement or page mode. A scanner failure
// ends the list with a token of code -1 whose value is the failure's message.
inline std::vector<scanned_t> scan_text(const std::string& text, bool page = false)
{
    using token = yy::ttm_parser::token;
    ttm_driver driver;
    driver.set_input(text.data(), text.size());
    if (page)
        driver.lexer().set_page_mode();
    else
        driver.lexer().set_statement_mode();
    std::vector<scanned_t> tokens;
    for (int guard = 0; guard < 10000; ++guard) {
        yy::ttm_parser::value_type value{};
        yy::ttm_parser::location_type location;
        int code;
        try {
            code = driver.lex(value, location);
        } catch (const char* message) {
            tokens.push_back({-1, message, ""});
            break;
        }
        scanned_t scanned{code, "", ttm_location_text("", location)};
        if (code >= token::TTM_ABORT && code <= token::TTM_XOR)
            scanned.value = wide_value_text(value.item);
        else if (code == token::TTM_IDENTIFIER || code == token::TTM_STRING_LITERAL)
            scanned.value = value.text;
        else if (code == token::TTM_INTEGER_LITERAL)
            scanned.value = std::to_string(value.integer);
        else if (code == token::TTM_FLOAT_LITERAL) {
            char buffer[40];
            std::snprintf(buffer, sizeof buffer, "%g", value.real);
            scanned.value = buffer;
        } else if (code == token::TTM_HTMLSTR)
            scanned.value = wide_value_text(value.item);
        tokens.push_back(scanned);
        if (code == 0)
            break;
    }
    return tokens;
}

}  // namespace kvd::test
