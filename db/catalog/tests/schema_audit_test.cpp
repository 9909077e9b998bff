// A second look at the schema: catalogue entries stored without a body, and the extent a table
// description gives over several shape columns or none.
#include "catalog_test_support.h"

#include "db/engine/request.h"
#include "db/engine/server_interface.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"
#include "db/storage/tests/storage_test_support.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace kvd;
using namespace catalog_test;

namespace {

class SchemaAudit : public CatalogTest {};

// Table "T" with one int column "N".
const bytes_t table_t_body = {0x01, 'T', 0x06, 'T', 'A', 'B', '$', '$', 'T', 0x00,
                              0x00, 0x01, 0x01, 'N', 0x00, 0x00, 0x02, 0x00, 0x00};

// A table or index body always holds the object's name at least, so an entry of those kinds
// stored with no body is damage: the open refuses it, naming the entry, and writes nothing,
// rather than opening without that table or index. Sections of other kinds may be empty.
TEST_F(SchemaAudit, CatalogueEntryWithoutABodyFailsTheOpen)
{
    struct case_t {
        const char* file;
        std::int32_t kind;
        const char16_t* name;
        const char* entry;  // the entry the error names, or null when the open succeeds
    };
    const case_t cases[] = {
        {"table.kvd", registry_table, u"TAB$$U", "TAB$$U"},
        {"index.kvd", registry_index, u"ix", "ix"},
        {"older_index.kvd", registry_index_old, u"ix", "ix"},
        {"lonely.kvd", registry_lonely, u"L", nullptr},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.file);
        const std::u16string file = path(c.file);
        write_raw_registry(file, {{registry_table, u"TAB$$T", table_t_body}, {c.kind, c.name, {}}});
        const std::vector<std::uint8_t> before = storage_test::read_file(file);
        auto p = params(file, storage_kind_paged);
        if (c.entry == nullptr) {
            Schema schema(p);
            EXPECT_NE(schema.find_table(u"T"), nullptr);
            const section_t* kept = schema.get_storage()->find_section(c.name);
            ASSERT_NE(kept, nullptr);
            EXPECT_TRUE(kept->body.empty());
            continue;
        }
        const std::string raised = raised_text([&] { Schema schema(p); });
        EXPECT_NE(raised.find(std::string("in entry ") + c.entry), std::string::npos) << raised;
        server_instance_t record{};
        EXPECT_EQ(find_server_instance(file, &record), -1) << "the failed open left its SERVER registered";
        EXPECT_EQ(storage_test::read_file(file), before);
    }
}

// The four doubles of a table description: the union of the extents of the table's shape
// columns, whatever stands between them, and all four 0 for a table without shape columns.
TEST_F(SchemaAudit, TableDescriptionExtentIsTheUnionOfTheShapeColumns)
{
    const std::u16string file = path("map.kvd");
    auto p = params(file, storage_kind_hash);
    Schema schema(p);
    const column_info_t two[] = {column(u"a", column_shape, u"xmin=-3;xmax=1;ymin=2;ymax=4;"),
                                 column(u"n", column_int),
                                 column(u"b", column_shape, u"xmin=0;xmax=5;ymin=-1;ymax=3;")};
    schema.create_table(nullptr, u"two", 3, two, nullptr);
    const column_info_t plain[] = {column(u"n", column_int), column(u"s", column_string)};
    schema.create_table(nullptr, u"plain", 2, plain, nullptr);

    struct case_t {
        const char16_t* table;
        std::int32_t columns;
        double box[4];  // xmin, ymin, xmax, ymax
    };
    const case_t cases[] = {{u"two", 3, {-3, -1, 5, 4}}, {u"plain", 2, {0, 0, 0, 0}}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.table, c.table + std::char_traits<char16_t>::length(c.table)));
        inproc_request_t reply{nullptr, nullptr, nullptr, nullptr};
        schema.describe_table(c.table, reply);
        reply.rewind();
        std::int32_t number = -1;
        ravel::str_t text;
        ASSERT_TRUE(reply.read_int(number));
        EXPECT_EQ(number, 1);
        reply.read_string(text);
        EXPECT_EQ(std::u16string(text.c_str()), c.table);
        reply.read_string(text);
        ASSERT_TRUE(reply.read_int(number));
        ASSERT_EQ(number, c.columns);
        for (std::int32_t i = 0; i < c.columns; ++i) {
            reply.read_string(text);
            ASSERT_TRUE(reply.read_int(number));
            reply.read_string(text);
        }
        for (const double expected : c.box) {
            double value = -999;
            ASSERT_TRUE(reply.read_double(value));
            EXPECT_EQ(value, expected);
        }
        ASSERT_TRUE(reply.read_int(number));
        EXPECT_EQ(number, 0) << "no index";
        EXPECT_FALSE(reply.read_int(number)) << "nothing after the description";
    }
}

// An index over the column "name" of the table "roads", of the kind its parameter text says.
void index_over_road_names(Schema& schema, const char16_t* name, const char16_t* param_text = u"")
{
    index_descriptor_t descriptor;
    descriptor.name = name;
    descriptor.param_text = param_text;
    descriptor.groups = {{u"roads", u"", {u"name"}}};
    schema.create_multi_index(nullptr, descriptor);
}

// Section names live in one map of the storage, beside the catalogue's object names: a table
// "x" has the section "TAB$$x", an index or lonely section its own name. A new definition whose
// section name is already held, by whatever kind, is refused; taking the name would free the
// section the other definition still writes its body through.
TEST_F(SchemaAudit, SectionNameHeldByAnotherKindIsRefused)
{
    const std::u16string file = path("map.kvd");
    auto p = params(file, storage_kind_hash);
    auto schema = std::make_unique<Schema>(p);
    const column_info_t roads[] = {column(u"name", column_string)};
    schema->create_table(nullptr, u"roads", 1, roads, nullptr);
    index_over_road_names(*schema, u"words", u"type=freetext;");
    index_over_road_names(*schema, u"TAB$$x");
    const std::int32_t types[] = {column_int};
    schema->create_lonely_index(u"TAB$$y", 1, types);

    struct case_t {
        const char* what;
        std::function<void(Schema&)> action;
        const char16_t* section;  // the name asked for, whose section keeps its owner
        const char* error;
    };
    const case_t cases[] = {
        {"an index named as a table's section",
         [](Schema& s) { index_over_road_names(s, u"TAB$$roads"); },
         u"TAB$$roads", "Such an index already exists"},
        {"an index named as a lonely section",
         [](Schema& s) { index_over_road_names(s, u"words_DATA"); },
         u"words_DATA", "Such an index already exists"},
        {"a table whose section an index has",
         [](Schema& s) { s.create_table(nullptr, u"x", 0, nullptr, nullptr); }, u"TAB$$x",
         "Such a table already exists"},
        {"a table whose section a lonely index has",
         [](Schema& s) { s.create_table(nullptr, u"y", 0, nullptr, nullptr); }, u"TAB$$y",
         "Such a table already exists"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const section_t* held = schema->get_storage()->find_section(c.section);
        ASSERT_NE(held, nullptr);
        const sect_info_t* owner = held->info;
        const std::size_t objects = schema->objects().size();
        const std::size_t sections = schema->get_storage()->sections().size();
        EXPECT_EQ(raised_text([&] { c.action(*schema); }), c.error);
        EXPECT_EQ(schema->get_storage()->find_section(c.section), held);
        EXPECT_EQ(held->info, owner);
        EXPECT_EQ(schema->objects().size(), objects);
        EXPECT_EQ(schema->get_storage()->sections().size(), sections);
    }
    EXPECT_EQ(schema->find_table(u"x"), nullptr);
    EXPECT_EQ(schema->find_table(u"y"), nullptr);
    EXPECT_EQ(schema->find_table(u"roads")->index_count(), 2);

    // Every definition still writes its own body: the catalogue comes back whole.
    schema->checkpoint();
    schema.reset();
    schema = std::make_unique<Schema>(p);
    ASSERT_NE(schema->find_table(u"roads"), nullptr);
    EXPECT_EQ(schema->find_table(u"roads")->index_count(), 2);
    ASSERT_NE(schema->find_index(u"TAB$$x"), nullptr);
    EXPECT_EQ(schema->find_index(u"words")->index_kind(), index_fulltext);
    ASSERT_NE(schema->get_storage()->find_section(u"TAB$$y"), nullptr);
    EXPECT_EQ(schema->get_storage()->find_section(u"TAB$$y")->kind, registry_lonely);
}

}  // namespace
