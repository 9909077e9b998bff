#include "db/runtime/error.h"

#include <cstring>

namespace kvd {

void throw_engine_error(const char* text)
{
    throw_engine_error_text(text);
}

void throw_engine_error_text(const char* text)
{
    // One buffer per thread: two threads raising at once each keep their own text.
    thread_local char buffer[engine_error_max_text + 1];
    const std::size_t n = utf8_whole_prefix(text);
    // A catcher may raise the text it caught again, or a part of it: the source can lie in
    // the buffer itself.
    if (n != 0)
        std::memmove(buffer, text, n);
    buffer[n] = '\0';
    throw static_cast<const char*>(buffer);
}

std::size_t utf8_whole_prefix(const char* text, std::size_t limit)
{
    if (text == nullptr)
        return 0;
    std::size_t n = 0;
    while (n <= limit && text[n] != '\0')
        ++n;
    if (n <= limit)
        return n;
    // text[limit] is the first byte left out: when it continues a character, that character
    // starts further back and goes too. A character has at most 5 continuation bytes.
    constexpr std::size_t most_continuations = 5;
    std::size_t cut = limit;
    while (cut > 0 && limit - cut <= most_continuations && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return limit - cut <= most_continuations ? cut : limit;
}

}  // namespace kvd
