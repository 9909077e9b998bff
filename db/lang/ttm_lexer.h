// The scanner of the relational language: turns program text into the parser's tokens.
//
// Two modes: statement mode, where the whole text is statements, and page mode, where the text
// is page output with statements between the script brackets "<?ttm" (or "<?=", "<?/", "<?V",
// "<?U") and "?>". Page text becomes TTM_HTMLSTR tokens; it never advances the location's line.
// Token values: keywords carry their upper-case word as a wide text, identifiers and strings a
// zero-terminated UTF-8 copy of their text in the node arena, integer and float literals their
// number, page text its wide text. Every text is kept whole.
// A single or double quote that opens no literal on its line is handed to the parser as its own
// character, which no rule takes: an unterminated literal is a syntax error, never names.
//
// A scanner failure (no input buffer, an integer literal beyond 32 bits) raises the engine
// error with its message; location() then tells where the scanner stood.
#pragma once

#include "db/runtime/byte_stream.h"
#include "db/lang/ttm_parser.hpp"
#include "db/lang/ttm_tree.h"

#include <cstddef>
#include <string>

namespace kvd {

// The scanner's input: a byte text read from the start.
struct ttm_input_t {
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
};

class ttmLexer {
public:
    // Start states, in the numbering the scanner has always reported.
    static constexpr int initial_state = 1;    // echoes newlines to the output, skips the rest
    static constexpr int statement_state = 3;
    static constexpr int page_state = 5;

    ttmLexer(ttm_input_t* input, memses_t* output, ttm_tree_builder_t& builder);
    ttmLexer(const ttmLexer&) = delete;
    ttmLexer& operator=(const ttmLexer&) = delete;
    ~ttmLexer();

    // Starts reading `input` from its current position in the mode last set (if any); the byte
    // counters and the location start again, pending page text is dropped. Either stream may
    // stay as it was (null). The rest of the input is then read in one read.
    // Nothing changes when it raises.
    void switch_streams(ttm_input_t* input, memses_t* output);
    // Reads nothing more: the input goes (the text already in the buffer is not read again).
    void forget_input() { input_ = nullptr; }
    void set_page_mode();
    void set_statement_mode();
    int start_state() const;

    // The next token code (0 at the end); fills the value and the token's location.
    int lex(yy::ttm_parser::value_type& value, yy::ttm_parser::location_type& location);

    // Where the last token (or the failing text) stands.
    const yy::location& location() const { return location_; }
    // Bytes read from the input before the last read, and the size of the last read.
    std::size_t bytes_before_last_read() const { return total_read_; }
    std::size_t last_read_size() const { return last_read_; }

    // For the generated scanner.
    std::size_t read_input(char* buffer, std::size_t capacity);
    void echo_newline();
    yy::location& current_location() { return location_; }
    int word(yy::ttm_parser::value_type& value, const char* text, std::size_t length);
    const char* copy_text(const char* text, std::size_t length);
    void append_page_text(const char* text, std::size_t length);
    // The pending page text as a TTM_HTMLSTR value; empties it.
    int page_token(yy::ttm_parser::value_type& value);
    bool page_text_pending() const { return page_pending_; }
    void clear_page_text();
    ttm_tree_builder_t& builder() { return builder_; }

private:
    void* scanner_ = nullptr;        // the generated scanner's state
    ttm_input_t* input_;
    memses_t* output_;
    ttm_tree_builder_t& builder_;
    yy::location location_;
    std::size_t total_read_ = 0;
    std::size_t last_read_ = 0;
    std::string page_text_;          // page text gathered since the last page token
    bool page_pending_ = false;      // page text was matched since the last page token
    int chosen_state_ = 0;           // start state of the last mode set, 0 before any
};

// The keyword's token code for an upper-case word, 0 for any other word.
int ttm_keyword_code(const char* upper_word);
// The number of keywords and the i-th keyword's word (in token-code order).
std::size_t ttm_keyword_count();
const char* ttm_keyword_word(std::size_t i);

}  // namespace kvd
