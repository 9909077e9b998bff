// The preparer while memory runs out at each allocation in turn: a page with brackets, a
// statement with every operator, nested blocks and a syntax error. Each failure either raises or
// ends the parse with an "out of memory" line; it never gives another tree, a syntax error text,
// or an empty error text, and the next parse on the same program object gives the whole tree.
#include "db/lang/ttm_program.h"

#include "db/engine/request.h"
#include "db/runtime/error.h"

#include "db/lang/tests/alloc/lang_alloc_support.h"
#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <regex>
#include <string>

namespace kvd {
namespace {

using test::utf8;

struct source_case_t {
    const char* name;
    const char* text;
    bool page;
    bool parses;
};

const source_case_t sources[] = {
    {"page", "<p>\n<?ttm x := 1; ?>mid<?ttm select t where a = 'b'; ?>\nend <?ttm ?>tail", true, true},
    {"operators",
     "select t where a = 1 and b <> 2 or c > 3 xor not d < 4 and e >= 5.5e1 and f <= 'x\\ty' and "
     "g + h - i * j / k = -l and [INTEGER:p] = 70000 and m in n order (asc a, desc b);",
     false, true},
    {"blocks",
     "if a then { b := 1; while c; { d := 2; }; end while; }; else x := 'y'; end if; "
     "for (select t) do { update t where u = 1 set (v := 2); delete t where false; };",
     false, true},
    {"syntax_error", "select t where a = ;", false, false},
    {"integer_too_large", "x := 3000000000;", false, false},
};

// What one parse gave: its result, the tree or the lines it added to the error text.
struct outcome_t {
    bool parsed = false;
    std::string tree;
    std::string added_errors;
    std::string program_error;
};

void set_mode(ttm_program_t& program, bool page)
{
    program.set_page_flag(page ? 1 : 0);
    if (page)
        program.driver().lexer().set_page_mode();
    else
        program.driver().lexer().set_statement_mode();
}

// What a parse that returned `parsed` left, the error text having had `before` bytes.
outcome_t outcome_of(ttm_program_t& program, bool parsed, std::size_t before)
{
    outcome_t outcome;
    outcome.parsed = parsed;
    if (parsed)
        outcome.tree = ttm_tree_text(program.driver().program_tree());
    outcome.added_errors = program.driver().error_text().substr(before);
    outcome.program_error = utf8(program.error_text());
    return outcome;
}

outcome_t build(ttm_program_t& program, bool page)
{
    set_mode(program, page);
    const std::size_t before = program.driver().error_text().size();
    return outcome_of(program, program.build_tree(page), before);
}

// The engine's own text, or the scanner's when it cannot make a buffer.
bool says_out_of_memory(const std::string& text)
{
    return text == "out of memory" || text.rfind("out of dynamic memory in ", 0) == 0;
}

// The message of the last error line.
std::string last_message(const std::string& lines)
{
    std::string line = lines;
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    line = line.substr(line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1);
    const std::size_t colon = line.find(": ");
    return colon == std::string::npos ? line : line.substr(colon + 2);
}

using test::run_failing;
using test::heap_t;

// Error lines: location, ": ", a message (which starts with a letter), a newline.
const std::regex whole_lines("(:[0-9]+\\.[0-9]+(-[0-9]+(\\.[0-9]+)?)?: [a-z][^\n]*\n)*");

class PreparerAlloc : public testing::TestWithParam<heap_t> {};

TEST_P(PreparerAlloc, EveryFailureRaisesOrSaysOutOfMemoryAndTheNextParseIsWhole)
{
    const heap_t heap = GetParam();
    for (const source_case_t& source : sources) {
        SCOPED_TRACE(source.name);
        outcome_t expected;
        {
            ttm_program_t reference(nullptr, source.text);
            expected = build(reference, source.page);
        }
        ASSERT_EQ(expected.parsed, source.parses) << expected.added_errors;
        std::int64_t failures = 0;
        for (std::int64_t n = 0; n < 100000; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            ttm_program_t program(nullptr, nullptr);
            bool parsed = false;
            std::int64_t used = 0;
            const char* raised = run_failing(heap, n, used, [&] {
                program.set_source(source.text);
                set_mode(program, source.page);
                parsed = program.build_tree(source.page);
            });
            if (raised != nullptr) {
                EXPECT_TRUE(says_out_of_memory(raised)) << raised;
            }
            const outcome_t got = outcome_of(program, parsed, 0);
            if (raised == nullptr && got.parsed == expected.parsed && got.tree == expected.tree &&
                got.added_errors == expected.added_errors && got.program_error == expected.program_error) {
                // The failed allocation changed nothing anyone can see (or none was failed).
            } else if (raised == nullptr) {
                ++failures;
                EXPECT_FALSE(got.parsed) << got.tree;
                // The parse ended out of memory, or found the text's own syntax error.
                EXPECT_TRUE(says_out_of_memory(last_message(got.added_errors)) ||
                            (!expected.parsed && got.added_errors == expected.added_errors))
                    << got.added_errors;
                // The caller sees every error line.
                EXPECT_EQ(got.program_error, program.driver().error_text());
            } else {
                ++failures;
            }
            // The same program object parses the text whole again.
            program.set_source(source.text);
            const outcome_t again = build(program, source.page);
            EXPECT_EQ(again.parsed, expected.parsed);
            EXPECT_EQ(again.tree, expected.tree);
            if (!expected.parsed) {
                EXPECT_EQ(again.added_errors, expected.added_errors);
            }
            // Every error line the object keeps is whole: location, ": ", message.
            EXPECT_TRUE(std::regex_match(program.driver().error_text(), whole_lines))
                << program.driver().error_text();
            if (used <= n)
                break;
            if (HasFailure())
                return;
        }
        EXPECT_GT(failures, 0);
    }
}

// A compiler that answers every tree with one fixed statement address.
class fixed_compiler_t final : public ttm_compiler_t {
public:
    stmt_t* compile(ttm_program_t&, server_trx_t*, bool) override { return reinterpret_cast<stmt_t*>(this); }
    void write_prepared(cli_request_t& writer, stmt_t&) override { writer.write_int(77); }
};

// What a prepare reply said: the status and the description or the error text.
std::string reply_text(inproc_request_t& request)
{
    request.rewind();
    std::int32_t status = -1;
    if (!request.read_int(status))
        return "no status";
    if (status == 0) {
        std::int32_t described = -1;
        return request.read_int(described) ? "0 " + std::to_string(described) : "0 cut";
    }
    ravel::str_t text;
    return request.read_string(text) ? std::to_string(status) + " " + utf8(text) : "1 cut";
}

// The reply of a client's prepare request: the reference reply, or a raise; never an error
// text in place of the description, nor another error text.
TEST_P(PreparerAlloc, APrepareReplyIsWholeOrRaises)
{
    const heap_t heap = GetParam();
    fixed_compiler_t compiler;
    set_ttm_compiler(&compiler);
    arena_t arena;
    const item_t* list = arena_list(arena, {request_prepare, 0, 0});
    for (const source_case_t& source : sources) {
        SCOPED_TRACE(source.name);
        std::string expected;
        {
            ttm_program_t reference(nullptr, source.text);
            inproc_request_t request(list, nullptr, nullptr, nullptr);
            reference.prepare_reply(request, nullptr, source.page);
            expected = reply_text(request);
        }
        ASSERT_EQ(expected[0], source.parses ? '0' : '1') << expected;
        for (std::int64_t n = 0; n < 100000; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            inproc_request_t request(list, nullptr, nullptr, nullptr);
            std::int64_t used = 0;
            const char* raised = run_failing(heap, n, used, [&] {
                ttm_program_t program(nullptr, source.text);
                program.prepare_reply(request, nullptr, source.page);
            });
            if (raised != nullptr) {
                EXPECT_TRUE(says_out_of_memory(raised)) << raised;
            } else {
                const std::string got = reply_text(request);
                EXPECT_TRUE(got == expected || (got[0] == '1' && says_out_of_memory(last_message(got))))
                    << got;
            }
            if (used <= n)
                break;
            if (HasFailure())
                break;
        }
    }
    set_ttm_compiler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Heaps, PreparerAlloc, testing::Values(heap_t::operator_new, heap_t::c_heap),
                         test::heap_name);

}  // namespace
}  // namespace kvd
