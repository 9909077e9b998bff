// Statements of every grammar form, each mutated one token at a time (dropped, doubled, swapped
// with the next, replaced by another of the statement's tokens): a mutant is refused with one
// error line that names a place inside the text, or it is accepted and every operator in its tree
// has its operands; no literal 0 or FALSE is written, so an operand item 0 is a missing one.
#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace kvd {
namespace {

const char* const statements[] = {
    "select t where x = 1;", "a := 1, b := 2;", "START TRANSACTION; COMMIT;", "select r UNION s;",
    "select -a * b;", "select a - (-b);", "select a + b * c - d / e;", "select a OR b AND NOT c XOR d;",
    "select a <> 1 AND b >= 2 AND c <= 3 AND d > 4 AND e < 5;", "select f(1, 2);", "CALL f(1);",
    "select r RENAME (PREFIX 'a_' AS 'b_');", "select r RENAME (x AS y, SUFFIX '1' AS '2');",
    "select r {a, b};", "select r {ALL BUT a};", "select r [idx {a}, other];",
    "select r CHEW {a, n := a + 1, s CHAR};", "select r CHEW {} HOOK h {CALL p();};",
    "select JOINX (a, b) WITH 1;", "select [t:c] = 'x';", "select t ORDER (DESC a, ASC b);",
    "select x = 1.5 OR y = TRUE;", "select TUPLE {a 1, b 'x'};", "INSERT t r;", "DELETE t WHERE a = 1;",
    "UPDATE t WHERE a = 1 SET (a := 2, b := 'x');", "VAR v INTEGER;", "VAR v INIT (5);",
    "VAR r REAL RELATION {a CHAR, b BLOB} KEY {a};", "TYPE p POSSREP {x RATIONAL};",
    "CREATE INDEX i OF t(a, b) AS u WITH 'opts';", "IF a THEN b := 1; ELSE b := 2; END IF;",
    "WHILE a; {x := 1;}; END WHILE;", "FOR (select t) DO {CALL p();};", "RETURN 1;",
    "select 1 + 2 = 3 AND 4 * 5 <> 6 OR NOT 7 >= 8 XOR 9;", "select a IN b AND c NOT IN d AND e PROPER SUPERSET OF f;",
    "select r UNION s JOIN t;", "select r JOIN s WHERE x;", "select r {a} WHERE b WHERE c;",
    "CASE; WHEN a THEN b := 1; END CASE;", "DO i := 1 TO 2; x := 1; END DO;",
    "select r DIVIDEBY s PER (t);", "select a FROM t;", "INSERT t TUPLE {a 1}, DELETE t, x := 2;",
    "select r SEMIMINUS s MINUS t INTERSECT u COMPOSE v SEMIJOIN w MATCHING x;",
    "TYPE p ORDINAL POSSREP r {x INTEGER, y CHAR CONSTRAINT x > 1} POSSREP {z BOOLEAN};",
    "CREATE INDEX OF t(a), u(b, c) HOOK h {x := 1;} HOOK k {;};",
    "lbl: WHILE a; x := 1; END WHILE;", "select r [i {ALL BUT a, b}];",
    "OPERATOR f(a INTEGER) RETURNS INTEGER; RETURN a; END OPERATOR;",
    "select SUMMARIZE r PER (s, t) ADD (SUM(x) AS n, MAX(y) AS m);",
    "select (a + b) * (c - d) / (-e) <> f(g, h(i));",
};

// The statement's tokens as written (one line: columns are offsets).
std::vector<std::string> tokens_of(const std::string& text)
{
    ttm_driver driver;
    driver.set_input(text.data(), text.size());
    driver.lexer().set_statement_mode();
    std::vector<std::string> out;
    for (;;) {
        yy::ttm_parser::value_type value{};
        yy::ttm_parser::location_type location;
        const int code = driver.lex(value, location);
        if (code == 0)
            break;
        out.push_back(text.substr(static_cast<std::size_t>(location.begin.column - 1),
                                  static_cast<std::size_t>(location.end.column - location.begin.column)));
    }
    return out;
}

// The tokens separated by blanks.
std::string join(const std::vector<std::string>& tokens)
{
    std::string text;
    for (const auto& token : tokens)
        text += token + " ";
    return text;
}

// True when every comparison, arithmetic, logical, restriction and join node has its operands.
bool complete(item_t item, int depth = 0)
{
    if (depth > 1000 || !ttm_has_tag(item, tag_list))
        return true;
    const std::size_t n = ttm_list_size(item);
    if (ttm_is_node(item)) {
        const auto kind = ttm_node_kind(item);
        if ((kind >= 19 && kind <= 32 && kind != 27) || kind == 35 || kind == 37) {
            if (n != 3 || ttm_list_item(item, 1) == 0 || ttm_list_item(item, 2) == 0)
                return false;
        }
        if (kind == 27 || kind == 33) {
            if (n != 2 || ttm_list_item(item, 1) == 0)
                return false;
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!complete(ttm_list_item(item, i), depth + 1))
            return false;
    return true;
}

// A refusal is one syntax error line at a column of the text (or just past its end).
void expect_refused_or_whole(const std::string& text, int& accepted, int& refused)
{
    ttm_driver driver;
    driver.set_input(text.data(), text.size());
    driver.lexer().set_statement_mode();
    const int result = driver.parse();
    if (result == 0) {
        ++accepted;
        EXPECT_TRUE(complete(driver.statements())) << text << "\n" << ttm_tree_text(driver.statements());
        return;
    }
    ++refused;
    EXPECT_EQ(result, 1) << text << driver.error_text();
    const std::string& errors = driver.error_text();
    static const std::regex one_line(R"(:1\.(\d+)(-\d+)?: syntax error(, unexpected [^\n]+)?\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(errors, match, one_line)) << text << "\n" << errors;
    const int column = std::stoi(match[1].str());
    EXPECT_GE(column, 1);
    EXPECT_LE(static_cast<std::size_t>(column), text.size() + 1) << text << "\n" << errors;
}

TEST(ParserAudit37, OneTokenWrongIsRefusedAtItsPlaceOrLeavesNoOperandMissing)
{
    int accepted = 0, refused = 0;
    for (const char* statement : statements) {
        const auto base = tokens_of(statement);
        ASSERT_EQ(test::parse_text(statement).result, 0) << statement;
        for (std::size_t k = 0; k < base.size(); ++k) {
            auto dropped = base;
            dropped.erase(dropped.begin() + static_cast<long>(k));
            expect_refused_or_whole(join(dropped), accepted, refused);
            auto doubled = base;
            doubled.insert(doubled.begin() + static_cast<long>(k), base[k]);
            expect_refused_or_whole(join(doubled), accepted, refused);
            if (k + 1 < base.size()) {
                auto swapped = base;
                std::swap(swapped[k], swapped[k + 1]);
                expect_refused_or_whole(join(swapped), accepted, refused);
            }
            for (std::size_t j = 0; j < base.size(); j += 3) {
                auto replaced = base;
                replaced[k] = base[j];
                expect_refused_or_whole(join(replaced), accepted, refused);
            }
        }
    }
    // Both outcomes occur: some mutants are statements of another form.
    EXPECT_GT(accepted, 500);
    EXPECT_GT(refused, 4000);
}

struct outcome_case_t {
    const char* text;
    int result;          // what the driver's parse answers
    const char* errors;  // the error line it adds
};

// The parse answers 1 for a syntax error and -1 when an engine error ended it (a literal the
// scanner refuses, a text that is not UTF-8, one too long for a tagged value), each with one line.
const outcome_case_t outcome_cases[] = {
    {"select 2147483647;", 0, ""},
    {"select ;", 1, ":1.8: syntax error, unexpected ';'\n"},
    {"select 2147483648;", -1, ":1.8-17: integer literal out of range\n"},
    {"select \"\xFF\";", -1, ":1.8-10: malformed UTF-8 text\n"},
    {"select '\xC3';", -1, ":1.8-10: malformed UTF-8 text\n"},
};

TEST(ParserAudit37, AnEngineErrorEndsTheParseWithMinusOne)
{
    for (const auto& c : outcome_cases) {
        ttm_driver driver;
        const std::string text = c.text;
        driver.set_input(text.data(), text.size());
        driver.lexer().set_statement_mode();
        EXPECT_EQ(driver.parse(), c.result) << c.text;
        EXPECT_EQ(driver.error_text(), c.errors) << c.text;
    }
}

// ---- scalar expressions generated from the grammar's levels ----

// A random scalar expression as a tree (in ttm_tree_text's form) and written with only the
// parentheses its levels need, now and then more (they build no node). Levels, loosest first:
// OR, XOR, AND (left-associative), NOT over one comparison level, a comparison of two sums
// (not chained), sums (a sign only at a sum's start), products, primaries.
class expression_maker_t {
public:
    explicit expression_maker_t(unsigned seed) : random_(seed) {}

    struct made_t {
        std::string tree;
        int level;     // the loosest level the text stands at
        bool signed_;  // a sign at the front of the text (it may not follow an operator of a sum)
        std::string text;
    };

    made_t make(int depth)
    {
        if (depth <= 0 || pick(5) == 0)
            return primary();
        static const char* const logical[] = {"OR", "XOR", "AND"};
        static const char* const logical_kinds[] = {"31", "32", "30"};
        static const char* const comparisons[] = {"=", "<>", ">", "<", ">=", "<="};
        static const char* const arithmetic[] = {"+", "-", "/", "*"};
        static const char* const arithmetic_kinds[] = {"25", "26", "28", "29"};
        switch (pick(6)) {
        case 0: {
            const int which = pick(3);  // levels 0, 1, 2
            return binary(logical_kinds[which], logical[which], which, make(depth - 1), which,
                          make(depth - 1), which + 1);
        }
        case 1: {
            const made_t operand = make(depth - 1);
            return {"(33 " + operand.tree + ")", 3, false, "NOT " + at_least(operand, 4, true)};
        }
        case 2: {
            const int which = pick(6);
            return binary(std::to_string(19 + which), comparisons[which], 4, make(depth - 1), 5,
                          make(depth - 1), 5);
        }
        case 3: {
            const int which = pick(4);
            const int level = which < 2 ? 5 : 6;
            return binary(arithmetic_kinds[which], arithmetic[which], level, make(depth - 1), level,
                          make(depth - 1), level + 1);
        }
        case 4: {
            const made_t operand = make(depth - 1);
            return {"(27 " + operand.tree + ")", 5, true, "-" + at_least(operand, 6, false)};
        }
        default: {
            made_t inner = make(depth - 1);
            inner.text = "(" + inner.text + ")";
            inner.level = 7;
            inner.signed_ = false;
            return inner;
        }
        }
    }

private:
    int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

    made_t primary()
    {
        static const char* const names[] = {"a", "b", "c"};
        if (pick(2) == 0) {
            const std::string name = names[pick(3)];
            return {"(2 \xC2\xAB" + name + "\xC2\xBB)", 7, false, name};
        }
        const std::string number = std::to_string(100 + pick(900));
        return {number, 7, false, number};
    }

    // The operand's text, in parentheses when it stands at a looser level than `level`, or when
    // it starts with a sign where no sum may start.
    static std::string at_least(const made_t& operand, int level, bool sign_allowed)
    {
        if (operand.level < level || (operand.signed_ && !sign_allowed))
            return "(" + operand.text + ")";
        return operand.text;
    }

    made_t binary(const std::string& kind, const char* word, int level, const made_t& left, int left_level,
                  const made_t& right, int right_level)
    {
        // A sum starts a comparison's either side; a sign never follows a sum's or product's
        // operator, and a sign in front of a product would take the whole product.
        const bool left_sign = level <= 5;
        const bool right_sign = level == 4 || level < 4;
        made_t made;
        made.tree = "(" + kind + " " + left.tree + " " + right.tree + ")";
        made.level = level;
        made.text = at_least(left, left_level, left_sign) + " " + word + " " + at_least(right, right_level, right_sign);
        made.signed_ = left_sign && left.signed_ && left.level >= left_level;
        return made;
    }

    std::mt19937 random_;
};

// Every expression reads back as the tree it was written from.
TEST(ParserAudit37, ExpressionsWrittenByTheirLevelsReadBackAsTheirTrees)
{
    expression_maker_t maker(37);
    for (int i = 0; i < 3000; ++i) {
        const auto made = maker.make(1 + i % 6);
        const auto outcome = test::parse_text("select " + made.text + ";");
        ASSERT_EQ(outcome.result, 0) << made.text << "\n" << outcome.errors;
        EXPECT_EQ(outcome.tree, "((14 " + made.tree + " 0))") << made.text;
    }
}

}  // namespace
}  // namespace kvd
