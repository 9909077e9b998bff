// The engine's procedures once more: the transaction procedures when a transaction cannot end or
// is not the statement's own, and the exact bytes a page hands to the statement's reply.
#include "builtin_procs_test_support.h"
#include "catalog_test_support.h"

#include "core/str.h"
#include "db/catalog/builtin_procs.h"
#include "db/catalog/schema.h"
#include "db/engine/request.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/storage/cursor.h"
#include "db/storage/page_cache.h"
#include "db/storage/tests/storage_test_support.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kvd;
using namespace catalog_test;
using builtin_test::statement_double_t;
using builtin_test::string_cell;

namespace {

// Calls a procedure through its record, as the machine does; the answer is an int.
std::int32_t call_int(const char16_t* name, builtin_context_t& context, std::vector<value_cell_t> arguments = {})
{
    const builtin_proc_t* record = find_builtin_proc(name);
    if (record == nullptr)
        throw std::runtime_error("no procedure");
    value_cell_t result;
    std::memset(&result, 0xA5, sizeof result);
    return record->callback(&result, context, arguments.data())->get_int();
}

class BuiltinTransactionsAudit : public builtin_test::SmallPageSchemaTest {};

// A commit that cannot write its pages (here: no file may be written past the first page, as on
// a full disk) raises and leaves everything as it was: the statement goes on in the same
// transaction, which still lists it, so the owner's rollback closes it with the transaction's
// other cursors instead of leaving it open on a transaction that is gone.
TEST_F(BuiltinTransactionsAudit, CommitThatCannotBeWrittenLeavesTheStatementInItsTransaction)
{
    schema_->checkpoint();
    server_trx_t* trx = context_.transaction;
    builtin_test::change_pages_in(*schema_, trx);
    int statement_deleted = 0;
    auto* statement = new statement_double_t(schema_.get(), trx, statement_deleted);
    context_.statement = statement;

    std::string raised;
    {
        storage_test::file_size_limit_t full(1024);
        raised = raised_text([&] { call_int(u"__commit_trx", context_); });
    }
    EXPECT_EQ(raised, "storage::Can't write page");
    EXPECT_EQ(context_.transaction, trx) << "the statement goes on in the transaction that did not end";
    EXPECT_TRUE(schema_->is_trx(trx));
    EXPECT_EQ(schema_->trx_count(), 1u) << "no new transaction was begun";
    EXPECT_EQ(statement->listed_in(), trx) << "the statement is still one of the transaction's cursors";

    server_trx_t* owned = trx;
    EXPECT_TRUE(schema_->rollback_trx(owned));
    EXPECT_EQ(statement_deleted, 1) << "the rollback closed the statement with its transaction";
    if (schema_->has_cursor(statement)) {
        ADD_FAILURE() << "the statement outlived its transaction";
        cursor_t::close(statement, *schema_);
    }
    context_.transaction = nullptr;
    context_.statement = nullptr;
}

// A transaction begun by "__start_trx" is the one "__commit_trx" ends; the statement stays
// listed in the transaction it was opened in, which is left as it is, and goes on in a third.
TEST_F(BuiltinTransactionsAudit, CommitAfterStartTrxEndsOnlyTheStartedTransaction)
{
    for (const char16_t* name : {u"__commit_trx", u"__rollback_trx"}) {
        const std::string label(name, name + std::u16string_view(name).size());
        server_trx_t* opened_in = context_.transaction;
        int statement_deleted = 0, started_cursor_deleted = 0;
        auto* statement = new statement_double_t(schema_.get(), opened_in, statement_deleted);
        context_.statement = statement;

        ASSERT_EQ(call_int(u"__start_trx", context_), 0) << label;
        server_trx_t* started = context_.transaction;
        ASSERT_NE(started, opened_in) << label;
        new statement_double_t(schema_.get(), started, started_cursor_deleted);

        EXPECT_EQ(call_int(name, context_), 0) << label;
        EXPECT_EQ(started_cursor_deleted, 1) << label << ": the started transaction ended with its cursor";
        EXPECT_EQ(statement_deleted, 0) << label;
        EXPECT_EQ(statement->listed_in(), opened_in) << label << ": the first transaction keeps its statement";
        EXPECT_TRUE(schema_->is_trx(opened_in)) << label;
        EXPECT_TRUE(schema_->is_trx(context_.transaction)) << label;
        EXPECT_NE(context_.transaction, opened_in) << label;
        EXPECT_EQ(schema_->trx_count(), 2u) << label << ": the first and the new current one";

        // The owner of the first transaction ends it, and the statement with it.
        server_trx_t* owned = opened_in;
        EXPECT_TRUE(schema_->rollback_trx(owned)) << label;
        EXPECT_EQ(statement_deleted, 1) << label;
        context_.statement = nullptr;
    }
}

// ---- the bytes of a page in the reply ----

bytes_t reply_bytes(inproc_request_t& request)
{
    bytes_t out(static_cast<std::size_t>(request.reply().size()));
    request.reply().copy_out(out.data(), -1);
    return out;
}

// One procedure call of a page: name and, for the text procedures, the text.
struct page_call_t {
    const char16_t* name;
    const char16_t* text;
};

struct page_case_t {
    const char* name;
    std::vector<page_call_t> calls;
    bytes_t reply;
};

class PageReply : public testing::TestWithParam<page_case_t> {};

// "http_ket" writes int 1, the page as one string, int 0: '#' and four bytes, '%' with its unit
// count as a '#' value and the UTF-16 units (little-endian), '#' and four bytes.
TEST_P(PageReply, HandsTheCollectedPageToTheReply)
{
    arena_t arena;
    inproc_request_t reply{nullptr, nullptr, nullptr, nullptr};
    builtin_context_t context;
    context.arena = &arena;
    context.reply = &reply;
    for (const page_call_t& c : GetParam().calls) {
        ravel::str_t text(c.text != nullptr ? c.text : u"");
        std::vector<value_cell_t> arguments;
        if (c.text != nullptr)
            arguments.push_back(string_cell(text));
        EXPECT_EQ(call_int(c.name, context, arguments), 0);
    }
    EXPECT_EQ(reply_bytes(reply), GetParam().reply);
    EXPECT_EQ(context.page, nullptr) << "every case ends with its page closed";
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PageReply,
    testing::Values(
        page_case_t{"one_text",
                    {{u"http_bra", nullptr}, {u"http_puts", u"a\u00e9"}, {u"http_ket", nullptr}},
                    {0x23, 1, 0, 0, 0, 0x25, 0x23, 2, 0, 0, 0, 'a', 0, 0xE9, 0, 0x23, 0, 0, 0, 0}},
        page_case_t{"empty_page",
                    {{u"http_bra", nullptr}, {u"http_ket", nullptr}},
                    {0x23, 1, 0, 0, 0, 0x25, 0x23, 0, 0, 0, 0, 0x23, 0, 0, 0, 0}},
        // Escaped markup and plain text join in one text: "x", "\n&lt;", "b", "&gt;": 11 units.
        page_case_t{"puts_and_encode",
                    {{u"http_bra", nullptr}, {u"http_puts", u"x"}, {u"http_encode", u"<b>"}, {u"http_ket", nullptr}},
                    {0x23, 1, 0, 0, 0, 0x25, 0x23, 11, 0, 0, 0, 'x', 0, '\n', 0, '&', 0, 'l', 0, 't', 0, ';', 0,
                     'b', 0, '&', 0, 'g', 0, 't', 0, ';', 0, 0x23, 0, 0, 0, 0}},
        // A second "http_bra" opens a new page: what the first collected is not sent.
        page_case_t{"opened_again",
                    {{u"http_bra", nullptr}, {u"http_puts", u"old"}, {u"http_bra", nullptr}, {u"http_puts", u"y"},
                     {u"http_ket", nullptr}},
                    {0x23, 1, 0, 0, 0, 0x25, 0x23, 1, 0, 0, 0, 'y', 0, 0x23, 0, 0, 0, 0}},
        // Text before the page and a second close reach nothing.
        page_case_t{"outside_the_page",
                    {{u"http_puts", u"lost"}, {u"http_bra", nullptr}, {u"http_puts", u"z"}, {u"http_ket", nullptr},
                     {u"http_ket", nullptr}, {u"http_encode", u"<i>"}},
                    {0x23, 1, 0, 0, 0, 0x25, 0x23, 1, 0, 0, 0, 'z', 0, 0x23, 0, 0, 0, 0}},
        // Two pages one after the other: two replies of three values each.
        page_case_t{"two_pages",
                    {{u"http_bra", nullptr}, {u"http_puts", u"p"}, {u"http_ket", nullptr}, {u"http_bra", nullptr},
                     {u"http_puts", u"q"}, {u"http_ket", nullptr}},
                    {0x23, 1, 0, 0, 0, 0x25, 0x23, 1, 0, 0, 0, 'p', 0, 0x23, 0, 0, 0, 0,
                     0x23, 1, 0, 0, 0, 0x25, 0x23, 1, 0, 0, 0, 'q', 0, 0x23, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<page_case_t>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class BuiltinCheckpoint : public builtin_test::ProcedureSchemaTest {
protected:
    // A paged file holds what a checkpoint wrote at once (a hash file only once it closes).
    void adjust(database_open_params_t& p) override { p.new_file_kind = storage_kind_paged; }
};

// What the statement made and committed is in the file as soon as "__checkpoint" answers, in a
// new database and in one opened again (which is only read until something writes): a copy of
// the file taken then, with the database still open, holds the table.
TEST_F(BuiltinCheckpoint, WritesWhatTheStatementCommittedBeforeTheDatabaseCloses)
{
    for (const bool reopened : {false, true}) {
        const std::string label = reopened ? "reopened" : "new";
        if (reopened) {
            schema_.reset();
            schema_ = std::make_unique<Schema>(open_params_);
            session_ = schema_->open_session(0);
            context_.schema = schema_.get();
            context_.session = session_;
            context_.transaction = schema_->begin_trx(session_);
        }
        const std::u16string table = reopened ? u"LATER" : u"FIRST";
        const kvd::column_info_t columns[] = {column(u"NAME", column_string)};
        ASSERT_NE(schema_->create_table(context_.transaction, table.c_str(), 1, columns, u""), nullptr) << label;
        EXPECT_EQ(call_int(u"__commit_trx", context_), 0) << label;
        EXPECT_EQ(call_int(u"__checkpoint", context_), 1) << label;

        const std::u16string copy = path("copy_" + label + ".kvd");
        fs::copy_file(fs::path(file_), fs::path(copy));
        database_open_params_t copy_params = params(copy, storage_kind_paged);
        Schema copied(copy_params);
        EXPECT_NE(copied.find_table(table.c_str()), nullptr) << label;
        EXPECT_NE(copied.find_table(u"FIRST"), nullptr) << label << ": and the earlier one";
    }
}

}  // namespace
