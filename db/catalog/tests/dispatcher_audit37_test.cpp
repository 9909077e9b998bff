// The request dispatcher through in-process kvd::Connection objects: an index request meeting a
// full disk on a paged map, and long seeded sequences of requests of two sessions (selects of
// every form fetched in turn, transactions begun and ended under open cursors, tables made,
// table texts changed, reopenings) checked against a model of the catalogue.
#include "index_request_support.h"

#include "db/catalog/dispatcher.h"
#include "db/engine/connection.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace kvd;
using catalog_test::column;
using catalog_test::raised_text;

namespace {

constexpr const char* nothing_raised = "(nothing raised)";

class DispatcherAudit37 : public client_test::IndexRequestTest {
protected:
    // "towns": rows 1..n of a number (7 id mod 1000), a name and a unit square at (id mod 100,
    // id / 100).
    void write_towns(std::size_t n)
    {
        const column_info_t columns[] = {column(u"n", column_int), column(u"name", column_string),
                                         column(u"geom", column_shape, u"xmin=0;xmax=101;ymin=0;ymax=31;")};
        TableDef* t = schema_->create_table(nullptr, u"towns", 3, columns, nullptr);
        std::vector<std::int64_t> ids;
        std::vector<query_test::value_t> numbers, names, shapes;
        for (std::size_t i = 1; i <= n; ++i) {
            t->next_object_id();
            ids.push_back(static_cast<std::int64_t>(i));
            numbers.push_back(query_test::integer(number_of(static_cast<std::int64_t>(i))));
            names.push_back(query_test::text((u"town " + std::u16string(i % 50, u'x')).c_str()));
            const double x = static_cast<double>(i % 100), y = static_cast<double>(i / 100);
            shapes.push_back(query_test::shape(5, {{{x, y}, {x, y + 1}, {x + 1, y + 1}, {x + 1, y}, {x, y}}}));
        }
        query_test::write_column(*schema_, *t, 0, ids, numbers);
        query_test::write_column(*schema_, *t, 1, ids, names);
        query_test::write_column(*schema_, *t, 2, ids, shapes);
    }
    // A paged map (which writes pages as they are made, so a full disk meets them) of n towns,
    // reopened and connected.
    void open_paged_towns(std::size_t n)
    {
        connection_.reset();
        schema_.reset();
        file_ += u".paged";
        database_open_params_t paged = params(file_, storage_kind_paged);
        schema_ = std::make_unique<Schema>(paged);
        write_towns(n);
        reopen_and_connect();
    }
    static std::int64_t number_of(std::int64_t id) { return id * 7 % 1000; }
};

}  // namespace

// A paged map writes an index's pages as they are made: a disk that fills up while request 19
// fills a key index fails the request (made by the request's own transaction or in the client's)
// instead of answering true over a partial index; once there is room, the same request makes an
// index holding every row, and after a reopen only the new ones stand, full (the failed requests
// kept no definition).
TEST_F(DispatcherAudit37, IndexFillMeetingAFullDiskFailsAndARetryHoldsEveryRow)
{
    open_paged_towns(3000);
    for (const bool own_transaction : {true, false}) {
        SCOPED_TRACE(own_transaction ? "the request's transaction" : "the client's transaction");
        const auto page = static_cast<rlim_t>(schema_->get_storage()->page_size());
        ref_ptr_t<Trx> trx;
        if (!own_transaction)
            trx.reset(connection_->begin_transaction());
        bool answered = false;
        {
            const storage_test::file_size_limit_t full(static_cast<rlim_t>(schema_->get_storage()->page_limit()) * page);
            EXPECT_EQ(raised_text([&] { answered = create_index(u"towns", {u"n"}, u""); }),
                      "Index fill failed: storage::Can't append page");
        }
        EXPECT_EQ(raised_text([&] { answered = create_index(u"towns", {u"n"}, u""); }), nothing_raised);
        EXPECT_TRUE(answered);
        if (trx) {
            EXPECT_TRUE(connection_->commit(trx.get()));
        }
        trx.reset();
        reopen_and_connect();
    }
    TableDef* towns = schema_->find_table(u"towns");
    ASSERT_EQ(towns->index_count(), 2);
    std::vector<std::size_t> sizes;
    for (std::int32_t i = 0; i < towns->index_count(); ++i)
        sizes.push_back(query_test::index_rows(*towns, i).size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3000, 3000}));
}

// Request 19 in a transaction of its own, on a disk given room for one page more at a time: each
// request that finds no room fails and leaves the table's indexes as they were; the first that
// finds room for the fill also commits it (its commit needs no room of its own), so no empty
// definition is left standing before it, and after a reopen a select by extent answers every row.
TEST_F(DispatcherAudit37, IndexRequestOfItsOwnGivenRoomPageByPageFailsCleanlyOrStandsWhole)
{
    open_paged_towns(1200);
    const auto page = static_cast<rlim_t>(schema_->get_storage()->page_size());
    for (const char16_t* column : {u"name", u"geom"}) {
        SCOPED_TRACE(column[0] == u'g' ? "spatial index" : "key index");
        TableDef* towns = schema_->find_table(u"towns");
        const std::int32_t before = towns->index_count();
        const rlim_t used = static_cast<rlim_t>(schema_->get_storage()->page_limit());
        std::string text;
        for (rlim_t extra = 0; extra < 16; ++extra) {
            {
                const storage_test::file_size_limit_t full((used + extra) * page);
                text = raised_text([&] { create_index(u"towns", {column}, u""); });
            }
            if (text == nothing_raised)
                break;
            EXPECT_EQ(text, "Index fill failed: storage::Can't append page") << extra << " pages of room";
            EXPECT_EQ(towns->index_count(), before) << extra << " pages of room";
        }
        ASSERT_EQ(text, nothing_raised);
        ASSERT_EQ(towns->index_count(), before + 1);
        EXPECT_EQ(query_test::index_rows(*towns, before).size(), 1200u);
    }
    reopen_and_connect();
    TableDef* towns = schema_->find_table(u"towns");
    ASSERT_EQ(towns->index_count(), 2);
    EXPECT_EQ(query_test::index_rows(*towns, 0).size(), 1200u);
    EXPECT_EQ(query_test::index_rows(*towns, 1).size(), 1200u);
    EXPECT_EQ(client_test::ids_within(*connection_, u"towns", -1, -1, 102, 32).size(), 1200u);
}

// Seeded sequences of requests of two sessions against a model: each select (all rows, by ids,
// by extent once a spatial index exists) answers its rows in order whatever other cursors are
// open and fetched between its rows; a select whose transaction ended answers "Invalid cursor
// handle" and never a row; a table made twice is refused; table texts and tables outlive
// reopenings; and no cursor is left once the record sets are gone.
TEST_F(DispatcherAudit37, SeededRequestSequencesOfTwoSessionsFollowTheModel)
{
    constexpr std::size_t rows = 400;
    write_towns(rows);
    reopen_and_connect();
    struct open_select_t {
        ref_ptr_t<IRecordSet> rows;
        std::vector<std::int64_t> expected;
        std::size_t served = 0;
        bool started = false;
        Trx* trx = nullptr;  // compared only
        bool ended = false;  // its transaction ended
    };
    std::map<std::u16string, std::u16string> made;  // tables made: name -> text
    bool spatial = false;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 random(seed);
        const auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        ref_ptr_t<Connection> sessions[2] = {connection_, ref_ptr_t<Connection>(new Connection())};
        ASSERT_EQ(raised_text([&] { sessions[1]->open(ravel::str_t(file_.c_str())); }), nothing_raised);
        Trx* trxs[2] = {nullptr, nullptr};
        std::vector<open_select_t> selects;
        const auto end_all = [&] {
            selects.clear();
            for (int s = 0; s < 2; ++s) {
                if (trxs[s] != nullptr) {
                    sessions[s]->rollback(trxs[s]);
                    trxs[s]->Release();
                    trxs[s] = nullptr;
                }
            }
            sessions[1]->close();
        };
        for (int step = 0; step < 300; ++step) {
            const std::size_t op = pick(12);
            const int s = static_cast<int>(pick(2));
            Connection& session = *sessions[s];
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            if (op <= 2) {
                ref_ptr_t<ITable> table(session.table(u"towns"));
                ASSERT_TRUE(table);
                std::size_t form = pick(3);
                if (form == 2 && !spatial)
                    form = 0;
                ref_ptr_t<IQuery> query;
                open_select_t select;
                if (form == 0) {
                    query.reset(table->new_select());
                    for (std::size_t id = 1; id <= rows; ++id)
                        select.expected.push_back(static_cast<std::int64_t>(id));
                } else if (form == 1) {
                    std::vector<std::int64_t> ids;
                    for (std::size_t k = pick(6); k > 0; --k)
                        ids.push_back(static_cast<std::int64_t>(pick(rows + 5)));
                    query.reset(table->new_select_by_ids(ids.data(), static_cast<std::int32_t>(ids.size())));
                    for (const std::int64_t id : ids) {
                        if (id >= 1 && id <= static_cast<std::int64_t>(rows))
                            select.expected.push_back(id);
                    }
                } else {
                    const double x0 = static_cast<double>(pick(100)) + 0.5, y0 = static_cast<double>(pick(5)) + 0.5;
                    const double x1 = x0 + static_cast<double>(pick(10)), y1 = y0 + static_cast<double>(pick(3));
                    query.reset(table->new_spatial_select(ravel::bbox_t{ravel::bbox_t::finite, x0, x1, y0, y1}));
                    for (std::size_t id = 1; id <= rows; ++id) {
                        const double x = static_cast<double>(id % 100), y = static_cast<double>(id / 100);
                        if (x <= x1 && x + 1 >= x0 && y <= y1 && y + 1 >= y0)
                            select.expected.push_back(static_cast<std::int64_t>(id));
                    }
                }
                const char16_t* names[] = {u"$OBJECTID$", u"n", u"name"};
                query->set_columns(3, names);
                ASSERT_EQ(raised_text([&] { select.rows.reset(query->execute(trxs[s])); }), nothing_raised);
                select.trx = trxs[s];
                selects.push_back(std::move(select));
            } else if (op <= 6 && !selects.empty()) {
                open_select_t& select = selects[pick(selects.size())];
                bool more = false;
                const std::string raised =
                    raised_text([&] { more = select.started ? select.rows->next() : select.rows->execute(false); });
                select.started = true;
                if (select.ended) {
                    EXPECT_EQ(raised, "Invalid cursor handle");
                    EXPECT_FALSE(more);
                    continue;
                }
                ASSERT_EQ(raised, nothing_raised);
                ASSERT_EQ(more, select.served < select.expected.size()) << select.served;
                if (more) {
                    const std::int64_t id = select.rows->value(0)->Get<std::int64_t>();
                    ASSERT_EQ(id, select.expected[select.served]);
                    ASSERT_EQ(select.rows->value(1)->Get<std::int32_t>(), number_of(id));
                    ++select.served;
                }
            } else if (op == 7 && !selects.empty()) {
                selects.erase(selects.begin() + static_cast<std::ptrdiff_t>(pick(selects.size())));
            } else if (op == 8) {
                if (trxs[s] == nullptr) {
                    trxs[s] = session.begin_transaction();
                } else {
                    Trx* trx = trxs[s];
                    ASSERT_TRUE(pick(2) == 0 ? session.commit(trx) : session.rollback(trx));
                    for (open_select_t& select : selects)
                        select.ended = select.ended || select.trx == trx;
                    trx->Release();
                    trxs[s] = nullptr;
                }
            } else if (op == 9) {
                const std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + pick(6)));
                const column_info_t columns[] = {column(u"a", column_int)};
                const std::string raised = raised_text([&] { session.create_table(name.c_str(), 1, columns, u"k=v;"); });
                if (made.count(name) != 0) {
                    EXPECT_EQ(raised, "Such a table already exists");
                } else {
                    ASSERT_EQ(raised, nothing_raised);
                    made[name] = u"k=v;";
                }
            } else if (op == 10) {
                if (!spatial && pick(2) == 0) {
                    ASSERT_EQ(raised_text([&] { EXPECT_TRUE(create_index(u"towns", {u"geom"}, u"")); }), nothing_raised);
                    spatial = true;
                } else if (!made.empty()) {
                    auto table = made.begin();
                    std::advance(table, static_cast<std::ptrdiff_t>(pick(made.size())));
                    const std::u16string text = u"x=" + std::u16string(1, static_cast<char16_t>(u'0' + pick(10))) + u";";
                    ASSERT_TRUE(session.set_table_text(table->first.c_str(), text.c_str()));
                    table->second = text;
                }
            } else if (op == 11 && pick(4) == 0) {
                end_all();
                sessions[0].reset();
                sessions[1].reset();
                reopen_and_connect();
                sessions[0] = connection_;
                sessions[1].reset(new Connection());
                ASSERT_EQ(raised_text([&] { sessions[1]->open(ravel::str_t(file_.c_str())); }), nothing_raised);
                for (const auto& [name, text] : made) {
                    const TableDef* table = schema_->find_table(name.c_str());
                    ASSERT_NE(table, nullptr);
                    EXPECT_EQ(table->param_text(), text);
                }
            }
        }
        end_all();
        EXPECT_EQ(schema_->cursor_count(), 0u);
        EXPECT_EQ(schema_->trx_count(), 0u);
    }
}
