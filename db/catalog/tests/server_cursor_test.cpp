// Server cursors of table record sets, run through an in-process request over tables whose
// column trees the node builder wrote: each column type's reply form as the client reads it,
// selects by extent in sorted batches, by ids, of "$OBJECTID$" alone, damaged tables, and writes
// that fail honestly.
#include "query_test_support.h"

#include "db/catalog/server_cursor.h"
#include "db/catalog/table_query.h"
#include "db/catalog/tree_scan.h"
#include "db/catalog/value_conversion.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/blob_server_stream.h"
#include "db/engine/request.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

using names_t = std::vector<std::u16string>;
using ids_t = std::vector<std::int64_t>;

using query_test::bytes;
using query_test::integer;
using query_test::none;
using query_test::real;
using query_test::rect;
using query_test::shape;
using query_test::text;
using query_test::value_t;

// The parcels' shapes: a point, a line of two parts, none, a polygon with a hole, and a polygon
// too large for a node, whose points go to pages.
std::vector<value_t> parcel_shapes()
{
    return {shape(1, {{{480000.5, 5400000.25}}}),
            shape(3, {{{10, 20}, {30.125, 5}, {12, 40}}, {{-1, -2}, {-3.5, -4}}}),
            none(),
            shape(5, {query_test::ring(500, 500, 100, 12), query_test::ring(500, 500, 20, 6)}),
            shape(5, {query_test::ring(480000, 5400000, 2000, 3000)})};
}

class ServerCursor : public query_test::QueryTest {
protected:
    void TearDown() override
    {
        schema_.reset();
        QueryTest::TearDown();
    }

    void write_column(TableDef& table, std::int32_t position, const std::vector<std::int64_t>& ids,
                      const std::vector<value_t>& values)
    {
        query_test::write_column(*schema_, table, position, ids, values);
    }

    // How many buffers of the cache are pinned.
    int pinned_buffers()
    {
        page_cache_t& cache = schema_->page_cache();
        int pinned = 0;
        for (std::int32_t i = 0; i < cache.size(); ++i)
            pinned += cache.buffer(i)->pins != 0;
        return pinned;
    }

    // A "points" table: the column "n" holds 3 times each entry's id, and a shape column's
    // index over 0..1000 on both axes holds the entries; the schema is then reopened.
    void build_points(const std::vector<std::pair<spatial_key_t, std::int64_t>>& entries)
    {
        schema_ = open();
        query_test::write_points(*schema_, entries);
        reopen(schema_);
    }

    // The window from (0, 0) to (size, size).
    static ravel::bbox_t window(double size)
    {
        ravel::bbox_t extent;
        extent.state = ravel::bbox_t::finite;
        extent.xmin = extent.ymin = 0;
        extent.xmax = extent.ymax = size;
        return extent;
    }

    // The "parcels" table of every type the compressors store today, five rows with gaps.
    void build_parcels() { ASSERT_EQ(raised_text([&] { build_parcels_raising(); }), "(nothing raised)"); }
    void build_parcels_raising()
    {
        schema_ = open();
        const column_info_t columns[] = {
            column(u"count", column_int),     column(u"level", column_short), column(u"ratio", column_float),
            column(u"area", column_double),   column(u"name", column_string), column(u"photo", column_blob),
            column(u"box", column_rect),      column(u"geom", column_shape),
        };
        TableDef* t = schema_->create_table(nullptr, u"parcels", 8, columns, nullptr);
        for (int i = 0; i < 22; ++i)
            t->next_object_id();
        write_column(*t, 0, ids_, {integer(100), integer(-7), none(), integer(2147483647), integer(0)});
        write_column(*t, 1, ids_, {integer(5), integer(40000), integer(-1), none(), integer(0)});
        write_column(*t, 2, ids_, {real(0.5), real(-1.25), none(), real(3), real(0)});
        write_column(*t, 3, ids_, {real(0.1), none(), real(-2.5), real(1e300), real(0)});
        write_column(*t, 4, ids_, {text(u"Stra\u00dfe"), text(u""), none(), text(u"ab\U0001F600"), text(u"x")});
        write_column(*t, 5, ids_, {bytes(5000, 1), bytes(3, 9), none(), none(), bytes(10, 4)});
        write_column(*t, 6, ids_, {rect(1, 2), rect(3, 4), rect(0, 0), rect(5, 6), rect(7, 8)});
        write_column(*t, 7, ids_, parcel_shapes());
        reopen(schema_);
    }

    // A request of code 15 announcing `params` values, as the client sends it.
    std::unique_ptr<inproc_request_t> request(std::int32_t params = 0)
    {
        const item_t* list = arena_list(arena_, {request_first_rows, 0, 0, 1, params, 0});
        return std::make_unique<inproc_request_t>(list, nullptr, nullptr, nullptr);
    }

    // Executes the cursor and fetches until it ends or raises: the text raised (or "(nothing
    // raised)"), with `count` the rows it answered first.
    static std::string count_rows(RSetSelect& cursor, inproc_request_t& r, std::size_t& count)
    {
        count = 0;
        return raised_text([&] {
            cursor.execute(r);
            for (;;) {
                r.rewind();
                std::int32_t more = -1;
                if (!r.read_int(more) || more != 1)
                    break;
                ++count;
                cursor.fetch(r);
            }
        });
    }

    // Runs the cursor to its end; each row read back with the client's conversions.
    std::vector<std::vector<kvd_variant_t>> rows(RSetSelect& cursor, const std::vector<std::int32_t>& types)
    {
        return query_test::select_rows(cursor, types);
    }

    std::vector<std::int64_t> ids(RSetSelect& cursor)
    {
        std::vector<std::int64_t> out;
        for (const auto& row : rows(cursor, {column_int64_alt}))
            out.push_back(row[0].Get<std::int64_t>());
        return out;
    }

    // A cursor as the dispatcher makes it: on the heap, registered with the schema, which
    // destroys what is still open when it closes.
    template <class Cursor, class... Args> Cursor& make(Args&&... args)
    {
        return *new Cursor(*schema_, nullptr, std::forward<Args>(args)...);
    }

    std::unique_ptr<Schema> schema_;
    arena_t arena_;
    const std::vector<std::int64_t> ids_ = {10, 11, 12, 20, 21};
};

TEST_F(ServerCursor, EachColumnTypeArrivesInItsReplyForm)
{
    build_parcels();
    auto& cursor = make<RSetSelect>(
        u"parcels", names_t{u"count", u"$OBJECTID$", u"level", u"ratio", u"area", u"name", u"photo", u"box", u"geom"});
    std::map<std::uint32_t, cursor_t*> streams;
    cursor.set_handle_source([&](cursor_t* stream) {
        const auto handle = static_cast<std::uint32_t>(streams.size() + 1);
        streams[handle] = stream;
        return handle;
    });
    std::vector<std::vector<kvd_variant_t>> got;
    ASSERT_EQ(raised_text([&] {
                  got = rows(cursor, {column_int, column_int64_alt, column_short, column_float, column_double,
                                      column_string, column_blob, column_rect, column_shape});
              }),
              "(nothing raised)");
    ASSERT_EQ(got.size(), 5u);
    const kvd_variant_t empty{};
    const std::vector<std::vector<kvd_variant_t>> expected = {
        {std::int32_t{100}, std::int64_t{10}, std::int16_t{5}, 0.5f, 0.1, ravel::str_t(u"Stra\u00dfe"), empty, empty},
        {std::int32_t{-7}, std::int64_t{11}, std::int16_t{-25536}, -1.25f, empty, ravel::str_t(u""), empty, empty},
        {empty, std::int64_t{12}, std::int16_t{-1}, empty, -2.5, empty, empty, empty},
        {std::int32_t{2147483647}, std::int64_t{20}, empty, 3.0f, 1e300, ravel::str_t(u"ab\U0001F600"), empty, empty},
        {std::int32_t{0}, std::int64_t{21}, std::int16_t{0}, 0.0f, 0.0, ravel::str_t(u"x"), empty, empty},
    };
    for (std::size_t r = 0; r < expected.size(); ++r) {
        for (std::size_t c = 0; c < expected[r].size(); ++c) {
            if (c == 6)
                continue;  // blobs below
            EXPECT_EQ(got[r][c].type(), expected[r][c].type()) << "row " << r << " column " << c;
            EXPECT_TRUE(got[r][c] == expected[r][c]) << "row " << r << " column " << c;
        }
    }
    // The paged blob stays on the server as a stream; the small ones travel inline.
    ASSERT_EQ(got[0][6].type(), kvd_blob_stream);
    EXPECT_EQ(got[0][6].Get<blob_io_t>().size(), 5000u);
    const std::uint32_t handle = got[0][6].Get<blob_io_t>().stream_handle();
    ASSERT_EQ(streams.count(handle), 1u);
    auto* stream = dynamic_cast<blobio_t*>(streams[handle]);
    ASSERT_NE(stream, nullptr);
    std::vector<std::uint8_t> read(5000);
    std::uint32_t count = 0;
    ASSERT_TRUE(stream->read_part(read.data(), 5000, count));
    EXPECT_EQ(count, 5000u);
    EXPECT_EQ(read, *bytes(5000, 1).bytes);
    EXPECT_TRUE(schema_->has_cursor(stream));
    ASSERT_EQ(got[1][6].type(), kvd_blob);
    const ravel::blob_t small = got[1][6].Get<ravel::blob_t>();
    EXPECT_EQ(std::vector<std::uint8_t>(small.data(), small.data() + small.size()), *bytes(3, 9).bytes);
    EXPECT_TRUE(got[2][6].empty());
    EXPECT_EQ(cursor_t::close(stream, *schema_), true);

    // Shapes travel whole, rebuilt from their coded form (the large one from its pages), equal to
    // what was stored within the grid's tolerance; an absent shape is an empty value.
    const std::vector<value_t> shapes = parcel_shapes();
    for (std::size_t r = 0; r < shapes.size(); ++r) {
        SCOPED_TRACE(r);
        const kvd_variant_t& value = got[r][8];
        if (!shapes[r].shape) {
            EXPECT_TRUE(value.empty());
            continue;
        }
        ASSERT_EQ(value.type(), kvd_shape);
        const ravel::shp_t& want = *shapes[r].shape;
        const ravel::shp_t arrived = value.Get<ravel::shp_t>();
        EXPECT_EQ(arrived.type(), want.type());
        const auto got_parts = kvd::testing::parts_of(arrived);
        const auto want_parts = kvd::testing::parts_of(want);
        ASSERT_EQ(got_parts.size(), want_parts.size());
        for (std::size_t p = 0; p < want_parts.size(); ++p) {
            ASSERT_EQ(got_parts[p].size(), want_parts[p].size());
            for (std::size_t i = 0; i < want_parts[p].size(); ++i) {
                ASSERT_NEAR(got_parts[p][i].first, want_parts[p][i].first, 1e-7) << p << ":" << i;
                ASSERT_NEAR(got_parts[p][i].second, want_parts[p][i].second, 1e-7) << p << ":" << i;
            }
        }
        const ravel::bbox_t box = arrived.extent(), want_box = want.extent();
        EXPECT_NEAR(box.xmin, want_box.xmin, 1e-7);
        EXPECT_NEAR(box.ymax, want_box.ymax, 1e-7);
    }
}

// A request of a transport whose reply is not kept in memory (memory_reply is null): every
// call goes on to an in-process request, whose reply then holds what was written.
class forwarding_request_t final : public cli_request_t {
public:
    explicit forwarding_request_t(inproc_request_t& to) : cli_request_t(to.list()), to_(to) {}

    int dispatch() override { return to_.dispatch(); }
    void reset_reply() override { to_.reset_reply(); }
    int next_input() override { return to_.next_input(); }
    std::int64_t copy_from(sess_t& stream) override { return to_.copy_from(stream); }
    void write_raw(const void* bytes, std::uint32_t count) override { to_.write_raw(bytes, count); }
    void write_null(sess_t* target) override { to_.write_null(target); }
    void write_word(std::uint32_t value, sess_t* target) override { to_.write_word(value, target); }
    void write_int(std::int32_t value, sess_t* target) override { to_.write_int(value, target); }
    void write_int64(std::int64_t value, sess_t* target) override { to_.write_int64(value, target); }
    void write_double(double value, sess_t* target) override { to_.write_double(value, target); }
    void write_string(const char16_t* text, sess_t* target) override { to_.write_string(text, target); }
    using cli_request_t::write_string;
    void write_units(const char16_t* units, std::size_t count, sess_t* target) override
    {
        to_.write_units(units, count, target);
    }
    void write_shape(const ravel::shp_t& shape, sess_t* target) override { to_.write_shape(shape, target); }
    void write_blob(const ravel::blob_t& blob, sess_t* target) override { to_.write_blob(blob, target); }
    void write_blob_stream(const blob_io_t& stream, sess_t* target) override { to_.write_blob_stream(stream, target); }
    void write_raster(const raster_t& raster, sess_t* target) override { to_.write_raster(raster, target); }
    void rewind() override { to_.rewind(); }
    bool read_raw(void* bytes, std::uint32_t count) override { return to_.read_raw(bytes, count); }
    bool read_word(std::uint32_t& value) override { return to_.read_word(value); }
    bool read_int(std::int32_t& value) override { return to_.read_int(value); }
    bool read_int64(std::int64_t& value) override { return to_.read_int64(value); }
    bool read_double(double& value) override { return to_.read_double(value); }
    bool read_string(ravel::str_t& text) override { return to_.read_string(text); }
    bool read_string(char16_t* buffer, std::int32_t capacity) override { return to_.read_string(buffer, capacity); }
    bool read_shape(ravel::shp_t& shape) override { return to_.read_shape(shape); }
    bool read_blob(ravel::blob_t& blob) override { return to_.read_blob(blob); }
    bool read_blob_stream(blob_io_t& stream) override { return to_.read_blob_stream(stream); }
    bool read_raster(raster_t& raster) override { return to_.read_raster(raster); }
    std::uint32_t kind() const override { return to_.kind(); }
    void error_reply(int code, const char16_t* uri, const char16_t* message, const char16_t* reason) override
    {
        to_.error_reply(code, uri, message, reason);
    }

private:
    inproc_request_t& to_;
};

// The rows of a select are the same bytes whether the values go straight into a reply kept in
// memory or through the request's calls: numbers, nulls, texts (ASCII and not), rectangles
// (nothing) and shapes between them.
// Rasters and both 64-bit integer types arrive as the client reads them: a raster whole with its
// header and an absent one as no value; a 64-bit column its value, and a column of the object-id
// type the row's object id whatever it stores, or no value where the row has none.
TEST_F(ServerCursor, RastersAndWideIntegersArriveInTheirReplyForms)
{
    schema_ = open();
    const column_info_t columns[] = {column(u"pic", column_raster), column(u"big", column_int64),
                                     column(u"other", column_int64_alt)};
    TableDef* t = schema_->create_table(nullptr, u"images", 3, columns, nullptr);
    const std::vector<std::int64_t> ids = {1, 2};
    write_column(*t, 0, ids, {query_test::raster(8, 4, 3), none()});
    write_column(*t, 1, ids, {integer(std::int64_t{1} << 40), integer(-5)});
    write_column(*t, 2, ids, {integer(-(std::int64_t{1} << 50)), none()});
    reopen(schema_);
    auto& cursor = make<RSetSelect>(u"images", names_t{u"$OBJECTID$", u"pic", u"big", u"other"});
    const auto got = rows(cursor, {column_int64_alt, column_raster, column_int64, column_int64_alt});
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0][1].type(), kvd_raster);
    const raster_t& pic = got[0][1].Get<raster_t>();
    EXPECT_EQ(pic.width(), 8);
    EXPECT_EQ(pic.height(), 4);
    EXPECT_EQ(pic.channels(), 3);
    EXPECT_TRUE(got[1][1].empty());
    EXPECT_TRUE(got[0][2] == kvd_variant_t(std::int64_t{1} << 40));
    EXPECT_TRUE(got[1][2] == kvd_variant_t(std::int64_t{-5}));
    EXPECT_TRUE(got[0][3] == kvd_variant_t(std::int64_t{1}));
    EXPECT_TRUE(got[1][3].empty());
    EXPECT_TRUE(got[1][0] == kvd_variant_t(std::int64_t{2}));
}

TEST_F(ServerCursor, RowRepliesAreTheSameBytesWithOrWithoutAMemoryReply)
{
    build_parcels();
    const names_t names{u"count", u"$OBJECTID$", u"level", u"name", u"ratio", u"box", u"area", u"geom", u"name"};
    auto& in_memory = make<RSetSelect>(u"parcels", names);
    auto& through_calls = make<RSetSelect>(u"parcels", names);
    auto direct = request();
    auto inner = request();
    forwarding_request_t forwarding(*inner);
    ASSERT_EQ(forwarding.memory_reply(), nullptr);
    const auto reply_bytes = [](inproc_request_t& r) {
        std::vector<std::uint8_t> out(r.reply().size());
        r.reply().copy_out(out.data(), -1);
        return out;
    };
    std::size_t rows_seen = 0;
    for (bool first = true; rows_seen < 10; first = false) {
        if (first) {
            in_memory.execute(*direct);
            through_calls.execute(forwarding);
        } else {
            in_memory.fetch(*direct);
            through_calls.fetch(forwarding);
        }
        const std::vector<std::uint8_t> expected = reply_bytes(*direct);
        ASSERT_EQ(reply_bytes(*inner), expected) << rows_seen;
        if (expected.size() <= 5)
            break;  // int 0: the end
        ++rows_seen;
    }
    EXPECT_EQ(rows_seen, 5u);
}

TEST_F(ServerCursor, ExecuteRestartsAndTheEndStaysTheEnd)
{
    build_parcels();
    auto& again = make<RSetSelect>(u"parcels", names_t{u"$OBJECTID$"});
    EXPECT_EQ(ids(again), ids_);
    EXPECT_EQ(pinned_buffers(), 0);  // the end holds no pages
    EXPECT_EQ(ids(again), ids_);     // execute restarts after the end
    auto r = request();
    again.execute(*r);
    again.fetch(*r);
    EXPECT_GT(pinned_buffers(), 0);
    EXPECT_EQ(ids(again), ids_);  // and in mid-walk, from the first row again
    again.fetch(*r);  // past the end: still the end
    r->rewind();
    std::int32_t more = -1;
    EXPECT_TRUE(r->read_int(more));
    EXPECT_EQ(more, 0);
}

TEST_F(ServerCursor, SelectByIdsSkipsIdsTheTableDoesNotHold)
{
    build_parcels();
    auto& cursor = make<RSetSelectIDs>(u"parcels", names_t{u"$OBJECTID$", u"count"}, ids_t{20, 15, 10, 99, 21, 0});
    const auto got = rows(cursor, {column_int64_alt, column_int});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0][0].Get<std::int64_t>(), 20);
    EXPECT_EQ(got[0][1].Get<std::int32_t>(), 2147483647);
    EXPECT_EQ(got[1][0].Get<std::int64_t>(), 10);
    EXPECT_EQ(got[1][1].Get<std::int32_t>(), 100);
    EXPECT_EQ(got[2][0].Get<std::int64_t>(), 21);
    EXPECT_EQ(pinned_buffers(), 0);  // the end holds no pages, not even where id 0 was sought
    auto& only_ids = make<RSetSelectIDs>(u"parcels", names_t{u"$OBJECTID$"}, ids_t{11, 13, 12});
    EXPECT_EQ(ids(only_ids), (std::vector<std::int64_t>{11, 12}));
    EXPECT_EQ(pinned_buffers(), 0);
}

TEST_F(ServerCursor, QueryDescriptionDrivesTheSelectAndReadsItsRows)
{
    build_parcels();
    TableDef* t = schema_->find_table(u"parcels");
    std::vector<column_info_t> columns(static_cast<std::size_t>(t->column_count()));
    for (std::int32_t i = 0; i < t->column_count(); ++i)
        t->column_info(i, columns[static_cast<std::size_t>(i)]);
    table_query_t query(query_select, columns);
    query.set_columns({u"name", u"$OBJECTID$"});
    std::vector<std::int32_t> types;
    for (const column_info_t& c : query.result_columns())
        types.push_back(c.type);
    auto& cursor = make<RSetSelectIDs>(u"parcels", query.result_names(), ids_t{21, 10});
    const auto got = rows(cursor, types);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0][0] == kvd_variant_t(ravel::str_t(u"x")));
    EXPECT_EQ(got[0][1].type(), kvd_int64);  // described as type 4, read as a 64-bit integer
    EXPECT_EQ(got[0][1].Get<std::int64_t>(), 21);
    EXPECT_EQ(got[1][1].Get<std::int64_t>(), 10);
}

TEST_F(ServerCursor, ObjectIdAloneOnATableWithoutColumnsEnds)
{
    schema_ = open();
    schema_->create_table(nullptr, u"bare", 0, nullptr, nullptr);
    auto& all = make<RSetSelect>(u"bare", names_t{u"$OBJECTID$"});
    EXPECT_TRUE(ids(all).empty());
    auto& by_id = make<RSetSelectIDs>(u"bare", names_t{u"$OBJECTID$"}, ids_t{1, 2});
    EXPECT_TRUE(ids(by_id).empty());
}

TEST_F(ServerCursor, OpeningRefusesUnknownTablesAndColumns)
{
    build_parcels();
    const std::size_t before = schema_->cursor_count();
    EXPECT_EQ(raised_text([&] { RSetSelect(*schema_, nullptr, u"nothing", {u"count"}); }), "select from unknown table");
    EXPECT_EQ(raised_text([&] { RSetSelect(*schema_, nullptr, u"parcels", {u"count", u"depth"}); }),
              "incorrect field name in select");
    EXPECT_EQ(raised_text([&] {
                  RSetSelectExtent(*schema_, nullptr, u"parcels", {u"count"}, ravel::bbox_t{});
              }),
              "select by extent needs a spatial index");
    EXPECT_EQ(schema_->cursor_count(), before);
}

TEST_F(ServerCursor, ColumnTreesOutOfStepRaise)
{
    schema_ = open();
    const column_info_t columns[] = {column(u"a", column_int), column(u"b", column_int)};
    TableDef* t = schema_->create_table(nullptr, u"t", 2, columns, nullptr);
    TableDef* u = schema_->create_table(nullptr, u"u", 2, columns, nullptr);
    write_column(*t, 0, {1, 2, 3}, {integer(1), integer(2), integer(3)});
    write_column(*t, 1, {1, 2, 4}, {integer(1), integer(2), integer(4)});  // a different third id
    write_column(*u, 0, {1, 2, 3}, {integer(1), integer(2), integer(3)});
    write_column(*u, 1, {1, 2}, {integer(1), integer(2)});  // one entry short
    reopen(schema_);
    for (const char16_t* table : {u"t", u"u"}) {
        auto& cursor = make<RSetSelect>(table, names_t{u"a", u"b"});
        auto r = request();
        cursor.execute(*r);
        cursor.fetch(*r);
        EXPECT_EQ(raised_text([&] { cursor.fetch(*r); }), "damaged table: column trees out of step");
        // The failed select lets its column paths go at once, not when it is closed.
        EXPECT_EQ(pinned_buffers(), 0);
        auto& by_id = make<RSetSelectIDs>(table, names_t{u"b", u"a"}, ids_t{3});
        EXPECT_EQ(raised_text([&] { by_id.execute(*r); }), "damaged table: column trees out of step");
        EXPECT_EQ(pinned_buffers(), 0);
    }
    // One column alone is consistent with itself.
    auto& single = make<RSetSelect>(u"t", names_t{u"b"});
    EXPECT_EQ(rows(single, {column_int}).size(), 3u);
}

// Every column tree is held to the first one's id, not only the second.
TEST_F(ServerCursor, ThirdColumnTreeOutOfStepRaises)
{
    schema_ = open();
    const column_info_t columns[] = {column(u"a", column_int), column(u"b", column_int), column(u"c", column_int)};
    TableDef* t = schema_->create_table(nullptr, u"t", 3, columns, nullptr);
    write_column(*t, 0, {1, 2, 3}, {integer(1), integer(2), integer(3)});
    write_column(*t, 1, {1, 2, 3}, {integer(1), integer(2), integer(3)});
    write_column(*t, 2, {1, 2, 4}, {integer(1), integer(2), integer(4)});
    reopen(schema_);
    auto& cursor = make<RSetSelect>(u"t", names_t{u"a", u"b", u"c"});
    auto r = request();
    cursor.execute(*r);
    cursor.fetch(*r);
    EXPECT_EQ(raised_text([&] { cursor.fetch(*r); }), "damaged table: column trees out of step");
    EXPECT_EQ(pinned_buffers(), 0);
}

TEST_F(ServerCursor, ScanOverADamagedLeafRaisesAndHoldsNoEntry)
{
    schema_ = open();
    const column_info_t columns[] = {column(u"a", column_int)};
    TableDef* t = schema_->create_table(nullptr, u"t", 1, columns, nullptr);
    const std::int32_t types[2] = {column_int64, column_int};
    const row_layout_t layout(2, types);
    std::vector<std::uint32_t> pages;
    t->getroot(0).root = query_test::build_tree(
        *schema_, layout, 12,
        [&](std::size_t i, row_t& row) {
            layout.set_int(row, 0, static_cast<std::int64_t>(i + 1));
            layout.set_int(row, 1, static_cast<std::int64_t>(i));
        },
        1, 4, &pages);
    ASSERT_GT(pages.size(), 3u);
    // The second leaf written: a node whose count is far too large.
    const std::uint8_t damaged[] = {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
    ASSERT_EQ(schema_->page_cache().write_node_page(nullptr, pages[1], false, damaged, sizeof damaged), 0);
    reopen(schema_);
    tree_handle_t* tree = schema_->page_cache().get_tree(nullptr, schema_->find_table(u"t")->getroot(0), 2, types);
    ASSERT_NE(tree, nullptr);
    tree_scan_t scan(*tree, nullptr);
    ASSERT_NE(scan.first(), nullptr);
    const std::string raised = raised_text([&] {
        while (scan.next() != nullptr) {
        }
    });
    EXPECT_EQ(raised, "B-tree node on page " + std::to_string(pages[1]) + ": entry count above 65536");
    EXPECT_EQ(scan.current(), nullptr);
    EXPECT_FALSE(scan.pinned());
}

// Rows outside the window lie between the ones inside: the walk must not step onto them.
TEST_F(ServerCursor, SelectByExtentSkipsRowsOutsideTheWindowBetweenOnesInside)
{
    // Ids 2, 5 and 6 lie far away from the others.
    std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
    for (const std::int64_t id : {1, 2, 3, 4, 5, 6, 7}) {
        const bool far = id == 2 || id == 5 || id == 6;
        const std::int32_t x = far ? 900 : 10 + static_cast<std::int32_t>(id);
        spatial_key_t k{};
        k.set_from_grid(x, x + 1, x, x + 1);
        entries.emplace_back(k, id);
    }
    build_points(entries);
    auto& cursor = make<RSetSelectExtent>(u"points", names_t{u"$OBJECTID$", u"n"}, window(100));
    std::vector<std::pair<std::int64_t, std::int32_t>> got;
    for (const auto& row : rows(cursor, {column_int64_alt, column_int}))
        got.emplace_back(row[0].Get<std::int64_t>(), row[1].Get<std::int32_t>());
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int32_t>>{{1, 3}, {3, 9}, {4, 12}, {7, 21}}));
    EXPECT_EQ(pinned_buffers(), 0);
}

TEST_F(ServerCursor, SelectByExtentServesMoreThanOneBatchSortedWithinEach)
{
    // 20,000 consecutive ids, then 13,000 with gaps: 33,000 rows, all inside the query.
    std::vector<std::int64_t> all;
    for (std::int64_t i = 1; i <= 20000; ++i)
        all.push_back(i);
    for (std::int64_t i = 0; i < 13000; ++i)
        all.push_back(20002 + 2 * i);
    // Index entries: the keys are shuffled against the ids.
    std::mt19937 random(3);
    std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
    for (const std::int64_t id : all) {
        spatial_key_t k{};
        const auto x = static_cast<std::int32_t>(random() % 900), y = static_cast<std::int32_t>(random() % 900);
        k.set_from_grid(x, x + 5, y, y + 5);
        entries.emplace_back(k, id);
    }
    build_points(entries);

    auto& cursor = make<RSetSelectExtent>(u"points", names_t{u"$OBJECTID$", u"n"}, window(1000));
    const auto got = rows(cursor, {column_int64_alt, column_int});
    ASSERT_EQ(got.size(), all.size());
    std::vector<std::int64_t> order;
    for (const auto& row : got) {
        order.push_back(row[0].Get<std::int64_t>());
        ASSERT_EQ(row[1].Get<std::int32_t>(), order.back() * 3) << "id " << order.back();
    }
    // A batch holds 32,768 ids: the order breaks exactly there (the keys are shuffled against
    // the ids, so the second batch starts below the first one's largest id).
    const auto first_end = order.begin() + 32768;
    EXPECT_EQ(std::is_sorted_until(order.begin(), order.end()), first_end);
    EXPECT_TRUE(std::is_sorted(first_end, order.end()));
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, all);

    // A window that holds only part of the points.
    auto& part = make<RSetSelectExtent>(u"points", names_t{u"n"}, window(100));
    std::size_t expected = 0;
    for (const auto& [key, id] : entries)
        expected += key.x_min <= 100 && key.y_min <= 100 ? 1 : 0;
    EXPECT_EQ(rows(part, {column_int}).size(), expected);
}

TEST_F(ServerCursor, WritesFailHonestlyAndLeaveTheCounter)
{
    schema_ = open();
    const column_info_t columns[] = {column(u"n", column_int), column(u"name", column_string),
                                     column(u"ratio", column_float)};
    TableDef* t = schema_->create_table(nullptr, u"notes", 3, columns, nullptr);
    for (int i = 0; i < 3; ++i)
        t->next_object_id();
    write_column(*t, 0, {1, 2}, {integer(1), integer(2)});
    write_column(*t, 1, {1, 2}, {text(u"a"), none()});
    write_column(*t, 2, {1, 2}, {real(1), real(2)});
    reopen(schema_);
    t = schema_->find_table(u"notes");
    const std::uint64_t counter = t->object_id_counter();
    ASSERT_EQ(counter, 3u);
    const std::int32_t types[] = {column_int, column_string, column_float};
    const kvd_variant_t params[] = {std::int32_t{1}, ravel::str_t(u"new"), kvd_variant_t()};
    struct {
        RSetWrite::kind_t kind;
        std::int32_t announced;
        const char* error;
    } const cases[] = {
        {RSetWrite::insert, 3, "insert into notes failed"},
        {RSetWrite::insert, 2, "incorrect parameters number in insert"},
        {RSetWrite::update, 3, "update of notes failed"},
        {RSetWrite::update, 4, "incorrect parameters number in update"},
        {RSetWrite::remove, 1, "delete from notes failed"},
        {RSetWrite::remove, 2, "incorrect parameters number in insert"},
    };
    for (const auto& c : cases) {
        auto& cursor = make<RSetWrite>(u"notes", c.kind);
        auto r = request(c.announced);
        if (c.kind == RSetWrite::remove)
            write_param_value(*r, column_int64, kvd_variant_t(std::int64_t{1}));
        else
            write_params(*r, types, params, 3);
        r->rewind();
        EXPECT_EQ(raised_text([&] { cursor.execute(*r); }), c.error) << c.error;
        EXPECT_EQ(t->object_id_counter(), counter) << c.error;
    }
    // A delete whose id the client could not send.
    auto& remove = make<RSetWrite>(u"notes", RSetWrite::remove);
    auto r = request(1);
    EXPECT_FALSE(write_param_value(*r, column_int64, kvd_variant_t(std::int32_t{1})));
    r->rewind();
    EXPECT_EQ(raised_text([&] { remove.execute(*r); }), "kvd_variant_t::Get() Invalid variant type");
    EXPECT_EQ(raised_text([&] { RSetWrite(*schema_, nullptr, u"nothing", RSetWrite::insert); }),
              "insert into unknown table");
    // A parameter that does not fit its column is refused before anything is written.
    const kvd_variant_t wrong[] = {std::int32_t{1}, std::int32_t{2}, 1.0};
    auto refused = request(3);
    EXPECT_EQ(raised_text([&] { write_params(*refused, types, wrong, 3); }), "Illegal parameter type");
    EXPECT_EQ(refused->reply().size(), 0);
    // The table reads as before.
    auto& after = make<RSetSelect>(u"notes", names_t{u"$OBJECTID$", u"name"});
    const auto got = rows(after, {column_int64_alt, column_string});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][0].Get<std::int64_t>(), 1);
    EXPECT_TRUE(got[0][1] == kvd_variant_t(ravel::str_t(u"a")));
    EXPECT_TRUE(got[1][1].empty());
}

// A spatial index naming an object id the table's column trees lack (a damaged file) raises
// instead of answering another row's values: an id sought alone, one after a consecutive id, and
// one past the end of the trees. The failed select lets its pages go at once.
TEST_F(ServerCursor, SelectByExtentOverAnIndexNamingAMissingRowRaises)
{
    const std::vector<std::vector<std::int64_t>> indexed = {{1, 7}, {1, 2, 3, 4}, {3, 5, 6}};
    for (std::size_t c = 0; c < indexed.size(); ++c) {
        SCOPED_TRACE(c);
        schema_ = open();
        const std::u16string name = u"points" + std::u16string(1, static_cast<char16_t>(u'0' + c));
        const column_info_t columns[] = {column(u"n", column_int), column(u"geom", column_shape)};
        TableDef* t = schema_->create_table(nullptr, name.c_str(), 2, columns, nullptr);
        MultiIndexDef* index =
            schema_->create_index(nullptr, name.c_str(), 1, columns + 1, u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=100;");
        write_column(*t, 0, {1, 2, 3, 5}, {integer(10), integer(20), integer(30), integer(50)});
        std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
        for (const std::int64_t id : indexed[c]) {
            spatial_key_t k{};
            k.set_from_grid(static_cast<std::int32_t>(id), static_cast<std::int32_t>(id), 1, 1);
            entries.emplace_back(k, id);
        }
        query_test::write_spatial_index(*schema_, *index, entries);
        reopen(schema_);
        ravel::bbox_t extent;
        extent.state = ravel::bbox_t::finite;
        extent.xmax = extent.ymax = 100;
        auto& cursor = make<RSetSelectExtent>(name.c_str(), names_t{u"$OBJECTID$", u"n"}, extent);
        EXPECT_EQ(raised_text([&] { rows(cursor, {column_int64_alt, column_int}); }),
                  "damaged table: spatial index names a missing row");
        EXPECT_EQ(pinned_buffers(), 0);
        schema_.reset();
    }
}

// A spatial index may name one id twice (the row is answered twice); the largest id named twice
// is compared with the one before it without overflowing.
TEST_F(ServerCursor, SelectByExtentAnswersTheLargestIdTwiceWhenTheIndexNamesItTwice)
{
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    schema_ = open();
    const column_info_t columns[] = {column(u"n", column_int), column(u"geom", column_shape)};
    TableDef* t = schema_->create_table(nullptr, u"points", 2, columns, nullptr);
    MultiIndexDef* index =
        schema_->create_index(nullptr, u"points", 1, columns + 1, u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=1000;");
    write_column(*t, 0, {5, largest}, {integer(1), integer(2)});
    std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
    for (const std::int32_t x : {10, 20}) {
        spatial_key_t k{};
        k.set_from_grid(x, x + 1, x, x + 1);
        entries.emplace_back(k, largest);
    }
    query_test::write_spatial_index(*schema_, *index, entries);
    reopen(schema_);
    auto& cursor = make<RSetSelectExtent>(u"points", names_t{u"$OBJECTID$", u"n"}, window(100));
    const auto got = rows(cursor, {column_int64_alt, column_int});
    ASSERT_EQ(got.size(), 2u);
    for (const auto& row : got) {
        EXPECT_TRUE(row[0] == kvd_variant_t(largest));
        EXPECT_TRUE(row[1] == kvd_variant_t(std::int32_t{2}));
    }
}

// A select that fails on a damaged node of its second column, or on out-of-step trees, lets the
// first column's pages go at once, and answers the end from then on instead of walking its trees
// from the start; executed again, a plain select starts over.
TEST_F(ServerCursor, SelectThatFailsLetsEveryPageGoAndAnswersTheEnd)
{
    schema_ = open();
    const column_info_t columns[] = {column(u"a", column_int), column(u"b", column_int)};
    TableDef* damaged = schema_->create_table(nullptr, u"damaged", 2, columns, nullptr);
    std::vector<std::int64_t> ids;
    std::vector<value_t> values;
    for (std::int64_t i = 1; i <= 12; ++i) {
        ids.push_back(i);
        values.push_back(integer(i));
    }
    write_column(*damaged, 0, ids, values);
    const std::int32_t types[2] = {column_int64, column_int};
    const row_layout_t layout(2, types);
    std::vector<std::uint32_t> pages;
    damaged->getroot(1).root = query_test::build_tree(
        *schema_, layout, 12,
        [&](std::size_t i, row_t& row) {
            layout.set_int(row, 0, static_cast<std::int64_t>(i + 1));
            layout.set_int(row, 1, static_cast<std::int64_t>(i + 1));
        },
        1, 4, &pages);
    ASSERT_GT(pages.size(), 3u);
    // The second leaf of column b: a node whose count is far too large.
    const std::uint8_t node[] = {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
    ASSERT_EQ(schema_->page_cache().write_node_page(nullptr, pages[1], false, node, sizeof node), 0);
    TableDef* apart = schema_->create_table(nullptr, u"apart", 2, columns, nullptr);
    write_column(*apart, 0, {1, 2, 3}, {integer(1), integer(2), integer(3)});
    write_column(*apart, 1, {1, 2, 4}, {integer(1), integer(2), integer(4)});
    reopen(schema_);

    const auto answers_the_end = [](RSetSelect& cursor, inproc_request_t& r) {
        cursor.fetch(r);
        r.rewind();
        std::int32_t more = -1;
        return r.read_int(more) && more == 0;
    };
    struct case_t {
        const char16_t* table;
        std::size_t rows_before;
        const char* raised;
    };
    const case_t cases[] = {{u"damaged", 4, "B-tree node on page "}, {u"apart", 2, "damaged table: column trees out of step"}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(ravel::str_t(c.table).mb_str());
        auto& cursor = make<RSetSelect>(c.table, names_t{u"a", u"b"});
        auto r = request();
        for (int pass = 0; pass < 2; ++pass) {
            std::size_t rows = 0;
            const std::string raised = count_rows(cursor, *r, rows);
            EXPECT_EQ(raised.rfind(c.raised, 0), 0u) << raised;
            EXPECT_EQ(rows, c.rows_before) << "pass " << pass;
            EXPECT_EQ(pinned_buffers(), 0);
            EXPECT_TRUE(answers_the_end(cursor, *r));
            EXPECT_TRUE(answers_the_end(cursor, *r));
        }
        auto& by_id = make<RSetSelectIDs>(c.table, names_t{u"a", u"b"}, ids_t{c.table == std::u16string(u"damaged") ? 6 : 3});
        EXPECT_EQ(raised_text([&] { by_id.execute(*r); }).rfind(c.raised, 0), 0u);
        EXPECT_EQ(pinned_buffers(), 0);
    }
}

// A damaged spatial index leaf met while the second batch of ids is taken: the select raises and
// lets its column's pages go at once.
TEST_F(ServerCursor, SelectByExtentFailingAtItsSecondBatchLetsItsPagesGo)
{
    schema_ = open();
    ASSERT_NO_FATAL_FAILURE(query_test::write_points_with_damaged_leaf(*schema_, 39));
    reopen(schema_);
    auto& cursor = make<RSetSelectExtent>(u"points", names_t{u"$OBJECTID$", u"n"}, window(1000));
    auto r = request();
    std::size_t got = 0;
    const std::string raised = count_rows(cursor, *r, got);
    EXPECT_EQ(raised.rfind("B-tree node on page ", 0), 0u) << raised;
    EXPECT_EQ(got, 32768u);
    EXPECT_EQ(pinned_buffers(), 0);
}

// A table with two spatial indexes is selected by extent through the first one.
TEST_F(ServerCursor, SelectByExtentSearchesTheFirstSpatialIndex)
{
    schema_ = open();
    const column_info_t columns[] = {column(u"n", column_int), column(u"geom", column_shape),
                                     column(u"label", column_shape)};
    TableDef* t = schema_->create_table(nullptr, u"twice", 3, columns, nullptr);
    const char16_t* grid = u"xmin=0;xmax=100;ymin=0;ymax=100;ncells=100;";
    MultiIndexDef* first = schema_->create_index(nullptr, u"twice", 1, columns + 1, grid);
    MultiIndexDef* second = schema_->create_index(nullptr, u"twice", 1, columns + 2, grid);
    write_column(*t, 0, {1, 2, 3}, {integer(10), integer(20), integer(30)});
    const auto entries = [](const std::vector<std::int64_t>& ids) {
        std::vector<std::pair<spatial_key_t, std::int64_t>> out;
        for (const std::int64_t id : ids) {
            spatial_key_t k{};
            k.set_from_grid(static_cast<std::int32_t>(id), static_cast<std::int32_t>(id), 1, 1);
            out.emplace_back(k, id);
        }
        return out;
    };
    query_test::write_spatial_index(*schema_, *first, entries({1, 3}));
    query_test::write_spatial_index(*schema_, *second, entries({2}));
    reopen(schema_);
    ravel::bbox_t extent;
    extent.state = ravel::bbox_t::finite;
    extent.xmax = extent.ymax = 100;
    auto& cursor = make<RSetSelectExtent>(u"twice", names_t{u"$OBJECTID$"}, extent);
    EXPECT_EQ(ids(cursor), (std::vector<std::int64_t>{1, 3}));
}

// A stored shape whose pages cannot be read answers a null value in its place: the row's other
// values and the rows after it still arrive where the client reads them.
TEST_F(ServerCursor, StoredShapeThatCannotBeReadAnswersNull)
{
    schema_ = open();
    const column_info_t columns[] = {column(u"geom", column_shape), column(u"n", column_int)};
    TableDef* t = schema_->create_table(nullptr, u"outlines", 2, columns, nullptr);
    // A ring of many points is too large for its node and goes to the column's page chain.
    write_column(*t, 0, {1, 2, 3},
                 {shape(5, {query_test::ring(500, 500, 400, 4000)}), shape(1, {{{7, 8}}}), none()});
    write_column(*t, 1, {1, 2, 3}, {integer(10), integer(20), integer(30)});
    reopen(schema_);
    t = schema_->find_table(u"outlines");
    ASSERT_NE(t, nullptr);

    // The first page of the large shape's chain: its size word no longer covers the value.
    std::uint32_t first_page = 0;
    {
        const std::int32_t types[2] = {column_int64, column_shape};
        tree_handle_t* tree = schema_->page_cache().get_tree(nullptr, t->getroot(0), 2, types);
        tree_scan_t scan(*tree, nullptr);
        const row_t* row = scan.first();
        ASSERT_NE(row, nullptr);
        shape_handle_t* slot = nullptr;
        ASSERT_TRUE(scan.layout().get_shape(*row, 1, &slot));
        ASSERT_TRUE(slot->stored) << "the large shape is kept in pages";
        first_page = slot->pages.first_page;
        scan.release();
    }
    page_cache_t& cache = schema_->page_cache();
    page_copy_t* page = cache.pin_page(nullptr, first_page);
    ASSERT_NE(page, nullptr);
    page_copy_t* writable = cache.modify_page(first_page, nullptr);
    ASSERT_NE(writable, nullptr);
    std::memset(writable->image() + 4, 0, 4);
    cache.unpin_page(page, nullptr, false);

    auto& cursor = make<RSetSelect>(u"outlines", names_t{u"$OBJECTID$", u"geom", u"n"});
    std::vector<std::vector<kvd_variant_t>> got;
    ASSERT_EQ(raised_text([&] { got = rows(cursor, {column_int64_alt, column_shape, column_int}); }),
              "(nothing raised)");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0][0].Get<std::int64_t>(), 1);
    EXPECT_TRUE(got[0][1].empty());
    EXPECT_EQ(got[0][2].Get<std::int32_t>(), 10);
    EXPECT_EQ(got[1][0].Get<std::int64_t>(), 2);
    ASSERT_EQ(got[1][1].type(), kvd_shape);
    EXPECT_EQ(got[1][1].Get<ravel::shp_t>().num_points(), 1);
    EXPECT_EQ(got[1][2].Get<std::int32_t>(), 20);
    EXPECT_EQ(got[2][0].Get<std::int64_t>(), 3);
    EXPECT_TRUE(got[2][1].empty());
    EXPECT_EQ(got[2][2].Get<std::int32_t>(), 30);
}

// An insert or update whose value is of any column type is read and converted for its column
// tree before the write fails as every write does: nothing leaks on the way. A rect value has no
// form an insert can carry.
TEST_F(ServerCursor, WritesOfEveryColumnTypeReadTheirValueAndFailHonestly)
{
    schema_ = open();
    const value_t picture = query_test::raster(4, 2, 9);
    const std::uint8_t bytes_value[] = {1, 2, 3};
    struct case_t {
        std::int32_t type;
        kvd_variant_t value;
    };
    const case_t cases[] = {
        {column_short, std::int16_t{-3}},
        {column_int, std::int32_t{7}},
        {column_int64, std::int64_t{1} << 40},
        {column_int64_alt, std::int64_t{-9}},
        {column_float, 0.5f},
        {column_double, -2.25},
        {column_string, ravel::str_t(u"text")},
        {column_shape, kvd::testing::make_test_shape(1, {{{1, 2}}})},
        {column_blob, ravel::blob_t(bytes_value, sizeof bytes_value)},
        {column_serialized_object, ravel::blob_t(bytes_value, sizeof bytes_value)},
        {column_raster, *picture.raster},
        {column_rect, kvd_variant_t()},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.type);
        const std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + c.type));
        const std::string narrow_name(name.begin(), name.end());
        const column_info_t only[] = {column(name.c_str(), c.type)};
        schema_->create_table(nullptr, name.c_str(), 1, only, nullptr);
        for (const RSetWrite::kind_t kind : {RSetWrite::insert, RSetWrite::update}) {
            auto& cursor = make<RSetWrite>(name.c_str(), kind);
            auto r = request(1);
            ASSERT_EQ(raised_text([&] { write_params(*r, &c.type, &c.value, 1); }), "(nothing raised)");
            r->rewind();
            const std::string expected = c.type == column_rect && kind == RSetWrite::insert
                                             ? "unsupported type"
                                             : (kind == RSetWrite::insert ? "insert into " : "update of ") + narrow_name + " failed";
            EXPECT_EQ(raised_text([&] { cursor.execute(*r); }), expected);
            // Every value written was read in its column's place: the null a client writes for a
            // rectangle too, so that the values after it stay with their columns.
            if (expected != "unsupported type") {
                EXPECT_EQ(r->reply().available(), 0u);
            }
        }
    }
    // A delete from a table without columns has no tree to write either.
    schema_->create_table(nullptr, u"bare", 0, nullptr, nullptr);
    auto& remove = make<RSetWrite>(u"bare", RSetWrite::remove);
    auto r = request(1);
    write_param_value(*r, column_int64, kvd_variant_t(std::int64_t{1}));
    r->rewind();
    EXPECT_EQ(raised_text([&] { remove.execute(*r); }), "delete from bare failed");
}

// Blobs kept in the node travel as bytes copied through the cursor's arena, which is emptied
// once it holds more than a million bytes: every row's bytes arrive whole across the emptying.
TEST_F(ServerCursor, InlineBlobsArriveWholeAcrossArenaResets)
{
    schema_ = open();
    const column_info_t columns[] = {column(u"photo", column_blob)};
    TableDef* t = schema_->create_table(nullptr, u"photos", 1, columns, nullptr);
    std::vector<std::int64_t> ids;
    std::vector<value_t> photos;
    for (std::int64_t id = 1; id <= 1500; ++id) {
        ids.push_back(id);
        photos.push_back(bytes(1000, static_cast<std::uint8_t>(id)));
    }
    write_column(*t, 0, ids, photos);
    reopen(schema_);
    auto& cursor = make<RSetSelect>(u"photos", names_t{u"photo"});
    const auto got = rows(cursor, {column_blob});
    ASSERT_EQ(got.size(), photos.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i][0].type(), kvd_blob) << "row " << i;
        const ravel::blob_t& blob = got[i][0].Get<ravel::blob_t>();
        ASSERT_EQ(std::vector<std::uint8_t>(blob.data(), blob.data() + blob.size()), *photos[i].bytes) << "row " << i;
    }
}

// A shape decoded for a row and a blob read after it in the same row share the cursor's arena,
// which the blob empties now and then: every shape still arrives whole, in its row and after.
TEST_F(ServerCursor, ShapesBeforeInlineBlobsArriveWholeAcrossArenaResets)
{
    schema_ = open();
    const column_info_t columns[] = {column(u"geom", column_shape), column(u"photo", column_blob)};
    TableDef* t = schema_->create_table(nullptr, u"pictured", 2, columns, nullptr);
    std::vector<std::int64_t> ids;
    std::vector<value_t> shapes, photos;
    for (std::int64_t id = 1; id <= 1500; ++id) {
        ids.push_back(id);
        const double x = static_cast<double>(id);
        shapes.push_back(shape(3, {{{x, 0}, {x, 1}, {x + 1, 2}}}));
        photos.push_back(bytes(1000, static_cast<std::uint8_t>(id)));
    }
    write_column(*t, 0, ids, shapes);
    write_column(*t, 1, ids, photos);
    reopen(schema_);
    auto& cursor = make<RSetSelect>(u"pictured", names_t{u"geom", u"photo"});
    const auto got = rows(cursor, {column_shape, column_blob});
    ASSERT_EQ(got.size(), ids.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i][0].type(), kvd_shape) << "row " << i;
        const ravel::shp_t line = got[i][0].Get<ravel::shp_t>();
        ASSERT_EQ(line.num_points(), 3) << "row " << i;
        EXPECT_NEAR(line.points()[0], static_cast<double>(ids[i]), 1e-6) << "row " << i;
        EXPECT_NEAR(line.points()[5], 2, 1e-6) << "row " << i;
        ASSERT_EQ(got[i][1].type(), kvd_blob) << "row " << i;
    }
}

// Under memory pressure the schema reports the bytes its decoded nodes take and drops them when
// notified; the rows read back the same afterwards.
TEST_F(ServerCursor, MemoryPressureDropsDecodedNodes)
{
    build_parcels();
    const names_t names = {u"$OBJECTID$", u"count", u"name"};
    const std::vector<std::int32_t> types = {column_int64_alt, column_int, column_string};
    const auto before = rows(make<RSetSelect>(u"parcels", names), types);
    ASSERT_NE(schema_->temp_storage(), nullptr);  // its cache is dropped too
    const std::int32_t cached = schema_->cached_size();
    EXPECT_GT(cached, 0);
    // The bytes of both caches' decoded nodes, nothing more.
    EXPECT_EQ(static_cast<std::size_t>(cached),
              schema_->page_cache().node_bytes() + schema_->temp_cache()->node_bytes());
    EXPECT_EQ(schema_->notify(1), 0);
    EXPECT_LT(schema_->cached_size(), cached);
    const auto after = rows(make<RSetSelect>(u"parcels", names), types);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t r = 0; r < before.size(); ++r)
        for (std::size_t c = 0; c < types.size(); ++c)
            EXPECT_TRUE(after[r][c] == before[r][c]) << "row " << r << " column " << c;
}

}  // namespace
