#include "core/case_tables.h"

#include <gtest/gtest.h>

#include <set>

namespace ravel {
namespace {

TEST(CaseTables, HoldTheUnicode50SimplePairCounts) {
    EXPECT_EQ(upper_case_table().pair_count, 931);
    EXPECT_EQ(lower_case_table().pair_count, 922);
}

// Every bucket's pairs are contiguous, cover the pair array exactly once, in bucket order, and hold
// only codes of that bucket; no code appears twice.
TEST(CaseTables, BucketsPartitionThePairsByCodeModulo1021) {
    for (const case_table_t* table : {&upper_case_table(), &lower_case_table()}) {
        int next = 0;
        std::set<std::uint32_t> seen;
        for (std::uint32_t b = 0; b < case_bucket_count; ++b) {
            const case_bucket_t& bucket = table->buckets[b];
            ASSERT_EQ(bucket.start, next) << "bucket " << b;
            for (int i = bucket.start; i < bucket.start + bucket.count; ++i) {
                EXPECT_EQ(table->pairs[i].from % case_bucket_count, b);
                EXPECT_TRUE(seen.insert(table->pairs[i].from).second) << std::hex << table->pairs[i].from;
            }
            next += bucket.count;
        }
        EXPECT_EQ(next, table->pair_count);
    }
}

// Every partner has a partner back: the lower-case partner of an upper-case partner upper-cases
// to it again, and the other way round. A pair damaged on either side breaks this.
TEST(CaseTables, EveryPartnerMapsBack) {
    struct direction {
        const case_table_t& table;
        const case_table_t& back;
    };
    for (const direction& d : {direction{upper_case_table(), lower_case_table()},
                               direction{lower_case_table(), upper_case_table()}}) {
        for (int i = 0; i < d.table.pair_count; ++i) {
            const case_pair_t& pair = d.table.pairs[i];
            EXPECT_NE(pair.to, pair.from) << std::hex << pair.from;
            const std::uint32_t partner = case_table_lookup(d.back, pair.to);
            EXPECT_NE(partner, pair.to) << std::hex << pair.from;
            EXPECT_EQ(case_table_lookup(d.table, partner), pair.to) << std::hex << pair.from;
        }
    }
}

struct mapping_case {
    char32_t code;
    char32_t upper;
    char32_t lower;
};

// Partners of sample characters; a character without an entry maps to itself.
constexpr mapping_case mappings[] = {
    {U'\u0061', U'\u0041', U'\u0061'},  // a
    {U'\u0041', U'\u0041', U'\u0061'},  // A
    {U'\u00E9', U'\u00C9', U'\u00E9'},  // e acute
    {U'\u00DF', U'\u00DF', U'\u00DF'},  // sharp s: no simple upper case
    {U'\u1E9E', U'\u1E9E', U'\u1E9E'},  // capital sharp s: assigned after 5.0, no entry
    {U'\u0131', U'\u0049', U'\u0131'},  // dotless i
    {U'\u017F', U'\u0053', U'\u017F'},  // long s
    {U'\u01C5', U'\u01C4', U'\u01C6'},  // title-case Dz with caron
    {U'\u0130', U'\u0130', U'\u0069'},  // capital I with dot above
    {U'\u1F80', U'\u1F88', U'\u1F80'},  // Greek alpha with psili and ypogegrammeni
    {U'\u10A0', U'\u10A0', U'\u2D00'},  // Georgian An
    {U'\u2D00', U'\u10A0', U'\u2D00'},
    {U'\u0391', U'\u0391', U'\u03B1'},  // Greek Alpha
    {U'\u0436', U'\u0416', U'\u0436'},  // Cyrillic zhe
    {U'\uFF41', U'\uFF21', U'\uFF41'},  // full-width a
    {U'\u0030', U'\u0030', U'\u0030'},  // digit zero
    {U'\u4E2D', U'\u4E2D', U'\u4E2D'},  // a CJK ideograph
};

TEST(CaseTables, MapSampleCharacters) {
    for (const mapping_case& m : mappings) {
        const char16_t unit = static_cast<char16_t>(m.code);
        EXPECT_EQ(to_upper(unit), static_cast<char16_t>(m.upper)) << std::hex << static_cast<unsigned>(m.code);
        EXPECT_EQ(to_lower(unit), static_cast<char16_t>(m.lower)) << std::hex << static_cast<unsigned>(m.code);
    }
}

// Deseret pairs lie above U+FFFF: present in the tables, unreachable through 16-bit units.
TEST(CaseTables, KeepSupplementaryPairsReachableOnlyByFullCode) {
    EXPECT_EQ(case_table_lookup(upper_case_table(), 0x10428), 0x10400u);
    EXPECT_EQ(case_table_lookup(lower_case_table(), 0x10400), 0x10428u);
    // The low 16 bits of U+10428 are Cyrillic capital sha, which keeps its own mapping.
    EXPECT_EQ(to_upper(static_cast<char16_t>(0x0428)), u'\u0428');
    EXPECT_EQ(to_lower(static_cast<char16_t>(0x0428)), u'\u0448');
}

TEST(CaseTables, ConvertTextInPlaceAndReturnItsLength) {
    char16_t text[] = u"Stra\u00DFe \u0436\u0131x";
    EXPECT_EQ(wcs_upper(text), 10);
    EXPECT_EQ(std::u16string(text), u"STRA\u00DFE \u0416IX");
    EXPECT_EQ(wcs_lower(text), 10);
    EXPECT_EQ(std::u16string(text), u"stra\u00DFe \u0436ix");
}

TEST(CaseTables, ConvertEmptyTextWithoutWriting) {
    char16_t text[] = {0, u'Q'};
    EXPECT_EQ(wcs_lower(text), 0);
    EXPECT_EQ(text[1], u'Q');
    EXPECT_EQ(wcs_upper(nullptr), 0);
}

}  // namespace
}  // namespace ravel
