// The client's catalogue objects: tables, locators and enumerations read over a connection from a
// real schema, and views and prepared statements read from replies written by hand.
#include "client_test_support.h"

#include "db/catalog/client_catalogue.h"
#include "db/catalog/client_record_sets.h"
#include "db/catalog/dispatcher.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;
using client_test::text_of;

namespace {

class ClientCatalogue : public client_test::ClientTest {
protected:
    // "roads" (two shape columns with extents, two indexes), "bare" (no columns) and "flat" (a
    // shape column without an extent).
    void build()
    {
        const column_info_t roads[] = {
            column(u"NAME", column_string, u"alias=Name;"),
            column(u"LANES", column_short),
            column(u"KM", column_double),
            column(u"GEOM", column_shape, u"xmin=1;ymin=2;xmax=30;ymax=40;"),
            column(u"AREA", column_shape, u"xmin=-5;ymin=0;xmax=3;ymax=50;"),
        };
        schema_->create_table(nullptr, u"roads", 5, roads, u"owner=city;");
        schema_->create_table(nullptr, u"bare", 0, nullptr, nullptr);
        const column_info_t flat[] = {column(u"GEOM", column_shape)};
        schema_->create_table(nullptr, u"flat", 1, flat, nullptr);
        const column_info_t keys[] = {roads[0], roads[1], roads[2]};
        key_index_ = schema_->create_index(nullptr, u"roads", 3, keys, nullptr)->object_name();
        const column_info_t shapes[] = {roads[3]};
        spatial_index_ =
            schema_->create_index(nullptr, u"roads", 1, shapes, u"xmin=1;ymin=2;xmax=30;ymax=40;")->object_name();
    }

    std::u16string key_index_;
    std::u16string spatial_index_;
};

TEST_F(ClientCatalogue, TableCarriesItsDescriptionColumnsAndIndexes)
{
    build();
    connect();
    ref_ptr_t<ITable> roads(connection_->table(u"roads"));
    ASSERT_TRUE(roads);
    EXPECT_EQ(text_of(roads->name()), u"roads");
    EXPECT_EQ(text_of(roads->text()), u"owner=city;");
    EXPECT_EQ(roads->connection(), connection_.get());
    ASSERT_EQ(roads->column_count(), 5);

    column_info_t info;
    ASSERT_TRUE(roads->column_info(0, info));
    EXPECT_EQ(text_of(info.name), u"NAME");
    EXPECT_EQ(info.type, column_string);
    EXPECT_EQ(text_of(info.text), u"alias=Name;");
    EXPECT_FALSE(info.nullable) << "nullability is not sent";
    EXPECT_FALSE(roads->column_info(5, info));
    EXPECT_FALSE(roads->column_info(-1, info));
    ASSERT_TRUE(roads->column_info_by_name(u"KM", info));
    EXPECT_EQ(info.type, column_double);
    EXPECT_FALSE(roads->column_info_by_name(u"km", info)) << "names compare exactly";

    // The union of both shape columns' extents.
    ravel::bbox_t box;
    ASSERT_TRUE(roads->extent(box));
    EXPECT_EQ(box.state, ravel::bbox_t::finite);
    EXPECT_EQ(box.xmin, -5);
    EXPECT_EQ(box.ymin, 0);
    EXPECT_EQ(box.xmax, 30);
    EXPECT_EQ(box.ymax, 50);

    ASSERT_EQ(roads->index_count(), 2);
    index_info_t index;
    ASSERT_TRUE(roads->index_info_by_name(spatial_index_.c_str(), index));
    EXPECT_EQ(index.kind, index_spatial);
    EXPECT_EQ(index.column_type, column_shape);
    EXPECT_EQ(text_of(index.column_name), u"GEOM");
    EXPECT_EQ(text_of(index.table_name), u"roads");
    EXPECT_EQ(text_of(index.param_text), u"xmin=1;ymin=2;xmax=30;ymax=40;");
    ASSERT_TRUE(roads->index_info_by_name(key_index_.c_str(), index));
    EXPECT_EQ(text_of(index.column_name), u"NAME");
    EXPECT_FALSE(roads->index_info_by_name(u"none", index));
    EXPECT_FALSE(roads->index_info(2, index));
}

TEST_F(ClientCatalogue, TablesWithoutColumnsOrWithZeroExtentsHaveAnEmptyBox)
{
    build();
    connect();
    for (const char16_t* name : {u"bare", u"flat"}) {
        ref_ptr_t<ITable> table(connection_->table(name));
        ASSERT_TRUE(table) << text_of(ravel::str_t(name)).size();
        ravel::bbox_t box;
        box.state = ravel::bbox_t::undefined;
        ASSERT_TRUE(table->extent(box));
        EXPECT_EQ(box.state, ravel::bbox_t::empty);
        EXPECT_EQ(table->index_count(), 0);
    }
    ref_ptr_t<ITable> bare(connection_->table(u"bare"));
    EXPECT_EQ(bare->column_count(), 0);
    EXPECT_EQ(connection_->table(u"missing"), nullptr);
    EXPECT_EQ(connection_->locator(u"missing"), nullptr);
}

TEST_F(ClientCatalogue, LocatorNamesKeyColumnsByPosition)
{
    build();
    connect();
    ref_ptr_t<ILocator> locator(connection_->locator(key_index_.c_str()));
    ASSERT_TRUE(locator);
    EXPECT_EQ(text_of(locator->name()), key_index_);
    EXPECT_EQ(locator->kind(), index_key);  // one table's columns
    ASSERT_EQ(locator->key_count(), 3);
    column_info_t info;
    ASSERT_TRUE(locator->key_info(2, info));
    EXPECT_EQ(text_of(info.name), u"COL_N2");
    EXPECT_EQ(info.type, column_double);
    EXPECT_FALSE(locator->key_info(3, info));
    EXPECT_FALSE(locator->key_info(-1, info));

    ASSERT_EQ(locator->group_count(), 1);
    EXPECT_EQ(text_of(locator->group_table(0)), u"roads");
    EXPECT_EQ(locator->group_column_count(0), 3);
    EXPECT_EQ(text_of(locator->group_column(0, 2)), u"KM");
    // Past either end: empty texts and no columns.
    EXPECT_EQ(text_of(locator->group_table(1)), u"");
    EXPECT_EQ(text_of(locator->group_alias(-1)), u"");
    EXPECT_EQ(locator->group_column_count(1), 0);
    EXPECT_EQ(text_of(locator->group_column(0, 3)), u"");
    EXPECT_EQ(text_of(locator->group_column(1, 0)), u"");

    ref_ptr_t<ILocator> spatial(connection_->locator(spatial_index_.c_str()));
    ASSERT_TRUE(spatial);
    EXPECT_EQ(spatial->kind(), index_spatial);
    EXPECT_EQ(text_of(spatial->param_text()), u"xmin=1;ymin=2;xmax=30;ymax=40;");
}

// Every item of an enumeration, by name, leaving the last item held by `item`.
std::vector<std::u16string> drain(IEnum& items, IRefCnt*& item)
{
    std::vector<std::u16string> names;
    while (items.next(item))
        names.push_back(text_of(static_cast<ITable*>(item)->name()));
    return names;
}

TEST_F(ClientCatalogue, EnumerationsHandOutItemsOnlyAfterResetAndHoldTheLastOne)
{
    build();
    connect();
    ref_ptr_t<IEnum> tables(connection_->tables(u""));
    ASSERT_TRUE(tables);
    IRefCnt* item = nullptr;
    EXPECT_FALSE(tables->next(item)) << "no item before the first reset";
    EXPECT_EQ(item, nullptr);

    tables->reset();
    std::vector<std::u16string> names = drain(*tables, item);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"bare", u"flat", u"roads"}));
    // After the end the caller keeps its reference to the last item; asking again changes nothing.
    ASSERT_NE(item, nullptr);
    IRefCnt* last = item;
    EXPECT_FALSE(tables->next(item));
    EXPECT_EQ(item, last);
    tables.reset();  // the enumeration's own references go
    EXPECT_FALSE(text_of(static_cast<ITable*>(item)->name()).empty()) << "still held by the caller";
    item->Release();

    // The tables are the connection's cached objects.
    ref_ptr_t<ITable> roads(connection_->table(u"roads"));
    ref_ptr_t<IEnum> again(connection_->tables(nullptr));
    again->reset();
    bool found = false;
    item = nullptr;
    while (again->next(item))
        found = found || item == roads.get();
    EXPECT_TRUE(found);
    item->Release();
}

TEST_F(ClientCatalogue, TwoEnumerationsShareACachedTable)
{
    build();
    connect();
    ref_ptr_t<IEnum> first(connection_->tables(u""));
    ref_ptr_t<IEnum> second(connection_->tables(u""));
    first->reset();
    second->reset();
    IRefCnt* a = nullptr;
    IRefCnt* b = nullptr;
    // Stepping both in turn: each still sees every table, in the same order.
    std::vector<IRefCnt*> seen_first;
    std::vector<IRefCnt*> seen_second;
    while (first->next(a)) {
        seen_first.push_back(a);
        ASSERT_TRUE(second->next(b));
        seen_second.push_back(b);
    }
    EXPECT_FALSE(second->next(b));
    EXPECT_EQ(seen_first.size(), 3u);
    EXPECT_EQ(seen_first, seen_second);
    first.reset();
    // The second enumeration's items are whole after the first one went.
    second->reset();
    IRefCnt* c = nullptr;
    EXPECT_EQ(drain(*second, c).size(), 3u);
    c->Release();
    a->Release();
    b->Release();
}

TEST_F(ClientCatalogue, EmptyEnumerationsEndAtOnce)
{
    connect();
    for (IEnum* made : {connection_->tables(u""), connection_->locators(u"")}) {
        ref_ptr_t<IEnum> items(made);
        items->reset();
        IRefCnt* item = nullptr;
        EXPECT_FALSE(items->next(item));
        EXPECT_EQ(item, nullptr);
        // Appending nothing adds no item.
        items->append(nullptr);
        items->reset();
        EXPECT_FALSE(items->next(item));
    }
}

// A counted item with nothing else to it.
class plain_item_t final : public counted_object_t<IRefCnt> {};

// The cursor names the next item to hand out, or none: before the first reset, after a reset of
// an empty enumeration and once it has run past the last item. An item appended while it names
// none waits for the next reset; one appended while it still names an item is handed out in turn.
TEST(Enumeration, ItemsAppendedAfterTheCursorRanOutWaitForTheNextReset)
{
    ref_ptr_t<IEnum> items(catalogue_client().new_enum());
    IRefCnt* first = new plain_item_t();
    IRefCnt* second = new plain_item_t();
    IRefCnt* third = new plain_item_t();
    IRefCnt* item = nullptr;

    items->reset();
    items->append(first);
    EXPECT_FALSE(items->next(item)) << "reset of an empty enumeration names no item";
    EXPECT_EQ(item, nullptr);

    items->reset();
    ASSERT_TRUE(items->next(item));
    EXPECT_EQ(item, first);
    items->append(second);
    EXPECT_FALSE(items->next(item)) << "the cursor ran out before the append";
    EXPECT_EQ(item, first);

    items->reset();
    ASSERT_TRUE(items->next(item));
    EXPECT_EQ(item, first);
    items->append(third);  // the cursor still names the second item
    ASSERT_TRUE(items->next(item));
    EXPECT_EQ(item, second);
    ASSERT_TRUE(items->next(item));
    EXPECT_EQ(item, third);
    EXPECT_FALSE(items->next(item));
    item->Release();
}

TEST_F(ClientCatalogue, LocatorEnumerationListsEveryIndex)
{
    build();
    connect();
    ref_ptr_t<IEnum> locators(connection_->locators(u""));
    locators->reset();
    IRefCnt* item = nullptr;
    std::vector<std::u16string> names;
    while (locators->next(item))
        names.push_back(text_of(static_cast<ILocator*>(item)->name()));
    item->Release();
    std::sort(names.begin(), names.end());
    std::vector<std::u16string> expected{key_index_, spatial_index_};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

// A preparer standing in for the statement compiler: "bad" fails to compile, anything else is a
// statement of one parameter and two result columns under handle 4242.
void test_preparer(Schema&, server_trx_t*, const char16_t* text, bool, cli_request_t& reply)
{
    if (std::u16string_view(text != nullptr ? text : u"") == u"bad") {
        reply.write_int(1);
        reply.write_string(u"Unresolved symbol:'bad'");
        return;
    }
    reply.write_int(0);
    reply.write_word(4242);
    reply.write_int(1);
    reply.write_string(u"lo");
    reply.write_int(column_double);
    reply.write_int(2);
    reply.write_string(u"NAME");
    reply.write_int(column_string);
    reply.write_string(u"$OBJECTID$");
    reply.write_int(column_int64_alt);
}

TEST_F(ClientCatalogue, PreparedStatementsRoundTripAndCompileErrorsRaise)
{
    connect();
    set_statement_preparer(&test_preparer);
    ref_ptr_t<IHQuery> query(connection_->prepare(u"towns where pop > lo", 0));
    EXPECT_EQ(raised_text([&] { connection_->prepare(u"bad", 0); }), "Unresolved symbol:'bad'");
    set_statement_preparer(nullptr);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->handle(), 4242);
    EXPECT_EQ(query->kind(), query_statement);
    EXPECT_EQ(query->param_count(), 1);
    EXPECT_EQ(text_of(query->param_name(0)), u"lo");
    ASSERT_EQ(query->column_count(), 2);
    column_info_t info;
    ASSERT_TRUE(query->column_info(1, info));
    EXPECT_EQ(info.type, column_int64_alt);
    ref_ptr_t<Connection> owner(query->connection());
    EXPECT_EQ(owner.get(), connection_.get());
    // Without a compiler the server answers with its own compile failure.
    EXPECT_EQ(raised_text([&] { connection_->prepare(u"towns", 0); }), "statement compiler not available");
}

// ---- replies written by hand ----

class HandReply : public ::testing::Test {
protected:
    HandReply() : request_(arena_list(arena_, {request_prepare, 0, 0}), nullptr, nullptr, nullptr) {}

    void name_types(const std::vector<std::pair<std::u16string, std::int32_t>>& pairs)
    {
        request_.write_int(static_cast<std::int32_t>(pairs.size()));
        for (const auto& [name, type] : pairs) {
            request_.write_string(name.c_str());
            request_.write_int(type);
        }
    }

    arena_t arena_;
    inproc_request_t request_;
};

TEST_F(HandReply, ViewAnswersFromItsDescription)
{
    request_.write_string(u"towns_view");
    request_.write_string(u"towns where pop > 1000");
    request_.write_string(u"label=Towns;");
    name_types({{u"NAME", column_string}, {u"POP", column_int}});
    name_types({{u"MIN", column_int}});
    request_.write_word(0x1234);
    request_.rewind();
    ref_ptr_t<IView> view(catalogue_client().read_view(request_));
    EXPECT_EQ(text_of(view->name()), u"towns_view");
    EXPECT_EQ(text_of(view->meta()), u"label=Towns;") << "the third text, not the query";
    EXPECT_EQ(view->kind(), query_view);
    EXPECT_EQ(view->handle(), 0x1234);
    ASSERT_EQ(view->column_count(), 2);
    column_info_t info;
    ASSERT_TRUE(view->column_info_by_name(u"POP", info));
    EXPECT_EQ(info.type, column_int);
    EXPECT_FALSE(view->column_info(2, info));
    EXPECT_FALSE(view->set_columns(0, nullptr));
    EXPECT_EQ(view->param_count(), 1);
    EXPECT_EQ(view->param_type(0), column_int);
    EXPECT_EQ(text_of(view->param_name(0)), u"MIN");
    // Past the end the view answers nothing instead of raising.
    EXPECT_EQ(view->param_type(1), 0);
    EXPECT_EQ(text_of(view->param_name(1)), u"");
    EXPECT_EQ(raised_text([&] { view->check_param_type(7, column_blob); }), "(nothing raised)");
    EXPECT_EQ(raised_text([&] { view->execute(nullptr); }), "Statement record sets are not available");
}

TEST_F(HandReply, PreparedStatementKeepsShortNamesAndRaisesPastItsParameters)
{
    Connection* connection = new Connection();
    const std::u16string long_name(100, u'p');
    request_.write_int(0);
    request_.write_word(77);
    name_types({{long_name, column_double}});
    name_types({{u"X", column_int64}});
    request_.rewind();
    ref_ptr_t<IHQuery> query(catalogue_client().read_prepared(*connection, request_));
    connection->Release();  // the statement holds its own reference
    EXPECT_EQ(query->kind(), query_statement);
    EXPECT_EQ(query->handle(), 77);
    EXPECT_EQ(text_of(query->param_name(0)), long_name.substr(0, 63));
    EXPECT_EQ(query->param_type(0), column_double);
    EXPECT_EQ(raised_text([&] { query->param_type(1); }), "Unknown parameter");
    EXPECT_EQ(raised_text([&] { query->param_name(1); }), "Unknown parameter");
    EXPECT_EQ(raised_text([&] { query->param_type(-1); }), "Unknown parameter");
    EXPECT_EQ(raised_text([&] { query->execute(nullptr); }), "Statement record sets are not available");
    column_info_t info;
    ASSERT_TRUE(query->column_info(0, info));
    EXPECT_EQ(text_of(info.name), u"X");
    EXPECT_FALSE(query->column_info_by_name(u"X", info)) << "a statement does not look names up";
    EXPECT_FALSE(query->set_columns(0, nullptr));
    ref_ptr_t<Connection> owner(query->connection());
    EXPECT_EQ(owner.get(), connection);
}

// The error is raised as its UTF-8 text; one longer than an engine error holds (127 bytes) is
// cut after the last whole character that fits, never inside one.
TEST_F(HandReply, PreparedStatementRaisesTheServersCompileError)
{
    // `prefix` followed by `times` copies of `piece`.
    const auto repeated = [](auto prefix, auto piece, int times) {
        for (int i = 0; i < times; ++i)
            prefix += piece;
        return prefix;
    };
    struct case_t {
        std::u16string sent;
        std::string raised;
    };
    const case_t cases[] = {
        {u"Unresolved symbol:'frob'", "Unresolved symbol:'frob'"},
        // 300 one-byte characters: the first 127.
        {repeated(std::u16string(), u'x', 300), repeated(std::string(), 'x', 127)},
        // Two-byte characters: 63 of them (126 bytes), not 63 and a half.
        {repeated(std::u16string(), u'\u00e9', 120), repeated(std::string(), "\xc3\xa9", 63)},
        // Three bytes each: 42 (126 bytes); after one ASCII byte, still 42 (127 bytes).
        {repeated(std::u16string(), u'\u20ac', 60), repeated(std::string(), "\xe2\x82\xac", 42)},
        {repeated(std::u16string(u"a"), u'\u20ac', 60), repeated(std::string("a"), "\xe2\x82\xac", 42)},
        // Four bytes each (a surrogate pair in the reply): 31 (124 bytes).
        {repeated(std::u16string(), u"\U0001F600", 40), repeated(std::string(), "\xf0\x9f\x98\x80", 31)},
    };
    for (const case_t& c : cases) {
        arena_t arena;
        inproc_request_t reply(arena_list(arena, {request_prepare, 0, 0}), nullptr, nullptr, nullptr);
        Connection* connection = new Connection();
        reply.write_int(1);
        reply.write_string(c.sent.c_str());
        reply.rewind();
        EXPECT_EQ(raised_text([&] { catalogue_client().read_prepared(*connection, reply); }), c.raised)
            << c.raised.size() << " bytes expected";
        connection->Release();
    }
}

// Parameter and column names are kept to their first 63 UTF-16 units; a surrogate pair the
// limit falls inside is left out whole instead of leaving half a character.
TEST_F(HandReply, PreparedStatementNamesAreCutAfterTheirLastWholeCharacter)
{
    const auto units = [](char16_t unit, int times) { return std::u16string(static_cast<std::size_t>(times), unit); };
    const std::u16string pair = u"\U0001F600";
    struct case_t {
        std::u16string sent;
        std::u16string kept;
    };
    const case_t cases[] = {
        {u"", u""},
        {u"LO", u"LO"},
        {units(u'p', 63), units(u'p', 63)},
        {units(u'p', 64), units(u'p', 63)},
        {units(u'p', 100), units(u'p', 63)},
        // The pair takes units 62 and 63: only its first half fits, so neither is kept.
        {units(u'p', 62) + pair + u"q", units(u'p', 62)},
        // The pair takes units 61 and 62: it fits whole.
        {units(u'p', 61) + pair + u"qq", units(u'p', 61) + pair},
        {units(u'p', 61) + pair, units(u'p', 61) + pair},
        // The first and the last high halves are both cut off whole; the unit just below the
        // surrogates is a character of its own, and a low half ends a pair that is kept.
        {units(u'p', 62) + u"\U00010000q", units(u'p', 62)},
        {units(u'p', 62) + u"\U0010FFFFq", units(u'p', 62)},
        {units(u'p', 62) + u"\uD7FFq", units(u'p', 62) + u"\uD7FF"},
        {units(u'p', 61) + u"\U00010000q", units(u'p', 61) + u"\U00010000"},
        {units(u'\u00e9', 1) + units(u'\u20ac', 80), units(u'\u00e9', 1) + units(u'\u20ac', 62)},
        // A name that was not cut keeps every unit, even a lone high half at its end.
        {u"ab\xD800", u"ab\xD800"},
        {units(u'p', 62) + u"\xD800", units(u'p', 62) + u"\xD800"},
        {units(u'p', 62) + u"\xD800\xD800", units(u'p', 62)},
    };
    for (const case_t& c : cases) {
        arena_t arena;
        inproc_request_t reply(arena_list(arena, {request_prepare, 0, 0}), nullptr, nullptr, nullptr);
        Connection* connection = new Connection();
        reply.write_int(0);
        reply.write_word(5);
        reply.write_int(1);
        reply.write_string(c.sent.c_str());
        reply.write_int(column_int);
        reply.write_int(1);
        reply.write_string(c.sent.c_str());
        reply.write_int(column_string);
        reply.rewind();
        ref_ptr_t<IHQuery> query(catalogue_client().read_prepared(*connection, reply));
        connection->Release();
        EXPECT_EQ(text_of(query->param_name(0)), c.kept) << c.sent.size() << " units sent";
        EXPECT_EQ(query->param_type(0), column_int) << "the type after a cut name is still read in its place";
        column_info_t info;
        ASSERT_TRUE(query->column_info(0, info));
        EXPECT_EQ(text_of(info.name), c.kept) << c.sent.size() << " units sent";
        EXPECT_EQ(info.type, column_string);
    }
}

// A connection's reference count, read by taking and dropping one.
std::int32_t references(Connection* connection)
{
    connection->AddRef();
    return connection->Release();
}

// One value of a reply written by hand.
struct reply_value_t {
    enum kind_t { int_value, word_value, double_value, text_value } kind;
    double number = 0;
    std::u16string text;
};
reply_value_t I(std::int32_t v) { return {reply_value_t::int_value, static_cast<double>(v), {}}; }
reply_value_t W(std::uint32_t v) { return {reply_value_t::word_value, static_cast<double>(v), {}}; }
reply_value_t D(double v) { return {reply_value_t::double_value, v, {}}; }
reply_value_t S(const char16_t* v) { return {reply_value_t::text_value, 0, v}; }

void write_values(inproc_request_t& reply, const std::vector<reply_value_t>& values)
{
    for (const reply_value_t& v : values) {
        switch (v.kind) {
        case reply_value_t::int_value: reply.write_int(static_cast<std::int32_t>(v.number)); break;
        case reply_value_t::word_value: reply.write_word(static_cast<std::uint32_t>(v.number)); break;
        case reply_value_t::double_value: reply.write_double(v.number); break;
        case reply_value_t::text_value: reply.write_string(v.text.c_str()); break;
        }
    }
}

// Tables, locators and views hold one reference to the connection they are given: a new one
// is taken before the old one goes, so giving an object the connection it already holds (even
// as the last reference) keeps it alive; the object's end drops its reference.
TEST_F(HandReply, ObjectsHoldOneReferenceToTheirConnection)
{
    struct kind_t {
        const char* what;
        std::vector<reply_value_t> reply;
        std::function<IRefCnt*(cli_request_t&)> read;
        std::function<void(IRefCnt*, Connection*)> set;
        std::function<Connection*(IRefCnt*)> owner;  // with a reference for the caller; none for locators
    };
    const kind_t kinds[] = {
        {"table", {S(u"t"), S(u""), I(0), I(0)},
         [](cli_request_t& r) -> IRefCnt* { return catalogue_client().read_table(r); },
         [](IRefCnt* o, Connection* c) { static_cast<ITable*>(o)->set_connection(c); },
         [](IRefCnt* o) {
             Connection* c = static_cast<ITable*>(o)->connection();  // borrowed
             if (c != nullptr)
                 c->AddRef();
             return c;
         }},
        {"locator", {I(1), S(u"i"), S(u""), I(0), I(0)},
         [](cli_request_t& r) -> IRefCnt* { return catalogue_client().read_locator(r); },
         [](IRefCnt* o, Connection* c) { static_cast<ILocator*>(o)->set_connection(c); }, nullptr},
        {"view", {S(u"v"), S(u"q"), S(u"m"), I(0), I(0), W(3)},
         [](cli_request_t& r) -> IRefCnt* { return catalogue_client().read_view(r); },
         [](IRefCnt* o, Connection* c) { static_cast<IView*>(o)->set_connection(c); },
         [](IRefCnt* o) { return static_cast<IView*>(o)->connection(); }},
    };
    for (const kind_t& k : kinds) {
        SCOPED_TRACE(k.what);
        arena_t arena;
        inproc_request_t reply(arena_list(arena, {request_prepare, 0, 0}), nullptr, nullptr, nullptr);
        write_values(reply, k.reply);
        reply.rewind();
        IRefCnt* object = k.read(reply);
        ASSERT_NE(object, nullptr);
        Connection* a = new Connection();
        Connection* b = new Connection();
        const auto owner_is = [&](Connection* expected) {
            if (!k.owner)
                return;
            Connection* got = k.owner(object);
            EXPECT_EQ(got, expected);
            if (got != nullptr)
                got->Release();
        };
        owner_is(nullptr);

        k.set(object, a);
        EXPECT_EQ(references(a), 2);
        owner_is(a);
        k.set(object, b);
        EXPECT_EQ(references(a), 1) << "the earlier connection is released";
        EXPECT_EQ(references(b), 2);
        owner_is(b);
        b->Release();  // the object's is now b's only reference
        k.set(object, b);
        EXPECT_EQ(references(b), 1) << "the same connection again keeps it alive and counted once";
        owner_is(b);
        b->AddRef();
        k.set(object, nullptr);
        EXPECT_EQ(references(b), 1);
        owner_is(nullptr);
        k.set(object, a);
        EXPECT_EQ(object->Release(), 0);
        EXPECT_EQ(references(a), 1) << "the object's end drops its reference";
        a->Release();
        b->Release();
    }
}

// Whole descriptions, written value by value in the order the server sends them, are read
// into the right fields; cut short at any byte, each is refused as damaged (never half read).
// Only a table whose four extent values are all 0 has no box; a zero on one or two sides (a
// table touching the axes) is an ordinary extent.
TEST_F(HandReply, ExtentIsEmptyOnlyWhenAllFourValuesAreZero)
{
    struct case_t {
        double xmin, ymin, xmax, ymax;
        std::int32_t state;
    };
    const case_t cases[] = {
        {0, 0, 0, 0, ravel::bbox_t::empty},       {0, 1, 2, 3, ravel::bbox_t::finite},
        {0, 0, 5, 5, ravel::bbox_t::finite},      {-5, -5, 0, 0, ravel::bbox_t::finite},
        {-5, -4, -1, 0, ravel::bbox_t::finite},   {1, 2, 3, 4, ravel::bbox_t::finite},
    };
    for (const case_t& c : cases) {
        arena_t arena;
        inproc_request_t reply(arena_list(arena, {request_table_by_name, 0, 0}), nullptr, nullptr, nullptr);
        write_values(reply, {S(u"roads"), S(u""), I(1), S(u"GEOM"), I(column_shape), S(u""), D(c.xmin), D(c.ymin),
                             D(c.xmax), D(c.ymax), I(0)});
        reply.rewind();
        ref_ptr_t<ITable> table(catalogue_client().read_table(reply));
        ravel::bbox_t box;
        ASSERT_TRUE(table->extent(box));
        EXPECT_EQ(box.state, c.state) << c.xmin << " " << c.ymin << " " << c.xmax << " " << c.ymax;
    }
}

TEST_F(HandReply, DescriptionsCutAnywhereAreRefused)
{
    struct case_t {
        const char* what;
        std::vector<reply_value_t> reply;
        // Reads the reply and checks what it describes.
        std::function<void(cli_request_t&)> read_and_check;
        // What reading the whole reply raises.
        const char* whole_raises = "(nothing raised)";
    };
    // Reads a prepare reply with a connection of its own.
    const auto read_prepared = [](cli_request_t& r, const std::function<void(IHQuery&)>& check) {
        ref_ptr_t<Connection> connection(new Connection());
        ref_ptr_t<IHQuery> query(catalogue_client().read_prepared(*connection, r));
        check(*query);
    };
    const case_t cases[] = {
        {"table",
         {S(u"roads"), S(u"owner=city;"), I(2), S(u"NAME"), I(column_string), S(u"alias=Name;"), S(u"GEOM"),
          I(column_shape), S(u""), D(-1.5), D(2.25), D(3.5), D(40), I(1), I(index_spatial), I(column_shape),
          S(u"IDX_1"), S(u"roads"), S(u"GEOM"), S(u"xmin=0;")},
         [](cli_request_t& r) {
             ref_ptr_t<ITable> t(catalogue_client().read_table(r));
             EXPECT_EQ(text_of(t->name()), u"roads");
             EXPECT_EQ(text_of(t->text()), u"owner=city;");
             ASSERT_EQ(t->column_count(), 2);
             column_info_t c;
             ASSERT_TRUE(t->column_info(1, c));
             EXPECT_EQ(text_of(c.name), u"GEOM");
             EXPECT_EQ(c.type, column_shape);
             ASSERT_TRUE(t->column_info(0, c));
             EXPECT_EQ(text_of(c.text), u"alias=Name;");
             ravel::bbox_t box;
             t->extent(box);
             EXPECT_EQ(box.state, ravel::bbox_t::finite);
             EXPECT_EQ(box.xmin, -1.5);
             EXPECT_EQ(box.ymin, 2.25);
             EXPECT_EQ(box.xmax, 3.5);
             EXPECT_EQ(box.ymax, 40);
             index_info_t i;
             ASSERT_TRUE(t->index_info(0, i));
             EXPECT_EQ(i.kind, index_spatial);
             EXPECT_EQ(i.number, 0);
             EXPECT_EQ(i.column_type, column_shape);
             EXPECT_EQ(text_of(i.index_name), u"IDX_1");
             EXPECT_EQ(text_of(i.table_name), u"roads");
             EXPECT_EQ(text_of(i.column_name), u"GEOM");
             EXPECT_EQ(text_of(i.param_text), u"xmin=0;");
         }},
        {"locator",
         {I(index_key), S(u"IDX_2"), S(u"unique=1;"), I(2), I(column_string), I(column_double), I(2), S(u"roads"),
          S(u"r"), I(1), S(u"NAME"), S(u"towns"), S(u"t"), I(2), S(u"POP"), S(u"AREA")},
         [](cli_request_t& r) {
             ref_ptr_t<ILocator> l(catalogue_client().read_locator(r));
             EXPECT_EQ(l->kind(), index_key);
             EXPECT_EQ(text_of(l->name()), u"IDX_2");
             EXPECT_EQ(text_of(l->param_text()), u"unique=1;");
             ASSERT_EQ(l->key_count(), 2);
             column_info_t c;
             ASSERT_TRUE(l->key_info(1, c));
             EXPECT_EQ(text_of(c.name), u"COL_N1");
             EXPECT_EQ(c.type, column_double);
             c.nullable = true;
             c.text = ravel::str_t(u"left over");
             ASSERT_TRUE(l->key_info(0, c));
             EXPECT_EQ(text_of(c.name), u"COL_N0");
             EXPECT_EQ(c.type, column_string);
             EXPECT_FALSE(c.nullable) << "a key column is never null";
             EXPECT_EQ(text_of(c.text), u"") << "key columns carry no text";
             ASSERT_EQ(l->group_count(), 2);
             EXPECT_EQ(text_of(l->group_table(1)), u"towns");
             EXPECT_EQ(text_of(l->group_alias(1)), u"t");
             EXPECT_EQ(text_of(l->group_alias(0)), u"r");
             ASSERT_EQ(l->group_column_count(1), 2);
             EXPECT_EQ(text_of(l->group_column(1, 1)), u"AREA");
             EXPECT_EQ(text_of(l->group_column(0, 0)), u"NAME");
             EXPECT_EQ(text_of(l->group_column(0, 1)), u"");
         }},
        {"view",
         {S(u"big_towns"), S(u"towns where pop > :lo"), S(u"label=Big;"), I(1), S(u"NAME"), I(column_string), I(1),
          S(u"lo"), I(column_int), W(0x0A0B0C0D)},
         [](cli_request_t& r) {
             ref_ptr_t<IView> v(catalogue_client().read_view(r));
             EXPECT_EQ(text_of(v->name()), u"big_towns");
             EXPECT_EQ(text_of(v->meta()), u"label=Big;");
             EXPECT_EQ(v->handle(), 0x0A0B0C0D);
             EXPECT_EQ(text_of(v->param_name(0)), u"lo");
             column_info_t c;
             ASSERT_TRUE(v->column_info(0, c));
             EXPECT_EQ(text_of(c.name), u"NAME");
         }},
        {"prepared statement",
         {I(0), W(99), I(1), S(u"lo"), I(column_double), I(1), S(u"NAME"), I(column_string)},
         [&](cli_request_t& r) {
             read_prepared(r, [](IHQuery& q) {
                 EXPECT_EQ(q.handle(), 99);
                 EXPECT_EQ(q.param_type(0), column_double);
                 column_info_t c;
                 ASSERT_TRUE(q.column_info(0, c));
                 EXPECT_EQ(c.type, column_string);
             });
         }},
        {"compile error", {I(1), S(u"Unresolved symbol:'x'")},
         [&](cli_request_t& r) { read_prepared(r, [](IHQuery&) {}); }, "Unresolved symbol:'x'"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        arena_t arena;
        inproc_request_t whole(arena_list(arena, {request_prepare, 0, 0}), nullptr, nullptr, nullptr);
        write_values(whole, c.reply);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(whole.reply().size()));
        whole.reply().copy_out(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        whole.rewind();
        EXPECT_EQ(raised_text([&] { c.read_and_check(whole); }), c.whole_raises);
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            inproc_request_t part(arena_list(arena, {request_prepare, 0, 0}), nullptr, nullptr, nullptr);
            part.write_raw(bytes.data(), static_cast<std::uint32_t>(cut));
            part.rewind();
            // Whatever a cut reply is read as, it never reaches the checks: reading raises.
            EXPECT_EQ(raised_text([&] { c.read_and_check(part); }), "Catalogue reply could not be read")
                << "cut at " << cut;
        }
    }
}

TEST_F(HandReply, DamagedDescriptionsAreRefused)
{
    struct case_t {
        const char* what;
        std::function<void(inproc_request_t&)> write;
        std::function<void(cli_request_t&)> read;
    };
    const case_t cases[] = {
        {"table ending after its columns",
         [](inproc_request_t& r) {
             r.write_string(u"t");
             r.write_string(u"");
             r.write_int(1);
             r.write_string(u"c");
             r.write_int(column_int);
             r.write_string(u"");
         },
         [](cli_request_t& r) { catalogue_client().read_table(r); }},
        {"table with a negative column count",
         [](inproc_request_t& r) {
             r.write_string(u"t");
             r.write_string(u"");
             r.write_int(-3);
             r.write_int(0);
         },
         [](cli_request_t& r) { catalogue_client().read_table(r); }},
        {"locator with a huge key count",
         [](inproc_request_t& r) {
             r.write_int(1);
             r.write_string(u"i");
             r.write_string(u"");
             r.write_int(2000000000);
             r.write_int(column_int);
         },
         [](cli_request_t& r) { catalogue_client().read_locator(r); }},
        {"view without its handle",
         [](inproc_request_t& r) {
             r.write_string(u"v");
             r.write_string(u"q");
             r.write_string(u"m");
             r.write_int(0);
             r.write_int(0);
         },
         [](cli_request_t& r) { catalogue_client().read_view(r); }},
    };
    for (const case_t& c : cases) {
        arena_t arena;
        inproc_request_t request(arena_list(arena, {request_prepare, 0, 0}), nullptr, nullptr, nullptr);
        c.write(request);
        request.rewind();
        EXPECT_EQ(raised_text([&] { c.read(request); }), "Catalogue reply could not be read") << c.what;
    }
}

class ClientConnection : public client_test::ClientTest {};

// A connection opened again without a close ends its session and forgets the tables it cached
// from the first database: the second database's table of the same name, with a column of
// another type, is described and read as that database holds it.
TEST_F(ClientConnection, OpenedAgainWithoutACloseForgetsTheFirstDatabasesTables)
{
    const column_info_t numbers[] = {column(u"v", column_int)};
    schema_->create_table(nullptr, u"t", 1, numbers, nullptr);
    reopen(schema_);
    const std::u16string other_file = path("other.kvd");
    auto other_params = params(other_file, 2);
    auto other = std::make_unique<Schema>(other_params);
    const column_info_t texts[] = {column(u"v", column_string)};
    TableDef* t = other->create_table(nullptr, u"t", 1, texts, nullptr);
    t->next_object_id();
    t->next_object_id();
    query_test::write_column(*other, *t, 0, {1}, {query_test::text(u"hello")});
    other->checkpoint();
    other.reset();
    other_params = params(other_file, 2);
    other = std::make_unique<Schema>(other_params);

    connect();
    const std::uint32_t first_session = connection_->session_handle();
    ref_ptr_t<ITable> first(connection_->table(u"t"));
    ASSERT_TRUE(first);
    ASSERT_EQ(raised_text([&] { connection_->open(ravel::str_t(other_file.c_str())); }), "(nothing raised)");
    EXPECT_EQ(schema_->session_of(first_session), nullptr) << "the first session ended";
    ref_ptr_t<ITable> second(connection_->table(u"t"));
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    column_info_t info;
    ASSERT_TRUE(second->column_info(0, info));
    EXPECT_EQ(info.type, column_string);
    ref_ptr_t<IQuery> query(second->new_select());
    ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->execute(false));
    EXPECT_TRUE(*rows->value(1) == kvd_variant_t(ravel::str_t(u"hello")));
    rows.reset();
    query.reset();
    connection_->close();
}

// The request protocol's three steps: a request is made by the send, carries the values written
// into it afterwards, and reaches the server only at its end. A delete's object id written
// between the two is read by the server, whose write then fails honestly.
TEST_F(ClientConnection, ValuesWrittenBetweenSendAndEndReachTheServer)
{
    const column_info_t columns[] = {column(u"v", column_int)};
    schema_->create_table(nullptr, u"t", 1, columns, nullptr);
    reopen(schema_);
    connect();
    ref_ptr_t<ITable> table(connection_->table(u"t"));
    ASSERT_TRUE(table);
    Trx* trx = connection_->begin_transaction();
    ref_ptr_t<IQuery> query(table->new_delete_query());
    ref_ptr_t<IRecordSet> rows(query->execute(trx));
    ASSERT_TRUE(rows);
    const std::uint32_t cursor = static_cast<ExtWriteRecordSet*>(rows.get())->cursor_handle();
    ASSERT_NE(cursor, 0u);
    arena_t arena;
    const item_t* list = arena_list(arena, {request_first_rows, arena.box_int(static_cast<std::int32_t>(connection_->session_handle())),
                                            arena.box_int(static_cast<std::int32_t>(trx->handle())),
                                            arena.box_int(static_cast<std::int32_t>(cursor)), 1, 0});
    cli_request_t* request = nullptr;
    ASSERT_EQ(raised_text([&] { request = connection_->send_request(list); }), "(nothing raised)");
    ASSERT_NE(request, nullptr);
    request->write_int64(1);
    EXPECT_EQ(raised_text([&] { connection_->end_request(request); }), "delete from t failed");
    EXPECT_TRUE(connection_->free_request(request));
    EXPECT_EQ(request, nullptr);
    rows.reset();
    query.reset();
    EXPECT_TRUE(connection_->rollback(trx));
    trx->Release();
}

}  // namespace

namespace {

// A connection whose users all let go without closing it is destroyed, although the tables of
// its cache hold it: its session ends on the server (and with it anything the session still
// holds open), whichever is released last, the connection, a table or an enumeration of them.
// A table still held keeps its connection open and usable.
TEST_F(ClientConnection, ReleasedWithoutACloseItEndsOnceNothingButItsCacheHoldsIt)
{
    const column_info_t numbers[] = {column(u"v", column_int)};
    schema_->create_table(nullptr, u"t", 1, numbers, nullptr);
    schema_->create_table(nullptr, u"u", 1, numbers, nullptr);
    enum class last_t { connection, table, enumeration };
    for (const last_t last : {last_t::connection, last_t::table, last_t::enumeration}) {
        SCOPED_TRACE(static_cast<int>(last));
        auto* c = new Connection();
        ASSERT_EQ(raised_text([&] { c->open(ravel::str_t(file_.c_str())); }), "(nothing raised)");
        ITable* t = c->table(u"t");
        ASSERT_NE(t, nullptr);
        IEnum* all = c->tables(u"");
        ASSERT_NE(all, nullptr);
        EXPECT_EQ(c->cached_table_count(), 2u);
        if (last != last_t::enumeration)
            all->Release();
        if (last != last_t::table)
            t->Release();
        c->Release();
        if (last == last_t::table) {
            EXPECT_EQ(schema_->session_count(), 1u) << "a table still held keeps its connection";
            ref_ptr_t<IQuery> query(t->new_select());
            ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
            EXPECT_TRUE(rows);
            rows.reset();
            query.reset();
            t->Release();
        }
        if (last == last_t::enumeration) {
            EXPECT_EQ(schema_->session_count(), 1u);
            all->Release();
        }
        EXPECT_EQ(schema_->session_count(), 0u) << "the released connection is still open";
    }
}

}  // namespace
