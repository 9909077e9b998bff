// The lonely key sections beside full-text and routing indexes, named by the index name and a
// suffix, with their columns' type codes.
#include "db/catalog/schema.h"

#include "db/runtime/column_types.h"

#include <initializer_list>

namespace kvd {
namespace {

struct section_shape_t {
    const char16_t* suffix;
    std::initializer_list<std::int32_t> types;
};

bool create_sections(Schema& schema, const std::u16string& index_name, std::initializer_list<section_shape_t> shapes,
                     std::vector<std::u16string>& made)
{
    for (const section_shape_t& shape : shapes) {
        const std::u16string name = index_name + shape.suffix;
        try {
            schema.create_lonely_index(name.c_str(), static_cast<std::int32_t>(shape.types.size()),
                                       shape.types.begin());
        } catch (const char*) {
            return false;
        }
        made.push_back(name);
    }
    return true;
}

constexpr std::int32_t i32 = column_int;
constexpr std::int32_t i64 = column_int64;
constexpr std::int32_t text = column_string;

}  // namespace

bool fulltext_create_sections(Schema& schema, const std::u16string& index_name, std::vector<std::u16string>& made)
{
    return create_sections(schema, index_name,
                           {{u"_DATA", {i32, i32, i64, i32, i32}},
                            {u"_DICT", {text, i32}},
                            {u"_STAT", {i32, text, i32}},
                            {u"_TRIPLES", {text, i32}}},
                           made);
}

bool routing_create_sections(Schema& schema, const std::u16string& index_name, std::vector<std::u16string>& made)
{
    return create_sections(schema, index_name,
                           {{u"_CONJ", {i32, i32, i32, i32, i32, i32, i32, i32}},
                            {u"_APEX", {i32, i32, i32, i32, i32, i32}},
                            {u"_CORD", {i64, i32, i32}},
                            {u"_FRWD", {i64, i32}},
                            {u"_BACK", {i64, i32}}},
                           made);
}

}  // namespace kvd
