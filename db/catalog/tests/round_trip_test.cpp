// Definitions created, checkpointed, closed and reopened on both storage kinds, with and without
// a page key: everything a body holds comes back, and entries the catalogue does not read keep
// their bytes.
#include "catalog_test_support.h"

#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"

using namespace kvd;
using namespace catalog_test;

namespace {

// Builds one fixed set of tables, indexes and a raw storage section through a Schema, writes it
// out, and checks it field by field through a second Schema on the same path. The fixture's open()
// is the one way in, so each reopening uses the same storage kind and key. The test then forces
// another write and compares the registry bytes before and after it. The expected values are
// literals that mirror build(), so a change to the definitions there needs the matching change in
// the test.
struct storage_case_t {
    int kind;
    bool keyed;
};

// WithParamInterface adds the parameter to the existing fixture, so open() can read the storage
// case through GetParam().
class RoundTrip : public CatalogTest, public testing::WithParamInterface<storage_case_t> {
protected:
    std::unique_ptr<Schema> open()
    {
        // A null key pointer selects the case without a page key; otherwise the fixture's own
        // string is passed by address.
        auto p = params(file_, GetParam().kind, GetParam().keyed ? &key_ : nullptr);
        return std::make_unique<Schema>(p);
    }

    // Empty until the test body assigns it, which has to happen before the first open().
    std::u16string file_ = u"";
    std::string key_ = "page key of the map";
};

// The zero in the middle matters: a copy that stopped at a zero byte would lose the last two
// bytes.
const bytes_t foreign_body = {0xDE, 0xAD, 0x00, 0xBE, 0xEF};

// Expects an empty schema. The tables come first because the indexes name their columns, and
// nothing is written here: the caller makes the checkpoint.
void build(Schema& schema)
{
    const column_info_t roads[] = {column(u"geom", column_shape, u"xmin=-10;xmax=10;ymin=-5;ymax=5;"),
                                   column(u"name", column_string, u"width=32;"), column(u"class", column_int)};
    TableDef* t = schema.create_table(nullptr, u"roads", 3, roads, u"title=Main roads;");
    // The first and the last column type codes, and the highest root a 32-bit page id names.
    const column_info_t towns[] = {column(u"name", column_string), column(u"pop", column_int64),
                                   column(u"rank", column_short), column(u"notes", column_serialized_object)};
    schema.create_table(nullptr, u"towns", 4, towns, nullptr)->getroot(3).root = 0xFFFFFFFFu;
    // Two ids are drawn and no rows written, so only the counter, now 2, has to survive.
    t->next_object_id();
    t->next_object_id();
    t->getroot(1).root = 77;

    const column_info_t key[] = {column(u"class", column_int)};
    schema.create_index(nullptr, u"roads", 1, key, u"");
    const column_info_t shape[] = {column(u"geom", column_shape)};
    schema.create_index(nullptr, u"roads", 1, shape, u"xmin=-10;xmax=10;ymin=-5;ymax=5;ncells=1000;");
    schema.create_index(nullptr, u"roads", 1, shape, u"");  // same generated name: "_" appended

    index_descriptor_t both;
    both.name = u"by_name";
    // Two tables with one key column each make this a multi-key index, and the aliases r and t are
    // part of what must come back.
    both.groups = {{u"roads", u"r", {u"name"}}, {u"towns", u"t", {u"name"}}};
    MultiIndexDef* multi = schema.create_multi_index(nullptr, both);
    multi->entry()->root = 55;

    index_descriptor_t text;
    text.name = u"words";
    text.param_text = u"type=freetext;";
    text.groups = {{u"towns", u"", {u"name"}}};
    schema.create_multi_index(nullptr, text);

    // A section of a kind the catalogue does not know.
    static const simple_sect_info_t foreign(300, u"foreign");
    // The body is set straight on the section, past the catalogue. The section info is static, so
    // it stays valid after this function returns.
    schema.get_storage()->add_section(&foreign)->body = foreign_body;
}

TEST_P(RoundTrip, DefinitionsComeBackAfterReopening)
{
    file_ = path("map.kvd");
    {
        // The inner scope destroys the first schema before the second opens the same path, so what
        // is checked below cannot come from the first one's memory.
        auto schema = open();
        build(*schema);
        schema->checkpoint();
    }
    auto schema = open();
    TableDef* roads = schema->find_table(u"roads");
    ASSERT_NE(roads, nullptr);
    // The space given in "Main roads" reads back as %20: parameter text is compared in its escaped
    // form.
    EXPECT_EQ(roads->param_text(), u"title=Main%20roads;");
    ASSERT_EQ(roads->column_count(), 3);
    EXPECT_EQ(roads->column(0).name, u"geom");
    EXPECT_EQ(roads->column(1).text, u"width=32;");
    EXPECT_EQ(roads->column(1).section_name, u"TAB$$roads$$name");
    EXPECT_EQ(roads->column(2).type, column_int);
    EXPECT_EQ(roads->getroot(1).root, 77u);
    EXPECT_EQ(roads->object_id_counter(), 2u);
    ravel::bbox_t box;
    // The box comes from the xmin, xmax, ymin and ymax given in the geom column's parameters.
    ASSERT_TRUE(roads->get_extent(0, box));
    EXPECT_EQ(box.xmin, -10.0);
    EXPECT_EQ(box.ymax, 5.0);

    ASSERT_EQ(roads->index_count(), 4);
    std::vector<std::pair<std::u16string, std::int32_t>> seen;
    for (std::int32_t p = 0; p < roads->index_count(); ++p) {
        index_info_t info;
        ASSERT_TRUE(roads->index_info(p, info));
        // The name is copied into a string of its own, since info lasts for one pass of the loop.
        seen.emplace_back(info.index_name.c_str(), info.kind);
    }
    // Indexes come back in registry order (by name), each with its kind.
    EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, std::int32_t>>{{u"by_name", index_multi_key},
                                                                          {u"roads$$$$int", index_key},
                                                                          {u"roads$$$$shape", index_spatial},
                                                                          {u"roads$$$$shape_", index_spatial}}));
    EXPECT_EQ(roads->column(0).index_kind, index_spatial);
    // The number is a position in the list above: by_name 0, roads$$$$int 1, roads$$$$shape 2,
    // roads$$$$shape_ 3. Two spatial indexes cover geom and the column reports the later one, 3,
    // while class reports 1.
    EXPECT_EQ(roads->column(0).index_number, 3);
    EXPECT_EQ(roads->column(2).index_number, 1);
    MultiIndexDef* multi = schema->find_index(u"by_name");
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->entry()->root, 55u);
    // The root is checked twice, in the stored entry and in the tree made from it, because the
    // tree has to start from the saved 55.
    EXPECT_EQ(multi->tree().root, 55u);
    EXPECT_EQ(multi->group_count(), 2);
    EXPECT_EQ(multi->groups()[1].alias, u"t");
    EXPECT_EQ(schema->find_index(u"roads$$$$shape")->param_text(), u"xmin=-10;xmax=10;ymin=-5;ymax=5;ncells=1000;");
    TableDef* towns = schema->find_table(u"towns");
    ASSERT_EQ(towns->column_count(), 4);
    EXPECT_EQ(towns->column(2).type, column_short);
    EXPECT_EQ(towns->column(3).type, column_serialized_object);
    EXPECT_EQ(towns->getroot(3).root, 0xFFFFFFFFu);
    // by_name and words both have a group on towns, though only by_name also reaches roads.
    EXPECT_EQ(towns->index_count(), 2);
    EXPECT_EQ(schema->find_index(u"words")->index_kind(), index_fulltext);

    // Lonely and foreign sections are not rebuilt; their bytes stay as written.
    EXPECT_EQ(schema->find_index(u"words_DATA"), nullptr);
    const section_t* data = schema->get_storage()->find_section(u"words_DATA");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->kind, registry_lonely);
    // Length byte 0x0A for the ten characters of words_DATA, then the key count 5, then five type
    // codes.
    const bytes_t data_body = {0x0A, 'w', 'o', 'r', 'd', 's', '_', 'D', 'A', 'T', 'A', 0x05, 0x02, 0x02, 0x03, 0x02, 0x02};
    EXPECT_EQ(data->body, data_body);
    ASSERT_NE(schema->get_storage()->find_section(u"foreign"), nullptr);
    EXPECT_EQ(schema->get_storage()->find_section(u"foreign")->body, foreign_body);

    // A second rewrite keeps them too, and the whole registry is the same byte for byte.
    memses_t first;
    schema->get_storage()->read_chain(schema->get_storage()->registry_head(), first);
    // Nothing has been changed since the reopen, so the storage is made writable by hand before
    // the checkpoint.
    schema->get_storage()->make_writable();
    schema->checkpoint();
    // Reset comes before open() because a plain assignment would construct the new schema while
    // the old one still held the file.
    schema.reset();
    schema = open();
    memses_t second;
    schema->get_storage()->read_chain(schema->get_storage()->registry_head(), second);
    EXPECT_EQ(stream_bytes(first), stream_bytes(second));
    EXPECT_EQ(schema->get_storage()->find_section(u"foreign")->body, foreign_body);
    EXPECT_EQ(schema->get_storage()->find_section(u"words_DATA")->body, data_body);
}

// Gives four runs, with the suffixes HashFileClear, HashFileKeyed, PagedClear and PagedKeyed.
// GoogleTest needs these suffixes to be unique, so a new case must differ in kind or key, or the
// naming function must change too.
INSTANTIATE_TEST_SUITE_P(Storages, RoundTrip,
                         testing::Values(storage_case_t{storage_kind_hash, false}, storage_case_t{storage_kind_hash, true},
                                         storage_case_t{storage_kind_paged, false},
                                         storage_case_t{storage_kind_paged, true}),
                         [](const testing::TestParamInfo<storage_case_t>& info) {
                             return std::string(info.param.kind == storage_kind_hash ? "HashFile" : "Paged") +
                                    (info.param.keyed ? "Keyed" : "Clear");
                         });

}  // namespace
