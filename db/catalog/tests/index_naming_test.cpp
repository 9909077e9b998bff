// Generated index names: the base name of tables and key types, then '_' while the name is
// taken, and past sixteen '_' the base name, '_' and a number.
#include "catalog_test_support.h"

#include "db/runtime/column_types.h"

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
        file_ = path("map.kvd");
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
    std::u16string create_key_index()
    {
        const column_info_t key[] = {column(u"N", column_int)};
        return schema_->create_index(nullptr, u"T", 1, key, u"")->object_name();
    }
    std::u16string generated(storage* store, Schema* schema) const
    {
        index_group_t group;
        group.table = u"T";
        group.columns = {u"N"};
        return MultiIndexDef::generate_name({group}, {column_int}, store, schema);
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

}  // namespace
