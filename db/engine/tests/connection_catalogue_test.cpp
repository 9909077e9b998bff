// The catalogue operations of kvd::Connection over the schema double and a factory double that
// builds counted client objects from the double's replies (a name per object).
#include "db/engine/client_interfaces.h"
#include "db/engine/connection.h"
#include "db/engine/database.h"
#include "db/runtime/error.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kvd;
using engine_test::raised;

constexpr const char16_t* db_path = u"/virtual/catalogue.map";

// Counted like the catalogue's objects: count 1 when made, deleted at 0; every class counts its
// live objects so that a test can see what was freed.
template <class Interface>
class counted_double_t : public Interface {
public:
    // The live counter is static in the template, so there is one per Interface, shared by the
    // objects of all connections in the test.
    counted_double_t() { ++live(); }
    std::int32_t AddRef() override { return ++references_; }
    std::int32_t Release() override
    {
        // The count left is kept in a local because the object, and references_ with it, may be
        // gone by the time it is returned.
        const std::int32_t left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    std::int32_t references() const { return references_; }
    static int& live()
    {
        static int count = 0;
        return count;
    }

protected:
    // Protected, so that code outside cannot delete an object directly; it has to go through
    // Release.
    ~counted_double_t() override { --live(); }

private:
    std::atomic<std::int32_t> references_{1};
};

// An object with a name and an owning connection held with one reference.
template <class Interface>
class owned_double_t : public counted_double_t<Interface> {
public:
    explicit owned_double_t(ravel::str_t name) : name_(std::move(name)) {}
    // The new connection is referenced before the old one is released, so setting the same
    // connection again cannot drop its count to zero in between. Null lets the connection go.
    void set_connection(Connection* connection) override
    {
        if (connection != nullptr)
            connection->AddRef();
        if (Connection* old = std::exchange(connection_, connection))
            old->Release();
    }
    // Hands out the plain pointer without adding a reference, so comparing owners in a test does
    // not disturb the counts.
    Connection* owner() const { return connection_; }
    const ravel::str_t& object_name() const { return name_; }

protected:
    ~owned_double_t() override
    {
        if (connection_ != nullptr)
            connection_->Release();
    }

private:
    ravel::str_t name_;
    Connection* connection_ = nullptr;
};

class table_double_t final : public owned_double_t<ITable> {
public:
    using owned_double_t::owned_double_t;
    ravel::str_t name() const override { return object_name(); }
    Connection* connection() const override { return owner(); }
};

class locator_double_t final : public owned_double_t<ILocator> {
public:
    using owned_double_t::owned_double_t;
};

class view_double_t final : public owned_double_t<IView> {
public:
    using owned_double_t::owned_double_t;
};

// Unlike the tables, locators and views, a query takes its connection when it is built and keeps
// it until it is freed, so it has no set_connection.
class query_double_t final : public counted_double_t<IHQuery> {
public:
    query_double_t(Connection& connection, std::int32_t handle) : connection_(connection), handle_(handle)
    {
        connection_.AddRef();
    }
    Connection& owner() const { return connection_; }
    std::int32_t handle() const override { return handle_; }

private:
    ~query_double_t() override { connection_.Release(); }

    Connection& connection_;
    std::int32_t handle_;
};

class enum_double_t final : public counted_double_t<IEnum> {
public:
    void reset() override { cursor_ = 0; }
    // The item is both input and output: a reference the caller passes in is released and replaced
    // by a counted one to the next object. At the end the item is left alone, so after a full walk
    // the caller still holds the last object and must release it.
    bool next(IRefCnt*& item) override
    {
        if (cursor_ >= items_.size())
            return false;
        if (item != nullptr)
            item->Release();
        item = items_[cursor_++];
        item->AddRef();
        return true;
    }
    // Takes over the caller's reference without adding one; the destructor gives it back.
    void append(IRefCnt* item) override { items_.push_back(item); }
    const std::vector<IRefCnt*>& items() const { return items_; }

private:
    ~enum_double_t() override
    {
        for (IRefCnt* item : items_)
            item->Release();
    }

    std::vector<IRefCnt*> items_;
    // Starts at the largest size, past any item, so next() yields nothing until reset() has been
    // called.
    std::size_t cursor_ = static_cast<std::size_t>(-1);
};

class transaction_bound_double_t final : public counted_double_t<transaction_bound_t> {};

std::string narrow(const ravel::str_t& text)
{
    // One byte more than the text needs leaves room for a closing zero; the resize then cuts the
    // string to the length that to_utf8 reports.
    std::string out(static_cast<std::size_t>(text.utf8_length()) + 1, '\0');
    out.resize(static_cast<std::size_t>(text.to_utf8(out.data(), static_cast<int>(out.size()))));
    return out;
}

// Reads the replies of the schema double. A name "damaged" stands for a description that cannot
// be read.
class factory_double_t final : public catalogue_client_factory_t {
public:
    IEnum* new_enum() override { return new enum_double_t(); }
    ITable* read_table(cli_request_t& reply) override
    {
        // Counted before the name is read, so reads that fail or give nothing back are included.
        ++tables_read;
        ravel::str_t name = read_name(reply);
        if (name.equals(u"nothing"))
            return nullptr;  // a factory that gives nothing back
        return new table_double_t(std::move(name));
    }
    ILocator* read_locator(cli_request_t& reply) override { return new locator_double_t(read_name(reply)); }
    IView* read_view(cli_request_t& reply) override { return new view_double_t(read_name(reply)); }
    IHQuery* read_prepared(Connection& connection, cli_request_t& reply) override
    {
        // A prepare reply starts with a status. Zero is followed by the query handle, anything
        // else by the error text, which is raised as the engine error.
        std::int32_t status = -1;
        if (!reply.read_int(status))
            throw_engine_error("damaged prepare reply");
        if (status != 0) {
            ravel::str_t text;
            reply.read_string(text);
            const std::string error = narrow(text);
            throw_engine_error(error.c_str());
        }
        std::int32_t handle = 0;
        reply.read_int(handle);
        return new query_double_t(connection, handle);
    }

    int tables_read = 0;

private:
    static ravel::str_t read_name(cli_request_t& reply)
    {
        ravel::str_t name;
        if (!reply.read_string(name) || name.equals(u"damaged"))
            throw_engine_error("damaged description");
        return name;
    }
};

class ConnectionCatalogueTest : public engine_test::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The factory is installed process-wide as a plain pointer to a fixture member, so
        // TearDown has to clear it before the fixture goes.
        set_catalogue_client_factory(&factory_);
        database_.open(db_path, nullptr, 0, 0, 0, 0);
        schema_ = database_.schema();
        ASSERT_NE(schema_, nullptr);
        // These three tables, two locators and one view are the source of the counts the tests
        // expect.
        schema_->set_catalogue({u"roads", u"rivers", u"towns"}, {u"names_ft", u"roads_key"}, {u"big_towns"});
        create_connection(&connection_);
        ASSERT_NE(connection_, nullptr);
        ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    }
    void TearDown() override
    {
        // Closing comes first because each cached table holds the connection; only with the cache
        // emptied can the Release below reach 0. A reference leaked by a test shows up there or in
        // the live counts.
        connection_->close();
        EXPECT_EQ(connection_->Release(), 0);
        database_.close();
        set_catalogue_client_factory(nullptr);
        EXPECT_EQ(table_double_t::live(), 0);
        EXPECT_EQ(locator_double_t::live(), 0);
        EXPECT_EQ(view_double_t::live(), 0);
        EXPECT_EQ(query_double_t::live(), 0);
        EXPECT_EQ(enum_double_t::live(), 0);
        EngineTest::TearDown();
    }

    // Counts over all requests the schema has seen, including those from before a close and reopen
    // of the connection.
    std::size_t sent(std::int32_t code) const
    {
        return static_cast<std::size_t>(std::count(schema_->codes().begin(), schema_->codes().end(), code));
    }
    // Every item of an enumeration (without a reference of the caller's).
    static std::vector<IRefCnt*> items_of(IEnum* enumeration)
    {
        // The cast holds because enumerations come from factory_, which makes no other kind. The
        // pointers stay valid only as long as something, such as the enumeration or the table
        // cache, holds the objects.
        return static_cast<enum_double_t*>(enumeration)->items();
    }

    factory_double_t factory_;
    database_t database_;
    Schema* schema_ = nullptr;
    Connection* connection_ = nullptr;
};

TEST_F(ConnectionCatalogueTest, TableByNameTwiceGivesTheSameObjectAndSendsOneRequest)
{
    ITable* first = connection_->table(u"roads");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->name().equals(u"roads"));
    EXPECT_EQ(schema_->last_arguments(), u"roads");
    EXPECT_EQ(static_cast<table_double_t*>(first)->owner(), connection_);
    ITable* second = connection_->table(u"roads");
    EXPECT_EQ(second, first);
    EXPECT_EQ(sent(request_table_by_name), 1u);
    // The cache's reference and one for each call.
    EXPECT_EQ(static_cast<table_double_t*>(first)->references(), 3);
    // Only the callers' two references go here; the cache keeps its own until the connection
    // closes in TearDown.
    first->Release();
    second->Release();
}

TEST_F(ConnectionCatalogueTest, UnknownTableGivesNullAndIsNotCached)
{
    EXPECT_EQ(connection_->table(u"lakes"), nullptr);
    EXPECT_EQ(connection_->table(u"lakes"), nullptr);
    // Both asks reached the server, so a table created between them would have been found.
    EXPECT_EQ(sent(request_table_by_name), 2u);
    EXPECT_EQ(connection_->cached_table_count(), 0u);
}

TEST_F(ConnectionCatalogueTest, EnumerationAfterAFetchByNameYieldsThatObject)
{
    ITable* roads = connection_->table(u"roads");
    ASSERT_NE(roads, nullptr);
    IEnum* tables = connection_->tables(u"ignored");
    ASSERT_NE(tables, nullptr);
    // The argument is passed on to the server as given; the schema double still lists its three
    // tables.
    EXPECT_EQ(schema_->last_arguments(), u"ignored");
    const std::vector<IRefCnt*> items = items_of(tables);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], roads);
    // The duplicate built from the reply was freed: one object per name.
    EXPECT_EQ(factory_.tables_read, 4);
    // Four tables were built, one by name and three from the enumeration, but the second "roads"
    // was dropped in favour of the cached one, which leaves three.
    EXPECT_EQ(table_double_t::live(), 3);
    EXPECT_EQ(connection_->cached_table_count(), 3u);
    for (IRefCnt* item : items)
        EXPECT_EQ(static_cast<table_double_t*>(item)->owner(), connection_);

    // A second enumeration hands out the same three objects, and by-name asks send nothing.
    IEnum* again = connection_->tables(u"");
    // Compares pointers, so equal names in newly built objects would not pass.
    EXPECT_EQ(items_of(again), items);
    EXPECT_EQ(table_double_t::live(), 3);
    const std::size_t by_name = sent(request_table_by_name);
    ITable* towns = connection_->table(u"towns");
    EXPECT_EQ(towns, items[2]);
    EXPECT_EQ(sent(request_table_by_name), by_name);

    // Walking the enumeration hands out counted items.
    IRefCnt* item = nullptr;
    // Needed before the first next(), since a new enumeration stands past its end.
    tables->reset();
    int walked = 0;
    while (tables->next(item))
        ++walked;
    EXPECT_EQ(walked, 3);
    // The call that ended the walk left the last table in item with its reference, which is
    // released by hand.
    item->Release();
    towns->Release();
    again->Release();
    tables->Release();
    roads->Release();
}

TEST_F(ConnectionCatalogueTest, CloseReleasesEveryCachedTableOnce)
{
    ITable* kept = connection_->table(u"rivers");
    connection_->tables(u"")->Release();
    EXPECT_EQ(connection_->cached_table_count(), 3u);
    // One reference is the cache's and one is the caller's; the enumeration's went when it was
    // released.
    EXPECT_EQ(static_cast<table_double_t*>(kept)->references(), 2);
    // Each cached table holds the connection.
    EXPECT_EQ(connection_->AddRef(), 5);
    // AddRef serves as a probe, as it returns the new count: 1 for the fixture, 3 for the cached
    // tables and 1 for the probe make 5. The probe is undone at once so that later counts hold.
    connection_->Release();

    ASSERT_TRUE(connection_->close());
    EXPECT_EQ(connection_->cached_table_count(), 0u);
    // Closing freed the two tables that only the cache held; "rivers" survives through the
    // caller's reference.
    EXPECT_EQ(table_double_t::live(), 1);
    EXPECT_EQ(static_cast<table_double_t*>(kept)->references(), 1);
    // The surviving table still holds the closed connection: fixture, table and probe make 3. Once
    // the table is released, the same probe gives 2.
    EXPECT_EQ(connection_->AddRef(), 3);
    connection_->Release();
    kept->Release();
    EXPECT_EQ(connection_->AddRef(), 2);
    connection_->Release();

    // Open again: the cache starts empty and the table is fetched anew.
    ASSERT_TRUE(connection_->open(ravel::str_t(db_path)));
    ITable* fresh = connection_->table(u"rivers");
    ASSERT_NE(fresh, nullptr);
    // One request from before the close and one from after it, so the reopened connection did not
    // answer from its old cache.
    EXPECT_EQ(sent(request_table_by_name), 2u);
    fresh->Release();
}

// A connection released without a close is held only by its cached tables, which it holds in
// turn: it ends, and lets them go, when its last outside reference goes.
TEST_F(ConnectionCatalogueTest, ReleasedWithoutACloseItEndsWhenOnlyItsCacheHoldsIt)
{
    Connection* other = nullptr;
    create_connection(&other);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->open(ravel::str_t(db_path)));
    // The caller's reference is dropped at once, which leaves the table to the cache alone; the
    // enumeration below then adds the other two names.
    other->table(u"roads")->Release();
    other->tables(u"")->Release();
    ASSERT_EQ(other->cached_table_count(), 3u);
    EXPECT_EQ(table_double_t::live(), 3);
    // Held by the caller and each cached table: the tables' references do not keep it.
    EXPECT_EQ(other->Release(), 3);
    // Release reported 3 references left, all from the cached tables, yet the tables are gone.
    // Counting alone would have kept the connection and its cache alive through each other.
    EXPECT_EQ(table_double_t::live(), 0);
}

TEST_F(ConnectionCatalogueTest, LocatorsAndViewsAreBoundToTheConnectionAndCountZeroGivesNull)
{
    IEnum* locators = connection_->locators(u"");
    ASSERT_NE(locators, nullptr);
    const std::vector<IRefCnt*> items = items_of(locators);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(static_cast<locator_double_t*>(items[1])->object_name().equals(u"roads_key"));
    for (IRefCnt* item : items)
        EXPECT_EQ(static_cast<locator_double_t*>(item)->owner(), connection_);
    locators->Release();
    // Locators go with their enumeration; unlike tables, they are not kept by the connection.
    EXPECT_EQ(locator_double_t::live(), 0);

    struct case_t {
        const char* what;
        std::function<IRefCnt*()> ask;
        std::int32_t code;
        bool found;
    };
    const case_t cases[] = {
        {"known locator", [&] { return connection_->locator(u"names_ft"); }, request_locator_by_name, true},
        {"unknown locator", [&] { return connection_->locator(u"none"); }, request_locator_by_name, false},
        {"known view", [&] { return connection_->view(u"big_towns"); }, request_view_by_name, true},
        {"unknown view", [&] { return connection_->view(u"none"); }, request_view_by_name, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        IRefCnt* object = c.ask();
        // The request is sent for unknown names too; the null result comes from the server's
        // answer and not from a check on the client.
        EXPECT_EQ(schema_->codes().back(), c.code);
        EXPECT_EQ(object != nullptr, c.found);
        if (object == nullptr)
            continue;
        // The object holds a counted reference to the connection.
        EXPECT_EQ(connection_->AddRef(), 3);
        connection_->Release();
        // Reaches 0 straight away because the caller holds the sole reference; a cache like the
        // one for tables would leave 1. The connection's probe drops from 3 to 2 with it.
        EXPECT_EQ(object->Release(), 0);
        EXPECT_EQ(connection_->AddRef(), 2);
        connection_->Release();
    }
}

TEST_F(ConnectionCatalogueTest, PrepareSendsTextAndFlagAndHoldsTheConnection)
{
    IHQuery* query = connection_->prepare(u"select 1", 7);
    ASSERT_NE(query, nullptr);
    // The text is "select 1" and the part after the comma is the flag: the 7 passed in was sent as
    // 1.
    EXPECT_EQ(schema_->last_arguments(), u"select 1,1");
    EXPECT_EQ(static_cast<query_double_t*>(query)->handle(), 4242);
    EXPECT_EQ(&static_cast<query_double_t*>(query)->owner(), connection_);
    // The caller owns the only reference, so a prepared query is not cached.
    EXPECT_EQ(static_cast<query_double_t*>(query)->references(), 1);
    query->Release();

    // UTF-8 text is sent as the same wide text.
    query = connection_->prepare_utf8("select \xc3\xa9t\xc3\xa9", 0);
    ASSERT_NE(query, nullptr);
    // The bytes C3 A9 decode to the single unit U+00E9, and a flag of 0 stays 0.
    EXPECT_EQ(schema_->last_arguments(), u"select \u00e9t\u00e9,0");
    query->Release();
}

TEST_F(ConnectionCatalogueTest, PrepareRaisesTheCompileErrorAndFreesWhatItMade)
{
    EXPECT_EQ(raised([&] { connection_->prepare(u"bad statement", 0); }), "syntax error near 'bad'");
    EXPECT_EQ(raised([&] { connection_->prepare_utf8("bad", 0); }), "syntax error near 'bad'");
    EXPECT_EQ(query_double_t::live(), 0);
    // The fixture and the probe make 2, so no query or request left from the failed calls still
    // holds the connection.
    EXPECT_EQ(connection_->AddRef(), 2);
    connection_->Release();
}

TEST_F(ConnectionCatalogueTest, MalformedUtf8PrepareGivesNullAndSendsNothing)
{
    const std::size_t before = schema_->codes().size();
    // The byte FF cannot occur in UTF-8, and the C3 below lacks the byte that must follow it. Both
    // are found before a request is made, so the server sees nothing.
    EXPECT_EQ(connection_->prepare_utf8("select \xff", 0), nullptr);
    EXPECT_EQ(connection_->prepare_utf8("\xc3", 0), nullptr);
    EXPECT_EQ(schema_->codes().size(), before);
}

TEST_F(ConnectionCatalogueTest, FailingServerOrDamagedReplyLeaksNothing)
{
    // The server raises after writing part of its reply: the request, the enumeration and
    // nothing else existed. The leak check of the sanitizer build watches the request objects.
    EXPECT_EQ(raised([&] { connection_->tables(u"raise"); }), "server failure");
    EXPECT_EQ(enum_double_t::live(), 0);
    EXPECT_EQ(table_double_t::live(), 0);

    // The second description cannot be read: the enumeration and what it held are released; the
    // table read before stays cached as a sound object.
    schema_->set_catalogue({u"roads", u"damaged", u"towns"}, {u"damaged"}, {u"damaged"});
    // The tables are read in order: "roads" is built and cached, "damaged" raises, and "towns" is
    // never reached. That explains the one live and one cached table below.
    EXPECT_EQ(raised([&] { connection_->tables(u""); }), "damaged description");
    EXPECT_EQ(enum_double_t::live(), 0);
    EXPECT_EQ(table_double_t::live(), 1);
    EXPECT_EQ(connection_->cached_table_count(), 1u);
    EXPECT_EQ(raised([&] { connection_->locators(u""); }), "damaged description");
    EXPECT_EQ(raised([&] { connection_->view(u"damaged"); }), "damaged description");
    EXPECT_EQ(raised([&] { connection_->table(u"damaged"); }), "damaged description");
    EXPECT_EQ(enum_double_t::live(), 0);
    EXPECT_EQ(locator_double_t::live(), 0);
    EXPECT_EQ(view_double_t::live(), 0);
    // A reply that cannot be read fails its own call and does not close the connection.
    EXPECT_TRUE(connection_->connected());
}

TEST_F(ConnectionCatalogueTest, WithoutAFactoryCatalogueOperationsRaiseAndSendNothing)
{
    // The connection was opened while the factory was set, so this also shows that the factory is
    // looked up at each call and not remembered from the open.
    set_catalogue_client_factory(nullptr);
    const std::size_t before = schema_->codes().size();
    const std::function<void()> calls[] = {
        [&] { connection_->tables(u""); },        [&] { connection_->table(u"roads"); },
        [&] { connection_->locators(u""); },      [&] { connection_->locator(u"names_ft"); },
        [&] { connection_->view(u"big_towns"); }, [&] { connection_->prepare(u"select", 0); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(raised(call), "Catalogue client objects are not available");
    // The missing factory is noticed before anything is sent, so the server does no work for a
    // reply that nobody could read.
    EXPECT_EQ(schema_->codes().size(), before);
}

TEST_F(ConnectionCatalogueTest, AttachStampsTheCurrentTransactionAndHandsTheReferenceOver)
{
    Trx* trx = connection_->begin_transaction();
    auto* object = new transaction_bound_double_t();
    // The second reference is for attach to consume; the first stays with the test so that the
    // object can still be inspected afterwards.
    object->AddRef();
    // The returned 1 is the count left after attach has given up the reference it was handed, down
    // from 2.
    EXPECT_EQ(connection_->attach(object), 1);
    EXPECT_EQ(object->transaction_word, trx->handle());
    EXPECT_EQ(connection_->attach(nullptr), 0);
    object->Release();
    EXPECT_EQ(transaction_bound_double_t::live(), 0);
    // A transaction holds its connection, so without this the Release in TearDown would not reach
    // 0.
    trx->Release();
}

// A reply whose count is missing or negative describes nothing; a factory that gives nothing
// back for a description is refused as a damaged reply.
TEST_F(ConnectionCatalogueTest, DamagedCountsDescribeNothingAndAMissingObjectIsRefused)
{
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, and the
    // list needs both values to have one type.
    for (const std::int32_t count : {-1, -2147483647 - 1}) {
        schema_->set_damaged_count(count);
        // The pointer takes over the reference that tables() returns and releases it at the end of
        // each pass.
        ref_ptr_t<IEnum> tables(connection_->tables(u""));
        ASSERT_TRUE(tables);
        EXPECT_TRUE(items_of(tables.get()).empty());
        ref_ptr_t<IEnum> locators(connection_->locators(u""));
        EXPECT_TRUE(items_of(locators.get()).empty());
        // A negative count is treated like zero, so a name that does exist is reported as unknown
        // and no description is read.
        EXPECT_EQ(connection_->table(u"roads"), nullptr);
        EXPECT_EQ(connection_->locator(u"roads_key"), nullptr);
        EXPECT_EQ(connection_->view(u"big_towns"), nullptr);
    }
    schema_->set_damaged_count(std::nullopt);
    // For the name "nothing" the factory returns null instead of raising, so the connection itself
    // has to notice the missing object.
    schema_->set_catalogue({u"roads", u"nothing"}, {}, {});
    EXPECT_EQ(raised([&] { connection_->tables(u""); }), "Catalogue reply could not be read");
    EXPECT_EQ(raised([&] { connection_->table(u"nothing"); }), "Catalogue reply could not be read");
    // The enumeration already held "roads" when the second description failed, and it was still
    // released.
    EXPECT_EQ(enum_double_t::live(), 0);
}

// A closed connection answers its catalogue calls with nothing and sends no request.
TEST_F(ConnectionCatalogueTest, ClosedConnectionAnswersCatalogueCallsWithNothing)
{
    connection_->close();
    const std::size_t before = schema_->codes().size();
    ref_ptr_t<IEnum> tables(connection_->tables(u""));
    // A listing still returns an enumeration, just an empty one, so callers can walk it without a
    // null check; the calls by name and the prepares return null.
    ASSERT_TRUE(tables);
    EXPECT_TRUE(items_of(tables.get()).empty());
    EXPECT_EQ(connection_->table(u"roads"), nullptr);
    EXPECT_EQ(connection_->locator(u"roads_key"), nullptr);
    EXPECT_EQ(connection_->view(u"big_towns"), nullptr);
    EXPECT_EQ(connection_->prepare(u"select", 0), nullptr);
    // Null here comes from the closed connection and not from the null text, which an open
    // connection accepts.
    EXPECT_EQ(connection_->prepare_utf8(nullptr, 0), nullptr);
    EXPECT_EQ(schema_->codes().size(), before);
}

// A null statement text is sent as an empty one.
TEST_F(ConnectionCatalogueTest, NullUtf8StatementIsSentAsAnEmptyText)
{
    ref_ptr_t<IHQuery> query(connection_->prepare_utf8(nullptr, 1));
    ASSERT_TRUE(query);
    EXPECT_EQ(schema_->codes().back(), request_prepare);
    // Nothing stands before the comma, so the text went out empty, followed by the flag 1.
    EXPECT_EQ(schema_->last_arguments(), u",1");
}

}  // namespace
