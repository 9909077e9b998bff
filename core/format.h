// The core library's printf-style formatter over UTF-16 formats, independent of the C runtime's
// locale (the decimal point is always "."), writing into an abstract character sink.
//
// Arguments are typed: each is a format_arg_t that remembers what it holds, so a conversion that
// does not match its argument never reinterprets memory. The rules for a conversion meeting an
// argument of another kind, or no argument at all:
//   - integer conversions ("d" "i" "u" "o" "x" "X" "p", the "*" width and precision) take any
//     integer argument, narrowed or extended by the length modifier; a floating argument is
//     truncated toward zero; text, pointers or a missing argument count as 0.
//   - "c" takes an integer argument's low 16 bits; anything else gives only the padding.
//   - floating conversions take a double or any integer argument converted to double; anything
//     else counts as 0.0.
//   - "s" takes a wide text; anything else (and a null text) gives only the padding.
//   - "n" stores the count so far through an int* or short* argument, at the width of the
//     pointer's own type; with any other argument it stores nothing.
// Formats are program text: never pass text from outside (files, users) as a format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/number_parse.h"

namespace ravel {

// A character sink.
class out_str_stream {
public:
    virtual ~out_str_stream();
    // Writes each unit of a zero-terminated text; a null text writes nothing.
    virtual void put(const char16_t* text) = 0;
    virtual void put(char16_t unit) = 0;
};

// Writes into a caller's buffer of `capacity` units. One unit always stays free for the
// terminator, which the caller writes at `count`: units beyond capacity - 1 are dropped.
class out_str_stream_buf : public out_str_stream {
public:
    out_str_stream_buf(char16_t* buffer, int capacity) : buffer(buffer), count(0), capacity(capacity) {}
    void put(const char16_t* text) override;
    void put(char16_t unit) override;

    char16_t* buffer;
    int count;     // units stored
    int capacity;  // units available, the terminator's included
};

// Counts the units written and stores nothing.
class out_str_stream_count : public out_str_stream {
public:
    void put(const char16_t* text) override;
    void put(char16_t unit) override;

    std::int64_t count = 0;  // wider than any text a format's result can describe
};

// One formatter argument with the kind of value it holds.
class format_arg_t {
public:
    enum class kind_t : std::uint8_t {
        signed_integer,    // value in `integer`, sign-extended to 64 bits
        unsigned_integer,  // value in `integer`, zero-extended to 64 bits
        floating,          // value in `real`
        wide_text,         // `text`, may be null
        int_pointer,       // target of "%n"
        short_pointer,     // target of "%n"
        address,           // a pointer printed by "%p", value in `integer`
    };

    format_arg_t(short v) : kind_(kind_t::signed_integer), integer_(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))) {}
    format_arg_t(unsigned short v) : kind_(kind_t::unsigned_integer), integer_(v) {}
    format_arg_t(char16_t v) : kind_(kind_t::unsigned_integer), integer_(v) {}
    format_arg_t(int v) : kind_(kind_t::signed_integer), integer_(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))) {}
    format_arg_t(unsigned v) : kind_(kind_t::unsigned_integer), integer_(v) {}
    format_arg_t(long v) : kind_(kind_t::signed_integer), integer_(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))) {}
    format_arg_t(unsigned long v) : kind_(kind_t::unsigned_integer), integer_(v) {}
    format_arg_t(long long v) : kind_(kind_t::signed_integer), integer_(static_cast<std::uint64_t>(v)) {}
    format_arg_t(unsigned long long v) : kind_(kind_t::unsigned_integer), integer_(v) {}
    format_arg_t(double v) : kind_(kind_t::floating), real_(v) {}
    format_arg_t(const char16_t* v) : kind_(kind_t::wide_text), text_(v) {}
    format_arg_t(int* v) : kind_(kind_t::int_pointer), int_target_(v) {}
    format_arg_t(short* v) : kind_(kind_t::short_pointer), short_target_(v) {}
    format_arg_t(const void* v) : kind_(kind_t::address), integer_(reinterpret_cast<std::uintptr_t>(v)) {}
    // Narrow text is never a formatter argument: convert it to wide text first.
    format_arg_t(const char*) = delete;

    kind_t kind() const { return kind_; }
    bool is_integer() const { return kind_ == kind_t::signed_integer || kind_ == kind_t::unsigned_integer; }
    // The integer value as 64 bits (sign-extended for a signed argument); 0 for a non-integer.
    std::uint64_t integer() const { return is_integer() || kind_ == kind_t::address ? integer_ : 0; }
    double real() const { return kind_ == kind_t::floating ? real_ : 0.0; }
    const char16_t* text() const { return kind_ == kind_t::wide_text ? text_ : nullptr; }
    int* int_target() const { return kind_ == kind_t::int_pointer ? int_target_ : nullptr; }
    short* short_target() const { return kind_ == kind_t::short_pointer ? short_target_ : nullptr; }

private:
    kind_t kind_;
    union {
        std::uint64_t integer_;
        double real_;
        const char16_t* text_;
        int* int_target_;
        short* short_target_;
    };
};

// How numbers are written.
//   invariant: the library's own rules (format_invariant): "f" and "g" give N significant digits
//     with trailing zeros removed, exponents have three digits.
//   c_printf: the C library's printf results for each integer and floating conversion ("%.2f" of
//     3.14159 is "3.14", "%e" has a two-digit exponent), with "." as the decimal point whatever
//     the locale. The argument rules above hold for both.
enum class format_rules_t : std::uint8_t { invariant, c_printf };

// Writes `format` with `args` to `out`; returns the number of units written, or -1 when that
// number is above INT_MAX (everything is still written to `out`).
int vformat(out_str_stream& out, const char16_t* format, std::span<const format_arg_t> args,
            format_rules_t rules = format_rules_t::invariant);

template <class... A>
int format_to(out_str_stream& out, const char16_t* format, const A&... args) {
    const std::array<format_arg_t, sizeof...(A)> list{{format_arg_t(args)...}};
    return vformat(out, format, std::span<const format_arg_t>(list.data(), list.size()));
}

}  // namespace ravel
