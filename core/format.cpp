#include "core/format.h"

namespace ravel {

out_str_stream::~out_str_stream() = default;

void out_str_stream_buf::put(const char16_t* text) {
    if (!text)
        return;
    for (; *text; ++text)
        put(*text);
}

void out_str_stream_buf::put(char16_t unit) {
    if (count < capacity - 1)
        buffer[count++] = unit;
}

void out_str_stream_count::put(const char16_t* text) {
    if (!text)
        return;
    for (; *text; ++text)
        ++count;
}

void out_str_stream_count::put(char16_t) { ++count; }

}  // namespace ravel
