#include "db/lang/ttm_driver.h"

#include "db/runtime/error.h"

namespace kvd {

ttm_driver::ttm_driver()
    : lexer_(std::make_unique<ttmLexer>(nullptr, &output_, builder_))
{
}

ttm_driver::~ttm_driver() = default;

void ttm_driver::check_input_size(std::size_t size)
{
    if (size > max_input_size)
        throw_engine_error("program text too long");
}

void ttm_driver::set_input(const char* text, std::size_t size)
{
    check_input_size(size);
    auto input = std::make_unique<ttm_input_t>();
    input->data = text;
    input->size = size;
    lexer_->switch_streams(input.get(), &output_);
    input_ = std::move(input);
    output_.reset();
}

void ttm_driver::drop_input()
{
    lexer_->forget_input();
    input_.reset();
}

void ttm_driver::rewind_input()
{
    if (input_ == nullptr)
        return;
    // The scanner sizes its new buffer by what is left to read, so the position goes back
    // first; when the buffer cannot be made, the position returns to where the scanner's
    // current buffer has read to, and nothing else has changed.
    const std::size_t position = input_->position;
    input_->position = 0;
    try {
        lexer_->switch_streams(input_.get(), &output_);
    } catch (...) {
        input_->position = position;
        throw;
    }
    output_.reset();
}

int ttm_driver::parse()
{
    if (input_ == nullptr)
        return -1;
    statements_ = nullptr;
    program_tree_ = 0;
    tokens_read_ = 0;
    // Each reduction leaves the statements so far with the driver: a parse that fails (a
    // syntax error, an engine error, running out of memory) must not leave the statements
    // before the failure to be read as the whole program.
    int result;
    try {
        yy::ttm_parser parser(*this);
        result = parser.parse();
    } catch (const char* message) {
        statements_ = nullptr;
        // The message is kept, at the place where the scanner stood.
        error(lexer_->location(), message);
        return -1;
    } catch (...) {
        statements_ = nullptr;
        throw;
    }
    if (result != 0)
        statements_ = nullptr;
    return result;
}

void ttm_driver::error(const yy::location& location, const std::string& message)
{
    // The line is made whole before it joins the text: running out of memory midway must not
    // leave a location without its message for the next line to run into.
    std::string line = ttm_location_text(file_name_, location);
    line += ": ";
    line += message;
    line += '\n';
    error_text_ += line;
}

int ttm_driver::lex(yy::ttm_parser::value_type& value, yy::ttm_parser::location_type& location)
{
    ++tokens_read_;
    return lexer_->lex(value, location);
}

std::string ttm_location_text(const std::string& file_name, const yy::location& location)
{
    std::string text = file_name;
    text += ':';
    text += std::to_string(location.begin.line);
    text += '.';
    text += std::to_string(location.begin.column);
    int last_column = location.end.column - 1;
    if (last_column < 1)
        last_column = 1;
    if (location.end.line != location.begin.line) {
        text += '-';
        text += std::to_string(location.end.line);
        text += '.';
        text += std::to_string(last_column);
    } else if (last_column > location.begin.column) {
        text += '-';
        text += std::to_string(last_column);
    }
    return text;
}

}  // namespace kvd
