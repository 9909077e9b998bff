// The SQL WHERE translator: turns the attribute condition of a layer or query filter, written
// as an SQL WHERE clause, into an expression of the engine's relational language, which the
// query text builder splices into the statement it sends.
//
// It never consults a schema: column names pass through, written between double quotes; only
// the functions of the engine's built-in library may be called (any case). Because the result
// becomes part of a statement, anything that could change what that statement does fails the
// clause: a quoted name holding a double quote or a line break, a name starting with "[" (the
// engine's parameters), a string holding a line break, a missing closing quote, an empty quoted
// name, any other function or procedure, the words SELECT, EXISTS, FROM and WHERE. Backslashes
// in strings are doubled, because the engine's parser resolves escape sequences in its string
// literals.
//
// Written forms (a name written means the name between double quotes):
//   a OR b, a AND b     " ( " a ") OR (" b " ) "        NOT a        " NOT (" a " ) "
//   ( x )               " ( " x " ) "                    a op b       a op b (no blanks)
//   x BETWEEN a AND b   as x >= a AND x <= b             x NOT BETWEEN a AND b  as x < a OR x > b
//   x [NOT] LIKE p      " LIKE " / " NOT LIKE ", " ( " x "," p ", 0)"
//   x IN (a, b)         " ( " x " = " a " OR " x " = " b " ) "   (NOT IN: NOT over that)
//   x IS [NOT] NULL     " ISNULL " / " NOT ISNULL ", " ( " x " ) "
//   f(a, b)             f " ( " a "," b " ) "
//   a + b, a - b ...    a " + " b ...                    - a          " ( " " - " a " ) "
//   NULL                0           numbers as written, strings between apostrophes
#pragma once

#include "core/str.h"
#include "db/runtime/arena.h"

#include <cstddef>
#include <string>

namespace kvd {

class SQLWhereDriver {
public:
    SQLWhereDriver();
    SQLWhereDriver(const SQLWhereDriver&) = delete;
    SQLWhereDriver& operator=(const SQLWhereDriver&) = delete;
    virtual ~SQLWhereDriver();

    // The clause to translate next (null: empty). When it raises (out of memory), the clause
    // is the empty one, which does not translate.
    void set_clause(const char16_t* text);
    void set_clause_utf8(const char* text);

    // Translates the clause into `out`. A clause that does not translate leaves `out` empty and
    // raises the engine error "SQL WHERE clause not translated" (an empty condition would
    // select every row); so does one whose UTF-8 spells a plain character in a longer form.
    void translate(ravel::str_t& out);
    // The same, giving the UTF-8 text.
    std::string translate_utf8();

    // The clause's characters of this dialect: wildcards of LIKE patterns (read and written) and
    // the delimiter of date literals. Literals are always written between apostrophes; a
    // literal whose text would hold one (through a date literal or a mapped wildcard) fails, and
    // so does a pattern holding, as a plain character of the dialect, a written wildcard or one
    // of the engine's own ('%' and '_', which its LIKE reads whatever the mapping writes).
    char any_wildcard_in = '%';
    char any_wildcard_out = '%';
    char one_wildcard_in = '_';
    char one_wildcard_out = '_';
    char date_delimiter = '\'';

private:
    void forget_clause();
    // The clause printed as engine text, not yet checked as wide text.
    std::string written_text();

    arena_t arena_;            // the clause, token texts and tree nodes
    const char* text_ = "";    // in the arena
    std::size_t length_ = 0;
};

}  // namespace kvd
