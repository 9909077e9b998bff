// A parse, a program's new source and a filter's new clause while memory runs out at each
// allocation in turn: a parse that fails leaves no statements, and a new text that could not be
// taken leaves none, never the previous one to be parsed or translated in its place.
#include "db/lang/sql_where.h"
#include "db/lang/ttm_program.h"

#include "db/lang/tests/alloc/lang_alloc_support.h"
#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvd {
namespace {

using test::heap_t;
using test::run_failing;
using test::utf8;

class PreparerFix40Alloc : public testing::TestWithParam<heap_t> {};

// The statements before the failing one are made and handed to the driver before the parse
// fails: a syntax error's message, page text or a token that gets no memory.
TEST_P(PreparerFix40Alloc, AParseThatFailsLeavesNoStatements)
{
    const heap_t heap = GetParam();
    const struct {
        const char* text;
        bool page;
    } cases[] = {
        {"x := 1; y := 2; z w;", false},
        {"<?ttm x := 1; y := 2; ?>page text longer than a short string's room<?ttm z := 3; ?>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        std::int64_t failures = 0;
        for (std::int64_t n = 0; n < 10000; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            ttm_driver driver;
            driver.set_input(text.data(), text.size());
            driver.set_page_flag(c.page ? 1 : 0);
            if (c.page)
                driver.lexer().set_page_mode();
            else
                driver.lexer().set_statement_mode();
            int result = 0;
            std::int64_t used = 0;
            const char* raised = run_failing(heap, n, used, [&] { result = driver.parse(); });
            if (raised != nullptr || result != 0) {
                ++failures;
                EXPECT_EQ(ttm_list_size(driver.statements()), 0u) << ttm_tree_text(driver.statements());
            }
            if (used <= n)
                break;
        }
        EXPECT_GT(failures, 0);
    }
}

// A new source that raises leaves the program without one: a run fails, it never parses the
// previous text in its place.
TEST_P(PreparerFix40Alloc, ASourceNotTakenLeavesNone)
{
    const heap_t heap = GetParam();
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "utf8");
        std::int64_t failures = 0;
        for (std::int64_t n = 0; n < 10000; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            ttm_program_t program(nullptr, "delete t;");
            std::int64_t used = 0;
            const char* raised = run_failing(heap, n, used, [&] {
                if (wide)
                    program.set_source_wide(u"select t where a = 1;");
                else
                    program.set_source("select t where a = 1;");
            });
            if (raised != nullptr) {
                ++failures;
                EXPECT_EQ(program.source(), nullptr);
                EXPECT_FALSE(program.build_tree(false)) << ttm_tree_text(program.driver().program_tree());
                // The failed run says why, never with an empty error text.
                EXPECT_EQ(utf8(program.error_text()), "out of memory");
            } else {
                EXPECT_STREQ(program.source(), "select t where a = 1;");
            }
            // A set that succeeds is whole again.
            program.set_source("select u;");
            ASSERT_TRUE(program.build_tree(false));
            EXPECT_EQ(ttm_tree_text(program.driver().program_tree()), "(7 ((14 (2 «u») 0)))");
            if (used <= n)
                break;
        }
        EXPECT_GT(failures, 0);
    }
}

// A new input that raises changes nothing: the scanner reads on where it stood in the text it
// had, to its end.
TEST_P(PreparerFix40Alloc, AnInputNotTakenChangesNothing)
{
    const heap_t heap = GetParam();
    const std::string text = "x := 1; y := 2;";
    const std::string next = "select t where a = 1;";
    const std::vector<test::scanned_t> whole = test::scan_text(text);
    ASSERT_EQ(whole.size(), 9u);
    std::int64_t failures = 0;
    for (std::int64_t n = 0; n < 10000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ttm_driver driver;
        driver.set_input(text.data(), text.size());
        driver.lexer().set_statement_mode();
        yy::ttm_parser::value_type value{};
        yy::ttm_parser::location_type location;
        for (int i = 0; i < 4; ++i)
            driver.lex(value, location);
        std::int64_t used = 0;
        const char* raised = run_failing(heap, n, used, [&] { driver.set_input(next.data(), next.size()); });
        if (raised != nullptr) {
            ++failures;
            for (std::size_t i = 4; i < whole.size(); ++i) {
                EXPECT_EQ(driver.lex(value, location), whole[i].code) << i;
                EXPECT_EQ(ttm_location_text("", location), whole[i].location) << i;
            }
        }
        if (used <= n)
            break;
    }
    EXPECT_GT(failures, 0);
}

// A new clause that raises leaves the empty clause, which does not translate: never the
// previous clause's condition in its place.
TEST_P(PreparerFix40Alloc, AClauseNotTakenLeavesNone)
{
    const heap_t heap = GetParam();
    // Longer than an arena block, so that taking it needs memory.
    const std::string value(5000, 'v');
    const std::string next = "b = '" + value + "'";
    const std::u16string next_wide(next.begin(), next.end());
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "utf8");
        std::int64_t failures = 0;
        for (std::int64_t n = 0; n < 10000; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            SQLWhereDriver driver;
            driver.set_clause_utf8("a = 1");
            std::int64_t used = 0;
            const char* raised = run_failing(heap, n, used, [&] {
                if (wide)
                    driver.set_clause(next_wide.c_str());
                else
                    driver.set_clause_utf8(next.c_str());
            });
            std::string translated;
            const char* refused = nullptr;
            try {
                translated = driver.translate_utf8();
            } catch (const char* message) {
                refused = message;
            }
            if (raised != nullptr) {
                ++failures;
                EXPECT_STREQ(refused, "SQL WHERE clause not translated") << translated;
            } else {
                EXPECT_EQ(refused, nullptr);
                EXPECT_EQ(translated, "\"b\"='" + value + "'");
            }
            if (used <= n)
                break;
        }
        // Only the arena (the C heap) allocates here.
        if (heap == heap_t::c_heap) {
            EXPECT_GT(failures, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Heaps, PreparerFix40Alloc, testing::Values(heap_t::operator_new, heap_t::c_heap),
                         test::heap_name);

}  // namespace
}  // namespace kvd
