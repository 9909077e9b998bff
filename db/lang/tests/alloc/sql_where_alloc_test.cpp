// The SQL WHERE translator while memory runs out at each allocation in turn: every operator, IN
// lists, LIKE, nested parentheses and a clause that does not translate. Each failure raises out
// of memory and leaves the output empty; it never gives another translation, an empty one, or
// "not translated" for a clause that translates; the same driver then translates the clause.
#include "db/lang/sql_where.h"

#include "db/lang/tests/alloc/lang_alloc_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

namespace kvd {
namespace {

const char* const clauses[] = {
    "a = 1 AND b <> 'x' OR NOT (c > 2.5e3 AND d >= -4) AND e < f * 2 + g / 3 - h AND i <= 7",
    "NAME IN ('Moscow', 'Paris', \"x y\") AND POP NOT IN (1, 2) AND z BETWEEN 1 AND 5 AND "
    "w NOT BETWEEN 2 AND 3",
    "NAME LIKE 'A%_b' AND upper(\"NAME\") NOT LIKE '%z' AND q IS NULL AND r IS NOT NULL",
    "((((a = 1) OR (b = 2)) AND ((c = 3))))",
    "a = = 1",
};

using test::run_failing;
using test::heap_t;

// The translation as wide text, or the engine error it raised.
struct outcome_t {
    std::u16string text;
    std::string error;
};

outcome_t translate(SQLWhereDriver& driver, const char16_t* clause)
{
    outcome_t outcome;
    ravel::str_t out(u"left over");
    driver.set_clause(clause);
    try {
        driver.translate(out);
    } catch (const char* message) {
        outcome.error = message;
        EXPECT_TRUE(out.empty());
    }
    outcome.text = out.c_str();
    return outcome;
}

std::u16string wide(const char* text)
{
    std::u16string out;
    for (const char* p = text; *p != '\0'; ++p)
        out += static_cast<char16_t>(static_cast<unsigned char>(*p));
    return out;
}

class SqlWhereAlloc : public testing::TestWithParam<heap_t> {};

TEST_P(SqlWhereAlloc, EveryFailureRaisesAndTheSameDriverTranslatesNext)
{
    const heap_t heap = GetParam();
    for (const char* clause : clauses) {
        SCOPED_TRACE(clause);
        const std::u16string text = wide(clause);
        outcome_t expected;
        {
            SQLWhereDriver reference;
            expected = translate(reference, text.c_str());
        }
        std::int64_t failures = 0;
        for (std::int64_t n = 0; n < 100000; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            SQLWhereDriver driver;
            ravel::str_t out;
            std::int64_t used = 0;
            const char* raised = run_failing(heap, n, used, [&] {
                driver.set_clause(text.c_str());
                out = u"left over";
                driver.translate(out);
            });
            if (raised != nullptr) {
                ++failures;
                if (raised != expected.error) {
                    EXPECT_STREQ(raised, "out of memory");
                }
                EXPECT_TRUE(out.empty());
            } else {
                EXPECT_TRUE(expected.error.empty());
                EXPECT_EQ(std::u16string(out.c_str()), expected.text);
            }
            // The same driver translates the clause whole.
            const outcome_t again = translate(driver, text.c_str());
            EXPECT_EQ(again.text, expected.text);
            EXPECT_EQ(again.error, expected.error);
            if (used <= n)
                break;
            if (HasFailure())
                return;
        }
        EXPECT_GT(failures, 0);
    }
}

// The UTF-8 form raises the same way.
TEST_P(SqlWhereAlloc, TheUtf8FormRaisesOrAnswersTheWholeTranslation)
{
    const heap_t heap = GetParam();
    const char* clause = clauses[1];
    std::string expected;
    {
        SQLWhereDriver reference;
        reference.set_clause_utf8(clause);
        expected = reference.translate_utf8();
    }
    for (std::int64_t n = 0; n < 100000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        SQLWhereDriver driver;
        std::string got;
        std::int64_t used = 0;
        const char* raised = run_failing(heap, n, used, [&] {
            driver.set_clause_utf8(clause);
            got = driver.translate_utf8();
        });
        if (raised != nullptr) {
            EXPECT_STREQ(raised, "out of memory");
        } else {
            EXPECT_EQ(got, expected);
        }
        driver.set_clause_utf8(clause);
        EXPECT_EQ(driver.translate_utf8(), expected);
        if (used <= n)
            break;
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Heaps, SqlWhereAlloc, testing::Values(heap_t::operator_new, heap_t::c_heap),
                         test::heap_name);

}  // namespace
}  // namespace kvd
