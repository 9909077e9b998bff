// Helpers shared by the SQL WHERE translator's tests.
#pragma once

#include "db/lang/sql_where.h"

#include <initializer_list>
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

}  // namespace kvd::test
