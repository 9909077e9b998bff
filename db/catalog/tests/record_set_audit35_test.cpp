// Record sets at the limits: every plain column type's extreme values (integer ranges, NaN,
// infinities, negative zero, subnormals, texts beyond the BMP, blobs of zero bytes) and object ids
// at the ends of the 64-bit range travel bit for bit through a select, a select by ids and a
// select by extent, over trees of every node size and in rows of many wide values; and selects of
// two sessions on one map, one of them in a transaction that ends under it.
#include "client_test_support.h"

#include "db/catalog/client_queries.h"
#include "db/catalog/client_record_sets.h"
#include "db/catalog/server_cursor.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

using int64_limits = std::numeric_limits<std::int64_t>;

template <class T> auto bits_of(T value)
{
    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t> bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// One stored row of "limits": its id and a value per column.
struct limit_row_t {
    std::int64_t id;
    std::int32_t i;
    std::int16_t s;
    std::int64_t l;
    float f;
    double d;
    std::u16string t;
    std::size_t blob_size;
};

// Ids at both ends of the 64-bit range and at the 32-bit word borders, and the extremes of every
// plain type, each row a different mix.
std::vector<limit_row_t> limit_rows()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::int64_t ids[] = {int64_limits::min(), int64_limits::min() + 1, -4294967296LL, -4294967295LL,
                                -2147483649LL,       -2147483648LL,           -1,            0,
                                1,                   2147483647LL,            2147483648LL,  4294967295LL,
                                4294967296LL,        int64_limits::max() - 1, int64_limits::max()};
    const std::int32_t ints[] = {INT32_MIN, INT32_MAX, 0, -1, 1, INT32_MIN + 1, INT32_MAX - 1};
    const std::int16_t shorts[] = {-32768, 32767, 0, -1, 1};
    const std::int64_t longs[] = {int64_limits::min(), int64_limits::max(), 0, -1, 1, int64_limits::min() + 1,
                                  INT32_MIN, 4294967296LL};
    const float floats[] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                            std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(), -0.0f,
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 0.1f, 16777216.0f};
    const double doubles[] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                              std::numeric_limits<double>::denorm_min(), -0.0, nan, inf, -inf, 0.1,
                              9007199254740993.0, 1e-310, 0.0, -std::numeric_limits<double>::denorm_min()};
    const char16_t* texts[] = {u"", u"\U0010FFFF", u"\U0001F600x", u"\uFFFF", u"\u0080", u"a", u"\u07FF\u0800"};
    std::vector<limit_row_t> rows;
    for (std::size_t k = 0; k < std::size(ids); ++k) {
        rows.push_back({ids[k], ints[k % std::size(ints)], shorts[k % std::size(shorts)], longs[k % std::size(longs)],
                        floats[k % std::size(floats)], doubles[k % std::size(doubles)], texts[k % std::size(texts)],
                        k % 4});
    }
    return rows;
}

// Every row of the cursor read as the client's record set reads it: the whole row at once into
// the variants of the row before (read_row), each row then copied out.
std::vector<std::vector<kvd_variant_t>> whole_rows(RSetSelect& cursor, const std::vector<std::int32_t>& types)
{
    arena_t arena;
    inproc_request_t r(arena_list(arena, {request_first_rows, 0, 0, 1, 0, 0}), nullptr, nullptr, nullptr);
    std::vector<kvd_variant_t> row(types.size());
    std::vector<std::vector<kvd_variant_t>> out;
    for (bool first = true; out.size() <= 1000 && query_test::select_step(cursor, r, first) == 1; first = false) {
        read_row(r, types.data(), row.data(), row.size());
        out.push_back(row);
    }
    return out;
}

class CursorAudit35 : public query_test::QueryTest {
protected:
    void TearDown() override
    {
        schema_.reset();
        QueryTest::TearDown();
    }

    // The table `name` of the limit rows, every column tree built with at most `max_entries`
    // entries a node, written and read back after a reopen.
    void build_limits(const std::u16string& name, std::uint32_t max_entries)
    {
        const column_info_t columns[] = {column(u"i", column_int),    column(u"s", column_short),
                                         column(u"l", column_int64),  column(u"f", column_float),
                                         column(u"d", column_double), column(u"t", column_string),
                                         column(u"b", column_blob)};
        TableDef* t = schema_->create_table(nullptr, name.c_str(), 7, columns, nullptr);
        std::vector<std::int64_t> ids;
        std::vector<query_test::value_t> iv, sv, lv, fv, dv, tv;
        for (const limit_row_t& r : rows_) {
            ids.push_back(r.id);
            iv.push_back(query_test::integer(r.i));
            sv.push_back(query_test::integer(r.s));
            lv.push_back(query_test::integer(r.l));
            fv.push_back(query_test::real(r.f));
            dv.push_back(query_test::real(r.d));
            tv.push_back(query_test::text(r.t.c_str()));
        }
        query_test::write_column(*schema_, *t, 0, ids, iv, max_entries);
        query_test::write_column(*schema_, *t, 1, ids, sv, max_entries);
        query_test::write_column(*schema_, *t, 2, ids, lv, max_entries);
        query_test::write_column(*schema_, *t, 3, ids, fv, max_entries);
        query_test::write_column(*schema_, *t, 4, ids, dv, max_entries);
        query_test::write_column(*schema_, *t, 5, ids, tv, max_entries);
        // Blobs of 0 to 3 bytes, held inline; an empty one still points at its (zero) byte.
        static const std::uint8_t bytes[4] = {0xFF, 0x00, 0x80, 0x7F};
        const std::int32_t types[2] = {column_int64, column_blob};
        const row_layout_t layout(2, types);
        t->getroot(6).root = query_test::build_tree(
            *schema_, layout, rows_.size(),
            [&](std::size_t i, row_t& row) {
                layout.set_int(row, 0, rows_[i].id);
                blob_handle_t slot{};
                slot.assign(bytes, static_cast<std::uint32_t>(rows_[i].blob_size), nullptr, false);
                layout.set_blob(row, 1, slot);
            },
            1, max_entries);
    }

    // Each got row is the limit row of `expected` index, every value bit for bit.
    void expect_rows(const std::vector<std::vector<kvd_variant_t>>& got, const std::vector<std::size_t>& expected)
    {
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t r = 0; r < got.size(); ++r) {
            const limit_row_t& want = rows_[expected[r]];
            SCOPED_TRACE("row " + std::to_string(r) + ", id " + std::to_string(want.id));
            const std::vector<kvd_variant_t>& row = got[r];
            ASSERT_EQ(row.size(), 8u);
            ASSERT_EQ(row[0].type(), kvd_int64);
            EXPECT_EQ(row[0].Get<std::int64_t>(), want.id);
            ASSERT_EQ(row[1].type(), kvd_int);
            EXPECT_EQ(row[1].Get<std::int32_t>(), want.i);
            ASSERT_EQ(row[2].type(), kvd_short);
            EXPECT_EQ(row[2].Get<std::int16_t>(), want.s);
            ASSERT_EQ(row[3].type(), kvd_int64);
            EXPECT_EQ(row[3].Get<std::int64_t>(), want.l);
            ASSERT_EQ(row[4].type(), kvd_float);
            EXPECT_EQ(bits_of(row[4].Get<float>()), bits_of(want.f)) << want.f;
            ASSERT_EQ(row[5].type(), kvd_double);
            EXPECT_EQ(bits_of(row[5].Get<double>()), bits_of(want.d)) << want.d;
            ASSERT_EQ(row[6].type(), kvd_string);
            EXPECT_EQ(client_test::text_of(row[6].Get<ravel::str_t>()), want.t);
            ASSERT_EQ(row[7].type(), kvd_blob);
            const ravel::blob_t& blob = row[7].Get<ravel::blob_t>();
            ASSERT_EQ(blob.size(), want.blob_size);
            const std::uint8_t bytes[4] = {0xFF, 0x00, 0x80, 0x7F};
            if (blob.size() > 0) {
                EXPECT_EQ(std::memcmp(blob.data(), bytes, blob.size()), 0);
            }
        }
    }

    const std::vector<limit_row_t> rows_ = limit_rows();
    std::unique_ptr<Schema> schema_;
};

// A select of every row and a select by ids (both ends of the range, ids named twice or the
// table lacks, in any order) answer each value as it was stored, whatever the node size: a
// leaf per entry, three a leaf, all in one.
TEST_F(CursorAudit35, ValuesAndIdsAtTheirLimitsTravelBitForBit)
{
    schema_ = open();
    const std::uint32_t node_sizes[] = {2, 3, 64};
    ASSERT_EQ(raised_text([&] {
                  for (const std::uint32_t size : node_sizes)
                      build_limits(u"limits" + std::u16string(1, static_cast<char16_t>(u'0' + size % 10)), size);
              }),
              "(nothing raised)");
    reopen(schema_);
    const std::vector<std::u16string> names = {u"$OBJECTID$", u"i", u"s", u"l", u"f", u"d", u"t", u"b"};
    const std::vector<std::int32_t> types = {column_int64_alt, column_int,    column_short,  column_int64,
                                             column_float,     column_double, column_string, column_blob};
    const std::size_t last = rows_.size() - 1;
    std::vector<std::size_t> every;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        every.push_back(i);
    for (const std::uint32_t size : node_sizes) {
        const std::u16string table = u"limits" + std::u16string(1, static_cast<char16_t>(u'0' + size % 10));
        SCOPED_TRACE(size);
        std::vector<std::vector<kvd_variant_t>> got;
        auto& all = *new RSetSelect(*schema_, nullptr, table.c_str(), names);
        ASSERT_EQ(raised_text([&] { got = query_test::select_rows(all, types); }), "(nothing raised)");
        expect_rows(got, every);
        ASSERT_EQ(raised_text([&] { got = whole_rows(all, types); }), "(nothing raised)");
        expect_rows(got, every);

        const std::vector<std::int64_t> ids = {int64_limits::max(), int64_limits::min(), 5,  0, 0, -2,
                                               -4294967296LL,       2147483646,          -1, int64_limits::min() + 1};
        auto& some = *new RSetSelectIDs(*schema_, nullptr, table.c_str(), names, ids);
        ASSERT_EQ(raised_text([&] { got = whole_rows(some, types); }), "(nothing raised)");
        expect_rows(got, {last, 0, 7, 7, 2, 6, 1});
    }
}

// A select by extent answers the ids the index holds in ascending signed order within its batch,
// across the sign (-1 then 0, served by a step) and at both ends of the range (the largest id
// named twice comes twice; the smallest is not taken for the largest's successor).
TEST_F(CursorAudit35, SelectByExtentOrdersIdsAcrossTheSignAndTheEnds)
{
    schema_ = open();
    const std::vector<std::int64_t> ids = {int64_limits::min(), -2, -1, 0, 1, int64_limits::max()};
    ASSERT_EQ(raised_text([&] {
                  const column_info_t columns[] = {column(u"n", column_int64), column(u"geom", column_shape)};
                  TableDef* t = schema_->create_table(nullptr, u"ends", 2, columns, nullptr);
                  MultiIndexDef* index = schema_->create_index(nullptr, u"ends", 1, columns + 1,
                                                               u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=1000;");
                  std::vector<query_test::value_t> values;
                  for (const std::int64_t id : ids)
                      values.push_back(query_test::integer(~id));
                  query_test::write_column(*schema_, *t, 0, ids, values, 2);
                  // Named in the index out of order, the largest twice; -2 lies outside the window.
                  std::vector<std::pair<spatial_key_t, std::int64_t>> entries;
                  for (const std::int64_t id : {int64_limits::max(), std::int64_t{0}, int64_limits::min(),
                                                int64_limits::max(), std::int64_t{-1}, std::int64_t{1},
                                                std::int64_t{-2}}) {
                      spatial_key_t key{};
                      const std::int32_t cell = id == -2 ? 900 : 10;
                      key.set_from_grid(cell, cell, cell, cell);
                      entries.emplace_back(key, id);
                  }
                  query_test::write_spatial_index(*schema_, *index, entries);
              }),
              "(nothing raised)");
    reopen(schema_);
    ravel::bbox_t window;
    window.state = ravel::bbox_t::finite;
    window.xmin = window.ymin = 0;
    window.xmax = window.ymax = 100;
    auto& cursor = *new RSetSelectExtent(*schema_, nullptr, u"ends", {u"n", u"$OBJECTID$"}, window);
    std::vector<std::vector<kvd_variant_t>> got;
    ASSERT_EQ(raised_text([&] { got = whole_rows(cursor, {column_int64, column_int64_alt}); }), "(nothing raised)");
    std::vector<std::int64_t> answered;
    for (const auto& row : got) {
        ASSERT_EQ(row.size(), 2u);
        answered.push_back(row[1].Get<std::int64_t>());
        EXPECT_EQ(row[0].Get<std::int64_t>(), ~answered.back()) << "the value of its own row";
    }
    EXPECT_EQ(answered, (std::vector<std::int64_t>{int64_limits::min(), -1, 0, 1, int64_limits::max(),
                                                   int64_limits::max()}));

    // A row of many 64-bit values (every one the widest a plain value gets) in a reply that
    // starts empty: the room made for the row holds all of them.
    std::vector<std::u16string> wide;
    std::vector<std::int32_t> types;
    for (int i = 0; i < 50; ++i) {
        wide.insert(wide.end(), {u"$OBJECTID$", u"n"});
        types.insert(types.end(), {column_int64_alt, column_int64});
    }
    auto& all = *new RSetSelect(*schema_, nullptr, u"ends", wide);
    ASSERT_EQ(raised_text([&] { got = whole_rows(all, types); }), "(nothing raised)");
    ASSERT_EQ(got.size(), ids.size());
    for (std::size_t r = 0; r < got.size(); ++r) {
        for (std::size_t c = 0; c < types.size(); ++c)
            ASSERT_EQ(got[r][c].Get<std::int64_t>(), c % 2 == 0 ? ids[r] : ~ids[r]) << r << " " << c;
    }
}

// "$OBJECTID$" alone walks the table's only column, so a table of one column answers its ids;
// selects over column trees that were never written (no root) answer no rows, by ids as well.
TEST_F(CursorAudit35, ObjectIdAloneOnOneColumnAndSelectsOverUnwrittenTrees)
{
    schema_ = open();
    const std::vector<std::int64_t> ids = {int64_limits::min(), 3, int64_limits::max()};
    ASSERT_EQ(raised_text([&] {
                  const column_info_t columns[] = {column(u"n", column_int), column(u"t", column_string)};
                  TableDef* single = schema_->create_table(nullptr, u"single", 1, columns, nullptr);
                  query_test::write_column(*schema_, *single, 0, ids,
                                           {query_test::none(), query_test::integer(1), query_test::none()}, 2);
                  schema_->create_table(nullptr, u"unwritten", 2, columns, nullptr);
              }),
              "(nothing raised)");
    reopen(schema_);
    const std::vector<std::int32_t> id_only = {column_int64_alt};
    std::vector<std::vector<kvd_variant_t>> got;
    auto& alone = *new RSetSelect(*schema_, nullptr, u"single", {u"$OBJECTID$"});
    ASSERT_EQ(raised_text([&] { got = whole_rows(alone, id_only); }), "(nothing raised)");
    ASSERT_EQ(got.size(), ids.size());
    for (std::size_t r = 0; r < ids.size(); ++r)
        EXPECT_EQ(got[r][0].Get<std::int64_t>(), ids[r]);
    auto& by_ids = *new RSetSelectIDs(*schema_, nullptr, u"single", {u"$OBJECTID$"}, {3, 4, int64_limits::max()});
    ASSERT_EQ(raised_text([&] { got = whole_rows(by_ids, id_only); }), "(nothing raised)");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1][0].Get<std::int64_t>(), int64_limits::max());

    for (const std::vector<std::u16string>& names :
         {std::vector<std::u16string>{u"$OBJECTID$"}, std::vector<std::u16string>{u"t", u"n"}}) {
        auto& all = *new RSetSelect(*schema_, nullptr, u"unwritten", names);
        ASSERT_EQ(raised_text([&] { got = whole_rows(all, std::vector<std::int32_t>(names.size(), column_int)); }),
                  "(nothing raised)");
        EXPECT_TRUE(got.empty());
        auto& some = *new RSetSelectIDs(*schema_, nullptr, u"unwritten", names, {0, 1, int64_limits::min()});
        ASSERT_EQ(raised_text([&] { got = whole_rows(some, std::vector<std::int32_t>(names.size(), column_int)); }),
                  "(nothing raised)");
        EXPECT_TRUE(got.empty());
    }
}

class SessionsAudit35 : public client_test::ClientTest {
protected:
    void TearDown() override
    {
        if (other_)
            other_->close();
        other_.reset();
        ClientTest::TearDown();
    }

    // The object id and name of the record set's current row.
    static std::string row_of(IRecordSet& rows)
    {
        std::string out = std::to_string(rows.value(0)->Get<std::int64_t>()) + " ";
        for (const char16_t unit : client_test::text_of(rows.value(1)->Get<ravel::str_t>()))
            out.push_back(static_cast<char>(unit));
        return out;
    }

    static IRecordSet* select_names(ITable& table, Trx* trx)
    {
        ref_ptr_t<IQuery> query(table.new_select());
        const char16_t* const names[] = {u"$OBJECTID$", u"name"};
        query->set_columns(2, names);
        return query->execute(trx);
    }

    ref_ptr_t<Connection> other_;
};

// Two sessions select from one map at once, one inside a transaction: their rows interleave
// without mixing. When that transaction ends its select is refused ("Invalid cursor handle") and
// keeps its last row, while the other session's select, outside any transaction, reads on to
// its end; releasing both leaves no cursor behind.
TEST_F(SessionsAudit35, SelectsOfTwoSessionsAndOneTransactionEndingUnderIts)
{
    ASSERT_EQ(raised_text([&] { query_test::write_roads(*schema_); }), "(nothing raised)");
    reopen(schema_);
    connect();
    other_.reset(new Connection());
    ASSERT_EQ(raised_text([&] { other_->open(ravel::str_t(file_.c_str())); }), "(nothing raised)");
    ref_ptr_t<ITable> mine(connection_->table(u"roads"));
    ref_ptr_t<ITable> theirs(other_->table(u"roads"));
    ASSERT_TRUE(mine);
    ASSERT_TRUE(theirs);

    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit);
        Trx* trx = connection_->begin_transaction();
        ref_ptr_t<IRecordSet> inside(select_names(*mine, trx));
        ref_ptr_t<IRecordSet> outside(select_names(*theirs, nullptr));
        ASSERT_TRUE(inside->execute(false));
        ASSERT_TRUE(outside->execute(false));
        ASSERT_TRUE(outside->next());
        ASSERT_TRUE(inside->next());
        EXPECT_EQ(row_of(*inside), "2 road 2");
        EXPECT_EQ(row_of(*outside), "2 road 2");
        ASSERT_TRUE(outside->next());
        EXPECT_EQ(row_of(*outside), "3 road 3");

        EXPECT_TRUE(commit ? connection_->commit(trx) : connection_->rollback(trx));
        trx->Release();
        EXPECT_EQ(raised_text([&] { inside->next(); }), "Invalid cursor handle");
        EXPECT_EQ(row_of(*inside), "2 road 2") << "the last row stays";
        EXPECT_EQ(raised_text([&] { inside->execute(false); }), "Invalid cursor handle");

        std::vector<std::string> rest;
        while (outside->next())
            rest.push_back(row_of(*outside));
        EXPECT_EQ(rest, (std::vector<std::string>{"4 road 4", "5 road 5"}));
        EXPECT_FALSE(outside->next()) << "past the end stays at the end";
        EXPECT_EQ(row_of(*outside), "5 road 5");
        ASSERT_TRUE(outside->execute(false)) << "execute starts a plain select again";
        EXPECT_EQ(row_of(*outside), "1 road 1");
        inside.reset();
        outside.reset();
        EXPECT_EQ(schema_->cursor_count(), 0u);
    }
}

}  // namespace
