// Creating definitions: refusals leave the catalogue as it was, indexes attach to all their
// tables or none, lonely sections stay out of the index lookups, and the describe replies.
#include "catalog_test_support.h"

#include "db/engine/request.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"

using namespace kvd;
using namespace catalog_test;

namespace {

class Definitions : public CatalogTest {
protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        file_ = path("map.kvd");
        auto p = params(file_, storage_kind_hash);
        schema_ = std::make_unique<Schema>(p);
        const column_info_t roads[] = {column(u"geom", column_shape, u"xmin=0;xmax=8;ymin=1;ymax=9;"),
                                       column(u"name", column_string), column(u"class", column_int)};
        roads_ = schema_->create_table(nullptr, u"roads", 3, roads, u"title=Roads;");
        const column_info_t towns[] = {column(u"name", column_string)};
        towns_ = schema_->create_table(nullptr, u"towns", 1, towns, nullptr);
    }
    void TearDown() override
    {
        schema_.reset();
        CatalogTest::TearDown();
    }
    std::size_t section_count() const { return schema_->get_storage()->sections().size(); }

    std::u16string file_;
    std::unique_ptr<Schema> schema_;
    TableDef* roads_ = nullptr;
    TableDef* towns_ = nullptr;
};

// Each refused creation raises its text and changes neither the catalogue nor the sections.
TEST_F(Definitions, RefusedCreationsLeaveEverythingAsItWas)
{
    struct case_t {
        const char* what;
        std::function<void(Schema&)> action;
        const char* error;
    };
    const column_info_t missing[] = {column(u"nope", column_int)};
    const column_info_t one[] = {column(u"x", column_int)};
    const case_t cases[] = {
        {"re-creating a table", [&](Schema& s) { s.create_table(nullptr, u"roads", 1, one, nullptr); },
         "Such a table already exists"},
        {"an unknown column", [&](Schema& s) { s.create_index(nullptr, u"roads", 1, missing, u""); },
         "inexistent column in multiindex create"},
        {"an index of an unknown table", [&](Schema& s) { s.create_index(nullptr, u"rivers", 1, one, u""); },
         "Attempt to create an index for unknown table"},
        {"a multi-table index with one table missing",
         [&](Schema& s) {
             index_descriptor_t d;
             d.groups = {{u"roads", u"", {u"name"}}, {u"rivers", u"", {u"name"}}};
             s.create_multi_index(nullptr, d);
         },
         "inexistent table in multiindex create"},
        {"a table whose column name repeats",
         [&](Schema& s) {
             const column_info_t twice[] = {column(u"a", column_int), column(u"a", column_string)};
             s.create_table(nullptr, u"twice", 2, twice, nullptr);
         },
         "A column name repeats"},
        {"a column of type 13", [&](Schema& s) {
             const column_info_t bad[] = {column(u"a", 13)};
             s.create_table(nullptr, u"bad", 1, bad, nullptr);
         },
         "Unknown column type"},
        {"a lonely section under a table's section name",
         [&](Schema& s) {
             const std::int32_t types[] = {column_int};
             s.create_lonely_index(u"TAB$$roads", 1, types);
         },
         "Such a name is taken by another section"},
        {"a column count without descriptions",
         [&](Schema& s) { s.create_table(nullptr, u"bare", 1, nullptr, nullptr); }, "Bad column descriptions"},
        {"a negative column count",
         [&](Schema& s) { s.create_table(nullptr, u"bare", -1, one, nullptr); }, "Bad column descriptions"},
        {"a lonely key count without types",
         [&](Schema& s) { s.create_lonely_index(u"L", 1, nullptr); }, "Bad lonely index definition"},
        {"a negative lonely key count",
         [&](Schema& s) {
             const std::int32_t types[] = {column_int};
             s.create_lonely_index(u"L", -1, types);
         },
         "Bad lonely index definition"},
    };
    for (const case_t& c : cases) {
        const std::size_t objects = schema_->objects().size();
        const std::size_t sections = section_count();
        EXPECT_EQ(raised_text([&] { c.action(*schema_); }), c.error) << c.what;
        EXPECT_EQ(schema_->objects().size(), objects) << c.what;
        EXPECT_EQ(section_count(), sections) << c.what;
        EXPECT_EQ(roads_->index_count(), 0) << c.what;
        EXPECT_EQ(roads_->column_count(), 3) << c.what;
    }
}

TEST_F(Definitions, FullTextIndexWhoseSectionCannotBeMadeFailsWhole)
{
    index_descriptor_t blocker;
    blocker.name = u"words_DICT";
    blocker.groups = {{u"towns", u"", {u"name"}}};
    schema_->create_multi_index(nullptr, blocker);
    const std::size_t sections = section_count();
    index_descriptor_t text;
    text.name = u"words";
    text.param_text = u"type=freetext;";
    text.groups = {{u"roads", u"", {u"name"}}, {u"towns", u"", {u"name"}}};
    EXPECT_EQ(raised_text([&] { schema_->create_multi_index(nullptr, text); }),
              "Can't create the sections of the index");
    EXPECT_EQ(schema_->find_index(u"words"), nullptr);
    EXPECT_EQ(schema_->get_storage()->find_section(u"words_DATA"), nullptr);
    EXPECT_EQ(section_count(), sections);
    EXPECT_EQ(roads_->index_count(), 0);
    EXPECT_EQ(towns_->index_count(), 1);
}

TEST_F(Definitions, FullTextAndRoutingIndexesMakeTheirLonelySections)
{
    index_descriptor_t text;
    text.name = u"words";
    text.param_text = u"type=freetext;";
    text.groups = {{u"towns", u"", {u"name"}}};
    EXPECT_EQ(schema_->create_multi_index(nullptr, text)->index_kind(), index_fulltext);
    index_descriptor_t net;
    net.name = u"net";
    net.param_text = u"type=routing;unit=meter;";
    net.groups = {{u"roads", u"", {u"geom"}}};
    EXPECT_EQ(schema_->create_multi_index(nullptr, net)->index_kind(), index_routing);
    const std::vector<std::pair<const char16_t*, std::vector<std::int32_t>>> expected = {
        {u"words_DATA", {2, 2, 3, 2, 2}}, {u"words_DICT", {7, 2}}, {u"words_STAT", {2, 7, 2}},
        {u"words_TRIPLES", {7, 2}},       {u"net_CONJ", std::vector<std::int32_t>(8, 2)},
        {u"net_APEX", std::vector<std::int32_t>(6, 2)}, {u"net_CORD", {3, 2, 2}},
        {u"net_FRWD", {3, 2}},            {u"net_BACK", {3, 2}},
    };
    for (const auto& [name, types] : expected) {
        const LonelyIndexDef* lonely = schema_->find_lonely(name);
        ASSERT_NE(lonely, nullptr);
        EXPECT_EQ(lonely->key_types(), types);
        EXPECT_EQ(schema_->find_index(name), nullptr) << "lonely sections are not catalogue indexes";
    }
    // A new lonely definition replaces the lonely one of its name only.
    const std::int32_t types[] = {column_int};
    schema_->create_lonely_index(u"words_DATA", 1, types);
    EXPECT_EQ(schema_->find_lonely(u"words_DATA")->key_types(), std::vector<std::int32_t>{2});
    EXPECT_EQ(schema_->get_storage()->find_section(u"words_DATA")->info, schema_->find_lonely(u"words_DATA"));
}

TEST_F(Definitions, IndexesOfManyTablesAttachToEach)
{
    index_descriptor_t both;
    both.groups = {{u"roads", u"r", {u"name"}}, {u"towns", u"t", {u"name"}}};
    MultiIndexDef* index = schema_->create_multi_index(nullptr, both);
    EXPECT_EQ(index->object_name(), u"roads$$towns$$$$string");
    EXPECT_EQ(index->index_kind(), index_multi_key);
    EXPECT_EQ(roads_->index_count(), 1);
    EXPECT_EQ(towns_->index_count(), 1);
    index_info_t info;
    ASSERT_TRUE(towns_->index_info(0, info));
    EXPECT_EQ(info.table_name, u"towns");
    EXPECT_EQ(info.column_name, u"name");
    EXPECT_EQ(info.column_type, column_string);
    // Opened as a tree of the key, a 64-bit and a 32-bit number column.
    tree_handle_t* handle = towns_->open_index(0, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(handle->layout(), nullptr);
    const row_layout_t& layout = *handle->layout();
    constexpr std::int32_t types[3] = {column_string, column_int64, column_int};
    const row_layout_t expected(3, types);
    ASSERT_EQ(layout.count(), 3u);
    for (std::uint32_t c = 0; c < 3; ++c)
        EXPECT_EQ(layout.column_type(c), expected.column_type(c)) << c;
    page_cache_t::release_tree(handle);
}

TEST_F(Definitions, TableQuestionsAtTheirEdges)
{
    const column_info_t shape[] = {column(u"geom", column_shape)};
    schema_->create_index(nullptr, u"roads", 1, shape, u"");
    index_info_t info;
    EXPECT_FALSE(roads_->index_info(1, info));
    // An index whose groups do not name the table.
    index_descriptor_t other;
    other.name = u"by_town";
    other.groups = {{u"towns", u"", {u"name"}}};
    MultiIndexDef* foreign = schema_->create_multi_index(nullptr, other);
    roads_->attach_index(foreign);
    EXPECT_FALSE(roads_->index_info(1, info));
    EXPECT_TRUE(roads_->index_info_by_name(u"by_town", info));
    roads_->detach_index(foreign);

    EXPECT_FALSE(roads_->index_info_by_name(u"by_nothing", info));
    EXPECT_EQ(roads_->open_index(5, nullptr, 0), nullptr);
    EXPECT_EQ(roads_->open_index(roads_->index_count(), nullptr, 0), nullptr);
    EXPECT_EQ(roads_->open_index(-1, nullptr, 0), nullptr);
    EXPECT_EQ(raised_text([&] { roads_->getroot(3); }), "Incorrect col in getroot");
    EXPECT_EQ(raised_text([&] { roads_->getidx(u"nope"); }), "Incorrect col in getidx");
    EXPECT_EQ(raised_text([&] { roads_->alterFieldMeta(9, u""); }), "Incorrect col in alterFieldMeta");
    ravel::bbox_t box;
    EXPECT_EQ(raised_text([&] { roads_->get_extent(3, box); }), "Incorrect col in setroot");
    column_info_t column_out;
    std::int32_t position = -1;
    EXPECT_FALSE(roads_->column_info_by_name(nullptr, column_out, position));
    EXPECT_TRUE(roads_->column_info_by_name(u"class", column_out, position));
    EXPECT_EQ(position, 2);
    // A shape text without "xmin" leaves the extent at zero.
    roads_->alterFieldMeta(0, u"xmax=5;ymin=1;ymax=2;");
    ASSERT_TRUE(roads_->column_info(0, column_out));
    EXPECT_EQ(std::u16string(column_out.text.c_str()), u"xmax=5;ymin=1;ymax=2;");
    ASSERT_TRUE(roads_->get_extent(0, box));
    EXPECT_EQ(box.xmax, 0.0);
    EXPECT_EQ(box.ymax, 0.0);
    // Without a spatial index the grid takes the defaults.
    double xmin = 0, xmax = 0, ymin = 1, ymax = 0;
    std::int64_t cells = 0;
    towns_->spatial_grid(xmin, xmax, ymin, ymax, cells);
    EXPECT_EQ(xmin, 1e60);
    EXPECT_EQ(xmax, -1e60);
    EXPECT_EQ(ymin, 0.0);
    EXPECT_EQ(cells, 1000000);
}

TEST_F(Definitions, OpenIndexGivesTheIndexTreeHandle)
{
    const column_info_t key[] = {column(u"class", column_int)};
    MultiIndexDef* index = schema_->create_index(nullptr, u"roads", 1, key, u"");
    tree_handle_t* handle = roads_->open_index(0, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(&handle->descriptor(), &index->tree());
    ASSERT_NE(handle->layout(), nullptr);
    // The key column and the object id.
    EXPECT_EQ(handle->layout()->count(), 2u);
    EXPECT_EQ(roads_->open_index(0, nullptr, 0), handle);
    page_cache_t::release_tree(handle);
}

// A node codec that records the nodes it is asked for.
class recording_codec_t final : public node_codec_t {
public:
    btree_node_t* create_node(catalog_tree_t& tree, server_trx_t*) override
    {
        trees.push_back(&tree);
        return new btree_node_t();
    }
    std::size_t decode_node(catalog_tree_t&, btree_node_t&, const std::uint8_t*, std::size_t length) override
    {
        return length;
    }
    std::vector<std::uint32_t> pages_below(catalog_tree_t&, server_trx_t*, std::uint32_t) override { return {}; }

    std::vector<catalog_tree_t*> trees;
};

TEST_F(Definitions, SpatialIndexesOpenAsSpatialTreesThroughTheInstalledCodec)
{
    recording_codec_t codec;
    schema_->tree_factory().set_node_codec(&codec);
    const column_info_t shape[] = {column(u"geom", column_shape)};
    schema_->create_index(nullptr, u"roads", 1, shape, u"xmin=0;xmax=8;ymin=1;ymax=9;ncells=64;");
    auto* handle = dynamic_cast<catalog_tree_t*>(roads_->open_index(0, nullptr, 0));
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->spatial());
    // Shape keys are held as rectangles, then the object id.
    EXPECT_EQ(handle->layout()->column_type(0), column_rect);
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    std::int64_t cells = 0;
    roads_->spatial_grid(xmin, xmax, ymin, ymax, cells);
    EXPECT_EQ(xmax, 8.0);
    EXPECT_EQ(ymin, 1.0);
    EXPECT_EQ(cells, 64);
    std::uint32_t page = 0;
    btree_node_t* node = schema_->page_cache().new_node(handle, nullptr, page);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(codec.trees, std::vector<catalog_tree_t*>{handle});
    schema_->page_cache().unpin_node(node, nullptr, false);
    schema_->tree_factory().set_node_codec(nullptr);
}

// ---- describe replies ----

struct reply_t {
    inproc_request_t request{nullptr, nullptr, nullptr, nullptr};

    std::int32_t next_int()
    {
        std::int32_t value = -999;
        EXPECT_TRUE(request.read_int(value));
        return value;
    }
    std::u16string next_string()
    {
        ravel::str_t text;
        request.read_string(text);
        return text.c_str() != nullptr ? text.c_str() : u"";
    }
    double next_double()
    {
        double value = -999;
        EXPECT_TRUE(request.read_double(value));
        return value;
    }
};

TEST_F(Definitions, TableDescriptionReply)
{
    const column_info_t key[] = {column(u"class", column_int)};
    schema_->create_index(nullptr, u"roads", 1, key, u"a=1;");
    reply_t reply;
    schema_->describe_table(u"roads", reply.request);
    reply.request.rewind();
    EXPECT_EQ(reply.next_int(), 1);
    EXPECT_EQ(reply.next_string(), u"roads");
    EXPECT_EQ(reply.next_string(), u"title=Roads;");
    EXPECT_EQ(reply.next_int(), 3);
    EXPECT_EQ(reply.next_string(), u"geom");
    EXPECT_EQ(reply.next_int(), column_shape);
    EXPECT_EQ(reply.next_string(), u"xmin=0;xmax=8;ymin=1;ymax=9;");
    reply.next_string();
    EXPECT_EQ(reply.next_int(), column_string);
    reply.next_string();
    reply.next_string();
    reply.next_int();
    reply.next_string();
    EXPECT_EQ(reply.next_double(), 0.0);  // xmin, ymin, xmax, ymax of the shape columns
    EXPECT_EQ(reply.next_double(), 1.0);
    EXPECT_EQ(reply.next_double(), 8.0);
    EXPECT_EQ(reply.next_double(), 9.0);
    EXPECT_EQ(reply.next_int(), 1);
    EXPECT_EQ(reply.next_int(), index_key);
    EXPECT_EQ(reply.next_int(), column_int);
    EXPECT_EQ(reply.next_string(), u"roads$$$$int");
    EXPECT_EQ(reply.next_string(), u"roads");
    EXPECT_EQ(reply.next_string(), u"class");
    EXPECT_EQ(reply.next_string(), u"a=1;");

    reply_t unknown;
    schema_->describe_table(u"rivers", unknown.request);
    unknown.request.rewind();
    EXPECT_EQ(unknown.next_int(), 0);
    std::int32_t more = 0;
    EXPECT_FALSE(unknown.request.read_int(more));
}

TEST_F(Definitions, IndexDescriptionsLeaveLonelySectionsOut)
{
    index_descriptor_t text;
    text.name = u"words";
    text.param_text = u"type=freetext;";
    text.groups = {{u"towns", u"tw", {u"name"}}};
    schema_->create_multi_index(nullptr, text);
    reply_t all;
    schema_->describe_indexes(all.request);
    all.request.rewind();
    EXPECT_EQ(all.next_int(), 1);
    EXPECT_EQ(all.next_int(), index_fulltext);
    EXPECT_EQ(all.next_string(), u"words");
    EXPECT_EQ(all.next_string(), u"type=freetext;");
    EXPECT_EQ(all.next_int(), 1);
    EXPECT_EQ(all.next_int(), column_string);
    EXPECT_EQ(all.next_int(), 1);
    EXPECT_EQ(all.next_string(), u"towns");
    EXPECT_EQ(all.next_string(), u"tw");
    EXPECT_EQ(all.next_int(), 1);
    EXPECT_EQ(all.next_string(), u"name");

    reply_t lonely;
    schema_->describe_index(u"words_DATA", lonely.request);
    lonely.request.rewind();
    EXPECT_EQ(lonely.next_int(), 0);
}

}  // namespace
