// Definitions at their limits and bodies read back damaged: a table of many columns of every
// column kind, with long names and texts past the Basic Multilingual Plane, and indexes of every
// kind over it come back from the file as they were written; and every cut and every one-byte
// change of a table or index body ends either in a clean refusal or in a definition that writes
// back the bytes it reads.
#include "catalog_test_support.h"

#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"

#include <map>

using namespace kvd;
using namespace catalog_test;

namespace {

class DefinitionsAudit35 : public CatalogTest {};

// A name of at least `n` units: `seed`, a character outside the BMP (a surrogate pair), and the
// characters a parameter text or a section name gives a meaning to, again and again.
std::u16string long_name(std::size_t n, char16_t seed)
{
    std::u16string name;
    while (name.size() < n)
        name += std::u16string(1, seed) + u"\U0001F600\u00E9=;% $";
    return name;
}

constexpr int wide_column_count = 300;

// Every column kind in turn, nullable every second column; shape columns carry an extent at
// the ends of the double range.
std::vector<column_info_t> wide_columns(std::vector<std::u16string>& names)
{
    names.clear();
    for (int i = 0; i < wide_column_count; ++i)
        names.push_back(long_name(40 + static_cast<std::size_t>(i % 70), static_cast<char16_t>(u'a' + i % 26)) +
                        std::u16string(1, static_cast<char16_t>(0x4E00 + i)));
    std::vector<column_info_t> columns;
    for (int i = 0; i < wide_column_count; ++i) {
        const std::int32_t type = first_column_type + i % (last_column_type - first_column_type + 1);
        const char16_t* text = type == column_shape ? u"xmin=-1e300;xmax=1.7976931348623157e308;ymin=-0;ymax=4.9e-324;"
                                                    : u"w=%3D%3B;v=\U0001F600;";
        columns.push_back(column(names[static_cast<std::size_t>(i)].c_str(), type, text));
        columns.back().nullable = i % 2 == 0;
    }
    return columns;
}

// Every object's body, by catalogue name.
std::map<std::u16string, bytes_t> bodies_of(Schema& schema)
{
    std::map<std::u16string, bytes_t> out;
    for (SchemaObjDef* object : schema.objects())
        out[object->object_name()] = body_of(*object);
    return out;
}

TEST_F(DefinitionsAudit35, WideTableWithEveryColumnAndIndexKindComesBackFromTheFile)
{
    const std::u16string file = path("wide.kvd");
    const std::u16string table_name = long_name(2000, u'T');
    std::vector<std::u16string> names;
    const std::vector<column_info_t> columns = wide_columns(names);
    std::map<std::u16string, bytes_t> written;
    {
        auto p = params(file, storage_kind_paged);
        Schema schema(p);
        schema.create_table(nullptr, table_name.c_str(), wide_column_count, columns.data(),
                            u"title=\U0001F600 x;a=;=b;%25=%;");
        schema.create_table(nullptr, u"E", 0, nullptr, nullptr);
        const column_info_t keys[] = {columns[1], columns[6], columns[11]};
        schema.create_index(nullptr, table_name.c_str(), 3, keys, u"");
        const column_info_t shape[] = {columns[7]};
        schema.create_index(nullptr, table_name.c_str(), 1, shape, u"xmin=0;xmax=1;ymin=0;ymax=1;ncells=7");
        schema.create_index(nullptr, table_name.c_str(), 1, shape, u"type=freetext");
        schema.create_index(nullptr, table_name.c_str(), 1, shape, u"type=routing");
        index_descriptor_t both;
        both.groups = {{table_name, u"\U0001F600", {names[6], names[0]}}, {u"E", u"", {}}};
        schema.create_multi_index(nullptr, both);
        written = bodies_of(schema);
        schema.checkpoint();
    }
    auto p = params(file, storage_kind_paged);
    Schema schema(p);
    EXPECT_EQ(bodies_of(schema), written);
    const TableDef* table = schema.find_table(table_name.c_str());
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->column_count(), wide_column_count);
    for (std::int32_t i = 0; i < wide_column_count; ++i) {
        column_info_t info;
        ASSERT_TRUE(table->column_info(i, info));
        EXPECT_EQ(std::u16string(info.name.c_str()), names[static_cast<std::size_t>(i)]);
        EXPECT_EQ(info.type, columns[static_cast<std::size_t>(i)].type);
        EXPECT_EQ(info.nullable, columns[static_cast<std::size_t>(i)].nullable);
    }
    ravel::bbox_t box;
    ASSERT_TRUE(table->get_extent(7, box));
    EXPECT_EQ(box.xmin, -1e300);
    EXPECT_EQ(box.xmax, 1.7976931348623157e308);
    EXPECT_EQ(box.ymax, 4.9e-324);
    const std::int32_t kinds[] = {index_key, index_spatial, index_fulltext, index_routing, index_multi_key};
    ASSERT_EQ(table->index_count(), 5);
    for (std::int32_t i = 0; i < 5; ++i) {
        index_info_t info;
        ASSERT_TRUE(table->index_info(i, info));
        EXPECT_EQ(info.kind, kinds[i]) << i;
        EXPECT_EQ(info.number, i);
    }
    EXPECT_EQ(schema.find_table(u"E")->index_count(), 1);
}

// A key index whose shape key is not its first opens over rectangles in that key's place (a
// node keeps a shape's box, never the shape), then the object id.
TEST_F(DefinitionsAudit35, KeyIndexOpensItsShapeKeyAsARectangle)
{
    const std::u16string file = path("keys.kvd");
    auto p = params(file, storage_kind_hash);
    Schema schema(p);
    const column_info_t columns[] = {column(u"class", column_int), column(u"geom", column_shape)};
    TableDef* table = schema.create_table(nullptr, u"T", 2, columns, nullptr);
    index_descriptor_t keys;
    keys.groups = {{u"T", u"", {u"class", u"geom"}}};
    ASSERT_EQ(schema.create_multi_index(nullptr, keys)->index_kind(), index_key);
    const tree_handle_t* handle = table->open_index(0, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    std::vector<std::int32_t> types;
    for (std::uint32_t c = 0; c < handle->layout()->count(); ++c)
        types.push_back(handle->layout()->column_type(c));
    // A layout keeps every integer column as a 64-bit one.
    EXPECT_EQ(types, (std::vector<std::int32_t>{column_int64, column_rect, column_int64}));
}

// A definition read from a body, with the section record it keeps (and writes its layout by).
struct read_back_t {
    section_t section;
    std::unique_ptr<sect_info_t> definition;

    read_back_t(std::int32_t kind, const bytes_t& body)
    {
        section.kind = kind;
        section.name = u"x";
        memses_t stream;
        fill(stream, body);
        if (kind == registry_table)
            definition = std::make_unique<TableDef>(nullptr, section, stream);
        else
            definition = std::make_unique<MultiIndexDef>(nullptr, section, stream);
    }
};

// Every prefix of the body, and the body with each byte set to values that are counts, type
// codes, continuation bytes and bit flips, or with a continuation byte slipped in.
std::vector<bytes_t> damaged_copies(const bytes_t& body)
{
    std::vector<bytes_t> copies;
    for (std::size_t n = 0; n < body.size(); ++n)
        copies.emplace_back(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < body.size(); ++i) {
        for (const std::uint8_t value : {0x00, 0x01, 0x02, 0x05, 0x08, 0x0C, 0x0D, 0x7F, 0x80, 0xFF}) {
            copies.push_back(body);
            copies.back()[i] = value;
        }
        copies.push_back(body);
        copies.back()[i] ^= 0x01;
        copies.push_back(body);
        copies.back().insert(copies.back().begin() + static_cast<std::ptrdiff_t>(i), 0x80);
    }
    return copies;
}

TEST_F(DefinitionsAudit35, EveryDamagedCopyOfABodyIsRefusedOrWrittenBackAsRead)
{
    const std::u16string file = path("bodies.kvd");
    auto p = params(file, storage_kind_hash);
    Schema schema(p);
    const column_info_t columns[] = {column(u"g", column_shape, u"xmin=1;xmax=2;"),
                                     column(u"n\U0001F600", column_string, u"a=b;"), column(u"i", column_int)};
    TableDef* table = schema.create_table(nullptr, u"T", 3, columns, u"k=v;");
    table->next_object_id();
    const column_info_t keys[] = {columns[1], columns[2]};
    const MultiIndexDef* index = schema.create_index(nullptr, u"T", 2, keys, u"p=q");
    const struct {
        std::int32_t kind;
        bytes_t body;
    } cases[] = {
        {registry_table, body_of(*table)},
        {registry_index, body_of(*index)},
        // Index "ix" of table "T" in the older layout: pair p=q, columns n (string) and i (int).
        {registry_index_old,
         {0x02, 'i', 'x', 0x01, 'T', 0x01, 0x01, 'p', 0x01, 'q', 0x02, 0x01, 'n', 0x00, 0x00, 0x07, 0x00, 0x01, 'i',
          0x00, 0x00, 0x02, 0x00}},
    };
    for (const auto& c : cases) {
        int accepted = 0;
        for (const bytes_t& copy : damaged_copies(c.body)) {
            std::unique_ptr<read_back_t> read;
            try {
                read = std::make_unique<read_back_t>(c.kind, copy);
            } catch (const char*) {
                continue;
            }
            ++accepted;
            // What a definition writes reads back to the same definition.
            const bytes_t written = body_of(*read->definition);
            EXPECT_EQ(body_of(*read_back_t(c.kind, written).definition), written) << c.kind;
        }
        EXPECT_GT(accepted, 0) << c.kind;
    }
}

}  // namespace
