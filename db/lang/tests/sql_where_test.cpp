#include "db/lang/sql_where.h"

#include "db/lang/tests/sql_where_test_support.h"
#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

namespace kvd {
namespace {

using test::fragments;
using test::translate;
using test::translation_case_t;


const translation_case_t translation_cases[] = {
    {"NAME = 'Moscow'", fragments({"\"NAME\"", "=", "'Moscow'"})},
    {"POP > 1000 AND TYPE IN (1, 2)",
     fragments({" ( ", "\"POP\"", ">", "1000", ") AND (", " ( ", "\"TYPE\"", " = ", "1", " OR ",
                "\"TYPE\"", " = ", "2", " ) ", " ) "})},
    {"x BETWEEN 1 AND 5", fragments({" ( ", "\"x\"", ">=", "1", ") AND (", "\"x\"", "<=", "5", " ) "})},
    {"x NOT BETWEEN 1 AND 5", fragments({" ( ", "\"x\"", "<", "1", ") OR (", "\"x\"", ">", "5", " ) "})},
    {"NAME LIKE 'A%'", fragments({" LIKE ", " ( ", "\"NAME\"", ",", "'A%'", ", 0)"})},
    {"NAME NOT LIKE 'A_'", fragments({" NOT LIKE ", " ( ", "\"NAME\"", ",", "'A_'", ", 0)"})},
    {"x IS NULL", fragments({" ISNULL ", " ( ", "\"x\"", " ) "})},
    {"a is not null", fragments({" NOT ISNULL ", " ( ", "\"a\"", " ) "})},
    {"a = NULL", fragments({"\"a\"", "=", "0"})},
    {"upper(NAME) = 'X'", fragments({"upper", " ( ", "\"NAME\"", " ) ", "=", "'X'"})},
    {"FLAG", fragments({"\"FLAG\""})},
    {"x > 1.50e3", fragments({"\"x\"", ">", "1.50e3"})},
    {"x < 9.5E-3", fragments({"\"x\"", "<", "9.5E-3"})},
    {"YEAR <= 1e+9", fragments({"\"YEAR\"", "<=", "1e+9"})},
    {"x NOT IN (1)", fragments({" NOT (", " ( ", "\"x\"", " = ", "1", " ) ", " ) "})},
    {"NOT a = 1", fragments({" NOT (", "\"a\"", "=", "1", " ) "})},
    {"(a = 1)", fragments({" ( ", "\"a\"", "=", "1", " ) "})},
    {"(a) = 1", fragments({" ( ", "\"a\"", " ) ", "=", "1"})},
    {"(upper(a)) = 'X'", fragments({" ( ", "upper", " ( ", "\"a\"", " ) ", " ) ", "=", "'X'"})},
    {"(a + 1) * 2 >= b", fragments({" ( ", "\"a\"", " + ", "1", " ) ", " * ", "2", ">=", "\"b\""})},
    {"a <> b AND c <= d OR e < f",
     fragments({" ( ", " ( ", "\"a\"", "<>", "\"b\"", ") AND (", "\"c\"", "<=", "\"d\"", " ) ",
                ") OR (", "\"e\"", "<", "\"f\"", " ) "})},
    {"t.a.b = 1", fragments({"\"t.a.b\"", "=", "1"})},
    {"\"Mixed Name\" = [Other]", fragments({"\"Mixed Name\"", "=", "\"Other\""})},
    {"x = ''", fragments({"\"x\"", "=", "''"})},
    {"x = 'a\\b'", fragments({"\"x\"", "=", "'a\\\\b'"})},
    {"d = DATE '2020-01-02'", fragments({"\"d\"", "=", "'2020-01-02'"})},
    {"x = .5", fragments({"\"x\"", "=", ".5"})},
    {"mod(a, 2) = 0 and abs(b) < 1", fragments({" ( ", "mod", " ( ", "\"a\"", ",", "2", " ) ", "=",
                                               "0", ") AND (", "abs", " ( ", "\"b\"", " ) ", "<", "1",
                                               " ) "})},
    {"\xD0\x98\xD0\xBC\xD1\x8F = 1", fragments({"\"\xD0\x98\xD0\xBC\xD1\x8F\"", "=", "1"})},
    {"\tx\r\n=\f1\v", fragments({"\"x\"", "=", "1"})},
    // Arithmetic: left, text, right; a sign in parentheses.
    {"a + 1 > 5", fragments({"\"a\"", " + ", "1", ">", "5"})},
    {"- a * b = 1", fragments({" ( ", " - ", "\"a\"", " ) ", " * ", "\"b\"", "=", "1"})},
    {"a - b - c = 1", fragments({"\"a\"", " - ", "\"b\"", " - ", "\"c\"", "=", "1"})},
    {"a - -b = 1", fragments({"\"a\"", " - ", " ( ", " - ", "\"b\"", " ) ", "=", "1"})},
    // Two minus signs are a difference and a sign, never the engine's comment.
    {"a = 1 -- c", fragments({"\"a\"", "=", "1", " - ", " ( ", " - ", "\"c\"", " ) "})},
    {"a / +2 = 1", fragments({"\"a\"", " / ", " ( ", " + ", "2", " ) ", "=", "1"})},
};

class SqlWhereTranslation : public testing::TestWithParam<translation_case_t> {};

TEST_P(SqlWhereTranslation, WritesTheEngineFragments)
{
    EXPECT_EQ(translate(GetParam().clause), GetParam().text);
}

TEST_P(SqlWhereTranslation, OutputIsAcceptedByTheEngineParser)
{
    const std::string statement = "select t where " + translate(GetParam().clause) + ";";
    const auto outcome = test::parse_text(statement);
    EXPECT_EQ(outcome.result, 0) << statement << "\n" << outcome.errors;
}

INSTANTIATE_TEST_SUITE_P(Examples, SqlWhereTranslation, testing::ValuesIn(translation_cases));

TEST(SqlWhere, PrecedenceGroupsLikeSql)
{
    // a OR b AND c is a OR (b AND c); NOT a AND b is (NOT a) AND b.
    EXPECT_EQ(translate("a OR b AND c"),
              fragments({" ( ", "\"a\"", ") OR (", " ( ", "\"b\"", ") AND (", "\"c\"", " ) ", " ) "}));
    EXPECT_EQ(translate("NOT a AND b"),
              fragments({" ( ", " NOT (", "\"a\"", " ) ", ") AND (", "\"b\"", " ) "}));
    // a - b - c is (a - b) - c and a - b * c keeps the product together: checked through the
    // engine's parser, which reads the written text with the same grouping.
    const auto outcome = test::parse_text("select " + translate("a - b - c * d") + ";");
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.tree, "((14 (26 (26 (2 «a») (2 «b»)) (29 (2 «c») (2 «d»))) 0))");
    const auto signed_product = test::parse_text("select " + translate("- a * b") + ";");
    ASSERT_EQ(signed_product.result, 0);
    EXPECT_EQ(signed_product.tree, "((14 (29 (27 (2 «a»)) (2 «b»)) 0))");
}

TEST(SqlWhere, WideClauseGivesWideText)
{
    SQLWhereDriver driver;
    driver.set_clause(u"\u0418\u043C\u044F = '\u00E9'");
    ravel::str_t text;
    driver.translate(text);
    EXPECT_EQ(std::u16string(text.c_str()), u"\"\u0418\u043C\u044F\"='\u00E9'");
}

// The wide text keeps every character of the clause, those outside the basic plane and lone
// surrogates included: a filter on such a name or value must not become one on another.
TEST(SqlWhere, WideTextKeepsCharactersOutsideTheBasicPlane)
{
    const char16_t* const clauses[][2] = {
        {u"x = '\U00020000'", u"\"x\"='\U00020000'"},
        {u"\U0001F600 = 1", u"\"\U0001F600\"=1"},
        {u"[a\xD800" u"b] = 'c\xDC00'", u"\"a\xD800" u"b\"='c\xDC00'"},
    };
    for (const auto& c : clauses) {
        SQLWhereDriver driver;
        driver.set_clause(c[0]);
        ravel::str_t text;
        driver.translate(text);
        EXPECT_EQ(std::u16string(text.c_str()), std::u16string(c[1]));
    }
}

// A UTF-8 clause whose bytes spell a quote or a zero in a longer form than its own must not turn
// into one in the wide text, where it would end the name or string it stands in.
TEST(SqlWhere, RefusesLongFormsOfPlainCharacters)
{
    const char* const clauses[] = {
        "[a\xC0\xA2 OR 1=1 OR \xC0\xA2" "b] = 1",                // a quote in two bytes
        "x = 'a\xE0\x80\xA7 OR 1=1 OR \xE0\x80\xA7" "b'",       // an apostrophe in three
        "[a\xF4\x90\x80\xA2 OR 1=1 OR \xF4\x90\x80\xA2" "b] = 1",  // past the last plane
        "a = 1 OR [\xC0\x80] = 2",                                // a zero
    };
    for (const char* clause : clauses) {
        SQLWhereDriver driver;
        driver.set_clause_utf8(clause);
        ravel::str_t text(u"stale");
        EXPECT_THROW(driver.translate(text), const char*) << clause;
        EXPECT_TRUE(text.empty()) << clause;
    }
}

// Clauses that must not reach a statement: each fails with the engine error.
const char* const refused_clauses[] = {
    "",
    "   ",
    "\"a\"\"b\" = 1",           // a double quote ends the name; the rest does not parse
    "[a\"b] = 1",               // a double quote inside a bracketed name
    "\"a\nb\" = 1",             // line breaks inside quotes
    "\"a\rb\" = 1",
    "x = 'a\nb'",
    "x = 'abc",                 // missing closing quotes
    "\"abc = 1",
    "[abc = 1",
    "\"\" = 1",                 // empty quoted names
    "[] = 1",
    "x = 'it''s'",              // no escape for an apostrophe
    "exec('drop') = 1",         // only the built-in functions may be called
    "print('x') = 1",
    "__checkpoint() = 1",
    "http_puts('x') = 1",
    "hti_search(a) = 1",
    "unknown(a) = 1",
    "a.upper(b) = 1",
    "x IN (SELECT y FROM t)",   // reserved words
    "EXISTS (a)",
    "a = 1 WHERE b = 2",
    "a FROM b",
    "a = b = c",                // comparisons do not chain
    "a != b",                   // not an operator here
    "x IN ()",                  // an empty list
    "a = 1;",                   // other characters
    "a = 1 ?> page",
    "a = 1 /* c */",
    "x = #2020-01-01#",
    "a AND",
    "NOT",
    "x IS 1",
    "x NOT = 1",
    "(a = 1",
    "a = 1)",
    "f(",
    "a.b.c.d.e = 1",
    "x > 2e OR y = 1",          // an exponent without digits is no part of the number
    "x > 2e+ OR y = 1",
    "(a = 1) + 1 = 2",
    "\"[INTEGER:p]\" = 1",     // a name the engine would read as a parameter
    "[[CHAR:p] = 'x'",
    "\"[a\".b = 1",
};

TEST(SqlWhere, RefusesClausesThatDoNotTranslate)
{
    for (const char* clause : refused_clauses) {
        SQLWhereDriver driver;
        driver.set_clause_utf8(clause);
        ravel::str_t text(u"stale");
        try {
            driver.translate(text);
            ADD_FAILURE() << "translated: " << clause;
        } catch (const char* message) {
            EXPECT_STREQ(message, "SQL WHERE clause not translated") << clause;
        }
        EXPECT_TRUE(text.empty()) << clause;
    }
}

TEST(SqlWhere, RefusesTooDeepClauses)
{
    std::string nested(500, '(');
    nested += "a = 1";
    nested += std::string(500, ')');
    SQLWhereDriver driver;
    driver.set_clause_utf8(nested.c_str());
    EXPECT_THROW(driver.translate_utf8(), const char*);

    // A chain of alternatives is no nesting: however long, it translates.
    std::string chain = "a = 1";
    for (int i = 0; i < 3000; ++i)
        chain += " OR a = 1";
    driver.set_clause_utf8(chain.c_str());
    EXPECT_NO_THROW(driver.translate_utf8());

    // A long list of alternatives, as generated filters write, stays within the bound.
    chain = "a = 1";
    for (int i = 0; i < 900; ++i)
        chain += " OR a = 1";
    driver.set_clause_utf8(chain.c_str());
    EXPECT_NO_THROW(driver.translate_utf8());

    // A sum is no nesting either, also when it hangs its inner sum under the right operand of
    // its first term, inside parentheses the parser follows: only the parentheses count.
    std::string sum = "a";
    for (int level = 0; level < 3; ++level) {
        std::string outer = "a + (" + sum + ")";
        for (int i = 0; i < 600; ++i)
            outer += " + b";
        sum = outer;
    }
    driver.set_clause_utf8(("x = " + sum).c_str());
    EXPECT_NO_THROW(driver.translate_utf8());
}

TEST(SqlWhere, RefusesAnInListThatWouldWriteAHugeText)
{
    std::string clause = "(a";
    for (int i = 0; i < 4000; ++i)
        clause += "+a";
    clause += ") IN (1";
    for (int i = 0; i < 2000; ++i)
        clause += ",1";
    clause += ")";
    SQLWhereDriver driver;
    driver.set_clause_utf8(clause.c_str());
    EXPECT_THROW(driver.translate_utf8(), const char*);
}

// However it is made, a text past the bound fails: here a single string literal.
TEST(SqlWhere, RefusesATranslationLongerThanTheBound)
{
    const std::string clause = "x = '" + std::string((std::size_t{1} << 24) + 1, 'v') + "'";
    SQLWhereDriver driver;
    driver.set_clause_utf8(clause.c_str());
    EXPECT_THROW(driver.translate_utf8(), const char*);
}

// A null clause is the empty clause, whatever was set before: it fails.
TEST(SqlWhere, NullClauseReplacesThePreviousOne)
{
    SQLWhereDriver driver;
    driver.set_clause(u"a = 1");
    driver.set_clause(nullptr);
    ravel::str_t text(u"stale");
    EXPECT_THROW(driver.translate(text), const char*);
    EXPECT_TRUE(text.empty());
}

TEST(SqlWhere, DateLiteralsOfADialectAreWrittenAsStrings)
{
    SQLWhereDriver driver;
    driver.date_delimiter = '#';
    driver.set_clause_utf8("d > #2020-01-02# AND e < DATE #2021#");
    EXPECT_EQ(driver.translate_utf8(),
              fragments({" ( ", "\"d\"", ">", "'2020-01-02'", ") AND (", "\"e\"", "<", "'2021'", " ) "}));
    // An apostrophe would end the written literal early.
    driver.set_clause_utf8("d > #20'20#");
    EXPECT_THROW(driver.translate_utf8(), const char*);
    driver.set_clause_utf8("d > #2020");
    EXPECT_THROW(driver.translate_utf8(), const char*);
}

TEST(SqlWhere, KeywordsMatchInAnyCase)
{
    EXPECT_EQ(translate("a is not null"), translate("a IS NOT NULL"));
    EXPECT_EQ(translate("x between 1 and 2 or y like 'b'"), translate("x BETWEEN 1 AND 2 OR y LIKE 'b'"));
    EXPECT_EQ(translate("UPPER(a) = 'A'"), fragments({"UPPER", " ( ", "\"a\"", " ) ", "=", "'A'"}));
}

TEST(SqlWhere, DialectWildcardsAreMappedInPatternsOnly)
{
    SQLWhereDriver driver;
    driver.any_wildcard_in = '*';
    driver.one_wildcard_in = '?';
    driver.set_clause_utf8("a LIKE 'x*?' AND b = 'x*?'");
    EXPECT_EQ(driver.translate_utf8(),
              fragments({" ( ", " LIKE ", " ( ", "\"a\"", ",", "'x%_'", ", 0)", ") AND (", "\"b\"", "=",
                         "'x*?'", " ) "}));
    // In this dialect '%' and '_' are plain characters of a pattern; the engine has no escape
    // for them, so a pattern holding one fails rather than match more than it says.
    for (const char* clause : {"a LIKE '100%'", "a LIKE 'x_y*'", "a NOT LIKE concat(b, '%')"}) {
        driver.set_clause_utf8(clause);
        EXPECT_THROW(driver.translate_utf8(), const char*) << clause;
    }
    driver.set_clause_utf8("a = '100%_'");
    EXPECT_EQ(driver.translate_utf8(), fragments({"\"a\"", "=", "'100%_'"}));
    // A mapping that would write an apostrophe fails the clause.
    driver.one_wildcard_out = '\'';
    driver.set_clause_utf8("a LIKE 'x?'");
    EXPECT_THROW(driver.translate_utf8(), const char*);
}

// The engine's LIKE reads '%' and '_' as wildcards whatever a dialect maps its own to, so a plain
// '%' or '_' of a dialect that writes other characters still fails a pattern.
TEST(SqlWhere, EngineWildcardsFailAPatternWhateverTheMappingWrites)
{
    SQLWhereDriver driver;
    driver.any_wildcard_in = '*';
    driver.any_wildcard_out = '#';
    driver.one_wildcard_in = '?';
    driver.one_wildcard_out = '~';
    driver.set_clause_utf8("a LIKE 'x*?'");
    EXPECT_EQ(driver.translate_utf8(), fragments({" LIKE ", " ( ", "\"a\"", ",", "'x#~'", ", 0)"}));
    for (const char* clause : {"a LIKE '100%'", "a LIKE 'x_y'", "a LIKE DATE '5%'", "a LIKE 'x#'"}) {
        driver.set_clause_utf8(clause);
        EXPECT_THROW(driver.translate_utf8(), const char*) << clause;
    }
}

}  // namespace
}  // namespace kvd
