#include "db/runtime/error.h"

namespace kvd {

void throw_engine_error(const char* text)
{
    throw_engine_error_text(text);
}

void throw_engine_error_text(const char* text)
{
    // One buffer per thread: two threads raising at once each keep their own text.
    thread_local char buffer[engine_error_max_text + 1];
    std::size_t n = 0;
    if (text != nullptr) {
        while (n < engine_error_max_text && text[n] != '\0') {
            buffer[n] = text[n];
            ++n;
        }
    }
    buffer[n] = '\0';
    throw static_cast<const char*>(buffer);
}

}  // namespace kvd
