#include "db/lang/ttm_program.h"

#include "db/catalog/dispatcher.h"
#include "db/catalog/schema.h"
#include "db/catalog/tests/catalog_test_support.h"
#include "db/lang/tests/ttm_test_support.h"

#include "db/runtime/error.h"
#include "db/engine/request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kvd {
namespace {

using test::utf8;

// A compiler that records what it was given and answers with a fixed statement address or an
// engine error.
class recording_compiler_t final : public ttm_compiler_t {
public:
    stmt_t* compile(ttm_program_t& program, server_trx_t*, bool page) override
    {
        ++calls;
        last_page = page;
        tree = ttm_tree_text(program.driver().program_tree());
        if (fail_with != nullptr)
            throw_engine_error(fail_with);
        return reinterpret_cast<stmt_t*>(&calls);
    }
    void write_prepared(cli_request_t& writer, stmt_t&) override { writer.write_int(77); }

    int calls = 0;
    bool last_page = false;
    std::string tree;
    const char* fail_with = nullptr;
};

class Program : public testing::Test {
protected:
    void SetUp() override { set_ttm_compiler(&compiler_); }
    void TearDown() override { set_ttm_compiler(nullptr); }

    // A fresh in-process prepare request to answer on.
    inproc_request_t& new_request()
    {
        request_ = std::make_unique<inproc_request_t>(arena_list(arena_, {request_prepare, 0, 0}), nullptr,
                                                      nullptr, nullptr);
        return *request_;
    }

    recording_compiler_t compiler_;
    arena_t arena_;
    std::unique_ptr<inproc_request_t> request_;
};

TEST_F(Program, WrapsStatementsInABlock)
{
    ttm_program_t program(nullptr, "select t; START TRANSACTION;");
    EXPECT_NE(program.run(nullptr, false), nullptr);
    EXPECT_EQ(compiler_.tree, "(7 ((14 (2 «t») 0) (1 (2 «__start_trx») () 1)))");
    EXPECT_FALSE(compiler_.last_page);
    EXPECT_TRUE(program.error_text().empty());
}

TEST_F(Program, WrapsAPageBetweenItsBrackets)
{
    ttm_program_t program(nullptr, "hello");
    EXPECT_NE(program.run_page(nullptr), nullptr);
    EXPECT_TRUE(compiler_.last_page);
    EXPECT_EQ(compiler_.tree,
              "(7 ((1 (2 «http_bra») 0 1) (7 ((1 (2 «http_puts») («hello») 1))) (1 (2 «http_ket») 0 1)))");
}

TEST_F(Program, PageSelectsHaveTheirPageKind)
{
    ttm_program_t program(nullptr, "<?ttm select t; ?>");
    ASSERT_NE(program.run_page(nullptr), nullptr);
    EXPECT_NE(compiler_.tree.find("(15 (2 «t») 0)"), std::string::npos) << compiler_.tree;
}

TEST_F(Program, EachFailedRunAddsOneErrorLine)
{
    ttm_program_t program(nullptr, "select;");
    EXPECT_EQ(program.run(nullptr, false), nullptr);
    EXPECT_EQ(utf8(program.error_text()), ":1.7: syntax error, unexpected ';'\n");
    program.set_source("x y;");
    EXPECT_EQ(program.run(nullptr, false), nullptr);
    EXPECT_EQ(utf8(program.error_text()),
              ":1.7: syntax error, unexpected ';'\n:1.3: syntax error, unexpected TTM_IDENTIFIER, expecting ':'\n");
    EXPECT_EQ(compiler_.calls, 0);
}

TEST_F(Program, NewSourceRunsAgain)
{
    ttm_program_t program(nullptr, "select a;");
    ASSERT_NE(program.run(nullptr, false), nullptr);
    program.set_source_wide(u"select \"\u00e9\";");
    ASSERT_NE(program.run(nullptr, false), nullptr);
    EXPECT_EQ(compiler_.tree, "(7 ((14 (2 «\xC3\xA9») 0)))");
    EXPECT_STREQ(program.source(), "select \"\xC3\xA9\";");
}

TEST_F(Program, EachRunParsesTheSourceAnew)
{
    ttm_program_t program(nullptr, "select a;");
    ASSERT_NE(program.run(nullptr, false), nullptr);
    ASSERT_NE(program.run(nullptr, false), nullptr);
    EXPECT_EQ(compiler_.tree, "(7 ((14 (2 «a») 0)))");
    EXPECT_EQ(compiler_.calls, 2);
}

// A parse leaves the scanner in the mode its text ended in ("?>" turns to page text, "<?ttm" to
// statements); the next run of the same source starts in the mode the program chose.
TEST_F(Program, EachRunStartsInTheChosenMode)
{
    ttm_program_t statements(nullptr, "select a ?> b");
    EXPECT_EQ(statements.run(nullptr, false), nullptr);
    EXPECT_EQ(statements.run(nullptr, false), nullptr);
    EXPECT_EQ(utf8(statements.error_text()),
              ":1.14: syntax error, unexpected TTM_HTMLSTR, expecting ';'\n"
              ":1.14: syntax error, unexpected TTM_HTMLSTR, expecting ';'\n");
    EXPECT_EQ(compiler_.calls, 0);

    ttm_program_t page(nullptr, "<p><?ttm select a;");
    ASSERT_NE(page.run_page(nullptr), nullptr);
    ASSERT_NE(page.run(nullptr, true), nullptr);
    EXPECT_EQ(compiler_.tree,
              "(7 ((1 (2 «http_bra») 0 1) (7 ((1 (2 «http_puts») («<p>») 1) (15 (2 «a») 0))) "
              "(1 (2 «http_ket») 0 1)))");
}

TEST_F(Program, PageTextNeverAdvancesTheErrorLine)
{
    ttm_program_t program(nullptr, "line one\nline two\nline three\n<?ttm select ; ?>");
    EXPECT_EQ(program.run_page(nullptr), nullptr);
    const std::string errors = utf8(program.error_text());
    EXPECT_EQ(errors.rfind(":1.", 0), 0u) << errors;
    EXPECT_NE(errors.find("syntax error, unexpected ';'"), std::string::npos) << errors;
}

TEST_F(Program, OutOfRangeLiteralIsAnErrorLineAtItsPlace)
{
    ttm_program_t program(nullptr, "select x = 4294967296;");
    EXPECT_EQ(program.run(nullptr, false), nullptr);
    EXPECT_EQ(utf8(program.error_text()), ":1.12-21: integer literal out of range\n");
}

TEST_F(Program, RunsAgainAfterAScannerFailure)
{
    ttm_program_t program(nullptr, "select 9999999999 + x;");
    EXPECT_EQ(program.run(nullptr, false), nullptr);
    program.set_source("select x;");
    EXPECT_NE(program.run(nullptr, false), nullptr);
    EXPECT_EQ(compiler_.tree, "(7 ((14 (2 «x») 0)))");
    EXPECT_EQ(utf8(program.error_text()), ":1.8-17: integer literal out of range\n");
}

TEST_F(Program, CompileErrorKeepsOnlyItsMessage)
{
    ttm_program_t program(nullptr, "select t;");
    program.run(nullptr, false);
    compiler_.fail_with = "unknown table";
    program.set_source("select u;");
    EXPECT_EQ(program.run(nullptr, false), nullptr);
    EXPECT_EQ(utf8(program.error_text()), "unknown table");
}

TEST_F(Program, WithoutACompilerRunFailsAfterTheParse)
{
    set_ttm_compiler(nullptr);
    ttm_program_t program(nullptr, "select t;");
    EXPECT_EQ(program.run(nullptr, false), nullptr);
    EXPECT_EQ(utf8(program.error_text()), "statement compiler not available");
    EXPECT_EQ(ttm_prepare(nullptr, u"select t;", nullptr), nullptr);
}

// A statement prepared inside the engine is compiled as statements, never as a page.
TEST_F(Program, PrepareFromTheEngineCompilesStatements)
{
    EXPECT_NE(ttm_prepare(nullptr, u"select t;", nullptr), nullptr);
    EXPECT_FALSE(compiler_.last_page);
    EXPECT_EQ(compiler_.tree, "(7 ((14 (2 «t») 0)))");
}

// The shortest sources are copied whole: a lone name is read and then wants more, a lone
// semicolon is an empty statement.
TEST_F(Program, OneCharacterSourcesAreReadWhole)
{
    ttm_program_t name(nullptr, "x");
    EXPECT_EQ(name.run(nullptr, false), nullptr);
    EXPECT_EQ(utf8(name.error_text()), ":1.2: syntax error, unexpected $end, expecting ':'\n");
    ttm_program_t semicolon(nullptr, ";");
    EXPECT_NE(semicolon.run(nullptr, false), nullptr);
}

TEST_F(Program, WithoutSourceThereIsNothingToParse)
{
    ttm_program_t program(nullptr, nullptr);
    EXPECT_EQ(program.driver().parse(), -1);
}

// The status and error text of a failed prepare reply, as "status text".
std::string failure_reply(inproc_request_t& request)
{
    request.rewind();
    std::int32_t code = -1;
    ravel::str_t text;
    if (!request.read_int(code) || !request.read_string(text))
        return "cut";
    return std::to_string(code) + " " + utf8(text);
}

// A run without source fails with a reason: an empty error text would reach the client as a
// failure that says nothing.
TEST_F(Program, ARunWithoutSourceSaysSo)
{
    ttm_program_t program(nullptr, nullptr);
    EXPECT_EQ(program.run(nullptr, false), nullptr);
    EXPECT_EQ(utf8(program.error_text()), "no program text");
    inproc_request_t& request = new_request();
    EXPECT_FALSE(program.prepare_reply(request, nullptr, true));
    EXPECT_EQ(failure_reply(request), "1 no program text");
}

TEST_F(Program, PrepareRepliesWithTheErrorText)
{
    inproc_request_t& request = new_request();
    ttm_program_t program(nullptr, "select");
    EXPECT_FALSE(program.prepare_reply(request, nullptr, false));
    EXPECT_EQ(failure_reply(request), "1 :1.7: syntax error, unexpected $end\n");
}

TEST_F(Program, PrepareRepliesWithTheStatement)
{
    inproc_request_t& request = new_request();
    ttm_program_t program(nullptr, "abc<?ttm select t; ?>");
    EXPECT_TRUE(program.prepare_reply(request, nullptr, true));
    EXPECT_TRUE(compiler_.last_page);
    request.rewind();
    std::int32_t code = -1;
    std::int32_t described = -1;
    ASSERT_TRUE(request.read_int(code));
    ASSERT_TRUE(request.read_int(described));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(described, 77);
}

// One program prepared as a page and then as statements: each reply chooses the scanner's
// mode and the driver's page flag anew, and a plain run afterwards keeps the last choice.
TEST_F(Program, EachPrepareChoosesModeAndPageFlag)
{
    inproc_request_t& request = new_request();
    ttm_program_t program(nullptr, "select a;");
    ASSERT_TRUE(program.prepare_reply(request, nullptr, true));
    EXPECT_EQ(compiler_.tree,
              "(7 ((1 (2 «http_bra») 0 1) (7 ((1 (2 «http_puts») («select a;») 1))) "
              "(1 (2 «http_ket») 0 1)))");
    EXPECT_EQ(program.driver().page_flag(), 1);
    ASSERT_TRUE(program.prepare_reply(request, nullptr, false));
    EXPECT_EQ(compiler_.tree, "(7 ((14 (2 «a») 0)))");
    EXPECT_FALSE(compiler_.last_page);
    EXPECT_EQ(program.driver().page_flag(), 0);
    ASSERT_NE(program.run(nullptr, false), nullptr);
    EXPECT_EQ(compiler_.tree, "(7 ((14 (2 «a») 0)))");
    EXPECT_EQ(compiler_.calls, 3);
    EXPECT_TRUE(program.error_text().empty());
}

// Client text is UTF-16: surrogates, paired or alone, keep their units through the narrow copy
// in strings, quoted names and page text; a backslash before a pair keeps the pair whole.
TEST_F(Program, SurrogatesAloneOrPairedKeepTheirUnits)
{
    struct wide_case_t {
        const char16_t* text;
        bool page;
        std::u16string value;  // of the first string, name or page text
    };
    const wide_case_t cases[] = {
        {u"select '\xD800';", false, u"\xD800"},
        {u"select '\xDC00x';", false, u"\xDC00x"},
        {u"select '\xD83D\xDE00';", false, u"\xD83D\xDE00"},
        {u"select '\\\xD83D\xDE00';", false, u"\xD83D\xDE00"},
        {u"select \"\xDE00\xD83D\";", false, u"\xDE00\xD83D"},
        {u"a\xD83D\xDE00\xD800<?ttm select t; ?>", true, u"a\xD83D\xDE00\xD800"},
    };
    for (const auto& c : cases) {
        ttm_program_t program(nullptr, nullptr);
        program.set_source_wide(c.text);
        ASSERT_NE(c.page ? program.run_page(nullptr) : program.run(nullptr, false), nullptr)
            << utf8(program.error_text());
        item_t statements = ttm_list_item(program.driver().program_tree(), 1);
        if (c.page)
            statements = ttm_list_item(ttm_list_item(statements, 1), 1);
        const item_t first = ttm_list_item(statements, 0);
        // A select's expression, or the page text argument of "http_puts".
        item_t value = c.page ? ttm_list_item(ttm_list_item(first, 2), 0) : ttm_list_item(first, 1);
        if (ttm_node_kind(value) == ttm_name)
            value = ttm_list_item(value, 1);
        ASSERT_NE(ttm_text(value), nullptr);
        EXPECT_EQ(std::u16string(ttm_text(value)), c.value);
    }
}

}  // namespace
}  // namespace kvd

namespace kvd {
namespace {

// The server's prepare request reaches a program object once the language is installed: a
// statement that does not parse answers its error text, one that compiles its description.
class InstalledLanguage : public catalog_test::CatalogTest {
protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        install_language();
        file_ = path("lang.kvd");
        auto p = params(file_, 2);
        schema_ = std::make_unique<Schema>(p);
    }
    void TearDown() override
    {
        set_statement_preparer(nullptr);
        set_ttm_compiler(nullptr);
        schema_.reset();
        CatalogTest::TearDown();
    }
    // Runs request 22 for the text; the reply, rewound.
    std::unique_ptr<inproc_request_t> prepare(const char16_t* text, item_t page)
    {
        const item_t text_item = reinterpret_cast<item_t>(arena_.dup_wide_string(text));
        const item_t* list = arena_list(arena_, {request_prepare, 0, 0, text_item, page});
        auto request = std::make_unique<inproc_request_t>(list, nullptr, nullptr, nullptr);
        EXPECT_TRUE(dispatch_request(*schema_, *request));
        return request;
    }

    arena_t arena_;
    std::u16string file_;
    std::unique_ptr<Schema> schema_;
};

TEST_F(InstalledLanguage, PrepareRequestAnswersTheParseErrorText)
{
    auto reply = prepare(u"select", 0);
    std::int32_t status = -1;
    ravel::str_t text;
    ASSERT_TRUE(reply->read_int(status));
    ASSERT_TRUE(reply->read_string(text));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(utf8(text), ":1.7: syntax error, unexpected $end\n");
}

TEST_F(InstalledLanguage, PrepareRequestAnswersTheCompiledStatementInPageMode)
{
    recording_compiler_t compiler;
    set_ttm_compiler(&compiler);
    auto reply = prepare(u"abc<?ttm select t; ?>", 1);
    EXPECT_EQ(compiler.calls, 1);
    EXPECT_TRUE(compiler.last_page);
    std::int32_t status = -1, described = -1;
    ASSERT_TRUE(reply->read_int(status));
    ASSERT_TRUE(reply->read_int(described));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(described, 77);
}

}  // namespace
}  // namespace kvd
