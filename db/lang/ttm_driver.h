// The parse driver of the relational language: owns the scanner, its streams and the node
// arena in which every syntax tree lives, runs the parser and collects its error lines.
//
// Error lines read location, ": ", message, newline. A location prints the file name (always
// empty) and ":", then line "." column of the first character, then "-" and the last column
// when the token ends further on the same line, or "-" line "." column when it ends on another.
// The error text only grows: each failed parse adds one line.
#pragma once

#include "db/runtime/arena.h"
#include "db/runtime/byte_stream.h"
#include "db/lang/ttm_lexer.h"
#include "db/lang/ttm_parser.hpp"
#include "db/lang/ttm_tree.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kvd {

class ttm_driver {
public:
    ttm_driver();
    ttm_driver(const ttm_driver&) = delete;
    ttm_driver& operator=(const ttm_driver&) = delete;
    ~ttm_driver();

    // Parses the scanner's input: 0 on success, 1 on a syntax error, -1 without an input or
    // when an engine error (a scanner failure, memory) ended the parse. A syntax error or an
    // engine error adds one error line.
    int parse();

    // Appends "location: message" and a newline to the error text.
    void error(const yy::location& location, const std::string& message);
    // The parser's source of tokens.
    int lex(yy::ttm_parser::value_type& value, yy::ttm_parser::location_type& location);

    // Longest text the driver reads: the scanner holds it in one buffer, and counting lines
    // and columns stays within their int range.
    static constexpr std::size_t max_input_size = 0x3FFFFFE0;
    // Raises "program text too long" for a text longer than max_input_size bytes.
    static void check_input_size(std::size_t size);

    // Replaces the input by the `size` bytes at `text` (which must outlive the parse) and resets
    // the output; the scanner restarts on them in its current mode. Nothing changes when it
    // raises.
    void set_input(const char* text, std::size_t size);
    // Leaves the driver without an input (a parse then fails).
    void drop_input();
    bool has_input() const { return input_ != nullptr; }
    // Starts the input again from its first byte (nothing without an input). Nothing changes
    // when it raises (the scanner's buffer cannot be made).
    void rewind_input();

    ttmLexer& lexer() { return *lexer_; }
    arena_t& arena() { return arena_; }
    ttm_tree_builder_t& builder() { return builder_; }
    memses_t& output() { return output_; }

    std::uint8_t page_flag() const { return page_flag_; }
    void set_page_flag(std::uint8_t value) { page_flag_ = value; }

    // The statements of the last successful parse (a tag 0x21 list in source order; empty
    // after a failed one) and the program tree the program object stored.
    void set_statements(list_cell_t* newest_first) { statements_ = newest_first; }
    item_t statements() { return builder_.list(statements_); }
    item_t program_tree() const { return program_tree_; }
    void set_program_tree(item_t tree) { program_tree_ = tree; }

    const std::string& error_text() const { return error_text_; }
    // Tokens handed to the parser in the current parse, the end of input included.
    std::size_t tokens_read() const { return tokens_read_; }
    // The file name that locations print: always empty.
    const std::string& file_name() const { return file_name_; }

private:
    std::string file_name_;
    arena_t arena_;
    ttm_tree_builder_t builder_{arena_};
    std::unique_ptr<ttm_input_t> input_;
    memses_t output_;
    std::string error_text_;
    std::unique_ptr<ttmLexer> lexer_;
    std::uint8_t page_flag_ = 0;
    std::size_t tokens_read_ = 0;
    list_cell_t* statements_ = nullptr;
    item_t program_tree_ = 0;
};

// "file:line.column[-column|-line.column]" as the error lines print a location.
std::string ttm_location_text(const std::string& file_name, const yy::location& location);

}  // namespace kvd
