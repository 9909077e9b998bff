#include "db/lang/sql_where.h"

#include "db/lang/tests/sql_where_test_support.h"
#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace kvd {
namespace {

using test::fragments;
using test::translate;

// A driver of a dialect with its own wildcards ('*' and '?') and date delimiter ('#').
struct other_dialect_t {
    SQLWhereDriver driver;
    other_dialect_t()
    {
        driver.any_wildcard_in = '*';
        driver.one_wildcard_in = '?';
        driver.date_delimiter = '#';
    }
    std::string translate(const char* clause)
    {
        driver.set_clause_utf8(clause);
        return driver.translate_utf8();
    }
};

const test::translation_case_t translation_cases[] = {
    // A column has up to four parts; blanks may stand around the dots.
    {"a.b.c.d = 1", fragments({"\"a.b.c.d\"", "=", "1"})},
    {"a . b = 1", fragments({"\"a.b\"", "=", "1"})},
    // Words run over letters, digits and '_'; only a whole word is a keyword, and a quoted
    // name never is one.
    {"_x1 = 1", fragments({"\"_x1\"", "=", "1"})},
    {"ORDER = 1", fragments({"\"ORDER\"", "=", "1"})},
    {"NO = AN", fragments({"\"NO\"", "=", "\"AN\""})},
    {"INDEX IN (1)", fragments({" ( ", "\"INDEX\"", " = ", "1", " ) "})},
    {"[SELECT] = \"or\"", fragments({"\"SELECT\"", "=", "\"or\""})},
    // An expression of any kind in parentheses stays an operand of what follows.
    {"((a)) = 1", fragments({" ( ", " ( ", "\"a\"", " ) ", " ) ", "=", "1"})},
    {"(- a) = 1", fragments({" ( ", " ( ", " - ", "\"a\"", " ) ", " ) ", "=", "1"})},
    {"(a * b) <> 1", fragments({" ( ", "\"a\"", " * ", "\"b\"", " ) ", "<>", "1"})},
    {"(a / 2) > 1", fragments({" ( ", "\"a\"", " / ", "2", " ) ", ">", "1"})},
    {"(a - 1) IS NULL", fragments({" ISNULL ", " ( ", " ( ", "\"a\"", " - ", "1", " ) ", " ) "})},
    {"('x') LIKE a", fragments({" LIKE ", " ( ", " ( ", "'x'", " ) ", ",", "\"a\"", ", 0)"})},
    // A function called with empty parentheses has no arguments.
    {"upper() = 'X'", fragments({"upper", " ( ", " ) ", "=", "'X'"})},
    // A number is what the engine's number reader takes: a point followed by anything, then an
    // exponent with its digits.
    {"x > 1.e5", fragments({"\"x\"", ">", "1.e5"})},
    {"x = 1. AND y = 2", fragments({" ( ", "\"x\"", "=", "1.", ") AND (", "\"y\"", "=", "2", " ) "})},
    {"x = 007", fragments({"\"x\"", "=", "007"})},
};

// Each case is written as expected and the engine's parser accepts what is written.
TEST(SqlWhereAudit, TranslatesClausesAtTheEdgesOfItsTokens)
{
    for (const auto& c : translation_cases) {
        SCOPED_TRACE(c.clause);
        const std::string text = translate(c.clause);
        EXPECT_EQ(text, c.text);
        const auto outcome = test::parse_text("select t where " + text + ";");
        EXPECT_EQ(outcome.result, 0) << outcome.errors;
    }
}

// A number written as it stands reads as the same value in the engine.
TEST(SqlWhereAudit, NumbersReadTheSameInTheEngine)
{
    const auto outcome = test::parse_text("select " + translate("1.e5 + .5e1 + 007") + ";");
    ASSERT_EQ(outcome.result, 0) << outcome.errors;
    EXPECT_EQ(outcome.tree, "((14 (25 (25 100000 5) 7) 0))");
}

// A point ending the clause is not read into the number (the engine's reader leaves it), a
// column has at most four parts, LIKE is a keyword, never a function name, a word only
// starting like a function is none, NOT goes before BETWEEN, LIKE and IN only, and DATE before
// a string or date literal only.
TEST(SqlWhereAudit, RefusesClausesAtTheLimitsOfItsTokens)
{
    for (const char* clause : {"x = 5.", "x = 1.5.3", "a.b.c.d.e IS NULL", "like(a, 'x', 0) = 1",
                               "lo(1) = 1", "x NOT IS NULL", "d = DATE 5", "d = DATE x"}) {
        SQLWhereDriver driver;
        driver.set_clause_utf8(clause);
        try {
            driver.translate_utf8();
            ADD_FAILURE() << "translated: " << clause;
        } catch (const char* message) {
            EXPECT_STREQ(message, "SQL WHERE clause not translated") << clause;
        }
    }
}

// Each function of the engine's built-in library may be called, in any case; the shape
// clipping and packing functions may not.
TEST(SqlWhereAudit, CallsEveryBuiltInFunction)
{
    const char* const functions[] = {
        "isnull", "like", "upper", "lower", "char_length", "concat", "_substring", "_position",
        "_trim", "andbits", "mod", "abs", "sin", "cos", "asin", "acos", "tan", "atan", "log",
        "log10", "ceiling", "floor", "sign", "power", "round", "truncate", "spp_intersect",
    };
    for (const char* function : functions) {
        // "like" is a keyword and can only be written quoted.
        const std::string name = std::string("\"") + function + "\"";
        EXPECT_EQ(translate((name + "(a) = 1").c_str()),
                  fragments({function, " ( ", "\"a\"", " ) ", "=", "1"}));
    }
    EXPECT_EQ(translate("Char_Length(a) = 1"), fragments({"Char_Length", " ( ", "\"a\"", " ) ", "=", "1"}));
    for (const char* clause : {"clip_shape(a, 0, 0, 1, 1, 0) = 1", "pack_shape(a, 0) = 1"})
        EXPECT_THROW(translate(clause), const char*) << clause;
}

// Parentheses count while they are open: many in a row, as generated filters write them, pass.
TEST(SqlWhereAudit, ManyParenthesesInARowTranslate)
{
    std::string clause = "(a = 0)";
    for (int i = 1; i < 300; ++i)
        clause += " OR (a = " + std::to_string(i) + ")";
    const std::string text = translate(clause.c_str());
    EXPECT_NE(text.find("\"a\"=299"), std::string::npos);
}

// Every string anywhere in a pattern expression has its wildcards mapped; the pattern ends with
// its predicate.
TEST(SqlWhereAudit, PatternMapsEveryStringOfItsExpression)
{
    other_dialect_t dialect;
    EXPECT_EQ(dialect.translate("a LIKE concat(upper('x*'), '?') OR b IN ('*')"),
              fragments({" ( ", " LIKE ", " ( ", "\"a\"", ",", "concat", " ( ", "upper", " ( ", "'x%'", " ) ",
                         ",", "'_'", " ) ", ", 0)", ") OR (", " ( ", "\"b\"", " = ", "'*'", " ) ", " ) "}));
    EXPECT_EQ(dialect.translate("'x*' NOT LIKE ('y' + '*')"),
              fragments({" NOT LIKE ", " ( ", "'x*'", ",", " ( ", "'y'", " + ", "'%'", " ) ", ", 0)"}));
}

// A date literal is written as it stands, even in a LIKE pattern; where the dialect reads one
// of the engine's wildcards as a plain character, the engine would take it for a wildcard and
// match more than the pattern says, so such a pattern fails as it does for strings.
TEST(SqlWhereAudit, DateLiteralsInAPatternAreNotMappedAndHoldNoEngineWildcard)
{
    other_dialect_t dialect;
    EXPECT_EQ(dialect.translate("a LIKE DATE 'x*?'"),
              fragments({" LIKE ", " ( ", "\"a\"", ",", "'x*?'", ", 0)"}));
    EXPECT_EQ(dialect.translate("a LIKE #x*#"), fragments({" LIKE ", " ( ", "\"a\"", ",", "'x*'", ", 0)"}));
    for (const char* clause : {"a LIKE DATE '100%'", "a LIKE #20_1#", "a LIKE DATE #5%#",
                               "a NOT LIKE concat(b, DATE '5%')"}) {
        EXPECT_THROW(dialect.translate(clause), const char*) << clause;
    }
    // A wildcard the dialect shares with the engine is one on both sides.
    SQLWhereDriver shared;
    shared.any_wildcard_in = '*';
    shared.set_clause_utf8("a LIKE DATE 'x_'");
    EXPECT_EQ(shared.translate_utf8(), fragments({" LIKE ", " ( ", "\"a\"", ",", "'x_'", ", 0)"}));
    // Outside a pattern the engine's wildcards are plain characters anyway.
    EXPECT_EQ(dialect.translate("d = #100%_#"), fragments({"\"d\"", "=", "'100%_'"}));
    // In the engine's own dialect they are wildcards on both sides and pass.
    EXPECT_EQ(translate("a LIKE DATE '2020%'"), fragments({" LIKE ", " ( ", "\"a\"", ",", "'2020%'", ", 0)"}));
}

}  // namespace
}  // namespace kvd
