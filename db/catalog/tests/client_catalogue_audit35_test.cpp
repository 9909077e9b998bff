// Client catalogue objects and table queries at their limits: what keeps a connection open once
// its cached tables are the only ones left, and the argument checks mutation testing found
// unpinned.
#include "client_test_support.h"

#include "db/catalog/client_catalogue.h"
#include "db/catalog/client_queries.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;
using client_test::text_of;

namespace {

class ClientCatalogueAudit35 : public client_test::ClientTest {};

// A connection closes on its own only when nothing but its own cached tables holds it. A
// transaction or a locator the caller still holds keeps it open after the caller let go of the
// connection and of its last table: the transaction still ends on the server when it goes, and
// only the last holder's release closes the session.
TEST_F(ClientCatalogueAudit35, ObjectsHoldingTheConnectionKeepItOpenAfterItsLastCachedTableGoes)
{
    const column_info_t columns[] = {column(u"v", column_int)};
    schema_->create_table(nullptr, u"t", 1, columns, nullptr);
    const std::u16string index = schema_->create_index(nullptr, u"t", 1, columns, nullptr)->object_name();
    struct holder_t {
        const char* what;
        std::function<IRefCnt*(Connection&)> make;
        std::size_t transactions;  // the server's transactions while the holder lives
    };
    const holder_t holders[] = {
        {"transaction", [](Connection& c) -> IRefCnt* { return c.begin_transaction(); }, 1},
        {"locator", [&](Connection& c) -> IRefCnt* { return c.locator(index.c_str()); }, 0},
        {"locator enumeration", [](Connection& c) -> IRefCnt* { return c.locators(u""); }, 0},
    };
    for (const holder_t& h : holders) {
        SCOPED_TRACE(h.what);
        auto* c = new Connection();
        ASSERT_EQ(raised_text([&] { c->open(ravel::str_t(file_.c_str())); }), "(nothing raised)");
        ITable* t = c->table(u"t");
        ASSERT_NE(t, nullptr);
        IRefCnt* held = h.make(*c);
        ASSERT_NE(held, nullptr);
        c->Release();
        t->Release();
        EXPECT_EQ(schema_->session_count(), 1u) << "closed under an object that holds it";
        EXPECT_EQ(schema_->trx_count(), h.transactions);
        EXPECT_EQ(held->Release(), 0);
        EXPECT_EQ(schema_->trx_count(), 0u);
        EXPECT_EQ(schema_->session_count(), 0u) << "the last holder's release leaves the connection open";
    }
}

// A cached table the caller gave to another connection holds that one, not the connection whose
// cache it sits in. Once nothing but its own cached tables holds the first connection, it still
// closes, and the table it lets go frees the other connection in turn.
TEST_F(ClientCatalogueAudit35, CachedTableGivenToAnotherConnectionLetsTheFirstClose)
{
    const column_info_t columns[] = {column(u"v", column_int)};
    schema_->create_table(nullptr, u"t", 1, columns, nullptr);
    schema_->create_table(nullptr, u"u", 1, columns, nullptr);
    auto* first = new Connection();
    auto* second = new Connection();
    for (Connection* c : {first, second})
        ASSERT_EQ(raised_text([&] { c->open(ravel::str_t(file_.c_str())); }), "(nothing raised)");
    ITable* t = first->table(u"t");
    ITable* u = first->table(u"u");
    ASSERT_TRUE(t != nullptr && u != nullptr);
    u->set_connection(second);
    EXPECT_EQ(first->cached_table_count(), 2u);
    t->Release();
    u->Release();
    second->Release();  // now held by u alone, which the first connection's cache holds
    EXPECT_EQ(schema_->session_count(), 2u);
    first->Release();
    EXPECT_EQ(schema_->session_count(), 0u) << "a connection no caller can reach stays open";
}

// Column arrays the caller does not give are sent as empty lists: the count beyond its list is
// refused by the server, and nothing is made.
TEST_F(ClientCatalogueAudit35, CountsWithoutTheirArraysAreRefusedAndMakeNothing)
{
    const column_info_t columns[] = {column(u"v", column_int)};
    schema_->create_table(nullptr, u"t", 1, columns, nullptr);
    connect();
    EXPECT_EQ(raised_text([&] { connection_->create_table(u"u", 2, nullptr, u""); }), "Malformed request");
    EXPECT_EQ(connection_->table(u"u"), nullptr);
    EXPECT_EQ(raised_text([&] { connection_->create_index(u"t", 1, nullptr, u""); }), "Malformed request");
    ref_ptr_t<ITable> t(connection_->table(u"t"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->index_count(), 0);
}

// A select list given as a count with no names is no list, as a count of 0 is: the select is
// of every column.
TEST_F(ClientCatalogueAudit35, SelectListOfACountWithoutNamesIsNoList)
{
    const column_info_t columns[] = {column(u"NAME", column_string), column(u"LANES", column_short)};
    schema_->create_table(nullptr, u"roads", 2, columns, nullptr);
    ref_ptr_t<ITable> table(client_test::described_table(*schema_, u"roads"));
    ASSERT_TRUE(table);
    ref_ptr_t<IQuery> query(table->new_select());
    const char16_t* list[] = {u"LANES"};
    ASSERT_TRUE(query->set_columns(1, list));
    ASSERT_EQ(query->column_count(), 1);
    EXPECT_TRUE(query->set_columns(3, nullptr));
    ASSERT_EQ(query->column_count(), 3);
    column_info_t info;
    ASSERT_TRUE(query->column_info(2, info));
    EXPECT_EQ(text_of(info.name), u"LANES");
}

// Only a select has the object id column: a write describes, by name too, the table's columns
// alone (its one result is the new id, which its record set describes).
TEST_F(ClientCatalogueAudit35, OnlySelectsDescribeTheObjectIdByName)
{
    const column_info_t columns[] = {column(u"NAME", column_string)};
    schema_->create_table(nullptr, u"roads", 1, columns, nullptr);
    ref_ptr_t<ITable> table(client_test::described_table(*schema_, u"roads"));
    ASSERT_TRUE(table);
    const std::pair<const char*, std::function<IQuery*()>> queries[] = {
        {"select", [&] { return table->new_select(); }},
        {"insert", [&] { return table->new_insert_query(); }},
        {"update", [&] { return table->new_update_query(); }},
        {"delete", [&] { return table->new_delete_query(); }},
    };
    for (const auto& [what, make] : queries) {
        ref_ptr_t<IQuery> query(make());
        column_info_t info;
        EXPECT_EQ(query->column_info_by_name(u"$OBJECTID$", info), query->kind() == query_select) << what;
        EXPECT_TRUE(query->column_info_by_name(u"NAME", info)) << what;
    }
}

// Selects by extent over a connection with windows at the limits. A window reaching past the
// spatial index's grid, to a huge or an infinite coordinate on any side, answers exactly what
// the window cut at the grid's border answers; one wholly beside the grid answers nothing; an
// inverted or NaN window is refused when the first row is asked for.
TEST_F(ClientCatalogueAudit35, SelectByExtentPastTheGridAnswersAsTheWindowCutAtItsBorder)
{
    // Points on the cells of a grid of 1,000 cells a side over 0..1000, the two corners among them.
    std::mt19937 random(35);
    std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
    for (std::int64_t id = 1; id <= 200; ++id) {
        std::int32_t x = static_cast<std::int32_t>(random() % 1000), y = static_cast<std::int32_t>(random() % 1000);
        if (id <= 2)
            x = y = id == 1 ? 0 : 999;
        spatial_key_t key{};
        key.set_from_grid(x, x, y, y);
        entries.emplace_back(key, id);
    }
    query_test::write_points(*schema_, entries);
    reopen(schema_);
    connect();
    ref_ptr_t<ITable> table(connection_->table(u"points"));
    ASSERT_TRUE(table);
    // The ids a window selects, sorted, or the error text.
    const auto select = [&](double xmin, double ymin, double xmax, double ymax) {
        ref_ptr_t<IQuery> query(table->new_spatial_select(ravel::bbox_t{ravel::bbox_t::finite, xmin, xmax, ymin, ymax}));
        const char16_t* list[] = {u"$OBJECTID$", u"n"};
        query->set_columns(2, list);
        std::vector<std::int64_t> ids;
        const std::string raised = raised_text([&] {
            ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
            for (bool more = rows->execute(false); more && ids.size() <= entries.size(); more = rows->next())
                ids.push_back(rows->value(0)->Get<std::int64_t>());
        });
        std::sort(ids.begin(), ids.end());
        return raised == "(nothing raised)" ? ::testing::PrintToString(ids) : raised;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double big = std::numeric_limits<double>::max();
    const std::string all = select(0, 0, 1000, 1000);
    std::vector<std::int64_t> every;
    for (std::int64_t id = 1; id <= 200; ++id)
        every.push_back(id);
    ASSERT_EQ(all, ::testing::PrintToString(every));
    const std::string none = ::testing::PrintToString(std::vector<std::int64_t>{});
    struct case_t {
        double window[4];
        double cut[4];  // the same window cut at the grid's border
    };
    const case_t cases[] = {
        {{-1e300, -1e300, 1e300, 1e300}, {0, 0, 1000, 1000}},
        {{-inf, -inf, inf, inf}, {0, 0, 1000, 1000}},
        {{-big, -big, big, big}, {0, 0, 1000, 1000}},
        {{500, 500, inf, inf}, {500, 500, 1000, 1000}},
        {{-inf, -inf, 0.5, 0.5}, {0, 0, 0.5, 0.5}},
        {{-1e300, 200, 300, 1e300}, {0, 200, 300, 1000}},
        {{700, -big, big, 100}, {700, 0, 1000, 100}},
    };
    for (const case_t& c : cases) {
        const std::string cut = select(c.cut[0], c.cut[1], c.cut[2], c.cut[3]);
        EXPECT_NE(cut, none) << "a window that selects something";
        EXPECT_EQ(select(c.window[0], c.window[1], c.window[2], c.window[3]), cut)
            << c.window[0] << " " << c.window[1] << " " << c.window[2] << " " << c.window[3];
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(select(2000, 2000, 3000, 3000), none);
    EXPECT_EQ(select(-3000, -3000, -2000, -2000), none);
    EXPECT_EQ(select(inf, inf, inf, inf), none);
    EXPECT_EQ(select(300, 300, 0, 0), "moveFirst: invalid extent (X)");
    EXPECT_EQ(select(0, 300, 300, 0), "moveFirst: invalid extent (Y)");
    EXPECT_EQ(select(nan, 0, 300, 300), "moveFirst: invalid extent (X)");
    EXPECT_EQ(select(0, 0, 300, nan), "moveFirst: invalid extent (Y)");
}

}  // namespace
