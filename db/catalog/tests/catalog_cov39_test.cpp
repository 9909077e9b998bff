// Operations of the schema and its definitions that a client reaches through the SERVER
// interface record or the definitions' own interface, and that no other test ran: the record's
// open- and close-session operations, a column's tree by its name, the widest group of a
// multi-table index, an index without groups, and a lonely index made again over the entry a
// reopened map keeps for it.
#include "definitions_test_support.h"

#include "db/engine/server_interface.h"
#include "db/runtime/column_types.h"

#include <memory>
#include <string>

using namespace kvd;
using namespace catalog_test;

namespace {

using CatalogCov39 = RoadsAndTownsTest;

// The record the schema registers for its path opens a session the schema counts, and closes it
// through the holder's handle, which it clears: a second close through the same variable, or a
// close or removal of a handle the schema never gave, changes nothing.
TEST_F(CatalogCov39, ServerRecordOpensAndClosesSessions)
{
    server_instance_t record{};
    ASSERT_GT(find_server_instance(file_, &record), 0);
    ASSERT_EQ(record.schema, schema_.get());
    const std::size_t before = schema_->session_count();

    void* session = nullptr;
    ASSERT_TRUE(record.ops->open_session(record, 0, &session));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(schema_->session_count(), before + 1);

    record.ops->close_session(record, &session);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(schema_->session_count(), before);
    record.ops->close_session(record, &session);
    EXPECT_EQ(session, nullptr);

    int foreign = 0;
    void* stranger = &foreign;
    record.ops->close_session(record, &stranger);
    EXPECT_EQ(stranger, &foreign);
    EXPECT_EQ(schema_->session_count(), before);
    // Nor is a handle the schema never gave unregistered.
    EXPECT_FALSE(schema_->remove_session(static_cast<server_session_t*>(stranger)));
    EXPECT_FALSE(schema_->remove_trx(static_cast<server_trx_t*>(stranger)));
}

// A column's tree and position by its name are those by its position; a name the table lacks is
// refused with the definitions' own texts.
TEST_F(CatalogCov39, ColumnTreeAndPositionByName)
{
    const char16_t* names[] = {u"geom", u"name", u"class"};
    for (std::int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(&roads_->getroot(names[i]), &roads_->getroot(i)) << i;
        EXPECT_EQ(roads_->getidx(names[i]), i) << i;
    }
    EXPECT_EQ(raised_text([&] { roads_->getroot(u"missing"); }), "Incorrect col in getroot");
    EXPECT_EQ(raised_text([&] { roads_->getroot(u"Name"); }), "Incorrect col in getroot");
    EXPECT_EQ(raised_text([&] { roads_->getidx(u"missing"); }), "Incorrect col in getidx");
    column_info_t info;
    for (const std::int32_t past : {-1, 3, 1000})
        EXPECT_FALSE(roads_->column_info(past, info)) << past;
    index_info_t index;
    EXPECT_FALSE(roads_->index_info_by_name(nullptr, index));
}

// The widest group of an index is its largest column count, whichever group holds it.
TEST_F(CatalogCov39, WidestGroupOfAnIndex)
{
    struct case_t {
        std::vector<index_group_t> groups;
        std::int32_t widest;
    };
    const case_t cases[] = {
        {{{u"roads", u"", {u"name"}}}, 1},
        {{{u"towns", u"t", {u"name"}}, {u"roads", u"r", {u"name", u"class"}}}, 2},
        {{{u"roads", u"r", {u"class", u"name", u"geom"}}, {u"towns", u"t", {u"name"}}}, 3},
    };
    for (const case_t& c : cases) {
        index_descriptor_t descriptor;
        descriptor.groups = c.groups;
        MultiIndexDef* index = schema_->create_multi_index(nullptr, descriptor);
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(index->max_group_columns(), c.widest) << c.groups.size();
        EXPECT_EQ(index->group_count(), static_cast<std::int32_t>(c.groups.size()));
    }
}

// An index of no group names no table: it is refused, and nothing is attached or named.
TEST_F(CatalogCov39, IndexWithoutGroupsIsRefused)
{
    const std::int32_t indexes = roads_->index_count();
    const std::size_t sections = schema_->get_storage()->sections().size();
    index_descriptor_t descriptor;
    descriptor.name = u"nothing";
    EXPECT_EQ(raised_text([&] { schema_->create_multi_index(nullptr, descriptor); }),
              "inexistent table in multiindex create");
    EXPECT_EQ(schema_->find_index(u"nothing"), nullptr);
    EXPECT_EQ(roads_->index_count(), indexes);
    EXPECT_EQ(schema_->get_storage()->sections().size(), sections);
}

// A lonely index is not rebuilt when the map opens again (its entry is kept as read); making it
// again replaces that entry: the map then holds one entry of the name, with the new body.
TEST_F(CatalogCov39, LonelyIndexMadeAgainAfterAReopenReplacesItsEntry)
{
    const std::int32_t first[] = {column_string, column_int};
    schema_->create_lonely_index(u"L", 2, first);
    schema_->checkpoint();
    reopen();
    ASSERT_NE(schema_->get_storage()->find_section(u"L"), nullptr);

    const std::int32_t second[] = {column_int64};
    LonelyIndexDef* made = nullptr;
    EXPECT_EQ(raised_text([&] { made = schema_->create_lonely_index(u"L", 1, second); }), "(nothing raised)");
    ASSERT_NE(made, nullptr);
    schema_->checkpoint();
    reopen();
    std::size_t named = 0;
    for (const section_t* section : schema_->get_storage()->sections()) {
        if (section->name != u"L")
            continue;
        ++named;
        EXPECT_EQ(section->kind, registry_lonely);
        EXPECT_EQ(section->body, (bytes_t{0x01, 'L', 0x01, 0x03}));
    }
    EXPECT_EQ(named, 1u);
}

}  // namespace
