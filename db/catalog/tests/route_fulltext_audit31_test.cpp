// Second look at what is built of the routing and full-text indexes: their kind from the "type"
// parameter, their lonely sections as stored, the index section's parameters that keep "MAXID"
// and "unit", a routing index whose sections cannot all be made, and a spatial index that still
// serves selects by extent when a routing index over the same column is attached after it.
#include "catalog_test_support.h"
#include "query_test_support.h"

#include "db/catalog/server_cursor.h"
#include "db/catalog/value_conversion.h"
#include "db/engine/request.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"
#include "db/runtime/param_list.h"
#include "db/storage/storage_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kvd;
using namespace catalog_test;

namespace {

constexpr const char* nothing_raised = "(nothing raised)";

class RouteFullTextAudit : public CatalogTest {
protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        file_ = path("map.kvd");
        schema_ = open();
        const column_info_t roads[] = {column(u"geom", column_shape, u"xmin=0;xmax=8;ymin=1;ymax=9;"),
                                       column(u"name", column_string), column(u"class", column_int)};
        schema_->create_table(nullptr, u"roads", 3, roads, nullptr);
        const column_info_t towns[] = {column(u"name", column_string)};
        schema_->create_table(nullptr, u"towns", 1, towns, nullptr);
    }
    void TearDown() override
    {
        schema_.reset();
        CatalogTest::TearDown();
    }
    std::unique_ptr<Schema> open()
    {
        auto p = params(file_, storage_kind_hash);
        return std::make_unique<Schema>(p);
    }
    void reopen()
    {
        schema_->checkpoint();
        schema_.reset();
        schema_ = open();
    }
    static index_descriptor_t descriptor(const char16_t* name, const char16_t* params,
                                         std::vector<index_group_t> groups)
    {
        index_descriptor_t d;
        d.name = name;
        d.param_text = params;
        d.groups = std::move(groups);
        return d;
    }
    std::size_t section_count() const { return schema_->get_storage()->sections().size(); }
    bool has_section(const std::u16string& name) const
    {
        return schema_->get_storage()->find_section(name.c_str()) != nullptr;
    }

    std::u16string file_;
    std::unique_ptr<Schema> schema_;
};

const std::vector<const char16_t*> fulltext_suffixes = {u"_DATA", u"_DICT", u"_STAT", u"_TRIPLES"};
const std::vector<const char16_t*> routing_suffixes = {u"_CONJ", u"_APEX", u"_CORD", u"_FRWD", u"_BACK"};

// The "type" value decides the kind before the key types and the group count do, and only its
// exact spellings make a full-text or routing index; those alone get lonely sections.
TEST_F(RouteFullTextAudit, KindComesFromTheExactTypeValueFirst)
{
    struct case_t {
        const char16_t* name;
        const char16_t* params;
        std::vector<index_group_t> groups;
        std::int32_t kind;
        const std::vector<const char16_t*>* sections;
    };
    const case_t cases[] = {
        {u"t1", u"type=freetext;", {{u"roads", u"", {u"name"}}, {u"towns", u"", {u"name"}}}, index_fulltext,
         &fulltext_suffixes},
        {u"t2", u"type=freetext;", {{u"roads", u"", {u"geom"}}}, index_fulltext, &fulltext_suffixes},
        {u"r1", u"type=routing;unit=meter;", {{u"roads", u"", {u"geom"}}}, index_routing, &routing_suffixes},
        {u"r2", u"unit=mile;type=routing;", {{u"roads", u"", {u"class"}}}, index_routing, &routing_suffixes},
        {u"k1", u"type=FreeText;", {{u"roads", u"", {u"name"}}}, index_key, nullptr},
        {u"k2", u"type=Routing;", {{u"roads", u"", {u"geom"}}}, index_spatial, nullptr},
        {u"k3", u"TYPE=routing;", {{u"roads", u"", {u"name"}}, {u"towns", u"", {u"name"}}}, index_multi_key,
         nullptr},
    };
    for (const case_t& c : cases) {
        const std::string what = ravel::str_t(c.params).mb_str();
        const std::size_t before = section_count();
        MultiIndexDef* made = nullptr;
        ASSERT_EQ(raised_text([&] { made = schema_->create_multi_index(nullptr, descriptor(c.name, c.params, c.groups)); }),
                  nothing_raised)
            << what;
        EXPECT_EQ(made->index_kind(), c.kind) << what;
        const std::vector<const char16_t*> none;
        const auto& suffixes = c.sections != nullptr ? *c.sections : none;
        for (const char16_t* suffix : fulltext_suffixes)
            EXPECT_EQ(has_section(std::u16string(c.name) + suffix), c.sections == &fulltext_suffixes) << what;
        for (const char16_t* suffix : routing_suffixes)
            EXPECT_EQ(has_section(std::u16string(c.name) + suffix), c.sections == &routing_suffixes) << what;
        EXPECT_EQ(section_count(), before + 1 + suffixes.size()) << what;
    }
    // Each kind comes back from the file as it was made.
    reopen();
    for (const case_t& c : cases)
        EXPECT_EQ(schema_->find_index(c.name)->index_kind(), c.kind) << ravel::str_t(c.params).mb_str();
}

// A routing index one of whose five sections cannot be made is refused whole, wherever that
// section comes: the sections made before it go again, and the index that holds the name keeps
// its own section.
TEST_F(RouteFullTextAudit, RoutingIndexWhoseSectionCannotBeMadeFailsWhole)
{
    struct case_t {
        const char16_t* index;
        const char16_t* blocked;
    };
    for (const case_t& c : {case_t{u"a", u"a_CONJ"}, case_t{u"b", u"b_CORD"}, case_t{u"c", u"c_BACK"}}) {
        const std::string what = ravel::str_t(c.blocked).mb_str();
        schema_->create_multi_index(nullptr, descriptor(c.blocked, u"", {{u"towns", u"", {u"name"}}}));
        const std::size_t sections = section_count();
        EXPECT_EQ(raised_text([&] {
                      schema_->create_multi_index(
                          nullptr, descriptor(c.index, u"type=routing;unit=meter;", {{u"roads", u"", {u"geom"}}}));
                  }),
                  "Can't create the sections of the index")
            << what;
        EXPECT_EQ(schema_->find_index(c.index), nullptr) << what;
        for (const char16_t* suffix : routing_suffixes) {
            const std::u16string name = std::u16string(c.index) + suffix;
            EXPECT_EQ(schema_->find_lonely(name.c_str()), nullptr) << what;
            EXPECT_EQ(has_section(name), name == c.blocked) << what;
        }
        EXPECT_EQ(section_count(), sections) << what;
        EXPECT_EQ(schema_->find_table(u"roads")->index_count(), 0) << what;
        ASSERT_NE(schema_->find_index(c.blocked), nullptr) << what;
        EXPECT_EQ(schema_->find_index(c.blocked)->index_kind(), index_key) << what;
    }
}

// The registry bodies of a routing index and of the lonely sections of both kinds, worked out by
// hand from the body layouts (a name is a length byte and its bytes; parameter pairs come in the
// reverse of the text's order; a lonely body is its name, its key count and its type codes). The
// lonely bodies come back from the file byte for byte.
TEST_F(RouteFullTextAudit, StoredBodiesOfRoutingAndFullTextSections)
{
    MultiIndexDef* net = schema_->create_multi_index(
        nullptr, descriptor(u"net", u"type=routing;unit=meter;", {{u"roads", u"", {u"geom"}}}));
    schema_->create_multi_index(nullptr, descriptor(u"words", u"type=freetext;", {{u"towns", u"", {u"name"}}}));
    const bytes_t net_body = {
        0x03, 'n', 'e', 't',
        0x02, 0x04, 'u', 'n', 'i', 't', 0x05, 'm', 'e', 't', 'e', 'r',   // two pairs, the last given first
        0x04, 't', 'y', 'p', 'e', 0x07, 'r', 'o', 'u', 't', 'i', 'n', 'g',
        0x05,                                                           // kind 5
        0x01, 0x08,                                                     // one key, a shape
        0x01, 0x05, 'r', 'o', 'a', 'd', 's', 0x00, 0x01, 0x04, 'g', 'e', 'o', 'm',
    };
    EXPECT_EQ(body_of(*net), net_body);
    struct lonely_t {
        const char16_t* name;
        bytes_t body;
    };
    const lonely_t lonely[] = {
        {u"net_CONJ", {0x08, 'n', 'e', 't', '_', 'C', 'O', 'N', 'J', 0x08, 2, 2, 2, 2, 2, 2, 2, 2}},
        {u"net_APEX", {0x08, 'n', 'e', 't', '_', 'A', 'P', 'E', 'X', 0x06, 2, 2, 2, 2, 2, 2}},
        {u"net_CORD", {0x08, 'n', 'e', 't', '_', 'C', 'O', 'R', 'D', 0x03, 3, 2, 2}},
        {u"net_FRWD", {0x08, 'n', 'e', 't', '_', 'F', 'R', 'W', 'D', 0x02, 3, 2}},
        {u"net_BACK", {0x08, 'n', 'e', 't', '_', 'B', 'A', 'C', 'K', 0x02, 3, 2}},
        {u"words_DICT", {0x0A, 'w', 'o', 'r', 'd', 's', '_', 'D', 'I', 'C', 'T', 0x02, 7, 2}},
        {u"words_STAT", {0x0A, 'w', 'o', 'r', 'd', 's', '_', 'S', 'T', 'A', 'T', 0x03, 2, 7, 2}},
        {u"words_TRIPLES", {0x0D, 'w', 'o', 'r', 'd', 's', '_', 'T', 'R', 'I', 'P', 'L', 'E', 'S', 0x02, 7, 2}},
    };
    for (const lonely_t& l : lonely) {
        ASSERT_NE(schema_->find_lonely(l.name), nullptr) << ravel::str_t(l.name).mb_str();
        EXPECT_EQ(body_of(*schema_->find_lonely(l.name)), l.body) << ravel::str_t(l.name).mb_str();
    }
    reopen();
    ASSERT_NE(schema_->find_index(u"net"), nullptr);
    EXPECT_EQ(schema_->find_index(u"net")->index_kind(), index_routing);
    EXPECT_EQ(body_of(*schema_->find_index(u"net")), net_body);
    for (const lonely_t& l : lonely) {
        const section_t* section = schema_->get_storage()->find_section(l.name);
        ASSERT_NE(section, nullptr) << ravel::str_t(l.name).mb_str();
        EXPECT_EQ(section->kind, registry_lonely);
        EXPECT_EQ(section->body, l.body) << ravel::str_t(l.name).mb_str();
    }
}

// "MAXID" (the word or edge id counter) and "unit" live in the index section's parameters: set
// there they sit beside "type", which keeps the kind, and they come back from the file.
TEST_F(RouteFullTextAudit, IndexSectionParametersKeepMaxidBesideTheType)
{
    MultiIndexDef* words =
        schema_->create_multi_index(nullptr, descriptor(u"words", u"type=freetext;", {{u"towns", u"", {u"name"}}}));
    MultiIndexDef* net = schema_->create_multi_index(
        nullptr, descriptor(u"net", u"type=routing;unit=kilometer;", {{u"roads", u"", {u"geom"}}}));
    EXPECT_EQ(words->param_value(u"MAXID"), u"");
    EXPECT_TRUE(words->set_param(u"MAXID", u"4711"));
    EXPECT_TRUE(net->set_param(u"MAXID", u"12"));
    EXPECT_TRUE(net->set_param(u"MAXID", u"13"));  // set again: one pair, the new value
    EXPECT_EQ(words->param_value(u"MAXID"), u"4711");
    EXPECT_EQ(net->param_value(u"MAXID"), u"13");
    EXPECT_EQ(net->param_value(u"unit"), u"kilometer");
    EXPECT_EQ(net->param_value(u"maxid"), u"") << "names match exactly";
    reopen();
    words = schema_->find_index(u"words");
    net = schema_->find_index(u"net");
    ASSERT_NE(words, nullptr);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(words->index_kind(), index_fulltext);
    EXPECT_EQ(net->index_kind(), index_routing);
    EXPECT_EQ(words->param_value(u"MAXID"), u"4711");
    EXPECT_EQ(words->param_value(u"type"), u"freetext");
    EXPECT_EQ(net->param_value(u"MAXID"), u"13");
    EXPECT_EQ(net->param_value(u"unit"), u"kilometer");
    const param_list_t pairs(net->param_text().c_str());
    std::size_t count = 0;
    for (const char16_t* name : {u"type", u"unit", u"MAXID"})
        count += pairs.value_of(name) != nullptr ? 1 : 0;
    EXPECT_EQ(count, 3u);
}

// A parameter set on an index of a database just opened, before anything else changed in it,
// reaches the file at the next checkpoint: setting it makes the storage writable, as every other
// change of a definition does.
TEST_F(RouteFullTextAudit, IndexParameterSetFirstAfterAnOpenIsSaved)
{
    schema_->create_multi_index(nullptr, descriptor(u"net", u"type=routing;unit=meter;", {{u"roads", u"", {u"geom"}}}));
    reopen();
    ASSERT_FALSE(schema_->get_storage()->is_writable());
    MultiIndexDef* net = schema_->find_index(u"net");
    ASSERT_NE(net, nullptr);
    EXPECT_TRUE(net->set_param(u"MAXID", u"42"));
    EXPECT_TRUE(schema_->get_storage()->is_writable());
    reopen();
    net = schema_->find_index(u"net");
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->param_value(u"MAXID"), u"42");
    EXPECT_EQ(net->param_value(u"unit"), u"meter");
}

// A map another program holds open for reading cannot be written: the parameter is refused
// ("this file is read only") before it is set, so it neither stands in memory nor reaches the
// file with a later change that can be written.
TEST_F(RouteFullTextAudit, IndexParameterRefusedByAMapThatCannotBeWrittenChangesNothing)
{
    schema_.reset();
    file_ = path("map.paged");  // a paged file: its writer needs the file alone
    database_open_params_t paged = params(file_, storage_kind_paged);
    schema_ = std::make_unique<Schema>(paged);
    const column_info_t roads[] = {column(u"class", column_int)};
    schema_->create_table(nullptr, u"roads", 1, roads, nullptr);
    schema_->create_multi_index(nullptr, descriptor(u"net", u"type=routing;unit=meter;", {{u"roads", u"", {u"class"}}}));
    const auto reopen_paged = [&] {
        schema_->checkpoint();
        schema_.reset();
        schema_ = std::make_unique<Schema>(paged);
    };
    reopen_paged();
    const std::u16string before = schema_->find_index(u"net")->param_text();
    {
        basic_file_io_t reader;
        ASSERT_TRUE(reader.open(ravel::str_t(file_.c_str()), 8192, 0, false));
        EXPECT_EQ(raised_text([&] { schema_->find_index(u"net")->set_param(u"MAXID", u"42"); }),
                  "this file is read only");
        EXPECT_EQ(schema_->find_index(u"net")->param_text(), before);
    }
    const column_info_t later[] = {column(u"n", column_int)};
    schema_->create_table(nullptr, u"later", 1, later, nullptr);
    reopen_paged();
    EXPECT_EQ(schema_->find_index(u"net")->param_text(), before);
    EXPECT_NE(schema_->find_table(u"later"), nullptr);
}

// A routing map holds a spatial index and a routing index over one geometry column; whichever is
// attached last, a select by extent reads the spatial index, on the spatial index's own grid.
class RoutingBesideSpatial : public query_test::QueryTest {
protected:
    void TearDown() override
    {
        schema_.reset();
        QueryTest::TearDown();
    }
    template <class Cursor, class... Args> Cursor& make(Args&&... args)
    {
        return *new Cursor(*schema_, nullptr, std::forward<Args>(args)...);
    }
    std::vector<std::int64_t> ids_within(double lo, double hi)
    {
        ravel::bbox_t window;
        window.state = ravel::bbox_t::finite;
        window.xmin = window.ymin = lo;
        window.xmax = window.ymax = hi;
        auto& cursor = make<RSetSelectExtent>(u"roads", std::vector<std::u16string>{u"$OBJECTID$"}, window);
        std::vector<std::int64_t> ids;
        for (bool first = true;; first = false) {
            const item_t* list = arena_list(arena_, {request_first_rows, 0, 0, 1, 0, 0});
            inproc_request_t r(list, nullptr, nullptr, nullptr);
            if (first)
                cursor.execute(r);
            else
                cursor.fetch(r);
            r.rewind();
            std::int32_t more = 0;
            EXPECT_TRUE(r.read_int(more));
            if (more != 1)
                break;
            kvd_variant_t id;
            read_row_value(r, column_int64_alt, id);
            ids.push_back(id.Get<std::int64_t>());
        }
        return ids;
    }

    std::unique_ptr<Schema> schema_;
    arena_t arena_;
};

TEST_F(RoutingBesideSpatial, SelectByExtentReadsTheSpatialIndexWhicheverIsAttachedLast)
{
    // Routing indexes named before and after the spatial index "roads$$$$shape": the registry
    // attaches indexes in name order when the map opens.
    for (const char16_t* routing_name : {u"net", u"roads_net"}) {
        SCOPED_TRACE(ravel::str_t(routing_name).mb_str());
        file_ = path(ravel::str_t(routing_name).mb_str() + std::string(".kvd"));
        schema_ = open();
        const column_info_t columns[] = {column(u"geom", column_shape), column(u"n", column_int)};
        TableDef* roads = schema_->create_table(nullptr, u"roads", 2, columns, nullptr);
        MultiIndexDef* spatial =
            schema_->create_index(nullptr, u"roads", 1, columns, u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=100;");
        index_descriptor_t net;
        net.name = routing_name;
        net.param_text = u"type=routing;unit=meter;";
        net.groups = {{u"roads", u"", {u"geom"}}};
        schema_->create_multi_index(nullptr, net);
        const std::vector<std::int64_t> ids = {1, 2, 3, 4};
        std::vector<query_test::value_t> shapes, values;
        for (const std::int64_t id : ids) {
            roads->next_object_id();
            const double x = static_cast<double>(20 * id);
            shapes.push_back(query_test::shape(5, {{{x, x}, {x, x + 1}, {x + 1, x + 1}, {x + 1, x}, {x, x}}}));
            values.push_back(query_test::integer(id));
        }
        query_test::write_column(*schema_, *roads, 0, ids, shapes);
        query_test::write_column(*schema_, *roads, 1, ids, values);
        // Object id i lies in the cell (20 i, 20 i) of the 100-cell grid over (0, 0)-(100, 100).
        std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
        for (std::int32_t id = 1; id <= 4; ++id) {
            spatial_key_t key{};
            key.set_from_grid(20 * id, 20 * id, 20 * id, 20 * id);
            entries.emplace_back(key, id);
        }
        query_test::write_spatial_index(*schema_, *spatial, entries);
        reopen(schema_);
        ASSERT_EQ(schema_->find_table(u"roads")->index_count(), 2);
        std::vector<std::int64_t> middle, all;
        EXPECT_EQ(raised_text([&] {
                      middle = ids_within(30, 70);
                      all = ids_within(0, 100);
                  }),
                  nothing_raised);
        EXPECT_EQ(middle, (std::vector<std::int64_t>{2, 3}));
        EXPECT_EQ(all, (std::vector<std::int64_t>{1, 2, 3, 4}));
        // After the reopen the last attached index names the column: the routing one when its
        // name sorts after the spatial index's.
        EXPECT_EQ(schema_->find_table(u"roads")->column(0).index_kind,
                  std::u16string(routing_name) == u"net" ? index_spatial : index_routing);
        schema_.reset();
    }
}

}  // namespace
