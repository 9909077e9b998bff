/*
 * Pins the mapping from column type codes to names and variant types, so a renumbered or renamed
 * entry fails here. One table drives both lookups for the codes -1 to 13, while separate tests
 * hold the constants and two fixed strings.
 */
#include "db/runtime/column_types.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct column_type_case_t {
    std::int32_t code;
    const char16_t* name;
    std::int32_t variant_type;
};

TEST(ColumnTypes, NamesAndVariantTypesByCode)
{
    // Codes outside 1 to 12 must give an empty name, not null, because a std::u16string is built
    // from the result. Code 11 has a name yet no variant type.
    const column_type_case_t cases[] = {
        {0, u"", kvd::variant_type_none},
        {1, u"short", 1},
        {2, u"int", 2},
        {3, u"int32_t", 3},
        {4, u"int32_t", 3},  // both 64-bit codes carry this same name
        {5, u"float", 4},
        {6, u"double", 5},
        {7, u"string", 6},
        {8, u"shape", 7},
        {9, u"blob", 8},
        {10, u"raster", 11},
        {11, u"rect", kvd::variant_type_none},
        {12, u"serialized_object", 8},
        {13, u"", kvd::variant_type_none},
        {-1, u"", kvd::variant_type_none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(std::u16string(kvd::column_type_name(c.code)), c.name);
        EXPECT_EQ(kvd::column_variant_type(c.code), c.variant_type);
    }
}

TEST(ColumnTypes, CodesAreTheStoredNumbers)
{
    EXPECT_EQ(kvd::column_short, 1);
    EXPECT_EQ(kvd::column_int64, 3);
    EXPECT_EQ(kvd::column_int64_alt, 4);
    EXPECT_EQ(kvd::column_rect, 11);
    EXPECT_EQ(kvd::column_serialized_object, 12);
}

TEST(ColumnTypes, FixedNames)
{
    EXPECT_EQ(std::u16string(kvd::objectid_column_name()), u"$OBJECTID$");
    EXPECT_EQ(std::u16string(kvd::engine_config_section()), u"kvd_srv");
}

}  // namespace
