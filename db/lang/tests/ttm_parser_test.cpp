/*
 * Runs small program texts through the parser and fixes the exact tree or error text that comes
 * out. The tables of trees and errors feed parameterised tests, which call parse_text and compare
 * its result, error text and printed tree. Tests that need the items themselves, not their printed
 * form, use a ttm_driver directly: they set the input, choose statement mode, parse, and then walk
 * the statement list. The remaining tests cover the tree builder, the text of a location and the
 * parser generator's report without parsing a program.
 */
#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace kvd {
namespace {

using test::parse_text;

// One program text and the tree it must give. A node prints its kind number first and then its
// parts. In the first row, 14 is the select, 35 the restriction of «t», and 19 the comparison of
// «x» with 1. An absent part prints as 0, as the argument list of "call g();" does, while an empty
// list prints as ().
struct tree_case_t {
    const char* text;
    // The outermost parentheses are the list of statements, so one select prints with two opening
    // parentheses, and a text with only an empty statement prints as ().
    const char* tree;  // the statement list
};

// Trees print as (item item ...), texts in guillemets.
const tree_case_t tree_cases[] = {
    {"select t where x = 1;", "((14 (35 (2 «t») (19 (2 «x») 1)) 0))"},
    {"a := 1, b := 2;", "((7 ((13 ((2 «a»)) 1) (13 ((2 «b»)) 2))))"},
    {"START TRANSACTION; COMMIT;",
     "((1 (2 «__start_trx») () 1) (1 (2 «__commit_trx») () 1))"},
    {"abort;", "((1 (2 «__rollback_trx») () 1))"},
    {"select r UNION s;", "((14 (0 (2 «r») (2 «s»)) 0))"},
    {"select r JOIN s;", "((14 (37 (2 «r») (2 «s»)) 0))"},
    {"select -x;", "((14 (27 (2 «x»)) 0))"},
    {"select +x;", "((14 (2 «x») 0))"},
    {"select -a * b;", "((14 (27 (29 (2 «a») (2 «b»))) 0))"},
    {"select a - (-b);", "((14 (26 (2 «a») (27 (2 «b»))) 0))"},
    {"select a + b * c - d / e;",
     "((14 (26 (25 (2 «a») (29 (2 «b») (2 «c»))) (28 (2 «d») (2 «e»))) 0))"},
    {"select a OR b AND NOT c XOR d;",
     "((14 (31 (2 «a») (32 (30 (2 «b») (33 (2 «c»))) (2 «d»))) 0))"},
    {"select a <> 1 AND b >= 2 AND c <= 3 AND d > 4 AND e < 5;",
     "((14 (30 (30 (30 (30 (20 (2 «a») 1) (23 (2 «b») 2)) (24 (2 «c») 3)) (21 (2 «d») 4)) "
     "(22 (2 «e») 5)) 0))"},
    {"select f(1, 2);", "((14 (1 (2 «f») (1 2) 0) 0))"},
    {"CALL f(1);", "((1 (2 «f») (1) 1))"},
    {"call g();", "((1 (2 «g») 0 1))"},
    {"select r RENAME (PREFIX 'a_' AS 'b_');", "((14 (36 (2 «r») ((40 1 «a_» «b_»))) 0))"},
    {"select r RENAME (x AS y, SUFFIX '1' AS '2');",
     "((14 (36 (2 «r») ((40 0 (2 «x») (2 «y»)) (40 2 «1» «2»))) 0))"},
    {"select r {a, b};", "((14 (34 (2 «r») ((2 «a») (2 «b»)) 0) 0))"},
    {"select r {ALL BUT a};", "((14 (34 (2 «r») ((2 «a»)) 1) 0))"},
    {"select r [idx {a}, other];",
     "((14 (38 (2 «r») ((6 (2 «idx») (34 0 ((2 «a»)) 0)) (6 (2 «other») 0))) 0))"},
    {"select r CHEW {a, n := a + 1, s CHAR};",
     "((14 (39 (2 «r») (5 0 ((2 «a») (13 ((2 «n»)) (25 (2 «a») 1)) (6 (2 «s») 7)) 0) 0) 0))"},
    {"select r CHEW {} HOOK h {CALL p();};",
     "((14 (39 (2 «r») (5 0 0 0) ((42 (2 «h») ((1 (2 «p») 0 1))))) 0))"},
    {"select JOINX (a, b) WITH 1;", "((14 (47 ((2 «a») (2 «b»)) 1) 0))"},
    {"select [t:c] = 'x';", "((14 (19 (3 «[t:c]») «x») 0))"},
    {"select \"Mixed Name\";", "((14 (2 «Mixed Name») 0))"},
    {"select t ORDER (DESC a, ASC b);", "((14 (2 «t») «DESC»))"},
    {"select x = 1.5 OR y = TRUE OR z = FALSE;",
     "((14 (31 (31 (19 (2 «x») 1.5) (19 (2 «y») 1)) (19 (2 «z») 0)) 0))"},
    {"select x = 123456789;", "((14 (19 (2 «x») 123456789) 0))"},
    {"select TUPLE {a 1, b 'x'};", "((14 (8 ((6 (2 «a») 1) (6 (2 «b») «x»))) 0))"},
    {"INSERT t r;", "((7 ((12 ((2 «t»)) (2 «r»)))))"},
    {"DELETE t WHERE a = 1;", "((7 ((16 ((2 «t»)) (19 (2 «a») 1)))))"},
    {"UPDATE t SET (a := 2);", "((7 ((17 ((2 «t»)) 0 ((6 (2 «a») 2))))))"},
    {"VAR v INTEGER;", "((43 (2 «v») 3))"},
    {"VAR v INIT (5);", "((43 (2 «v») 5))"},
    {"VAR r REAL RELATION {a CHAR, b BLOB} KEY {a};",
     "((9 (2 «r») (5 0 ((6 (2 «a») 7) (6 (2 «b») 9)) 0) (((2 «a»)))))"},
    {"TYPE p POSSREP {x RATIONAL};", "((4 (2 «p») 0 ((5 0 ((6 (2 «x») 6)) 0))))"},
    {"CREATE INDEX i OF t(a, b) AS u WITH 'opts';",
     "((10 (2 «i») ((11 (2 «t») ((2 «a») (2 «b»)) (2 «u») 0)) «opts»))"},
    {"IF a THEN b := 1; ELSE b := 2; END IF;",
     "((44 (2 «a») (7 ((7 ((13 ((2 «b»)) 1))))) (7 ((7 ((13 ((2 «b»)) 2)))))))"},
    {"WHILE a; {x := 1;}; END WHILE;", "((45 (2 «a») (7 ((7 ((13 ((2 «x»)) 1)))))))"},
    {"FOR (select t) DO {CALL p();};", "((46 (14 (2 «t») 0) (7 ((1 (2 «p») 0 1)))))"},
    {"RETURN;", "((41 0))"},
    {"RETURN 1;", "((41 1))"},
    {";", "()"},
    {"-- only a comment\n;", "()"},
    // Every pair of scalar operator levels, and left association within a level.
    {"select 1 + 2 = 3 AND 4 * 5 <> 6 OR NOT 7 >= 8 XOR 9;",
     "((14 (31 (30 (19 (25 1 2) 3) (20 (29 4 5) 6)) (32 (33 (23 7 8)) 9)) 0))"},
    {"select a AND NOT b = c;", "((14 (30 (2 «a») (33 (19 (2 «b») (2 «c»)))) 0))"},
    {"select NOT a AND b;", "((14 (30 (33 (2 «a»)) (2 «b»)) 0))"},
    {"select a / b / c;", "((14 (28 (28 (2 «a») (2 «b»)) (2 «c»)) 0))"},
    {"select a - b - c;", "((14 (26 (26 (2 «a») (2 «b»)) (2 «c»)) 0))"},
    {"select a OR b OR c XOR d XOR e;",
     "((14 (31 (31 (2 «a») (2 «b»)) (32 (32 (2 «c») (2 «d»)) (2 «e»))) 0))"},
    {"select ((a + b) * c);", "((14 (29 (25 (2 «a») (2 «b»)) (2 «c»)) 0))"},
    {"select a-b;", "((14 (26 (2 «a») (2 «b»)) 0))"},
    {"select a--b\n;", "((14 (2 «a») 0))"},
    {"select a IN b AND c NOT IN d AND e PROPER SUPERSET OF f;",
     "((14 (30 (30 (0 (2 «a») (2 «b»)) (0 (2 «c») (2 «d»))) (0 (2 «e») (2 «f»))) 0))"},
    // Relation operators: left to right; a restriction or projection binds to its relation.
    {"select r UNION s JOIN t;", "((14 (37 (0 (2 «r») (2 «s»)) (2 «t»)) 0))"},
    {"select r JOIN s WHERE x;", "((14 (37 (2 «r») (35 (2 «s») (2 «x»))) 0))"},
    {"select r {a} WHERE b WHERE c;", "((14 (35 (35 (34 (2 «r») ((2 «a»)) 0) (2 «b»)) (2 «c»)) 0))"},
    {"select 00000000002147483647 + 1e999 + 1.;", "((14 (25 (25 2147483647 inf) 1) 0))"},
    // Forms that pass on a keyword's text rather than a node.
    {"DROP VAR x;", "(«DROP»)"},
    {"LEAVE loop;", "(«LEAVE»)"},
    {"select SUM(x);", "((14 «SUM» 0))"},
    {"CASE; WHEN a THEN b := 1; END CASE;", "(«CASE»)"},
    {"DO i := 1 TO 2; x := 1; END DO;", "(«DO»)"},
    {"loop: DO i := 1 TO 2; x := 1; END DO;", "(«DO»)"},
    {"select r WRAP ({a} AS b);", "((14 «WRAP» 0))"},
    {"select r UNWRAP (a);", "((14 «UNWRAP» 0))"},
    {"select r GROUP ({ALL BUT a} AS b);", "((14 «GROUP» 0))"},
    {"select r UNGROUP (a);", "((14 «UNGROUP» 0))"},
    {"select r DIVIDEBY s PER (t);", "((14 «DIVIDEBY» 0))"},
    {"select a FROM t;", "((14 «FROM» 0))"},
};

// GoogleTest finds this overload through the parameter's namespace and shows the program text in a
// failure. Without it the struct would print as raw bytes.
void PrintTo(const tree_case_t& c, std::ostream* out) { *out << c.text; }

class ParserTree : public testing::TestWithParam<tree_case_t> {};

// The nesting in the expected tree is what checks precedence. "select -a * b;" gives 27 around 29,
// so the sign covers the whole product. "a OR b AND NOT c XOR d" gives 31 outside 32 outside 30
// outside 33, so NOT binds tightest there, then AND, XOR and OR.
TEST_P(ParserTree, BuildsTheTreeOfTheText)
{
    const auto outcome = parse_text(GetParam().text);
    // A failed parse stops the test here and shows the parser's message, which says more than a
    // difference between two trees.
    ASSERT_EQ(outcome.result, 0) << outcome.errors;
    EXPECT_EQ(outcome.tree, GetParam().tree);
}

// Each row becomes a test of its own, named by its index in the table, so inserting a row
// renumbers the tests after it.
INSTANTIATE_TEST_SUITE_P(Examples, ParserTree, testing::ValuesIn(tree_cases));

// A text that must not parse, with the complete error text expected, including its newline.
struct error_case_t {
    const char* text;
    const char* errors;
};

const error_case_t error_cases[] = {
    {"", ":1.1: syntax error, unexpected $end\n"},
    {"  /* nothing */ -- at all", ":1.26: syntax error, unexpected $end\n"},
    {"select a - -b;", ":1.12: syntax error, unexpected '-'\n"},
    {"f(1);", ":1.2: syntax error, unexpected '(', expecting ':'\n"},
    {"select x\n  where y z;", ":2.11: syntax error, unexpected TTM_IDENTIFIER, expecting ';'\n"},
    {"select t", ":1.9: syntax error, unexpected $end, expecting ';'\n"},
    {"select t ! 1;", ":1.10: syntax error, unexpected $undefined, expecting ';'\n"},
    {"COMMIT abcdef;", ":1.8-13: syntax error, unexpected TTM_IDENTIFIER, expecting ';'\n"},
    {"select 99999999999;", ":1.8-18: integer literal out of range\n"},
    {"select 2147483648;", ":1.8-17: integer literal out of range\n"},
    // A literal left open is an error, not names: this would delete the rows where a = x.
    {"DELETE t WHERE a = 'x;", ":1.20: syntax error, unexpected $undefined\n"},
    {"select \"abc;", ":1.8: syntax error, unexpected $undefined\n"},
    {"UPDATE t SET (a := 'line\nbreak');", ":1.20: syntax error, unexpected $undefined\n"},
    // Comparisons do not chain; NOT and a sign only begin their operand.
    {"select a = b = c;", ":1.14: syntax error, unexpected '=', expecting ';'\n"},
    {"select NOT NOT a;", ":1.12-14: syntax error, unexpected TTM_NOT\n"},
    {"select a * -b;", ":1.12: syntax error, unexpected '-'\n"},
    // Up to four expected tokens, in token-number order.
    {"DROP x;",
     ":1.6: syntax error, unexpected TTM_IDENTIFIER, expecting TTM_CONSTRAINT or TTM_OPERATOR or "
     "TTM_TYPE or TTM_VAR\n"},
    {"select r RENAME (;",
     ":1.18: syntax error, unexpected ';', expecting TTM_PREFIX or TTM_SUFFIX or TTM_IDENTIFIER\n"},
    // Columns count bytes: 'Ж' takes four; a carriage return is a blank on its line.
    {"select 'Ж' x;", ":1.13: syntax error, unexpected TTM_IDENTIFIER, expecting ';'\n"},
    {"select t\r\nwhere a b;", ":2.9: syntax error, unexpected TTM_IDENTIFIER, expecting ';'\n"},
    {"/* a\nb\n*/\r\n select t ! 1;", ":4.11: syntax error, unexpected $undefined, expecting ';'\n"},
};

void PrintTo(const error_case_t& c, std::ostream* out) { *out << c.text; }

class ParserError : public testing::TestWithParam<error_case_t> {};

// Comparing the whole text, not a part of it, also proves that parsing stops at the first error: a
// second message would make the strings differ.
TEST_P(ParserError, ReportsOneLine)
{
    const auto outcome = parse_text(GetParam().text);
    EXPECT_NE(outcome.result, 0);
    EXPECT_EQ(outcome.errors, GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(Examples, ParserError, testing::ValuesIn(error_cases));

TEST(Parser, ReportsTheExpectedTokenAfterAnIdentifier)
{
    // "select abcdef" then an identifier where only ';' or an operator may follow.
    const auto outcome = parse_text("VAR x INTEGER ghijkl;");
    EXPECT_EQ(outcome.result, 1);
    // "VAR x INTEGER " takes 14 columns, so the six letters of the stray name stand in columns 15
    // to 20.
    EXPECT_EQ(outcome.errors, ":1.15-20: syntax error, unexpected TTM_IDENTIFIER, expecting ';'\n");
}

// 2147483647 is 2^31 - 1, the top of the signed 32-bit range. The error table holds the other side
// of the limit, where 2147483648 is refused.
TEST(Parser, KeepsTheLargestIntegerLiteral)
{
    const auto outcome = parse_text("select 2147483647;");
    ASSERT_EQ(outcome.result, 0) << outcome.errors;
    EXPECT_EQ(outcome.tree, "((14 2147483647 0))");
}

// The parser's stacks grow on the heap: deep nesting costs memory, not the call stack.
TEST(Parser, DeepNestingParsesOrFailsCleanly)
{
    constexpr int depth = 100000;
    const std::string open(depth, '(');
    auto outcome = parse_text("select " + open + "a" + std::string(depth, ')') + ";");
    ASSERT_EQ(outcome.result, 0) << outcome.errors.substr(0, 200);
    // Parentheses only group and leave no node, so 100000 pairs give the same tree as a bare
    // "select a;".
    EXPECT_EQ(outcome.tree, "((14 (2 «a») 0))");
    outcome = parse_text("select " + open + "a;");
    EXPECT_EQ(outcome.result, 1);
    // "select " fills columns 1 to 7, the parentheses 8 to 100007 and the name 100008, which puts
    // the semicolon at 100009.
    EXPECT_EQ(outcome.errors, ":1.100009: syntax error, unexpected ';', expecting ')'\n");
    // Builds 10000 FOR loops, each holding an IF that holds the next loop, so statements nest
    // 20000 deep. The lone semicolon is the innermost body, and each "END IF;};" closes one IF and
    // the loop around it.
    std::string loops;
    for (int i = 0; i < depth / 10; ++i)
        loops += "FOR (select t) DO {IF a THEN ";
    loops += ";";
    for (int i = 0; i < depth / 10; ++i)
        loops += "END IF;};";
    outcome = parse_text(loops);
    ASSERT_EQ(outcome.result, 0) << outcome.errors.substr(0, 200);
    // rfind with position 0 matches only at the start of the string. The prefix reaches from the
    // first loop through its IF into the second loop, which shows the nesting without spelling out
    // the whole tree.
    EXPECT_EQ(outcome.tree.rfind("((46 (14 (2 «t») 0) (7 ((44 (2 «a») (7 ((46 (14", 0), 0u);
}

// The select prints as kind 15 here, where statement mode gives 14. The page text ahead of "<?ttm"
// becomes an http_puts call even when it is empty, so the select is the second statement.
TEST(Parser, SelectInPageModeHasItsOwnKind)
{
    const auto outcome = parse_text("<?ttm select t; ?>", true);
    ASSERT_EQ(outcome.result, 0) << outcome.errors;
    EXPECT_EQ(outcome.tree, "((1 (2 «http_puts») («») 1) (15 (2 «t») 0))");
}

// A string literal as written in the source, quotes included, and the UTF-16 units it must become.
struct escape_case_t {
    const char* literal;
    // Held as a string with its own length because some values contain a zero unit, at which a
    // plain pointer would seem to end.
    std::u16string value;
};

// An octal escape takes at most three digits and a hex escape at most two. So '\1234' is \123,
// which is 83 or "S", followed by "4", and '\X4A5' is "J" followed by "5". An unknown escape such
// as \q loses its backslash, but a backslash right before the closing quote stays, and a doubled
// quote stays doubled.
const escape_case_t escape_cases[] = {
    {R"('a\tb')", u"a\tb"},
    {R"('\101')", u"A"},
    {R"('\x4a')", u"J"},
    {R"('\X4A5')", u"J5"},
    {R"('\a\b\f\n\r\v')", u"\a\b\f\n\r\v"},
    {R"('\q\\')", u"q\\"},
    {R"('a\')", u"a\\"},
    {R"('\0')", std::u16string(1, u'\0')},
    {R"('\1234')", u"S4"},
    {R"('it''s')", u"it''s"},
    {"'\xD0\x96'", u"\u0416"},
    {"'a\\\rb'", u"ab"},        // a backslash before a carriage return drops both
    {R"('\xaF\xg')", std::u16string(u"\u00AF\0g", 3)},  // hex digits in either case; none gives 0
    {R"('\18\7777')", u"\u0001" u"8" u"\u01FF" u"7"},  // octal stops at a non-octal digit or three digits
};

TEST(Parser, ResolvesEscapeSequencesInStrings)
{
    for (const auto& c : escape_cases) {
        ttm_driver driver;
        const std::string text = std::string("select ") + c.literal + ";";
        driver.set_input(text.data(), text.size());
        driver.lexer().set_statement_mode();
        ASSERT_EQ(driver.parse(), 0) << c.literal << driver.error_text();
        const item_t select = ttm_list_item(driver.statements(), 0);
        // Item 0 of a node is its kind, so the select's expression is item 1.
        const item_t literal = ttm_list_item(select, 1);
        ASSERT_NE(ttm_text(literal), nullptr) << c.literal;
        // The tagged length counts bytes and includes the terminating zero. For '\0' it is 4,
        // giving 4 / 2 - 1 = 1 unit. Searching for the terminator instead would stop at the zero
        // inside the value and find no units.
        const std::size_t units = tagged_length(reinterpret_cast<const void*>(literal)) / 2 - 1;
        EXPECT_EQ(std::u16string(ttm_text(literal), units), c.value) << c.literal;
    }
}

// The grammar hands on the word DROP itself as the statement, so code that walks a statement list
// must expect items that are not nodes. Their kind reads as -1, and the select after it is still
// an ordinary node.
TEST(Parser, PassedKeywordsAreTextsNotNodes)
{
    ttm_driver driver;
    const std::string text = "DROP VAR x; select t;";
    driver.set_input(text.data(), text.size());
    driver.lexer().set_statement_mode();
    ASSERT_EQ(driver.parse(), 0);
    EXPECT_FALSE(ttm_is_node(ttm_list_item(driver.statements(), 0)));
    EXPECT_EQ(ttm_node_kind(ttm_list_item(driver.statements(), 0)), -1);
    EXPECT_EQ(ttm_node_kind(ttm_list_item(driver.statements(), 1)), ttm_select);
}

// A text becomes one tagged value, which holds less than 2^24 bytes: its units and the
// terminating zero, two bytes each.
TEST(Parser, TextsUpToTheTaggedValueLimitAreKept)
{
    // This is 8388606 units. With the terminator they take 16777214 bytes, which fits below 2^24 =
    // 16777216, while one unit more takes exactly 2^24 and does not.
    constexpr std::size_t most = (0xFFFFFF - 2) / 2;
    // One character longer than the limit, so the same buffer serves both the accepted and the
    // refused length.
    const std::string text(most + 1, 'a');
    ttm_driver driver;
    const item_t kept = driver.builder().text(text.data(), most);
    ASSERT_NE(ttm_text(kept), nullptr);
    EXPECT_EQ(std::char_traits<char16_t>::length(ttm_text(kept)), most);
    std::string why;
    // The builder reports the failure by throwing a plain C string, so the handler must catch that
    // type. If nothing is thrown, the reason stays empty and the comparison below fails.
    try {
        driver.builder().text(text.data(), most + 1);
    } catch (const char* message) {
        why = message;
    }
    EXPECT_EQ(why, "text too long");
}

// Tree walkers may ask any item for its size, parts or kind without first checking what it is.
// Zero, numbers and texts answer with size 0, item 0 and kind -1.
TEST(Parser, ItemsOtherThanListsHaveNoItems)
{
    ttm_driver driver;
    ttm_tree_builder_t& tree = driver.builder();
    for (const item_t item : {item_t{0}, item_t{5}, tree.integer(1 << 30), tree.real(2.5), tree.text("ab")}) {
        EXPECT_EQ(ttm_list_size(item), 0u) << ttm_tree_text(item);
        EXPECT_EQ(ttm_list_item(item, 0), item_t{0}) << ttm_tree_text(item);
        EXPECT_EQ(ttm_node_kind(item), -1) << ttm_tree_text(item);
    }
    EXPECT_EQ(ttm_list_size(tree.list({})), 0u);
    // The kind takes a place of its own, so a node with two parts counts three items.
    EXPECT_EQ(ttm_list_size(tree.node(ttm_block, {5, 6})), 3u);
}

// An error line's place: the first character, then the last column (the end column minus one,
// at least 1) when the token ends elsewhere on its line, or the end's line and last column.
TEST(Parser, LocationNamesTheFirstCharacterAndWhereTheTokenEnds)
{
    // The end column lies one past the token, so 8 to 14 prints as 8-13, and 8 to 9 is a single
    // column and prints no range. An end at column 1 of a later line would give 0 and is raised to
    // 1, hence "2.3-3.1". An end before the beginning on the same line prints the beginning alone.
    struct {
        const char* file;
        int begin_line, begin_column, end_line, end_column;
        const char* text;
    } const cases[] = {
        {"", 1, 8, 1, 14, ":1.8-13"},
        {"", 1, 8, 1, 9, ":1.8"},
        {"", 3, 1, 3, 1, ":3.1"},
        {"", 2, 3, 4, 7, ":2.3-4.6"},
        {"", 2, 3, 3, 1, ":2.3-3.1"},
        {"", 1, 5, 1, 1, ":1.5"},
        {"f", 12, 34, 12, 40, "f:12.34-39"},
    };
    for (const auto& c : cases) {
        yy::location location;
        location.begin.line = c.begin_line;
        location.begin.column = c.begin_column;
        location.end.line = c.end_line;
        location.end.column = c.end_column;
        EXPECT_EQ(ttm_location_text(c.file, location), c.text) << c.text;
    }
}

// A change to the grammar that adds or removes a rule or a state shows up here, even when the
// example texts still parse the same way.
TEST(Parser, GrammarHasTheEngineAutomaton)
{
    // The parser report of the generated grammar: 657 states, the accepting one numbered 170,
    // 360 rules (0 to 359).
    std::ifstream report(ORTELLE_TTM_PARSER_REPORT);
    // Without the report file the counts below would stay at their starting values, so the test
    // stops here with the real cause.
    ASSERT_TRUE(report.good());
    std::stringstream content;
    content << report.rdbuf();
    const std::string text = content.str();
    int states = 0;
    int accepting = -1;
    int current = -1;
    int last_rule = -1;
    bool in_grammar = false;
    std::istringstream lines(text);
    // The whole line must match, so only the heading that opens a state's section counts, and not
    // other lines that mention a state.
    const std::regex state_line(R"(^State (\d+)$)");
    // Matches an indented number followed by text, the form of a numbered rule. The sections for
    // the states list rules in the same form, which is why this pattern is applied only between
    // "Grammar" and "Terminals".
    const std::regex rule_line(R"(^ +(\d+) +\S)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line == "Grammar")
            in_grammar = true;
        else if (line.rfind("Terminals", 0) == 0)
            in_grammar = false;
        if (std::regex_match(line, m, state_line)) {
            ++states;
            // Remembered because the accept action stands on a later line that does not repeat the
            // state's number.
            current = std::stoi(m[1]);
        } else if (line.find("$default  accept") != std::string::npos) {
            accepting = current;
        } else if (in_grammar && std::regex_search(line, m, rule_line)) {
            // Each rule overwrites the one before, so the last rule's number remains. Numbering
            // starts at 0, so 359 means 360 rules.
            last_rule = std::stoi(m[1]);
        }
    }
    EXPECT_EQ(states, 657);
    EXPECT_EQ(accepting, 170);
    EXPECT_EQ(last_rule, 359);
}

}  // namespace
}  // namespace kvd
