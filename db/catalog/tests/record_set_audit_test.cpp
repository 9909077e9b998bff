// Second look at the select record sets and the value conversions they share: what a select by
// extent or by ids does when it is executed again in the middle of its rows, shapes and rasters
// given as parameters, and the request lists a client select record set sends.
#include "client_test_support.h"
#include "query_test_support.h"

#include "db/catalog/server_cursor.h"
#include "db/catalog/value_conversion.h"
#include "db/engine/interface_registry.h"
#include "db/engine/request.h"
#include "db/engine/server_interface.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"
#include "db/runtime/request_items.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

using names_t = std::vector<std::u16string>;
// A row as ($OBJECTID$, n), or nothing at the end.
using row_seen_t = std::optional<std::pair<std::int64_t, std::int32_t>>;

class RecordSetAudit : public query_test::QueryTest {
protected:
    void TearDown() override
    {
        schema_.reset();
        QueryTest::TearDown();
    }

    // A "points" table whose column "n" holds 3 times each id, with a spatial index naming
    // `ids`, each in a cell of its own inside (0, 0)-(100, 100); the schema is then reopened.
    void build_points(const std::vector<std::int64_t>& ids)
    {
        schema_ = open();
        std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
        for (const std::int64_t id : ids) {
            // Keys in the reverse order of the ids, so that the index hands them out unsorted.
            spatial_key_t key{};
            const auto cell = static_cast<std::int32_t>(90 - id);
            key.set_from_grid(cell, cell, cell, cell);
            entries.emplace_back(key, id);
        }
        query_test::write_points(*schema_, entries);
        reopen(schema_);
    }

    // Executes (first) or fetches from the cursor: the row as the client reads it.
    row_seen_t row(RSetSelect& cursor, bool first)
    {
        const item_t* list = arena_list(arena_, {request_first_rows, 0, 0, 1, 0, 0});
        inproc_request_t r(list, nullptr, nullptr, nullptr);
        const std::int32_t more = query_test::select_step(cursor, r, first);
        if (more == 0)
            return std::nullopt;
        EXPECT_EQ(more, 1);
        kvd_variant_t id;
        kvd_variant_t n;
        read_row_value(r, column_int64_alt, id);
        read_row_value(r, column_int, n);
        return std::make_pair(id.Get<std::int64_t>(), n.Get<std::int32_t>());
    }

    // A cursor as the dispatcher makes it: on the heap, registered with the schema, which
    // destroys it when it closes.
    template <class Cursor, class... Args> Cursor& make(Args&&... args)
    {
        return *new Cursor(*schema_, nullptr, std::forward<Args>(args)...);
    }

    static row_seen_t seen(std::int64_t id) { return std::make_pair(id, static_cast<std::int32_t>(id * 3)); }

    std::unique_ptr<Schema> schema_;
    arena_t arena_;
};

// Executed again, a select by extent or by ids goes on with its next id (neither its batch nor
// its position starts over), and a select that reached its end stays there. The id after the
// second execute follows the one before it: the columns were let go meanwhile, so the walk
// seeks it rather than stepping on from nowhere.
TEST_F(RecordSetAudit, SelectsByExtentAndByIdsExecutedAgainGoOnWithTheirNextId)
{
    build_points({1, 2, 3, 5, 6, 7});
    ravel::bbox_t window;
    window.state = ravel::bbox_t::finite;
    window.xmin = window.ymin = 0;
    window.xmax = window.ymax = 100;
    auto& extent = make<RSetSelectExtent>(u"points", names_t{u"$OBJECTID$", u"n"}, window);
    EXPECT_EQ(row(extent, true), seen(1));
    EXPECT_EQ(row(extent, false), seen(2));
    EXPECT_EQ(row(extent, true), seen(3));
    EXPECT_EQ(row(extent, false), seen(5));
    EXPECT_EQ(row(extent, true), seen(6));
    EXPECT_EQ(row(extent, false), seen(7));
    EXPECT_EQ(row(extent, false), std::nullopt);
    EXPECT_EQ(row(extent, true), std::nullopt);

    auto& ids = make<RSetSelectIDs>(u"points", names_t{u"$OBJECTID$", u"n"}, std::vector<std::int64_t>{6, 2, 3, 5});
    EXPECT_EQ(row(ids, true), seen(6));
    EXPECT_EQ(row(ids, true), seen(2));
    EXPECT_EQ(row(ids, false), seen(3));
    EXPECT_EQ(row(ids, true), seen(5));
    EXPECT_EQ(row(ids, false), std::nullopt);
    EXPECT_EQ(row(ids, true), std::nullopt);
}

// Shapes and rasters given as parameters reach the server as the values given, of variant types
// 7 and 11, and as the objects of insert cells; given as another type they are refused with
// nothing written.
TEST(RecordSetAuditValues, ShapeAndRasterParametersTravelAsTheirValues)
{
    const ravel::shp_t shape = kvd::testing::make_test_shape(3, {{{1, 2}, {3.5, -4}}, {{10, 20}, {30, 40}}});
    const raster_t raster = *query_test::raster(3, 2, 5).raster;
    const std::uint8_t byte_values[] = {1, 2, 3};
    const ravel::blob_t blob(byte_values, sizeof byte_values);
    struct {
        const char* what;
        std::int32_t column;
        kvd_variant_t value;
        bool travels;
    } const cases[] = {
        {"shape", column_shape, kvd_variant_t(shape), true},
        {"raster", column_raster, kvd_variant_t(raster), true},
        {"shape as blob", column_shape, kvd_variant_t(blob), false},
        {"raster as shape", column_raster, kvd_variant_t(shape), false},
        {"blob as raster", column_blob, kvd_variant_t(raster), false},
        {"string as shape", column_string, kvd_variant_t(shape), false},
    };
    arena_t arena;
    const item_t* list = arena_list(arena, {request_first_rows, 0, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool as_cell : {false, true}) {
            inproc_request_t r(list, nullptr, nullptr, nullptr);
            EXPECT_EQ(write_param_value(r, c.column, c.value), c.travels);
            r.write_int(77);  // a sentinel behind the value
            r.rewind();
            kvd_variant_t read(std::int32_t{-1});
            if (as_cell) {
                param_cell_t cell;
                read_param_cell(r, c.column, cell);
                EXPECT_EQ(cell.null, !c.travels);
                read = cell.object;
            } else {
                read_variant_value(r, c.column, read);
            }
            if (!c.travels)
                continue;  // nothing was written: the sentinel stood in the value's place
            ASSERT_EQ(read.type(), c.value.type());
            if (c.column == column_shape)
                EXPECT_TRUE(read.Get<ravel::shp_t>() == shape);
            else
                EXPECT_TRUE(read.Get<raster_t>() == raster);
            std::int32_t sentinel = 0;
            EXPECT_TRUE(r.read_int(sentinel));
            EXPECT_EQ(sentinel, 77);
        }
    }
}

// ---- the request lists of a client select record set ----

// A stand-in server that notes every request list it gets as text and answers what a select
// needs: request 7 from the schema, a transaction, cursor 9, one row, then the end.
namespace stand_in {

constexpr const char16_t* name = u"record-set-audit";
constexpr std::uint32_t session = 41;
constexpr std::uint32_t transaction = 77;
constexpr std::uint32_t cursor = 9;

Schema* schema = nullptr;
std::vector<std::string> lists;

// An item as text: an integer as it stands (immediate or boxed), a "text", a {list}, a 64-bit
// cell as L and 16 hex digits, a pair as (first,second).
std::string text_of(item_t item)
{
    if (item >= immediate_int_min && item <= immediate_int_max)
        return std::to_string(item);
    const void* payload = reinterpret_cast<const void*>(item);
    char buffer[40];
    switch (tagged_tag(payload)) {
    case tag_int: return std::to_string(unbox_int(item));
    case tag_int64:
        std::snprintf(buffer, sizeof buffer, "L%016llx",
                      static_cast<unsigned long long>(*static_cast<const std::uint64_t*>(payload)));
        return buffer;
    case tag_pair: {
        const auto* pair = static_cast<const word_pair_t*>(payload);
        return "(" + std::to_string(pair->first) + "," + std::to_string(pair->second) + ")";
    }
    case tag_wide_string: {
        std::string out = "\"";
        for (const auto* unit = static_cast<const char16_t*>(payload); *unit != 0; ++unit)
            out += static_cast<char>(*unit);
        return out + "\"";
    }
    case tag_list: {
        const auto* list = static_cast<const item_t*>(payload);
        std::string out = "{";
        for (std::size_t i = 0; i < tagged_list_count(list); ++i)
            out += (i == 0 ? "" : ", ") + text_of(list[i]);
        return out + "}";
    }
    default: return "?";
    }
}

bool dispatch(server_instance_t&, cli_request_t& request)
{
    const std::int32_t code = request.code();
    if (code != request_connect && code != request_disconnect && code != request_table_by_name)
        lists.push_back(text_of(reinterpret_cast<item_t>(request.list())));
    switch (code) {
    case request_connect: request.write_word(session); break;
    case request_table_by_name: schema->describe_table(request_item_text(request.list(), 3), request); break;
    case request_begin_trx: request.write_word(transaction); break;
    case request_select:
    case request_select_extent:
    case request_select_ids: request.write_word(cursor); break;
    case request_first_rows:
        request.write_int(1);
        request.write_int64(5);
        request.write_int(15);
        break;
    case request_next_rows: request.write_int(0); break;
    default: break;
    }
    request.rewind();
    return true;
}

}  // namespace stand_in

class RecordSetRequests : public client_test::StandInServerTest {
protected:
    void SetUp() override
    {
        StandInServerTest::SetUp();
        register_server<&stand_in::dispatch>(stand_in::name);
        stand_in::schema = schema_.get();
        stand_in::lists.clear();
    }
    void TearDown() override
    {
        stand_in::schema = nullptr;
        StandInServerTest::TearDown();
    }
};

// Every request of a select record set, item by item as the client builds it: the open request
// of a plain select (12), by extent (13: item 6 the spatial index's name, item 7 the corners as
// double bit patterns) and by ids (14: item 8 the count, item 9 (low, high) pairs), then first
// row (15), next row (16) and close (17), each after the session and transaction handles.
TEST_F(RecordSetRequests, EachRequestCarriesTheItemsOfItsCode)
{
    const column_info_t columns[] = {column(u"n", column_int), column(u"geom", column_shape)};
    schema_->create_table(nullptr, u"points", 2, columns, nullptr);
    MultiIndexDef* index = schema_->create_index(nullptr, u"points", 1, columns + 1,
                                                 u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=1000;");
    const std::u16string wide_index_name(index->name());
    const std::string index_name(wide_index_name.begin(), wide_index_name.end());
    ref_ptr_t<Connection> connection(new Connection());
    ASSERT_EQ(raised_text([&] { connection->open(ravel::str_t(stand_in::name)); }), "(nothing raised)");
    ref_ptr_t<ITable> table(connection->table(u"points"));
    ASSERT_TRUE(table);
    ref_ptr_t<Trx> trx(connection->begin_transaction());
    ASSERT_TRUE(trx);

    ravel::bbox_t extent;
    extent.state = ravel::bbox_t::finite;
    extent.xmin = -2;
    extent.ymin = 0.5;
    extent.xmax = 100.25;
    extent.ymax = 1.5;
    const std::int64_t ids[] = {5, -1, 0x100000002};
    const char16_t* const names[] = {u"$OBJECTID$", u"n"};
    const std::string selected = R"("points", 2, {"$OBJECTID$", "n"})";
    struct {
        const char* what;
        IQuery* query;
        Trx* trx;
        std::string open;
    } const cases[] = {
        {"select", table->new_select(), nullptr, "{12, 41, 0, " + selected + ", 0, 0, 0, 0}"},
        {"select in a transaction", table->new_select(), trx.get(), "{12, 41, 77, " + selected + ", 0, 0, 0, 0}"},
        {"by extent", table->new_spatial_select(extent), nullptr,
         "{13, 41, 0, " + selected + ", \"" + index_name +
             "\", {Lc000000000000000, L3fe0000000000000, L4059100000000000, L3ff8000000000000}, 0, 0}"},
        {"by ids", table->new_select_by_ids(ids, 3), nullptr,
         "{14, 41, 0, " + selected + ", 0, 0, 3, {(5,0), (4294967295,4294967295), (2,1)}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ref_ptr_t<IQuery> query(c.query);
        ASSERT_TRUE(query->set_columns(2, names));
        stand_in::lists.clear();
        {
            ref_ptr_t<IRecordSet> rows(query->execute(c.trx));
            ASSERT_TRUE(rows->execute(false));
            EXPECT_TRUE(*rows->value(0) == kvd_variant_t(std::int64_t{5}));
            EXPECT_TRUE(*rows->value(1) == kvd_variant_t(std::int32_t{15}));
            EXPECT_FALSE(rows->next());
        }
        const std::string handles = c.trx != nullptr ? "41, 77" : "41, 0";
        const std::vector<std::string> expected = {c.open, "{15, " + handles + ", 9, 0, 0}",
                                                   "{16, " + handles + ", 9, 0, 0}", "{17, " + handles + ", 9}"};
        EXPECT_EQ(stand_in::lists, expected);
    }
    connection->rollback(trx.get());
    trx.reset();
    connection->close();
}

}  // namespace
