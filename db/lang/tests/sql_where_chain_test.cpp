// Long flat chains of OR and AND: a filter of many alternatives is as legitimate as a long IN
// list, and translates in the shape a short chain has, while real nesting is still refused.
#include "db/lang/tests/sql_where_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace kvd {
namespace {

using test::translate;

// Operand i of the chains below and its written form.
std::string comparison(const char* column, std::size_t i) { return std::string(column) + " = " + std::to_string(i); }
std::string written(const char* column, std::size_t i) { return "\"" + std::string(column) + "\"=" + std::to_string(i); }

// "a = 0 op a = 1 op ... a = links" and what it translates to: every link " ( " left ") op ("
// right " ) ", the chain leaning left.
struct chain_t {
    std::string clause;
    std::string text;
};

chain_t chain(const char* op, std::size_t links, bool pairs)
{
    const auto operand = [&](std::size_t i) {
        return pairs ? comparison("a", i) + " AND " + comparison("b", i) : comparison("a", i);
    };
    const auto operand_text = [&](std::size_t i) {
        return pairs ? " ( " + written("a", i) + ") AND (" + written("b", i) + " ) " : written("a", i);
    };
    chain_t made;
    made.clause = operand(0);
    made.text = operand_text(0);
    for (std::size_t i = 1; i <= links; ++i) {
        made.clause += std::string(" ") + op + " " + operand(i);
        made.text += std::string(") ") + op + " (" + operand_text(i) + " ) ";
    }
    made.text = [&] {
        std::string opened;
        for (std::size_t i = 0; i < links; ++i)
            opened += " ( ";
        return opened;
    }() + made.text;
    return made;
}

TEST(SqlWhereChain, LongChainsTranslateInTheShapeOfShortOnes)
{
    // Two links pin the shape written for short chains.
    ASSERT_EQ(chain("OR", 2, false).text, " (  ( \"a\"=0) OR (\"a\"=1 ) ) OR (\"a\"=2 ) ");
    const struct {
        const char* op;
        std::size_t links;
        bool pairs;  // each operand an AND of two comparisons
    } cases[] = {
        {"OR", 2, false}, {"OR", 1001, false}, {"OR", 10000, false}, {"AND", 1001, false}, {"OR", 1001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.links) + (c.pairs ? " pairs" : ""));
        const chain_t made = chain(c.op, c.links, c.pairs);
        std::string text;
        try {
            text = translate(made.clause.c_str());
        } catch (const char* message) {
            text = message;
        }
        EXPECT_EQ(text, made.text);
    }
}

// Parentheses, NOT and signs still nest only so deep, whatever chain they hold.
TEST(SqlWhereChain, DeepNestingAroundAChainIsStillRefused)
{
    const std::string inner = chain("OR", 1001, false).clause;
    const auto nested = [&](std::size_t depth) {
        return std::string(depth, '(') + inner + std::string(depth, ')');
    };
    EXPECT_NO_THROW(translate(nested(200).c_str()));
    for (const std::string& clause : {nested(201), "NOT (" + nested(200) + ")"}) {
        try {
            translate(clause.c_str());
            ADD_FAILURE() << "translated " << clause.substr(0, 300);
        } catch (const char* message) {
            EXPECT_STREQ(message, "SQL WHERE clause not translated");
        }
    }
}

// The depth bound counts a chain as one level above its deepest operand, wherever that operand
// stands in the chain, and what holds the chain one more: counting less would let parentheses
// stack chains whose printing runs far deeper than the bound allows.
TEST(SqlWhereChain, AChainIsOneLevelAboveItsDeepestOperand)
{
    // "a = 1 + 1 + ...": the literal and each sum one level, the comparison one more.
    const auto deep = [](std::size_t sums) {
        std::string comparison = "a = 1";
        for (std::size_t i = 0; i < sums; ++i)
            comparison += " + 1";
        return comparison;
    };
    const std::string at_bound = deep(998);  // 1,000 levels
    EXPECT_NO_THROW(translate(at_bound.c_str()));
    EXPECT_THROW(translate(("(" + at_bound + ")").c_str()), const char*);
    const std::string below = deep(997);
    const std::string far_below = deep(996);
    const std::string other = "a = 0";
    const struct {
        std::string clause;
        bool translates;
    } cases[] = {
        {below + " OR " + other + " OR " + other, true},
        {"(" + below + " OR " + other + " OR " + other + ")", false},
        {"(" + far_below + " OR " + other + " OR " + other + ")", true},
        {"(" + other + " AND " + below + " AND " + other + ")", false},
        {"(" + other + " OR " + other + " OR " + below + ")", false},
        {"(" + other + " OR " + other + " OR " + far_below + ")", true},
        {"NOT (" + far_below + " AND " + other + " AND " + other + ")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clause.substr(0, 40) + "..." + c.clause.substr(c.clause.size() - 30));
        bool translated = true;
        try {
            translate(c.clause.c_str());
        } catch (const char* message) {
            EXPECT_STREQ(message, "SQL WHERE clause not translated");
            translated = false;
        }
        EXPECT_EQ(translated, c.translates);
    }
}

}  // namespace
}  // namespace kvd
