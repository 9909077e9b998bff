// Fifth look at the SQL WHERE translator: what the engine's parser makes of a translation,
// checked against a tree built beside the clause; prefixes nested past any stack; conditions in
// parentheses that a comparison would take for values.
#include "db/lang/sql_where.h"

#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace kvd {
namespace {

// ---- clauses made at random with the engine tree they must read as ----

// A clause and the tree the engine must build from its translation, in `ttm_tree_text`'s form
// (node kind numbers: 1 call, 2 name, 19-24 comparisons, 25 +, 26 -, 27 sign, 28 /, 29 *,
// 30 AND, 31 OR, 33 NOT). "refused" stands for a clause that must fail.
struct made_t {
    std::string sql;
    std::string tree;
};

const std::string refused = "refused";

std::string quoted_text(const std::string& text) { return "\xC2\xAB" + text + "\xC2\xBB"; }

class clause_maker_t {
public:
    explicit clause_maker_t(unsigned seed) : random_(seed) {}

    // The dialect of `other_dialect`: '*' and '?' as wildcards, '#' around dates.
    bool other_dialect = false;

    made_t condition(int depth, int binding)
    {
        if (depth <= 0)
            return predicate(1);
        made_t made;
        switch (pick(6)) {
        case 0:
        case 1:
            return chain(depth, binding, "OR", "31", 0);
        case 2:
        case 3:
            return chain(depth, binding, "AND", "30", 1);
        case 4: {
            const made_t a = condition(depth - 1, 2);
            made = {keyword("NOT") + blank() + a.sql, "(33 " + a.tree + ")"};
            break;
        }
        default:
            made = predicate(2);
            break;
        }
        if (pick(4) == 0)
            made.sql = "(" + blank() + made.sql + blank() + ")";
        return made;
    }

private:
    // a OR b (level 0) or a AND b (level 1), left-associative: the right operand binds tighter.
    made_t chain(int depth, int binding, const char* word, const char* kind, int level)
    {
        const made_t a = condition(depth - 1, level);
        const made_t b = condition(depth - 1, level + 1);
        made_t made = {a.sql + blank() + keyword(word) + blank() + b.sql,
                       std::string("(") + kind + " " + a.tree + " " + b.tree + ")"};
        if (binding > level || pick(4) == 0)
            made.sql = "(" + made.sql + ")";
        return made;
    }

    int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

    std::string blank()
    {
        static const char* const blanks[] = {" ", "  ", "\t", "\n", " \r\n "};
        return blanks[pick(5)];
    }

    // Keywords match in any case.
    std::string keyword(std::string word)
    {
        for (char& c : word) {
            if (pick(3) == 0 && c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return word;
    }

    made_t predicate(int depth)
    {
        static const char* const operators[] = {"=", "<>", ">", "<", ">=", "<="};
        static const char* const kinds[] = {"19", "20", "21", "22", "23", "24"};
        const made_t x = expression(depth, 0);
        switch (pick(6)) {
        case 0: {
            const int op = pick(6);
            const made_t y = expression(depth, 0);
            const std::string space = pick(2) == 0 ? "" : blank();
            return {x.sql + space + operators[op] + space + y.sql,
                    std::string("(") + kinds[op] + " " + x.tree + " " + y.tree + ")"};
        }
        case 1: {
            const bool negated = pick(2) == 0;
            const made_t low = expression(depth, 0);
            const made_t high = expression(depth, 0);
            return {x.sql + " " + (negated ? keyword("NOT") + " " : "") + keyword("BETWEEN") + " " + low.sql + " " +
                        keyword("AND") + " " + high.sql,
                    negated ? "(31 (22 " + x.tree + " " + low.tree + ") (21 " + x.tree + " " + high.tree + "))"
                            : "(30 (23 " + x.tree + " " + low.tree + ") (24 " + x.tree + " " + high.tree + "))"};
        }
        case 2: {
            const bool negated = pick(2) == 0;
            in_pattern_ = true;
            const made_t pattern = expression(depth, 0);
            in_pattern_ = false;
            const std::string call = "(1 (2 " + quoted_text("LIKE") + ") (" + x.tree + " " + pattern.tree + " 0) 0)";
            return {x.sql + " " + (negated ? keyword("NOT") + " " : "") + keyword("LIKE") + " " + pattern.sql,
                    negated ? "(33 " + call + ")" : call};
        }
        case 3: {
            const bool negated = pick(2) == 0;
            std::string sql = x.sql + " " + (negated ? keyword("NOT") + " " : "") + keyword("IN") + blank() + "(";
            std::string tree;
            const int n = 1 + pick(4);
            for (int i = 0; i < n; ++i) {
                const made_t item = expression(depth - 1, 0);
                sql += (i > 0 ? "," : "") + item.sql;
                const std::string equal = "(19 " + x.tree + " " + item.tree + ")";
                tree = i > 0 ? "(31 " + tree + " " + equal + ")" : equal;
            }
            return {sql + ")", negated ? "(33 " + tree + ")" : tree};
        }
        case 4: {
            const bool negated = pick(2) == 0;
            const std::string call = "(1 (2 " + quoted_text("ISNULL") + ") (" + x.tree + ") 0)";
            return {x.sql + " " + keyword("IS") + " " + (negated ? keyword("NOT") + " " : "") + keyword("NULL"),
                    negated ? "(33 " + call + ")" : call};
        }
        default:
            return x;  // a bare expression is a condition
        }
    }

    // binding: 0 a sum may stand here, 1 a product, 2 only a sign or a primary.
    made_t expression(int depth, int binding)
    {
        if (depth <= 0)
            return primary(0);
        const int kind = pick(8);
        if (kind <= 2)
            return primary(depth);
        made_t made;
        int level = 0;
        if (kind == 3) {
            const made_t a = expression(depth - 1, 2);
            const bool minus = pick(2) == 0;
            // The engine keeps no node for a plus sign.
            made = {std::string(minus ? "-" : "+") + (pick(2) == 0 ? " " : "") + a.sql, minus ? "(27 " + a.tree + ")" : a.tree};
            level = 2;
        } else if (kind <= 5) {
            const made_t a = expression(depth - 1, 1);
            const made_t b = expression(depth - 1, 2);
            const bool times = pick(2) == 0;
            made = {a.sql + blank() + (times ? "*" : "/") + blank() + b.sql,
                    std::string(times ? "(29 " : "(28 ") + a.tree + " " + b.tree + ")"};
            level = 1;
        } else {
            const made_t a = expression(depth - 1, 0);
            const made_t b = expression(depth - 1, 1);
            const bool plus = pick(2) == 0;
            made = {a.sql + blank() + (plus ? "+" : "-") + blank() + b.sql,
                    std::string(plus ? "(25 " : "(26 ") + a.tree + " " + b.tree + ")"};
        }
        if (binding > level)
            made.sql = "(" + made.sql + ")";
        return made;
    }

    made_t primary(int depth)
    {
        switch (pick(depth > 0 ? 8 : 5)) {
        case 0: {
            const std::uint32_t value = random_() % 2147483648u;
            const std::string digits = std::to_string(pick(3) == 0 ? value % 10 : value);
            return {pick(5) == 0 ? "00" + digits : digits, digits};
        }
        case 1:
            return string_literal();
        case 2:
            return column();
        case 3:
            return {keyword("NULL"), "0"};
        case 4:
            return date_literal();
        case 5:
        case 6: {
            static const char* const functions[] = {"upper", "LOWER", "mod", "Abs", "concat", "_substring",
                                                    "spp_intersect"};
            const std::string function = functions[pick(7)];
            std::string sql = function + blank() + "(";
            std::string arguments;
            const int n = pick(4);
            for (int i = 0; i < n; ++i) {
                const made_t argument = expression(depth - 1, 0);
                sql += (i > 0 ? "," : "") + argument.sql;
                arguments += (i > 0 ? " " : "") + argument.tree;
            }
            return {sql + ")", "(1 (2 " + quoted_text(function) + ") " + (n > 0 ? "(" + arguments + ")" : "0") + " 0)"};
        }
        default: {
            const made_t inner = expression(depth - 1, 0);
            return {"(" + blank() + inner.sql + blank() + ")", inner.tree};
        }
        }
    }

    // Strings with the engine's comment and page marks, escapes, quotes of names and wildcards of
    // both dialects. In a pattern of the other dialect its wildcards become the engine's, and the
    // engine's, plain characters there, fail the clause.
    made_t string_literal()
    {
        static const char* const texts[] = {"", "x", "a%b_", "\\n", "\\", "\xC3\xA9t\xC3\xA9", "a\"b", "--",
                                            "/*", "?>", ";", "[a:b]", "\t\x01\x7F", "a*b?"};
        const std::string text = texts[pick(14)];
        std::string value = text;
        if (in_pattern_ && other_dialect) {
            if (text.find_first_of("%_") != std::string::npos)
                return {"'" + text + "'", refused};
            for (char& c : value) {
                if (c == '*')
                    c = '%';
                else if (c == '?')
                    c = '_';
            }
        }
        return {"'" + text + "'", quoted_text(value)};
    }

    // Dates keep their characters; one holding an engine wildcard fails in the other dialect's
    // patterns.
    made_t date_literal()
    {
        static const char* const texts[] = {"2001-01-02", "", "a%b_*?", "\\x"};
        const std::string text = texts[pick(4)];
        const std::string tree =
            in_pattern_ && other_dialect && text.find_first_of("%_") != std::string::npos ? refused : quoted_text(text);
        if (other_dialect && pick(2) == 0)
            return {"#" + text + "#", tree};
        return {keyword("DATE") + " '" + text + "'", tree};
    }

    // One to four parts, bare, quoted or bracketed, with blanks around the dots at times.
    made_t column()
    {
        static const char* const bare[] = {"a", "ORDER", "x_1", "select_", "Date1", "\xD0\x98"};
        static const char* const quoted[] = {"a b", "OR", "select", "x'y", "--", "a;b", "NULL", "?>",
                                             "a]b", "a\\", "\t\x01", "a[b:c]"};
        std::string sql;
        std::string joined;
        const int parts = 1 + pick(4);
        for (int i = 0; i < parts; ++i) {
            if (i > 0) {
                sql += pick(2) == 0 ? "." : " . ";
                joined += ".";
            }
            const int form = pick(3);
            const std::string part = form == 0 ? bare[pick(6)] : quoted[pick(12)];
            if (form == 0)
                sql += part;
            else if (form == 1 || part.find(']') != std::string::npos)
                sql += "\"" + part + "\"";
            else
                sql += "[" + part + "]";
            joined += part;
        }
        return {sql, "(2 " + quoted_text(joined) + ")"};
    }

    std::mt19937 random_;
    bool in_pattern_ = false;
};

// Whatever its precedences, keywords, quotes and wildcards, a clause's translation reads in the
// engine as the clause means: the engine's tree is the one built beside the clause.
TEST(SqlWhereAudit35, TranslationReadsInTheEngineAsTheClauseMeans)
{
    clause_maker_t maker(35);
    for (int i = 0; i < 1500; ++i) {
        maker.other_dialect = i % 2 == 1;
        const made_t made = maker.condition(i % 5, 0);
        SCOPED_TRACE(made.sql);
        SQLWhereDriver driver;
        if (maker.other_dialect) {
            driver.any_wildcard_in = '*';
            driver.one_wildcard_in = '?';
            driver.date_delimiter = '#';
        }
        driver.set_clause_utf8(made.sql.c_str());
        if (made.tree.find(refused) != std::string::npos) {
            EXPECT_THROW(driver.translate_utf8(), const char*);
            continue;
        }
        std::string text;
        ASSERT_NO_THROW(text = driver.translate_utf8());
        const auto outcome = test::parse_text("select t where " + text + ";");
        ASSERT_EQ(outcome.tree, "((14 (35 (2 " + quoted_text("t") + ") " + made.tree + ") 0))")
            << text << "\n" << outcome.errors;
    }
}

// ---- limits ----

void expect_refused(const std::string& clause)
{
    SQLWhereDriver driver;
    driver.set_clause_utf8(clause.c_str());
    try {
        driver.translate_utf8();
        ADD_FAILURE() << "translated: " << clause.substr(0, 80);
    } catch (const char* message) {
        EXPECT_STREQ(message, "SQL WHERE clause not translated") << clause.substr(0, 80);
    }
}

std::string repeated(const std::string& text, std::size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// Each prefix the parser follows by calling itself again (NOT, a sign, a call, parentheses
// around an operand) fails the clause when nested too deep, long before the stack runs out.
TEST(SqlWhereAudit35, RefusesDeepPrefixesWithoutRunningOutOfStack)
{
    constexpr std::size_t deep = 1000000;
    expect_refused(repeated("NOT ", deep) + "a");
    expect_refused("a = " + std::string(deep, '-') + "1");
    expect_refused("a = " + std::string(deep, '+') + "1");
    expect_refused("a = " + repeated("upper(", deep) + "b" + std::string(deep, ')'));
    expect_refused("a = " + std::string(deep, '(') + "1" + std::string(deep, ')'));
    expect_refused("a IN (" + std::string(deep, '(') + "1" + std::string(deep, ')') + ")");
}

// A condition in parentheses is no value: no comparison takes it as an operand.
TEST(SqlWhereAudit35, RefusesConditionsInParenthesesAsOperands)
{
    for (const char* clause : {"(a = 1) = 1", "(a IS NULL) <> 0", "(a LIKE 'x') > 0", "(NOT a) = 1",
                               "(a IN (1)) >= 1", "(a BETWEEN 1 AND 2) = 1", "(a OR b) < 1", "((a = 1)) = 1",
                               "(a = 1) IS NULL", "(a = 1) IN (1)", "(a = 1) LIKE 'x'"}) {
        expect_refused(clause);
    }
}

}  // namespace
}  // namespace kvd
