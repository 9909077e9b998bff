// The dispatcher's session, transaction, description and catalogue requests (1 to 8, 20, 21,
// 23, 24, 26, 27) with each allocation failing in turn: a failed request leaves no session or
// transaction nothing can end, the next request on the connection works, and the catalogue reads
// as before or with the whole change, also after a reopen.
#include "disp_alloc_support.h"

#include <string>

using namespace kvd;
using disp_alloc::out_of_memory_text;
using disp_alloc::outcome_t;

namespace {

// Each test hands `sweep` a step that sends the request and a check on its outcome, with a
// preparing step before them when the request must differ from run to run. An empty `raised` in
// the outcome means the request succeeded. Requests that change nothing lasting are checked
// against one snapshot taken up front. Those that alter the catalogue take a new snapshot before
// each run and reopen the map after it.
class DispCatalogueAlloc : public disp_alloc::DispAllocTest {
protected:
    // The next request on the connection works, and the catalogue reads as `expected`.
    void expect_usable(const outcome_t& o, const std::vector<std::uint8_t>& expected)
    {
        EXPECT_EQ(roads_rows(), roads_expected()) << "allocation " << o.n;
        EXPECT_EQ(catalogue(), expected) << "allocation " << o.n;
    }
};

// Requests 1 and 2: a session is opened whole or not at all; a close that fails can be sent
// again and ends it.
TEST_F(DispCatalogueAlloc, SessionsOpenAndCloseWhole)
{
    // A baseline instead of a fixed number, so sessions already open when the test starts do not
    // disturb the comparisons.
    const std::size_t sessions = schema_->session_count();
    const std::vector<std::uint8_t> before = catalogue();
    std::uint32_t opened = 0;
    const auto open_list = list(request_connect, {});
    const std::int64_t failed = sweep(
        [&] {
            // Cleared first, so a run that fails before the answer is read cannot pass off the
            // previous run's handle as its own.
            opened = 0;
            auto r = send(open_list);
            opened = read_word(*r);
        },
        [&](const outcome_t& o) {
            if (!o.raised.empty()) {
                EXPECT_TRUE(out_of_memory_text(o.raised)) << o.raised;
                EXPECT_EQ(schema_->session_count(), sessions) << "allocation " << o.n;
            } else {
                // An ASSERT inside a lambda returns from that lambda alone; the sweep itself is
                // not stopped by it.
                ASSERT_NE(opened, 0u) << "allocation " << o.n;
                ASSERT_EQ(schema_->session_count(), sessions + 1) << "allocation " << o.n;
                // A session that did open has to be ended within this check, or the next run would
                // start one above the baseline.
                const auto close_list = list_of(request_disconnect, opened, 0, {});
                sweep([&] { send(close_list); },
                      [&](const outcome_t& c) {
                          if (!c.raised.empty()) {
                              EXPECT_TRUE(out_of_memory_text(c.raised)) << c.raised;
                          }
                          // A close may raise after the session has already gone, so the count,
                          // not the error, decides whether it is sent again.
                          if (schema_->session_count() != sessions)
                              send(close_list);
                          EXPECT_EQ(schema_->session_count(), sessions) << "close allocation " << c.n;
                      });
            }
            expect_usable(o, before);
        });
    // Without at least one failure the branch for raised errors would not have been tested at all.
    EXPECT_GT(failed, 0);
}

// Requests 3, 4 and 5: a transaction begun is one the client holds; a commit or rollback that
// fails leaves it to be ended again; nothing is left open.
TEST_F(DispCatalogueAlloc, TransactionsBeginAndEndWhole)
{
    const std::size_t trxs = schema_->trx_count();
    const std::vector<std::uint8_t> before = catalogue();
    const auto begin_list = list(request_begin_trx, {});
    // Both ways of ending are tried on a transaction that has done no work, so even a commit must
    // leave the catalogue equal to `before`.
    for (const std::int32_t end : {request_commit, request_rollback}) {
        std::uint32_t begun = 0;
        sweep(
            [&] {
                begun = 0;
                auto r = send(begin_list);
                begun = read_word(*r);
            },
            [&](const outcome_t& o) {
                if (o.raised.empty()) {
                    ASSERT_NE(begun, 0u);
                    ASSERT_EQ(schema_->trx_count(), trxs + 1) << "allocation " << o.n;
                    // Built outside the swept step, so the allocations for the list itself are not
                    // among those of the request under test.
                    const auto end_list = list_of(end, 0, 0, {boxed(begun)});
                    sweep([&] { send(end_list); },
                          [&](const outcome_t& e) {
                              // Here the error alone decides: an end that raised is sent once
                              // more, and after that the count must be back at the baseline.
                              if (!e.raised.empty()) {
                                  EXPECT_TRUE(out_of_memory_text(e.raised)) << e.raised;
                                  send(end_list);
                              }
                              EXPECT_EQ(schema_->trx_count(), trxs) << "end allocation " << e.n;
                          });
                } else {
                    EXPECT_TRUE(out_of_memory_text(o.raised)) << o.raised;
                    EXPECT_EQ(schema_->trx_count(), trxs) << "allocation " << o.n;
                }
                expect_usable(o, before);
            });
    }
}

// Requests 6, 7, 23, 24 and 26: a description that fails leaves nothing changed, and one that
// succeeds answers what it answers without the failure.
TEST_F(DispCatalogueAlloc, DescriptionsFailWithoutChange)
{
    // The temporary vector lives until the end of the full expression, so the pointer from
    // `data()` stays valid throughout the call. The index is made before the snapshot, which
    // therefore includes it.
    ASSERT_TRUE(connection_->create_index(u"roads", 1, std::vector<const char16_t*>{u"n"}.data(), u""));
    const std::vector<std::uint8_t> before = catalogue();
    struct request_case_t {
        std::int32_t code;
        const char16_t* name;
    };
    // The null name has two meanings here: the enumerating requests take no argument, while the
    // lookup of a locator gets its name in the loop below, since it is known only at run time. The
    // table "none" covers a lookup by a name other than that of "roads".
    const request_case_t cases[] = {{request_enum_tables, nullptr},  {request_table_by_name, u"roads"},
                                    {request_table_by_name, u"none"}, {request_enum_locators, nullptr},
                                    {request_locator_by_name, nullptr}, {request_view_by_name, u"v"}};
    // The index's generated name, as request 23 lists it.
    std::u16string index_name;
    {
        TableDef* roads = schema_->find_table(u"roads");
        ASSERT_NE(roads, nullptr);
        index_info_t info;
        ASSERT_TRUE(roads->index_info(0, info));
        // Copied out because `info` ends with this block, while the name is used throughout the
        // loop below.
        index_name = info.index_name.c_str();
    }
    for (const request_case_t& c : cases) {
        const char16_t* name = c.code == request_locator_by_name ? index_name.c_str() : c.name;
        // The reference answer is taken before the sweep starts; successful runs must match it
        // byte for byte.
        const std::vector<std::uint8_t> expected =
            name != nullptr ? answer_bytes(c.code, {wide(name)}) : answer_bytes(c.code, {});
        const auto request_list = name != nullptr ? list(c.code, {wide(name)}) : list(c.code, {});
        std::vector<std::uint8_t> got;
        const std::int64_t failed = sweep(
            [&] {
                got.clear();
                auto r = send(request_list);
                got.resize(static_cast<std::size_t>((*r)->memory_reply()->available()));
                // An empty vector's `data()` may be null, so an empty reply is not read.
                if (!got.empty())
                    (*r)->memory_reply()->read(got.data(), got.size());
            },
            [&](const outcome_t& o) {
                if (o.raised.empty()) {
                    EXPECT_EQ(got, expected) << "code " << c.code << " allocation " << o.n;
                } else {
                    EXPECT_TRUE(out_of_memory_text(o.raised)) << "code " << c.code << ": " << o.raised;
                }
                expect_usable(o, before);
            });
        EXPECT_GT(failed, 0) << "code " << c.code;
    }
}

// Request 8: a table is made whole or not at all; the catalogue reads the same after a reopen.
TEST_F(DispCatalogueAlloc, CreateTableMakesAWholeTableOrNone)
{
    std::vector<std::uint8_t> before;
    std::u16string name;
    const item_t* request_list = nullptr;
    const std::int64_t failed = sweep(
        [&](std::int64_t n) {
            // Taken anew for each run, because tables made by earlier runs stay in the catalogue.
            before = catalogue();
            // Two letters derived from the run number give a fresh name of constant length: 0
            // gives "taa", 1 gives "tba", 26 gives "tab". Names repeat after 676 runs.
            name = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + n % 26)) +
                   std::u16string(1, static_cast<char16_t>(u'a' + n / 26 % 26));
            request_list =
                list(request_create_table, {wide(name.c_str()), wide(u"kind=new;"), 2,
                                            sub({sub({wide(u"num"), arena_.box_int(column_int), wide(u"unit=m;")}),
                                                 sub({wide(u"label"), arena_.box_int(column_string), wide(u"")})})});
        },
        [&] { send(request_list); },
        [&](const outcome_t& o) {
            // Taken before the reopen, so that the last comparison sets what the open map showed
            // against what is read back from the file.
            const std::vector<std::uint8_t> after = catalogue();
            TableDef* made = schema_->find_table(name.c_str());
            if (!o.raised.empty()) {
                EXPECT_TRUE(out_of_memory_text(o.raised)) << o.raised;
                // An error does not prove that the table is missing, since the request may raise
                // after making it. The catalogue must be unchanged only if the table is absent;
                // otherwise the table is checked as a whole below.
                if (made == nullptr) {
                    EXPECT_EQ(after, before) << "allocation " << o.n;
                }
            }
            if (made != nullptr || o.raised.empty()) {
                // The whole table: its text and both columns with theirs.
                ASSERT_NE(made, nullptr) << "allocation " << o.n;
                ASSERT_EQ(made->column_count(), 2) << "allocation " << o.n;
                column_info_t info;
                ASSERT_TRUE(made->column_info(0, info));
                EXPECT_EQ(std::u16string(info.name.c_str()), u"num") << "allocation " << o.n;
                EXPECT_EQ(std::u16string(info.text.c_str()), u"unit=m;") << "allocation " << o.n;
                ASSERT_TRUE(made->column_info(1, info));
                EXPECT_EQ(std::u16string(info.name.c_str()), u"label") << "allocation " << o.n;
                EXPECT_EQ(info.type, column_string);
                EXPECT_EQ(std::u16string(made->param_text().c_str()), u"kind=new;") << "allocation " << o.n;
            }
            EXPECT_EQ(roads_rows(), roads_expected()) << "allocation " << o.n;
            // `made` was obtained from the schema before this reopen, so checks that use it have
            // to stay above this line.
            reopen_and_connect();
            EXPECT_EQ(catalogue(), after) << "allocation " << o.n;
        });
    EXPECT_GT(failed, 0);
}

// Requests 20 and 21: a column's or table's text changes whole or not at all, also after a
// reopen.
TEST_F(DispCatalogueAlloc, TextsChangeWholeOrNot)
{
    std::vector<std::uint8_t> before;
    const item_t* request_list = nullptr;
    for (const std::int32_t code : {request_alter_column_meta, request_set_table_text}) {
        std::u16string text;
        const std::int64_t failed = sweep(
            [&](std::int64_t n) {
                before = catalogue();
                // The text must differ from the previous run's, or a change that failed would look
                // as if it had been applied. Run 0 gives "k=along;m=a;" and run 1 gives
                // "k=blong;m=a;".
                text = u"k=" + std::u16string(1, static_cast<char16_t>(u'a' + n % 26)) + u"long;m=" +
                       std::u16string(1, static_cast<char16_t>(u'a' + n / 26 % 26)) + u";";
                // The list is rebuilt for each run because it carries the new text; the column
                // request also names the column.
                request_list = code == request_alter_column_meta
                                   ? list(code, {wide(u"roads"), wide(u"name"), 1, wide(text.c_str())})
                                   : list(code, {wide(u"roads"), wide(text.c_str())});
            },
            [&] { send(request_list); },
            [&](const outcome_t& o) {
                if (!o.raised.empty()) {
                    EXPECT_TRUE(out_of_memory_text(o.raised)) << o.raised;
                }
                // Looked up again in each check, as the previous one ended by reopening the map.
                TableDef* roads = schema_->find_table(u"roads");
                ASSERT_NE(roads, nullptr);
                std::u16string now;
                if (code == request_alter_column_meta) {
                    column_info_t info;
                    // The request addresses the column by its name, "name"; here it is read back
                    // by its position, 1.
                    ASSERT_TRUE(roads->column_info(1, info));
                    now = info.text.c_str();
                } else {
                    now = roads->param_text().c_str();
                }
                const std::vector<std::uint8_t> after = catalogue();
                // Any text other than the new one requires both an error and an unchanged
                // catalogue, so a partly written text fails here. An error with the new text in
                // place is accepted, and the reopen must then show the same catalogue.
                if (now != text) {
                    EXPECT_FALSE(o.raised.empty()) << "allocation " << o.n;
                    EXPECT_EQ(after, before) << "code " << code << " allocation " << o.n;
                }
                EXPECT_EQ(roads_rows(), roads_expected()) << "allocation " << o.n;
                reopen_and_connect();
                EXPECT_EQ(catalogue(), after) << "code " << code << " allocation " << o.n;
            });
        EXPECT_GT(failed, 0);
    }
}

}  // namespace
