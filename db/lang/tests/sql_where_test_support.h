// Helpers shared by the SQL WHERE translator's tests.
#pragma once

#include "db/lang/sql_where.h"

#include <initializer_list>
#include <ostream>
#include <string>

namespace kvd::test {

// The UTF-8 translation of one clause in the engine's own dialect.
inline std::string translate(const char* clause)
{
    SQLWhereDriver driver;
    driver.set_clause_utf8(clause);
    return driver.translate_utf8();
}

// Joins the fragments the translator writes, in order.
inline std::string fragments(std::initializer_list<const char*> parts)
{
    std::string text;
    for (const char* part : parts)
        text += part;
    return text;
}

// One clause and the text it translates to.
struct translation_case_t {
    const char* clause;
    std::string text;
};

// Names the case in test output; without it the framework prints the struct's raw bytes, the
// string's unused inline room included, which a checker for uninitialised memory reports.
inline void PrintTo(const translation_case_t& c, std::ostream* out) { *out << c.clause; }

}  // namespace kvd::test
