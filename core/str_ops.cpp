// Operations of str_t on its text: comparison, search, substrings, edits, concatenation,
// splitting, formatting and the byte codec of core/utf8.h.
#include "core/str.h"

#include "core/case_tables.h"
#include "core/narrow.h"
#include "core/utf8.h"

#include <cstring>
#include <utility>

namespace ravel {

namespace {

size_t units_in(const char16_t* text) {
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

// First occurrence of needle (needle_length > 0 units) in text at or after start, or -1.
int find_units(const char16_t* text, int text_length, const char16_t* needle, int needle_length,
               int start) {
    for (int i = start; i + needle_length <= text_length; ++i) {
        if (text[i] == needle[0] &&
            std::memcmp(text + i, needle, size_t(needle_length) * sizeof(char16_t)) == 0)
            return i;
    }
    return -1;
}

bool contains_unit(const char16_t* set, char16_t unit) {
    for (; *set; ++set) {
        if (*set == unit)
            return true;
    }
    return false;
}

// The UTF-16 unit of a narrow character: only bytes 0..0x7F are whole UTF-8 characters.
bool narrow_unit(char byte, char16_t* unit) {
    const auto value = static_cast<unsigned char>(byte);
    if (value > 0x7F)
        return false;
    *unit = value;
    return true;
}

}  // namespace

// ---- comparison ----

int str_t::compare(const char16_t* text, bool case_sensitive) const {
    if (!text)
        return empty() ? 0 : 1;
    if (empty())
        return text[0] ? -1 : 0;
    const char16_t* mine = c_str();
    if (case_sensitive) {
        for (;; ++mine, ++text) {
            if (*mine != *text)
                return *mine < *text ? -1 : 1;
            if (*mine == 0)
                return 0;
        }
    }
    for (;; ++mine, ++text) {
        if (*mine == 0 || *text == 0)
            return int(*mine) - int(*text);
        const char16_t a = to_upper(*mine);
        const char16_t b = to_upper(*text);
        if (a != b)
            return int(a) - int(b);
    }
}

int str_t::compare(const str_t& other, bool case_sensitive) const {
    if (other.empty())
        return empty() ? 0 : 1;
    if (empty())
        return -1;
    return compare(other.c_str(), case_sensitive);
}

int str_t::compare(const char* text, bool case_sensitive) const {
    if (!text)
        return empty() ? 0 : 1;
    return compare(str_t(text).c_str(), case_sensitive);
}

bool str_t::equals(const char16_t* text, bool case_sensitive) const {
    return compare(text, case_sensitive) == 0;
}

bool str_t::equals(const str_t& other, bool case_sensitive) const {
    return compare(other, case_sensitive) == 0;
}

bool str_t::operator==(const char16_t* text) const {
    if (!text || !text[0])
        return empty();
    return compare(text) == 0;
}

bool str_t::operator==(const str_t& other) const { return compare(other) == 0; }

// ---- search ----

int str_t::find(const char16_t* text, int start) const {
    if (!text || !text[0] || empty())
        return -1;
    const int len = length();
    if (start < 0 || start > len)
        return -1;
    return find_units(c_str(), len, text, static_cast<int>(units_in(text)), start);
}

bool str_t::find(int& index, const char16_t* text, int start) const {
    const int found = find(text, start);
    if (found < 0)
        return false;
    index = found;
    return true;
}

int str_t::find(const char* text, int start) const {
    if (!text || !text[0] || empty())
        return -1;
    return find(str_t(text).c_str(), start);
}

int str_t::rfind(char16_t unit) const {
    const char16_t* text = c_str();
    for (int i = length() - 1; i >= 0; --i) {
        if (text[i] == unit)
            return i;
    }
    return -1;
}

int str_t::rfind(char byte) const {
    char16_t unit;
    return narrow_unit(byte, &unit) ? rfind(unit) : -1;
}

// ---- substrings ----

str_t str_t::mid(int start, int count) const {
    const int64_t len = length();
    // Both are taken as unsigned: a negative start lies past the end, a negative count (-1 in
    // particular) reaches to the end.
    const uint64_t from = static_cast<uint32_t>(start);
    uint64_t n = count < 0 ? UINT64_MAX : static_cast<uint64_t>(count);
    if (from == 0 && n >= uint64_t(len))
        return *this;
    if (from >= uint64_t(len))
        return str_t(default_allocator());
    if (n > uint64_t(len) - from)
        n = uint64_t(len) - from;
    return str_t(c_str() + from, static_cast<int>(n), default_allocator());
}

str_t str_t::right(int count) const {
    const int len = length();
    if (count >= len || empty())
        return *this;
    if (count <= 0)
        return str_t(default_allocator());
    return str_t(c_str() + (len - count), count, default_allocator());
}

str_t str_t::before_any(const str_t& set) const {
    const char16_t* text = c_str();
    const char16_t* units = set.c_str();
    int i = 0;
    while (text[i] && !contains_unit(units, text[i]))
        ++i;
    if (text[i] == 0)
        return *this;
    return str_t(text, i, default_allocator());
}

// ---- in-place edits ----

bool str_t::is_space_unit(char16_t unit) {
    switch (unit) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
        return true;
    default:
        return unit >= 0x2000 && unit <= 0x200A;
    }
}

str_t& str_t::trim_left() {
    if (empty())
        return *this;
    const char16_t* text = c_str();
    int skip = 0;
    while (text[skip] && is_space_unit(text[skip]))
        ++skip;
    if (skip == 0)
        return *this;
    const int len = length();
    if (!make_private())
        return *this;
    std::memmove(rep_->buffer, rep_->buffer + skip, size_t(len - skip + 1) * sizeof(char16_t));
    invalidate_narrow();
    return *this;
}

str_t& str_t::trim_right() {
    if (empty())
        return *this;
    const char16_t* text = c_str();
    int end = length();
    while (end > 0 && is_space_unit(text[end - 1]))
        --end;
    if (end == length())
        return *this;
    if (!make_private())
        return *this;
    rep_->buffer[end] = 0;
    invalidate_narrow();
    return *this;
}

str_t& str_t::trim() {
    if (empty())
        return *this;
    const char16_t* text = c_str();
    // One private copy serves both ends: when it cannot be made the text stays as it is, never
    // trimmed at one end only.
    if ((is_space_unit(text[0]) || is_space_unit(text[length() - 1])) && !make_private())
        return *this;
    trim_right();
    return trim_left();
}

str_t& str_t::convert_in_place(int (*convert)(char16_t*)) {
    if (empty() || !make_private())
        return *this;
    convert(rep_->buffer);
    invalidate_narrow();
    return *this;
}

str_t& str_t::make_upper() { return convert_in_place(wcs_upper); }

str_t& str_t::make_lower() { return convert_in_place(wcs_lower); }

int str_t::replace(char16_t from, char16_t to) {
    if (from == to || from == 0 || empty())
        return 0;
    if (rfind(from) < 0)
        return 0;
    char16_t* text = get_buffer();
    if (!text)
        return 0;
    int replaced = 0;
    for (; *text; ++text) {
        if (*text == from) {
            *text = to;
            ++replaced;
        }
    }
    return replaced;
}

int str_t::replace(char from, char to) {
    char16_t wide_from, wide_to;
    if (from == to || !narrow_unit(from, &wide_from) || !narrow_unit(to, &wide_to))
        return 0;
    return replace(wide_from, wide_to);
}

int str_t::replace(const str_t& from_text, const str_t& to_text) {
    if (from_text.empty() || from_text == to_text || empty())
        return 0;
    // Copies hold the search and replacement texts whatever this string does to its own buffer
    // (either may share it, or be this string).
    const str_t from(from_text), to(to_text);
    const int from_length = from.length(), to_length = to.length();
    // A text with a writable pointer out is copied, not shared, and a copy that could not be
    // made reads as empty: nothing is replaced then.
    if (from_length != from_text.length() || to_length != to_text.length())
        return 0;
    const int len = length();
    if (from_length == to_length) {
        int at = find_units(c_str(), len, from.c_str(), from_length, 0);
        if (at < 0 || !make_private())
            return 0;
        int replaced = 0;
        for (; at >= 0; at = find_units(rep_->buffer, len, from.c_str(), from_length, at + from_length)) {
            std::memcpy(rep_->buffer + at, to.c_str(), size_t(to_length) * sizeof(char16_t));
            ++replaced;
        }
        invalidate_narrow();
        return replaced;
    }
    const char16_t* text = c_str();
    int replaced = 0;
    for (int at = find_units(text, len, from.c_str(), from_length, 0); at >= 0;
         at = find_units(text, len, from.c_str(), from_length, at + from_length))
        ++replaced;
    if (replaced == 0)
        return 0;
    // Sized once: buffers grow exactly, so appending piece by piece would reallocate each time.
    const int64_t total = int64_t(len) + int64_t(replaced) * (to_length - from_length);
    str_t result(default_allocator());
    if (total > max_length || !result.reserve(static_cast<int>(total)))
        return 0;
    int done = 0;
    for (int at = find_units(text, len, from.c_str(), from_length, 0); at >= 0;
         at = find_units(text, len, from.c_str(), from_length, done)) {
        result.append_units(text + done, size_t(at - done));
        result.append_units(to.c_str(), size_t(to_length));
        done = at + from_length;
    }
    result.append_units(text + done, size_t(len - done));
    *this = std::move(result);
    return replaced;
}

// ---- concatenation ----

bool str_t::append_units(const char16_t* text, size_t count) {
    if (count == 0)
        return true;
    const size_t len = size_t(length());
    if (count > size_t(max_length) - len)
        return false;
    // text may point into this string's own buffer, which growing frees: keep a copy then.
    const bool inside = rep_ && rep_->buffer && text >= rep_->buffer &&
                        text <= rep_->buffer + rep_->capacity;
    if (inside) {
        const str_t copy(text, static_cast<int>(count));
        if (size_t(copy.length()) != count)
            return false;  // the copy could not be made
        return append_units(copy.c_str(), count);
    }
    if (!make_private())
        return false;
    const uint8_t was_shareable = rep_->buffer ? rep_->shareable : 1;
    if (!grow(static_cast<uint32_t>(len + count)))
        return false;
    std::memcpy(rep_->buffer + len, text, count * sizeof(char16_t));
    rep_->buffer[len + count] = 0;
    rep_->shareable = was_shareable;
    invalidate_narrow();
    return true;
}

str_t& str_t::operator+=(char16_t unit) {
    append_units(&unit, 1);
    return *this;
}

str_t& str_t::operator+=(const char16_t* text) {
    if (text)
        append_units(text, units_in(text));
    return *this;
}

str_t& str_t::operator+=(const str_t& other) {
    if (!other.empty())
        append_units(other.c_str(), size_t(other.length()));
    return *this;
}

str_t& str_t::operator+=(const char* text) {
    if (text && text[0])
        *this += str_t(text);
    return *this;
}

str_t str_t::operator+(const char16_t* text) const {
    str_t result(default_allocator());
    const size_t extra = text ? units_in(text) : 0;
    if (size_t(length()) + extra <= size_t(max_length))
        result.reserve(length() + static_cast<int>(extra));
    result += *this;
    result += text;
    return result;
}

str_t str_t::operator+(const str_t& other) const {
    if (other.empty())
        return *this;
    return *this + other.c_str();
}

str_t str_t::operator+(const char* text) const {
    str_t result(*this);
    result += text;
    return result;
}

str_t operator+(char16_t unit, const str_t& text) {
    const char16_t prefix[2] = {unit, 0};
    return prefix + text;
}

str_t operator+(const char* narrow, const str_t& text) {
    str_t result(narrow, str_t::default_allocator());
    result += text;
    return result;
}

str_t operator+(const char16_t* wide, const str_t& text) {
    return str_t(wide, str_t::default_allocator()) + text;
}

// ---- splitting ----

namespace {

// The pieces of text split at the delimiter, appended to out, which is empty.
void split_pieces(const str_t& text_value, str_vector_t& out, const str_t& delimiter, int flags) {
    if (text_value.empty())
        return;
    const bool any_char = (flags & str_t::split_any_char) != 0;
    const bool drop_empty = (flags & str_t::split_drop_empty) != 0;
    const bool trim_pieces = (flags & str_t::split_trim) != 0;
    const char16_t* text = text_value.c_str();
    const int len = text_value.length();
    const char16_t* delim = delimiter.c_str();
    const int delim_length = delimiter.length();
    const int step = any_char ? 1 : delim_length;

    auto add_piece = [&](int from, int to) {
        str_t piece(text + from, to - from, str_t::default_allocator());
        if (trim_pieces)
            piece.trim();
        if (drop_empty && piece.empty())
            return;
        out.push_back(std::move(piece));
    };

    int q = 0;
    for (;;) {
        int match = -1;
        if (delim_length > 0) {
            if (any_char) {
                for (int i = q; i < len; ++i) {
                    if (contains_unit(delim, text[i])) {
                        match = i;
                        break;
                    }
                }
            } else {
                match = find_units(text, len, delim, delim_length, q);
            }
        }
        if (match < 0) {
            add_piece(q, len);
            return;
        }
        add_piece(q, match);
        q = match + step;
        if (q >= len) {
            if (!drop_empty && !out.empty())
                out.push_back(str_t(str_t::default_allocator()));
            return;
        }
    }
}

}  // namespace

str_vector_t& str_t::split(str_vector_t& out, const str_t& delimiter, int flags) const {
    // The pieces are collected apart and swapped in at the end: this string or the delimiter may
    // be an element of out, which clearing out first would destroy while it is still read.
    str_vector_t pieces(out.get_allocator());
    split_pieces(*this, pieces, delimiter, flags);
    out.swap(pieces);
    return out;
}

// ---- formatting ----

str_t& str_t::format_invariant_list(const char16_t* fmt, std::span<const format_arg_t> args) {
    format_by_rules(fmt, args, format_rules_t::invariant);
    return *this;
}

bool str_t::format_by_rules(const char16_t* fmt, std::span<const format_arg_t> args, format_rules_t rules) {
    out_str_stream_count counter;
    const int count = vformat(counter, fmt, args, rules);
    // The text is built apart and then taken over, so that fmt or a text argument may point into
    // this string's own buffer.
    str_t result(allocator_);
    if (count < 0 || !result.reserve(count))
        return false;
    char16_t* buffer = result.get_buffer();
    if (!buffer)
        return false;
    buffer[count] = 0;
    out_str_stream_buf sink(buffer, count + 1);
    vformat(sink, fmt, args, rules);
    buffer[sink.count] = 0;
    release();
    rep_ = std::exchange(result.rep_, nullptr);
    return true;
}

str_t& str_t::format_list(const char16_t* fmt, std::span<const format_arg_t> args) {
    // No writable pointer to the new text is out, so copies may share it. A format that failed
    // leaves the old text, whose flag still guards a pointer its caller may hold.
    if (format_by_rules(fmt, args, format_rules_t::c_printf))
        rep_->shareable = 1;
    return *this;
}

// ---- UTF-8 through the byte codec ----

int str_t::to_utf8(char* buffer, int size) const {
    if (!buffer || size <= 0)
        return 0;
    // Unit by unit, so that a character is written whenever its bytes fit in size - 1 (the
    // codec itself refuses a multi-byte character that would exactly reach its limit).
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    const char16_t* text = c_str();
    int written = 0;
    while (*text) {
        const int bytes = *text < 0x80 ? 1 : *text < 0x800 ? 2 : 3;
        if (written + bytes > size - 1)
            break;
        const int put = utf8_encode(out + written, &text, 1, bytes + 1);
        if (put <= 0)
            break;
        written += put;
    }
    buffer[written] = 0;
    return written;
}

int str_t::utf8_length() const { return ravel::utf8_length(c_str()); }

int str_t::from_utf8(const char* text) {
    if (!text)
        return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t available = std::strlen(text);
    if (available > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        bytes += 3;
        available -= 3;
    }
    // One decoding call reads at most INT32_MAX bytes: a longer text is refused, not cut there.
    if (available > size_t(INT32_MAX)) {
        release();
        return -1;
    }
    const int limit = static_cast<int>(available);
    const unsigned char* counting = bytes;
    const int produced = utf8_decode(nullptr, &counting, limit, 0);
    if (produced < 0) {
        release();
        return -1;
    }
    const int units = produced / 2;
    str_t result(allocator_);
    char16_t* buffer = result.buffer_for(units);
    if (!buffer) {
        release();
        return -1;
    }
    // Decoded before the old representation goes: text may be this string's own narrow copy.
    const unsigned char* reading = bytes;
    utf8_decode(buffer, &reading, limit, (units + 1) * 2);
    buffer[units] = 0;
    release();
    rep_ = std::exchange(result.rep_, nullptr);
    return produced;
}

}  // namespace ravel
