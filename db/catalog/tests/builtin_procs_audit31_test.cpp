// The engine's procedures a third time: "__checkpoint" on a database nothing has written since it
// was opened, a transaction that ends when no new one can follow it, and the text procedures
// handed a null string.
#include "builtin_procs_test_support.h"
#include "catalog_test_support.h"

#include "core/str.h"
#include "db/catalog/builtin_procs.h"
#include "db/catalog/schema.h"
#include "db/engine/page_request.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/storage/cursor.h"
#include "db/storage/server_session.h"
#include "db/storage/storage.h"
#include "db/storage/storage_file.h"
#include "db/storage/tests/storage_test_support.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace kvd;
using namespace catalog_test;

namespace {

// Calls a procedure through its record, as the machine does.
value_cell_t call(const char16_t* name, builtin_context_t& context, std::vector<value_cell_t> arguments = {})
{
    const builtin_proc_t* record = find_builtin_proc(name);
    if (record == nullptr)
        throw std::runtime_error("no procedure");
    value_cell_t result;
    std::memset(&result, 0xA5, sizeof result);
    return *record->callback(&result, context, arguments.data());
}

bytes_t file_bytes(const std::u16string& file)
{
    std::ifstream in(std::string(file.begin(), file.end()), std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct kind_case_t {
    const char* name;
    int kind;
};

void PrintTo(const kind_case_t& c, std::ostream* out)
{
    *out << c.name;
}

class CheckpointOfAReadDatabase : public builtin_test::ProcedureSchemaTest,
                                  public testing::WithParamInterface<kind_case_t> {
protected:
    void adjust(database_open_params_t& p) override { p.new_file_kind = GetParam().kind; }
};

// The storage writes its changes only when its file is writable: a database opened again and only
// read is neither written nor opened for writing by "__checkpoint", which still answers 1.
TEST_P(CheckpointOfAReadDatabase, AnswersOneAndLeavesTheFileAsItWas)
{
    const kvd::column_info_t columns[] = {column(u"NAME", column_string)};
    ASSERT_NE(schema_->create_table(context_.transaction, u"PLACES", 1, columns, u""), nullptr);
    ASSERT_EQ(call(u"__commit_trx", context_).get_int(), 0);
    schema_.reset();
    const bytes_t before = file_bytes(file_);
    ASSERT_FALSE(before.empty());

    schema_ = std::make_unique<Schema>(open_params_);
    builtin_context_t context;
    context.schema = schema_.get();
    context.session = schema_->open_session(0);
    context.transaction = schema_->begin_trx(context.session);
    ASSERT_NE(schema_->find_table(u"PLACES"), nullptr);
    EXPECT_EQ(call(u"__checkpoint", context).get_int(), 1);
    EXPECT_EQ(file_bytes(file_), before) << "nothing written";
    EXPECT_FALSE(schema_->get_storage()->is_writable()) << "the file is still only read";
    EXPECT_EQ(call(u"__commit_trx", context).get_int(), 0);
    EXPECT_EQ(call(u"__checkpoint", context).get_int(), 1);
    EXPECT_FALSE(schema_->get_storage()->is_writable());
    schema_.reset();
    EXPECT_EQ(file_bytes(file_), before) << "an empty transaction's end and the close write nothing either";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CheckpointOfAReadDatabase,
                         testing::Values(kind_case_t{"paged", storage_kind_paged}, kind_case_t{"hash", storage_kind_hash}),
                         [](const testing::TestParamInfo<kind_case_t>& info) { return std::string(info.param.name); });

// ---- a transaction that ends but cannot be followed by a new one ----

class BuiltinTransactionsAudit31 : public builtin_test::ProcedureSchemaTest {};

// The transaction ends, then no new one can be begun for the session (one the database does not
// hold): the procedure raises and the statement is left with no current transaction rather than
// the ended one, which is gone.
TEST_F(BuiltinTransactionsAudit31, EndWithoutANewTransactionLeavesNoneCurrent)
{
    for (const char16_t* name : {u"__commit_trx", u"__rollback_trx"}) {
        const std::string label(name, name + std::u16string_view(name).size());
        if (context_.transaction == nullptr)
            context_.transaction = schema_->begin_trx(session_);
        int statement_deleted = 0;
        auto* statement = new builtin_test::statement_double_t(schema_.get(), context_.transaction, statement_deleted);
        context_.statement = statement;
        server_session_t unknown(nullptr);
        context_.session = &unknown;

        EXPECT_EQ(raised_text([&] { call(name, context_); }), "Unknown session") << label;
        EXPECT_EQ(context_.transaction, nullptr) << label;
        EXPECT_EQ(schema_->trx_count(), 0u) << label << ": the ended one is gone";
        EXPECT_EQ(statement->listed_in(), nullptr) << label;
        EXPECT_EQ(statement_deleted, 0) << label << ": the running statement is not closed";
        EXPECT_TRUE(cursor_t::close(statement, *schema_)) << label;
        context_.statement = nullptr;
        context_.session = session_;
    }
}

class FailedEndOfAStartedTransaction : public builtin_test::SmallPageSchemaTest {};

// The statement is listed in the transaction it was opened in; "__start_trx" gives it another,
// whose commit then cannot be written. The started transaction stays current and the statement
// stays listed where it was: only a statement the failed end took out of the ended transaction's
// list is put back into it.
TEST_F(FailedEndOfAStartedTransaction, LeavesTheStatementListedInItsOwnTransaction)
{
    schema_->checkpoint();
    server_trx_t* opened_in = context_.transaction;
    int statement_deleted = 0;
    auto* statement = new builtin_test::statement_double_t(schema_.get(), opened_in, statement_deleted);
    context_.statement = statement;
    ASSERT_EQ(call(u"__start_trx", context_).get_int(), 0);
    server_trx_t* started = context_.transaction;
    builtin_test::change_pages_in(*schema_, started);

    std::string raised;
    {
        storage_test::file_size_limit_t full(1024);
        raised = raised_text([&] { call(u"__commit_trx", context_); });
    }
    EXPECT_EQ(raised, "storage::Can't write page");
    EXPECT_EQ(context_.transaction, started);
    EXPECT_TRUE(schema_->is_trx(started));
    EXPECT_EQ(started->cursor_count(), 0u) << "the statement was never the started transaction's";
    EXPECT_EQ(statement->listed_in(), opened_in);

    EXPECT_TRUE(schema_->rollback_trx(started));
    EXPECT_EQ(statement_deleted, 0);
    EXPECT_TRUE(schema_->rollback_trx(opened_in));
    EXPECT_EQ(statement_deleted, 1) << "its own transaction's end closes it";
    context_.transaction = nullptr;
    context_.statement = nullptr;
}

// ---- null string arguments ----

std::u16string exec_saw = u"not called";

bool recording_runner(builtin_context_t&, const ravel::str_t& text, ravel::str_t&)
{
    exec_saw = text.c_str();
    return true;
}

// A null string reads as the empty text: "exec" runs the empty statement, "http_encode" adds nothing.
TEST(BuiltinProcsAudit31, NullTextArgumentsReadAsTheEmptyText)
{
    arena_t arena;
    builtin_context_t context;
    context.arena = &arena;
    const value_cell_t null_text{};

    set_builtin_exec_runner(&recording_runner);
    value_cell_t answer = call(u"exec", context, {null_text});
    set_builtin_exec_runner(nullptr);
    ASSERT_NE(answer.get_string(), nullptr);
    EXPECT_EQ(std::u16string(answer.get_string()->c_str()), u"OK");
    free_string_cell(answer);
    EXPECT_EQ(exec_saw, u"");

    ASSERT_EQ(call(u"http_bra", context).get_int(), 0);
    EXPECT_EQ(call(u"http_encode", context, {null_text}).get_int(), 0);
    EXPECT_EQ(context.page->collected_count(), 0u);
}

}  // namespace
