#include "db/lang/ttm_program.h"
#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace kvd {
namespace {

using token = yy::ttm_parser::token;

std::string utf8(const ravel::str_t& text)
{
    std::string out(static_cast<std::size_t>(text.utf8_length()) + 1, '\0');
    out.resize(static_cast<std::size_t>(text.to_utf8(out.data(), static_cast<int>(out.size()))));
    return out;
}

// The wrapped program tree of the program's current source, or "error: " and its error text.
std::string tree_of(ttm_program_t& program, bool page)
{
    if (!program.build_tree(page))
        return "error: " + utf8(program.error_text());
    return ttm_tree_text(program.driver().program_tree());
}

// After "a := 1," the parser accepts exactly five tokens (DELETE, INSERT, UPDATE, THE_ and an
// identifier): one more than a message lists, so the message names none.
TEST(ParserAudit33, AStateAcceptingFiveTokensListsNone)
{
    const auto outcome = test::parse_text("a := 1, ;");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.errors, ":1.9: syntax error, unexpected ';'\n");
}

// The page flag alone (what the exec procedure sets) makes selects page selects while the text
// is still read as statements; the scanner's mode is not the flag's business either way.
TEST(ProgramAudit33, PageFlagAloneChangesOnlyTheSelectKind)
{
    ttm_program_t statements(nullptr, "select t;");
    statements.set_page_flag(1);
    EXPECT_EQ(tree_of(statements, false), "(7 ((15 (2 «t») 0)))");
    statements.set_source("hello");
    EXPECT_EQ(tree_of(statements, false), "error: :1.6: syntax error, unexpected $end, expecting ':'\n");

    ttm_program_t page(nullptr, "<?ttm select t; ?>");
    EXPECT_EQ(page.run_page(nullptr), nullptr);  // no compiler: the tree is built all the same
    page.set_page_flag(0);
    EXPECT_EQ(tree_of(page, true),
              "(7 ((1 (2 «http_bra») 0 1) (7 ((1 (2 «http_puts») («») 1) (14 (2 «t») 0))) "
              "(1 (2 «http_ket») 0 1)))");
}

// Only "<?ttm" in lower case and "<?" before "=", "/", "V" or "U" open statements; anything
// else, at the end of the text too, is page text, and "?>" there is text as well.
TEST(ScannerAudit33, OnlyTheExactScriptBracketsOpenStatements)
{
    for (const char* text : {"a<?TTM b", "a<?Ttm b", "a<?v x", "a<?u x", "a<", "a<?", "a<?tt", "?> b"}) {
        const auto tokens = test::scan_text(text, true);
        ASSERT_EQ(tokens.size(), 2u) << text;
        EXPECT_EQ(tokens[0].code, token::TTM_HTMLSTR) << text;
        EXPECT_EQ(tokens[0].value, text);
        EXPECT_EQ(tokens[1].code, 0) << text;
    }
}

// Page text that is not UTF-8 fails where its script bracket opens, with the scanner then in
// statement mode; the next run of the page still starts in page mode and fails alike.
TEST(ProgramAudit33, PageTextThatFailsLeavesThePageModeForTheNextRun)
{
    ttm_program_t program(nullptr, "a\xFF<?ttm select t; ?>");
    EXPECT_EQ(program.run_page(nullptr), nullptr);
    EXPECT_EQ(program.run(nullptr, true), nullptr);
    EXPECT_EQ(utf8(program.error_text()), ":1.3-7: malformed UTF-8 text\n:1.3-7: malformed UTF-8 text\n");
    program.set_source("b<?ttm select u; ?>c");
    program.driver().lexer().set_page_mode();
    EXPECT_EQ(tree_of(program, true),
              "(7 ((1 (2 «http_bra») 0 1) (7 ((1 (2 «http_puts») («b») 1) (15 (2 «u») 0) "
              "(1 (2 «http_puts») («c») 1))) (1 (2 «http_ket») 0 1)))");
}

}  // namespace
}  // namespace kvd
