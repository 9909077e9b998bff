// The lonely key sections beside full-text and routing indexes, named by the index name and a
// suffix, with their columns' type codes.
#include "db/catalog/schema.h"

#include "db/runtime/column_types.h"

#include <span>

namespace kvd {
namespace {

// Two constant tables describe the sections of each index kind, and both creation and name listing
// walk them, so the names listed for a kind match the names created for it. Creation goes in table
// order through the schema and reports its progress in the caller's list; listing only builds
// strings.
constexpr std::size_t max_side_columns = 8;

// Only the first column_count entries of types count; the rest are zero-filled, so the count must
// match the codes listed.
struct section_shape_t {
    const char16_t* suffix;
    std::size_t column_count;
    std::int32_t types[max_side_columns];
};

constexpr std::int32_t i32 = column_int;
constexpr std::int32_t i64 = column_int64;
constexpr std::int32_t text = column_string;

constexpr section_shape_t fulltext_sections[] = {
    {u"_DATA", 5, {i32, i32, i64, i32, i32}},
    {u"_DICT", 2, {text, i32}},
    {u"_STAT", 3, {i32, text, i32}},
    {u"_TRIPLES", 2, {text, i32}},
};

constexpr section_shape_t routing_sections[] = {
    {u"_CONJ", 8, {i32, i32, i32, i32, i32, i32, i32, i32}},
    {u"_APEX", 6, {i32, i32, i32, i32, i32, i32}},
    {u"_CORD", 3, {i64, i32, i32}},
    {u"_FRWD", 2, {i64, i32}},
    {u"_BACK", 2, {i64, i32}},
};

// The spans view static tables and never dangle; any other kind gets an empty span, hence no
// names.
std::span<const section_shape_t> side_sections(std::int32_t kind)
{
    if (kind == index_fulltext)
        return fulltext_sections;
    if (kind == index_routing)
        return routing_sections;
    return {};
}

// Stops at the first section that raises a text and drops nothing: if _STAT fails, made has gained
// _DATA and _DICT. Other exception types pass through.
bool create_sections(Schema& schema, const std::u16string& index_name, std::span<const section_shape_t> shapes,
                     std::vector<std::u16string>& made)
{
    for (const section_shape_t& shape : shapes) {
        const std::u16string name = index_name + shape.suffix;
        try {
            schema.create_lonely_index(name.c_str(), static_cast<std::int32_t>(shape.column_count), shape.types);
        } catch (const char*) {
            return false;
        }
        // Recorded only once created, so the failing section's name is never in made.
        made.push_back(name);
    }
    return true;
}

}  // namespace

std::vector<std::u16string> index_side_names(std::int32_t kind, const std::u16string& index_name)
{
    std::vector<std::u16string> names;
    for (const section_shape_t& shape : side_sections(kind))
        names.push_back(index_name + shape.suffix);
    return names;
}

bool fulltext_create_sections(Schema& schema, const std::u16string& index_name, std::vector<std::u16string>& made)
{
    return create_sections(schema, index_name, fulltext_sections, made);
}

bool routing_create_sections(Schema& schema, const std::u16string& index_name, std::vector<std::u16string>& made)
{
    return create_sections(schema, index_name, routing_sections, made);
}

}  // namespace kvd
