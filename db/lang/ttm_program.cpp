#include "db/lang/ttm_program.h"

#include "db/catalog/dispatcher.h"

#include "db/runtime/error.h"
#include "db/engine/request.h"
#include "db/runtime/utf8_coding.h"

#include <atomic>
#include <cstring>
#include <new>

namespace kvd {
namespace {

std::atomic<ttm_compiler_t*> installed_compiler{nullptr};

// Keeps `text` as the error text. The string type answers an empty text when it gets no room,
// and a failed run without its message would reach the client as an empty error; running out
// of memory raises instead.
void keep_error_text(ravel::str_t& error_text, const char* text)
{
    error_text = text;
    if (error_text.empty() && text[0] != '\0')
        throw std::bad_alloc();
}

constexpr const char* text_too_long = "program text too long";

// Why a set of new source failed, as a text that outlives the engine error's own.
const char* why_not_taken(const char* message)
{
    return std::strcmp(message, text_too_long) == 0 ? text_too_long : "out of memory";
}

// Runs a step of taking new source; when it raises, `why` keeps the reason for the run to give.
template <class Step>
void noting_why_not_taken(const char*& why, Step&& step)
{
    try {
        step();
    } catch (const char* message) {
        why = why_not_taken(message);
        throw;
    } catch (...) {
        why = "out of memory";
        throw;
    }
}

}  // namespace

void set_ttm_compiler(ttm_compiler_t* compiler) { installed_compiler.store(compiler); }

ttm_compiler_t* current_ttm_compiler() { return installed_compiler.load(); }

ttm_program_t::ttm_program_t(Schema* schema, const char* text)
    : driver_(std::make_unique<ttm_driver>()), schema_(schema)
{
    if (text != nullptr)
        set_source(text);
}

ttm_program_t::~ttm_program_t() = default;

void ttm_program_t::forget_source()
{
    source_ = nullptr;
    driver_->drop_input();
}

void ttm_program_t::set_source(const char* text)
{
    // A set that fails leaves no source, so that a run fails: the previous text would be run
    // as if it were the new one. The run then says why, as an empty error text would reach the
    // client as a failure without a reason.
    forget_source();
    noting_why_not_taken(no_source_, [&] { take_source(text); });
}

void ttm_program_t::take_source(const char* text)
{
    const std::size_t size = text != nullptr ? std::strlen(text) : 0;
    ttm_driver::check_input_size(size);
    auto* copy = static_cast<char*>(driver_->arena().alloc(size + 1));
    if (copy == nullptr)
        throw_engine_error("out of memory");
    if (size > 0)
        std::memcpy(copy, text, size);
    copy[size] = '\0';
    driver_->set_input(copy, size);
    source_ = copy;
    driver_->lexer().set_statement_mode();
}

void ttm_program_t::set_source_wide(const char16_t* text)
{
    forget_source();
    if (text == nullptr) {
        set_source(nullptr);
        return;
    }
    std::string narrow;
    noting_why_not_taken(no_source_, [&] {
        const std::size_t units = std::char_traits<char16_t>::length(text);
        const std::size_t bytes = utf8_size_n(text, units);
        ttm_driver::check_input_size(bytes);
        narrow.assign(bytes + 1, '\0');
        const char16_t* source = text;
        const std::size_t written =
            utf16_to_utf8(reinterpret_cast<std::uint8_t*>(narrow.data()), &source, units, narrow.size());
        narrow.resize(written);
    });
    set_source(narrow.c_str());
}

bool ttm_program_t::build_tree(bool page)
{
    ttm_driver& driver = *driver_;
    if (!driver.has_input()) {
        keep_error_text(error_text_, no_source_);
        return false;
    }
    // Every run reads the current source from its start. A scanner that cannot start again
    // fails the run as a scanner failure fails the parse: with one error line saying why.
    try {
        driver.rewind_input();
    } catch (const char* message) {
        driver.error(yy::location(), message);
        keep_error_text(error_text_, driver.error_text().c_str());
        return false;
    }
    if (driver.parse() != 0) {
        keep_error_text(error_text_, driver.error_text().c_str());
        return false;
    }
    try {
        ttm_tree_builder_t& tree = driver.builder();
        const item_t statements = driver.statements();
        item_t program;
        if (page) {
            const item_t no_arguments = 0;
            program = tree.node(ttm_block, {tree.list({
                tree.call(tree.name(u"http_bra"), no_arguments, 1),
                tree.node(ttm_block, {statements}),
                tree.call(tree.name(u"http_ket"), no_arguments, 1),
            })});
        } else {
            program = tree.node(ttm_block, {statements});
        }
        driver.set_program_tree(program);
    } catch (const char* message) {
        keep_error_text(error_text_, message);
        return false;
    }
    return true;
}

stmt_t* ttm_program_t::run(server_trx_t* transaction, bool page)
{
    if (!build_tree(page))
        return nullptr;
    ttm_compiler_t* compiler = current_ttm_compiler();
    if (compiler == nullptr) {
        keep_error_text(error_text_, "statement compiler not available");
        return nullptr;
    }
    try {
        return compiler->compile(*this, transaction, page);
    } catch (const char* message) {
        keep_error_text(error_text_, message);
        return nullptr;
    }
}

stmt_t* ttm_program_t::run_page(server_trx_t* transaction)
{
    driver_->set_page_flag(1);
    driver_->lexer().set_page_mode();
    return run(transaction, true);
}

bool ttm_program_t::prepare_reply(cli_request_t& writer, server_trx_t* transaction, bool page)
{
    driver_->set_page_flag(page ? 1 : 0);
    if (page)
        driver_->lexer().set_page_mode();
    else
        driver_->lexer().set_statement_mode();
    stmt_t* statement = run(transaction, page);
    if (statement == nullptr) {
        writer.write_int(1);
        writer.write_string(error_text_);
        return false;
    }
    writer.write_int(0);
    current_ttm_compiler()->write_prepared(writer, *statement);
    return true;
}

stmt_t* ttm_prepare(Schema* schema, const char16_t* text, server_trx_t* transaction)
{
    ttm_program_t program(schema, nullptr);
    program.set_source_wide(text);
    return program.run(transaction, false);
}

void prepare_statement_reply(Schema& schema, server_trx_t* transaction, const char16_t* text, bool page,
                             cli_request_t& reply)
{
    ttm_program_t program(&schema, nullptr);
    program.set_source_wide(text != nullptr ? text : u"");
    program.prepare_reply(reply, transaction, page);
}

void install_language()
{
    set_statement_preparer(&prepare_statement_reply);
}

}  // namespace kvd
