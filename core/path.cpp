/*
 * Splits path text at its last separator, dot or colon, and asks the file system about the path as
 * a whole. The splitting works on the stored text, so both separators may be mixed in one path.
 * The queries first go through local(), which rewrites every backslash.
 */
#include "core/path.h"

#include <filesystem>
#include <system_error>

namespace ravel {

namespace {

bool is_separator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

// Index of the last separator, or -1.
int last_separator(const str_t& text) {
    const char16_t* units = text.c_str();
    for (int i = text.length() - 1; i >= 0; --i) {
        if (is_separator(units[i]))
            return i;
    }
    return -1;
}

}  // namespace

std::string path_t::local() const {
    std::string text = text_.mb_str();
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    return text;
}

bool path_t::is_directory() const {
    if (text_.empty())
        return false;
    // With the error_code overload a failed query, such as a denied folder, reads as false and
    // does not throw.
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::path(local()), error);
}

bool path_t::exists() const {
    if (text_.empty())
        return false;
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(local()), error);
}

str_t path_t::file_name() const {
    const int at = last_separator(text_);
    return at < 0 ? text_ : text_.mid(at + 1);
}

str_t path_t::directory(bool with_separator) const {
    const int at = last_separator(text_);
    if (at >= 0)
        return text_.left(with_separator ? at + 1 : at);
    const int colon = text_.rfind(u':');
    if (colon >= 0)
        return text_.left(colon + 1);
    return str_t(str_t::default_allocator());
}

str_t path_t::extension() const {
    const str_t name = file_name();
    // Searching the name alone keeps the dot of a\b.c\d from counting; x.tar.gz gives .gz.
    const int dot = name.rfind(u'.');
    if (dot < 0)
        return str_t(str_t::default_allocator());
    return name.mid(dot);
}

}  // namespace ravel
