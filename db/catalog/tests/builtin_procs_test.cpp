// The built-in procedure registry and the engine's own procedures: lookup in any case,
// replacement, plug-in registration, registrations racing lookups, and each procedure called
// through its record with a context of its own (transactions over a real schema).
#include "builtin_procs_test_support.h"
#include "catalog_test_support.h"

#include "core/str.h"
#include "db/catalog/btree_codec.h"
#include "db/catalog/builtin_procs.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/catalog/schema.h"
#include "db/compress/compressor.h"
#include "db/engine/engine.h"
#include "db/engine/page_request.h"
#include "db/engine/request.h"
#include "db/engine/resources.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/runtime/error.h"
#include "db/storage/storage_file.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kvd;
using namespace catalog_test;
using builtin_test::statement_double_t;
using builtin_test::double_cell;
using builtin_test::int64_cell;
using builtin_test::int_cell;
using builtin_test::string_cell;

namespace {

// ---- calling a procedure through its record ----

const builtin_proc_t& proc(const char16_t* name)
{
    const builtin_proc_t* record = find_builtin_proc(name);
    if (record == nullptr)
        throw std::runtime_error("no procedure");
    return *record;
}

value_cell_t call(const char16_t* name, builtin_context_t& context, std::vector<value_cell_t> arguments = {})
{
    value_cell_t result;
    std::memset(&result, 0xA5, sizeof result);  // the callback clears it
    const builtin_proc_t& record = proc(name);
    EXPECT_EQ(static_cast<std::size_t>(record.argument_count), arguments.size()) << "calling it as declared";
    EXPECT_EQ(record.callback(&result, context, arguments.data()), &result);
    EXPECT_EQ(result.null, 0) << "every procedure answers a value in a cleared cell";
    return result;
}

std::int64_t call_int64(const char16_t* name, builtin_context_t& context, std::vector<value_cell_t> arguments = {})
{
    return call(name, context, std::move(arguments)).get_int64();
}

std::u16string call_string(const char16_t* name, builtin_context_t& context, std::vector<value_cell_t> arguments = {})
{
    value_cell_t result = call(name, context, std::move(arguments));
    const ravel::str_t* text = result.get_string();
    EXPECT_NE(text, nullptr) << "a string result is a new string";
    std::u16string out = text != nullptr ? std::u16string(text->c_str()) : u"";
    free_string_cell(result);
    EXPECT_EQ(result.get_string(), nullptr) << "freeing the string clears the cell";
    return out;
}

constexpr builtin_callback_t callback_a = &builtin_test::answers<1>;
constexpr builtin_callback_t callback_b = &builtin_test::answers<2>;

// ---- the registry ----

TEST(BuiltinRegistry, FindsANameInAnyCase)
{
    register_builtin_proc(u"lower_case_proc", builtin_routine, column_int, 0, nullptr, nullptr, callback_a);
    const builtin_proc_t* record = find_builtin_proc(u"lower_case_proc");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->name, u"LOWER_CASE_PROC");
    for (const char16_t* spelling : {u"LOWER_CASE_PROC", u"Lower_Case_Proc", u"lOWER_cASE_pROC"})
        EXPECT_EQ(find_builtin_proc(spelling), record) << std::string(spelling, spelling + 15);
    EXPECT_EQ(find_builtin_proc(u"Test_Proc"), find_builtin_proc(u"TEST_PROC"));
    EXPECT_NE(find_builtin_proc(u"test_proc"), nullptr) << "the engine's procedures are there from the start";
    EXPECT_EQ(find_builtin_proc(u"no_such_proc"), nullptr);
    EXPECT_EQ(find_builtin_proc(u""), nullptr);
    EXPECT_EQ(find_builtin_proc(nullptr), nullptr);
}

// The engine's procedures come first and registrations after them, also when a registration is
// the process's first use of the registry: the name registered keeps the new record, and the
// engine's other procedures are there beside it. Only a fresh process has a first use left, so
// the check runs in one.
TEST(BuiltinRegistryDeathTest, FirstRegistrationInAProcessComesAfterTheEngineProcedures)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const builtin_proc_t* mine =
                register_builtin_proc(u"print", builtin_routine, column_int, 0, nullptr, nullptr, callback_a);
            const bool kept = find_builtin_proc(u"PRINT") == mine;
            const bool engine = find_builtin_proc(u"test_proc") != nullptr;
            std::fprintf(stderr, "kept %d, engine %d\n", kept ? 1 : 0, engine ? 1 : 0);
            std::_Exit(kept && engine ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "kept 1, engine 1");
}

TEST(BuiltinRegistry, RegisteringAgainReplacesTheRecordAndKeepsTheOldOneAlive)
{
    const builtin_proc_t* first =
        register_builtin_proc(u"twice", builtin_routine, column_int, 0, nullptr, nullptr, callback_a);
    const builtin_proc_t* second =
        register_builtin_proc(u"TWICE", builtin_routine, column_int64, 0, nullptr, nullptr, callback_b);
    EXPECT_NE(first, second);
    EXPECT_EQ(find_builtin_proc(u"twice"), second);
    // A statement compiled against the first record still calls it (the sanitizers watch).
    EXPECT_EQ(first->callback, callback_a);
    EXPECT_EQ(first->name, u"TWICE");
    EXPECT_EQ(second->result_type, column_int64);
}

TEST(BuiltinRegistry, RecordCopiesNamesAndTypesAndCountsTheCellsOfUntypedArguments)
{
    std::u16string names[] = {u"first", u"any", u"third"};
    const char16_t* name_pointers[] = {names[0].c_str(), names[1].c_str(), names[2].c_str()};
    std::int32_t types[] = {column_int, 0, column_string};
    const char16_t* unnamed[] = {nullptr};
    EXPECT_EQ(register_builtin_proc(u"unnamed_argument", builtin_routine, column_int, 1, unnamed, types, callback_a)
                  ->argument_names,
              (std::vector<std::u16string>{u""}));
    const builtin_proc_t* record =
        register_builtin_proc(u"copies", builtin_routine, column_string, 3, name_pointers, types, callback_a);
    names[1] = u"changed";
    types[1] = column_double;
    EXPECT_EQ(record->argument_count, 3);
    EXPECT_EQ(record->cell_count, 4) << "an argument of type 0 also takes a cell for its actual type";
    EXPECT_EQ(record->argument_names, (std::vector<std::u16string>{u"first", u"any", u"third"}));
    EXPECT_EQ(record->argument_types, (std::vector<std::int32_t>{column_int, 0, column_string}));
    EXPECT_EQ(record->kind, builtin_routine);
    EXPECT_EQ(record->result_type, column_string);
}

TEST(BuiltinRegistry, RefusesInvalidDescriptions)
{
    const char16_t* names[] = {u"a"};
    const std::int32_t types[] = {column_int};
    struct bad_t {
        const char* what;
        const char16_t* name;
        std::int32_t count;
        const char16_t* const* names;
        const std::int32_t* types;
        builtin_callback_t callback;
    };
    const bad_t cases[] = {
        {"null name", nullptr, 0, nullptr, nullptr, callback_a},
        {"empty name", u"", 0, nullptr, nullptr, callback_a},
        {"no callback", u"bad", 0, nullptr, nullptr, nullptr},
        {"negative count", u"bad", -1, nullptr, nullptr, callback_a},
        {"too many arguments", u"bad", max_builtin_arguments + 1, names, types, callback_a},
        {"names missing", u"bad", 1, nullptr, types, callback_a},
        {"types missing", u"bad", 1, names, nullptr, callback_a},
    };
    for (const bad_t& c : cases) {
        EXPECT_EQ(raised_text([&] {
                      register_builtin_proc(c.name, builtin_routine, column_int, c.count, c.names, c.types, c.callback);
                  }),
                  "Invalid built-in procedure")
            << c.what;
    }
    EXPECT_EQ(find_builtin_proc(u"bad"), nullptr);

    // The most arguments a procedure may take is itself allowed.
    const std::vector<const char16_t*> most_names(max_builtin_arguments, u"v");
    const std::vector<std::int32_t> most_types(max_builtin_arguments, column_int);
    const builtin_proc_t* widest = register_builtin_proc(u"widest", builtin_routine, column_int, max_builtin_arguments,
                                                         most_names.data(), most_types.data(), callback_a);
    ASSERT_NE(widest, nullptr);
    EXPECT_EQ(widest->argument_count, max_builtin_arguments);
    EXPECT_EQ(find_builtin_proc(u"widest"), widest);
}

TEST(BuiltinRegistry, EngineProceduresCarryTheirSignatures)
{
    struct signature_t {
        const char16_t* name;
        std::int32_t kind;
        std::int32_t result;
        std::vector<std::u16string> names;
        std::vector<std::int32_t> types;
    };
    const std::int32_t i = column_int, l = column_int64, d = column_double, s = column_string, g = column_shape;
    const signature_t table[] = {
        {u"__start_trx", 1, i, {}, {}},
        {u"__commit_trx", 1, i, {}, {}},
        {u"__rollback_trx", 1, i, {}, {}},
        {u"__checkpoint", 1, i, {}, {}},
        {u"__interrupt", 1, i, {}, {}},
        {u"test_proc", 1, i, {u"a1", u"a2", u"a3", u"a4"}, {i, l, d, s}},
        {u"print", 1, i, {u"str"}, {s}},
        {u"exec", 1, s, {u"stmt"}, {s}},
        {u"hti_alloc", 1, l, {u"attr"}, {l}},
        {u"hti_free", 1, l, {u"attr"}, {l}},
        {u"hti_get", 1, l, {u"HT", u"ID"}, {l, l}},
        {u"hti_set", 1, l, {u"HT", u"ID", u"val"}, {l, l, l}},
        {u"hti_test", 1, l, {u"HT", u"ID"}, {l, l}},
        {u"http_bra", 1, i, {}, {}},
        {u"http_ket", 1, i, {}, {}},
        {u"http_puts", 1, i, {u"str"}, {s}},
        {u"http_encode", 1, i, {u"str"}, {s}},
        {u"http_get_param", 1, s, {u"name"}, {s}},
        {u"sp_overlap", 3, i, {u"Shape", u"BottomLeftX", u"BottomLeftY", u"TopRightX", u"TopRightY"}, {g, d, d, d, d}},
        {u"sp_overlap_feature", 3, i, {u"Shape", u"Template"}, {g, g}},
        {u"ft_contains", 3, i, {u"String", u"Pattern"}, {s, s}},
        {u"rx_is_route", 3, i, {u"FromX", u"FromY", u"ToX", u"ToY"}, {d, d, d, d}},
        {u"rx_is_exact_route", 3, i, {u"FromOID", u"FromPC", u"ToOID", u"ToPC"}, {l, d, l, d}},
    };
    for (const signature_t& e : table) {
        const std::string label(e.name, e.name + std::u16string_view(e.name).size());
        const builtin_proc_t* record = find_builtin_proc(e.name);
        ASSERT_NE(record, nullptr) << label;
        EXPECT_EQ(record->kind, e.kind) << label;
        EXPECT_EQ(record->result_type, e.result) << label;
        EXPECT_EQ(record->argument_names, e.names) << label;
        EXPECT_EQ(record->argument_types, e.types) << label;
        EXPECT_EQ(record->cell_count, record->argument_count) << label;
    }
}

TEST(BuiltinRegistry, IndexPredicatesAnswerTrueWhenCalled)
{
    builtin_context_t context;
    const char16_t* const predicates[] = {u"sp_overlap", u"sp_overlap_feature", u"ft_contains", u"rx_is_route",
                                          u"rx_is_exact_route"};
    for (const char16_t* name : predicates) {
        std::vector<value_cell_t> arguments(static_cast<std::size_t>(proc(name).argument_count), value_cell_t{});
        EXPECT_EQ(call(name, context, arguments).get_int(), 1);
    }
}

TEST(BuiltinRegistry, PluginsRegisterThroughTheEngineResource)
{
    register_builtin_procs();  // makes "add_shcall" reach this registry
    const char16_t* names[] = {u"x"};
    const std::int32_t types[] = {column_double};
    const builtin_proc_desc_t good{u"plugin_proc", builtin_routine, column_int, 1, names, types, callback_b};
    EXPECT_EQ(add_shcall(&good), 0);
    const builtin_proc_t* record = find_builtin_proc(u"PLUGIN_PROC");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->callback, callback_b);
    EXPECT_EQ(record->argument_types, std::vector<std::int32_t>{column_double});

    const builtin_proc_desc_t bad{u"plugin_bad", builtin_routine, column_int, 1, nullptr, types, callback_b};
    EXPECT_EQ(add_shcall(&bad), -1);
    EXPECT_EQ(add_shcall(nullptr), -1);
    EXPECT_EQ(find_builtin_proc(u"plugin_bad"), nullptr);
}

TEST(BuiltinRegistry, FreeingEmptiesItUntilTheProceduresAreRegisteredAgain)
{
    builtin_context_t context;
    call_int64(u"hti_alloc", context, {int64_cell(0)});
    ASSERT_GE(hti_table_count(), 1u);
    free_builtin_procs();
    EXPECT_EQ(find_builtin_proc(u"test_proc"), nullptr);
    EXPECT_EQ(hti_table_count(), 0u) << "the hti tables go with the registry";
    EXPECT_EQ(add_shcall(nullptr), -1);
    // A plug-in's registration finds no registry to go into.
    const builtin_proc_desc_t late{u"late_plugin", builtin_routine, column_int, 0, nullptr, nullptr, callback_b};
    EXPECT_EQ(add_shcall(&late), -1);
    EXPECT_EQ(find_builtin_proc(u"late_plugin"), nullptr);
    register_builtin_procs();
    EXPECT_NE(find_builtin_proc(u"test_proc"), nullptr);
}

// Drawing threads register their row procedures while others resolve names: every lookup sees
// a whole record, and records replaced meanwhile stay readable.
TEST(BuiltinRegistry, RegistrationsFromSeveralThreadsDuringLookups)
{
    constexpr int writers = 3;
    constexpr int readers = 3;
    constexpr int rounds = 150;
    const builtin_proc_t* shared_first =
        register_builtin_proc(u"row_proc_shared", builtin_routine, column_int, 0, nullptr, nullptr, callback_a);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([w, &wrong] {
            const char16_t* names[] = {u"row", u"value"};
            const std::int32_t types[] = {column_int64, 0};
            for (int k = 0; k < rounds; ++k) {
                const std::u16string own = u"row_proc_" + std::u16string(1, static_cast<char16_t>(u'a' + w)) +
                                           std::u16string(1, static_cast<char16_t>(u'a' + k % 26));
                register_builtin_proc(own.c_str(), builtin_routine, column_int, 2, names, types, callback_b);
                register_builtin_proc(u"ROW_PROC_SHARED", builtin_routine, column_int, 2, names, types,
                                      k % 2 == 0 ? callback_a : callback_b);
                const builtin_proc_t* mine = find_builtin_proc(own.c_str());
                if (mine == nullptr || mine->cell_count != 3)
                    ++wrong;
            }
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&stop, &wrong] {
            builtin_context_t context;
            while (!stop.load()) {
                const builtin_proc_t* shared = find_builtin_proc(u"row_proc_shared");
                const builtin_proc_t* test = find_builtin_proc(u"TEST_PROC");
                if (shared == nullptr || test == nullptr || shared->name != u"ROW_PROC_SHARED" ||
                    test->argument_types.size() != 4) {
                    ++wrong;
                    continue;
                }
                value_cell_t result;
                shared->callback(&result, context, nullptr);
                if (result.get_int() != 1 && result.get_int() != 2)
                    ++wrong;
            }
        });
    }
    for (int w = 0; w < writers; ++w)
        threads[static_cast<std::size_t>(w)].join();
    stop = true;
    for (std::size_t t = writers; t < threads.size(); ++t)
        threads[t].join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(shared_first->callback, callback_a) << "the first record outlives its replacements";
    EXPECT_EQ(find_builtin_proc(u"row_proc_shared")->argument_count, 2);
}

// ---- the procedures ----

TEST(BuiltinProcs, TestProcTruncatesTowardZero)
{
    struct case_t {
        std::int32_t a1;
        std::int64_t a2;
        double a3;
        std::int32_t answer;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const case_t cases[] = {
        {2, 3, 1.5, 7},
        {-2, 0, 2.9, -5},
        {0, 0, -0.5, 0},
        // Products outside the int range saturate instead of being undefined.
        {1, std::numeric_limits<std::int64_t>::max(), 10.0, std::numeric_limits<std::int32_t>::max()},
        {-1000000, 0, 1e6, std::numeric_limits<std::int32_t>::min()},
        {1, 1, nan, 0},
        // (1 + 2^53 + 1) is exact in 64 bits; times 2^-53 - 2^-106 it is 1 + 2^-53 - 2^-105,
        // which truncates to 1. Rounding 2^53 + 1 to double first (to 2^53) would give just under 1.
        {1, (std::int64_t{1} << 53) + 1, std::ldexp(1.0, -53) - std::ldexp(1.0, -106), 1},
        {-1, -(std::int64_t{1} << 53) - 1, std::ldexp(1.0, -53) - std::ldexp(1.0, -106), -1},
        // A sum past the 64-bit range is still worked out (in double) and saturates.
        {-1, std::numeric_limits<std::int64_t>::min(), 1.0, std::numeric_limits<std::int32_t>::min()},
        {-1, std::numeric_limits<std::int64_t>::min(), -1e-12, 9223372},
    };
    builtin_context_t context;
    ravel::str_t x(u"x");
    for (const case_t& c : cases) {
        value_cell_t result =
            call(u"test_proc", context, {int_cell(c.a1), int64_cell(c.a2), double_cell(c.a3), string_cell(x)});
        EXPECT_EQ(result.get_int(), c.answer) << c.a1 << " " << c.a2 << " " << c.a3;
        EXPECT_EQ(result.get_int64(), static_cast<std::int64_t>(static_cast<std::uint32_t>(c.answer)))
            << "an int result leaves the upper payload bytes zero";
        EXPECT_EQ(result.null, 0);
    }
}

TEST(BuiltinProcs, PrintWritesTheTextAsItStands)
{
    builtin_context_t context;
    ravel::str_t text(u"100% %s %d Gr\u00fc\u00dfe\n");
    testing::internal::CaptureStdout();
    const std::int32_t answer = call(u"print", context, {string_cell(text)}).get_int();
    value_cell_t null_string{};
    call(u"print", context, {null_string});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(printed, "100% %s %d Gr\xC3\xBC\xC3\x9F" "e\n");
}

TEST(BuiltinProcs, InterruptStopsTheMachine)
{
    builtin_context_t context;
    context.state = 1;
    EXPECT_EQ(call(u"__interrupt", context).get_int(), 0);
    EXPECT_EQ(context.state, 2) << "the state word the machine stops on";
    EXPECT_EQ(builtin_context_t::stop_state, 2);
}

// ---- hti tables ----

TEST(BuiltinProcs, HtiTablesKeepValuesByKey)
{
    builtin_context_t context;
    const std::size_t tables_before = hti_table_count();
    const std::int64_t a = call_int64(u"hti_alloc", context, {int64_cell(0)});
    const std::int64_t b = call_int64(u"hti_alloc", context, {int64_cell(0)});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(hti_table_count(), tables_before + 2);

    EXPECT_EQ(call_int64(u"hti_set", context, {int64_cell(a), int64_cell(17), int64_cell(4242)}), 0);
    EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(a), int64_cell(17)}), 4242);
    EXPECT_NE(call_int64(u"hti_test", context, {int64_cell(a), int64_cell(17)}), 0);
    EXPECT_EQ(call_int64(u"hti_test", context, {int64_cell(a), int64_cell(18)}), 0);
    EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(a), int64_cell(18)}), 0);
    EXPECT_EQ(call_int64(u"hti_test", context, {int64_cell(b), int64_cell(17)}), 0) << "tables are separate";

    // A later value replaces the earlier; a stored 0 is still a key.
    call_int64(u"hti_set", context, {int64_cell(a), int64_cell(17), int64_cell(0)});
    EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(a), int64_cell(17)}), 0);
    EXPECT_NE(call_int64(u"hti_test", context, {int64_cell(a), int64_cell(17)}), 0);

    // Keys and values are the low 32 bits; a value comes back as the signed 32-bit number.
    call_int64(u"hti_set", context, {int64_cell(a), int64_cell(0x100000005LL), int64_cell(-7)});
    EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(a), int64_cell(5)}), -7);
    call_int64(u"hti_set", context, {int64_cell(a), int64_cell(6), int64_cell(0x1FFFFFFFFLL)});
    EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(a), int64_cell(6)}), -1);

    EXPECT_EQ(call_int64(u"hti_free", context, {int64_cell(a)}), 1);
    EXPECT_EQ(call_int64(u"hti_free", context, {int64_cell(b)}), 1);
    EXPECT_EQ(hti_table_count(), tables_before);
}

// A table holds at most 4,000,000 keys: a new key past that answers -1 and is not stored, while
// the keys it holds can still be changed.
TEST(BuiltinProcs, HtiTableRefusesANewKeyPastItsLimit)
{
    builtin_context_t context;
    const builtin_proc_t& set = *find_builtin_proc(u"hti_set");
    const std::int64_t table = call_int64(u"hti_alloc", context, {int64_cell(0)});
    constexpr std::int64_t limit = 4'000'000;
    value_cell_t arguments[3] = {int64_cell(table), int64_cell(0), int64_cell(1)};
    value_cell_t result{};
    std::int64_t refused = 0;
    for (std::int64_t key = 0; key < limit; ++key) {
        arguments[1].set_int64(key);
        refused += set.callback(&result, context, arguments)->get_int64() != 0 ? 1 : 0;
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(call_int64(u"hti_set", context, {int64_cell(table), int64_cell(limit), int64_cell(5)}), -1);
    EXPECT_EQ(call_int64(u"hti_test", context, {int64_cell(table), int64_cell(limit)}), 0);
    EXPECT_EQ(call_int64(u"hti_set", context, {int64_cell(table), int64_cell(limit - 1), int64_cell(5)}), 0);
    EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(table), int64_cell(limit - 1)}), 5);
    call_int64(u"hti_free", context, {int64_cell(table)});
}

TEST(BuiltinProcs, HtiUnknownIdsAnswerNothing)
{
    builtin_context_t context;
    const std::int64_t freed = call_int64(u"hti_alloc", context, {int64_cell(0)});
    call_int64(u"hti_set", context, {int64_cell(freed), int64_cell(1), int64_cell(1)});
    call_int64(u"hti_free", context, {int64_cell(freed)});
    const std::size_t tables = hti_table_count();
    // Ids never given, given and freed, or outside the id range; none is ever read as an address.
    const std::int64_t unknown[] = {0, -1, freed, 0x7FFFFFF0, std::int64_t{1} << 40,
                                    std::numeric_limits<std::int64_t>::min()};
    for (const std::int64_t id : unknown) {
        EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(id), int64_cell(1)}), 0) << id;
        EXPECT_EQ(call_int64(u"hti_test", context, {int64_cell(id), int64_cell(1)}), 0) << id;
        EXPECT_EQ(call_int64(u"hti_set", context, {int64_cell(id), int64_cell(1), int64_cell(9)}), 0) << id;
        EXPECT_EQ(call_int64(u"hti_free", context, {int64_cell(id)}), 1) << id;
    }
    EXPECT_EQ(hti_table_count(), tables);

    // An id past the 32-bit range is not a live table's id with high bits added.
    const std::int64_t live = call_int64(u"hti_alloc", context, {int64_cell(0)});
    call_int64(u"hti_set", context, {int64_cell(live), int64_cell(1), int64_cell(5)});
    for (const std::int64_t alias : {live + (std::int64_t{1} << 32), live - (std::int64_t{1} << 32)}) {
        EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(alias), int64_cell(1)}), 0) << alias;
        EXPECT_EQ(call_int64(u"hti_test", context, {int64_cell(alias), int64_cell(1)}), 0) << alias;
        EXPECT_EQ(call_int64(u"hti_set", context, {int64_cell(alias), int64_cell(1), int64_cell(9)}), 0) << alias;
        EXPECT_EQ(call_int64(u"hti_free", context, {int64_cell(alias)}), 1) << alias;
    }
    EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(live), int64_cell(1)}), 5);
    EXPECT_EQ(hti_table_count(), tables + 1);
    call_int64(u"hti_free", context, {int64_cell(live)});
}

// Tables made, filled and freed on several threads while other threads read and write through
// every id given so far: each owner reads back exactly what it stored, and no table is read
// after another thread freed it.
TEST(BuiltinProcs, HtiTablesUsedAndFreedOnSeveralThreads)
{
    constexpr int owners = 4;
    constexpr int rounds = 150;
    constexpr std::int64_t keys = 40;
    std::atomic<std::int64_t> highest{0};
    std::atomic<int> owners_done{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < owners; ++t) {
        threads.emplace_back([&, t] {
            builtin_context_t context;
            for (int round = 0; round < rounds; ++round) {
                const std::int64_t id = call_int64(u"hti_alloc", context, {int64_cell(0)});
                std::int64_t seen = highest.load();
                while (id > seen && !highest.compare_exchange_weak(seen, id)) {
                }
                for (std::int64_t k = 0; k < keys; ++k)
                    call_int64(u"hti_set", context, {int64_cell(id), int64_cell(k), int64_cell(k * 10 + t)});
                for (std::int64_t k = 0; k < keys; ++k) {
                    if (call_int64(u"hti_get", context, {int64_cell(id), int64_cell(k)}) != k * 10 + t)
                        ++wrong;
                }
                call_int64(u"hti_free", context, {int64_cell(id)});
            }
            ++owners_done;
        });
    }
    // The others touch keys the owners never use, in tables that may be freed at any moment.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            builtin_context_t context;
            while (owners_done.load() < owners) {
                // The newest ids: the tables the owners are using or about to free.
                const std::int64_t top = highest.load();
                for (std::int64_t id = std::max<std::int64_t>(1, top - 2 * owners); id <= top; ++id) {
                    call_int64(u"hti_set", context, {int64_cell(id), int64_cell(1000 + id), int64_cell(1)});
                    call_int64(u"hti_test", context, {int64_cell(id), int64_cell(1000 + id)});
                    call_int64(u"hti_get", context, {int64_cell(id), int64_cell(3)});
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(BuiltinProcs, HtiTablesLeftOverAreFreedTogether)
{
    builtin_context_t context;
    const std::int64_t id = call_int64(u"hti_alloc", context, {int64_cell(0)});
    call_int64(u"hti_set", context, {int64_cell(id), int64_cell(3), int64_cell(4)});
    free_hti_tables();
    EXPECT_EQ(hti_table_count(), 0u);
    EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(id), int64_cell(3)}), 0);
}

// A plug-in may register before any statement looked a name up, and tables a statement left
// behind go when the engine shuts down, not only at exit.
TEST(BuiltinProcs, InstalledCatalogueTakesPluginsAtOnceAndFreesHtiTablesAtEngineShutdown)
{
    install_catalogue();
    const char16_t* names[] = {u"x"};
    const std::int32_t types[] = {column_double};
    const builtin_proc_desc_t early{u"early_plugin", builtin_routine, column_int, 1, names, types, callback_b};
    EXPECT_EQ(add_shcall(&early), 0);

    ASSERT_TRUE(engine_start());
    builtin_context_t context;
    call_int64(u"hti_alloc", context, {int64_cell(0)});
    ASSERT_EQ(hti_table_count(), 1u);
    ASSERT_TRUE(engine_stop());
    engine_teardown();
    EXPECT_EQ(hti_table_count(), 0u);
    EXPECT_NE(find_builtin_proc(u"TEST_PROC"), nullptr) << "the registry itself lives on";
    EXPECT_EQ(find_builtin_proc(u"EARLY_PLUGIN"), nullptr) << "a plug-in's procedure goes with the plug-ins";
}

// A plug-in's procedures call into its code: they leave the lookup when the engine stops its
// plug-ins, so a later run of the engine in the same process never finds them. A built-in a
// plug-in took over is found again; built-ins and procedures registered by the engine's own
// layers stay; the plug-ins' records stay readable.
TEST(BuiltinProcs, PluginProceduresLeaveTheLookupWhenTheEngineStops)
{
    install_catalogue();
    const builtin_proc_t* builtin = find_builtin_proc(u"test_proc");
    ASSERT_NE(builtin, nullptr);
    ASSERT_TRUE(engine_start());
    const builtin_proc_desc_t own{u"plugin_own", builtin_routine, column_int, 0, nullptr, nullptr, callback_b};
    const builtin_proc_desc_t over{u"Test_Proc", builtin_routine, column_int, 0, nullptr, nullptr, callback_b};
    ASSERT_EQ(add_shcall(&own), 0);
    ASSERT_EQ(add_shcall(&over), 0);
    ASSERT_EQ(add_shcall(&own), 0);  // the same name twice
    const builtin_proc_t* taken_over = find_builtin_proc(u"test_proc");
    ASSERT_NE(taken_over, builtin);
    register_builtin_proc(u"library_proc", builtin_routine, column_int, 0, nullptr, nullptr, callback_a);
    ASSERT_TRUE(engine_stop());
    engine_teardown();

    ASSERT_TRUE(engine_start());
    EXPECT_EQ(find_builtin_proc(u"plugin_own"), nullptr);
    EXPECT_EQ(find_builtin_proc(u"test_proc"), builtin);
    EXPECT_NE(find_builtin_proc(u"library_proc"), nullptr);
    EXPECT_NE(find_builtin_proc(u"print"), nullptr);
    EXPECT_EQ(taken_over->callback, callback_b);
    // The plug-ins of the new run register again.
    EXPECT_EQ(add_shcall(&own), 0);
    EXPECT_NE(find_builtin_proc(u"plugin_own"), nullptr);
    ASSERT_TRUE(engine_stop());
    engine_teardown();
    EXPECT_EQ(find_builtin_proc(u"plugin_own"), nullptr);
}

// ---- pages ----

struct encode_case_t {
    const char* name;
    const char16_t* text;
    const char16_t* page;
};

class HttpEncode : public testing::TestWithParam<encode_case_t> {};

// Every tag starts a line, indented by one "&nbsp;" per tag still open.
TEST_P(HttpEncode, EscapesMarkupAndPutsEachTagOnItsOwnLine)
{
    arena_t arena;
    builtin_context_t context;
    context.arena = &arena;
    call(u"http_bra", context);
    ravel::str_t text(GetParam().text);
    EXPECT_EQ(call(u"http_encode", context, {string_cell(text)}).get_int(), 0);
    // Every unit collected counts, so a stray terminator written into the page shows too.
    EXPECT_EQ(std::u16string(context.page->collected(), context.page->collected_count()), GetParam().page);
}

INSTANTIATE_TEST_SUITE_P(
    Markup, HttpEncode,
    testing::Values(
        // One element, no nesting: both tags at a line start without indentation.
        encode_case_t{"one_element", u"<b>x</b>", u"\n&lt;b&gt;x\n&lt;/b&gt;"},
        encode_case_t{"nested", u"<a><b>t</b></a>", u"\n&lt;a&gt;\n&nbsp;&lt;b&gt;t\n&nbsp;&lt;/b&gt;\n&lt;/a&gt;"},
        // An empty element closes itself.
        encode_case_t{"empty_elements", u"<a><br/><i/></a>",
                      u"\n&lt;a&gt;\n&nbsp;&lt;br/&gt;\n&nbsp;&lt;i/&gt;\n&lt;/a&gt;"},
        encode_case_t{"character_data", u"<a><![CDATA[x]]><b/></a>",
                      u"\n&lt;a&gt;\n&nbsp;&lt;![CDATA[x]]&gt;\n&nbsp;&lt;b/&gt;\n&lt;/a&gt;"},
        encode_case_t{"specials", u"a \"b\" & c", u"a&nbsp;&quot;b&quot;&nbsp;&amp;&nbsp;c"},
        // Characters, not bytes: text outside ASCII passes unchanged.
        encode_case_t{"non_ascii", u"\u00e9\u20ac<p>\U0001F600", u"\u00e9\u20ac\n&lt;p&gt;\U0001F600"},
        // More closing tags than opening ones indent nothing.
        encode_case_t{"more_closing_than_opening", u"</x></y><z>", u"\n&lt;/x&gt;\n&lt;/y&gt;\n&lt;z&gt;"},
        // A closing tag at the very start closes, so the tag after it is not indented.
        encode_case_t{"closing_tag_first", u"</p><p>", u"\n&lt;/p&gt;\n&lt;p&gt;"},
        // A '>' at the very start has no character before it to look at.
        encode_case_t{"greater_than_first", u">x]>", u"&gt;x]&gt;"},
        // A text that begins inside a character-data section: its end closes a level.
        encode_case_t{"character_data_ends_first", u"]><a><b>", u"]&gt;\n&lt;a&gt;\n&lt;b&gt;"},
        // Markup cut off in a closing tag: the tag still sits at its opening tag's depth.
        encode_case_t{"cut_in_a_closing_tag", u"<a></", u"\n&lt;a&gt;\n&lt;/"},
        // Only "]>" ends a character-data section, not a ']' further back.
        encode_case_t{"bracket_in_an_attribute", u"<a v=\"]\"><b>",
                      u"\n&lt;a&nbsp;v=&quot;]&quot;&gt;\n&nbsp;&lt;b&gt;"},
        encode_case_t{"empty", u"", u""}),
    [](const testing::TestParamInfo<encode_case_t>& info) { return std::string(info.param.name); });

TEST(BuiltinProcs, PageCollectsTextAndHandsItToTheReplyAtItsEnd)
{
    arena_t arena;
    inproc_request_t reply{nullptr, nullptr, nullptr, nullptr};
    builtin_context_t context;
    context.arena = &arena;
    context.reply = &reply;
    EXPECT_EQ(call(u"http_bra", context).get_int(), 0);
    ASSERT_NE(context.page, nullptr);
    ravel::str_t hello(u"Hello, "), world(u"W\u00f6rld \u20ac \U0001F600"), tag(u"<i>");
    call(u"http_puts", context, {string_cell(hello)});
    call(u"http_puts", context, {string_cell(world)});
    call(u"http_encode", context, {string_cell(tag)});
    value_cell_t null_string{};
    call(u"http_puts", context, {null_string});
    EXPECT_EQ(call(u"http_ket", context).get_int(), 0);
    EXPECT_EQ(context.page, nullptr) << "the page is closed";

    reply.rewind();
    std::int32_t first = -1, last = -1;
    ravel::str_t page;
    ASSERT_TRUE(reply.read_int(first));
    ASSERT_TRUE(reply.read_string(page));
    ASSERT_TRUE(reply.read_int(last));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(std::u16string(page.c_str()), u"Hello, W\u00f6rld \u20ac \U0001F600\n&lt;i&gt;");
    EXPECT_EQ(last, 0);
}

TEST(BuiltinProcs, PageProceduresWithoutAnOpenPageDoNothing)
{
    inproc_request_t reply{nullptr, nullptr, nullptr, nullptr};
    builtin_context_t context;
    context.reply = &reply;
    ravel::str_t text(u"<b>x</b>");
    EXPECT_EQ(call(u"http_puts", context, {string_cell(text)}).get_int(), 0);
    EXPECT_EQ(call(u"http_encode", context, {string_cell(text)}).get_int(), 0);
    EXPECT_EQ(call(u"http_ket", context).get_int(), 0);
    EXPECT_EQ(call_string(u"http_get_param", context, {string_cell(text)}), u"");
    EXPECT_EQ(reply.reply().size(), 0) << "nothing reaches the reply";
    EXPECT_EQ(raised_text([&] { call(u"http_bra", context); }), "Page needs the statement's arena");

    // A page open in a statement without a reply channel is closed with nothing written.
    arena_t arena;
    builtin_context_t no_reply;
    no_reply.arena = &arena;
    call(u"http_bra", no_reply);
    call(u"http_puts", no_reply, {string_cell(text)});
    EXPECT_EQ(call(u"http_ket", no_reply).get_int(), 0);
    EXPECT_EQ(no_reply.page, nullptr);
}

TEST(BuiltinProcs, PageParametersByName)
{
    arena_t arena;
    builtin_context_t context;
    context.arena = &arena;
    call(u"http_bra", context);
    context.page->set_parameter(u"city", u"Lisboa");
    context.page->set_parameter(u"empty", nullptr);
    context.page->set_parameter(u"city", u"Porto");
    ravel::str_t city(u"city"), other_case(u"CITY"), empty(u"empty"), missing(u"zoom");
    EXPECT_EQ(call_string(u"http_get_param", context, {string_cell(city)}), u"Porto");
    EXPECT_EQ(call_string(u"http_get_param", context, {string_cell(other_case)}), u"") << "names compare exactly";
    EXPECT_EQ(call_string(u"http_get_param", context, {string_cell(empty)}), u"");
    EXPECT_EQ(call_string(u"http_get_param", context, {string_cell(missing)}), u"");
    value_cell_t null_name{};
    EXPECT_EQ(call_string(u"http_get_param", context, {null_name}), u"");
    EXPECT_EQ(context.page->parameter(nullptr), nullptr);
    context.page->set_parameter(nullptr, u"x");  // nothing to name it by: ignored
    EXPECT_EQ(call_string(u"http_get_param", context, {string_cell(city)}), u"Porto");
}

TEST(PageRequest, GrowsInItsArenaAndRefusesOutputPastItsLimit)
{
    arena_t arena;
    http_request_t* page = http_request_t::create(arena);
    std::u16string expected;
    for (int i = 0; i < 5000; ++i) {
        const std::u16string piece = u"line " + std::u16string(static_cast<std::size_t>(i % 7), u'\u00e9');
        page->write(piece);
        expected += piece;
    }
    EXPECT_EQ(page->collected_count(), expected.size());
    EXPECT_EQ(std::u16string(page->collected()), expected);
    // Each growth at least doubles the buffer, so the pieces left behind in the arena add up to
    // less than the last one: a few bytes per unit, however many writes it took.
    EXPECT_LT(arena.total(), 8 * (expected.size() + 1) + 1024);
    // The size is checked before a unit is read, so the view's length may exceed its text.
    const std::u16string_view too_long(expected.data(), http_request_t::max_output_units);
    EXPECT_EQ(raised_text([&] { page->write(too_long); }), "Page output too large");
    EXPECT_EQ(std::u16string(page->collected()), expected) << "the output stays as it was";
}

// The limit itself is output a page may have; only the unit past it is refused.
TEST(PageRequest, OutputReachingItsLimitExactlyIsKept)
{
    arena_t arena;
    http_request_t* page = http_request_t::create(arena);
    page->write(u'<');
    const std::u16string rest(http_request_t::max_output_units - 1, u'p');
    page->write(rest);
    ASSERT_EQ(page->collected_count(), http_request_t::max_output_units);
    const char16_t* output = page->collected();
    EXPECT_EQ(output[0], u'<');
    EXPECT_EQ(output[http_request_t::max_output_units - 1], u'p');
    EXPECT_EQ(output[http_request_t::max_output_units], 0);
    EXPECT_EQ(raised_text([&] { page->write(u'>'); }), "Page output too large");
    EXPECT_EQ(page->collected_count(), http_request_t::max_output_units);
}

// Every parameter set is kept with its own value: a new name joins the others, and one set
// without a value has the empty text, not none.
TEST(PageRequest, KeepsEveryParameterWithItsValue)
{
    arena_t arena;
    http_request_t* page = http_request_t::create(arena);
    page->set_parameter(u"city", u"Porto");
    page->set_parameter(u"lang", u"pt");
    page->set_parameter(u"empty", nullptr);
    EXPECT_EQ(std::u16string_view(page->parameter(u"lang")), u"pt");
    EXPECT_EQ(std::u16string_view(page->parameter(u"city")), u"Porto");
    ASSERT_NE(page->parameter(u"empty"), nullptr);
    EXPECT_EQ(std::u16string_view(page->parameter(u"empty")), u"");
    EXPECT_EQ(page->parameter(u"zoom"), nullptr);

    // Output that fills its buffer to the last unit leaves the parameters set after the
    // buffer was made as they were.
    page->write(u"<p>");
    page->set_parameter(u"after", u"kept");
    page->write(std::u16string(page->collected_count() < 256 ? 256 - page->collected_count() : 0, u'x'));
    EXPECT_EQ(page->collected_count(), 256u);
    EXPECT_EQ(std::u16string_view(page->parameter(u"after")), u"kept");
    EXPECT_EQ(std::u16string_view(page->parameter(u"city")), u"Porto");
}

// ---- exec ----

std::u16string seen_text;

bool runner_succeeds(builtin_context_t& context, const ravel::str_t& text, ravel::str_t&)
{
    seen_text = text.c_str();
    context.state = 7;  // the statement ran in the caller's context
    return true;
}

bool runner_fails(builtin_context_t&, const ravel::str_t&, ravel::str_t& error)
{
    error = u"Internal exec statement may not have parameters";
    return false;
}

bool runner_raises(builtin_context_t&, const ravel::str_t&, ravel::str_t&)
{
    throw_engine_error("Unresolved symbol:'nowhere'");
}

bool runner_runs_out_of_memory(builtin_context_t&, const ravel::str_t&, ravel::str_t&)
{
    throw std::bad_alloc();
}

TEST(BuiltinProcs, ExecAnswersOkOrTheErrorTextAndNeverRaises)
{
    builtin_context_t context;
    ravel::str_t statement(u"select * from t;");
    set_builtin_exec_runner(nullptr);
    EXPECT_EQ(call_string(u"exec", context, {string_cell(statement)}), u"statement compiler not available");

    set_builtin_exec_runner(&runner_succeeds);
    EXPECT_EQ(call_string(u"exec", context, {string_cell(statement)}), u"OK");
    EXPECT_EQ(seen_text, u"select * from t;");
    EXPECT_EQ(context.state, 7);

    set_builtin_exec_runner(&runner_fails);
    EXPECT_EQ(call_string(u"exec", context, {string_cell(statement)}),
              u"Internal exec statement may not have parameters");
    set_builtin_exec_runner(&runner_raises);
    EXPECT_EQ(call_string(u"exec", context, {string_cell(statement)}), u"Unresolved symbol:'nowhere'");
    set_builtin_exec_runner(&runner_runs_out_of_memory);
    EXPECT_EQ(call_string(u"exec", context, {string_cell(statement)}), u"std::bad_alloc");
    set_builtin_exec_runner(nullptr);
}

// ---- transactions over a real schema ----

class BuiltinTransactions : public builtin_test::ProcedureSchemaTest {};

TEST_F(BuiltinTransactions, StartTrxMakesANewCurrentTransactionAndLeavesThePreviousOne)
{
    server_trx_t* previous = context_.transaction;
    EXPECT_EQ(call(u"__start_trx", context_).get_int(), 0);
    EXPECT_NE(context_.transaction, previous);
    EXPECT_TRUE(schema_->is_trx(context_.transaction));
    EXPECT_TRUE(schema_->is_trx(previous));
    EXPECT_TRUE(session_->has_transaction(context_.transaction));
    EXPECT_EQ(schema_->trx_count(), 2u);
}

// The statement goes on in a new transaction of the session; the old one is ended (its other
// cursors closed), the statement itself is not.
TEST_F(BuiltinTransactions, CommitAndRollbackGoOnInANewTransactionWithTheStatementKept)
{
    for (const char16_t* name : {u"__commit_trx", u"__rollback_trx"}) {
        const std::string label(name, name + std::u16string_view(name).size());
        int statement_deleted = 0, other_deleted = 0;
        server_trx_t* old = context_.transaction;
        auto* statement = new statement_double_t(schema_.get(), old, statement_deleted);
        new statement_double_t(schema_.get(), old, other_deleted);
        context_.statement = statement;
        ASSERT_EQ(old->cursor_count(), 2u) << label;

        EXPECT_EQ(call(name, context_).get_int(), 0) << label;
        // The heap may give the new transaction the old one's address, so the ending shows in
        // the closed cursor and the fresh cursor list instead.
        ASSERT_NE(context_.transaction, nullptr) << label;
        EXPECT_TRUE(schema_->is_trx(context_.transaction)) << label;
        EXPECT_EQ(context_.transaction->cursor_count(), 0u) << label;
        EXPECT_TRUE(session_->has_transaction(context_.transaction)) << label;
        EXPECT_EQ(schema_->trx_count(), 1u) << label;
        EXPECT_EQ(other_deleted, 1) << label << ": ending the transaction closed its other cursor";
        EXPECT_EQ(statement_deleted, 0) << label << ": the running statement is kept";
        EXPECT_TRUE(schema_->has_cursor(statement)) << label;
        EXPECT_EQ(statement->listed_in(), nullptr) << label;

        EXPECT_TRUE(cursor_t::close(statement, *schema_)) << label;
        EXPECT_EQ(statement_deleted, 1) << label;
        context_.statement = nullptr;
    }
}

// Only a transaction the schema holds is ended: a tagged object it does not know (another
// database's, or a storage-only one) and no transaction at all are left alone.
TEST_F(BuiltinTransactions, CommitAndRollbackLeaveATransactionTheSchemaDoesNotHold)
{
    server_trx_t foreign(schema_->page_cache());
    ASSERT_TRUE(foreign.has_tag());
    for (server_trx_t* current : {&foreign, static_cast<server_trx_t*>(nullptr)}) {
        for (const char16_t* name : {u"__commit_trx", u"__rollback_trx"}) {
            context_.transaction = current;
            EXPECT_EQ(call(name, context_).get_int(), 0);
            EXPECT_EQ(context_.transaction, current);
            EXPECT_EQ(schema_->trx_count(), 1u);
        }
    }
}

// A table made in the statement's transaction, committed and checkpointed by the procedures,
// is there when the database opens again.
TEST_F(BuiltinTransactions, CommittedAndCheckpointedWorkSurvivesReopening)
{
    const kvd::column_info_t columns[] = {column(u"NAME", column_string)};
    schema_->create_table(context_.transaction, u"PLACES", 1, columns, u"");
    EXPECT_EQ(call(u"__commit_trx", context_).get_int(), 0);
    EXPECT_EQ(call(u"__checkpoint", context_).get_int(), 1);
    schema_.reset();
    auto reopened_params = params(file_, storage_kind_hash);
    Schema reopened(reopened_params);
    EXPECT_NE(reopened.find_table(u"PLACES"), nullptr);
}

// A column tree rewritten in the statement's transaction: "__commit_trx" makes the new tree the
// table's, "__rollback_trx" leaves the table its old one. Either way the statement goes on in a
// new transaction, and the next round's work is judged on its own.
TEST_F(BuiltinTransactions, CommitKeepsTheTransactionsWritesAndRollbackDropsThem)
{
    const kvd::column_info_t columns[] = {column(u"POP", column_int64)};
    TableDef* table = schema_->create_table(nullptr, u"PLACES", 1, columns, u"");
    const std::int32_t types[2] = {column_int64, column_int64};
    struct case_t {
        const char16_t* name;
        bool kept;
    };
    const case_t cases[] = {{u"__rollback_trx", false}, {u"__commit_trx", true}, {u"__rollback_trx", false},
                            {u"__commit_trx", true}};
    std::int64_t pop = 0;
    for (const case_t& c : cases) {
        const std::string label(c.name, c.name + std::u16string_view(c.name).size());
        tree_descriptor_t& descriptor = table->getroot(0);
        const std::uint32_t before = descriptor.root;
        server_trx_t* trx = context_.transaction;
        auto* tree = dynamic_cast<catalog_tree_t*>(schema_->page_cache().get_tree(trx, descriptor, 2, types));
        ASSERT_NE(tree, nullptr) << label;
        cache_page_sink_t sink(schema_->page_cache(), trx);
        node_builder builder(*tree->layout(), sink);
        row_t row(*tree->layout(), nullptr);
        tree->layout()->set_int(row, 0, 1);
        tree->layout()->set_int(row, 1, ++pop);
        builder.add(row);
        tree->layout()->clear_row(row);
        const std::uint32_t root = builder.finish();
        tree->set_root(root, trx);
        ASSERT_NE(root, before) << label;

        EXPECT_EQ(call(c.name, context_).get_int(), 0) << label;
        EXPECT_EQ(descriptor.root, c.kept ? root : before) << label;
        EXPECT_TRUE(schema_->is_trx(context_.transaction)) << label;
    }
}

TEST(BuiltinProcsWithoutDatabase, TransactionProceduresNeedASchema)
{
    builtin_context_t context;
    for (const char16_t* name : {u"__start_trx", u"__commit_trx", u"__rollback_trx", u"__checkpoint"})
        EXPECT_EQ(raised_text([&] { call(name, context); }), "Procedure needs a database");
}

}  // namespace
