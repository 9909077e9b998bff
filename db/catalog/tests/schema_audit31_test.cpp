// A third look at the schema and its definitions: an index whose groups name one table more than
// once, an index over two tables whose groups name different columns, and a spatial index stored
// in the older single-table layout.
#include "catalog_test_support.h"

#include "db/catalog/catalog_trees.h"
#include "db/engine/request.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"

#include <memory>
#include <string>
#include <vector>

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

// Each table answers for an index over two tables from the first group naming it, so its own
// first key column; the lookup by index name answers from the index's first group whatever table
// asks. Only the columns of a table's own groups are marked, so the index attaches although
// neither table has the other's column.
TEST_F(SchemaAudit31, TwoTableIndexIsDescribedToEachTableByItsOwnGroup)
{
    Schema& schema = open(path("two.kvd"));
    const column_info_t roads[] = {column(u"name", column_string), column(u"class", column_int)};
    schema.create_table(nullptr, u"roads", 2, roads, nullptr);
    const column_info_t towns[] = {column(u"label", column_string), column(u"pop", column_int64)};
    schema.create_table(nullptr, u"towns", 2, towns, nullptr);
    index_descriptor_t both;
    both.groups = {{u"roads", u"r", {u"class"}}, {u"towns", u"t", {u"pop"}}};
    MultiIndexDef* made = schema.create_multi_index(nullptr, both);
    ASSERT_EQ(made->object_name(), u"roads$$towns$$$$int");

    struct case_t {
        const char16_t* table;
        const char16_t* own_column;
        std::int32_t marked;  // the position of that column; the other is not marked
    };
    const case_t cases[] = {{u"roads", u"class", 1}, {u"towns", u"pop", 1}};
    for (const case_t& c : cases) {
        const std::string what(c.table, c.table + std::char_traits<char16_t>::length(c.table));
        TableDef* table = schema.find_table(c.table);
        ASSERT_NE(table, nullptr) << what;
        ASSERT_EQ(table->index_count(), 1) << what;
        index_info_t info;
        ASSERT_TRUE(table->index_info(0, info)) << what;
        EXPECT_EQ(std::u16string(info.column_name.c_str()), c.own_column) << what;
        EXPECT_EQ(std::u16string(info.table_name.c_str()), c.table) << what;
        EXPECT_EQ(std::u16string(info.index_name.c_str()), u"roads$$towns$$$$int") << what;
        EXPECT_EQ(info.column_type, column_int) << what << ": the first key column's type";
        EXPECT_EQ(info.kind, index_multi_key) << what;
        ASSERT_TRUE(table->index_info_by_name(u"roads$$towns$$$$int", info)) << what;
        EXPECT_EQ(std::u16string(info.column_name.c_str()), u"class") << what;
        EXPECT_EQ(std::u16string(info.table_name.c_str()), c.table) << what;
        EXPECT_EQ(table->column(c.marked).index_kind, index_multi_key) << what;
        EXPECT_EQ(table->column(1 - c.marked).index_kind, 0) << what;
    }
}

// Table "T" with a shape column "G".
const bytes_t shape_table = {0x01, 'T', 0x06, 'T', 'A', 'B', '$', '$', 'T', 0x00, 0x00,  // name, section, counter, pairs
                             0x01, 0x01, 'G', 0x00, 0x00, 0x08, 0x00, 0x00};           // "G": shape

// An index stored in the older single-table layout over a shape is a spatial index: it opens as
// a spatial tree of (rectangle, object id) rows and is written back in its own layout.
TEST_F(SchemaAudit31, OlderLayoutIndexOverAShapeReadsBackAsSpatial)
{
    const std::u16string file = path("old_spatial.kvd");
    const bytes_t old_body = {
        0x02, 's', 'p',                     // index name
        0x01, 'T',                          // table name
        0x00,                               // no parameters
        0x01,                               // one column
        0x01, 'G', 0x00, 0x00, 0x08, 0x00,  // name, "", 0, shape, 0
    };
    write_raw_registry(file, {{registry_table, u"TAB$$T", shape_table}, {registry_index_old, u"sp", old_body}});
    Schema& schema = open(file);
    MultiIndexDef* index = schema.find_index(u"sp");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->index_kind(), index_spatial);
    EXPECT_EQ(index->key_types(), (std::vector<std::int32_t>{column_shape, column_int64_alt, column_int}));
    EXPECT_EQ(body_of(*index), old_body);
    TableDef* table = schema.find_table(u"T");
    EXPECT_EQ(table->column(0).index_kind, index_spatial);
    tree_handle_t* handle = table->open_index(0, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    auto* tree = dynamic_cast<catalog_tree_t*>(handle);
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(tree->spatial());
    ASSERT_EQ(handle->layout()->count(), 2u);
    EXPECT_EQ(handle->layout()->column_type(0), normalise_column_type(column_rect));
    EXPECT_EQ(handle->layout()->column_type(1), normalise_column_type(column_int64));
    page_cache_t::release_tree(handle);
}

}  // namespace
