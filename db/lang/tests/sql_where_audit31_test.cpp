#include "db/lang/sql_where.h"

#include "db/lang/tests/sql_where_test_support.h"
#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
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
    // Outside a pattern the engine's wildcards are plain characters anyway.
    EXPECT_EQ(dialect.translate("d = #100%_#"), fragments({"\"d\"", "=", "'100%_'"}));
    // In the engine's own dialect they are wildcards on both sides and pass.
    EXPECT_EQ(translate("a LIKE DATE '2020%'"), fragments({" LIKE ", " ( ", "\"a\"", ",", "'2020%'", ", 0)"}));
}

}  // namespace
}  // namespace kvd
