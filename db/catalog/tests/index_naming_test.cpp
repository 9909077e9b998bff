// Generated index names: the base name of tables and key types, then '_' while the name is
// taken, and past sixteen '_' the base name, '_' and a number. A full-text or routing index's
// name is also taken while one of its side sections' names is.
#include "catalog_test_support.h"

#include "db/runtime/column_types.h"

#include <iterator>
#include <string>
#include <vector>

using namespace kvd;
using namespace catalog_test;

namespace {

const std::u16string base = u"T$$$$int";

std::u16string numbered(std::size_t number)
{
    const std::string digits = std::to_string(number);
    return base + u"_" + std::u16string(digits.begin(), digits.end());
}

class IndexNaming : public CatalogTest {
protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        start_over("map.kvd");
    }
    // A new database in the file, holding table T with one int column N.
    void start_over(const std::string& file)
    {
        schema_.reset();
        file_ = path(file);
        auto p = params(file_, storage_kind_paged);
        schema_ = std::make_unique<Schema>(p);
        const column_info_t columns[] = {column(u"N", column_int)};
        schema_->create_table(nullptr, u"T", 1, columns, u"");
    }
    void TearDown() override
    {
        schema_.reset();
        CatalogTest::TearDown();
    }
    std::u16string create_key_index(const char16_t* params = u"")
    {
        const column_info_t key[] = {column(u"N", column_int)};
        return schema_->create_index(nullptr, u"T", 1, key, params)->object_name();
    }
    std::u16string generated(storage* store, Schema* schema) const
    {
        index_group_t group;
        group.table = u"T";
        group.columns = {u"N"};
        return MultiIndexDef::generate_name({group}, {column_int}, index_key, store, schema);
    }

    std::u16string file_;  // the open parameters point into it
    std::unique_ptr<Schema> schema_;
};

// The first seventeen indexes over one key get the base name with 0 to 16 '_'; later ones the
// first free number from the table's index count, skipping a number a table bears.
TEST_F(IndexNaming, PastSixteenUnderscoresANumberFollows)
{
    std::vector<std::u16string> expected;
    for (std::size_t underscores = 0; underscores <= 16; ++underscores)
        expected.push_back(base + std::u16string(underscores, u'_'));
    schema_->create_table(nullptr, numbered(18).c_str(), 0, nullptr, u"");
    expected.insert(expected.end(), {numbered(17), numbered(19), numbered(20)});
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(create_key_index(), expected[i]) << i;
    EXPECT_EQ(schema_->find_table(u"T")->index_count(), static_cast<std::int32_t>(expected.size()));
}

// Each source of taken names counts alone: the storage's sections, and the schema's tables and
// indexes. Without a schema the count starts at 1.
TEST_F(IndexNaming, NumbersCountFromTheTableOrFromOne)
{
    for (std::size_t i = 0; i < 17; ++i)
        create_key_index();
    EXPECT_EQ(generated(nullptr, nullptr), base);
    EXPECT_EQ(generated(schema_->get_storage(), nullptr), numbered(1));
    EXPECT_EQ(generated(nullptr, schema_.get()), numbered(17));
    EXPECT_EQ(generated(schema_->get_storage(), schema_.get()), numbered(17));
}

// A lonely index's name is taken for the schema too, not only for the storage it lives in.
TEST_F(IndexNaming, LonelyIndexNameIsTakenForTheSchemaAlone)
{
    const std::int32_t types[] = {column_int};
    schema_->create_lonely_index(base.c_str(), 1, types);
    EXPECT_EQ(generated(nullptr, nullptr), base);
    EXPECT_EQ(generated(nullptr, schema_.get()), base + u"_");
}

// The objects that can bear a side section's name: a table, a key index and a lonely index.
enum class holder_t { table, index, lonely };

// Makes an object of the kind named `name` in the schema; the object.
const SchemaObjDef* make_holder(Schema& schema, holder_t holder, const std::u16string& name)
{
    switch (holder) {
    case holder_t::table:
        return schema.create_table(nullptr, name.c_str(), 0, nullptr, u"");
    case holder_t::index: {
        index_descriptor_t named;
        named.name = name;
        named.groups = {{u"T", u"", {u"N"}}};
        return schema.create_multi_index(nullptr, named);
    }
    case holder_t::lonely: {
        const std::int32_t types[] = {column_double};
        return schema.create_lonely_index(name.c_str(), 1, types);
    }
    }
    return nullptr;
}

// The object of the kind the schema knows by the name, or null.
const SchemaObjDef* holder_named(Schema& schema, holder_t holder, const std::u16string& name)
{
    switch (holder) {
    case holder_t::table: return schema.find_table(name.c_str());
    case holder_t::index: return schema.find_index(name.c_str());
    case holder_t::lonely: return schema.find_lonely(name.c_str());
    }
    return nullptr;
}

// A full-text or routing index is made under the first name none of whose side sections is
// taken: an object that bears the side name of a candidate moves the index on to the next one
// (past sixteen '_' to the next number), and that object keeps its section, its kind and, for a
// lonely index, its key types.
TEST_F(IndexNaming, SideSectionNamesTakenMoveTheIndexOn)
{
    struct case_t {
        const char16_t* params;
        holder_t holder;
        std::vector<std::u16string> held;  // names given to objects before the index is made
        std::size_t key_indexes;           // key indexes made first over the same key
        std::u16string expected;
    };
    const std::u16string sixteen(16, u'_');
    const case_t cases[] = {
        {u"type=freetext;", holder_t::table, {base + u"_DICT"}, 0, base + u"_"},
        {u"type=freetext;", holder_t::lonely, {base + u"_DATA"}, 0, base + u"_"},
        {u"type=freetext;", holder_t::index, {base + u"_TRIPLES", base + u"__STAT"}, 0, base + u"__"},
        {u"type=routing;unit=meter;", holder_t::lonely, {base + u"_BACK"}, 0, base + u"_"},
        {u"type=routing;unit=meter;", holder_t::table, {base + u"_CONJ"}, 0, base + u"_"},
        {u"type=routing;unit=meter;", holder_t::index, {base + u"_APEX", base + u"__CORD", base + u"___FRWD"}, 0,
         base + u"___"},
        {u"type=freetext;", holder_t::lonely, {base + sixteen + u"_STAT", numbered(16) + u"_DICT"}, 16, numbered(17)},
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const case_t& c = cases[n];
        SCOPED_TRACE(testing::Message() << ravel::str_t(c.params).mb_str() << " " << static_cast<int>(c.holder)
                                        << " " << ravel::str_t(c.expected.c_str()).mb_str());
        start_over("map" + std::to_string(n) + ".kvd");
        for (std::size_t i = 0; i < c.key_indexes; ++i)
            create_key_index();
        std::vector<const SchemaObjDef*> held;
        for (const std::u16string& name : c.held)
            held.push_back(make_holder(*schema_, c.holder, name));
        std::u16string made;
        ASSERT_EQ(raised_text([&] { made = create_key_index(c.params); }), "(nothing raised)");
        EXPECT_EQ(made, c.expected);
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            EXPECT_EQ(holder_named(*schema_, c.holder, c.held[i]), held[i]);
            if (c.holder == holder_t::lonely) {
                const section_t* section = schema_->get_storage()->find_section(c.held[i].c_str());
                ASSERT_NE(section, nullptr);
                EXPECT_EQ(section->kind, registry_lonely);
                ASSERT_NE(schema_->find_lonely(c.held[i].c_str()), nullptr);
                EXPECT_EQ(schema_->find_lonely(c.held[i].c_str())->key_types(),
                          std::vector<std::int32_t>{column_double});
            }
        }
    }
}

}  // namespace
