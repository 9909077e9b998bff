// Locale-free case mapping of UTF-16 units through two fixed tables of simple (one-to-one) case
// pairs taken from the Unicode Character Database, restricted to characters assigned at Unicode 5.0
// or earlier. The tables are generated data (case_tables_data.inc, made by
// tools/gen_case_tables.py); a code without an entry maps to itself.
#pragma once

#include <cstdint>

namespace ravel {

// One mapping: code point `from` has the case partner `to`. Both are full code points, so pairs
// above U+FFFF exist in the tables even though 16-bit lookups never reach them.
struct case_pair_t {
    std::uint32_t from;
    std::uint32_t to;
};

// A bucket names the contiguous run of its pairs inside the table's pair array.
struct case_bucket_t {
    std::uint16_t start;
    std::uint16_t count;
};

// A hash table of case pairs: a code's bucket is the code modulo case_bucket_count; lookup scans
// the bucket's pairs in order.
inline constexpr std::uint32_t case_bucket_count = 1021;

struct case_table_t {
    const case_bucket_t* buckets;  // case_bucket_count entries
    const case_pair_t* pairs;      // pair_count entries, grouped by bucket
    int pair_count;
};

const case_table_t& upper_case_table();
const case_table_t& lower_case_table();

// The partner of `code` in `table`, or `code` itself when it has no entry.
std::uint32_t case_table_lookup(const case_table_t& table, std::uint32_t code);

char16_t to_upper(char16_t unit);
char16_t to_lower(char16_t unit);

// Convert a zero-terminated text in place; return its length in units (0 for an empty text).
int wcs_upper(char16_t* text);
int wcs_lower(char16_t* text);

}  // namespace ravel
