// ravel::str_t: the text type of the whole program.
//
// Zero-terminated UTF-16 text in a shared, reference-counted representation with copy-on-write.
// Copies share the representation (one atomic increment) while it is shareable; handing out a
// writable pointer (get_buffer, at) makes it unshareable until the buffer is next reallocated,
// so copies then duplicate the text. Every writing operation first makes the representation
// private (refcount 1).
//
// Buffers are sized exactly: growing to n units allocates n + 1 units (terminator included);
// there is no growth factor and a buffer never shrinks. The length is never stored: it is the
// number of units before the first zero unit.
//
// Narrow text is UTF-8. Conversions are full UTF-8 <-> UTF-16 with surrogate pairs; malformed
// UTF-8 and lone surrogates become U+FFFD (see core/narrow.h). The narrow copy handed out by
// mb_str is cached in the representation until the text changes.
//
// Positions, lengths and counts are UTF-16 units as int; -1 means "not found" or "to the end".
// A text holds at most max_length units.
//
// Threads: copies of one string may be made and destroyed on different threads at once, and
// const operations (mb_str included) may run on different copies sharing one representation.
// One str_t value must not be used by two threads at once.
#pragma once

#include "core/allocator.h"
#include "core/format.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace ravel {

class str_t;

// The shared representation. A new one has refcount 1, shareable 1, no buffer, no narrow copy.
struct str_rep_t {
    char16_t* buffer = nullptr;            // capacity + 1 units, zero-terminated; null until grown
    uint32_t capacity = 0;                 // units the buffer holds, terminator not counted
    // The cached UTF-8 copy of the text, or null when not built since the text last changed.
    // Atomic because copies sharing the representation may build it on several threads at once.
    std::atomic<char*> narrow{nullptr};
    uint8_t shareable = 1;                 // 0 while a writable pointer to the text is out
    std::atomic<int32_t> refcount{1};      // str_t values sharing this representation
    ValueAllocator* allocator = nullptr;   // allocated the record, buffer, narrow; null: global
};

using str_vector_t = std::vector<str_t, container_allocator<str_t>>;

class str_t {
public:
    static constexpr int max_length = 0x3FFFFFFE;  // bytes of a buffer stay below 2^31

    // Flags of split.
    static constexpr int split_any_char = 1;    // any single unit of the delimiter separates
    static constexpr int split_drop_empty = 2;  // empty pieces are not returned
    static constexpr int split_trim = 4;        // each piece is trimmed

    // A null allocator selects the current default of str_t (set_default_allocator).
    explicit str_t(ValueAllocator* allocator = nullptr);
    // length -1: the whole zero-terminated text; a smaller length keeps that many units.
    // A null text, length 0 or an empty text gives no representation.
    str_t(const char16_t* text, int length, ValueAllocator* allocator = nullptr);
    str_t(const char16_t* text, ValueAllocator* allocator = nullptr);
    // From UTF-8; the length counts bytes.
    str_t(const char* text, int length, ValueAllocator* allocator = nullptr);
    str_t(const char* text, ValueAllocator* allocator = nullptr);
    str_t(const str_t& other);
    str_t(str_t&& other) noexcept;
    ~str_t();

    str_t& operator=(const str_t& other);
    str_t& operator=(str_t&& other) noexcept;
    // A null text gives a representation without buffer (empty); nothing happens when this
    // string has no representation and the text is null.
    str_t& operator=(const char16_t* text);
    str_t& operator=(const char* text);

    static void set_default_allocator(ValueAllocator* allocator);
    static ValueAllocator* default_allocator();

    // ---- access ----
    int length() const;
    bool empty() const;
    // Never null: a string without text gives a pointer to a zero unit.
    const char16_t* c_str() const;
    // The unit at index (0 to length); for reading.
    const char16_t& operator[](int index) const;
    // Writable pointer to the text: makes the representation private and unshareable. Null only
    // when allocation fails.
    char16_t* get_buffer();
    char16_t* at(int index);
    // Makes the buffer able to hold n units, making the representation private first when it
    // must grow. A buffer with room enough is left as it is, shared or not: a later get_buffer
    // may then copy it away at the text's length. False when n is out of range or allocation
    // fails; then nothing changed.
    bool reserve(int n);
    // A writable buffer for a new text of up to n units (room for n + 1 with the terminator),
    // private and unshareable; in one step for a string that is private and large enough
    // already (a text read again into the same string). Null when n is out of range or
    // allocation fails.
    char16_t* buffer_for(int n);
    void unshare();
    // UTF-8 copy of the text, zero-terminated, never null; valid until the text changes or the
    // string is destroyed.
    const char* mb_str() const;
    ValueAllocator* allocator() const { return allocator_; }

    // Test hooks: the state of the representation.
    bool has_representation() const { return rep_ != nullptr; }
    int32_t ref_count() const;
    bool shareable() const;
    uint32_t capacity() const;

    // ---- comparison ----
    // Case-sensitive: -1, 0 or 1 by unit values. Case-insensitive: the difference of the first
    // differing upper-cased units (this minus other), any negative or positive number.
    int compare(const char16_t* text, bool case_sensitive = true) const;
    int compare(const str_t& other, bool case_sensitive = true) const;
    int compare(const char* text, bool case_sensitive = true) const;
    bool equals(const char16_t* text, bool case_sensitive = true) const;
    bool equals(const str_t& other, bool case_sensitive = true) const;

    bool operator==(const char16_t* text) const;
    bool operator!=(const char16_t* text) const { return !(*this == text); }
    bool operator==(const str_t& other) const;
    bool operator!=(const str_t& other) const { return !(*this == other); }
    bool operator==(const char* text) const { return compare(text) == 0; }
    bool operator!=(const char* text) const { return compare(text) != 0; }
    bool operator<(const str_t& other) const { return compare(other) < 0; }
    bool operator>(const str_t& other) const { return compare(other) > 0; }
    bool operator<=(const str_t& other) const { return compare(other) < 1; }
    bool operator>=(const str_t& other) const { return compare(other) >= 0; }

    // ---- search (-1 when not found; a start outside 0..length finds nothing) ----
    int find(const char16_t* text, int start = 0) const;
    bool find(int& index, const char16_t* text, int start = 0) const;
    int find(const char* text, int start = 0) const;
    int rfind(char16_t unit) const;
    // A byte above 0x7F is not a whole UTF-8 character and is never found.
    int rfind(char byte) const;

    // ---- substrings ----
    // count -1 (or any count reaching past the end): to the end.
    str_t mid(int start, int count = -1) const;
    str_t left(int count) const { return mid(0, count); }
    str_t right(int count) const;
    // The units before the first unit that occurs in set.
    str_t before_any(const str_t& set) const;

    // ---- in-place edits ----
    // White space is the fixed set of is_space_unit, whatever the locale.
    str_t& trim_left();
    str_t& trim_right();
    str_t& trim();
    str_t& make_upper();
    str_t& make_lower();
    // Replaces every from by to and returns how many; 0 when from is 0 or equals to. Leaves the
    // representation unshareable.
    int replace(char16_t from, char16_t to);
    // Bytes above 0x7F are not whole UTF-8 characters: nothing is replaced.
    int replace(char from, char to);
    // Replaces every occurrence of from by to; 0 when from is empty or equals to.
    int replace(const str_t& from, const str_t& to);

    // ---- concatenation ----
    str_t& operator+=(char16_t unit);
    str_t& operator+=(const char16_t* text);
    str_t& operator+=(const str_t& other);
    str_t& operator+=(const char* text);
    str_t operator+(const char16_t* text) const;
    str_t operator+(const str_t& other) const;
    str_t operator+(const char* text) const;

    // Splits at each delimiter (or at each unit of it with split_any_char) into out, which it
    // clears first and returns.
    str_vector_t& split(str_vector_t& out, const str_t& delimiter, int flags = 0) const;

    // ---- formatting ----
    // Locale-independent printf-style formatting into this string ("." is the decimal point).
    // The arguments are typed, so a conversion that does not match its argument cannot read or
    // write through a wrong pointer. Never pass outside text (file contents, user input) as fmt.
    template <class... A>
    str_t& format_invariant(const char16_t* fmt, const A&... args);
    // A str_t argument stands for its text.
    //
    // format gives the C library's printf results ("%.2f" of 3.14159 is "3.14", "%g" of 100 is
    // "100"), but through the same checked formatter (core/format.h, printf rules): the runtime's
    // wide calls work on 32-bit wchar_t, and its variable arguments are not checked against the
    // conversions. Each number is converted by the C library one checked conversion at a time,
    // with "." as the decimal point whatever the locale. The narrow form reads its format and its
    // narrow ("%s") text arguments as UTF-8. Unlike format_invariant, it leaves a string that
    // copies may share.
    template <class... A>
    str_t& format(const char16_t* fmt, const A&... args);
    template <class... A>
    str_t& format(const char* fmt, const A&... args);

    // ---- UTF-8 through the byte codec of core/utf8.h ----
    // Writes whole characters that fit in size - 1 bytes and a zero byte; returns the bytes
    // before the zero byte (0 when buffer is null or size is not positive).
    int to_utf8(char* buffer, int size) const;
    // Bytes of the UTF-8 form, terminator not counted; -1 when that does not fit in an int.
    int utf8_length() const;
    // Replaces the text with the decoding of a zero-terminated UTF-8 text (a leading EF BB BF
    // signature skipped). Returns the bytes of UTF-16 produced, 0 for null, -1 when malformed or
    // longer than INT32_MAX bytes (the string is then empty). The representation is left
    // unshareable.
    int from_utf8(const char* text);

    // The unit set trim works with: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
    // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 (Unicode's White_Space).
    static bool is_space_unit(char16_t unit);

    // Formats through the library's formatter with an argument list already built, by its own
    // rules (format_invariant, unshareable result) or printf's (format, shareable result).
    str_t& format_invariant_list(const char16_t* fmt, std::span<const format_arg_t> args);
    str_t& format_list(const char16_t* fmt, std::span<const format_arg_t> args);

private:
    void release();
    // Makes rep_ private, creating an empty representation when absent. False on allocation
    // failure.
    bool make_private();
    bool grow(uint32_t units);
    void invalidate_narrow();
    bool append_units(const char16_t* text, size_t length);
    str_t& convert_in_place(int (*convert)(char16_t*));
    // False when the text could not be allocated; the string is then unchanged.
    bool format_by_rules(const char16_t* fmt, std::span<const format_arg_t> args, format_rules_t rules);

    str_rep_t* rep_ = nullptr;
    ValueAllocator* allocator_ = nullptr;
};

str_t operator+(char16_t unit, const str_t& text);
str_t operator+(const char* narrow, const str_t& text);
str_t operator+(const char16_t* wide, const str_t& text);

namespace detail {
template <class T>
decltype(auto) widen_format_arg(const T& value) {
    if constexpr (std::is_convertible_v<const T&, const char*>)
        return str_t(static_cast<const char*>(value));
    else
        return (value);
}

template <class T>
decltype(auto) unwrap_format_arg(const T& value) {
    if constexpr (std::is_same_v<T, str_t>)
        return value.c_str();
    else
        return (value);
}

template <class... A>
str_t& format_widened(str_t& out, const str_t& fmt, const A&... args) {
    return out.format(fmt.c_str(), args...);
}
}  // namespace detail

template <class... A>
str_t& str_t::format(const char16_t* fmt, const A&... args) {
    const std::array<format_arg_t, sizeof...(A)> list{{format_arg_t(detail::unwrap_format_arg(args))...}};
    return format_list(fmt, std::span<const format_arg_t>(list.data(), list.size()));
}

template <class... A>
str_t& str_t::format(const char* fmt, const A&... args) {
    // Narrow text arguments become str_t temporaries that live until the call returns.
    return detail::format_widened(*this, str_t(fmt), detail::widen_format_arg(args)...);
}

template <class... A>
str_t& str_t::format_invariant(const char16_t* fmt, const A&... args) {
    const std::array<format_arg_t, sizeof...(A)> list{{format_arg_t(detail::unwrap_format_arg(args))...}};
    return format_invariant_list(fmt, std::span<const format_arg_t>(list.data(), list.size()));
}

}  // namespace ravel
