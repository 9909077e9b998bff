// The engine's procedures at the edges of their arguments: integers and reals at the ends of
// their ranges, texts beyond the basic plane and with lone surrogates, table ids and keys past
// 32 bits, names in other scripts, and records held while their names are registered again.
#include "builtin_procs_test_support.h"
#include "catalog_test_support.h"

#include "core/str.h"
#include "db/catalog/builtin_procs.h"
#include "db/engine/engine.h"
#include "db/engine/page_request.h"
#include "db/engine/request.h"
#include "db/engine/resources.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kvd;
using builtin_test::double_cell;
using builtin_test::int64_cell;
using builtin_test::int_cell;
using builtin_test::string_cell;
using catalog_test::bytes_t;

namespace {

// Calls a procedure through its record, as the machine does, with one spare cell after the
// arguments so that a call without arguments still passes an address.
value_cell_t call(const char16_t* name, builtin_context_t& context, std::vector<value_cell_t> arguments = {})
{
    const builtin_proc_t* record = find_builtin_proc(name);
    if (record == nullptr)
        throw std::runtime_error("no procedure");
    arguments.resize(arguments.size() + 1);
    value_cell_t result;
    std::memset(&result, 0xA5, sizeof result);
    return *record->callback(&result, context, arguments.data());
}

std::int64_t call_int64(const char16_t* name, builtin_context_t& context, std::vector<value_cell_t> arguments = {})
{
    return call(name, context, std::move(arguments)).get_int64();
}

// ---- test_proc: the conversion to int at its ends ----

TEST(BuiltinProcsAudit35, TestProcConvertsAtTheEndsOfTheIntRange)
{
    constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t least = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t most64 = std::numeric_limits<std::int64_t>::max();
    const double inf = std::numeric_limits<double>::infinity();
    struct case_t {
        const char* what;
        std::int32_t a1;
        std::int64_t a2;
        double a3;
        std::int32_t answer;
    };
    const case_t cases[] = {
        {"the largest int itself", 0, most, 1.0, most},
        {"one past the largest int", 0, std::int64_t{most} + 1, 1.0, most},
        {"just below the largest int", 0, most, std::nextafter(1.0, 0.0), most - 1},
        {"the smallest int itself", 0, least, 1.0, least},
        {"one past the smallest int", 0, std::int64_t{least} - 1, 1.0, least},
        {"just above the smallest int", 0, least, std::nextafter(1.0, 0.0), least + 1},
        {"an int sum past 32 bits", most, most, 0.5, most},
        {"negative zero", 5, 0, -0.0, 0},
        {"a negative fraction truncates up", 1, 0, -0.999, 0},
        {"the smallest subnormal", 1, most64 - 1, std::numeric_limits<double>::denorm_min(), 0},
        {"infinity times a positive sum", 1, 0, inf, most},
        {"infinity times a negative sum", -1, 0, inf, least},
        {"minus infinity", 1, 0, -inf, least},
        // Zero times infinity is not a number.
        {"infinity times zero", 0, 0, inf, 0},
        {"a sum past 64 bits the other way", 1, most64, -1e-12, -9223372},
    };
    builtin_context_t context;
    ravel::str_t unused(u"");
    for (const case_t& c : cases) {
        EXPECT_EQ(call(u"test_proc", context, {int_cell(c.a1), int64_cell(c.a2), double_cell(c.a3), string_cell(unused)})
                      .get_int(),
                  c.answer)
            << c.what;
    }
    // An int argument is the cell's first word alone: whatever the machine left in the second
    // word is not part of it.
    value_cell_t leftover{};
    leftover.set_int64(0x7654321000000002LL);
    EXPECT_EQ(call(u"test_proc", context, {leftover, int64_cell(3), double_cell(1.5), string_cell(unused)}).get_int(),
              7);
}

// ---- texts beyond the basic plane and with lone surrogates ----

// "print" writes UTF-8: a pair as its one four-byte character, a lone surrogate as U+FFFD.
TEST(BuiltinProcsAudit35, PrintWritesPairsAsOneCharacterAndLoneSurrogatesAsReplacements)
{
    const char16_t text[] = {u'a', 0xD83D, 0xDE00, 0xD800, u'b', 0xDC00, 0xDBFF, 0};
    ravel::str_t line(text);
    builtin_context_t context;
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(u"print", context, {string_cell(line)}).get_int(), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    // 'a', U+1F600 (F0 9F 98 80), U+FFFD (EF BF BD) for the lone high surrogate, 'b', two more.
    EXPECT_EQ(printed, "a\xF0\x9F\x98\x80\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Page output is UTF-16 units, so whatever a text holds (lone surrogates too) reaches the reply
// unit for unit, escaped markup included, and the parameters answer texts of any plane.
TEST(BuiltinProcsAudit35, PageKeepsEveryUnitOfItsTexts)
{
    arena_t arena;
    inproc_request_t reply{nullptr, nullptr, nullptr, nullptr};
    builtin_context_t context;
    context.arena = &arena;
    context.reply = &reply;
    call(u"http_bra", context);
    const char16_t plain[] = {0xDC00, u'x', 0xD83D, 0xDE00, 0xD800, 0};
    const char16_t markup[] = {u'<', 0xD801, 0xDC00, u'>', 0xDFFF, u'<', u'/', 0xD801, 0xDC00, u'>', 0};
    ravel::str_t plain_text(plain), markup_text(markup);
    call(u"http_puts", context, {string_cell(plain_text)});
    call(u"http_encode", context, {string_cell(markup_text)});

    const char16_t name[] = {0xD835, 0xDC00, u'n', 0};
    const char16_t value[] = {0xDBFF, 0xDFFF, 0xD800, 0};
    context.page->set_parameter(name, value);
    ravel::str_t name_text(name);
    value_cell_t answer = call(u"http_get_param", context, {string_cell(name_text)});
    ASSERT_NE(answer.get_string(), nullptr);
    EXPECT_EQ(std::u16string(answer.get_string()->c_str()), std::u16string(value));
    free_string_cell(answer);

    call(u"http_ket", context);
    const std::u16string page = std::u16string(plain) + u"\n&lt;" + std::u16string(1, char16_t{0xD801}) +
                                std::u16string(1, char16_t{0xDC00}) + u"&gt;" + std::u16string(1, char16_t{0xDFFF}) +
                                u"\n&lt;/" + std::u16string(1, char16_t{0xD801}) + std::u16string(1, char16_t{0xDC00}) +
                                u"&gt;";
    // int 1, then '%' and the unit count (29) as an int, the units little-endian, then int 0.
    ASSERT_EQ(page.size(), 29u);
    bytes_t expected = {0x23, 1, 0, 0, 0, 0x25, 0x23, 29, 0, 0, 0};
    for (const char16_t unit : page) {
        expected.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        expected.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    expected.insert(expected.end(), {0x23, 0, 0, 0, 0});
    bytes_t got(static_cast<std::size_t>(reply.reply().size()));
    reply.reply().copy_out(got.data(), -1);
    EXPECT_EQ(got, expected);
}

// ---- hti tables: ids and keys past 32 bits ----

TEST(BuiltinProcsAudit35, HtiKeysAndValuesAreTheirLowWords)
{
    builtin_context_t context;
    const std::int64_t table = call_int64(u"hti_alloc", context, {int64_cell(-1)});
    ASSERT_GT(table, 0);
    struct case_t {
        const char* what;
        std::int64_t key_set;
        std::int64_t key_read;  // another spelling of the same low word
        std::int64_t value;
        std::int64_t answer;
    };
    const case_t cases[] = {
        {"key 0 and 2^32", 0, std::int64_t{1} << 32, 11, 11},
        {"key -1 and 2^32 - 1", -1, 0xFFFFFFFFLL, 12, 12},
        {"the smallest int value", 2, 2, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()},
        {"2^31 reads as the smallest int", 3, 3, 0x80000000LL, std::numeric_limits<std::int32_t>::min()},
        {"a value's high word is dropped", 4, 4, 0x7FFFFFFF00000005LL, 5},
        {"the smallest 64-bit key", std::numeric_limits<std::int64_t>::min(), 0x100000000LL * 7, 13, 13},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(call_int64(u"hti_set", context, {int64_cell(table), int64_cell(c.key_set), int64_cell(c.value)}), 0)
            << c.what;
        EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(table), int64_cell(c.key_read)}), c.answer) << c.what;
        EXPECT_NE(call_int64(u"hti_test", context, {int64_cell(table), int64_cell(c.key_read)}), 0) << c.what;
    }
    // The largest id a table can have is not one it was given.
    EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(0xFFFFFFFFLL), int64_cell(0)}), 0);
    EXPECT_EQ(call_int64(u"hti_free", context, {int64_cell(table)}), 1);
}

// An id freed stays unknown while later tables are made: it never names one of them.
TEST(BuiltinProcsAudit35, HtiIdOfAFreedTableNamesNoLaterTable)
{
    builtin_context_t context;
    const std::int64_t freed = call_int64(u"hti_alloc", context, {int64_cell(0)});
    EXPECT_EQ(call_int64(u"hti_free", context, {int64_cell(freed)}), 1);
    EXPECT_EQ(call_int64(u"hti_free", context, {int64_cell(freed)}), 1) << "a second free does nothing";
    std::vector<std::int64_t> later;
    for (int i = 0; i < 8; ++i) {
        later.push_back(call_int64(u"hti_alloc", context, {int64_cell(0)}));
        EXPECT_NE(later.back(), freed);
        call_int64(u"hti_set", context, {int64_cell(later.back()), int64_cell(1), int64_cell(100 + i)});
    }
    EXPECT_EQ(call_int64(u"hti_set", context, {int64_cell(freed), int64_cell(1), int64_cell(-5)}), 0);
    EXPECT_EQ(call_int64(u"hti_test", context, {int64_cell(freed), int64_cell(1)}), 0);
    for (std::size_t i = 0; i < later.size(); ++i) {
        EXPECT_EQ(call_int64(u"hti_get", context, {int64_cell(later[i]), int64_cell(1)}),
                  100 + static_cast<std::int64_t>(i));
        call_int64(u"hti_free", context, {int64_cell(later[i])});
    }
}

// ---- names ----

constexpr builtin_callback_t answers_three = &builtin_test::answers<3>;
constexpr builtin_callback_t answers_four = &builtin_test::answers<4>;

// Names compare after upper-casing unit by unit: letters of other scripts match in any case,
// while characters beyond the basic plane are kept as they are and must be spelled exactly.
TEST(BuiltinProcsAudit35, NamesOfOtherScriptsMatchInAnyCase)
{
    struct case_t {
        const char* what;
        const char16_t* registered;
        std::u16string stored;
        std::vector<const char16_t*> found_as;
        std::vector<const char16_t*> not_found_as;
    };
    const char16_t deseret_upper[] = {u'p', 0xD801, 0xDC00, 0};  // U+10400
    const char16_t deseret_lower[] = {u'P', 0xD801, 0xDC28, 0};  // U+10428, its lower case
    const char16_t lone[] = {u'q', 0xDC00, u'r', 0};
    const char16_t lone_upper[] = {u'Q', 0xDC00, u'R', 0};
    const case_t cases[] = {
        {"Latin with accents", u"\u00e9t\u00e9_proc", u"\u00c9T\u00c9_PROC", {u"\u00c9T\u00c9_PROC", u"\u00c9t\u00e9_Proc"},
         {u"ETE_PROC"}},
        {"Greek, final sigma too", u"\u03bb\u03cc\u03b3\u03bf\u03c2", u"\u039b\u038c\u0393\u039f\u03a3",
         {u"\u039b\u038c\u0393\u039f\u03a3", u"\u03bb\u03cc\u03b3\u03bf\u03c3"}, {}},
        {"Cyrillic", u"\u043f\u0440\u043e\u0446", u"\u041f\u0420\u041e\u0426", {u"\u041f\u0440\u041e\u0446"}, {}},
        {"beyond the basic plane", deseret_upper, std::u16string(u"P") + char16_t{0xD801} + char16_t{0xDC00},
         {deseret_upper}, {deseret_lower}},
        {"a lone surrogate", lone, lone_upper, {lone, lone_upper}, {}},
    };
    for (const case_t& c : cases) {
        const builtin_proc_t* record =
            register_builtin_proc(c.registered, builtin_routine, column_int, 0, nullptr, nullptr, answers_three);
        EXPECT_EQ(record->name, c.stored) << c.what;
        for (const char16_t* spelling : c.found_as)
            EXPECT_EQ(find_builtin_proc(spelling), record) << c.what;
        for (const char16_t* spelling : c.not_found_as)
            EXPECT_EQ(find_builtin_proc(spelling), nullptr) << c.what;
    }
}

// A compiled statement keeps the record it resolved: registering the name again in another
// case, many times over, changes neither that record nor what calling it does, and a lookup
// finds only the newest.
TEST(BuiltinProcsAudit35, RecordHeldByAStatementOutlivesItsReplacements)
{
    const char16_t* names[] = {u"row", u"any"};
    const std::int32_t types[] = {column_int64, 0};
    const builtin_proc_t* held =
        register_builtin_proc(u"held_proc", builtin_routine, column_int, 2, names, types, answers_three);
    const builtin_proc_t* newest = held;
    for (int i = 0; i < 200; ++i) {
        const std::int32_t other_types[] = {column_string, column_double};
        newest = register_builtin_proc(i % 2 == 0 ? u"HELD_PROC" : u"Held_Proc", builtin_routine, column_string, 2,
                                       names, other_types, answers_four);
    }
    EXPECT_EQ(find_builtin_proc(u"held_proc"), newest);
    EXPECT_NE(newest, held);
    EXPECT_EQ(held->name, u"HELD_PROC");
    EXPECT_EQ(held->argument_types, (std::vector<std::int32_t>{column_int64, 0}));
    EXPECT_EQ(held->cell_count, 3);
    EXPECT_EQ(held->result_type, column_int);
    builtin_context_t context;
    value_cell_t arguments[3]{};
    value_cell_t result{};
    EXPECT_EQ(held->callback(&result, context, arguments)->get_int(), 3);
    EXPECT_EQ(newest->callback(&result, context, arguments)->get_int(), 4);
}

// A plug-in that took over a name the engine's own layers registered several times hands it
// back, when the plug-ins stop, to the latest of those registrations, not an earlier one.
TEST(BuiltinProcsAudit35, PluginTakeOverEndsOnTheLatestOwnRegistrationOfTheName)
{
    install_catalogue();
    const builtin_proc_t* first =
        register_builtin_proc(u"relayed_proc", builtin_routine, column_int, 0, nullptr, nullptr, answers_three);
    const builtin_proc_t* latest =
        register_builtin_proc(u"Relayed_Proc", builtin_routine, column_int, 0, nullptr, nullptr, answers_four);
    ASSERT_NE(first, latest);
    ASSERT_TRUE(engine_start());
    const builtin_proc_desc_t over{u"RELAYED_PROC", builtin_routine, column_int, 0, nullptr, nullptr, answers_three};
    ASSERT_EQ(add_shcall(&over), 0);
    const builtin_proc_t* plugin = find_builtin_proc(u"relayed_proc");
    ASSERT_NE(plugin, latest);
    ASSERT_NE(plugin, first);
    ASSERT_TRUE(engine_stop());
    engine_teardown();
    EXPECT_EQ(find_builtin_proc(u"relayed_proc"), latest);
}

// An explicit fill counts as the registry's first: a plug-in's procedure registered after it is
// not replaced by a second fill at the first lookup. Only a fresh process has a first use left.
[[noreturn]] void fill_then_register_a_plugin_procedure()
{
    register_builtin_procs();
    const builtin_proc_desc_t own{u"print", builtin_routine, column_int, 0, nullptr, nullptr, answers_four};
    const int registered = add_shcall(&own);
    const builtin_proc_t* found = find_builtin_proc(u"PRINT");
    const bool kept = registered == 0 && found != nullptr && found->callback == answers_four;
    std::fprintf(stderr, "kept %d\n", kept ? 1 : 0);
    std::_Exit(kept ? 0 : 1);
}

TEST(BuiltinRegistryAudit35DeathTest, PluginProcedureAfterAnExplicitFillSurvivesTheFirstLookup)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fill_then_register_a_plugin_procedure(), ::testing::ExitedWithCode(0), "kept 1");
}

}  // namespace
