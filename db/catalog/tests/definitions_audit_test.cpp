// Table and index definitions at the edges the other definition tests leave open: which index
// an open of another kind takes, the column marks after an attach that fails halfway, the cut
// column section names, and an index's parameter text before and after a reopen.
#include "definitions_test_support.h"

#include "db/catalog/catalog_trees.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"

using namespace kvd;
using namespace catalog_test;

namespace {

class DefinitionsAudit : public RoadsAndTownsTest {
protected:
    // (index number, index kind) marked on a column of roads.
    std::pair<std::int32_t, std::int32_t> mark(std::int32_t position) const
    {
        return {roads_->column(position).index_number, roads_->column(position).index_kind};
    }
};

// The handle's column types, and the same for a list of type codes as a layout keeps them.
std::vector<std::int32_t> layout_types(const tree_handle_t& handle)
{
    std::vector<std::int32_t> types;
    for (std::uint32_t c = 0; c < handle.layout()->count(); ++c)
        types.push_back(handle.layout()->column_type(c));
    return types;
}

std::vector<std::int32_t> as_laid_out(std::vector<std::int32_t> types)
{
    for (std::int32_t& type : types)
        type = normalise_column_type(type);
    return types;
}

// An open of a kind other than 1 (the index's own, or the override) takes the first attached
// index of that kind, whatever number was asked for; kind 1 keeps the index at the number.
TEST_F(DefinitionsAudit, OpenOfAnotherKindTakesTheFirstIndexOfThatKind)
{
    const column_info_t key[] = {column(u"class", column_int)};
    const column_info_t shape[] = {column(u"geom", column_shape)};
    MultiIndexDef* by_class = schema_->create_index(nullptr, u"roads", 1, key, u"");
    MultiIndexDef* first_shape =
        schema_->create_index(nullptr, u"roads", 1, shape, u"xmin=0;xmax=8;ymin=1;ymax=9;ncells=64;");
    MultiIndexDef* second_shape =
        schema_->create_index(nullptr, u"roads", 1, shape, u"xmin=0;xmax=4;ymin=0;ymax=4;ncells=8;");
    index_descriptor_t both;
    both.groups = {{u"roads", u"r", {u"name"}}, {u"towns", u"t", {u"name"}}};
    MultiIndexDef* by_name = schema_->create_multi_index(nullptr, both);
    ASSERT_EQ(second_shape->object_name(), u"roads$$$$shape_");
    ASSERT_EQ(roads_->index_count(), 4);
    ASSERT_EQ(by_name->index_kind(), index_multi_key);

    const std::vector<std::int32_t> key_rows = {column_int, column_int64};
    const std::vector<std::int32_t> spatial_rows = {column_rect, column_int64};
    const std::vector<std::int32_t> multi_rows = {column_string, column_int64, column_int};
    struct case_t {
        std::int32_t number;
        std::int32_t kind_override;
        MultiIndexDef* opened;
        const std::vector<std::int32_t>& types;
        bool spatial;
    };
    const case_t cases[] = {
        {0, 0, by_class, key_rows, false},
        {1, 0, first_shape, spatial_rows, true},
        {2, 0, first_shape, spatial_rows, true},  // the second spatial index opens the first
        {0, index_spatial, first_shape, spatial_rows, true},
        {3, 0, by_name, multi_rows, false},
        {0, index_multi_key, by_name, multi_rows, false},
        {2, index_multi_key, by_name, multi_rows, false},
    };
    for (const case_t& c : cases) {
        const std::string what = "number " + std::to_string(c.number) + ", kind " + std::to_string(c.kind_override);
        tree_handle_t* handle = roads_->open_index(c.number, nullptr, c.kind_override);
        ASSERT_NE(handle, nullptr) << what;
        EXPECT_EQ(&handle->descriptor(), &c.opened->tree()) << what;
        EXPECT_EQ(layout_types(*handle), as_laid_out(c.types)) << what;
        auto* tree = dynamic_cast<catalog_tree_t*>(handle);
        ASSERT_NE(tree, nullptr) << what;
        EXPECT_EQ(tree->spatial(), c.spatial) << what;
        page_cache_t::release_tree(handle);
    }
    // The grid is the first spatial index's too.
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    std::int64_t cells = 0;
    roads_->spatial_grid(xmin, xmax, ymin, ymax, cells);
    EXPECT_EQ(xmax, 8.0);
    EXPECT_EQ(ymax, 9.0);
    EXPECT_EQ(cells, 64);
}

// A column records the last attached index that covers it. An attach that fails on a column
// the table lacks, after marking the group's earlier columns, leaves every mark as it was.
TEST_F(DefinitionsAudit, FailedAttachLeavesTheColumnMarksAsTheyWere)
{
    using mark_t = std::pair<std::int32_t, std::int32_t>;
    const column_info_t key[] = {column(u"class", column_int)};
    schema_->create_index(nullptr, u"roads", 1, key, u"");
    EXPECT_EQ(mark(0), (mark_t{0, 0}));
    EXPECT_EQ(mark(1), (mark_t{0, 0}));
    EXPECT_EQ(mark(2), (mark_t{0, index_key}));

    // Index bodies naming roads' "name", then a column that is missing: "name" is marked before
    // the attach fails, in one group over roads or in roads' group of a two-table index.
    const bytes_t bodies[] = {
        {0x03, 'b', 'a', 'd', 0x00, 0x01, 0x02, 0x07, 0x02, 0x01, 0x05, 'r', 'o', 'a', 'd', 's', 0x00, 0x02, 0x04, 'n',
         'a', 'm', 'e', 0x04, 'n', 'o', 'p', 'e'},
        {0x03, 'b', 'a', 'd', 0x00, 0x02, 0x01, 0x07, 0x02, 0x05, 'r', 'o', 'a', 'd', 's', 0x00, 0x01, 0x04, 'n', 'a',
         'm', 'e', 0x05, 't', 'o', 'w', 'n', 's', 0x00, 0x01, 0x04, 'n', 'o', 'p', 'e'},
    };
    for (const bytes_t& body : bodies) {
        section_t section;
        section.kind = registry_index;
        section.name = u"bad";
        memses_t stream;
        fill(stream, body);
        EXPECT_EQ(raised_text([&] {
                      schema_->load_registry_entry(section, static_cast<std::uint32_t>(body.size()), stream);
                  }),
                  "Incorrect col in getidx");
        EXPECT_EQ(section.info, nullptr);
        EXPECT_EQ(schema_->find_index(u"bad"), nullptr);
        EXPECT_EQ(roads_->index_count(), 1);
        EXPECT_EQ(mark(1), (mark_t{0, 0}));
        EXPECT_EQ(mark(2), (mark_t{0, index_key}));
    }

    // A later index over both columns takes them; taken off again, the earlier marks return.
    index_descriptor_t over_both;
    over_both.groups = {{u"roads", u"", {u"name", u"class"}}};
    MultiIndexDef* second = schema_->create_multi_index(nullptr, over_both);
    EXPECT_EQ(mark(1), (mark_t{1, index_key}));
    EXPECT_EQ(mark(2), (mark_t{1, index_key}));
    roads_->detach_index(second);
    EXPECT_EQ(mark(1), (mark_t{0, 0}));
    EXPECT_EQ(mark(2), (mark_t{0, index_key}));
    roads_->attach_index(second);  // the catalogue still holds it
}

// A column's section name is the table's section name and the column name, each cut to 32
// UTF-16 units, joined by "$$"; a cut through a surrogate pair keeps its first half, and such a
// name is written and read back unit for unit.
TEST_F(DefinitionsAudit, ColumnSectionNamesCutEachNameTo32Units)
{
    const std::u16string table27(27, u't');  // "TAB$$" and 27 units: 32, kept whole
    const std::u16string table28(28, u'u');  // 33 units, cut
    const std::u16string column32(32, u'c');
    const std::u16string column33 = std::u16string(32, u'd') + u'e';
    const std::u16string split = std::u16string(31, u'f') + u"\U0001F600";  // the pair at units 31-32
    struct case_t {
        std::u16string table;
        std::u16string column;
        std::u16string section;
    };
    const case_t cases[] = {
        {table27, column32, u"TAB$$" + table27 + u"$$" + column32},
        {table28, column33, u"TAB$$" + table28.substr(0, 27) + u"$$" + std::u16string(32, u'd')},
        {u"smile", split, u"TAB$$smile$$" + split.substr(0, 32)},
    };
    for (const case_t& c : cases) {
        const column_info_t columns[] = {column(c.column.c_str(), column_int)};
        TableDef* table = schema_->create_table(nullptr, c.table.c_str(), 1, columns, nullptr);
        EXPECT_EQ(table->column(0).section_name, c.section) << std::string(c.table.begin(), c.table.end());
    }
    ASSERT_EQ(cases[2].section.back(), char16_t{0xD83D});
    schema_->checkpoint();
    reopen();
    for (const case_t& c : cases) {
        const TableDef* table = schema_->find_table(c.table.c_str());
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->column(0).name, c.column);
        EXPECT_EQ(table->column(0).section_name, c.section) << std::string(c.table.begin(), c.table.end());
    }
}

// An index's parameter text is the text form of its pairs from the moment it is defined, so a
// description gives the same text before and after a reopen.
TEST_F(DefinitionsAudit, IndexParameterTextIsTheSameBeforeAndAfterReopening)
{
    const column_info_t key[] = {column(u"class", column_int)};
    schema_->create_index(nullptr, u"roads", 1, key, u"ncells=64;note=a b;xmin=0");
    const std::u16string expected = u"ncells=64;note=a%20b;xmin=0;";
    const auto check = [&](const char* when) {
        const MultiIndexDef* index = schema_->find_index(u"roads$$$$int");
        ASSERT_NE(index, nullptr) << when;
        EXPECT_EQ(index->param_text(), expected) << when;
        EXPECT_EQ(index->param_value(u"note"), u"a b") << when;
        index_info_t info;
        ASSERT_TRUE(schema_->find_table(u"roads")->index_info(0, info)) << when;
        EXPECT_EQ(std::u16string(info.param_text.c_str()), expected) << when;
    };
    check("defined");
    schema_->checkpoint();
    reopen();
    check("reopened");
}

}  // namespace
