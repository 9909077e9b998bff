// Coverage-guided fuzzing of the built-in procedures: the input is a sequence of calls, each a
// procedure of the registry (looked up by its name in a case the input picks, as the compiler
// resolves a call) with argument cells of its declared types made from the input: texts with
// lone surrogates, very long texts, null cells, extreme integers and reals. The calls share one
// machine context over a real database: a session and its transaction, the statement's arena, an
// open page, a reply and, when the input asks, the running statement (a cursor of the schema
// listed in the transaction, as the machine's own is). "exec" runs through a runner that
// answers, fails or raises as the text asks.
//
// Every call returns its result cell or raises the engine error, and the running statement
// outlives every call (ending a transaction must not close it). After each input the session is
// closed: no transaction or session is left, the schema lock is free, every hti table is freed,
// and a page still open has been handed to the reply.
#include "fuzz_support.h"

#include "core/str.h"
#include "db/catalog/builtin_procs.h"
#include "db/engine/request.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/storage/cursor.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kvd;

namespace {

const char16_t* const procedure_names[] = {
    u"__start_trx", u"__commit_trx", u"__rollback_trx", u"__checkpoint", u"__interrupt", u"test_proc",
    u"print",       u"exec",         u"hti_alloc",      u"hti_free",     u"hti_get",     u"hti_set",
    u"hti_test",    u"http_bra",     u"http_ket",       u"http_puts",    u"http_encode", u"http_get_param",
    u"sp_overlap",  u"sp_overlap_feature", u"ft_contains", u"rx_is_route", u"rx_is_exact_route",
};

// The nested statement's outcome is chosen by the first unit of its text.
bool exec_runner(builtin_context_t&, const ravel::str_t& text, ravel::str_t& error)
{
    const char16_t first = text.length() > 0 ? text.c_str()[0] : u'\0';
    switch (first % 4) {
    case 0: return true;
    case 1: error = text; return false;
    case 2: throw "nested statement failed";
    default: throw std::runtime_error("nested statement threw");
    }
}

struct fixture_t {
    std::u16string file = fuzz::wide_path("procs.kvd");
    std::unique_ptr<Schema> schema;

    fixture_t()
    {
        fuzz::start_engine();
        database_open_params_t p = fuzz::open_params(file);
        schema = std::make_unique<Schema>(p);
        set_builtin_exec_runner(&exec_runner);
    }
};

fixture_t& fixture()
{
    static fixture_t made;
    return made;
}

// Stands for the running statement: a cursor of the schema that reads nothing.
class statement_t final : public cursor_t {
public:
    statement_t(Schema& schema, server_trx_t* trx) : cursor_t(&schema, trx) {}
    int execute(cli_request_t&) override { return 0; }
    int fetch(cli_request_t&) override { return 0; }
};

// Any case of the name: the registry finds it in each.
std::u16string spelled(FuzzedDataProvider& in, const char16_t* name)
{
    std::u16string out(name);
    const std::uint32_t mask = in.ConsumeIntegral<std::uint32_t>();
    for (std::size_t i = 0; i < out.size() && i < 32; ++i) {
        if ((mask >> i & 1) != 0 && out[i] >= u'a' && out[i] <= u'z')
            out[i] = static_cast<char16_t>(out[i] - u'a' + u'A');
    }
    return out;
}

// One argument cell of the type; strings are owned by `texts` for the call.
value_cell_t argument(FuzzedDataProvider& in, std::int32_t type, std::vector<std::unique_ptr<ravel::str_t>>& texts)
{
    value_cell_t cell{};
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
        cell.null = 1;
        return cell;
    }
    switch (type) {
    case column_int: cell.set_int(static_cast<std::int32_t>(fuzz::int64(in))); break;
    case column_int64: cell.set_int64(fuzz::int64(in)); break;
    case column_double: cell.set_double(fuzz::real(in)); break;
    case column_string:
        if (in.ConsumeIntegralInRange<int>(0, 9) != 0) {
            texts.push_back(std::make_unique<ravel::str_t>(fuzz::text(in).c_str()));
            cell.set_string(texts.back().get());
        }
        break;
    default: break;  // a shape argument: no object (the predicates do not read it)
    }
    return cell;
}

// The hti ids answered so far, so that later calls name live tables.
std::vector<std::int64_t> hti_ids;

void call_one(FuzzedDataProvider& in, builtin_context_t& context)
{
    const char16_t* name = procedure_names[in.ConsumeIntegralInRange<std::size_t>(0, std::size(procedure_names) - 1)];
    const builtin_proc_t* record = find_builtin_proc(spelled(in, name).c_str());
    if (record == nullptr)
        fuzz::finding("a registered procedure was not found in another case");
    std::vector<std::unique_ptr<ravel::str_t>> texts;
    std::vector<value_cell_t> arguments;
    for (std::int32_t i = 0; i < record->argument_count; ++i) {
        value_cell_t cell = argument(in, record->argument_types[static_cast<std::size_t>(i)], texts);
        // Table ids are mostly ones handed out earlier.
        if (record->argument_types[static_cast<std::size_t>(i)] == column_int64 && i == 0 && !hti_ids.empty() &&
            std::u16string_view(name).substr(0, 4) == u"hti_" && in.ConsumeBool())
            cell.set_int64(hti_ids[in.ConsumeIntegralInRange<std::size_t>(0, hti_ids.size() - 1)]);
        arguments.push_back(cell);
    }
    arguments.resize(arguments.size() + 1);  // never empty: data() of a call without arguments
    value_cell_t result;
    std::memset(&result, 0xA5, sizeof result);
    try {
        if (record->callback(&result, context, arguments.data()) != &result)
            fuzz::finding("a procedure answered another cell than its result");
    } catch (const char* text) {
        if (text == nullptr || *text == '\0')
            fuzz::finding("an engine error without a text");
        return;
    }
    if (record->result_type == column_string) {
        if (result.get_string() == nullptr)
            fuzz::finding("a string procedure answered no string");
        free_string_cell(result);
    } else if (std::u16string_view(name) == u"hti_alloc") {
        hti_ids.push_back(result.get_int64());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fixture_t& f = fixture();
    Schema& schema = *f.schema;
    FuzzedDataProvider in(data, size);
    arena_t arena;
    inproc_request_t reply(nullptr, nullptr, nullptr, nullptr);
    builtin_context_t context;
    context.schema = &schema;
    context.session = schema.open_session(0);
    context.transaction = schema.begin_trx(context.session);
    context.arena = &arena;
    context.reply = &reply;
    hti_ids.clear();
    if (in.ConsumeBool())
        context.statement = new statement_t(schema, context.transaction);
    for (int calls = 0; calls < 64 && in.remaining_bytes() > 0; ++calls) {
        call_one(in, context);
        if (context.statement != nullptr && !schema.has_cursor(context.statement))
            fuzz::finding("a procedure closed the running statement");
    }
    // The machine closes its statement when it ends, before the session goes.
    if (context.statement != nullptr)
        cursor_t::close(context.statement, schema);
    if (context.page != nullptr) {
        // The machine closes a page left open when its statement ends.
        const builtin_proc_t* ket = find_builtin_proc(u"http_ket");
        value_cell_t result{};
        try {
            ket->callback(&result, context, &result);
        } catch (const char*) {
        }
    }
    server_session_t* session = context.session;
    schema.close_session(session);
    if (schema.trx_count() != 0 || schema.session_count() != 0 || schema.cursor_count() != 0)
        fuzz::finding("a transaction, session or cursor outlived its session");
    if (!fuzz::lock_is_free(schema.lock()))
        fuzz::finding("the schema lock is held after the calls");
    free_hti_tables();
    return 0;
}
