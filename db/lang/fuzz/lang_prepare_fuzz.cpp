// Coverage-guided fuzzing of the statement preparer: a client's prepare request hands untrusted
// statement text to a program object, in statement or in page mode. The first byte of the input
// picks the mode, the rest is the text:
//   bit 0  page mode
//   bit 1  the text is raw UTF-16 units (little-endian pairs, lone surrogates included) and goes
//          through the prepare request's entry; otherwise it is UTF-8 for a program object
//   bit 2  a compiler is installed (it walks the program tree; bit 4 makes it fail)
//   bit 3  (UTF-8 only) the program object prepares again, in the other mode
//   bit 5  the text is instead a layer's SQL WHERE clause (from a map file, so untrusted too),
//          translated and spliced into a statement as the query builder does
//
// Every prepare answers either the integer 0 and the compiler's description, or the integer 1
// and a non-empty error text; nothing is left behind (the leak check is on). A clause either
// fails with a text and no output, or translates into one expression that cannot reach out of
// its place: "select t where E;" parses as a single select of t under that condition, the same
// as "select t where (E);" and as the statement made of the wide text the query builder takes,
// and names no parameter of the statement.
#include "db/catalog/fuzz/fuzz_support.h"

#include "core/str.h"
#include "db/engine/request.h"
#include "db/lang/sql_where.h"
#include "db/lang/ttm_driver.h"
#include "db/lang/ttm_lexer.h"
#include "db/lang/ttm_program.h"
#include "db/lang/ttm_tree.h"
#include "db/runtime/error.h"
#include "db/runtime/utf8_coding.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

using namespace kvd;

namespace {

constexpr std::int32_t described_marker = 77;

// Stands for the statement compiler: reads the whole program tree as a compiler would, then
// answers a fixed statement address or fails with an engine error.
class checking_compiler_t final : public ttm_compiler_t {
public:
    stmt_t* compile(ttm_program_t& program, server_trx_t*, bool) override
    {
        const item_t tree = program.driver().program_tree();
        if (tree == 0)
            fuzz::finding("a parse that succeeded left no program tree");
        if (ttm_tree_text(tree).empty())
            fuzz::finding("a program tree prints as nothing");
        if (fail)
            throw_engine_error("unknown table");
        return reinterpret_cast<stmt_t*>(&marker_);
    }
    void write_prepared(cli_request_t& writer, stmt_t&) override { writer.write_int(described_marker); }

    bool fail = false;

private:
    int marker_ = 0;
};

struct fixture_t {
    std::u16string file = fuzz::wide_path("lang.kvd");
    std::unique_ptr<Schema> schema;
    checking_compiler_t compiler;

    fixture_t()
    {
        fuzz::start_engine();
        database_open_params_t p = fuzz::open_params(file);
        schema = std::make_unique<Schema>(p);
    }
};

fixture_t& fixture()
{
    static fixture_t made;
    return made;
}

void check_reply(inproc_request_t& reply, bool compiler)
{
    reply.rewind();
    std::int32_t status = -1;
    if (!reply.read_int(status))
        fuzz::finding("a prepare wrote no status");
    if (status == 0) {
        std::int32_t described = -1;
        if (!compiler)
            fuzz::finding("a prepare succeeded without a compiler");
        if (!reply.read_int(described) || described != described_marker)
            fuzz::finding("a successful prepare did not describe its statement");
        return;
    }
    if (status != 1)
        fuzz::finding("a prepare answered a status other than 0 or 1");
    ravel::str_t text;
    if (!reply.read_string(text))
        fuzz::finding("a failed prepare wrote no error text");
    if (text.length() == 0)
        fuzz::finding("a failed prepare answered an empty error text");
}

// True when the engine's scanner reads a name of the text as a bracketed name (its value starts
// with "["), which the compiler takes for a parameter of the statement.
bool names_a_parameter(const std::string& text)
{
    ttm_driver driver;
    driver.set_input(text.data(), text.size());
    driver.lexer().set_statement_mode();
    for (;;) {
        yy::ttm_parser::value_type value{};
        yy::ttm_parser::location_type location;
        const int code = driver.lex(value, location);
        if (code == 0)
            return false;
        if (code == yy::ttm_parser::token::TTM_IDENTIFIER && value.text != nullptr && value.text[0] == '[')
            return true;
    }
}

// The tree of a statement text, or "" when it does not parse (then `error` has the parser's text).
std::string statement_tree(const std::string& text, std::string& error)
{
    ttm_driver driver;
    driver.set_input(text.data(), text.size());
    driver.lexer().set_statement_mode();
    if (driver.parse() != 0) {
        error = driver.error_text();
        return "";
    }
    const item_t statements = driver.statements();
    if (ttm_list_size(statements) != 1)
        fuzz::finding("a translated clause made another statement");
    // Checked here, while the driver's arena still holds the tree.
    const item_t select = ttm_list_item(statements, 0);
    if (!ttm_is_node(select) || ttm_node_kind(select) != ttm_select)
        fuzz::finding("a translated clause made the statement something else than a select");
    const item_t where = ttm_list_item(select, 1);
    if (!ttm_is_node(where) || ttm_node_kind(where) != ttm_where)
        fuzz::finding("a translated clause took the select out of its condition");
    const item_t table = ttm_list_item(where, 1);
    const char16_t* name = ttm_is_node(table) && ttm_node_kind(table) == ttm_name ? ttm_text(ttm_list_item(table, 1)) : nullptr;
    if (name == nullptr || std::u16string_view(name) != u"t")
        fuzz::finding("a translated clause changed the table the statement reads");
    return ttm_tree_text(statements);
}

void translate_clause(const std::uint8_t* data, std::size_t size, bool wide)
{
    SQLWhereDriver driver;
    std::u16string units;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (wide) {
        for (std::size_t i = 0; i + 1 < size; i += 2) {
            const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
            if (unit == 0)
                break;
            units += unit;
        }
        driver.set_clause(units.c_str());
    } else {
        driver.set_clause_utf8(bytes.c_str());
    }
    std::string text;
    try {
        text = driver.translate_utf8();
    } catch (const char* error) {
        if (error == nullptr || *error == '\0')
            fuzz::finding("a clause failed without a text");
        return;
    }
    if (text.empty())
        fuzz::finding("a clause translated into nothing");
    std::string error;
    const std::string plain = statement_tree("select t where " + text + ";", error);
    // Numbers are written as the clause has them, and the language refuses integers past 32
    // bits rather than wrap them: such a filter fails with that error, as the statement would.
    if (plain.empty() && error.find("integer literal out of range") != std::string::npos)
        return;
    if (plain.empty())
        fuzz::finding("a translated clause does not parse");
    if (names_a_parameter(text))
        fuzz::finding("a translated clause named a parameter of the statement");
    if (statement_tree("select t where (" + text + ");", error) != plain)
        fuzz::finding("a translated clause reads otherwise between parentheses");
    // The query builder takes the wide text and the engine reads the statement back in UTF-8.
    ravel::str_t wide_text;
    try {
        driver.translate(wide_text);
    } catch (const char*) {
        fuzz::finding("a clause translated once failed the second time");
    }
    const std::u16string units_out(wide_text.c_str());
    std::string reencoded(units_out.size() * 3 + 1, '\0');
    const char16_t* source = units_out.c_str();
    reencoded.resize(utf16_to_utf8(reinterpret_cast<std::uint8_t*>(reencoded.data()), &source,
                                   units_out.size(), reencoded.size()));
    if (statement_tree("select t where " + reencoded + ";", error) != plain)
        fuzz::finding("a translated clause reads otherwise from its wide text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    fixture_t& f = fixture();
    const std::uint8_t mode = data[0];
    const bool page = (mode & 1) != 0;
    const bool wide = (mode & 2) != 0;
    const bool compiler = (mode & 4) != 0;
    f.compiler.fail = (mode & 16) != 0;
    set_ttm_compiler(compiler ? &f.compiler : nullptr);
    ++data;
    --size;
    if ((mode & 32) != 0) {
        translate_clause(data, size, wide);
        return 0;
    }

    if (wide) {
        // The request's text ends at its first zero unit, as it does on the channel.
        std::u16string text;
        for (std::size_t i = 0; i + 1 < size; i += 2) {
            const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
            if (unit == 0)
                break;
            text += unit;
        }
        inproc_request_t reply(nullptr, nullptr, nullptr, nullptr);
        prepare_statement_reply(*f.schema, nullptr, text.c_str(), page, reply);
        check_reply(reply, compiler);
        return 0;
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    ttm_program_t program(f.schema.get(), text.c_str());
    {
        inproc_request_t reply(nullptr, nullptr, nullptr, nullptr);
        program.prepare_reply(reply, nullptr, page);
        check_reply(reply, compiler);
    }
    if ((mode & 8) != 0) {
        inproc_request_t reply(nullptr, nullptr, nullptr, nullptr);
        program.prepare_reply(reply, nullptr, !page);
        check_reply(reply, compiler);
    }
    return 0;
}
