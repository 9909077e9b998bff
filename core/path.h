// ravel::path_t: a file path held as text.
//
// Both "\" and "/" separate path parts, and a drive ends with ":" ("C:b.txt" is b.txt on drive
// C:). The queries on the file system convert the text to the local form (UTF-8, "/" separators)
// at the point where they ask.
#pragma once

#include "core/str.h"

#include <string>

namespace ravel {

class path_t {
public:
    path_t(const str_t& text) : text_(text) {}
    path_t(const char16_t* text) : text_(text) {}

    const str_t& str() const { return text_; }

    // True when the path names an existing directory.
    bool is_directory() const;
    // True when the path names an existing file system entry of any kind.
    bool exists() const;

    // The part after the last separator; the whole path when there is none.
    str_t file_name() const;
    // The part before the last separator, with the separator when with_separator is set; without
    // a separator, the part up to and including the last ":"; else empty.
    str_t directory(bool with_separator = false) const;
    // The part of file_name from its last "." to the end, the point included; empty without one.
    str_t extension() const;

    // The path in the local form: UTF-8 with "/" separators.
    std::string local() const;

private:
    str_t text_;
};

}  // namespace ravel
