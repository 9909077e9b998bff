// The front door of the relational language: a program object takes program text, has its
// driver parse it, wraps the statements for plain or page mode, hands the program tree to the
// statement compiler and keeps the error text when a step fails.
//
// Page mode: the text is a page with statements between script brackets; the program becomes
// a block of three statements: a call of "http_bra", a block of the parsed statements, a call
// of "http_ket"; the compiled statement answers the collected page as the single row of one
// string column "TEXT".
//
// A program object can take new source and run again; every run parses in the same node arena,
// freed only with the object. The error text after a failed parse holds every error line since
// the object was made (one per failed parse); after a failed compile, the compiler's message.
#pragma once

#include "core/str.h"
#include "db/runtime/arena.h"
#include "db/lang/ttm_driver.h"

#include <memory>

namespace kvd {

class Schema;
class server_trx_t;
class stmt_t;
class cli_request_t;
class ttm_program_t;

// The step from a parsed, wrapped program tree to a compiled statement: the compiler provides
// it. Both operations may raise the engine error.
class ttm_compiler_t {
public:
    virtual ~ttm_compiler_t() = default;
    // Compiles program.driver().program_tree() for the program's schema; the statement belongs
    // to the caller. `page` asks for the one result column "TEXT" (type 7).
    virtual stmt_t* compile(ttm_program_t& program, server_trx_t* transaction, bool page) = 0;
    // Writes what follows the integer 0 of a successful prepare reply: the statement handle,
    // its parameters and its result columns.
    virtual void write_prepared(cli_request_t& writer, stmt_t& statement) = 0;
};

// Installs the compiler every program object uses (null: none; then `run` fails after a
// successful parse with "statement compiler not available").
void set_ttm_compiler(ttm_compiler_t* compiler);
ttm_compiler_t* current_ttm_compiler();

class ttm_program_t {
public:
    // text: UTF-8 program text or null (then set_source comes later).
    ttm_program_t(Schema* schema, const char* text);
    ttm_program_t(const ttm_program_t&) = delete;
    ttm_program_t& operator=(const ttm_program_t&) = delete;
    ~ttm_program_t();

    // Copies the text into the node arena and has the scanner read it, in statement mode. When
    // it raises (out of memory, "program text too long"), the object has no source: a run
    // fails until a set succeeds, its error text "out of memory" or "program text too long"
    // (and "no program text" when no source was ever set).
    void set_source(const char* text);
    // The same for UTF-16 text.
    void set_source_wide(const char16_t* text);

    // Parses the current source, wraps it (page: in the page brackets) and compiles it. Null
    // with the error text set on any failure.
    stmt_t* run(server_trx_t* transaction, bool page);
    // Runs the current source as a page.
    stmt_t* run_page(server_trx_t* transaction);
    // Runs in page or statement mode and answers on `writer`: on success the integer 0 and the
    // statement's description (true); on failure the integer 1 and the error text (false).
    bool prepare_reply(cli_request_t& writer, server_trx_t* transaction, bool page);
    // Sets the driver's page flag only (selects then build page-mode nodes); the scanner's mode
    // stays as it is.
    void set_page_flag(std::uint8_t value) { driver_->set_page_flag(value); }

    // Parses the current source and leaves the wrapped program tree with the driver; false
    // with the error text set when the parse fails. The first half of `run`.
    bool build_tree(bool page);

    Schema* schema() const { return schema_; }
    ttm_driver& driver() { return *driver_; }
    const ravel::str_t& error_text() const { return error_text_; }
    // The current source, as copied into the node arena.
    const char* source() const { return source_; }

private:
    void forget_source();
    void take_source(const char* text);

    std::unique_ptr<ttm_driver> driver_;
    Schema* schema_;                 // not owned
    ravel::str_t error_text_;
    const char* source_ = nullptr;   // in the driver's node arena
    const char* no_source_ = "no program text";  // the error of a run without source
};

// Parses UTF-16 `text` and compiles it as one statement for a client; null on failure (the
// error text is lost with the temporary program object).
stmt_t* ttm_prepare(Schema* schema, const char16_t* text, server_trx_t* transaction);

// A client's prepare request: a program object for the schema runs the text (page mode when
// `page`) in the transaction and answers on `reply` (see ttm_program_t::prepare_reply).
void prepare_statement_reply(Schema& schema, server_trx_t* transaction, const char16_t* text, bool page,
                             cli_request_t& reply);
// Makes the server's prepare requests reach the language (prepare_statement_reply).
void install_language();

}  // namespace kvd
