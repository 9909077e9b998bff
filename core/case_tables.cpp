/*
 * Maps characters to upper or lower case through two constant tables; the one-unit and whole-text
 * functions all go through case_table_lookup, and only the caller's text is ever modified.
 */
#include "core/case_tables.h"

#include <iterator>

namespace ravel {
namespace {

#include "core/case_tables_data.inc"

constexpr case_table_t upper_table{upper_buckets, upper_pairs, static_cast<int>(std::size(upper_pairs))};
constexpr case_table_t lower_table{lower_buckets, lower_pairs, static_cast<int>(std::size(lower_pairs))};

int convert_in_place(const case_table_t& table, char16_t* text) {
    if (!text)
        return 0;
    int length = 0;
    // Units are replaced one for one, so the text keeps its length and needs no spare room. The
    // halves of a surrogate pair are looked up separately, which leaves characters above U+FFFF
    // unchanged.
    for (; text[length]; ++length)
        text[length] = static_cast<char16_t>(case_table_lookup(table, text[length]));
    return length;
}

}  // namespace

const case_table_t& upper_case_table() { return upper_table; }
const case_table_t& lower_case_table() { return lower_table; }

std::uint32_t case_table_lookup(const case_table_t& table, std::uint32_t code) {
    const case_bucket_t& bucket = table.buckets[code % case_bucket_count];
    const case_pair_t* pair = table.pairs + bucket.start;
    for (const case_pair_t* end = pair + bucket.count; pair != end; ++pair) {
        // Different codes can share a bucket, so the full code is compared: 97 and 1118 both land
        // in bucket 97 (1118 - 1021).
        if (pair->from == code)
            return pair->to;
    }
    return code;
}

// A 16-bit code's partner is 16-bit too: the tables pair only characters of the same plane.
char16_t to_upper(char16_t unit) { return static_cast<char16_t>(case_table_lookup(upper_table, unit)); }
char16_t to_lower(char16_t unit) { return static_cast<char16_t>(case_table_lookup(lower_table, unit)); }

int wcs_upper(char16_t* text) { return convert_in_place(upper_table, text); }
int wcs_lower(char16_t* text) { return convert_in_place(lower_table, text); }

}  // namespace ravel
