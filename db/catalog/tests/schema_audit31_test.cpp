// A third look at the schema and its definitions: an index whose groups name one table more than
// once, created and read back from the registry.
#include "catalog_test_support.h"

#include "db/engine/request.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"

#include <memory>
#include <string>

using namespace kvd;
using namespace catalog_test;

namespace {

class SchemaAudit31 : public CatalogTest {
protected:
    void TearDown() override
    {
        schema_.reset();
        CatalogTest::TearDown();
    }
    Schema& open(const std::u16string& file)
    {
        schema_.reset();
        auto p = params(file, storage_kind_paged);
        schema_ = std::make_unique<Schema>(p);
        return *schema_;
    }

    std::unique_ptr<Schema> schema_;
};

// A table joined with itself: the index is attached to the table once, not once per group, so
// the table lists it once under one number and every column either group names carries that
// number and the index's kind; a description names it once. Loading it from the registry
// attaches it the same way.
TEST_F(SchemaAudit31, IndexNamingOneTableInTwoGroupsIsAttachedOnce)
{
    const std::u16string file = path("self.kvd");
    Schema& schema = open(file);
    const column_info_t columns[] = {column(u"id", column_int), column(u"parent", column_int),
                                     column(u"name", column_string)};
    schema.create_table(nullptr, u"nodes", 3, columns, nullptr);
    const column_info_t key[] = {column(u"name", column_string)};
    schema.create_index(nullptr, u"nodes", 1, key, u"");
    index_descriptor_t self;
    self.groups = {{u"nodes", u"child", {u"parent"}}, {u"nodes", u"up", {u"id"}}};
    MultiIndexDef* made = schema.create_multi_index(nullptr, self);
    ASSERT_EQ(made->object_name(), u"nodes$$nodes$$$$int");
    ASSERT_EQ(made->index_kind(), index_multi_key);

    for (const bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "reopened" : "as created");
        if (reopened) {
            schema_->checkpoint();
            open(file);
        }
        TableDef* nodes = schema_->find_table(u"nodes");
        ASSERT_NE(nodes, nullptr);
        ASSERT_EQ(nodes->index_count(), 2);
        // Second both times: registry order is name order, and "nodes$$$$string" sorts first.
        const std::int32_t number = 1;
        index_info_t info;
        ASSERT_TRUE(nodes->index_info(number, info));
        EXPECT_EQ(std::u16string(info.index_name.c_str()), u"nodes$$nodes$$$$int");
        EXPECT_EQ(std::u16string(info.column_name.c_str()), u"parent");
        for (const std::int32_t position : {0, 1}) {
            EXPECT_EQ(nodes->column(position).index_number, number) << position;
            EXPECT_EQ(nodes->column(position).index_kind, index_multi_key) << position;
        }
        EXPECT_EQ(nodes->column(2).index_number, 0);
        EXPECT_EQ(nodes->column(2).index_kind, index_key);

        inproc_request_t reply{nullptr, nullptr, nullptr, nullptr};
        schema_->describe_table(u"nodes", reply);
        reply.rewind();
        std::int32_t found = 0, count = 0, type = 0;
        ravel::str_t text;
        ASSERT_TRUE(reply.read_int(found));
        reply.read_string(text);
        reply.read_string(text);
        ASSERT_TRUE(reply.read_int(count));
        ASSERT_EQ(count, 3);
        for (std::int32_t c = 0; c < count; ++c) {
            reply.read_string(text);
            reply.read_int(type);
            reply.read_string(text);
        }
        for (int d = 0; d < 4; ++d) {
            double number_read = 0;
            reply.read_double(number_read);
        }
        ASSERT_TRUE(reply.read_int(count));
        EXPECT_EQ(count, 2) << "each attached index is described once";
    }
}

}  // namespace
