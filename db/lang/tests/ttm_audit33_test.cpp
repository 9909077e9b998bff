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

struct tree_case_t {
    const char* text;
    const char* tree;  // the statement list
};

// Grammar alternatives no other test builds. Forms the compiler gives no meaning keep passing a
// keyword's text: passed on as 0 they would vanish from the list like an empty statement, and
// «DROP VAR x;» would succeed doing nothing.
const tree_case_t tree_cases[] = {
    {"OPERATOR f(a INTEGER) RETURNS INTEGER; RETURN a; END OPERATOR;", "(«OPERATOR»)"},
    {"OPERATOR f(a INTEGER, b CHAR) UPDATES {a, b}; x := 1; END OPERATOR;", "(«OPERATOR»)"},
    {"DROP OPERATOR f;", "(«DROP»)"},
    {"DROP TYPE p;", "(«DROP»)"},
    {"DROP CONSTRAINT c;", "(«DROP»)"},
    {"CONSTRAINT c x > 0;", "(«CONSTRAINT»)"},
    {"VAR r VIRTUAL (s) KEY {a};", "(«VAR»)"},
    {"VAR r PRIVATE RELATION {a INTEGER} KEY {a};", "(«VAR»)"},
    {"VAR r PUBLIC INIT (s) KEY {a} KEY {b, c};", "(«VAR»)"},
    {"VAR v DECIMAL;", "((43 (2 «v») 6))"},
    {"VAR v BOOLEAN;", "((43 (2 «v») 2))"},
    {"VAR v CHARACTER;", "((43 (2 «v») 7))"},
    {"VAR v INTEGER INIT (5);", "((43 (2 «v») 3))"},
    {"VAR v TUPLE {a INTEGER};", "((43 (2 «v») (5 0 ((6 (2 «a») 3)) 0)))"},
    {"VAR v SAME_TYPE_AS (w);", "((43 (2 «v») «SAME_TYPE_AS»))"},
    {"VAR v RELATION SAME_HEADING_AS (w);", "((43 (2 «v») «RELATION»))"},
    {"VAR v TUPLE SAME_HEADING_AS (w);", "((43 (2 «v») «TUPLE»))"},
    {"VAR v t2;", "((43 (2 «v») (2 «t2»)))"},
    {"VAR r REAL INIT (s) KEY {a};", "((9 (2 «r») (2 «s») (((2 «a»)))))"},
    {"TYPE p ORDINAL POSSREP r {x INTEGER, y CHAR CONSTRAINT x > 0} POSSREP {z BOOLEAN};",
     "((4 (2 «p») 1 ((5 (2 «r») ((6 (2 «x») 3) (6 (2 «y») 7)) 0) (5 0 ((6 (2 «z») 2)) 0))))"},
    {"CREATE INDEX OF t(a), u(b, c) HOOK h {x := 1;} HOOK k {;};",
     "((10 0 ((11 (2 «t») ((2 «a»)) 0 0) (11 (2 «u») ((2 «b») (2 «c»)) 0 "
     "((42 (2 «h») ((7 ((13 ((2 «x»)) 1))))) (42 (2 «k») ())))) 0))"},
    {"select TUPLE FROM r;", "((14 «TUPLE» 0))"},
    {"select TABLE_DEE;", "((14 «TABLE_DEE» 0))"},
    {"select TABLE_DUM;", "((14 «TABLE_DUM» 0))"},
    {"select WITH r AS s : s;", "((14 «WITH» 0))"},
    {"select EXTEND r ADD (a + 1 AS b);", "((14 «EXTEND» 0))"},
    {"select SUMMARIZE r BY {a} ADD (COUNT() AS n);", "((14 «SUMMARIZE» 0))"},
    {"select SUMMARIZE r PER (s, t) ADD (SUM(x) AS n, MAX(y) AS m);", "((14 «SUMMARIZE» 0))"},
    {"select TCLOSE r;", "((14 «TCLOSE» 0))"},
    {"select UNION {r, s};", "((14 «UNION» 0))"},
    {"select D_UNION {a INTEGER} {r};", "((14 «D_UNION» 0))"},
    {"select JOIN {};", "((14 «JOIN» 0))"},
    {"select INTERSECT {r};", "((14 «INTERSECT» 0))"},
    {"select RELATION {TUPLE {a 1}};", "((14 «RELATION» 0))"},
    {"select RELATION {a INTEGER} {};", "((14 «RELATION» 0))"},
    {"select COUNT(r);", "((14 «COUNT» 0))"},
    {"select TUPLE {};", "((14 (8 0) 0))"},
    {"WHILE a; ; END WHILE;", "((45 (2 «a») 0))"},
    {"lbl: WHILE a; x := 1; END WHILE;", "((45 (2 «a») (7 ((13 ((2 «x»)) 1)))))"},
    {"IF a THEN ; END IF;", "((44 (2 «a») (7 ()) 0))"},
    {"UPDATE t WHERE a = 1 SET (a := 2, b := 'x');",
     "((7 ((17 ((2 «t»)) (19 (2 «a») 1) ((6 (2 «a») 2) (6 (2 «b») «x»))))))"},
    {"INSERT t TUPLE {a 1}, DELETE t, x := 2;",
     "((7 ((12 ((2 «t»)) (8 ((6 (2 «a») 1)))) (16 ((2 «t»)) 0) (13 ((2 «x»)) 2))))"},
    {"select r SEMIMINUS s MINUS t INTERSECT u COMPOSE v SEMIJOIN w MATCHING x;",
     "((14 (0 (0 (0 (0 (0 (0 (2 «r») (2 «s»)) (2 «t»)) (2 «u»)) (2 «v»)) (2 «w»)) (2 «x»)) 0))"},
    {"select a SUBSET OF b OR a PROPER SUBSET OF b OR a SUPERSET OF b;",
     "((14 (31 (31 (0 (2 «a») (2 «b»)) (0 (2 «a») (2 «b»))) (0 (2 «a») (2 «b»))) 0))"},
    {"FOR (select t ORDER (DESC a)) DO {;};", "((46 (14 (2 «t») «DESC») (7 ())))"},
    {"select r [i {ALL BUT a, b}];", "((14 (38 (2 «r») ((6 (2 «i») (34 0 ((2 «a») (2 «b»)) 1)))) 0))"},
};

void PrintTo(const tree_case_t& c, std::ostream* out) { *out << c.text; }

class ParserAudit33Tree : public testing::TestWithParam<tree_case_t> {};

TEST_P(ParserAudit33Tree, BuildsTheTreeOfTheText)
{
    const auto outcome = test::parse_text(GetParam().text);
    ASSERT_EQ(outcome.result, 0) << outcome.errors;
    EXPECT_EQ(outcome.tree, GetParam().tree);
}

INSTANTIATE_TEST_SUITE_P(Alternatives, ParserAudit33Tree, testing::ValuesIn(tree_cases));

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
