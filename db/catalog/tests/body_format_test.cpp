// Registry bodies against bytes worked out by hand from the body layouts (catalog_defs.h):
// integers are vluint7 (257 = 81 02, 262 = 86 02), strings a length byte and the UTF-8 bytes,
// parameter lists a pair count and the pairs in the order param_list_t keeps them (the reverse
// of the text's order).
#include "catalog_test_support.h"

#include "db/runtime/column_types.h"
#include "db/runtime/varint.h"
#include "db/storage/storage_file.h"

#include <deque>

using namespace kvd;
using namespace catalog_test;

namespace {

class BodyFormat : public CatalogTest {
protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        file_ = path("map.kvd");
        auto p = params(file_, storage_kind_paged);
        schema_ = std::make_unique<Schema>(p);
    }
    void TearDown() override
    {
        schema_.reset();
        CatalogTest::TearDown();
    }
    // An index definition read from a registry body of the current layout.
    std::unique_ptr<MultiIndexDef> index_of(const bytes_t& body)
    {
        section_t& section = sections_.emplace_back();
        section.kind = registry_index;
        section.name = u"ix";
        memses_t stream;
        fill(stream, body);
        return std::make_unique<MultiIndexDef>(schema_.get(), section, stream);
    }
    // Table "T": shape column "G" (text "xmin=1;ymax=4;"), int column "N", text "note=a b;".
    TableDef* make_table()
    {
        const column_info_t columns[] = {column(u"G", column_shape, u"xmin=1;ymax=4;"),
                                         column(u"N", column_int)};
        return schema_->create_table(nullptr, u"T", 2, columns, u"note=a b;");
    }

    std::u16string file_;
    std::unique_ptr<Schema> schema_;
    std::deque<section_t> sections_;  // the sections index_of's definitions adopt
};

const bytes_t table_body = {
    0x01, 'T',                                  // table name
    0x06, 'T', 'A', 'B', '$', '$', 'T',         // section name
    0x00,                                       // object-id counter
    0x01, 0x04, 'n', 'o', 't', 'e', 0x03, 'a', ' ', 'b',  // parameters: one pair, value with a blank
    0x02,                                       // two columns
    0x01, 'G', 0x09, 'T', 'A', 'B', '$', '$', 'T', '$', '$', 'G',  // name, section name
    0x00, 0x08, 0x01,                           // root 0, shape, nullable
    0x02, 0x04, 'y', 'm', 'a', 'x', 0x01, '4', 0x04, 'x', 'm', 'i', 'n', 0x01, '1',  // two pairs
    0x01, 'N', 0x09, 'T', 'A', 'B', '$', '$', 'T', '$', '$', 'N',
    0x00, 0x02, 0x01, 0x00,                     // root 0, int, nullable, no pairs
};

TEST_F(BodyFormat, TableBodyHoldsColumnsTextsAndBlanksInValues)
{
    TableDef* table = make_table();
    EXPECT_EQ(body_of(*table), table_body);
    EXPECT_EQ(table->param_text(), u"note=a%20b;");
    EXPECT_EQ(table->section_name(), u"TAB$$T");
}

TEST_F(BodyFormat, TableBodyReadsBackToTheSameBytesAndTexts)
{
    section_t section;
    section.kind = registry_table;
    section.name = u"TAB$$T";
    memses_t stream;
    fill(stream, table_body);
    TableDef table(nullptr, section, stream);
    EXPECT_EQ(body_of(table), table_body);
    EXPECT_EQ(table.param_text(), u"note=a%20b;");
    ASSERT_EQ(table.column_count(), 2);
    EXPECT_EQ(table.column(0).text, u"xmin=1;ymax=4;");
    ravel::bbox_t box;
    ASSERT_TRUE(table.get_extent(0, box));
    EXPECT_EQ(box.xmin, 1.0);
    EXPECT_EQ(box.ymax, 4.0);
    EXPECT_EQ(box.xmax, 0.0);
    EXPECT_FALSE(table.get_extent(1, box));
}

TEST_F(BodyFormat, IndexBodyOfTheCurrentLayout)
{
    make_table();
    const column_info_t key[] = {column(u"N", column_int)};
    MultiIndexDef* index = schema_->create_index(nullptr, u"T", 1, key, u"");
    const bytes_t expected = {
        0x08, 'T', '$', '$', '$', '$', 'i', 'n', 't',  // generated name: table, "$$", "$$", type name
        0x00,                                          // no parameters
        0x01,                                          // kind 1
        0x01, 0x02,                                    // one key, int
        0x01, 0x01, 'T', 0x00, 0x01, 0x01, 'N',        // one group: table, alias "", one column
    };
    EXPECT_EQ(body_of(*index), expected);
    EXPECT_EQ(index->entry()->kind, registry_index);
}

const bytes_t bare_table_t = {0x01, 'T', 0x06, 'T', 'A', 'B', '$', '$', 'T', 0x00, 0x00,
                              0x01, 0x01, 'N', 0x00, 0x00, 0x02, 0x00, 0x00};

TEST_F(BodyFormat, OlderSingleTableIndexIsWrittenBackInItsLayout)
{
    schema_.reset();
    const std::u16string file = path("old.kvd");
    const bytes_t old_body = {
        0x02, 'i', 'x',   // index name
        0x01, 'T',        // table name
        0x00,             // no parameters
        0x01,             // one column
        0x01, 'N', 0x00, 0x00, 0x02, 0x00,  // name, "", 0, int, 0
    };
    write_raw_registry(file, {{registry_table, u"TAB$$T", bare_table_t}, {registry_index_old, u"ix", old_body}});
    auto p = params(file, storage_kind_paged);
    schema_ = std::make_unique<Schema>(p);
    MultiIndexDef* index = schema_->find_index(u"ix");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->entry()->kind, registry_index_old);
    EXPECT_EQ(index->index_kind(), index_key);
    EXPECT_EQ(index->key_types(), (std::vector<std::int32_t>{2, 4, 2}));
    EXPECT_EQ(body_of(*index), old_body);
    EXPECT_EQ(schema_->find_table(u"T")->index_count(), 1);
}

TEST_F(BodyFormat, ShapeOnlyKeysReadBackAsOneKeyColumn)
{
    make_table();
    const bytes_t body = {
        0x02, 's', 'p', 0x00, 0x03,  // name, no parameters, kind 3
        0x02, 0x08, 0x08,            // two keys, both shapes
        0x01, 0x01, 'T', 0x00, 0x01, 0x01, 'G',
    };
    const auto index = index_of(body);
    EXPECT_EQ(index->key_count(), 1);
    std::int32_t type = 0;
    EXPECT_TRUE(index->key_type(0, type));
    EXPECT_EQ(type, column_shape);
    EXPECT_FALSE(index->key_type(1, type));
}

// The key types are written back as they were stored, although the definition counts one key
// column for none or for shapes only: a body read and written again is the same bytes, and it
// opens again (a filler type 0 would be refused as damaged).
TEST_F(BodyFormat, KeyTypesAreWrittenBackAsStored)
{
    make_table();
    const bytes_t bodies[] = {
        {0x02, 'i', 'x', 0x00, 0x01, 0x00, 0x01, 0x01, 'T', 0x00, 0x01, 0x01, 'N'},               // no key
        {0x02, 's', 'p', 0x00, 0x03, 0x02, 0x08, 0x08, 0x01, 0x01, 'T', 0x00, 0x01, 0x01, 'G'},   // two shapes
        {0x02, 'k', 'y', 0x00, 0x01, 0x02, 0x02, 0x07, 0x01, 0x01, 'T', 0x00, 0x01, 0x01, 'N'},   // int, string
    };
    for (const bytes_t& body : bodies)
        EXPECT_EQ(body_of(*index_of(body)), body);
    // A stored index over no column (none can be made here any more; maps written before may
    // hold one) survives two rounds of checkpoint and reopen.
    schema_.reset();
    const std::u16string file = path("no_key.kvd");
    write_raw_registry(file, {{registry_table, u"TAB$$T", bare_table_t}, {registry_index, u"ix", bodies[0]}});
    for (int pass = 0; pass < 2; ++pass) {
        auto p = params(file, storage_kind_paged);
        EXPECT_EQ(raised_text([&] {
                      Schema schema(p);
                      schema.get_storage()->make_writable();
                      schema.checkpoint();
                  }),
                  "(nothing raised)")
            << "pass " << pass;
    }
}

// An index stored under a name other than its section's (a file written elsewhere) still leaves
// room for the name an index made later would generate from the same table and keys.
TEST_F(BodyFormat, GeneratedIndexNameSkipsAStoredIndexName)
{
    schema_.reset();
    const std::u16string file = path("named.kvd");
    const bytes_t index_body = {0x08, 'T', '$', '$', '$', '$', 'i', 'n', 't', 0x00, 0x01, 0x01, 0x02,
                                0x01, 0x01, 'T', 0x00, 0x01, 0x01, 'N'};
    write_raw_registry(file, {{registry_table, u"TAB$$T", bare_table_t}, {registry_index, u"ix", index_body}});
    auto p = params(file, storage_kind_paged);
    schema_ = std::make_unique<Schema>(p);
    const column_info_t columns[] = {column(u"N", column_int)};
    MultiIndexDef* made = nullptr;
    EXPECT_EQ(raised_text([&] { made = schema_->create_index(nullptr, u"T", 1, columns, u""); }), "(nothing raised)");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->object_name(), u"T$$$$int_");
    EXPECT_EQ(schema_->find_table(u"T")->index_count(), 2);
}

TEST_F(BodyFormat, LonelyIndexBody)
{
    const std::int32_t types[] = {column_string, column_int};
    LonelyIndexDef* lonely = schema_->create_lonely_index(u"L", 2, types);
    EXPECT_EQ(body_of(*lonely), (bytes_t{0x01, 'L', 0x02, 0x07, 0x02}));
    EXPECT_EQ(lonely->entry()->kind, registry_lonely);
}

// The registry as the storage writes it: count, then per entry name, kind, root, reserved word,
// body length and body, by kind and within a kind by name.
TEST_F(BodyFormat, RegistryStreamIsInKindAndNameOrder)
{
    schema_->create_table(nullptr, u"B", 0, nullptr, nullptr);
    schema_->create_table(nullptr, u"A", 0, nullptr, nullptr);
    const std::int32_t types[] = {column_string, column_int};
    schema_->create_lonely_index(u"L", 2, types);
    schema_->checkpoint();
    memses_t stream;
    ASSERT_EQ(schema_->get_storage()->read_chain(schema_->get_storage()->registry_head(), stream), 0);
    const bytes_t all = stream_bytes(stream);
    const bytes_t catalogue = {
        0x06, 'T', 'A', 'B', '$', '$', 'A', 0x81, 0x02, 0x00, 0x00, 0x0C,  // entry head: 12 bytes of body
        0x01, 'A', 0x06, 'T', 'A', 'B', '$', '$', 'A', 0x00, 0x00, 0x00,
        0x06, 'T', 'A', 'B', '$', '$', 'B', 0x81, 0x02, 0x00, 0x00, 0x0C,
        0x01, 'B', 0x06, 'T', 'A', 'B', '$', '$', 'B', 0x00, 0x00, 0x00,
        0x01, 'L', 0x86, 0x02, 0x00, 0x00, 0x05, 0x01, 'L', 0x02, 0x07, 0x02,
    };
    ASSERT_GE(all.size(), catalogue.size());
    EXPECT_EQ(all.front(), 5);  // freelist, remap and the three above
    EXPECT_EQ(bytes_t(all.end() - static_cast<std::ptrdiff_t>(catalogue.size()), all.end()), catalogue);
}

}  // namespace
