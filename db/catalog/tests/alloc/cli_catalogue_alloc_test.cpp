// The client's catalogue objects made while memory runs out at each allocation in turn: a table
// fetched, a cached table asked for by name, two enumerations sharing the cached tables, the
// locators, and what a table describes. A failure raises the out-of-memory error (never a
// message about the map), leaves every object already in hand answering as before and nothing
// half-built in the table cache, and once every object is let go the connection closes.
#include "cli_alloc_support.h"

#include <map>

using namespace kvd;

namespace {

class CliCatalogueAlloc : public cli_alloc::SitesMap {
protected:
    // What the fetched objects must read back as, from a connection made without failures.
    void SetUp() override
    {
        SitesMap::SetUp();
        build();
        ref_ptr_t<ITable> sites(connection_->table(u"sites"));
        ref_ptr_t<ITable> plain(connection_->table(u"plain"));
        ASSERT_TRUE(sites && plain);
        sites_text_ = table_text(*sites);
        plain_text_ = table_text(*plain);
        index_info_t index;
        ASSERT_TRUE(sites->index_info(0, index));
        index_name_ = client_test::text_of(index.index_name);
        ref_ptr_t<ILocator> locator(connection_->locator(index_name_.c_str()));
        ASSERT_TRUE(locator);
        locator_text_ = locator_text(*locator);
        connection_->close();
        connection_.reset();
        ASSERT_EQ(sessions(), 0u);
    }

    static std::string locator_text(const ILocator& locator)
    {
        std::string out = std::string(locator.name().mb_str()) + "|" + locator.param_text().mb_str() + "|" +
                          std::to_string(locator.kind()) + "|";
        for (std::int32_t i = 0; i < locator.key_count(); ++i) {
            column_info_t info;
            locator.key_info(i, info);
            out += std::string(info.name.mb_str()) + ":" + std::to_string(info.type) + ",";
        }
        for (std::int32_t g = 0; g < locator.group_count(); ++g) {
            out += std::string("[") + locator.group_table(g).mb_str() + " " + locator.group_alias(g).mb_str();
            for (std::int32_t c = 0; c < locator.group_column_count(g); ++c)
                out += std::string(" ") + locator.group_column(g, c).mb_str();
            out += "]";
        }
        return out;
    }

    // The tables of an enumeration, by name; each item must be the connection's cached object.
    static std::map<std::string, std::string> enumerated(IEnum& items, Connection& c)
    {
        std::map<std::string, std::string> out;
        items.reset();
        IRefCnt* item = nullptr;
        while (items.next(item)) {
            auto* table = static_cast<ITable*>(item);
            ref_ptr_t<ITable> cached(c.table(client_test::text_of(table->name()).c_str()));
            EXPECT_EQ(cached.get(), table) << "an enumerated table is the cached one";
            out[table->name().mb_str()] = table_text(*table);
        }
        if (item != nullptr)
            item->Release();
        return out;
    }

    std::map<std::string, std::string> both_tables() const
    {
        return {{"plain", plain_text_}, {"sites", sites_text_}};
    }

    std::string sites_text_;
    std::string plain_text_;
    std::u16string index_name_;
    std::string locator_text_;
};

// A table fetched through a fresh connection, and the same table asked for again by name.
TEST_F(CliCatalogueAlloc, TableByNameIsWholeOrRaisesAndTheConnectionCloses)
{
    ref_ptr_t<Connection> c;
    ref_ptr_t<ITable> first;
    ref_ptr_t<ITable> again;
    const std::int64_t raised = cli_alloc::sweep(
        [&] {
            c = another_connection();
            first.reset(c->table(u"sites"));
            ASSERT_TRUE(first);
        },
        [&] { again.reset(c->table(u"plain")); },
        [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
            if (outcome.raised) {
                EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                EXPECT_FALSE(again);
                EXPECT_EQ(c->cached_table_count(), 1u) << "nothing half-built is cached";
            } else {
                ASSERT_TRUE(again);
                EXPECT_EQ(table_text(*again), plain_text_);
                EXPECT_EQ(c->cached_table_count(), 2u);
            }
            // The objects in hand answer as before, and the table reads whole when asked again.
            EXPECT_EQ(table_text(*first), sites_text_);
            again.reset(c->table(u"plain"));
            ASSERT_TRUE(again);
            EXPECT_EQ(table_text(*again), plain_text_);
            ref_ptr_t<ITable> cached(c->table(u"sites"));
            EXPECT_EQ(cached.get(), first.get());
            cached.reset();
            first.reset();
            again.reset();
            EXPECT_EQ(sessions(), 1u);
            c.reset();
            EXPECT_EQ(sessions(), 0u) << "the connection closes when its last object goes";
        });
    EXPECT_GT(raised, 0);
}

// A cached table asked for by name is the cached object or an out-of-memory error.
TEST_F(CliCatalogueAlloc, CachedTableByName)
{
    ref_ptr_t<Connection> c = another_connection();
    ref_ptr_t<ITable> first(c->table(u"sites"));
    ASSERT_TRUE(first);
    ref_ptr_t<ITable> again;
    cli_alloc::sweep([] {}, [&] { again.reset(c->table(u"sites")); },
                     [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
                         if (outcome.raised)
                             EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                         else
                             EXPECT_EQ(again.get(), first.get());
                         again.reset();
                         EXPECT_EQ(c->cached_table_count(), 1u);
                     });
    first.reset();
    c.reset();
    EXPECT_EQ(sessions(), 0u);
}

// Two enumerations of the tables: the second made while the first still holds the cached
// tables, each allocation failing in turn.
TEST_F(CliCatalogueAlloc, SecondEnumerationSharingTheCachedTables)
{
    ref_ptr_t<Connection> c;
    ref_ptr_t<IEnum> first;
    ref_ptr_t<IEnum> second;
    const std::int64_t raised = cli_alloc::sweep(
        [&] {
            c = another_connection();
            first.reset(c->tables(nullptr));
            ASSERT_TRUE(first);
        },
        [&] { second.reset(c->tables(nullptr)); },
        [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
            if (outcome.raised) {
                EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                EXPECT_FALSE(second);
            } else {
                ASSERT_TRUE(second);
                EXPECT_EQ(enumerated(*second, *c), both_tables());
            }
            EXPECT_EQ(c->cached_table_count(), 2u);
            EXPECT_EQ(enumerated(*first, *c), both_tables());
            first.reset();
            second.reset();
            c.reset();
            EXPECT_EQ(sessions(), 0u) << "the connection closes when its last object goes";
        });
    EXPECT_GT(raised, 0);
}

// The first enumeration of a fresh connection, which fills its table cache.
TEST_F(CliCatalogueAlloc, FirstEnumerationFillsTheCacheOrLeavesItUsable)
{
    ref_ptr_t<Connection> c;
    ref_ptr_t<IEnum> items;
    const std::int64_t raised = cli_alloc::sweep([&] { c = another_connection(); },
                                                 [&] { items.reset(c->tables(nullptr)); },
                                                 [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
                                                     if (outcome.raised) {
                                                         EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                                                         EXPECT_FALSE(items);
                                                         items.reset(c->tables(nullptr));
                                                     }
                                                     ASSERT_TRUE(items);
                                                     EXPECT_EQ(enumerated(*items, *c), both_tables());
                                                     items.reset();
                                                     c.reset();
                                                     EXPECT_EQ(sessions(), 0u);
                                                 });
    EXPECT_GT(raised, 0);
}

// The locator enumeration and the locator by name.
TEST_F(CliCatalogueAlloc, LocatorsAreWholeOrRaise)
{
    ref_ptr_t<Connection> c = another_connection();
    ref_ptr_t<ILocator> one;
    ref_ptr_t<IEnum> all;
    std::int64_t raised = cli_alloc::sweep([] {}, [&] { one.reset(c->locator(index_name_.c_str())); },
                                           [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
                                               if (outcome.raised) {
                                                   EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                                                   EXPECT_FALSE(one);
                                               } else {
                                                   ASSERT_TRUE(one);
                                                   EXPECT_EQ(locator_text(*one), locator_text_);
                                               }
                                               one.reset();
                                           });
    raised += cli_alloc::sweep([] {}, [&] { all.reset(c->locators(nullptr)); },
                               [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
                                   if (outcome.raised) {
                                       EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                                       EXPECT_FALSE(all);
                                       return;
                                   }
                                   ASSERT_TRUE(all);
                                   all->reset();
                                   IRefCnt* item = nullptr;
                                   ASSERT_TRUE(all->next(item));
                                   EXPECT_EQ(locator_text(*static_cast<ILocator*>(item)), locator_text_);
                                   EXPECT_FALSE(all->next(item));
                                   item->Release();
                                   all.reset();
                               });
    EXPECT_GT(raised, 0);
    c.reset();
    EXPECT_EQ(sessions(), 0u);
}

// What a table describes (its columns, indexes and extent, also by name) read while memory
// runs out: each answer is whole or an out-of-memory error, and the table is unchanged.
TEST_F(CliCatalogueAlloc, DescriptionsAndExtents)
{
    ref_ptr_t<Connection> c = another_connection();
    ref_ptr_t<ITable> sites(c->table(u"sites"));
    ASSERT_TRUE(sites);
    std::string text;
    cli_alloc::sweep(
        [&] { text.clear(); },
        [&] {
            column_info_t column;
            index_info_t index;
            ravel::bbox_t box;
            const bool found = sites->column_info_by_name(u"geom", column) &&
                               sites->index_info_by_name(index_name_.c_str(), index) && sites->extent(box) &&
                               sites->column_info(1, column);
            text = found ? "found" : "missing";
        },
        [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
            if (outcome.raised)
                EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
            else
                EXPECT_EQ(text, "found");
            EXPECT_EQ(table_text(*sites), sites_text_);
        });
    sites.reset();
    c.reset();
    EXPECT_EQ(sessions(), 0u);
}

// Preparing a statement (the server has no compiler to run it): its refusal is the server's
// text or an out-of-memory error, never another message, and nothing is left holding the
// connection.
TEST_F(CliCatalogueAlloc, PrepareRefusalKeepsItsText)
{
    ref_ptr_t<Connection> c = another_connection();
    ref_ptr_t<IHQuery> prepared;
    const std::int64_t raised = cli_alloc::sweep(
        [] {}, [&] { prepared.reset(c->prepare(u"select * from sites", 0)); },
        [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
            ASSERT_TRUE(outcome.raised) << "nothing prepares without the compiler";
            EXPECT_TRUE(cli_alloc::out_of_memory(outcome) || outcome.text == "statement compiler not available")
                << outcome.text;
        },
        true);
    EXPECT_GT(raised, 0);
    c.reset();
    EXPECT_EQ(sessions(), 0u);
}

}  // namespace
