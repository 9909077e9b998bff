// The built-in procedure registry and procedures while memory runs out at each allocation in
// turn: a registration and its replacement, lookups in any case, the hti tables, a page's
// output and parameters, test_proc and exec. A failure raises the out-of-memory error; the
// lookup then still finds the record it found before, no hti table is left that no id names,
// and nothing answers a wrong value as if it were right.
#include "cli_alloc_support.h"

#include "db/catalog/builtin_procs.h"
#include "db/engine/page_request.h"
#include "db/engine/request.h"
#include "db/runtime/arena.h"

#include <memory>
#include <vector>

using namespace kvd;

namespace {

template <std::int32_t answer>
value_cell_t* answers(value_cell_t* result, builtin_context_t&, value_cell_t*)
{
    result->clear();
    result->set_int(answer);
    return result;
}

// Calls the procedure of the name through its record; the result cell as the callback left it.
value_cell_t call(const char16_t* name, builtin_context_t& context, std::vector<value_cell_t> arguments = {})
{
    const builtin_proc_t* record = find_builtin_proc(name);
    if (record == nullptr)
        throw "no such procedure";
    value_cell_t result{};
    record->callback(&result, context, arguments.data());
    return result;
}

value_cell_t int64_cell(std::int64_t value)
{
    value_cell_t cell{};
    cell.set_int64(value);
    return cell;
}

value_cell_t string_cell(ravel::str_t& text)
{
    value_cell_t cell{};
    cell.set_string(&text);
    return cell;
}

// The text a string result holds; the cell is emptied, and its string freed also when the
// copy runs out of memory.
std::u16string taken_text(value_cell_t& cell)
{
    const std::unique_ptr<ravel::str_t> text(cell.get_string());
    cell.clear();
    return text != nullptr ? std::u16string(text->c_str()) : u"(none)";
}

TEST(CliRegistryAlloc, RegistrationReplacesWholeOrLeavesTheEarlierRecord)
{
    const char16_t* names[] = {u"first", u"second"};
    const std::int32_t types[] = {column_int, 0};
    const builtin_proc_t* earlier = nullptr;
    const builtin_proc_t* made = nullptr;
    const std::int64_t raised = cli_alloc::sweep(
        [&] {
            made = nullptr;
            earlier = register_builtin_proc(u"oom_Row_Proc", 1, column_int, 2, names, types, &answers<1>);
        },
        [&] { made = register_builtin_proc(u"oom_row_proc", 1, column_string, 2, names, types, &answers<2>); },
        [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
            const builtin_proc_t* found = find_builtin_proc(u"OOM_ROW_PROC");
            if (outcome.raised) {
                EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                EXPECT_EQ(found, earlier) << "the lookup keeps the earlier record";
                return;
            }
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(found, made);
            EXPECT_EQ(made->name, u"OOM_ROW_PROC");
            EXPECT_EQ(made->callback, &answers<2>);
            EXPECT_EQ(made->result_type, column_string);
            EXPECT_EQ(made->argument_names, (std::vector<std::u16string>{u"first", u"second"}));
            EXPECT_EQ(made->argument_types, (std::vector<std::int32_t>{column_int, 0}));
            EXPECT_EQ(made->cell_count, 3);
            // The record replaced lives on, unchanged, for statements compiled against it.
            EXPECT_EQ(earlier->callback, &answers<1>);
            EXPECT_EQ(earlier->name, u"OOM_ROW_PROC");
        });
    EXPECT_GT(raised, 0);
}

// Many new names registered in one go, so that the registry's own lists grow while memory runs
// out: a name whose registration raised is not found, every other one finds its own record.
TEST(CliRegistryAlloc, NewNamesAreFoundOnlyWhenRegistered)
{
    std::int64_t round = 0;
    std::vector<std::u16string> names;
    std::vector<const builtin_proc_t*> made;
    const std::int64_t raised = cli_alloc::sweep(
        [&] {
            ++round;
            names.clear();
            made.clear();
            for (int i = 0; i < 40; ++i) {
                const std::string name = "oom_fresh_" + std::to_string(round) + "_" + std::to_string(i);
                names.emplace_back(name.begin(), name.end());
            }
            made.reserve(names.size());
        },
        [&] {
            for (const std::u16string& name : names)
                made.push_back(register_builtin_proc(name.c_str(), 1, column_int, 0, nullptr, nullptr, &answers<3>));
        },
        [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
            if (outcome.raised) {
                EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
            }
            for (std::size_t i = 0; i < names.size(); ++i) {
                const builtin_proc_t* found = find_builtin_proc(names[i].c_str());
                if (i < made.size()) {
                    ASSERT_EQ(found, made[i]);
                    EXPECT_EQ(found->callback, &answers<3>);
                } else {
                    EXPECT_EQ(found, nullptr) << "a registration that raised is not looked up";
                }
            }
        });
    EXPECT_GT(raised, 0);
}

TEST(CliRegistryAlloc, LookupInAnyCaseFindsTheRecordOrRaises)
{
    const builtin_proc_t* expected = find_builtin_proc(u"TEST_PROC");
    ASSERT_NE(expected, nullptr);
    const builtin_proc_t* found = nullptr;
    const std::int64_t raised = cli_alloc::sweep([&] { found = nullptr; }, [&] { found = find_builtin_proc(u"tEsT_pRoC"); },
                                                 [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
                                                     if (outcome.raised)
                                                         EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                                                     else
                                                         EXPECT_EQ(found, expected);
                                                 });
    EXPECT_GT(raised, 0);
}

// A table made, filled, read and freed: the values read are the ones stored, and a table whose
// id the statement got is freed by hti_free whatever failed before.
TEST(CliRegistryAlloc, HtiTablesKeepTheirValuesAndAreFreed)
{
    builtin_context_t context;
    const std::size_t before = hti_table_count();
    std::int64_t table = 0;
    std::vector<std::int64_t> answers_read;
    const std::int64_t raised = cli_alloc::sweep(
        [&] {
            table = 0;
            answers_read.clear();
        },
        [&] {
            table = call(u"hti_alloc", context, {int64_cell(0)}).get_int64();
            for (std::int64_t key = 1; key <= 40; ++key)
                call(u"hti_set", context, {int64_cell(table), int64_cell(key * 7), int64_cell(key)});
            answers_read.push_back(call(u"hti_get", context, {int64_cell(table), int64_cell(21)}).get_int64());
            answers_read.push_back(call(u"hti_test", context, {int64_cell(table), int64_cell(280)}).get_int64());
            answers_read.push_back(call(u"hti_test", context, {int64_cell(table), int64_cell(8)}).get_int64());
            answers_read.push_back(call(u"hti_free", context, {int64_cell(table)}).get_int64());
            table = 0;
        },
        [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
            if (outcome.raised) {
                EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                if (table != 0)
                    call(u"hti_free", context, {int64_cell(table)});
            } else {
                EXPECT_EQ(answers_read, (std::vector<std::int64_t>{3, 1, 0, 1}));
            }
            EXPECT_EQ(hti_table_count(), before) << "no table is left that no id names";
        });
    EXPECT_GT(raised, 0);
}

// A page opened, written to, asked for a parameter and closed into the reply.
TEST(CliRegistryAlloc, PageOutputIsWholeOrRaises)
{
    std::unique_ptr<arena_t> arena;
    std::unique_ptr<inproc_request_t> reply;
    builtin_context_t context;
    std::u16string parameter;
    ravel::str_t hello(u"Hello, W\u00f6rld \U0001F600"), markup(u"<a><b>t</b></a>"), name(u"city"),
        unknown(u"country");
    const std::int64_t raised = cli_alloc::sweep(
        [&] {
            arena = std::make_unique<arena_t>();
            reply = std::make_unique<inproc_request_t>(nullptr, nullptr, nullptr, nullptr);
            context = builtin_context_t{};
            context.arena = arena.get();
            context.reply = reply.get();
            parameter.clear();
        },
        [&] {
            call(u"http_bra", context);
            context.page->set_parameter(u"city", u"Porto");
            call(u"http_puts", context, {string_cell(hello)});
            call(u"http_encode", context, {string_cell(markup)});
            value_cell_t value = call(u"http_get_param", context, {string_cell(name)});
            parameter = taken_text(value);
            value_cell_t absent = call(u"http_get_param", context, {string_cell(unknown)});
            parameter += u"|" + taken_text(absent);
            call(u"http_ket", context);
        },
        [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
            if (outcome.raised) {
                EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                return;
            }
            EXPECT_EQ(parameter, u"Porto|") << "an absent parameter answers an empty text";
            EXPECT_EQ(context.page, nullptr);
            reply->rewind();
            std::int32_t first = -1, last = -1;
            ravel::str_t page;
            ASSERT_TRUE(reply->read_int(first));
            ASSERT_TRUE(reply->read_string(page));
            ASSERT_TRUE(reply->read_int(last));
            EXPECT_EQ(first, 1);
            EXPECT_EQ(std::u16string(page.c_str()),
                      u"Hello, W\u00f6rld \U0001F600\n&lt;a&gt;\n&nbsp;&lt;b&gt;t\n&nbsp;&lt;/b&gt;\n&lt;/a&gt;");
            EXPECT_EQ(last, 0);
        });
    EXPECT_GT(raised, 0);
}

// test_proc answers its value; exec without a compiler answers its refusal text or raises, never
// an empty text.
TEST(CliRegistryAlloc, TestProcAndExecAnswerOrRaise)
{
    builtin_context_t context;
    std::int32_t sum = 0;
    std::u16string answer;
    ravel::str_t statement(u"select 1"), unused(u"x");
    const std::int64_t raised = cli_alloc::sweep(
        [&] {
            sum = 0;
            answer.clear();
        },
        [&] {
            value_cell_t a[4]{};
            a[0].set_int(2);
            a[1].set_int64(3);
            a[2].set_double(1.5);
            a[3] = string_cell(unused);
            sum = call(u"test_proc", context, {a[0], a[1], a[2], a[3]}).get_int();
            value_cell_t result = call(u"exec", context, {string_cell(statement)});
            answer = taken_text(result);
        },
        [&](std::int64_t, const cli_alloc::outcome_t& outcome) {
            if (outcome.raised) {
                EXPECT_TRUE(cli_alloc::out_of_memory(outcome));
                return;
            }
            EXPECT_EQ(sum, 7);
            // Running out of memory is an answer like any other failure: the exception's text.
            EXPECT_TRUE(answer == u"statement compiler not available" || answer == u"std::bad_alloc")
                << std::string(ravel::str_t(answer.c_str()).mb_str());
        });
    EXPECT_GT(raised, 0);
}

}  // namespace
