/*
 * Maps a column type code to its name and to the variant type that carries its values, and
 * supplies two fixed engine names. Both lookups share one constant table and one range check, so
 * an unknown code yields the table's first entry rather than a failure.
 */
#include "db/runtime/column_types.h"

namespace kvd {

namespace {

struct column_type_entry_t {
    const char16_t* name;
    std::int32_t variant_type;
};

// Indexed by column type code; entry 0 stands for every code outside 1 to 12.
constexpr column_type_entry_t column_types[] = {
    {u"", variant_type_none},
    {u"short", 1},
    {u"int", 2},
    {u"int32_t", 3},
    {u"int32_t", 3},
    {u"float", 4},
    {u"double", 5},
    {u"string", 6},
    {u"shape", 7},
    {u"blob", 8},
    {u"raster", 11},
    {u"rect", variant_type_none},
    {u"serialized_object", 8},
};

const column_type_entry_t& entry_of(std::int32_t code)
{
    if (code < first_column_type || code > last_column_type)
        return column_types[0];
    // Codes and variant types are numbered differently: code 7 reads the "string" entry, whose
    // variant type is 6.
    return column_types[code];
}

}  // namespace

const char16_t* column_type_name(std::int32_t code)
{
    return entry_of(code).name;
}

std::int32_t column_variant_type(std::int32_t code)
{
    return entry_of(code).variant_type;
}

const char16_t* objectid_column_name()
{
    return u"$OBJECTID$";
}

const char16_t* engine_config_section()
{
    return u"kvd_srv";
}

}  // namespace kvd
