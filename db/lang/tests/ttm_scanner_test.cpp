/*
 * Checks the scanner against hand-written token codes, values and places, both in statement text
 * and in the page text around it. Most tests hand a text to scan_text, which sets up a driver,
 * chooses the mode and calls lex until code 0 or a failure, so a normal result is one entry longer
 * than the tokens in the text. The last tests work with ttm_driver directly, because start states,
 * echoed output and read sizes do not show in a token list.
 */
#include "db/lang/ttm_lexer.h"

#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace kvd {
namespace {

using token = yy::ttm_parser::token;
using test::scan_text;
using test::scanned_t;

std::string lower(std::string word)
{
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char may hold.
    for (char& c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

// Alternating case: "SeLeCt".
std::string mixed(std::string word)
{
    // Lowers every second letter from the first and relies on the rest being upper case already,
    // as the keyword table's words are: NOT becomes "nOt".
    for (std::size_t i = 0; i < word.size(); i += 2)
        word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
    return word;
}

TEST(Scanner, EveryKeywordInAnyCaseGivesItsCodeAndUpperCaseWord)
{
    // Keyword codes run from 258 in table order, so 111 words end at 258 + 110 = 368, the code of
    // XOR. A word inserted in the middle shifts the codes after it, and the spot checks there
    // fail.
    ASSERT_EQ(ttm_keyword_count(), 111u);
    // Spot checks of the numbering against the keyword table.
    EXPECT_EQ(ttm_keyword_code("ABORT"), 258);
    EXPECT_EQ(ttm_keyword_code("DESC"), 285);
    EXPECT_EQ(ttm_keyword_code("NOT"), 313);
    EXPECT_EQ(ttm_keyword_code("HOOK"), 332);
    EXPECT_EQ(ttm_keyword_code("SELECT"), 335);
    EXPECT_EQ(ttm_keyword_code("SUBSET"), 341);
    EXPECT_EQ(ttm_keyword_code("XOR"), 368);
    for (std::size_t i = 0; i < ttm_keyword_count(); ++i) {
        const std::string word = ttm_keyword_word(i);
        for (const std::string& spelling : {word, lower(word), mixed(word)}) {
            const auto tokens = scan_text(spelling);
            ASSERT_EQ(tokens.size(), 2u) << spelling;
            EXPECT_EQ(tokens[0].code, 258 + static_cast<int>(i)) << spelling;
            EXPECT_EQ(tokens[0].value, word) << spelling;
        }
    }
}

// codes and values run in parallel and need the same length, since the checking loop counts by
// codes and indexes both. Symbols and operators have an empty value.
struct token_case_t {
    const char* text;
    std::vector<int> codes;      // without the final 0
    std::vector<std::string> values;
};

// Where a text falls apart, the longest match at each position explains it: "1e" has no digit
// after the e, so it is 1 and a word, and "'it''s" falls back to its last closing quote, leaving a
// lone quote and "s". Floats are given in "%g" form, so 12e3 is "12000".
const token_case_t token_cases[] = {
    {"<> >= <= :=", {token::TTM_NEQ, token::TTM_GE, token::TTM_LE, token::TTM_ASSIGN}, {"", "", "", ""}},
    {"1.5", {token::TTM_FLOAT_LITERAL}, {"1.5"}},
    {"abc", {token::TTM_IDENTIFIER}, {"abc"}},
    {"'x y'", {token::TTM_STRING_LITERAL}, {"x y"}},
    {"42", {token::TTM_INTEGER_LITERAL}, {"42"}},
    // No text produces TTM_THE_ (369), TTM_DECIMAL_LITERAL (378) or TTM_LEXICAL_ERROR (380).
    {"THE_", {token::TTM_IDENTIFIER}, {"THE_"}},
    {"! ( ) * + , - . / : ; < = > [ ] { }",
     {'!', '(', ')', '*', '+', ',', '-', '.', '/', ':', ';', '<', '=', '>', '[', ']', '{', '}'},
     {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}},
    {"same_heading_asx", {token::TTM_SAME_HEADING_AS}, {"SAME_HEADING_AS"}},
    {"selectedcolumns", {token::TTM_IDENTIFIER}, {"selectedcolumns"}},
    {"x", {token::TTM_IDENTIFIER}, {"x"}},
    {"'it''s'", {token::TTM_STRING_LITERAL}, {"it''s"}},
    {"'a\\'b'", {token::TTM_STRING_LITERAL, token::TTM_IDENTIFIER, '\''}, {"a\\", "b", ""}},
    // A quote that no quote closes on its line is a token of its own, not skipped.
    {"'abc", {'\'', token::TTM_IDENTIFIER}, {"", "abc"}},
    {"'ab\ncd'", {'\'', token::TTM_IDENTIFIER, token::TTM_IDENTIFIER, '\''}, {"", "ab", "cd", ""}},
    {"\"ab\ncd\"", {'"', token::TTM_IDENTIFIER, token::TTM_IDENTIFIER, '"'}, {"", "ab", "cd", ""}},
    {"'it''s", {token::TTM_STRING_LITERAL, '\'', token::TTM_IDENTIFIER}, {"it", "", "s"}},
    {"1e", {token::TTM_INTEGER_LITERAL, token::TTM_IDENTIFIER}, {"1", "e"}},
    {"0x10", {token::TTM_INTEGER_LITERAL, token::TTM_IDENTIFIER}, {"0", "x10"}},
    {"1.5e5e5", {token::TTM_FLOAT_LITERAL, token::TTM_IDENTIFIER}, {"150000", "e5"}},
    {"12e3 1. .5 1..2 1.5.5 2E-2",
     {token::TTM_FLOAT_LITERAL, token::TTM_FLOAT_LITERAL, token::TTM_FLOAT_LITERAL,
      token::TTM_FLOAT_LITERAL, token::TTM_FLOAT_LITERAL, token::TTM_FLOAT_LITERAL},
     {"12000", "1", "0.5", "1", "1.5", "0.02"}},
    {"[a:b]", {token::TTM_IDENTIFIER}, {"[a:b]"}},
    {"[a]", {'[', token::TTM_IDENTIFIER, ']'}, {"", "a", ""}},
    {"\"Quoted Name\"", {token::TTM_IDENTIFIER}, {"Quoted Name"}},
    {"\"select\"", {token::TTM_IDENTIFIER}, {"select"}},
    {"a|b", {token::TTM_IDENTIFIER, token::TTM_IDENTIFIER}, {"a", "b"}},
    {"a -- comment\nb", {token::TTM_IDENTIFIER, token::TTM_IDENTIFIER}, {"a", "b"}},
    {"a /* x\ny */ b", {token::TTM_IDENTIFIER, token::TTM_IDENTIFIER}, {"a", "b"}},
    {"a /* never ends", {token::TTM_IDENTIFIER}, {"a"}},
    {"a\\b#$%&?@^~`\x01\x7F\xFF", {token::TTM_IDENTIFIER, token::TTM_IDENTIFIER}, {"a", "b"}},
    {"2147483647", {token::TTM_INTEGER_LITERAL}, {"2147483647"}},
    // Comments do not nest; stars before the end belong to the comment.
    {"/**/a/***/b/* /* */ c */", {token::TTM_IDENTIFIER, token::TTM_IDENTIFIER, token::TTM_IDENTIFIER, '*', '/'},
     {"a", "b", "c", "", ""}},
    // Keywords touching the script brackets, at the end of the text.
    {"select?>x<?ttmselect", {token::TTM_SELECT, token::TTM_HTMLSTR, token::TTM_SELECT}, {"SELECT", "x", "SELECT"}},
    {"x?><?=", {token::TTM_IDENTIFIER, token::TTM_HTMLSTR, '='}, {"x", "", ""}},
    {"1e5 1E+5 1.5E .e5 1..e2 00000000002147483647",
     {token::TTM_FLOAT_LITERAL, token::TTM_FLOAT_LITERAL, token::TTM_FLOAT_LITERAL, token::TTM_IDENTIFIER, '.',
      token::TTM_IDENTIFIER, token::TTM_FLOAT_LITERAL, token::TTM_INTEGER_LITERAL},
     {"100000", "100000", "1.5", "E", "", "e5", "1", "2147483647"}},
};

TEST(Scanner, ScansTokensAndValues)
{
    for (const auto& c : token_cases) {
        const auto tokens = scan_text(c.text);
        // The extra one is the end token. ASSERT stops the test here because the loop below
        // indexes tokens by the expected count.
        ASSERT_EQ(tokens.size(), c.codes.size() + 1) << c.text;
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            EXPECT_EQ(tokens[i].code, c.codes[i]) << c.text << " #" << i;
            EXPECT_EQ(tokens[i].value, c.values[i]) << c.text << " #" << i;
        }
        EXPECT_EQ(tokens.back().code, 0) << c.text;
    }
}

// These codes follow the last keyword, XOR at 368. scan_text tells keywords by the range from
// TTM_ABORT to TTM_XOR, so these have to stay outside it.
TEST(Scanner, TokenCodesAreTheParserNumbers)
{
    EXPECT_EQ(token::TTM_THE_, 369);
    EXPECT_EQ(token::TTM_NEQ, 370);
    EXPECT_EQ(token::TTM_GE, 371);
    EXPECT_EQ(token::TTM_LE, 372);
    EXPECT_EQ(token::TTM_ASSIGN, 373);
    EXPECT_EQ(token::TTM_FLOAT_LITERAL, 374);
    EXPECT_EQ(token::TTM_IDENTIFIER, 375);
    EXPECT_EQ(token::TTM_STRING_LITERAL, 376);
    EXPECT_EQ(token::TTM_INTEGER_LITERAL, 377);
    EXPECT_EQ(token::TTM_DECIMAL_LITERAL, 378);
    EXPECT_EQ(token::TTM_HTMLSTR, 379);
    EXPECT_EQ(token::TTM_LEXICAL_ERROR, 380);
}

TEST(Scanner, KeepsLongTextsWhole)
{
    const std::string name(3000, 'n');
    const std::string literal(3000, 's');
    const auto tokens = scan_text(name + " '" + literal + "'");
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0].value, name);
    EXPECT_EQ(tokens[1].value, literal);
}

TEST(Scanner, CountsLinesAndColumns)
{
    const auto tokens = scan_text("select abc\n  /* 1\n2 */ x -- c\n\t'str'");
    ASSERT_EQ(tokens.size(), 5u);
    EXPECT_EQ(tokens[0].location, ":1.1-6");
    EXPECT_EQ(tokens[1].location, ":1.8-10");
    EXPECT_EQ(tokens[2].location, ":3.6");
    EXPECT_EQ(tokens[3].location, ":4.2-6");
    EXPECT_EQ(tokens[4].location, ":4.7");
}

TEST(Scanner, PageTextSurroundsStatements)
{
    // A page token comes out when a bracket or the end of the text is met: "abc" at "<?ttm", and
    // "def" just before the end token.
    const auto tokens = scan_text("abc<?ttm x ?>def", true);
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[0].code, token::TTM_HTMLSTR);
    EXPECT_EQ(tokens[0].value, "abc");
    EXPECT_EQ(tokens[1].code, token::TTM_IDENTIFIER);
    EXPECT_EQ(tokens[1].value, "x");
    EXPECT_EQ(tokens[2].code, token::TTM_HTMLSTR);
    EXPECT_EQ(tokens[2].value, "def");
    EXPECT_EQ(tokens[3].code, 0);
}

TEST(Scanner, PageTextJoinsLinesAndLoneAngles)
{
    // "<?x" is not one of the brackets, so it stays page text, and \xD0\x96 is one two-byte UTF-8
    // character. Nothing follows "?>", and no empty page token is made there, hence two tokens and
    // not three.
    const auto tokens = scan_text("a < b\n<?x\n\xD0\x96<?ttm ?>", true);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].value, "a < b\n<?x\n\xD0\x96");
    EXPECT_EQ(tokens[1].code, 0);
}

TEST(Scanner, PageTextNeverAdvancesTheLine)
{
    const auto tokens = scan_text("one\ntwo\nthree\n<?ttm abc ?>", true);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[1].code, token::TTM_IDENTIFIER);
    EXPECT_EQ(tokens[1].location.substr(0, 3), ":1.");
}

TEST(Scanner, ShortBracketsGiveBackTheirThirdCharacter)
{
    struct bracket_case_t {
        const char* text;
        int given_back;
    };
    // The bracket takes two characters and the third is scanned again as a symbol, V as '=' and U
    // as '/'. The four tokens are the empty page token, that symbol, x and the end.
    const bracket_case_t cases[] = {{"<?= x ?>", '='}, {"<?V x ?>", '='}, {"<?/ x ?>", '/'}, {"<?U x ?>", '/'}};
    for (const auto& c : cases) {
        const auto tokens = scan_text(c.text, true);
        ASSERT_EQ(tokens.size(), 4u) << c.text;
        EXPECT_EQ(tokens[0].code, token::TTM_HTMLSTR) << c.text;
        EXPECT_EQ(tokens[0].value, "") << c.text;
        EXPECT_EQ(tokens[1].code, c.given_back) << c.text;
        EXPECT_EQ(tokens[2].code, token::TTM_IDENTIFIER) << c.text;
    }
}

TEST(Scanner, ModesAreTheStartStates)
{
    ttm_driver driver;
    // A new driver is in neither mode, so a caller has to pick one before scanning statements or
    // pages.
    EXPECT_EQ(driver.lexer().start_state(), ttmLexer::initial_state);
    driver.lexer().set_page_mode();
    EXPECT_EQ(driver.lexer().start_state(), ttmLexer::page_state);
    driver.lexer().set_statement_mode();
    EXPECT_EQ(driver.lexer().start_state(), ttmLexer::statement_state);
}

TEST(Scanner, InitialStateEchoesNewlinesOnly)
{
    ttm_driver driver;
    // set_input keeps the pointer and makes no copy, so the text has to outlive the scanning. In
    // this state the four letters vanish, the three newlines reach the output and the first lex
    // call already returns the end.
    const std::string text = "ab\ncd\n\n";
    driver.set_input(text.data(), text.size());
    yy::ttm_parser::value_type value{};
    yy::ttm_parser::location_type location;
    EXPECT_EQ(driver.lex(value, location), 0);
    EXPECT_EQ(driver.output().size(), 3u);
}

// A token that spans a refill of the scanner's buffer is scanned again from its first byte, so
// reading a long page text or literal piecemeal costs time quadratic in its length.
TEST(Scanner, ReadsTheWholeTextInOneRead)
{
    const std::string long_literal = "'" + std::string(100000, 'a') + "'";
    const struct {
        std::string text;
        bool page;
        int code;
    } cases[] = {
        {std::string(100000, 'a') + "<?ttm x", true, token::TTM_HTMLSTR},
        {long_literal + " x", false, token::TTM_STRING_LITERAL},
        {std::string(40000, ' ') + "x ", false, token::TTM_IDENTIFIER},
    };
    for (const auto& c : cases) {
        ttm_driver driver;
        driver.set_input(c.text.data(), c.text.size());
        if (c.page)
            driver.lexer().set_page_mode();
        else
            driver.lexer().set_statement_mode();
        const auto& lexer = driver.lexer();
        yy::ttm_parser::value_type value{};
        yy::ttm_parser::location_type location;
        EXPECT_EQ(driver.lex(value, location), c.code);
        // Checked after a single lex call: nothing read before the last read, and a last read as
        // long as the text, mean there was just one. The 40000 blanks cover a long match that is
        // skipped and gives no token.
        EXPECT_EQ(lexer.bytes_before_last_read(), 0u) << c.text.substr(0, 8);
        EXPECT_EQ(lexer.last_read_size(), c.text.size());
    }
}

}  // namespace
}  // namespace kvd
