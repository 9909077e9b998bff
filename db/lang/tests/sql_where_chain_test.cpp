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

// What the clause translates to, or the message of its refusal.
std::string written_or_refusal(const std::string& clause)
{
    try {
        return translate(clause.c_str());
    } catch (const char* message) {
        return message;
    }
}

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
        EXPECT_EQ(written_or_refusal(made.clause), made.text);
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

// "a = 0 op 1 op 2 ... op terms-1", the operators taken in turn from ops, and what it translates
// to: the terms written one after the other, as a short sum is.
chain_t sum(const std::string& ops, std::size_t terms)
{
    chain_t made{"a = 0", "\"a\"=0"};
    for (std::size_t i = 1; i < terms; ++i) {
        const char op = ops[(i - 1) % ops.size()];
        made.clause += std::string(" ") + op + " " + std::to_string(i);
        made.text += std::string(" ") + op + " " + std::to_string(i);
    }
    return made;
}

// Long runs of +, -, * and / are as flat as chains of OR: they translate whatever their length
// (a generated filter may add many terms), written as a short run is.
TEST(SqlWhereChain, LongSumsTranslateInTheShapeOfShortOnes)
{
    ASSERT_EQ(sum("+*", 3).text, "\"a\"=0 + 1 * 2");
    const struct {
        const char* ops;
        std::size_t terms;
    } cases[] = {
        {"+", 3}, {"+", 1001}, {"-", 1001}, {"*", 1001}, {"/", 1001}, {"+-*/", 1001}, {"+", 10000}, {"*-", 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ops) + " " + std::to_string(c.terms));
        const chain_t made = sum(c.ops, c.terms);
        EXPECT_EQ(written_or_refusal(made.clause), made.text);
        // Inside parentheses, in a chain and under NOT it is still one operand.
        EXPECT_EQ(written_or_refusal("NOT ((" + made.clause + ") OR b = 1)"), " NOT ( (  (  ( " + made.text + " ) ) OR (\"b\"=1 )  )  ) ");
    }
}

// Parentheses and signs around a long sum still nest only so deep.
TEST(SqlWhereChain, DeepNestingAroundASumIsStillRefused)
{
    const std::string inner = sum("+", 1001).clause.substr(4);  // "0 + 1 + ... + 1000"
    const auto nested = [&](std::size_t depth) {
        return "a = " + std::string(depth, '(') + inner + std::string(depth, ')');
    };
    EXPECT_NO_THROW(translate(nested(199).c_str()));
    for (const std::string& clause : {nested(201), "a = " + std::string(201, '-') + "(" + inner + ")"}) {
        try {
            translate(clause.c_str());
            ADD_FAILURE() << "translated " << clause.substr(0, 300);
        } catch (const char* message) {
            EXPECT_STREQ(message, "SQL WHERE clause not translated");
        }
    }
}

}  // namespace
}  // namespace kvd
