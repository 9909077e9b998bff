// Client record sets over a connection to a table whose column trees and spatial index the node
// builder wrote: select, select by extent and by ids round trips, and writes that fail honestly.
#include "client_test_support.h"

#include "db/catalog/client_queries.h"
#include "db/catalog/client_record_sets.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;
using client_test::text_of;

namespace {

// One stored row of "sites".
struct site_t {
    std::int64_t id;
    std::int32_t n;
    std::int16_t level;
    float ratio;
    std::u16string name;
    std::int32_t x, y;  // a point on the index grid (1 unit per cell)
};

class ClientRecordSets : public client_test::ClientTest {
protected:
    // The query window of the extent selects: (0, 0) to (edge, edge).
    static constexpr std::int32_t window_edge = 300;

    // "sites" (n int, level short, ratio float, name string, geom shape, photo blob) with a
    // spatial index over geom; ids with gaps; row 0 has a photo kept in pages.
    void build()
    {
        std::mt19937 random(11);
        std::int64_t id = 0;
        while (sites_.size() < 300) {
            id += 1 + static_cast<std::int64_t>(random() % 3);
            const auto x = static_cast<std::int32_t>(random() % 1000), y = static_cast<std::int32_t>(random() % 1000);
            if (std::abs(x - window_edge) <= 1 || std::abs(y - window_edge) <= 1)
                continue;  // off the query window's border
            const std::int32_t n = static_cast<std::int32_t>(random() % 2000000000) - 1000000000;
            sites_.push_back({id, n, static_cast<std::int16_t>(n), static_cast<float>(n) / 8,
                              u"site " + std::u16string(1, static_cast<char16_t>(u'A' + id % 26)), x, y});
        }
        const column_info_t columns[] = {column(u"n", column_int),        column(u"level", column_short),
                                         column(u"ratio", column_float),  column(u"name", column_string),
                                         column(u"geom", column_shape, u"xmin=0;ymin=0;xmax=1000;ymax=1000;"),
                                         column(u"photo", column_blob)};
        TableDef* t = schema_->create_table(nullptr, u"sites", 6, columns, nullptr);
        MultiIndexDef* index = schema_->create_index(nullptr, u"sites", 1, columns + 4,
                                                     u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=1000;");
        for (std::int64_t i = 0; i <= id; ++i)
            t->next_object_id();
        photo_.resize(5000);
        for (std::size_t i = 0; i < photo_.size(); ++i)
            photo_[i] = static_cast<std::uint8_t>(i * 13 + i / 1024);  // no period a fetch's 1,024 bytes hide

        write_column(*t, 0, [&](row_t& row, const row_layout_t& l, const site_t& s) { l.set_int(row, 1, s.n); });
        write_column(*t, 1, [&](row_t& row, const row_layout_t& l, const site_t& s) { l.set_int(row, 1, s.level); });
        write_column(*t, 2, [&](row_t& row, const row_layout_t& l, const site_t& s) { l.set_double(row, 1, s.ratio); });
        write_column(*t, 3,
                     [&](row_t& row, const row_layout_t& l, const site_t& s) { l.set_string(row, 1, s.name.c_str()); });
        std::vector<ravel::shp_t> shapes;
        for (const site_t& s : sites_)
            shapes.push_back(kvd::testing::make_test_shape(1, {{{static_cast<double>(s.x), static_cast<double>(s.y)}}}));
        write_column(*t, 4, [&](row_t& row, const row_layout_t& l, const site_t& s) {
            shape_handle_t slot{};
            slot.assign(shapes[static_cast<std::size_t>(&s - sites_.data())]);  // borrowed; outlives the build
            l.set_shape(row, 1, slot);
        });
        write_column(*t, 5, [&](row_t& row, const row_layout_t& l, const site_t& s) {
            if (&s != sites_.data()) {
                l.set_present(row, 1, false);
                return;
            }
            blob_handle_t slot{};
            slot.assign(photo_.data(), static_cast<std::uint32_t>(photo_.size()), nullptr, false);
            l.set_blob(row, 1, slot);
        });

        std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
        for (const site_t& s : sites_) {
            spatial_key_t k{};
            k.set_from_grid(s.x, s.x, s.y, s.y);
            entries.emplace_back(k, s.id);
        }
        query_test::write_spatial_index(*schema_, *index, entries);
        const column_info_t plain[] = {column(u"n", column_int)};
        schema_->create_table(nullptr, u"empty", 1, plain, nullptr);
        reopen(schema_);
        connect();
        table_.reset(connection_->table(u"sites"));
        ASSERT_TRUE(table_);
    }

    template <class Fill>
    void write_column(TableDef& table, std::int32_t position, Fill fill)
    {
        const std::int32_t types[2] = {column_int64, table.column(position).type};
        const row_layout_t layout(2, types);
        table.getroot(position).root = query_test::build_tree(
            *schema_, layout, sites_.size(),
            [&](std::size_t i, row_t& row) {
                layout.set_int(row, 0, sites_[i].id);
                fill(row, layout, sites_[i]);
            },
            1, 64);
    }

    void TearDown() override
    {
        table_.reset();
        ClientTest::TearDown();
    }

    // The object ids of every row of the record set from `execute` on (column 0 must be the id).
    static std::vector<std::int64_t> ids_of(IRecordSet& rows)
    {
        std::vector<std::int64_t> ids;
        for (bool more = rows.execute(false); more; more = rows.next())
            ids.push_back(rows.value(0)->Get<std::int64_t>());
        return ids;
    }

    std::vector<site_t> sites_;
    std::vector<std::uint8_t> photo_;
    ref_ptr_t<ITable> table_;
};

TEST_F(ClientRecordSets, SelectReturnsEveryRowInItsReplyForms)
{
    build();
    ref_ptr_t<IQuery> query(table_->new_select());
    ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
    ASSERT_EQ(rows->column_count(), 7);
    EXPECT_EQ(rows->param_count(), 0);
    EXPECT_EQ(schema_->cursor_count(), 1u);
    std::size_t r = 0;
    for (bool more = rows->execute(false); more; more = rows->next(), ++r) {
        ASSERT_LT(r, sites_.size());
        const site_t& s = sites_[r];
        const kvd_variant_t expected[] = {s.id, s.n, s.level, s.ratio, ravel::str_t(s.name.c_str())};
        for (std::int32_t c = 0; c < 5; ++c) {
            kvd_variant_t got;
            EXPECT_FALSE(rows->get_value(c, got)) << "get_value answers false even when it copied";
            ASSERT_EQ(got.type(), expected[c].type()) << "row " << r << " column " << c;
            EXPECT_TRUE(got == expected[c]) << "row " << r << " column " << c;
        }
        ravel::shp_t shape = rows->value(5)->Get<ravel::shp_t>();
        ravel::bbox_t box;
        shape.get_extent(box);
        EXPECT_NEAR(box.xmin, s.x, 1e-6);
        EXPECT_NEAR(box.ymin, s.y, 1e-6);
        if (r == 0) {
            // The paged photo stays on the server; the client reads it through its stream.
            ASSERT_EQ(rows->value(6)->type(), kvd_blob_stream);
            blob_io_t stream = rows->value(6)->Get<blob_io_t>();
            ASSERT_EQ(stream.size(), photo_.size());
            std::vector<std::uint8_t> read(photo_.size());
            std::size_t got = 0;
            while (got < read.size()) {
                const std::int64_t n = stream.read(read.data() + got, static_cast<std::uint32_t>(read.size() - got));
                ASSERT_GT(n, 0);
                got += static_cast<std::size_t>(n);
            }
            EXPECT_EQ(read, photo_);
        } else {
            EXPECT_TRUE(rows->value(6)->empty());
        }
    }
    EXPECT_EQ(r, sites_.size());
    // The end keeps the last row's values; executing again starts from the first row.
    EXPECT_EQ(rows->value(0)->Get<std::int64_t>(), sites_.back().id);
    EXPECT_FALSE(rows->next());
    ASSERT_TRUE(rows->execute(false));
    EXPECT_EQ(rows->value(0)->Get<std::int64_t>(), sites_.front().id);
    EXPECT_EQ(raised_text([&] { rows->value(7); }), "incorrect resultset column");
    kvd_variant_t out;
    EXPECT_EQ(raised_text([&] { rows->get_value(-1, out); }), "incorrect resultset column");
    // Releasing the record set closes its server cursor, and with it the streams its rows
    // opened (outside a transaction nothing else would).
    EXPECT_EQ(schema_->cursor_count(), 3u) << "the select and the photo's stream of each execute";
    rows.reset();
    EXPECT_EQ(schema_->cursor_count(), 0u);
}

// A shape read from a row is the caller's own: it keeps its points after the record set moves
// on and after it is released, which frees what the server cursor decoded.
TEST_F(ClientRecordSets, ShapeValuesOutliveTheirRowAndRecordSet)
{
    build();
    ref_ptr_t<IQuery> query(table_->new_select());
    ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
    std::vector<kvd_variant_t> kept;
    for (bool more = rows->execute(false); more && kept.size() < 3; more = rows->next())
        kept.push_back(*rows->value(5));
    ASSERT_EQ(kept.size(), 3u);
    rows.reset();
    query.reset();
    EXPECT_EQ(schema_->cursor_count(), 0u);
    for (std::size_t r = 0; r < kept.size(); ++r) {
        ASSERT_EQ(kept[r].type(), kvd_shape) << "row " << r;
        const ravel::shp_t shape = kept[r].Get<ravel::shp_t>();
        ASSERT_EQ(shape.num_points(), 1) << "row " << r;
        EXPECT_NEAR(shape.points()[0], sites_[r].x, 1e-6) << "row " << r;
        EXPECT_NEAR(shape.points()[1], sites_[r].y, 1e-6) << "row " << r;
    }
}

TEST_F(ClientRecordSets, ObjectIdInSecondPositionArrivesAsA64BitInteger)
{
    build();
    ref_ptr_t<IQuery> query(table_->new_select());
    const char16_t* list[] = {u"name", u"$OBJECTID$"};
    query->set_columns(2, list);
    Trx* trx = connection_->begin_transaction();
    ref_ptr_t<IRecordSet> rows(query->execute(trx));
    trx->Release();  // the record set holds its own reference
    EXPECT_EQ(schema_->trx_count(), 1u) << "the transaction lives as long as the record set";
    column_info_t info;
    ASSERT_TRUE(rows->column_info(1, info));
    EXPECT_EQ(info.type, column_int64_alt);
    ASSERT_TRUE(rows->execute(false));
    ASSERT_EQ(rows->value(1)->type(), kvd_int64);
    EXPECT_EQ(rows->value(1)->Get<std::int64_t>(), sites_.front().id);
    EXPECT_TRUE(rows->value(0)->Get<ravel::str_t>() == ravel::str_t(sites_.front().name.c_str()));
    rows.reset();
    EXPECT_EQ(schema_->trx_count(), 0u) << "its last reference went with the record set";
}

TEST_F(ClientRecordSets, SelectByExtentAnswersTheRowsInsideTheWindow)
{
    build();
    std::set<std::int64_t> expected;
    for (const site_t& s : sites_) {
        if (s.x <= window_edge && s.y <= window_edge)
            expected.insert(s.id);
    }
    ASSERT_FALSE(expected.empty());
    ravel::bbox_t window;
    window.state = ravel::bbox_t::finite;
    window.xmin = window.ymin = 0;
    window.xmax = window.ymax = window_edge;
    ref_ptr_t<IQuery> query(table_->new_spatial_select(window));
    const char16_t* list[] = {u"$OBJECTID$", u"n"};
    query->set_columns(2, list);
    ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
    const std::vector<std::int64_t> ids = ids_of(*rows);
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), expected);
    EXPECT_EQ(ids.size(), expected.size());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "one batch, sorted";

    // A key index listed before the spatial one changes nothing.
    const char16_t* key[] = {u"n"};
    ASSERT_TRUE(connection_->create_index(u"sites", 1, key, u""));
    table_.reset();
    connection_->close();
    reopen(schema_);
    connect();
    table_.reset(connection_->table(u"sites"));
    ASSERT_EQ(table_->index_count(), 2);
    index_info_t first;
    ASSERT_TRUE(table_->index_info(0, first));
    EXPECT_EQ(first.kind, index_key);
    ref_ptr_t<IQuery> after_key(table_->new_spatial_select(window));
    after_key->set_columns(2, list);
    ref_ptr_t<IRecordSet> again(after_key->execute(nullptr));
    EXPECT_EQ(ids_of(*again), ids);

    // A table without a spatial index refuses when the cursor opens.
    ref_ptr_t<ITable> empty(connection_->table(u"empty"));
    ref_ptr_t<IQuery> unindexed(empty->new_spatial_select(window));
    EXPECT_EQ(raised_text([&] { unindexed->execute(nullptr); }), "select by extent needs a spatial index");
}

TEST_F(ClientRecordSets, SelectByIdsSkipsIdsTheTableDoesNotHold)
{
    build();
    const std::int64_t missing = sites_[4].id + 1 == sites_[5].id ? sites_.back().id + 50 : sites_[4].id + 1;
    // An id past 32 bits is not taken for its low half.
    const std::int64_t wanted[] = {sites_[7].id, missing, (std::int64_t{1} << 32) + sites_[2].id, sites_[2].id};
    ref_ptr_t<IQuery> query(table_->new_select_by_ids(wanted, 4));
    ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
    EXPECT_EQ(ids_of(*rows), (std::vector<std::int64_t>{sites_[7].id, sites_[2].id}));
    ASSERT_EQ(rows->value(1)->type(), kvd_int);
    EXPECT_EQ(rows->value(1)->Get<std::int32_t>(), sites_[2].n);
    // One id is a list of one.
    ref_ptr_t<IQuery> one(table_->new_select_by_ids(wanted, 1));
    ref_ptr_t<IRecordSet> one_row(one->execute(nullptr));
    EXPECT_EQ(ids_of(*one_row), (std::vector<std::int64_t>{sites_[7].id}));
    // A count without ids names no ids.
    ref_ptr_t<IQuery> none(table_->new_select_by_ids(nullptr, 3));
    ref_ptr_t<IRecordSet> no_rows(none->execute(nullptr));
    EXPECT_TRUE(ids_of(*no_rows).empty());
}

// The next row of a select that was never executed is its first: the server starts every column
// at its first entry when it has not walked it yet.
TEST_F(ClientRecordSets, NextBeforeExecuteStartsAtTheFirstRow)
{
    build();
    ref_ptr_t<IQuery> query(table_->new_select());
    ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(rows->next()) << i;
        EXPECT_EQ(rows->value(0)->Get<std::int64_t>(), sites_[i].id) << i;
    }
}

TEST_F(ClientRecordSets, ASelectOfNoRowsLeavesTheValuesEmpty)
{
    build();
    ref_ptr_t<ITable> empty(connection_->table(u"empty"));
    ref_ptr_t<IQuery> query(empty->new_select());
    ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
    EXPECT_FALSE(rows->execute(false));
    EXPECT_TRUE(rows->value(0)->empty());
    EXPECT_TRUE(rows->value(1)->empty());
}

TEST_F(ClientRecordSets, WritesFailHonestlyAndLeaveTheTableAsItWas)
{
    build();
    const std::uint64_t counter = schema_->find_table(u"sites")->object_id_counter();
    Trx* trx = connection_->begin_transaction();
    struct {
        const char* what;
        IQuery* query;
        const char* error;
    } const cases[] = {
        {"insert", table_->new_insert_query(), "insert into sites failed"},
        {"update", table_->new_update_query(), "update of sites failed"},
        {"delete", table_->new_delete_query(), "delete from sites failed"},
    };
    for (const auto& c : cases) {
        ref_ptr_t<IQuery> query(c.query);
        ref_ptr_t<IRecordSet> rows(query->execute(trx));
        auto* write = dynamic_cast<ExtWriteRecordSet*>(rows.get());
        ASSERT_NE(write, nullptr) << c.what;
        EXPECT_NE(write->cursor_handle(), 0u) << c.what;
        EXPECT_EQ(rows->column_count(), 1) << "the object id: " << c.what;
        kvd_variant_t before = std::int64_t{5};
        EXPECT_FALSE(rows->get_value(0, before));
        EXPECT_TRUE(before.empty()) << "no id before the first execute: " << c.what;
        const bool remove = query->kind() == query_delete;
        ASSERT_EQ(rows->param_count(), remove ? 1 : 6) << c.what;
        EXPECT_EQ(rows->param_type(0), remove ? column_int64_alt : column_int) << c.what;
        EXPECT_EQ(raised_text([&] { rows->param_value(rows->param_count()); }), "Unknown parameter") << c.what;
        column_info_t info;
        ASSERT_TRUE(rows->column_info(0, info)) << c.what;
        EXPECT_EQ(text_of(info.name), u"$OBJECTID$") << c.what;
        EXPECT_EQ(info.type, column_int64) << c.what;
        EXPECT_FALSE(rows->column_info(1, info)) << c.what;
        EXPECT_FALSE(rows->next()) << c.what;
        EXPECT_EQ(rows->value(0), nullptr) << c.what;

        // A parameter of the wrong type is refused before anything is sent.
        rows->param_value(0) = 2.5;
        EXPECT_EQ(raised_text([&] { rows->execute(false); }), "Illegal parameter type") << c.what;
        if (remove) {
            rows->param_value(0) = sites_[0].id;
        } else {
            rows->param_value(0) = std::int32_t{7};
            rows->param_value(3) = ravel::str_t(u"new");
        }
        EXPECT_FALSE(rows->execute(false)) << c.what;
        EXPECT_EQ(write->error_text(), c.error) << c.what;
        kvd_variant_t id = std::int64_t{99};
        EXPECT_FALSE(rows->get_value(0, id));
        EXPECT_TRUE(id.empty()) << "no id for a write that failed: " << c.what;
        EXPECT_EQ(raised_text([&] { rows->get_value(1, id); }), "incorrect resultset column") << c.what;
        // The error text is the last execute's: one refused before sending has none.
        rows->param_value(0) = 2.5;
        EXPECT_EQ(raised_text([&] { rows->execute(false); }), "Illegal parameter type") << c.what;
        EXPECT_EQ(write->error_text(), "") << c.what;
    }
    EXPECT_EQ(schema_->cursor_count(), 0u) << "releasing each write closed its cursor";
    connection_->rollback(trx);
    trx->Release();
    EXPECT_EQ(schema_->find_table(u"sites")->object_id_counter(), counter);
    ref_ptr_t<IQuery> query(table_->new_select());
    ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
    std::vector<std::int64_t> expected;
    for (const site_t& s : sites_)
        expected.push_back(s.id);
    EXPECT_EQ(ids_of(*rows), expected);
}

// The record sets describe their columns by position and by name; a write's parameters stop at
// their count.
TEST_F(ClientRecordSets, ColumnsByPositionAndNameAndParametersPastTheEnd)
{
    build();
    ref_ptr_t<IQuery> select(table_->new_select());
    ref_ptr_t<IRecordSet> rows(select->execute(nullptr));
    column_info_t info;
    ASSERT_TRUE(rows->column_info_by_name(u"name", info));
    EXPECT_EQ(text_of(info.name), u"name");
    EXPECT_EQ(info.type, column_string);
    EXPECT_FALSE(rows->column_info_by_name(u"NAME", info));
    EXPECT_FALSE(rows->column_info(-1, info));
    EXPECT_FALSE(rows->column_info(7, info));
    ASSERT_TRUE(rows->column_info(0, info));
    EXPECT_EQ(text_of(info.name), u"$OBJECTID$");
    ASSERT_TRUE(rows->column_info(6, info));
    EXPECT_EQ(text_of(info.name), u"photo");
    EXPECT_EQ(info.type, column_blob);

    Trx* trx = connection_->begin_transaction();
    for (IQuery* made : {table_->new_insert_query(), table_->new_delete_query()}) {
        ref_ptr_t<IQuery> query(made);
        ref_ptr_t<IRecordSet> write(query->execute(trx));
        info.nullable = true;
        info.text = ravel::str_t(u"left over");
        ASSERT_TRUE(write->column_info_by_name(u"$OBJECTID$", info));
        EXPECT_EQ(info.type, column_int64);
        EXPECT_FALSE(info.nullable) << "every row has an object id";
        EXPECT_EQ(text_of(info.text), u"");
        EXPECT_FALSE(write->column_info_by_name(u"n", info));
        EXPECT_FALSE(write->column_info_by_name(nullptr, info));
        EXPECT_EQ(raised_text([&] { write->param_type(write->param_count()); }), "Unknown parameter");
        EXPECT_EQ(raised_text([&] { write->param_type(-1); }), "Unknown parameter");
    }
    connection_->rollback(trx);
    trx->Release();
}

// A select is opened when it is made: opening it again sends nothing and keeps its cursor, whose
// rows it still answers and which its release closes.
TEST_F(ClientRecordSets, OpeningAgainKeepsTheFirstCursor)
{
    build();
    ref_ptr_t<IQuery> query(table_->new_select());
    ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
    rows->open();
    EXPECT_EQ(schema_->cursor_count(), 1u);
    ASSERT_TRUE(rows->execute(false));
    EXPECT_EQ(rows->value(0)->Get<std::int64_t>(), sites_.front().id);
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->value(0)->Get<std::int64_t>(), sites_[1].id);
    rows.reset();
    EXPECT_EQ(schema_->cursor_count(), 0u);
}

// Record sets kept past their connection's close answer no rows and send nothing; the server
// ended their cursors with the session.
TEST_F(ClientRecordSets, RecordSetsOutlivingTheirConnectionAnswerNothing)
{
    build();
    Trx* trx = connection_->begin_transaction();
    ref_ptr_t<IQuery> select(table_->new_select());
    ref_ptr_t<IQuery> insert(table_->new_insert_query());
    ref_ptr_t<IRecordSet> rows(select->execute(nullptr));
    ref_ptr_t<IRecordSet> written(insert->execute(trx));
    ASSERT_TRUE(rows->execute(false));
    connection_->close();
    EXPECT_EQ(schema_->cursor_count(), 0u);
    EXPECT_FALSE(rows->next());
    EXPECT_FALSE(rows->execute(false));
    EXPECT_FALSE(written->execute(false));
    // Made after the close: no cursor, and nothing to run.
    ref_ptr_t<IRecordSet> late_rows(select->execute(nullptr));
    EXPECT_FALSE(late_rows->execute(false));
    ref_ptr_t<IRecordSet> late_write(insert->execute(trx));
    EXPECT_EQ(dynamic_cast<ExtWriteRecordSet&>(*late_write).cursor_handle(), 0u);
    EXPECT_FALSE(late_write->execute(false));
    rows.reset();
    written.reset();
    late_rows.reset();
    late_write.reset();
    EXPECT_EQ(schema_->cursor_count(), 0u);
    trx->Release();
}

// Copies of one row's stream value name one server stream, which keeps one position: each copy
// still reads its own bytes in order, whatever the others read between its reads, and a copy at
// its end stays there.
TEST_F(ClientRecordSets, CopiesOfOneStreamEachReadTheirOwnBytes)
{
    build();
    ref_ptr_t<IQuery> query(table_->new_select());
    ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
    ASSERT_TRUE(rows->execute(false));
    ASSERT_EQ(rows->value(6)->type(), kvd_blob_stream);
    std::vector<std::uint8_t> buffer(5000);
    const auto read_at = [&](blob_io_t& stream, std::uint32_t count, std::size_t from) {
        EXPECT_EQ(stream.read(buffer.data(), count), static_cast<std::int64_t>(count));
        return std::equal(buffer.begin(), buffer.begin() + count, photo_.begin() + static_cast<std::ptrdiff_t>(from));
    };
    blob_io_t a = rows->value(6)->Get<blob_io_t>();
    EXPECT_TRUE(read_at(a, 2048, 0));
    blob_io_t b = rows->value(6)->Get<blob_io_t>();  // starts the server over
    EXPECT_TRUE(read_at(b, 1024, 0));
    EXPECT_TRUE(read_at(a, 1500, 2048));
    blob_io_t a_copy = a;  // a copy goes on where its original stands
    EXPECT_TRUE(read_at(b, 1024, 1024));
    EXPECT_TRUE(read_at(a_copy, 1452, 3548));
    EXPECT_TRUE(read_at(a, 1452, 3548));
    EXPECT_EQ(a.read(buffer.data(), 100), 0);
    EXPECT_TRUE(read_at(b, 100, 2048));
    EXPECT_EQ(a.read(buffer.data(), 100), 0) << "at its end";
    EXPECT_EQ(a.position(), a.size());
}

}  // namespace
